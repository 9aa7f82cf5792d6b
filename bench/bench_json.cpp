// Reading and writing config.json with a large font catalog mirror, as every config use does.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "store/config.h"
#include "util/uuid.h"

namespace {

config::AppConfig big_config(int fonts) {
    config::AppConfig c = config::AppConfig::make_default();
    for (int i = 0; i < fonts; ++i) {
        std::string hash = fmt::format("{:064x}", i);
        c.remote_font_hashes.insert(hash);
        c.remote_font_ids.emplace(hash, util::new_uuid_v4());
        if (i % 4 == 0) c.selected_local_font_hashes.insert(hash);
    }
    return c;
}

void BM_ConfigWrite(benchmark::State& state) {
    auto c = big_config(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(config::config_to_text(c));
}
BENCHMARK(BM_ConfigWrite)->Arg(0)->Arg(2000)->Arg(20000);

void BM_ConfigRead(benchmark::State& state) {
    auto text = *config::config_to_text(big_config(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(0);
    for (auto _ : state) benchmark::DoNotOptimize(config::config_from_text(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigRead)->Arg(0)->Arg(2000)->Arg(20000);

}  // namespace
