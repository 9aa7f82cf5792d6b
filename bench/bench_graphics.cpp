// A warm graphics run over 10,000 unchanged graphics in 100 folders against the fake service,
// beside a bare lstat walk of the same folder and the listing alone (20 pages of 500), the three
// alternating in one run. Prints min and median of each, (run - listing) against the walk, the
// parse time of the listing's 20 pages, and the requests one warm run makes.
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
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"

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
        w->root = bench::scratch_dir("graphics");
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

// The bodies of the listing's pages, as the service sends them.
std::vector<std::string> listing_pages(const World& w) {
    std::vector<std::string> pages;
    std::optional<graphics::GraphicsManifestResponse> last;
    do {
        std::optional<api::paths::Page> at;
        if (last) at = api::paths::Page{*last->next_cursor, last->snapshot};
        auto body = w.client->get_bytes(api::paths::graphics_page(at), 64 << 20);
        if (!body) break;
        pages.push_back(*body);
        auto page = graphics::GraphicsManifestResponse::read(pages.back());
        if (!page) break;
        last = std::move(page).value();
    } while (last->next_cursor);
    return pages;
}

constexpr int ROUNDS = 10;

void BM_WarmRunBesideWalkAndListing(benchmark::State& state) {
    World& w = world();
    const std::vector<std::string> pages = listing_pages(w);
    bool changed = false;
    auto walk_folder = [&] {
        return bench::seconds([&] {
            benchmark::DoNotOptimize(walk(::open(w.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
        });
    };
    auto listing = [&] { return bench::seconds([&] { benchmark::DoNotOptimize(graphics::list_library(*w.client)); }); };
    auto parse = [&] {
        return bench::seconds([&] {
            for (const auto& body : pages) benchmark::DoNotOptimize(graphics::GraphicsManifestResponse::read(body));
        });
    };
    auto warm_run = [&] {
        w.server->clear_log();
        double s = bench::seconds([&] {
            auto out = graphics::sync_graphics(*w.client, w.device.id, {}, nullptr);
            if (!out || out->report != graphics::GraphicsReport{}) changed = true;
        });
        w.requests_per_run = w.server->requests().size();
        return s;
    };
    std::vector<std::vector<double>> t;
    for (auto _ : state) t = bench::alternate(ROUNDS, {walk_folder, listing, parse, warm_run});
    if (changed) state.SkipWithError("the warm run changed something");
    state.counters["requests"] = static_cast<double>(w.requests_per_run);
    auto walk_s = bench::spread(t[0]), list_s = bench::spread(t[1]), parse_s = bench::spread(t[2]),
         run_s = bench::spread(t[3]);
    // (run - listing) per round: the two were taken close together.
    std::vector<double> rest;
    for (int r = 0; r < ROUNDS; ++r) rest.push_back(t[3][r] - t[1][r]);
    auto rest_s = bench::spread(rest);
    fmt::print("{} graphics in {} folders, {} rounds, alternating:\n"
               "  lstat walk        {}\n"
               "  listing           {} ({} pages, {} requests per warm run)\n"
               "  listing parse     {} ({} pages, no network)\n"
               "  warm run          {}\n"
               "  run - listing     {}\n"
               "  (run - listing) / walk {:.2f}x at min, {:.2f}x at median (goal 1.5x); run / walk {:.2f}x at min\n",
               GRAPHICS, FOLDERS, ROUNDS, bench::ms(walk_s), bench::ms(list_s), pages.size(), w.requests_per_run,
               bench::ms(parse_s), pages.size(), bench::ms(run_s), bench::ms(rest_s), rest_s.min / walk_s.min,
               rest_s.median / walk_s.median, run_s.min / walk_s.min);
}
BENCHMARK(BM_WarmRunBesideWalkAndListing)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
