// The warm graphics run over 10,000 unchanged graphics in 100 folders against the fake service,
// alternating in one run with a bare lstat walk of the same folder and with the reading of the
// listing's pages (as the service sends them) through a JSON tree and straight into records.
// Prints min and median of each: the page reading straight into records should be at least 2x
// faster than through a tree, and the run without its own listing time at most 1.5x the walk.
// First, in processes of their own with the service in yet another, the resident memory after ten
// warm runs over 50,000 graphics against after the first run: at most 1.1x.
#include <fmt/format.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "account/api.h"
#include "bench_support.h"
#include "fake_server/fake_cindral.h"
#include "graphics_page_reference.h"
#include "library/graphics.h"

extern char** environ;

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

std::string collection_of(int i) { return fmt::format("Set {}", i % FOLDERS); }
std::string bytes_of(int i) { return fmt::format("<svg><!-- graphic {} --><circle r=\"{}\"/></svg>", i, i % 97); }

// The graphics folder of `count` graphics, written a day ago so that the hashes of the first run
// are trusted by the next.
void write_folder(const fs::path& folder, int count) {
    const struct timespec day_ago = {::time(nullptr) - 86'400, 0};
    const struct timespec times[2] = {day_ago, day_ago};
    for (int i = 0; i < count; ++i) {
        fs::create_directories(folder / collection_of(i));
        const fs::path file = folder / collection_of(i) / fmt::format("G{}.svg", i);
        std::ofstream(file) << bytes_of(i);
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
}

void add_graphics(fake::Cindral& server, int count) {
    for (int i = 0; i < count; ++i) server.add_graphic(fmt::format("G{}", i), collection_of(i), bytes_of(i));
}

// ---- resident memory over warm runs

constexpr int MEMORY_GRAPHICS = 50'000;
constexpr int MEMORY_ROUNDS = 3;
constexpr int WARM_RUNS = 10;

// Live memory of this process in KiB: the resident set once freed memory went back to the system.
long resident_kib() {
    ::malloc_trim(0);
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// One round, in a process of its own: the service in a child process (so that its memory stays
// out of the figures), the first run, then ten warm runs. Prints "<KiB after one> <KiB after ten>
// <runs that skipped their passes>".
int memory_round() {
    const fs::path root = bench::scratch_dir("graphics-memory");
    const fs::path folder = root / "Cindral";
    ::setenv("CDV_DESKTOP_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("CDV_GRAPHICS_DIR", folder.c_str(), 1);
    int to_bench[2], to_service[2];
    if (::pipe(to_bench) != 0 || ::pipe(to_service) != 0) return 1;
    const pid_t service = ::fork();
    if (service < 0) return 1;
    if (service == 0) {
        ::close(to_bench[0]);
        ::close(to_service[1]);
        {
            fake::Cindral server;
            const fake::Device device = server.add_device("Bench");
            add_graphics(server, MEMORY_GRAPHICS);
            const std::string hello = fmt::format("{}\n{}\n{}\n", server.base_url(), device.id, device.token);
            if (::write(to_bench[1], hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) ::_exit(1);
            ::close(to_bench[1]);
            char byte;
            while (::read(to_service[0], &byte, 1) > 0) {
            }
        }
        ::_exit(0);
    }
    ::close(to_bench[1]);
    ::close(to_service[0]);
    write_folder(folder, MEMORY_GRAPHICS);
    std::string hello;
    char buf[512];
    for (ssize_t n; (n = ::read(to_bench[0], buf, sizeof buf)) > 0;) hello.append(buf, static_cast<std::size_t>(n));
    ::close(to_bench[0]);
    std::istringstream lines(hello);
    std::string base_url, device_id, token;
    std::getline(lines, base_url);
    std::getline(lines, device_id);
    std::getline(lines, token);

    bool failed = token.empty();
    long one = 0, ten = 0;
    std::uint64_t repeats = 0;
    if (!failed) {
        auto client = api::ApiClient::with_timeouts(base_url, token, api::SYNC_TIMEOUTS);
        auto warm_run = [&] {
            auto out = graphics::sync_graphics(*client, device_id, {}, nullptr);
            if (!out || out->report.failed) failed = true;
        };
        if (!client) failed = true;
        else {
            warm_run();  // adopts every file by content
            one = resident_kib();
            const std::uint64_t before = graphics::test_hooks::quiet_repeats();
            for (int i = 0; i < WARM_RUNS; ++i) warm_run();
            ten = resident_kib();
            repeats = graphics::test_hooks::quiet_repeats() - before;
        }
    }
    ::close(to_service[1]);
    int status = 0;
    while (::waitpid(service, &status, 0) < 0 && errno == EINTR) {
    }
    if (failed) return 1;
    fmt::print("{} {} {}\n", one, ten, repeats);
    return 0;
}

// Runs memory_round in a new process of this program; its three figures, or nothing.
std::optional<std::array<double, 3>> measure_memory() {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), const_cast<char*>("--memory-round"), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (rc == 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::array<double, 3> figures{};
    std::istringstream in(text);
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !(in >> figures[0] >> figures[1] >> figures[2]))
        return std::nullopt;
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--memory-round") return memory_round();

    std::vector<double> ratios, after_one, after_ten;
    bool memory_failed = false;
    std::uint64_t skipped_passes = 0;
    for (int r = 0; r < MEMORY_ROUNDS; ++r) {
        auto m = measure_memory();
        if (!m) {
            memory_failed = true;
            continue;
        }
        after_one.push_back((*m)[0] / 1024);
        after_ten.push_back((*m)[1] / 1024);
        ratios.push_back((*m)[1] / (*m)[0]);
        skipped_passes += static_cast<std::uint64_t>((*m)[2]);
    }
    if (!ratios.empty()) {
        const bench::Spread ratio = bench::spread(ratios), one = bench::spread(after_one), ten = bench::spread(after_ten);
        fmt::print("resident memory at {} graphics, {} rounds (service in another process), {}:\n",
                   MEMORY_GRAPHICS, ratios.size(), bench::load_average());
        fmt::print("  after the first run        min {:.1f} / median {:.1f} MiB\n", one.min, one.median);
        fmt::print("  after {} warm runs more    min {:.1f} / median {:.1f} MiB ({} of {} skipped their passes)\n",
                   WARM_RUNS, ten.min, ten.median, skipped_passes, WARM_RUNS * ratios.size());
        fmt::print("  ten warm runs / one run    {:.3f}x (min), {:.3f}x (median) (goal at most 1.1x)\n", ratio.min,
                   ratio.median);
    }

    const fs::path root = bench::scratch_dir("graphics");
    const fs::path folder = root / "Cindral";
    ::setenv("CDV_DESKTOP_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("CDV_GRAPHICS_DIR", folder.c_str(), 1);

    fake::Cindral server;
    const fake::Device device = server.add_device("Bench");
    write_folder(folder, GRAPHICS);
    add_graphics(server, GRAPHICS);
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
    fmt::print("{} graphics in {} folders, {} rounds alternating, {}:\n", GRAPHICS, FOLDERS, ROUNDS,
               bench::load_average());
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
    if (memory_failed) fmt::print("A MEMORY ROUND FAILED: its service did not start or a run failed\n");
    return failed || memory_failed ? 1 : 0;
}
