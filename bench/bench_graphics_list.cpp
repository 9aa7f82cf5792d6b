// The window's graphics list at 1,000 and 50,000 graphics (all tracked, one in ten changed, in 100
// folders), the two sizes alternating in one run. Prints min and median per size and the cost per
// graphic at 50,000 against 1,000, which should stay within 1.5x (the list is linear).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "library/graphics.h"
#include "support.h"
#include "util/hashing.h"

namespace {

using namespace bench_support;
namespace fs = std::filesystem;
constexpr int FOLDERS = 100;
constexpr int ROUNDS = 7;

char g_root[] = "/tmp/cindral-bench-graphics-list-XXXXXX";

// A graphics folder and a state file that tracks every graphic in it.
fs::path make_library(int count) {
    const fs::path folder = fs::path(g_root) / fmt::format("Cindral-{}", count);
    graphics::GraphicsState state;
    state.items.reserve(static_cast<std::size_t>(count));
    const struct timespec day_ago = {::time(nullptr) - 86'400, 0};
    const struct timespec times[2] = {day_ago, day_ago};
    for (int i = 0; i < count; ++i) {
        const std::string collection = fmt::format("Set {}", i % FOLDERS);
        const std::string rel = fmt::format("{}/Graphic number {}.svg", collection, i);
        const std::string bytes = fmt::format("<svg><!-- graphic {} --><circle r=\"{}\"/></svg>", i, i % 97);
        fs::create_directories(folder / collection);
        std::ofstream(folder / rel) << bytes;
        // Written a day ago, so the first scan's hashes are trusted by the next.
        ::utimensat(AT_FDCWD, (folder / rel).c_str(), times, 0);
        std::string synced = i % 10 == 0 ? util::sha256_hex("older content") : util::sha256_hex(bytes);
        state.items.push_back({fmt::format("00000000-0000-4000-8000-{:012}", i), rel, std::move(synced),
                               fmt::format("Graphic number {}", i), collection});
    }
    if (!graphics::save_state(state)) fmt::print(stderr, "could not save the state\n");
    return folder;
}

double list_seconds(const fs::path& folder, std::size_t expected) {
    const auto start = std::chrono::steady_clock::now();
    auto list = graphics::list_graphics(folder);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!list || list->size() != expected) fmt::print(stderr, "unexpected list of {}\n", expected);
    return s;
}

}  // namespace

int main() {
    if (!make_temporary_root(g_root)) return 1;
    ::setenv("CDV_DESKTOP_DATA_DIR", (fs::path(g_root) / "data").c_str(), 1);

    constexpr int SMALL = 1'000;
    constexpr int LARGE = 50'000;
    const fs::path small = make_library(SMALL);
    const fs::path small_state = fs::path(g_root) / "data" / "graphics-state.json";
    fs::rename(small_state, fs::path(g_root) / "small-state.json");
    const fs::path large = make_library(LARGE);
    fs::rename(small_state, fs::path(g_root) / "large-state.json");

    // The list reads the one state file of the data folder: each size brings its own.
    auto use = [&](const char* name) {
        fs::copy_file(fs::path(g_root) / name, small_state, fs::copy_options::overwrite_existing);
    };
    std::vector<double> a, b;
    for (int round = 0; round <= ROUNDS; ++round) {
        use("small-state.json");
        list_seconds(small, SMALL);  // warms the hash cache of this folder
        const double s = list_seconds(small, SMALL);
        use("large-state.json");
        list_seconds(large, LARGE);
        const double l = list_seconds(large, LARGE);
        if (round == 0) continue;  // the first round only fills the page cache
        a.push_back(s);
        b.push_back(l);
    }
    const Figures fa = figures(a), fb = figures(b);
    fmt::print("graphics list, {} rounds alternating:\n", ROUNDS);
    fmt::print("  {:>6} graphics: min {:7.2f} ms, median {:7.2f} ms, {:.2f} us per graphic (min)\n", SMALL,
               fa.min * 1e3, fa.median * 1e3, fa.min * 1e6 / SMALL);
    fmt::print("  {:>6} graphics: min {:7.2f} ms, median {:7.2f} ms, {:.2f} us per graphic (min)\n", LARGE,
               fb.min * 1e3, fb.median * 1e3, fb.min * 1e6 / LARGE);
    fmt::print("  per-graphic cost at {} / at {}: {:.2f}x (min), {:.2f}x (median)\n", LARGE, SMALL,
               (fb.min / LARGE) / (fa.min / SMALL), (fb.median / LARGE) / (fa.median / SMALL));
    return 0;
}
