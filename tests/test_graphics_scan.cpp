// The scan's hash cache and the warm run: an edit is never missed, and an unchanged folder costs
// no work beyond the listing and the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "flush_faults.h"
#include "graphics_fixture.h"
#include "library/graphics_internal.h"

using graphics::GraphicsReport;
using test_support::GraphicsTest;
namespace fs = std::filesystem;

namespace {

struct timespec mtime_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mtim;
}

void set_mtime(const fs::path& p, struct timespec t) {
    struct timespec times[2] = {t, t};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

TEST_F(GraphicsTest, AnEditThatKeepsSizeTimeAndInodeIsUploadedAtTheNextRun) {
    put("Star.svg", "<svg>aaaa</svg>");
    set_mtime_days_ago(folder / "Star.svg", 3);
    ASSERT_EQ(run().report.uploaded, 1u);

    // Same length, same inode, and the modification time put back (a tool that restores it).
    struct stat before {};
    ::lstat((folder / "Star.svg").c_str(), &before);
    put("Star.svg", "<svg>bbbb</svg>");
    set_mtime(folder / "Star.svg", before.st_mtim);
    struct stat after {};
    ::lstat((folder / "Star.svg").c_str(), &after);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(mtime_of(folder / "Star.svg").tv_nsec, before.st_mtim.tv_nsec);

    run();
    EXPECT_EQ(online(), (std::map<std::string, std::string>{{"My Uploads|Star", "<svg>bbbb</svg>"}}));
}

TEST(GraphicsScanCache, AHashTakenSoonAfterAWriteIsNotTrustedAgain) {
    using graphics::detail::written_too_recently;
    constexpr std::int64_t S = 1'000'000'000;
    struct Case {
        std::int64_t mtime, hashed;
        bool again;
    } cases[] = {
        {100 * S, 100 * S, true},          // hashed in the tick of the write
        {100 * S, 101 * S, true},          // one second later
        {100 * S, 102 * S - 1, true},      // just inside the window
        {100 * S, 102 * S, false},         // two seconds: the times would show a later write
        {100 * S, 5000 * S, false},        // an old file
        {200 * S, 100 * S, true},          // modified "in the future": a clock step or a tool
    };
    for (const Case& c : cases) EXPECT_EQ(written_too_recently(c.mtime, c.hashed), c.again) << c.mtime << " " << c.hashed;
}

// Scans right after a write hash the file again each time (a new generation); once the write is
// older, the second scan trusts the first one's hash (the same generation).
TEST_F(GraphicsTest, ScansRightAfterAWriteHashTheFileAgain) {
    put("Star.svg", "<svg>star</svg>");
    const struct timespec written = mtime_of(folder / "Star.svg");
    const auto first = graphics::scan_folder(folder);
    const auto second = graphics::scan_folder(folder);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - written.tv_sec >= 2) GTEST_SKIP() << "the first scan came too late to show the rule";
    ASSERT_EQ(first.files.size(), 1u);
    ASSERT_EQ(second.files.size(), 1u);
    EXPECT_EQ(second.files[0].sha256, first.files[0].sha256);
    EXPECT_NE(second.generation, first.generation) << "the hash of a file just written was reused";

    set_mtime_days_ago(folder / "Star.svg", 3);
    const auto old_first = graphics::scan_folder(folder);
    const auto old_second = graphics::scan_folder(folder);
    EXPECT_NE(old_first.generation, second.generation);
    EXPECT_EQ(old_second.generation, old_first.generation);
}

TEST_F(GraphicsTest, TheHashCacheHoldsOnlyTheFilesOfTheLastScan) {
    put("Star.svg", "<svg>star</svg>");
    put("Shapes/Moon.svg", "<svg>moon</svg>");
    put("Shapes/Sun.svg", "<svg>sun</svg>");
    graphics::scan_folder(folder);
    EXPECT_EQ(graphics::test_hooks::cached_hashes(), 3u);

    fs::remove(folder / "Star.svg");
    fs::rename(folder / "Shapes/Moon.svg", folder / "Moon.svg");
    fs::remove_all(folder / "Shapes");
    auto scan = graphics::scan_folder(folder);
    ASSERT_EQ(scan.files.size(), 1u);
    EXPECT_EQ(scan.files[0].rel, "Moon.svg");
    EXPECT_EQ(graphics::test_hooks::cached_hashes(), 1u);
}

// Every file placed or moved is flushed into its folders before its step is recorded, and so is
// each folder a step made, into its parent. The records stay in the small journal, which the state
// file would only repeat, until a run that changes nothing folds them into it; a run that changes
// nothing flushes no graphics folder.
TEST_F(GraphicsTest, EachFilePlacedOrMovedIsFlushedIntoItsFoldersBeforeItIsRecorded) {
    for (const char* name : {"Star", "Moon", "Sun"}) server.add_graphic(name, "My Uploads", std::string("<svg>") + name + "</svg>");
    for (const char* name : {"Square", "Circle"}) server.add_graphic(name, "Shapes", std::string("<svg>") + name + "</svg>");
    struct Step {
        const char* what;
        std::function<void()> change;
        std::uint64_t flushes;
        bool journal_left;
    };
    const std::vector<Step> steps = {
        // One flush a file, and the graphics folder once more for the new folder Shapes.
        {"five downloads into two folders", [] {}, 6, true},
        {"a graphic moved online to another folder", [&] { server.move_graphic(id_of("Star"), "Star", "Shapes"); }, 2, true},
        {"a graphic renamed online", [&] { server.move_graphic(id_of("Moon"), "Full moon", "My Uploads"); }, 1, true},
        // Its folder, the new holding folder, and the data folder for the holding folder made.
        {"a graphic deleted online", [&] { server.remove_graphic(id_of("Sun")); }, 3, true},
        {"a new graphic, the journal past its bound",
         [&] {
             std::ofstream pad(data / "graphics-state.journal", std::ios::app);  // lines that do not read are passed over
             for (std::uintmax_t n = 0; n < config::JOURNAL_KEPT_BYTES; n += 2) pad << "x\n";
             server.add_graphic("Comet", "My Uploads", "<svg>Comet</svg>");
         },
         1, false},
        {"nothing changed", [] {}, 0, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const std::uint64_t before = graphics::test_hooks::folder_flushes();
        const auto out = run();
        EXPECT_TRUE(out.errors.empty());
        EXPECT_EQ(graphics::test_hooks::folder_flushes() - before, step.flushes);
        EXPECT_EQ(fs::exists(data / "graphics-state.journal"), step.journal_left);
        EXPECT_EQ(fs::exists(data / "graphics-state.json"), !step.journal_left);
    }
    EXPECT_EQ(local(), (std::map<std::string, std::string>{{"Comet.svg", "<svg>Comet</svg>"},
                                                           {"Full moon.svg", "<svg>Moon</svg>"},
                                                           {"Shapes/Circle.svg", "<svg>Circle</svg>"},
                                                           {"Shapes/Square.svg", "<svg>Square</svg>"},
                                                           {"Shapes/Star.svg", "<svg>Star</svg>"}}));
    EXPECT_EQ(state().items.size(), 5u);
}

// A file placed or moved into folders a step made: before its step is noted, its folder and each
// folder made are flushed into their parents.
TEST_F(GraphicsTest, TheFoldersOfAStepAreFlushedBeforeItsNote) {
    server.add_graphic("Square", "Shapes/Solid", "<svg>Square</svg>");
    const std::string top = fs::weakly_canonical(folder).string();
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string path;  // of the graphic noted
        std::set<std::string> folders;
    };
    const std::vector<Step> steps = {
        {"a download into new nested folders", [] {}, "Shapes/Solid/Square.svg",
         {top, top + "/Shapes", top + "/Shapes/Solid"}},
        {"a graphic moved online into a new folder",
         [&] { server.move_graphic(id_of("Square"), "Square", "Forms"); }, "Forms/Square.svg",
         {top, top + "/Forms", top + "/Shapes/Solid"}},
    };
    auto& trace = test_support::FlushTrace::get();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        trace.clear();
        config::test_hooks::set_flush_for_tests(test_support::FlushTrace::record);
        const auto out = run();
        config::test_hooks::set_flush_for_tests(nullptr);
        EXPECT_TRUE(out.errors.empty());
        const auto flushed = trace.folders_before_note("item", step.path);
        ASSERT_TRUE(flushed) << "no note of " << step.path;
        for (const std::string& f : step.folders) EXPECT_TRUE(flushed->contains(f)) << f << " was not flushed before the note";
    }
}

constexpr std::string_view GRAPHICS_JOURNAL = "graphics-state.journal";

// A journal whose note failed may not hold the step, though it may read so: the state is saved.
TEST_F(GraphicsTest, AStepWhoseRecordFailedIsSavedInTheStateFile) {
    server.add_graphic("Star", "My Uploads", "<svg>Star</svg>");
    server.add_graphic("Moon", "My Uploads", "<svg>Moon</svg>");  // never written: the run stops first
    config::test_hooks::set_flush_for_tests(test_support::refuse_flush_of<GRAPHICS_JOURNAL>);
    const auto out = run();
    config::test_hooks::set_flush_for_tests(nullptr);
    EXPECT_EQ(out.last_error, "Could not record the graphics sync's progress: Could not save " +
                                  (data / GRAPHICS_JOURNAL).string() + ": Input/output error (os error 5)");
    EXPECT_EQ(local(), (std::map<std::string, std::string>{{"Star.svg", "<svg>Star</svg>"}}));
    EXPECT_FALSE(fs::exists(data / "graphics-state.journal"));
    ASSERT_TRUE(fs::exists(data / "graphics-state.json"));
    EXPECT_EQ(state().items.size(), 1u);
}

namespace {

// Puts every file's modification time days back, so the next scan hashes each once more and the
// one after trusts them all.
void age_files(const fs::path& folder) {
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) GraphicsTest::set_mtime_days_ago(e.path(), 3);
}

std::vector<std::string> error_names(const graphics::GraphicsOutcome& o) {
    std::vector<std::string> out;
    for (const auto& e : o.errors) out.push_back(e.file_name + ": " + e.message);
    return out;
}

}  // namespace

TEST_F(GraphicsTest, AWarmRunOverAnUnchangedFolderRepeatsTheLastQuietRunAndAnyChangeEndsIt) {
    auto star = server.add_graphic("Star", "My Uploads", "<svg>star</svg>");
    auto moon = server.add_graphic("Moon", "Shapes", "<svg>moon</svg>");
    put("Sun.svg", "<svg>sun</svg>");
    put("Big.svg", std::string(10'000'001, 'x'));
    put("Copy of Sun.svg", "<svg>sun</svg>");  // held as a duplicate
    run();
    // Brings the folder to a quiet run (passes, nothing done) followed by a repeat of it.
    auto settle = [&] {
        age_files(folder);
        run();
        const auto quiet = run();
        const auto progress_of_quiet = progress;
        const fs::file_time_type state_time = fs::last_write_time(data / "graphics-state.json");
        const std::uint64_t repeats = graphics::test_hooks::quiet_repeats();
        const auto repeat = run();
        EXPECT_EQ(graphics::test_hooks::quiet_repeats(), repeats + 1);
        EXPECT_EQ(repeat.report, quiet.report);
        EXPECT_EQ(repeat.report.failed, 1u);  // Big.svg, every run
        EXPECT_EQ(error_names(repeat), error_names(quiet));
        EXPECT_EQ(repeat.last_error, quiet.last_error);
        EXPECT_EQ(repeat.skipped_online, quiet.skipped_online);
        EXPECT_EQ(repeat.remote_count, quiet.remote_count);
        EXPECT_TRUE(repeat.complete);
        EXPECT_TRUE(repeat.skipped.empty());
        ASSERT_EQ(progress.size(), progress_of_quiet.size());
        for (std::size_t i = 0; i < progress.size(); ++i)
            EXPECT_EQ(std::tie(progress[i].stage, progress[i].done, progress[i].total),
                      std::tie(progress_of_quiet[i].stage, progress_of_quiet[i].done, progress_of_quiet[i].total));
        EXPECT_EQ(counts(), (Counts{.list = 1}));
        EXPECT_EQ(fs::last_write_time(data / "graphics-state.json"), state_time);
    };
    settle();

    struct Change {
        const char* what;
        std::function<void()> make;
        std::function<void(const graphics::GraphicsOutcome&)> check;
    };
    const std::vector<Change> changes = {
        {"a local edit", [&] { put("Sun.svg", "<svg>sun, edited</svg>"); },
         [&](const auto& o) {
             EXPECT_EQ(o.report.uploaded, 1u);
             EXPECT_EQ(online()["My Uploads|Sun"], "<svg>sun, edited</svg>");
         }},
        {"an online edit", [&] { server.set_graphic_content(star.id, "<svg>star, edited</svg>"); },
         [&](const auto& o) {
             EXPECT_EQ(o.report.updated, 1u);
             EXPECT_EQ(get("Star.svg"), "<svg>star, edited</svg>");
         }},
        {"a new file", [&] { put("Shapes/Comet.svg", "<svg>comet</svg>"); },
         [&](const auto& o) { EXPECT_EQ(o.report.uploaded, 1u); }},
        {"a graphic renamed online", [&] { server.move_graphic(moon.id, "Full moon", "Shapes"); },
         [&](const auto& o) {
             EXPECT_EQ(o.report.moved, 1u);
             EXPECT_EQ(get("Shapes/Full moon.svg"), "<svg>moon</svg>");
         }},
        {"a graphic deleted online", [&] { server.remove_graphic(star.id); },
         [&](const auto& o) {
             EXPECT_EQ(o.report.removed, 1u);
             EXPECT_FALSE(fs::exists(folder / "Star.svg"));
         }},
        {"a file deleted here", [&] { fs::remove(folder / "Shapes/Full moon.svg"); },
         [&](const auto& o) {
             EXPECT_EQ(o.skipped, std::vector<std::string>{moon.id});
             EXPECT_EQ(o.skipped_online, std::set<std::string>{moon.id});
         }},
        {"the state file written again by someone else, with the same text", [&] {
             const std::string text = read(data / "graphics-state.json");
             std::ofstream(data / "graphics-state.json", std::ios::trunc) << text << "\n";
         },
         [&](const auto& o) { EXPECT_EQ(o.report, (GraphicsReport{.failed = 1})); }},
        {"a journal left by a stopped run",
         [&] {
             graphics::detail::StateJournal journal;
             ASSERT_TRUE(journal.drop(id_of("Sun")).ok());
         },
         [&](const auto& o) {
             EXPECT_EQ(o.report, (GraphicsReport{.failed = 1}));  // Sun.svg adopted again
             EXPECT_FALSE(fs::exists(data / "graphics-state.journal"));
             const auto items = state().items;
             EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const auto& t) { return t.path == "Sun.svg"; }));
         }},
        // The run lists held files in the folder's order, the journal in the order they were
        // held: a difference in order alone must not keep the journal from being folded.
        {"copies of one file held over several runs",
         [&] {
             server.set_graphics_match_content(true);  // each copy's upload answers with Leaf
             for (const char* name : {"Leaf.svg", "Leaf A.svg", "Leaf B.svg"}) {
                 put(name, "<svg>leaf</svg>");
                 age_files(folder);
                 run();
             }
             put("Leaf C.svg", "<svg>leaf</svg>");
             age_files(folder);
         },
         [&](const auto&) {
             const auto held = state().held;
             EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const auto& h) { return h.path.starts_with("Leaf "); }), 3);
         }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        const std::uint64_t repeats = graphics::test_hooks::quiet_repeats();
        c.make();
        const auto out = run();
        EXPECT_EQ(graphics::test_hooks::quiet_repeats(), repeats) << "the passes were skipped";
        c.check(out);
        settle();
    }
}
