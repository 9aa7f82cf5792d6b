// The warm graphics run over 10,000 unchanged graphics in 100 folders against the fake service,
// alternating in one run with a bare lstat walk of the same folder (the run's own listing time taken out); and the
// reading of one listing page of 500 graphics, record by record against through a JSON tree.
// Prints min and median of each and the ratios: (run - listing) / walk should be at most 1.5, the
// page reading at least 2x faster than through a tree.
#include <fmt/format.h>

#include <fstream>

#include "account/api.h"
#include "fake_server/fake_cindral.h"
#include "graphics_page_reference.h"
#include "library/graphics.h"
#include "support.h"

namespace {

using namespace bench_support;
namespace fs = std::filesystem;
constexpr int GRAPHICS = 10'000;
constexpr int FOLDERS = 100;
constexpr int ROUNDS = 15;

char g_root[] = "/tmp/cindral-bench-graphics-warm-XXXXXX";

std::string page_body() {
    std::string body = "{\"graphics\":[";
    for (int i = 0; i < 500; ++i) {
        if (i) body += ',';
        body += fmt::format(R"({{"id":"00000000-0000-4000-8000-{:012}","sha256":"{:064x}","name":"Graphic number {}",)"
                            R"("collection":"Set {}"}})",
                            i, i * 7919, i, i % FOLDERS);
    }
    body += R"(],"nextCursor":"00000000-0000-4000-8000-000000000001","snapshot":"snapshot-1","complete":true})";
    return body;
}

void print(std::string_view what, const Figures& f) {
    fmt::print("  {:<22} min {:8.2f} ms, median {:8.2f} ms\n", what, f.min * 1e3, f.median * 1e3);
}

}  // namespace

int main() {
    if (!make_temporary_root(g_root)) return 1;
    const fs::path folder = fs::path(g_root) / "Cindral";
    ::setenv("CDV_DESKTOP_DATA_DIR", (fs::path(g_root) / "data").c_str(), 1);
    ::setenv("CDV_GRAPHICS_DIR", folder.c_str(), 1);

    // The page reading first: it needs no folder.
    {
        const std::string body = page_body();
        std::vector<double> tree, records;
        for (int round = 0; round <= ROUNDS; ++round) {
            const double t = seconds([&] {
                for (int i = 0; i < 20; ++i)
                    if (!test_support::read_page_as_tree(body)) fmt::print(stderr, "tree reading failed\n");
            });
            const double r = seconds([&] {
                for (int i = 0; i < 20; ++i)
                    if (!graphics::GraphicsManifestResponse::read(body)) fmt::print(stderr, "page reading failed\n");
            });
            if (round == 0) continue;
            tree.push_back(t / 20);
            records.push_back(r / 20);
        }
        const Figures ft = figures(tree), fr = figures(records);
        fmt::print("listing page of 500 graphics ({} bytes), {} rounds alternating:\n", body.size(), ROUNDS);
        print("through a tree", ft);
        print("straight into records", fr);
        fmt::print("  faster by {:.2f}x (min), {:.2f}x (median)\n", ft.min / fr.min, ft.median / fr.median);
    }

    fake::Cindral server;
    const fake::Device device = server.add_device("Bench");
    const struct timespec day_ago = {::time(nullptr) - 86'400, 0};
    const struct timespec times[2] = {day_ago, day_ago};
    for (int i = 0; i < GRAPHICS; ++i) {
        const std::string collection = fmt::format("Set {}", i % FOLDERS);
        const std::string bytes = fmt::format("<svg><!-- graphic {} --><circle r=\"{}\"/></svg>", i, i % 97);
        fs::create_directories(folder / collection);
        const fs::path file = folder / collection / fmt::format("G{}.svg", i);
        std::ofstream(file) << bytes;
        // Written a day ago, so the hashes of the first run are trusted by the next.
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
        server.add_graphic(fmt::format("G{}", i), collection, bytes);
    }
    auto client = api::ApiClient::with_timeouts(server.base_url(), device.token, api::SYNC_TIMEOUTS);
    if (!client) return 1;
    // The first run adopts every file by content, the second finds nothing to do: later runs are warm.
    for (int i = 0; i < 2; ++i) {
        auto out = graphics::sync_graphics(*client, device.id, {}, nullptr);
        if (!out || out->report.failed) fmt::print(stderr, "a settling run failed\n");
    }

    std::vector<double> walks, listings, runs, beyond;
    std::size_t requests = 0;
    bool changed = false;
    const std::uint64_t repeats_before = graphics::test_hooks::quiet_repeats();
    for (int round = 0; round <= ROUNDS; ++round) {
        const double w = seconds([&] {
            if (lstat_walk(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) != GRAPHICS)
                fmt::print(stderr, "the walk missed files\n");
        });
        server.clear_log();
        const double r = seconds([&] {
            auto out = graphics::sync_graphics(*client, device.id, {}, nullptr);
            if (!out || out->report != graphics::GraphicsReport{}) changed = true;
        });
        // The listing as this very run read it: the service's noise stays out of the difference.
        const double l = std::chrono::duration<double>(graphics::test_hooks::last_listing_time()).count();
        requests = server.requests().size();
        if (round == 0) continue;
        walks.push_back(w);
        listings.push_back(l);
        runs.push_back(r);
        beyond.push_back(r - l);
    }
    const Figures fw = figures(walks), fl = figures(listings), fr = figures(runs), fb = figures(beyond);
    fmt::print("warm graphics run, {} graphics in {} folders, {} rounds alternating with the walk:\n", GRAPHICS, FOLDERS,
               ROUNDS);
    print("lstat walk", fw);
    print("warm run", fr);
    print("  its listing", fl);
    print("  run - listing", fb);
    fmt::print("  (run - listing) / walk: {:.2f}x (min), {:.2f}x (median); {} requests per run; {} of {} runs skipped "
               "their passes{}\n",
               fb.min / fw.min, fb.median / fw.median, requests, graphics::test_hooks::quiet_repeats() - repeats_before,
               ROUNDS + 1, changed ? "; A WARM RUN CHANGED SOMETHING" : "");
    return 0;
}
