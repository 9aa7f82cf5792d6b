// The own-write register, temporary names, what a set of changed paths amounts to, and the
// watcher thread on real inotify in a temporary folder.
#include <gtest/gtest.h>

#include "deferred_fixture.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
