// The own-write register, temporary names, what a set of changed paths amounts to, and the
// watcher thread on real inotify in a temporary folder.
#include <gtest/gtest.h>

#include "deferred_fixture.h"

#include <condition_variable>
#include <future>
#include <thread>
#include "platform/inotify.h"
#include "store/logging.h"
#include "util/time.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace watcher {
void PrintTo(const ChangeSummary& s, std::ostream* os) {
    *os << "{targets:";
    for (const auto& p : s.pending_targets) *os << " " << p;
    *os << "; kinds:";
    for (const auto& k : s.kinds) *os << " " << k;
    *os << "}";
}
}  // namespace watcher

TEST(TemporaryNames, HiddenScratchAndDownloadNames) {
    for (const char* name : {"Font.otf~", "~", "~$Font.otf", ".hidden", ".Font.otf.cdv-1a2b3c4d.tmp", "Font.TMP",
                             "a.temp", "a.part", "a.partial", "a.crdownload", "a.download", "a.swp", "a.BAK"}) {
        EXPECT_TRUE(watcher::is_temporary_path(fs::path("/f") / name)) << name;
    }
    for (const char* name : {"Font.otf", "a.tmpl", "tmp", "a~b.otf", "~a", "a.tmp.otf"}) {
        EXPECT_FALSE(watcher::is_temporary_path(fs::path("/f") / name)) << name;
    }
    EXPECT_TRUE(watcher::is_temporary_path("/f/bad\xff.otf"));
    EXPECT_TRUE(watcher::is_temporary_path("/"));
    EXPECT_TRUE(watcher::is_temporary_path("/f/"));
    EXPECT_TRUE(watcher::is_temporary_path(""));
}

TEST(OwnWrites, HideAPathForTenSecondsAndPruneOnRecord) {
    watcher::OWN_WRITES.reset_for_tests();
    const auto t0 = std::chrono::steady_clock::now();
    watcher::note_own_write_at("/f/A.otf", t0);
    EXPECT_TRUE(watcher::OWN_WRITES.recent("/f/A.otf", t0 + 9900ms));
    EXPECT_FALSE(watcher::OWN_WRITES.recent("/f/A.otf", t0 + 10s));
    EXPECT_TRUE(watcher::OWN_WRITES.recent("/f/A.otf", t0 - 5s));  // a later record counts as age 0
    EXPECT_FALSE(watcher::OWN_WRITES.recent("/f/B.otf", t0));

    // Recording again keeps only the later time.
    watcher::note_own_write_at("/f/A.otf", t0 + 5s);
    EXPECT_TRUE(watcher::OWN_WRITES.recent("/f/A.otf", t0 + 14s));
    EXPECT_EQ(watcher::OWN_WRITES.size(), 1u);

    // A new record drops records 10 s older than it, keeps those 9.9 s older.
    watcher::note_own_write_at("/f/B.otf", t0 + 5s);
    watcher::note_own_write_at("/f/C.otf", t0 + 14900ms);
    EXPECT_EQ(watcher::OWN_WRITES.size(), 3u);
    watcher::note_own_write_at("/f/D.otf", t0 + 15s);
    EXPECT_EQ(watcher::OWN_WRITES.size(), 2u);
    EXPECT_TRUE(watcher::OWN_WRITES.recent("/f/C.otf", t0 + 15s));
    watcher::OWN_WRITES.reset_for_tests();
}

// ---- summaries -------------------------------------------------------------------------------

namespace {

bool font_extension(const fs::path& p) {
    const std::string ext = p.extension().native();
    return ext == ".otf" || ext == ".ttf";
}

class Summaries : public test_support::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        fonts = root / "fonts";
        art = root / "art";
        adapters = {{"fonts", {fonts}, font_extension},
                    {"graphics", {art}, [](const fs::path& p) { return p.extension().empty() || p.extension() == ".svg"; }}};
    }
    void pend(const std::vector<fs::path>& targets) {
        std::vector<deferred::PendingWrite> list;
        for (const auto& t : targets) {
            list.push_back(deferred::PendingWrite::new_write("fonts", deferred::Remove{t}, std::nullopt, "s", "n", 0, "m",
                                                             util::now_utc()));
        }
        ASSERT_TRUE(deferred::save_pending(list).ok());
    }
    fs::path fonts, art;
    std::vector<watcher::WatchedAdapter> adapters;
};

}  // namespace

TEST_F(Summaries, FiltersAndPendingTargets) {
    const auto now = std::chrono::steady_clock::now();
    const fs::path own = fonts / "Own.otf";
    const fs::path hidden = fonts / ".Hidden.otf";
    pend({own, hidden, root / "elsewhere" / "X.otf"});
    watcher::note_own_write_at(own, now - 9900ms);
    watcher::note_own_write_at(fonts / "Old.otf", now - 10s);

    using S = watcher::ChangeSummary;
    struct Case {
        std::vector<fs::path> paths;
        bool rescan;
        S expected;
    };
    for (const Case& c : std::vector<Case>{
             {{fonts / "A.otf"}, false, S{{}, {"fonts"}}},
             {{fonts / "sub" / "deep" / "A.ttf"}, false, S{{}, {"fonts"}}},
             {{fonts / "notes.txt"}, false, S{}},
             // A pending target is reported even when it is our own write or hidden, but adds no kind.
             {{own}, false, S{{own}, {}}},
             {{hidden}, false, S{{hidden}, {}}},
             {{fonts / "Old.otf"}, false, S{{}, {"fonts"}}},
             {{fonts / "x.otf.part"}, false, S{}},
             // With the rescan flag any path under a root counts, a temporary one included.
             {{fonts / ".x.otf.cdv-1.tmp"}, true, S{{}, {"fonts"}}},
             {{fonts}, true, S{{}, {"fonts"}}},
             // Outside every root: nothing, not even a pending target.
             {{root / "elsewhere" / "X.otf"}, true, S{}},
             {{root / "fontsX" / "A.otf"}, false, S{}},
             {{art / "Logos"}, false, S{{}, {"graphics"}}},
             {{art / "a.svg", fonts / "b.otf"}, false, S{{}, {"fonts", "graphics"}}},
         }) {
        SCOPED_TRACE(c.paths.front().string());
        EXPECT_EQ(watcher::summarize(c.paths, adapters, now, c.rescan), c.expected);
    }
    EXPECT_TRUE(watcher::lies_under(fonts, fonts));
    EXPECT_TRUE(watcher::lies_under(fonts / "a", fonts.string() + "/"));
    EXPECT_FALSE(watcher::lies_under(fonts, ""));
}

// ---- the watcher on inotify ------------------------------------------------------------------

namespace {

class Watching : public Summaries {
protected:
    void SetUp() override {
        Summaries::SetUp();
        fs::create_directories(fonts);
        fs::create_directories(art);
        auto facility = logging::plugin(root / "logs");
        ASSERT_TRUE(facility.ok());
        logging::set_facility(*facility);
    }
    void TearDown() override {
        w.reset();
        logging::set_facility(nullptr);
        platform::test_hooks::set_watch_limit_for_tests(std::nullopt);
        Summaries::TearDown();
    }
    void make(std::chrono::milliseconds root_check = 60s, std::chrono::milliseconds lost_check = 20ms) {
        watcher::Watcher::Options options;
        options.adapters = [this] { return adapters; };
        options.root_check_every = root_check;
        options.lost_root_check_every = lost_check;
        auto created = watcher::Watcher::create([this](watcher::ChangeSummary s) { seen.push_back(std::move(s)); },
                                                options);
        ASSERT_TRUE(created.ok()) << created.error();
        w = std::move(*created);
    }
    // Drives the watcher until `done` holds; fails after a generous bound.
    template <class F>
    bool pump_until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            w->pass(50ms);
        }
        return true;
    }
    bool saw_kind(const std::string& kind) const {
        for (const auto& s : seen) {
            if (s.kinds.count(kind) > 0) return true;
        }
        return false;
    }
    bool saw_target(const fs::path& p) const {
        for (const auto& s : seen) {
            if (s.pending_targets.count(p) > 0) return true;
        }
        return false;
    }
    std::string log_text() const { return read(root / "logs" / "cdv-desktop.log"); }

    std::unique_ptr<watcher::Watcher> w;
    std::vector<watcher::ChangeSummary> seen;
};

}  // namespace

TEST_F(Watching, SeesFilesInFoldersMadeAfterStartIncludingThoseWrittenBeforeTheWatch) {
    make();
    EXPECT_EQ(w->watched_roots(), (std::set<fs::path>{fonts, art}));
    EXPECT_TRUE(seen.empty());  // no callback for the roots found at start

    // The whole chain and its file exist before the watcher reads the folder's creation, so only
    // the scan of the new folder can find the file.
    const fs::path early = fonts / "a" / "b" / "c" / "Early.otf";
    pend({early});
    write(early, "font");
    ASSERT_TRUE(pump_until([&] { return saw_target(early); }));
    EXPECT_TRUE(saw_kind("fonts"));

    // And later changes deep inside are seen through the new watches.
    seen.clear();
    const fs::path late = fonts / "a" / "b" / "c" / "Late.otf";
    pend({late});
    write(late, "font");
    ASSERT_TRUE(pump_until([&] { return saw_target(late); }));
}

TEST_F(Watching, IgnoresItsOwnWritesAndHiddenOrTemporaryNames) {
    make();
    ASSERT_TRUE(deferred::write_atomically(fonts / "Installed.otf", "font", deferred::never_in_use).ok());
    ASSERT_TRUE(deferred::remove_file(fonts / "Installed.otf", deferred::never_in_use).ok());
    write(fonts / ".Hidden.otf", "x");
    write(fonts / "Scratch.otf~", "x");
    write(fonts / "Download.otf.crdownload", "x");
    // Events arrive in order: once the sentinel in the other root is seen, everything before it was.
    write(art / "Sentinel.svg", "<svg/>");
    ASSERT_TRUE(pump_until([&] { return saw_kind("graphics"); }));
    EXPECT_FALSE(saw_kind("fonts"));

    write(fonts / "User.otf", "font");
    ASSERT_TRUE(pump_until([&] { return saw_kind("fonts"); }));
}

TEST_F(Watching, AQueueOverflowBecomesOneRescan) {
    make();
    // Far more events than the kernel queues (16,384 by default) while nobody reads.
    for (int i = 0; i < 20000; ++i) write(art / ("burst" + std::to_string(i) + ".txt"), "");
    ASSERT_TRUE(pump_until([&] { return w->rescans() > 0; }));
    EXPECT_EQ(w->rescans(), 1u);
    // Lost events may concern any root: every adapter counts as changed, although the .txt files
    // alone would concern none.
    EXPECT_TRUE(saw_kind("graphics"));
    EXPECT_TRUE(saw_kind("fonts"));

    // The watcher goes on as before.
    seen.clear();
    write(fonts / "After.otf", "font");
    ASSERT_TRUE(pump_until([&] { return saw_kind("fonts"); }));
    EXPECT_EQ(w->rescans(), 1u);
}

TEST_F(Watching, ARemovedAndRecreatedRootIsWatchedAgain) {
    make(60s, 300ms);
    write(fonts / "sub" / "A.otf", "font");
    ASSERT_TRUE(pump_until([&] { return saw_kind("fonts"); }));
    seen.clear();

    fs::remove_all(fonts);
    ASSERT_TRUE(pump_until([&] { return w->watched_roots().count(fonts) == 0; }));
    EXPECT_TRUE(saw_kind("fonts"));
    seen.clear();
    // While it is gone it is looked for now and then, not in a busy loop.
    w->pass(0ms);
    EXPECT_GT(w->next_wait(), 0ms);
    EXPECT_LE(w->next_wait(), 300ms);

    fs::create_directories(fonts / "new");
    ASSERT_TRUE(pump_until([&] { return w->watched_roots().count(fonts) == 1; }));
    ASSERT_TRUE(pump_until([&] { return saw_kind("fonts"); }));  // the return counts as a change
    seen.clear();
    const fs::path deep = fonts / "new" / "B.otf";
    pend({deep});
    write(deep, "font");
    ASSERT_TRUE(pump_until([&] { return saw_target(deep); }));
}

TEST_F(Watching, ARootMadeLaterJoinsAtTheRootCheck) {
    const fs::path later = root / "later";
    adapters.push_back({"projects", {later}, [](const fs::path&) { return false; }});
    make(50ms);
    EXPECT_EQ(w->watched_roots().count(later), 0u);
    fs::create_directories(later);
    ASSERT_TRUE(pump_until([&] { return saw_kind("projects"); }));
    EXPECT_EQ(seen.back(), (watcher::ChangeSummary{{}, {"projects"}}));
    EXPECT_EQ(w->watched_roots().count(later), 1u);
}

TEST_F(Watching, TheWatchLimitIsLoggedOnceAndWhatWasWatchedStaysWatched) {
    for (const char* d : {"a", "b", "c", "d"}) fs::create_directories(fonts / d);
    platform::test_hooks::set_watch_limit_for_tests(3);  // fonts, and two of its folders
    make();
    EXPECT_EQ(w->watch_count(), 3u);
    const std::string log = log_text();
    EXPECT_NE(log.find("fs.inotify.max_user_watches"), std::string::npos) << log;
    fs::create_directories(fonts / "e");
    write(fonts / "Top.otf", "font");
    ASSERT_TRUE(pump_until([&] { return saw_kind("fonts"); }));
    const std::string again = log_text();
    EXPECT_EQ(again.find("max_user_watches"), again.rfind("max_user_watches"));
    EXPECT_EQ(w->watched_roots().count(fonts), 1u);
}

TEST_F(Watching, ARootThatIsALinkIsFollowedLinksBelowItAreNot) {
    const fs::path real = root / "real-fonts";
    const fs::path outside = root / "outside";
    fs::create_directories(real);
    fs::create_directories(outside);
    fs::remove(fonts);
    fs::create_directory_symlink(real, fonts);
    fs::create_directory_symlink(outside, real / "elsewhere");
    make();
    EXPECT_EQ(w->watched_roots().count(fonts), 1u);

    write(outside / "Outside.otf", "font");
    write(art / "Sentinel.svg", "<svg/>");
    ASSERT_TRUE(pump_until([&] { return saw_kind("graphics"); }));
    EXPECT_FALSE(saw_kind("fonts"));

    write(real / "Inside.otf", "font");
    ASSERT_TRUE(pump_until([&] { return saw_kind("fonts"); }));
}

// The thread is started by the test, stopped through the test hook and joined before the test
// ends, so it never reads the settings of a later test.
TEST(WatcherThread, HandsTheAdaptersChangesToTheCallbackOnItsOwnThread) {
    char tmpl[] = "/tmp/cindral-watcher-XXXXXX";
    const fs::path root(::mkdtemp(tmpl));
    ::setenv("CDV_DESKTOP_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("CDV_USER_FONT_DIR", (root / "fonts").c_str(), 1);
    ::setenv("CDV_GRAPHICS_DIR", (root / "graphics").c_str(), 1);
    fs::create_directories(root / "fonts");

    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<watcher::ChangeSummary> summaries;
        std::thread::id thread;
    };
    auto seen = std::make_shared<Seen>();
    std::thread thread;
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> thread_ended = ended->get_future();
    watcher::start(
        [seen](watcher::ChangeSummary s) {
            std::lock_guard lock(seen->mutex);
            seen->thread = std::this_thread::get_id();
            seen->summaries.push_back(std::move(s));
            seen->changed.notify_all();
        },
        [&](std::function<void()> body) {
            thread = std::thread([body = std::move(body), ended] {
                body();
                ended->set_value();
            });
        });

    // The watches are made on the watcher's thread; a new font file each round until one is seen.
    int written = 0;
    auto write_font = [&] { std::ofstream(root / "fonts" / ("Font" + std::to_string(written++) + ".ttf")) << "font"; };
    {
        std::unique_lock lock(seen->mutex);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (seen->summaries.empty() && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            write_font();
            lock.lock();
            seen->changed.wait_for(lock, 100ms, [&] { return !seen->summaries.empty(); });
        }
        EXPECT_FALSE(seen->summaries.empty());
        if (!seen->summaries.empty()) {
            EXPECT_EQ(seen->summaries.front(), (watcher::ChangeSummary{{}, {"fonts"}}));
        }
        EXPECT_NE(seen->thread, std::this_thread::get_id());
    }

    // A change ends the pass the thread waits in; then it stops.
    watcher::test_hooks::stop_thread();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (thread_ended.wait_for(100ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        write_font();
    const bool stopped = thread_ended.wait_for(0s) == std::future_status::ready;
    EXPECT_TRUE(stopped);
    if (stopped) thread.join();
    else thread.detach();  // a failed test: the thread cannot be joined
    ::unsetenv("CDV_DESKTOP_DATA_DIR");
    ::unsetenv("CDV_USER_FONT_DIR");
    ::unsetenv("CDV_GRAPHICS_DIR");
    if (stopped) fs::remove_all(root);
}
