// Cost of redacting log messages: a typical record, one full of secrets, and a 1 MB message.
#include <string>

#include <benchmark/benchmark.h>

#include "store/logging.h"

namespace {

void redact_text(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(logging::redact(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

const std::string PLAIN = "Sync finished: scanned 412, uploaded 3, installed 1, removed 0, failed 0, waiting 0.";
const std::string SECRETS =
    "GET https://cdn.cindral.example/fonts/a.ttf?X-Amz-Signature=0123456789abcdef&X-Amz-Expires=300 "
    "Authorization: Bearer 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 "
    "{\"token\":\"abc\",\"password\": \"x\"}";

std::string megabyte() {
    std::string s;
    while (s.size() < 1'000'000) s += "word token=abc https://h.example/p?x=1 " + PLAIN;
    return s;
}

}  // namespace

BENCHMARK_CAPTURE(redact_text, plain_record, PLAIN);
BENCHMARK_CAPTURE(redact_text, record_with_secrets, SECRETS);
BENCHMARK_CAPTURE(redact_text, one_megabyte, megabyte());
