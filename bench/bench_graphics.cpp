// The warm graphics run over 10,000 unchanged graphics in 100 folders against the fake service,
// alternating in one run with a bare lstat walk of the same folder and with the reading of the
// listing's pages (as the service sends them) through a JSON tree and straight into records.
// Prints min and median of each: the page reading straight into records should be at least 2x
// faster than through a tree, and the run without its own listing time at most 1.5x the walk.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "account/api.h"
#include "bench_support.h"
#include "fake_server/fake_cindral.h"
#include "graphics_page_reference.h"
#include "library/graphics.h"

namespace {

namespace fs = std::filesystem;
constexpr int GRAPHICS = 10'000;
constexpr int FOLDERS = 100;
constexpr int ROUNDS = 15;

// The bodies of the listing's pages, as the service sends them.
std::vector<std::string> listing_pages(const api::ApiClient& client) {
    std::vector<std::string> pages;
    std::optional<graphics::GraphicsManifestResponse> last;
    do {
        std::optional<api::paths::Page> at;
        if (last) at = api::paths::Page{*last->next_cursor, last->snapshot};
        auto body = client.get_bytes(api::paths::graphics_page(at), 64 << 20);
        if (!body) break;
        pages.push_back(*body);
        auto page = graphics::GraphicsManifestResponse::read(pages.back());
        if (!page) break;
        last = std::move(page).value();
    } while (last->next_cursor);
    return pages;
}

void print(std::string_view what, const bench::Spread& s) { fmt::print("  {:<24} {}\n", what, bench::ms(s)); }

}  // namespace

int main() {
    const fs::path root = bench::scratch_dir("graphics");
    const fs::path folder = root / "Cindral";
    ::setenv("CDV_DESKTOP_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("CDV_GRAPHICS_DIR", folder.c_str(), 1);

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
    const std::vector<std::string> pages = listing_pages(*client);

    bool failed = false;
    auto walk = [&] {
        return bench::seconds([&] {
            if (bench::lstat_walk(folder) != GRAPHICS) failed = true;
        });
    };
    auto parse_with = [&](auto read) {
        return [&pages, &failed, read] {
            return bench::seconds([&] {
                for (const auto& body : pages)
                    if (!read(body)) failed = true;
            });
        };
    };
    auto through_tree = parse_with([](std::string_view body) { return test_support::read_page_as_tree(body); });
    auto into_records =
        parse_with([](std::string_view body) { return graphics::GraphicsManifestResponse::read(body); });
    // A listing timed just before each run stands for the run's own and is taken out: the
    // service's noise stays out of the difference.
    std::vector<double> runs, listings;
    std::size_t requests = 0;
    auto warm_run = [&] {
        const double listing = bench::seconds([&] {
            if (!graphics::list_library(*client)) failed = true;
        });
        server.clear_log();
        const double run = bench::seconds([&] {
            auto out = graphics::sync_graphics(*client, device.id, {}, nullptr);
            if (!out || out->report != graphics::GraphicsReport{}) failed = true;
        });
        requests = server.requests().size();
        runs.push_back(run);
        listings.push_back(listing);
        return run - listing;
    };
    const std::uint64_t repeats_before = graphics::test_hooks::quiet_repeats();
    const auto t = bench::alternate(ROUNDS, {walk, through_tree, into_records, warm_run}, 1);
    const std::uint64_t quiet_repeats = graphics::test_hooks::quiet_repeats() - repeats_before;
    runs.erase(runs.begin());  // the warm-up round's
    listings.erase(listings.begin());

    const bench::Spread walk_s = bench::spread(t[0]), tree_s = bench::spread(t[1]), records_s = bench::spread(t[2]),
                        beyond_s = bench::spread(t[3]);
    fmt::print("{} graphics in {} folders, {} rounds alternating:\n", GRAPHICS, FOLDERS, ROUNDS);
    print("lstat walk", walk_s);
    fmt::print("listing parse, {} pages:\n", pages.size());
    print("through a tree", tree_s);
    print("straight into records", records_s);
    fmt::print("  faster by {:.2f}x (min), {:.2f}x (median)\n", tree_s.min / records_s.min,
               tree_s.median / records_s.median);
    fmt::print("warm run ({} requests):\n", requests);
    print("run", bench::spread(runs));
    print("its listing", bench::spread(listings));
    print("run - listing", beyond_s);
    fmt::print("  (run - listing) / walk: {:.2f}x (min), {:.2f}x (median); {} of {} runs skipped their passes\n",
               beyond_s.min / walk_s.min, beyond_s.median / walk_s.median, quiet_repeats, ROUNDS + 1);
    if (failed)
        fmt::print("A SUBJECT FAILED: a walk missed files, a page did not read or a warm run changed something\n");
    return failed ? 1 : 0;
}
