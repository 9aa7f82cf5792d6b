// A warm graphics run over 10,000 unchanged graphics against the fake service, beside a bare lstat
// walk of the same folder and the listing alone. The run should cost at most about twice the walk
// plus the listing requests (20 pages of 500). Prints the ratios and the requests one warm run
// makes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "account/api.h"
#include "fake_server/fake_cindral.h"
#include "library/graphics.h"
#include "store/logging.h"

namespace {

namespace fs = std::filesystem;
constexpr int GRAPHICS = 10'000;
constexpr int FOLDERS = 100;

struct World {
    fs::path root;
    fs::path folder;
    std::unique_ptr<fake::Cindral> server;
    fake::Device device;
    std::optional<api::ApiClient> client;
    std::size_t requests_per_run = 0;
};

World& world() {
    static World* w = [] {
        auto* w = new World;
        char tmpl[] = "/tmp/cindral-bench-graphics-XXXXXX";
        w->root = ::mkdtemp(tmpl);
        w->folder = w->root / "Cindral";
        ::setenv("CDV_DESKTOP_DATA_DIR", (w->root / "data").c_str(), 1);
        ::setenv("CDV_GRAPHICS_DIR", w->folder.c_str(), 1);
        w->server = std::make_unique<fake::Cindral>();
        w->device = w->server->add_device("Bench");
        for (int i = 0; i < GRAPHICS; ++i) {
            std::string collection = fmt::format("Set {}", i % FOLDERS);
            std::string bytes = fmt::format("<svg><!-- graphic {} --><circle r=\"{}\"/></svg>", i, i % 97);
            fs::create_directories(w->folder / collection);
            std::ofstream(w->folder / collection / fmt::format("G{}.svg", i)) << bytes;
            w->server->add_graphic(fmt::format("G{}", i), collection, bytes);
        }
        w->client.emplace(*api::ApiClient::with_timeouts(w->server->base_url(), w->device.token, api::SYNC_TIMEOUTS));
        // The first run adopts every file by content; later runs are warm.
        auto first = graphics::sync_graphics(*w->client, w->device.id, {}, nullptr);
        if (!first || first->report.failed) fmt::print(stderr, "first run failed\n");
        return w;
    }();
    return *w;
}

std::size_t walk(int dir_fd) {
    std::size_t n = 0;
    DIR* d = ::fdopendir(dir_fd);
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) n += walk(sub);
        } else {
            ++n;
        }
    }
    ::closedir(d);
    return n;
}

// The fastest iteration of each: the machine may be shared, and the fastest is the least disturbed.
double walk_seconds = 0;
double run_seconds = 0;
double listing_seconds = 0;

template <class F>
double fastest(benchmark::State& state, F&& body) {
    double best = 1e9;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void BM_LstatWalk(benchmark::State& state) {
    World& w = world();
    walk_seconds = fastest(state, [&] {
        benchmark::DoNotOptimize(walk(::open(w.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    });
}
BENCHMARK(BM_LstatWalk)->Unit(benchmark::kMillisecond);

// The listing alone (20 pages of 500 from the fake service, read and checked).
void BM_Listing(benchmark::State& state) {
    World& w = world();
    listing_seconds = fastest(state, [&] { benchmark::DoNotOptimize(graphics::list_library(*w.client)); });
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WarmGraphicsRun(benchmark::State& state) {
    World& w = world();
    bool changed = false;
    run_seconds = fastest(state, [&] {
        w.server->clear_log();
        auto out = graphics::sync_graphics(*w.client, w.device.id, {}, nullptr);
        if (!out || out->report != graphics::GraphicsReport{}) changed = true;
        w.requests_per_run = w.server->requests().size();
    });
    if (changed) state.SkipWithError("the warm run changed something");
    state.counters["requests"] = static_cast<double>(w.requests_per_run);
}
BENCHMARK(BM_WarmGraphicsRun)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (walk_seconds > 0 && run_seconds > 0 && listing_seconds > 0)
        fmt::print("fastest: warm run {:.1f} ms (listing {:.1f} ms of it), lstat walk {:.1f} ms: run / walk {:.2f}x, "
                   "(run - listing) / walk {:.2f}x, {} requests per run\n",
                   run_seconds * 1e3, listing_seconds * 1e3, walk_seconds * 1e3, run_seconds / walk_seconds,
                   (run_seconds - listing_seconds) / walk_seconds, world().requests_per_run);
    std::error_code ec;
    fs::remove_all(world().root, ec);
    return 0;
}
