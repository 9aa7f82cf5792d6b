/*
 * Checks how path strings are split, judged and joined beneath a root folder. The plain tables
 * need no files, because they work on the text of a path. The ContainedJoin tests build a real
 * folder tree, since symbolic links can only be found on disk.
 */
#include "util/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Empty, "." and ".." components are refused, not tidied away, so "a//b" and "a/" fail too. A
// backslash is an ordinary character here. The `s` suffix keeps the NUL in "a\0b"; without it the
// string would end at "a".
TEST(Paths, SplitRelativeTable) {
    struct Case {
        std::string input;
        std::optional<std::vector<std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"a.svg", std::vector<std::string>{"a.svg"}},
        {"Folder/Sub/a.svg", std::vector<std::string>{"Folder", "Sub", "a.svg"}},
        {"..a/b..", std::vector<std::string>{"..a", "b.."}},
        {"back\\slash", std::vector<std::string>{"back\\slash"}},
        {"", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"..", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/./b", std::nullopt},
        {".", std::nullopt},
        {"a//b", std::nullopt},
        {"a/", std::nullopt},
        {"a\0b"s, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(util::split_relative(c.input), c.expected) << c.input;
}

TEST(Paths, SafeComponentTable) {
    for (std::string bad : {""s, "."s, ".."s, "a/b"s, "/"s, "x\0y"s})
        EXPECT_FALSE(util::is_safe_component(bad)) << bad;
    for (std::string good : {"a"s, "..."s, ".hidden"s, "Star (2).svg"s, "日本語"s})
        EXPECT_TRUE(util::is_safe_component(good)) << good;
}

// Both sides are normalised before comparing: "a/../x.svg" stays inside, while "../secret" climbs
// out. The root does not count as inside itself, and Cindral2 shares only leading characters with
// Cindral.
TEST(Paths, IsInsideComparesComponentsNotPrefixes) {
    struct Case {
        const char* root;
        const char* path;
        bool inside;
    };
    const Case cases[] = {
        {"/home/u/Cindral", "/home/u/Cindral/x.svg", true},
        {"/home/u/Cindral/", "/home/u/Cindral/a/b/x.svg", true},
        {"/home/u/Cindral", "/home/u/Cindral2/x.svg", false},
        {"/home/u/Cindral", "/home/u/Cindral", false},
        {"/home/u/Cindral", "/home/u/Cindral/", false},
        {"/home/u/Cindral", "/home/u/Cindral/../secret", false},
        {"/home/u/Cindral", "/home/u/Cindral/a/../x.svg", true},
        {"/home/u/Cindral", "/home/u", false},
        {"/home/u/./Cindral", "/home/u/Cindral/x", true},
        {"base", "base/../../x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(util::is_inside(c.root, c.path), c.inside) << c.root << " " << c.path;
}

class ContainedJoin : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/cindral-paths-XXXXXX";
        base_ = fs::path(::mkdtemp(tmpl));
        root_ = base_ / "root";
        fs::create_directories(root_ / "real");
        fs::create_directories(base_ / "outside");
        fs::create_directory_symlink(base_ / "outside", root_ / "escape");
        // The target is never created, so this link dangles. A check that follows links would see
        // nothing there and miss it.
        fs::create_symlink(base_ / "outside" / "f", root_ / "file-link");
    }
    void TearDown() override { fs::remove_all(base_); }
    fs::path base_, root_;
};

TEST_F(ContainedJoin, JoinsSafePathsAndRefusesLinksAndClimbs) {
    // Only "real" exists; components that are yet to be created are allowed.
    auto ok = util::contained_join(root_, "real/new/file.svg");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, root_ / "real" / "new" / "file.svg");

    for (std::string bad : {"escape/x.svg"s, "escape"s, "file-link"s, "../outside/x"s, "/etc/passwd"s,
                            "real//x"s, "a\0b"s}) {
        auto r = util::contained_join(root_, bad);
        EXPECT_FALSE(r.ok()) << bad;
    }
    EXPECT_NE(util::contained_join(root_, "escape/x").error().find("symbolic link"), std::string::npos);
}

TEST_F(ContainedJoin, ChildTakesExactlyOneComponent) {
    EXPECT_EQ(*util::contained_child(root_, "real"), root_ / "real");
    // A missing child is accepted, so callers can use the result to create it.
    EXPECT_EQ(*util::contained_child(root_, "not-yet"), root_ / "not-yet");
    for (std::string bad : {"escape"s, "a/b"s, ".."s, ""s, "x\0"s})
        EXPECT_FALSE(util::contained_child(root_, bad).ok()) << bad;
}

TEST_F(ContainedJoin, RootMayItselfBeALink) {
    fs::create_directory_symlink(root_, base_ / "root-link");
    auto r = util::contained_join(base_ / "root-link", "real/x");
    ASSERT_TRUE(r.ok());
    // Links are refused below the root, not at it, and the result keeps the root as given instead
    // of resolving it.
    EXPECT_EQ(*r, base_ / "root-link" / "real" / "x");
}

}  // namespace
