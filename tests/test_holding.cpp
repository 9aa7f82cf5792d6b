// Pruning the holding folders on real temporary folders: old entries go, nothing a link points
// to is ever deleted, and a holding folder that is a link or a file is left alone with a warning.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "graphics_fixture.h"
#include "library/projects.h"
#include "store/logging.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh root with an outside folder for links to point to and a working log
// whose text can be read back. The holding path itself is only named here; each test decides
// whether it becomes a folder, a link or a file.
class Holding : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-holding-XXXXXX";
        root = fs::path(::mkdtemp(tmpl));
        holding = root / "Removed projects";
        outside = root / "outside";
        fs::create_directories(outside);
        auto facility = logging::plugin(root / "logs");
        ASSERT_TRUE(facility.ok());
        logging::set_facility(*facility);
    }
    void TearDown() override {
        // The facility is shared by the whole process, so it is detached before its log folder is
        // deleted.
        logging::set_facility(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static void age(const fs::path& p, int days) { test_support::GraphicsTest::set_mtime_days_ago(p, days); }
    static void write(const fs::path& p, int days) {
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement; a write after age() would make
        // the file recent again.
        std::ofstream(p) << "x";
        age(p, days);
    }
    std::string log_text() {
        std::ifstream in(root / "logs" / "cdv-desktop.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void prune() { projects::prune_holding_folder(holding, std::chrono::system_clock::now()); }

    fs::path root, holding, outside;
};

}  // namespace

TEST_F(Holding, OldEntriesGoWithEverythingInThemButNothingALinkPointsTo) {
    write(outside / "keep.txt", 400);
    write(holding / "2020-01-01 000000 Old/design.svg", 400);
    write(holding / "2020-01-01 000000 Old/Ready to run/m/cut.gcode", 400);
    fs::create_directory_symlink(outside, holding / "2020-01-01 000000 Old/link");
    // Folder times are set only after the last entry is in place, because creating an entry renews
    // its parent's modification time.
    age(holding / "2020-01-01 000000 Old/Ready to run/m", 400);
    age(holding / "2020-01-01 000000 Old/Ready to run", 400);
    age(holding / "2020-01-01 000000 Old", 400);
    write(holding / "2026-01-01 000000 Young/design.svg", 400);  // the folder's own time is recent
    fs::create_directory_symlink(outside, holding / "old link");
    age(holding / "old link", 400);
    write(holding / "old file.txt", 31);

    prune();
    EXPECT_FALSE(fs::exists(holding / "2020-01-01 000000 Old"));
    // symlink_status looks at the link itself. A plain exists would follow a link to outside,
    // which is still there, and could not show whether the link went.
    EXPECT_FALSE(fs::exists(fs::symlink_status(holding / "old link")));
    EXPECT_FALSE(fs::exists(holding / "old file.txt"));
    EXPECT_TRUE(fs::exists(holding / "2026-01-01 000000 Young/design.svg"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_EQ(log_text().find("is not a folder"), std::string::npos);
}

TEST_F(Holding, AHoldingFolderThatIsALinkOrAFileIsLeftAloneWithOneWarning) {
    write(outside / "400 days old.txt", 400);
    // Pruning through this link would meet the 400-day-old file as an old entry and delete it.
    fs::create_directory_symlink(outside, holding);
    prune();
    EXPECT_TRUE(fs::exists(outside / "400 days old.txt"));

    // Removes the link, not its target, and frees the path for a plain file.
    fs::remove(holding);
    std::ofstream(holding) << "a file";
    age(holding, 400);
    prune();
    EXPECT_TRUE(fs::is_regular_file(holding));

    const std::string log = log_text();
    std::size_t warnings = 0;
    // Searching on from at + 1 keeps a match from being counted twice; two prunes with one warning
    // each give 2.
    for (auto at = log.find("is not a folder"); at != std::string::npos; at = log.find("is not a folder", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u) << log;

    // No holding folder at all is the usual case: said nothing.
    fs::remove(holding);
    prune();
    EXPECT_EQ(log_text(), log);
}
