// Font scan speed against the bare work it cannot avoid.
//  1. A cold scan (empty cache) of >= 200 MB of generated fonts beside a bare loop that reads and
//     hashes the same bytes: counter "ratio" is the scan's throughput over the bare hash's (goal
//     >= 0.8).
//  2. A warm rescan of 10,000 and of 50,000 unchanged files beside the bare lstat walk of the same
//     tree, alternating: min and median of the rounds' ratios (goal <= 2 at both).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/font_builder.h"
#include "bench_support.h"
#include "sync/fonts.h"
#include "util/hashing.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A temporary tree of generated fonts, removed at exit (also when interrupted).
struct Tree {
    fs::path root;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;

    Tree(const char* label, std::size_t count, std::size_t filler, std::size_t per_folder) {
        root = bench::scratch_dir(label);
        for (std::size_t i = 0; i < count; ++i) {
            fs::path dir = root / "fonts" / ("d" + std::to_string(i / per_folder));
            fs::create_directories(dir);
            std::u16string family = u"Bench ";
            for (char c : std::to_string(i)) family += static_cast<char16_t>(c);
            std::string font = font_builder::font(font_builder::names_of(family, u"Regular"), filler);
            fs::path p = dir / ("font" + std::to_string(i) + ".ttf");
            std::ofstream(p, std::ios::binary) << font;
            files.push_back(p);
            bytes += font.size();
        }
        fs::create_directories(root / "data");
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void use() const {
        ::setenv("CDV_USER_FONT_DIR", (root / "fonts").c_str(), 1);
        ::setenv("CDV_DESKTOP_DATA_DIR", (root / "data").c_str(), 1);
    }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads and hashes every file with a plain read(2) loop.
void bare_hash(const std::vector<fs::path>& files) {
    static std::vector<char> buf(256 * 1024);
    for (const auto& p : files) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        util::Sha256 h;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) h.update(buf.data(), static_cast<std::size_t>(n));
        benchmark::DoNotOptimize(h.hex());
        ::close(fd);
    }
}

void BM_ColdScanBesideBareHash(benchmark::State& state) {
    static Tree tree("cold", 200, 1024 * 1024 + 4096, 50);  // ~201 MB
    tree.use();
    double scan_s = 0, hash_s = 0;
    for (auto _ : state) {
        fonts::FILE_CACHE.reset_for_tests();
        auto start = Clock::now();
        auto list = fonts::scan_fonts(true);
        scan_s += seconds_since(start);
        if (!list || list->size() != tree.files.size()) state.SkipWithError("scan did not list every font");
        start = Clock::now();
        bare_hash(tree.files);
        hash_s += seconds_since(start);
    }
    double mb = static_cast<double>(tree.bytes) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["MB"] = static_cast<double>(tree.bytes) / 1e6;
    state.counters["scan_MBps"] = mb / scan_s;
    state.counters["hash_MBps"] = mb / hash_s;
    state.counters["ratio"] = hash_s / scan_s;  // scan throughput / bare hash throughput
}
BENCHMARK(BM_ColdScanBesideBareHash)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A warm rescan (every file unchanged) beside the bare lstat walk of the same tree, alternating,
// after two warm-up rounds; the goal is on each round's ratio.
void BM_WarmRescanBesideLstatWalk(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Tree tree(count == 10000 ? "warm" : "warm-large", count, 0, 500);
    tree.use();
    fonts::FILE_CACHE.reset_for_tests();
    if (auto first = fonts::scan_fonts(true); !first || first->size() != tree.files.size())
        state.SkipWithError("first scan did not list every font");
    bool missed = false;
    auto scan = [&] {
        return bench::seconds([&] {
            auto list = fonts::scan_fonts(true);
            benchmark::DoNotOptimize(list);
        });
    };
    auto walk = [&] {
        return bench::seconds([&] { missed |= bench::lstat_walk(tree.root / "fonts") != tree.files.size(); });
    };
    const int rounds = count <= 10000 ? 21 : 11;
    std::vector<std::vector<double>> times;
    for (auto _ : state) times = bench::alternate(rounds, {scan, walk}, 2);
    if (missed) state.SkipWithError("the walk missed files");
    auto a = bench::spread(times[0]), b = bench::spread(times[1]);
    auto r = bench::spread(bench::ratios(times[0], times[1]));
    state.counters["files"] = static_cast<double>(count);
    state.counters["ratio_median"] = r.median;
    fmt::print("warm rescan of {} unchanged files, {} rounds alternating ({}):\n"
               "  warm rescan  {}\n"
               "  bare walk    {}\n"
               "  {}\n",
               count, rounds, bench::load_average(), bench::ms(a), bench::ms(b),
               bench::goal_line("rescan / walk", r, 2));
}
BENCHMARK(BM_WarmRescanBesideLstatWalk)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
