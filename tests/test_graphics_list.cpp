// The window's view of the graphics folder: each file's status from the folder and the state
// file, the resolution of a path from the page, and the bounded preview.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "graphics_fixture.h"
#include "graphics_page_reference.h"
#include "util/hashing.h"

using graphics::GraphicEntry;
using graphics::GraphicStatus;
using test_support::GraphicsTest;
namespace fs = std::filesystem;

namespace {

// The stored hash comes from the content given here, not from the file on disk. Passing "b" for a
// file that holds "b2" is how a test gets a changed graphic.
graphics::TrackedGraphic tracked(std::string path, std::string_view content, std::string name = "Online name") {
    static int next = 0;
    char id[40];
    // The counter runs on across tests, so no two items in one run share an id. The first is
    // 00000000-0000-4000-8000-000000000001: 36 characters and the terminator, which fit the
    // 40-byte buffer.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++next);
    return {id, std::move(path), util::sha256_hex(content), std::move(name), "My Uploads"};
}

using Row = std::tuple<std::string, GraphicStatus, std::optional<std::string>>;

// Name, folder and size are left out, so one comparison covers the order, status and reason of the
// whole list.
std::vector<Row> rows_of(const std::vector<GraphicEntry>& list) {
    std::vector<Row> out;
    for (const auto& e : list) out.emplace_back(e.path, e.status, e.reason);
    return out;
}

}  // namespace

// A status comes from comparing the file's hash with the state, so the contents put below and the
// contents hashed into the state have to be read side by side.
TEST_F(GraphicsTest, ListShowsEachFileWithItsStatus) {
    EXPECT_EQ(graphics::removed_graphic_count(), 0u);
    put("Synced.svg", "a");
    put("Logos/Changed.svg", "b2");
    put("logos/Other.svg", "o");
    put("Held.svg", "c");
    put("HeldEdited.svg", "d2");
    put("New.svg", "n");
    put("Both.svg", "e");
    put("case.svg", "f");
    put("Moved/Away.svg", "g");
    // One byte over the size at which a graphic is still hashed;
    // ScanSeesOnlyRegularVisibleNonEmptySvgFiles shows that 10,000,000 bytes pass.
    put("Big.svg", std::string(10'000'001, 'x'));
    graphics::GraphicsState s;
    s.device_id = device.id;
    // Paths are matched exactly. The file case.svg doesn't satisfy the item Case.svg, so one is
    // waiting and the other not here. Away.svg is tracked at the top while the same content now
    // lies in Moved, and this too gives two rows: the list doesn't recognise a move.
    s.items = {tracked("Synced.svg", "a"), tracked("Logos/Changed.svg", "b"), tracked("Both.svg", "e"),
               tracked("Case.svg", "f", "Case"), tracked("Away.svg", "g", "Away online")};
    // A hold counts only while the hash still matches. Held.svg contains "c" and stays held;
    // HeldEdited.svg was held as "d" but now contains "d2", so it is waiting again. Both.svg is
    // tracked and held with the same hash, and the tracked item wins.
    s.held = {{"Held.svg", util::sha256_hex("c"), "duplicate"},
              {"HeldEdited.svg", util::sha256_hex("d"), "duplicate"},
              {"Both.svg", util::sha256_hex("e"), "duplicate"}};
    ASSERT_TRUE(graphics::save_state(s).ok());

    auto list = graphics::list_graphics(folder);
    ASSERT_TRUE(list.ok()) << list.error();
    // A held row repeats the reason stored with it, while the row for an oversized file carries
    // this fixed text.
    const std::string over = std::string(graphics::OVER_LIMIT_REASON);
    // Sorted by folder (none first, letter case ignored), then by name.
    EXPECT_EQ(rows_of(*list), (std::vector<Row>{
                                  {"Away.svg", GraphicStatus::NotHere, std::nullopt},
                                  {"Big.svg", GraphicStatus::TooLarge, over},
                                  {"Both.svg", GraphicStatus::Synced, std::nullopt},
                                  {"case.svg", GraphicStatus::Waiting, std::nullopt},
                                  {"Case.svg", GraphicStatus::NotHere, std::nullopt},
                                  {"Held.svg", GraphicStatus::Held, "duplicate"},
                                  {"HeldEdited.svg", GraphicStatus::Waiting, std::nullopt},
                                  {"New.svg", GraphicStatus::Waiting, std::nullopt},
                                  {"Synced.svg", GraphicStatus::Synced, std::nullopt},
                                  {"Logos/Changed.svg", GraphicStatus::Changed, std::nullopt},
                                  {"logos/Other.svg", GraphicStatus::Waiting, std::nullopt},
                                  {"Moved/Away.svg", GraphicStatus::Waiting, std::nullopt},
                              }));
    // These checks are skipped when a path is absent from the list, but the row comparison above
    // has already shown that the three paths are there.
    for (const auto& e : *list) {
        if (e.path == "Away.svg") {
            // With no file present the name comes from the tracked item, and there is no size to
            // report.
            EXPECT_EQ(e.name, "Away online");
            EXPECT_FALSE(e.size_bytes);
            EXPECT_FALSE(e.folder);
        }
        if (e.path == "Big.svg") {
            EXPECT_EQ(e.size_bytes, 10'000'001u);
        }
        if (e.path == "Logos/Changed.svg") {
            // While the file exists its name is the file name without the extension; the item's
            // stored "Online name" is not used.
            EXPECT_EQ(e.name, "Changed");
            EXPECT_EQ(e.folder, "Logos");
            EXPECT_EQ(e.size_bytes, 2u);
        }
    }
    // Index 0 is Away.svg because of the sort order checked above. Fields without a value are
    // written as null instead of being left out.
    EXPECT_EQ(graphics::to_json((*list)[0]).dump(),
              R"({"path":"Away.svg","name":"Away online","folder":null,"sizeBytes":null,"status":"not_here","reason":null})");

    // Restoring a changed file's content makes it synced again.
    put("Logos/Changed.svg", "b");
    // The state file hasn't been touched since the first listing. The new status comes only from
    // hashing the file again and finding the stored hash of "b".
    auto again = graphics::list_graphics(folder);
    ASSERT_TRUE(again.ok());
    for (const auto& e : *again) {
        if (e.path == "Logos/Changed.svg") {
            EXPECT_EQ(e.status, GraphicStatus::Synced);
        }
    }
}

// Worked order: "Zebra" starts with byte 7a once lower-cased, ahead of the c3 that begins both
// accented names. "Émile" and "éclair" then share the bytes c3 a9, so "c" before "m" decides. The
// two spellings of the Ärger folder become equal, which leaves x before Y.
TEST_F(GraphicsTest, ListOrdersAccentedNamesAndFoldersAndShowsEachTrackedPathOnce) {
    put("Zebra.svg", "z");
    put("\xc3\x89mile.svg", "e1");   // "Émile"
    // The literal is split because a hex escape takes in as many hex digits as follow it. Unsplit,
    // the "c" of "clair" would become part of the escape. The other names go on with a letter that
    // isn't a hex digit.
    put("\xc3\xa9" "clair.svg", "e2");  // "éclair"
    put("\xc3\x84rger/x.svg", "x");  // "Ärger/"
    put("\xc3\xa4rger/Y.svg", "y");  // "ärger/"
    graphics::GraphicsState s;
    s.device_id = device.id;
    // Two items at one path: the first stands for both, whether the file is there or not.
    s.items = {tracked("Zebra.svg", "z"), tracked("Zebra.svg", "other"), tracked("Gone.svg", "g", "Gone"),
               tracked("Gone.svg", "g2", "Gone")};
    // Zebra.svg holds "z", which matches the first of its two items, so it is listed as synced
    // although the second item has a different hash.
    ASSERT_TRUE(graphics::save_state(s).ok());

    auto list = graphics::list_graphics(folder);
    ASSERT_TRUE(list.ok()) << list.error();
    // Lower-cased names compare byte by byte, so accented letters follow the ASCII ones; folders
    // that differ only in case are one folder.
    EXPECT_EQ(rows_of(*list), (std::vector<Row>{
                                  {"Gone.svg", GraphicStatus::NotHere, std::nullopt},
                                  {"Gone.svg", GraphicStatus::NotHere, std::nullopt},
                                  {"Zebra.svg", GraphicStatus::Synced, std::nullopt},
                                  {"\xc3\xa9" "clair.svg", GraphicStatus::Waiting, std::nullopt},
                                  {"\xc3\x89mile.svg", GraphicStatus::Waiting, std::nullopt},
                                  {"\xc3\x84rger/x.svg", GraphicStatus::Waiting, std::nullopt},
                                  {"\xc3\xa4rger/Y.svg", GraphicStatus::Waiting, std::nullopt},
                              }));
}

TEST_F(GraphicsTest, ListWithoutAFolderShowsTrackedGraphicsAndFailsOnABrokenStateFile) {
    graphics::GraphicsState s;
    s.items = {tracked("Star.svg", "a", "Star")};
    ASSERT_TRUE(graphics::save_state(s).ok());
    // No file has been put in this test, so the list is built from the state alone and succeeds.
    auto list = graphics::list_graphics(folder);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].status, GraphicStatus::NotHere);

    // Replaces the valid state just saved with text that stops after the opening brace. From here
    // on the list can't tell what is tracked, and it reports that instead of returning rows.
    std::ofstream(data / "graphics-state.json") << "{";
    auto broken = graphics::list_graphics(folder);
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().starts_with("Could not parse ")) << broken.error();
}

TEST_F(GraphicsTest, PreviewAndFileResolutionRefuseEverythingOutsideTheFolder) {
    const std::string not_in(graphics::NOT_IN_FOLDER);
    const std::string gone(graphics::NO_LONGER_IN_FOLDER);
    put("Star.svg", "<svg>star</svg>");
    // The extension is compared without regard to letter case, while the path itself must be
    // spelled as on disk.
    put("Upper.SVG", "<svg>upper</svg>");
    // These two files sit on either side of the preview limit. The longer one is not an error: the
    // call succeeds with an empty optional.
    put("Exact.svg", std::string(3'000'000, 'a'));
    put("Over.svg", std::string(3'000'001, 'a'));
    // The bytes ff and fe can't occur in UTF-8, so this content can't be shown as text. As with
    // the oversized file, the result is a success without a preview.
    put("Bad.svg", "<svg>\xff\xfe</svg>");
    put("notes.txt", "text");
    // A directory with an .svg name, so the extension alone can't decide what counts as a graphic.
    fs::create_directories(folder / "Dir.svg");
    // Beside the folder, in a folder whose name starts with the graphics folder's name.
    const fs::path sibling = folder.parent_path() / (folder.filename().string() + "2");
    fs::create_directories(sibling);
    std::ofstream(sibling / "x.svg") << "<svg>outside</svg>";
    fs::create_symlink(sibling / "x.svg", folder / "Out.svg");
    fs::create_symlink(folder / "Star.svg", folder / "In.svg");
    ASSERT_EQ(::mkfifo((folder / "Fifo.svg").c_str(), 0600), 0);

    struct Case {
        std::string rel;
        // Which alternative is held decides the meaning: a plain string is the expected error, an
        // optional is a success that may have no preview. The rows therefore spell out
        // std::optional, since a bare string would be taken as an error.
        std::variant<std::string, std::optional<std::string>> want;  // error text, or the preview
    };
    // The row with the embedded NUL needs its explicit length: 8 characters, the NUL and 4 more
    // make 13. Without it the string would stop at "Star.svg". A C file function would stop there
    // too, while the extension check sees the final ".svg".
    const std::vector<Case> cases = {
        {"", not_in},
        {"../Cindral2/x.svg", not_in},
        {"/etc/passwd.svg", not_in},
        {"a\\b.svg", not_in},
        {"a//Star.svg", not_in},
        {"./Star.svg", not_in},
        {"Shapes/../Star.svg", not_in},
        {std::string("Star.svg\0.svg", 13), not_in},
        {"notes.txt", not_in},
        {"Out.svg", not_in},
        {"Fifo.svg", not_in},
        {"Dir.svg", not_in},
        {"Missing.svg", gone},
        {"Star.svg", std::optional<std::string>("<svg>star</svg>")},
        {"In.svg", std::optional<std::string>("<svg>star</svg>")},
        {"Upper.SVG", std::optional<std::string>("<svg>upper</svg>")},
        {"Exact.svg", std::optional<std::string>(std::string(3'000'000, 'a'))},
        {"Over.svg", std::optional<std::string>()},
        {"Bad.svg", std::optional<std::string>()},
    };
    for (const Case& c : cases) {
        auto preview = graphics::graphic_preview(folder, c.rel);
        // get_if returns null when the row holds a preview, so this both picks the branch and
        // supplies the text.
        if (auto* error = std::get_if<std::string>(&c.want)) {
            ASSERT_FALSE(preview.ok()) << c.rel;
            EXPECT_EQ(preview.error(), *error) << c.rel;
            // The file lookup that opening relies on must refuse the same paths as the preview, or
            // the two would disagree about what lies in the folder.
            EXPECT_FALSE(graphics::graphic_file(folder, c.rel).ok()) << c.rel;
        } else {
            ASSERT_TRUE(preview.ok()) << c.rel << ": " << preview.error();
            EXPECT_EQ(*preview, std::get<std::optional<std::string>>(c.want)) << c.rel;
        }
    }
    auto file = graphics::graphic_file(folder, "In.svg");
    ASSERT_TRUE(file.ok());
    // The expected path is made canonical as well, because the test folder may itself be reached
    // through a link, and then the plain path would differ from the resolved one.
    EXPECT_EQ(*file, fs::canonical(folder / "Star.svg"));
}

// Uses plain TEST without the fixture, since converting between state and text touches no files.
TEST(GraphicsState, TextKeepsItsKeyOrderAndReadsStrictly) {
    graphics::GraphicsState s;
    s.items = {{"00000000-0000-4000-8000-000000000001", "Shapes/Star.svg", std::string(64, 'a'), "Star", "Shapes"}};
    s.held = {{"Two.svg", std::string(64, 'b'), "duplicate"}};
    auto text = graphics::state_to_text(s);
    ASSERT_TRUE(text.ok());
    // Compared byte for byte: two-space indentation, this key order, a missing device id written
    // as null and no newline at the end. Changing how the state is written shows up here first.
    EXPECT_EQ(*text, R"({
  "deviceId": null,
  "items": [
    {
      "id": "00000000-0000-4000-8000-000000000001",
      "path": "Shapes/Star.svg",
      "sha256": ")" + std::string(64, 'a') + R"(",
      "name": "Star",
      "collection": "Shapes"
    }
  ],
  "held": [
    {
      "path": "Two.svg",
      "sha256": ")" + std::string(64, 'b') + R"(",
      "reason": "duplicate"
    }
  ]
})");
    // Reading the text back must give an equal state, so no field may be lost or altered in
    // writing.
    EXPECT_EQ(*graphics::state_from_text(*text), s);
    // The top-level keys may all be absent; the result is then the same as a new state.
    EXPECT_EQ(*graphics::state_from_text("{}"), graphics::GraphicsState{});
    // The rows leave out an item's collection, leave out a held entry's reason, repeat a key, and
    // give a device id that isn't a UUID. The repeated key needs a check of its own, because
    // nlohmann's default parse accepts it silently.
    for (const char* bad : {R"({"items":[{"id":"00000000-0000-4000-8000-000000000001","path":"a.svg","sha256":"x","name":"a"}]})",
                            R"({"held":[{"path":"a.svg","sha256":"x"}]})", R"({"items":[],"items":[]})",
                            R"({"deviceId":"not a uuid"})"})
        EXPECT_FALSE(graphics::state_from_text(bad).ok()) << bad;
}

TEST_F(GraphicsTest, ScanSeesOnlyRegularVisibleNonEmptySvgFiles) {
    // An upper-case extension counts, and the path is reported with the spelling it has on disk.
    put("Star.SVG", "a");
    put("Shapes/Moon.svg", "b");
    put(".hidden.svg", "c");
    // The file name is visible but its folder is hidden, so the scan has to stay out of hidden
    // folders as well as skip hidden files.
    put(".cache/Inside.svg", "d");
    put("draft.svg~", "e");
    // This name does end in .svg, so the extension check doesn't exclude it; the leading "~$" has
    // to.
    put("~$lock.svg", "f");
    put("Empty.svg", "");
    put("notes.txt", "g");
    put("Exact.svg", std::string(10'000'000, 'x'));
    put("Over.svg", std::string(10'000'001, 'x'));
    // The scan skips links even when the target is a graphic in the same folder; Star.SVG would
    // otherwise be found twice. Resolving a path from the page differs here and does follow such a
    // link.
    fs::create_symlink(folder / "Star.SVG", folder / "Link.svg");
    fs::create_directories(folder.parent_path() / "elsewhere");
    std::ofstream(folder.parent_path() / "elsewhere" / "Far.svg") << "h";
    fs::create_directory_symlink(folder.parent_path() / "elsewhere", folder / "Linked folder");

    auto scan = graphics::scan_folder(folder);
    std::map<std::string, std::string> seen;
    // Collected in a map, so the order in which the scan meets the files doesn't matter to the
    // comparison.
    for (const auto& f : scan.files) seen[f.rel] = f.sha256;
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"Exact.svg", util::sha256_hex(std::string(10'000'000, 'x'))},
                                                        {"Shapes/Moon.svg", util::sha256_hex("b")},
                                                        {"Star.SVG", util::sha256_hex("a")}}));
    // Oversized files are reported by path alone and don't appear among the hashed files.
    // Exact.svg, one byte smaller, is hashed as usual.
    EXPECT_EQ(scan.too_large, std::vector<std::string>{"Over.svg"});

    // A cached hash is used only while size, time and inode stay: a rewrite is seen.
    put("Star.SVG", "z");
    for (const auto& f : graphics::scan_folder(folder).files) {
        if (f.rel == "Star.SVG") {
            EXPECT_EQ(f.sha256, util::sha256_hex("z"));
        }
    }
}

namespace {

// Builds the given number of nested containers, arrays at even depths and objects at odd ones. For
// example, nested(3, "1") gives [{"k":[1]}].
std::string nested(int levels, std::string_view inner) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner;
    // Counts down so that the innermost container is closed first and the parity test picks the
    // bracket that matches its opening.
    for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
}

}  // namespace

// The reader is compared with a second reader in test_support that works on the same bodies: both
// must accept or refuse a body alike, and an accepted one must give equal fields.
TEST(GraphicsListing, APageIsReadByTheStrictRules) {
    const std::string sha(64, 'a');
    const std::string g = R"({"id":"00000000-0000-4000-8000-000000000001","sha256":")" + sha +
                          R"(","name":"Star","collection":"My Uploads"})";
    // The default tail completes a valid page, so a row passes its own tail only when the fault or
    // variation lies outside the graphics array.
    auto page = [&](std::string graphics, std::string rest = R"("snapshot":"s","complete":true)") {
        return "{\"graphics\":[" + graphics + "]," + rest + "}";
    };
    // Unknown keys may hold anything and may even repeat, as "extra" and "more" do, while a
    // repeated known key is refused. Nesting counts the page's own object: 127 further levels make
    // 128 and pass, 128 make 129 and fail. New accepted or refused rows must respect the count and
    // the index used after the loop.
    const std::vector<std::string> bodies = {
        page(g),
        page(g + "," + g, R"("snapshot":"s","nextCursor":"00000000-0000-4000-8000-0000000000AB","complete":false)"),
        page("", R"("snapshot":"s","nextCursor":null,"complete":true)"),
        page(R"({"extra":[1,{"a":null}],"id":"00000000-0000-4000-8000-000000000001","sha256":")" + sha +
             R"(","name":"Star","collection":"C","extra":2.5e3})"),
        page(g, R"("snapshot":"s","complete":true,"more":{"x":[true,false,null,-1,18446744073709551615]},"more":1)"),
        page(g, R"("snapshot":"s","complete":true,"deep":)" + nested(127, "1")),
        // Refused:
        page(g, R"("snapshot":"s","complete":true,"deep":)" + nested(128, "1")),
        page(g, R"("snapshot":"s","complete":true,"complete":true)"),
        "{\"graphics\":[],\"graphics\":[]," R"("snapshot":"s","complete":true})",
        page(R"({"id":"00000000-0000-4000-8000-000000000001","id":"00000000-0000-4000-8000-000000000001","sha256":")" +
             sha + R"(","name":"Star","collection":"C"})"),
        page(R"({"id":"00000000-0000-4000-8000-000000000001","sha256":")" + sha + R"(","name":"Star"})"),
        page(R"({"id":"x","sha256":")" + sha + R"(","name":"Star","collection":"C"})"),
        page(R"({"id":"00000000-0000-4000-8000-000000000001","sha256":")" + std::string(64, 'A') +
             R"(","name":"Star","collection":"C"})"),
        page(R"({"id":"00000000-0000-4000-8000-000000000001","sha256":")" + sha + R"(","name":null,"collection":"C"})"),
        page(R"({"id":"00000000-0000-4000-8000-000000000001","sha256":")" + sha + R"(","name":["Star"],"collection":"C"})"),
        page("1"),
        page("[" + g + "]"),
        page(g, R"("snapshot":"s","complete":"yes")"),
        page(g, R"("snapshot":null,"complete":true)"),
        page(g, R"("snapshot":"s","nextCursor":"not a uuid","complete":true)"),
        page(g, R"("snapshot":"s","nextCursor":5,"complete":true)"),
        page(g, R"("complete":true)"),
        R"({"graphics":null,"snapshot":"s","complete":true})",
        R"({"graphics":{},"snapshot":"s","complete":true})",
        "[" + page(g) + "]",
        "\"text\"",
        "\xEF\xBB\xBF" + page(g),
        page(g) + " x",
        page(g).substr(0, 40),
        page(R"({"id":"00000000-0000-4000-8000-000000000001","sha256":")" + sha + "\",\"name\":\"\xff\",\"collection\":\"C\"}"),
        "",
    };
    std::size_t accepted = 0;
    for (const std::string& body : bodies) {
        auto want = test_support::read_page_as_tree(body);
        auto got = graphics::GraphicsManifestResponse::read(body);
        // The message takes the error from whichever reader refused the body; the other one has no
        // error to show when the two disagree.
        ASSERT_EQ(got.ok(), want.ok()) << body << "\n" << (want.ok() ? got.error() : want.error());
        // A refused body has no fields, so the comparisons below must not be reached for it.
        if (!want.ok()) continue;
        ++accepted;
        EXPECT_EQ(got->graphics, want->graphics) << body;
        EXPECT_EQ(got->next_cursor, want->next_cursor) << body;
        EXPECT_EQ(got->snapshot, want->snapshot) << body;
        EXPECT_EQ(got->complete, want->complete) << body;
    }
    // Agreement alone would also hold if both readers refused everything. The fixed count ties the
    // result to the six valid bodies at the top of the list.
    EXPECT_EQ(accepted, 6u);
    auto second = graphics::GraphicsManifestResponse::read(bodies[1]);
    ASSERT_TRUE(second.ok());
    // The cursor was sent as "...AB" and comes back in lower case. Index 1 depends on this body
    // staying second in the list.
    EXPECT_EQ(second->next_cursor, "00000000-0000-4000-8000-0000000000ab");
    // The body repeats one graphic, and the reader keeps both entries; it doesn't remove
    // duplicates.
    EXPECT_EQ(second->graphics.size(), 2u);
}
