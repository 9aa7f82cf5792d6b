// The first sync of a computer whose fonts are all new to the account, against the fake service:
// every font is registered, sent to storage and recorded before the next one starts. The cost per
// font must not grow with the number of fonts: the sizes are measured in turn, and the bench prints
// min and median per font at each size, their ratio to the smallest and the load average.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/font_builder.h"
#include "bench_support.h"
#include "fake_server/fake_cindral.h"
#include "store/config.h"
#include "store/credentials.h"
#include "sync/sync.h"

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::int64_t, 3> SIZES = {100, 6400, 25600};
constexpr int ROUNDS = 3;
constexpr double GOAL = 1.5;  // per font at each larger size against the smallest

// The bench's temporary folder, removed however the program ends.
const fs::path& root() {
    static const fs::path r = bench::scratch_dir("font-upload");
    return r;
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

void BM_FirstUploadPerFont(benchmark::State& state) {
    credentials::store::use_operations(credentials::store::memory_operations());
    int run = 0;
    std::optional<std::string> failure;
    // One first sync of `count` new fonts; seconds per font.
    auto first_sync = [&](std::int64_t count) {
        return [&, count] {
            auto server = fresh_computer(count, run);
            std::optional<sync_engine::Result<sync_engine::SyncReport>> report;
            double s = bench::seconds([&] { report = sync_engine::run_sync_observed(sync_engine::SyncTrigger::Manual, {}); });
            if (!*report) failure = (*report).error().message;
            else if ((*report)->uploaded != static_cast<std::uint64_t>(count))
                failure = fmt::format("{} of {} fonts uploaded", (*report)->uploaded, count);
            server.reset();
            std::error_code ec;
            fs::remove_all(root() / fmt::format("run-{}-{}", count, run++), ec);
            return s / static_cast<double>(count);
        };
    };
    const std::string load_before = bench::load_average();
    std::vector<std::vector<double>> times;
    for (auto _ : state) times = bench::alternate(ROUNDS, {first_sync(SIZES[0]), first_sync(SIZES[1]), first_sync(SIZES[2])});
    if (failure) state.SkipWithError(failure->c_str());
    std::vector<bench::Spread> per_font;
    for (const auto& t : times) per_font.push_back(bench::spread(t));
    fmt::print("{} rounds, sizes in turn; per font:\n", ROUNDS);
    for (std::size_t i = 0; i < SIZES.size(); ++i) {
        fmt::print("  {:>6} fonts  {}", SIZES[i], bench::ms(per_font[i]));
        if (i > 0)
            fmt::print("  = {:.2f}x at min, {:.2f}x at median of {}", per_font[i].min / per_font[0].min,
                       per_font[i].median / per_font[0].median, SIZES[0]);
        fmt::print("\n");
    }
    fmt::print("  goal: per font within {:.1f}x of {} fonts at min and median, at {} and {}\n"
               "  {} before, {} after\n",
               GOAL, SIZES[0], SIZES[1], SIZES[2], load_before, bench::load_average());
}

BENCHMARK(BM_FirstUploadPerFont)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
