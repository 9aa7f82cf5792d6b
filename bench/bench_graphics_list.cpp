// The window's graphics list at 1,000 and 50,000 graphics (all tracked, one in ten changed, in 100
// folders), the two sizes alternating in one run. Prints min and median per size and the cost per
// graphic at 50,000 against 1,000, which should stay within 1.5x (the list is linear).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "bench_support.h"
#include "library/graphics.h"
#include "util/hashing.h"

namespace {

namespace fs = std::filesystem;
constexpr int FOLDERS = 100;
constexpr int ROUNDS = 7;

// A graphics folder below `root` and a state file that tracks every graphic in it.
fs::path make_library(const fs::path& root, int count) {
    const fs::path folder = root / fmt::format("Cindral-{}", count);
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
    return bench::seconds([&] {
        auto list = graphics::list_graphics(folder);
        if (!list || list->size() != expected) fmt::print(stderr, "unexpected list of {}\n", expected);
    });
}

}  // namespace

int main() {
    const fs::path root = bench::scratch_dir("graphics-list");
    ::setenv("CDV_DESKTOP_DATA_DIR", (root / "data").c_str(), 1);

    constexpr int SMALL = 1'000;
    constexpr int LARGE = 50'000;
    const fs::path state_file = root / "data" / "graphics-state.json";
    const fs::path small = make_library(root, SMALL);
    fs::rename(state_file, root / "small-state.json");
    const fs::path large = make_library(root, LARGE);
    fs::rename(state_file, root / "large-state.json");

    // The list reads the one state file of the data folder: each size brings its own. The first
    // listing after the switch warms the hash cache of that folder and stays out of the figure.
    auto subject = [&](const fs::path& folder, const char* state, int count) {
        return [&, folder, state, count] {
            fs::copy_file(root / state, state_file, fs::copy_options::overwrite_existing);
            list_seconds(folder, static_cast<std::size_t>(count));
            return list_seconds(folder, static_cast<std::size_t>(count));
        };
    };
    // The first round only fills the page cache.
    const auto t = bench::alternate(ROUNDS, {subject(small, "small-state.json", SMALL),
                                             subject(large, "large-state.json", LARGE)}, 1);
    const bench::Spread fa = bench::spread(t[0]), fb = bench::spread(t[1]);
    fmt::print("graphics list, {} rounds alternating:\n", ROUNDS);
    fmt::print("  {:>6} graphics: {}, {:.2f} us per graphic (min)\n", SMALL, bench::ms(fa), fa.min * 1e6 / SMALL);
    fmt::print("  {:>6} graphics: {}, {:.2f} us per graphic (min)\n", LARGE, bench::ms(fb), fb.min * 1e6 / LARGE);
    fmt::print("  per-graphic cost at {} / at {}: {:.2f}x (min), {:.2f}x (median)\n", LARGE, SMALL,
               (fb.min / LARGE) / (fa.min / SMALL), (fb.median / LARGE) / (fa.median / SMALL));
    return 0;
}
