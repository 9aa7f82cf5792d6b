// The first sync of a computer whose fonts are all new to the account, against the fake service:
// every font is registered and sent to storage. The cost per font must not grow with the number of
// fonts; the last line prints the cost per font at the largest size against the smallest.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "../tests/font_builder.h"
#include "bench_support.h"
#include "fake_server/fake_cindral.h"
#include "store/config.h"
#include "store/credentials.h"
#include "sync/sync.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t SMALL = 100;
constexpr std::int64_t LARGE = 6400;

// The bench's temporary folder, removed however the program ends.
const fs::path& root() {
    static const fs::path r = bench::scratch_dir("font-upload");
    return r;
}

// Milliseconds per font, by the number of fonts.
std::map<std::int64_t, double>& per_font() {
    static auto* m = new std::map<std::int64_t, double>;
    return *m;
}

// A fresh account and a fresh computer holding `count` fonts the account has never seen.
std::unique_ptr<fake::Cindral> fresh_computer(std::int64_t count, int run) {
    auto server = std::make_unique<fake::Cindral>();
    fake::Entitlements plan;
    plan.max_fonts = 1'000'000;
    server->set_entitlements(plan);
    fake::Device device = server->add_device("Bench");
    (void)credentials::store::save(device.token);

    const fs::path dir = root() / fmt::format("run-{}-{}", count, run);
    fs::create_directories(dir / "fonts");
    for (std::int64_t i = 0; i < count; ++i) {
        std::u16string family = u"Bench ";
        for (char c : std::to_string(i)) family += static_cast<char16_t>(c);
        std::ofstream(dir / "fonts" / fmt::format("font{}.ttf", i), std::ios::binary)
            << font_builder::font(font_builder::names_of(family, u"Regular"));
    }
    ::setenv("CDV_DESKTOP_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("CDV_USER_FONT_DIR", (dir / "fonts").c_str(), 1);
    ::setenv("CDV_GRAPHICS_DIR", (dir / "Cindral").c_str(), 1);
    ::setenv("CDV_PROJECTS_DIR", (dir / "Cindral Projects").c_str(), 1);
    (void)config::mutate_config([&](config::AppConfig& c) {
        c.device_id = device.id;
        c.server_url = server->base_url();
        c.sync_all_fonts = true;
        c.sync_graphics = false;
        c.sync_projects = false;
    });
    return server;
}

void BM_FirstUploadOfNewFonts(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    credentials::store::use_operations(credentials::store::memory_operations());
    int run = 0;
    std::chrono::duration<double> total{};
    for (auto _ : state) {
        state.PauseTiming();
        auto server = fresh_computer(count, run);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto report = sync_engine::run_sync_observed(sync_engine::SyncTrigger::Manual, {});
        total += std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        if (!report) state.SkipWithError(report.error().message.c_str());
        else if (report->uploaded != static_cast<std::uint64_t>(count))
            state.SkipWithError(fmt::format("{} of {} fonts uploaded", report->uploaded, count).c_str());
        server.reset();
        std::error_code ec;
        fs::remove_all(root() / fmt::format("run-{}-{}", count, run++), ec);
        state.ResumeTiming();
    }
    if (state.iterations() == 0) return;
    const double ms = total.count() * 1e3 / static_cast<double>(state.iterations()) / static_cast<double>(count);
    per_font()[count] = ms;
    state.counters["ms_per_font"] = ms;
    if (per_font().count(SMALL) && per_font().count(LARGE))
        state.SetLabel(fmt::format("per font: {:.2f} ms at {} / {:.2f} ms at {} = {:.2f}x", per_font()[LARGE], LARGE,
                                   per_font()[SMALL], SMALL, per_font()[LARGE] / per_font()[SMALL]));
}

BENCHMARK(BM_FirstUploadOfNewFonts)->Arg(SMALL)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstUploadOfNewFonts)->Arg(LARGE)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
