// The scan's hash cache and the warm run: an edit is never missed, and an unchanged folder costs
// no work beyond the listing and the walk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "graphics_fixture.h"
#include "library/graphics_internal.h"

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

TEST_F(GraphicsTest, EachFolderThatGotNewFilesIsFlushedOncePerRun) {
    for (const char* name : {"Star", "Moon", "Sun"}) server.add_graphic(name, "My Uploads", std::string("<svg>") + name + "</svg>");
    for (const char* name : {"Square", "Circle"}) server.add_graphic(name, "Shapes", std::string("<svg>") + name + "</svg>");
    const std::uint64_t before = graphics::test_hooks::folder_flushes();
    EXPECT_EQ(run().report.downloaded, 5u);
    EXPECT_EQ(graphics::test_hooks::folder_flushes() - before, 2u);
    EXPECT_EQ(local().size(), 5u);
}
