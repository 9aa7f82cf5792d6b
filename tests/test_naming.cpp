/*
 * Pins down, with literal inputs and expected results, how free-form graphic and collection names
 * become file names and relative paths, and how paths map back to names. The cleaning of a single
 * name comes first, since the folder and file paths tested after it show the same replacements
 * applied to each segment. The later tests cover the way back from disk to a collection and stem,
 * then the numbering used when a name is taken. The tests share no state and touch no files, so
 * they can run in any order.
 */
#include "library/naming.h"

#include <gtest/gtest.h>

#include <set>

using namespace std::string_literals;

namespace {

TEST(Naming, SafeComponentTable) {
    struct Case {
        std::string name;
        std::string fallback;
        std::string expected;
    };
    // The rows fix the order of steps. A tab turns into an underscore before trimming, so " \t"
    // gives "_" and not the fallback, while a no-break space is trimmed like a plain one. Trailing
    // dots go before the device-name check, so "CON." becomes "_CON"; that check ignores case and
    // looks only at the part before the first dot, as "Aux.old" shows.
    const std::vector<Case> cases = {
        {"  Logo: big?  ", "Untitled", "Logo_ big_"},
        {"   ", "Untitled", "Untitled"},
        {"...", "Untitled", "Untitled"},
        {". . .", "Project", "Project"},
        {"report...", "Untitled", "report"},
        {"a. . .", "Untitled", "a"},
        {"\tLogo", "Untitled", "_Logo"},
        {" \t", "Untitled", "_"},
        {"\u00a0Logo\u00a0", "Untitled", "Logo"},
        {".hidden", "Untitled", "_hidden"},
        {"..a", "Untitled", "_.a"},
        {"con", "Untitled", "_con"},
        {"Aux.old", "Untitled", "_Aux.old"},
        {"nul ", "Untitled", "_nul"},
        {"CON.", "Untitled", "_CON"},
        {"com1", "Untitled", "_com1"},
        {"LPT0", "Untitled", "_LPT0"},
        {"com10", "Untitled", "com10"},
        {"console", "Untitled", "console"},
        {"COM", "Untitled", "COM"},
        {".con", "Untitled", "_con"},
        {"a/b", "Untitled", "a_b"},
        {"..", "file", "file"},
        {"/", "file", "_"},
        {"a\0b"s, "file", "a_b"},
        {"x\x7f\u0085y", "file", "x__y"},
        {"a\"*:<>?\\|b", "file", "a________b"},
        {"", "Laser", "Laser"},
        {"CO2: 60W", "Laser", "CO2_ 60W"},
        {"bad\xff", "file", "bad\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(graphics::safe_component(c.name, c.fallback), c.expected) << c.name;
}

TEST(Naming, LongNamesAreCutByCharactersAndBytesAtACharacterBoundary) {
    EXPECT_EQ(graphics::safe_component(std::string(130, 'a'), "f"), std::string(120, 'a'));
    std::string e_acute;
    for (int i = 0; i < 90; ++i) e_acute += "é";  // 2 bytes each: 90 characters, 180 bytes
    EXPECT_EQ(graphics::safe_component(e_acute, "f"), e_acute);

    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "字";  // 3 bytes each: the byte limit cuts first
    std::string got = graphics::safe_component(cjk, "f");
    // 66 characters of 3 bytes make 198; a 67th would end at byte 201, past the 200-byte limit,
    // and is dropped whole.
    EXPECT_EQ(got.size(), 198u);
    EXPECT_EQ(got, cjk.substr(0, 198));

    std::string emoji;
    for (int i = 0; i < 60; ++i) emoji += "😀";  // 4 bytes each
    EXPECT_EQ(graphics::safe_component(emoji, "f"), emoji.substr(0, 200));

    // A cut that ends on a dot or space is stripped again.
    std::string dotted = std::string(119, 'a') + ". tail";
    // The cut at 120 characters leaves 119 letters and the dot, which is then stripped.
    EXPECT_EQ(graphics::safe_component(dotted, "f"), std::string(119, 'a'));
}

TEST(Naming, FolderPathAndDesiredRel) {
    // Empty segments, including the one after a trailing slash, become "Folder". So does "..",
    // which cleans to nothing and therefore cannot climb out of the root.
    EXPECT_EQ(graphics::folder_path("Signs//Wood/"), "Signs/Folder/Wood/Folder");
    EXPECT_EQ(graphics::folder_path(""), "Folder");
    EXPECT_EQ(graphics::folder_path("a:b/../c"), "a_b/Folder/c");
    EXPECT_EQ(graphics::folder_path("/Top"), "Folder/Top");

    struct G {
        std::string name, collection;
    };
    EXPECT_EQ(graphics::desired_rel(G{"Star", "My Uploads"}), "Star.svg");
    EXPECT_EQ(graphics::desired_rel(G{"Star", "Shapes/Basic"}), "Shapes/Basic/Star.svg");
    // Only the exact spelling "My Uploads" maps to the root; another case is an ordinary folder.
    EXPECT_EQ(graphics::desired_rel(G{"", "my uploads"}), "my uploads/Untitled.svg");
    EXPECT_EQ(graphics::desired_rel(G{"../../etc/passwd", "/"}), "Folder/Folder/_._.._etc_passwd.svg");
}

TEST(Naming, CollectionStemAndPath) {
    // Keys are lowercased, cleaned paths and values the original spellings, so a colon lost on
    // disk is recovered.
    std::map<std::string, std::string> known{{"shapes/basic", "Shapes/Basic"}, {"logos_ 2024", "Logos: 2024"}};
    EXPECT_EQ(graphics::collection_for(std::nullopt, known), "My Uploads");
    EXPECT_EQ(graphics::collection_for("SHAPES/BASIC"s, known), "Shapes/Basic");
    EXPECT_EQ(graphics::collection_for("Logos_ 2024"s, known), "Logos: 2024");
    EXPECT_EQ(graphics::collection_for("New Folder"s, known), "New Folder");

    EXPECT_EQ(graphics::stem_of("Shapes/Star.SVG"), "Star");
    EXPECT_EQ(graphics::stem_of("notes.txt"), "notes.txt");
    EXPECT_EQ(graphics::stem_of(".svg"), "");
    EXPECT_EQ(graphics::stem_of("Shapes/"), "");

    EXPECT_EQ(graphics::to_path("/r", "Shapes/Star.svg"), std::filesystem::path("/r/Shapes/Star.svg"));
    EXPECT_EQ(graphics::to_path("/r", "a//b"), graphics::to_path("/r", "a/b"));
}

TEST(Naming, NumberedNames) {
    EXPECT_EQ(graphics::numbered_name("Sign.svg", 2), "Sign (2).svg");
    EXPECT_EQ(graphics::numbered_name("Ready to run/Laser/Cut.svg", 2), "Ready to run/Laser/Cut (2).svg");
    // The number goes before the last dot of the final segment, unless that dot starts the name.
    EXPECT_EQ(graphics::numbered_name("Bench 1.5", 2), "Bench 1 (2).5");
    EXPECT_EQ(graphics::numbered_name(".profile", 3), ".profile (3)");
    EXPECT_EQ(graphics::numbered_name("dir.v2/README", 2), "dir.v2/README (2)");
}

TEST(Naming, FirstFreeNumberedChecksEveryNameEvenPastTheLastNumber) {
    auto candidate = [](std::uint64_t n) { return "Star (" + std::to_string(n) + ").svg"; };
    // The predicate returns true when a name is free.
    auto found = graphics::first_free_numbered(2, candidate, [](const std::string& s) { return s == "Star (7).svg"; });
    EXPECT_EQ(found, "Star (7).svg");

    // All of 2..9999 taken, and the first random draws too: only a checked name comes back.
    std::set<std::string> asked;
    auto past = graphics::first_free_numbered(2, candidate, [&](const std::string& s) {
        asked.insert(s);
        // Numbers 2 to 9999 give 9,998 names, so acceptance comes only after several distinct
        // random draws; the set ignores repeats.
        return asked.size() > 10'005;
    });
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(asked.count(*past), 1u);
    EXPECT_FALSE(asked.count("Star (10000).svg"));

    // With nothing free the search still ends, returning no name.
    EXPECT_EQ(graphics::first_free_numbered(2, candidate, [](const std::string&) { return false; }), std::nullopt);
}

}  // namespace
