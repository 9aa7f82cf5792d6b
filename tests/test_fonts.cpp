// Local fonts: the name rules, faces of fonts and collections, inspection with its cache, the scan
// of the user font folder and the installed-font rows.
#include "sync/fonts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "font_builder.h"
#include "store/config.h"

namespace fs = std::filesystem;
namespace fb = font_builder;

namespace {

// The real-font test needs DejaVuSans.ttf in this folder and fails without it. The other files it
// names there are passed over when absent.
const fs::path DEJAVU = "/usr/share/fonts/truetype/dejavu";

// Gives each test its own temporary tree, with the data and font folder variables pointing into it
// and the font cache reset. The variables and the cache belong to the whole process, so two of
// these tests must not run at once in one process.
class FontFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array, not a pointer to a literal.
        char tmpl[] = "/tmp/cindral-fonts-XXXXXX";
        root = fs::path(::mkdtemp(tmpl));
        fonts_dir = root / "fonts";
        fs::create_directories(fonts_dir);
        ::setenv("CDV_DESKTOP_DATA_DIR", (root / "data").c_str(), 1);
        ::setenv("CDV_USER_FONT_DIR", fonts_dir.c_str(), 1);
        // The cache outlives a single test. Checks on an exact number of entries, such as the
        // three expected after a scan, hold only when nothing is left from the test before.
        fonts::FILE_CACHE.reset_for_tests();
    }
    void TearDown() override {
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        ::unsetenv("CDV_USER_FONT_DIR");
        fonts::FILE_CACHE.reset_for_tests();
        // The overload with an error code keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Makes the parent folders and replaces the whole content of a file already there. The
    // temporary stream is closed at the end of its statement, so the bytes can be read back as
    // soon as this returns.
    static void write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // Uses lstat, so for a link it gives the link's own time, and nothing when the path does not
    // exist. The nanoseconds are kept because the cache tells two times apart by them.
    static std::optional<fonts::ModifiedTime> mtime(const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
        return fonts::ModifiedTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    // Unlike mtime above, this follows a link to its target, and it throws when the file is
    // missing.
    static std::uint64_t size(const fs::path& p) { return fs::file_size(p); }
    static std::vector<std::string> file_names(const fonts::ScannedFonts& list) {
        std::vector<std::string> out;
        for (const auto& f : list) out.push_back(f.file_name);
        return out;
    }

    // Holds more than the font folder: the data folder and the files that must lie outside the
    // scanned tree are its siblings, so removing root clears them all.
    fs::path root;
    fs::path fonts_dir;
};

// ---- name rules -------------------------------------------------------------------------------

TEST(FaceName, PicksByIdPlatformAndLanguage) {
    using fb::Name;
    using fb::utf16be;
    std::string unpaired = utf16be(u"Ab");
    // The length is given because the second byte is zero and a plain C string would end before
    // it. With it the text has six bytes, an even count, so the record fails for its surrogate and
    // not for its length.
    unpaired += std::string("\xD8\x00", 2);  // a lone high surrogate
    struct Case {
        const char* what;
        std::vector<Name> records;
        std::optional<std::string> expected;
    };
    // A Name lists platform, encoding, language, id and bytes, so Name{3, 10, 1033, 1, ...} is a
    // Windows record with encoding 10, passed over for the encoding 0 record after it. The literal
    // with the odd byte count is split before the A, which would otherwise be read as one more
    // digit of the hex escape.
    const std::vector<Case> cases = {
        {"US English wins over an earlier French record",
         {fb::win(1, u"Police", 1036), fb::win(1, u"Font", 1033)}, "Font"},
        {"without US English the first usable record in table order",
         {fb::win(1, u"Police", 1036), fb::win(1, u"Schrift", 1031)}, "Police"},
        {"blank and undecodable id-16 records fall back to id 1",
         {fb::win(16, u"   "), Name{3, 1, 1033, 16, unpaired}, fb::win(1, u"Family")}, "Family"},
        {"id 16 is taken before id 1 even when listed later",
         {fb::win(1, u"Family"), fb::win(16, u"Typographic", 1036)}, "Typographic"},
        {"a Macintosh record is never decoded",
         {Name{1, 0, 0, 1, "MacOnly"}}, std::nullopt},
        {"Windows encodings other than 0 and 1 are passed over",
         {Name{3, 10, 1033, 1, utf16be(u"Wide")}, Name{3, 0, 1033, 1, utf16be(u"Symbol")}}, "Symbol"},
        {"a Unicode-platform record decodes, surrogate pairs included",
         {Name{0, 3, 0, 1, utf16be(u"Emoji \U0001F600")}}, "Emoji \xF0\x9F\x98\x80"},
        {"an odd byte count is undecodable",
         {Name{3, 1, 1033, 1, std::string("\x00""A\x00", 3)}}, std::nullopt},
        {"the result is trimmed of white space",
         {fb::win(1, u"\u00A0 Padded \t")}, "Padded"},
    };
    for (const auto& c : cases) {
        std::vector<platform::SfntName> records;
        for (const auto& n : c.records) records.push_back({n.platform, n.encoding, n.language, n.id, n.bytes});
        // The ids are tried in the order given: id 1 counts only when no id 16 record is usable.
        // In the fallback case the blank and the undecodable id 16 records are both passed over
        // before "Family" is taken.
        EXPECT_EQ(fonts::face_name(records, {16, 1}), c.expected) << c.what;
    }
}

TEST(ReadFaces, RealFontsGiveTheirNames) {
    ASSERT_TRUE(fs::exists(DEJAVU / "DejaVuSans.ttf")) << "fonts-dejavu-core is required";
    struct Case {
        const char* file;
        // The values stand for family, style, full name and PostScript name, in that order.
        fonts::FaceInfo expected;
    };
    const std::vector<Case> cases = {
        {"DejaVuSans.ttf", {"DejaVu Sans", "Book", "DejaVu Sans", "DejaVuSans"}},
        {"DejaVuSans-Bold.ttf", {"DejaVu Sans", "Bold", "DejaVu Sans Bold", "DejaVuSans-Bold"}},
        {"DejaVuSerif-Italic.ttf", {"DejaVu Serif", "Italic", "DejaVu Serif Italic", "DejaVuSerif-Italic"}},
    };
    for (const auto& c : cases) {
        if (!fs::exists(DEJAVU / c.file)) continue;
        std::ifstream in(DEJAVU / c.file, std::ios::binary);
        // The extra parentheses around the first argument keep the line from being parsed as the
        // declaration of a function named bytes.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto faces = fonts::read_faces(bytes);
        ASSERT_EQ(faces.size(), 1u) << c.file;
        EXPECT_EQ(faces[0], c.expected) << c.file;
    }
}

TEST(ReadFaces, GeneratedFacesUseTypographicIdsFirst) {
    auto names = fb::names_of(u"Plain", u"Regular");
    names.push_back(fb::win(16, u"Typo Family"));
    names.push_back(fb::win(17, u"Typo Style"));
    auto faces = fonts::read_faces(fb::font(names));
    ASSERT_EQ(faces.size(), 1u);
    // Ids 16 and 17 replace only the family and the style. The full and PostScript names still
    // come from their own records, so they keep the "Plain" wording.
    EXPECT_EQ(faces[0], (fonts::FaceInfo{"Typo Family", "Typo Style", "Plain Regular", "PlainRegular"}));

    // Bytes that are no font give an empty list rather than an error, so the caller has to check
    // for zero faces.
    EXPECT_TRUE(fonts::read_faces("not a font at all").empty());
    EXPECT_TRUE(fonts::read_faces("").empty());
}

TEST(ReadFaces, CollectionsAreReadFaceByFace) {
    auto two = fb::collection({fb::names_of(u"Alpha", u"Regular"), fb::names_of(u"Beta", u"Italic")});
    auto faces = fonts::read_faces(two);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0].family, "Alpha");
    EXPECT_EQ(faces[1].style, "Italic");

    // A face that does not open is skipped; the others are still read.
    auto broken = fb::collection({fb::names_of(u"Alpha", u"Regular"), fb::names_of(u"Beta", u"Bold"),
                                  fb::names_of(u"Gamma", u"Bold")},
                                 -1, 1);
    faces = fonts::read_faces(broken);
    // Three faces went in and the middle one is dropped, so Gamma moves from place 2 to place 1:
    // an index into the result is not the face's number in the collection.
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0].family, "Alpha");
    EXPECT_EQ(faces[1].family, "Gamma");
}

// ---- formats and paths --------------------------------------------------------------------------

TEST(FontFormat, KnowsFourExtensionsInAnyCase) {
    // The answer is in lower case whatever the case of the path, and the extension has to match
    // whole and follow a dot: "ttf" alone is a name without an extension.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"Font.TTF", "ttf"}, {"a.otf", "otf"}, {"x/y.TtC", "ttc"}, {"set.otc", "otc"},
        {"a.ttf2", std::nullopt}, {"a.woff", std::nullopt}, {"ttf", std::nullopt}, {"a.tt", std::nullopt},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(fonts::font_format(path), expected) << path;
}

// Keys are compared as text, so a doubled slash, a "." part or a slash at the end must not make a
// second key for one file. The root keeps its slash, as it would otherwise become an empty key.
TEST(PathKey, SameFileLexicallyGivesTheSameKey) {
    EXPECT_EQ(fonts::path_key("/a/fonts/"), "/a/fonts");
    EXPECT_EQ(fonts::path_key("/a//fonts/./x.ttf"), "/a/fonts/x.ttf");
    EXPECT_EQ(fonts::path_key("/a/fonts/x.ttf"), "/a/fonts/x.ttf");
    EXPECT_EQ(fonts::path_key("/"), "/");
}

// ---- inspection and its cache -------------------------------------------------------------------

TEST_F(FontFolderTest, InspectionFillsTheRecordAndReportsErrors) {
    fs::path ttc = fonts_dir / "Pair.ttc";
    std::string bytes = fb::collection({fb::names_of(u"Alpha", u"Regular"), fb::names_of(u"Alpha", u"Bold"),
                                        fb::names_of(u"Beta", u"Regular")});
    write(ttc, bytes);
    auto font = fonts::inspect_font_cached(ttc, size(ttc), mtime(ttc));
    ASSERT_TRUE(font.ok()) << font.error();
    EXPECT_EQ(font->file_name, "Pair.ttc");
    // The single names come from the first face, while family_names covers the whole collection
    // without repeats: three faces named Alpha, Alpha and Beta give two families and a face count
    // of 3.
    EXPECT_EQ(font->family_name, "Alpha");
    EXPECT_EQ(font->style_name, "Regular");
    EXPECT_EQ(font->family_names, (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(font->face_count, 3u);
    EXPECT_EQ(font->format, "ttc");
    EXPECT_EQ(font->size_bytes, bytes.size());
    EXPECT_EQ(font->sha256, fonts::hash_bytes(bytes));

    auto json = fonts::to_json(*font);
    // Parsing the expected text and dumping it again removes its line breaks but keeps the order
    // of its keys, so the order of the fields is part of what is compared.
    EXPECT_EQ(json.dump(), nlohmann::ordered_json::parse(R"({"fileName":"Pair.ttc","familyName":"Alpha",
        "styleName":"Regular","fullName":"Alpha Regular","postscriptName":"AlphaRegular",
        "familyNames":["Alpha","Beta"],"faceCount":3,"format":"ttc","sizeBytes":)" +
        std::to_string(bytes.size()) + R"(,"sha256":")" + font->sha256 +
        R"(","selectedForSync":false,"inCdv":false,"favorite":false})").dump());

    fs::path text = fonts_dir / "notes.ttf";
    write(text, "plain text");
    fs::path woff = fonts_dir / "web.woff";
    write(woff, "x");
    fs::path bad_name = fonts_dir / std::string("bad\xff.ttf");
    // The content is a valid font, so only the byte 0xff in the name can be the cause of the
    // refusal.
    write(bad_name, fb::font(fb::names_of(u"A", u"B")));
    fs::path missing = fonts_dir / "gone.otf";

    auto not_font = fonts::inspect_font_cached(text, 10, mtime(text));
    ASSERT_FALSE(not_font.ok());
    // rfind with position 0 asks whether the message starts with this text. The reason after the
    // colon is left open.
    EXPECT_EQ(not_font.error().rfind("Could not parse " + text.string() + " as a font: ", 0), 0u) << not_font.error();
    EXPECT_EQ(fonts::inspect_font_cached(woff, 1, mtime(woff)).error(), "Unsupported font format.");
    EXPECT_EQ(fonts::inspect_font_cached(bad_name, 1, mtime(bad_name)).error(), "Font filename is not valid UTF-8.");
    EXPECT_EQ(fonts::inspect_font_cached(missing, 1, std::nullopt).error(),
              "Could not read " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(FontFolderTest, CacheIsReusedOnlyWhileSizeAndTimeMatch) {
    fs::path p = fonts_dir / "A.ttf";
    std::string first = fb::font(fb::names_of(u"First", u"Regular"));
    // "First" and "Other" have five letters each, so swapping the files changes the bytes but not
    // the size. Otherwise the size alone could explain a fresh read.
    std::string second = fb::font(fb::names_of(u"Other", u"Regular"));  // same length
    ASSERT_EQ(first.size(), second.size());
    write(p, first);
    auto t = mtime(p);
    ASSERT_EQ(fonts::inspect_font_cached(p, first.size(), t)->family_name, "First");

    // Same size and time: the cached record comes back even though the bytes changed.
    write(p, second);
    // The time passed is the one taken before the rewrite. The cache compares the size and time
    // its caller hands in, so a caller has to take them from the file anew to notice a change.
    EXPECT_EQ(fonts::inspect_font_cached(p, first.size(), t)->family_name, "First");
    // A new time, a new size or an unknown time reads the file again.
    fonts::ModifiedTime later = *t;
    later.nanoseconds += 1;
    EXPECT_EQ(fonts::inspect_font_cached(p, first.size(), later)->family_name, "Other");
    write(p, first);
    EXPECT_EQ(fonts::inspect_font_cached(p, first.size() + 1, later)->family_name, "First");
    write(p, second);
    // The size and the file are those of the call before or after a plain rewrite, so the unknown
    // time is the only thing that forces this read.
    EXPECT_EQ(fonts::inspect_font_cached(p, first.size() + 1, std::nullopt)->family_name, "Other");

    // A broken cache stops serving and storing, while inspections go on.
    write(p, first);
    // Stores "First" under size 999 and the later time. The last call below asks with the same
    // pair, so a cache still serving would answer "First"; "Other" shows that the file itself was
    // read.
    ASSERT_EQ(fonts::inspect_font_cached(p, 999, later)->family_name, "First");
    write(p, second);
    fonts::FILE_CACHE.break_for_tests();
    EXPECT_TRUE(fonts::FILE_CACHE.broken());
    EXPECT_EQ(fonts::inspect_font_cached(p, 999, later)->family_name, "Other");
}

// ---- the scan -----------------------------------------------------------------------------------

TEST_F(FontFolderTest, ScanWalksTheFolderWithoutFollowingLinkedFolders) {
    write(fonts_dir / "b.TTF", fb::font(fb::names_of(u"Bravo", u"Regular")));
    write(fonts_dir / "sub" / "deeper" / "a.otf", fb::font(fb::names_of(u"alpha", u"Regular")));
    write(fonts_dir / "c.ttf2", fb::font(fb::names_of(u"NotAFontFile", u"Regular")));
    write(fonts_dir / "broken.ttf", "garbage");
    write(root / "elsewhere" / "linked.ttf", fb::font(fb::names_of(u"Linked", u"Regular")));
    write(root / "outside.ttf", fb::font(fb::names_of(u"Charlie", u"Regular")));
    fs::create_directory_symlink(root / "elsewhere", fonts_dir / "link-to-folder");
    // A link to a file is followed, unlike the link to a folder above, and the font is listed
    // under the link's name, not as outside.ttf.
    fs::create_symlink(root / "outside.ttf", fonts_dir / "c-link.ttf");
    ::mkfifo((fonts_dir / "pipe.ttf").c_str(), 0600);  // must not hang the scan

    auto list = fonts::scan_fonts(false);
    ASSERT_TRUE(list.ok()) << list.error();
    // The order follows the families alpha, Bravo and Charlie. Sorting by raw bytes would put the
    // lower-case "alpha" last. The garbage file is left out without failing the scan.
    EXPECT_EQ(file_names(*list), (std::vector<std::string>{"a.otf", "b.TTF", "c-link.ttf"}));
    EXPECT_EQ((*list)[0].path, fonts_dir / "sub" / "deeper" / "a.otf");
}

TEST_F(FontFolderTest, ScanSortsByLowerCasedNameAndDropsNeighbouringDuplicates) {
    std::string same = fb::font(fb::names_of(u"Twin", u"Regular"));
    write(fonts_dir / "twin1.ttf", same);
    write(fonts_dir / "twin2.ttf", same);
    // Identical files without a family name sort by file name, so they are not neighbours.
    std::string nameless = fb::font({fb::win(2, u"Regular")});
    write(fonts_dir / "aaa.ttf", nameless);
    write(fonts_dir / "zzz.ttf", nameless);
    // Full Unicode lower-casing: "ÄB" sorts as "äb", after "äa".
    write(fonts_dir / "upper.ttf", fb::font(fb::names_of(u"\u00C4B", u"Regular")));
    write(fonts_dir / "lower.ttf", fb::font(fb::names_of(u"\u00E4a", u"Regular")));

    auto list = fonts::scan_fonts(true);
    ASSERT_TRUE(list.ok()) << list.error();
    auto names = file_names(*list);
    // Six files give five rows. The sorted order is aaa, twin, twin, zzz, äa, äb, so the twins
    // touch and one goes, while aaa.ttf and zzz.ttf, identical too, are kept apart by the twins.
    // Which twin stays is left open.
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "aaa.ttf");
    EXPECT_TRUE(names[1] == "twin1.ttf" || names[1] == "twin2.ttf") << names[1];
    EXPECT_EQ(names[2], "zzz.ttf");
    // Lower-casing ASCII letters only would leave U+00C4 as it is, ahead of U+00E4, and swap these
    // last two rows.
    EXPECT_EQ(names[3], "lower.ttf");
    EXPECT_EQ(names[4], "upper.ttf");
}

TEST_F(FontFolderTest, ScanLeavesOutManagedFontsEvenWithATrailingSlashFolder) {
    write(fonts_dir / "mine.ttf", fb::font(fb::names_of(u"Mine", u"Regular")));
    write(fonts_dir / "installed.ttf", fb::font(fb::names_of(u"Installed", u"Regular")));
    ::setenv("CDV_USER_FONT_DIR", (fonts_dir.string() + "/").c_str(), 1);
    config::ManagedFont m;
    m.font_id = "6f1c1d5e-1b7a-4c39-9f51-3c0b7f9f0a11";
    // Not the hash of the file written above, so it cannot be the content that marks the font as
    // installed. The path below has a doubled slash for the same reason: it has to match the
    // scanned file although the two are spelled differently.
    m.sha256 = std::string(64, 'a');
    m.file_name = "installed.ttf";
    m.path = fs::path(fonts_dir.string() + "//") / "installed.ttf";
    ASSERT_TRUE(config::save_manifest({m}).ok());

    EXPECT_EQ(file_names(fonts::scan_fonts(false).value()), (std::vector<std::string>{"mine.ttf"}));
    EXPECT_EQ(file_names(fonts::scan_fonts(true).value()), (std::vector<std::string>{"installed.ttf", "mine.ttf"}));
}

TEST_F(FontFolderTest, ScanErrorsAndTheMissingFolder) {
    fs::create_directories(root / "data");
    write(root / "data" / "managed-fonts.json", "{ not json");
    // Without a readable manifest the installed fonts cannot be told from the user's own, so the
    // scan reports an error instead of listing them together.
    auto failed = fonts::scan_fonts(false);
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().empty());

    // A missing folder is an empty list whatever the manifest holds.
    ::setenv("CDV_USER_FONT_DIR", (root / "no-such-folder").c_str(), 1);
    auto empty = fonts::scan_fonts(false);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty->empty());
}

TEST_F(FontFolderTest, ScanPrunesCacheEntriesOfVanishedFilesOnly) {
    write(fonts_dir / "keep.ttf", fb::font(fb::names_of(u"Keep", u"Regular")));
    write(fonts_dir / "drop.ttf", fb::font(fb::names_of(u"Drop", u"Regular")));
    fs::path outside = root / "outside" / "other.ttf";
    write(outside, fb::font(fb::names_of(u"Outside", u"Regular")));
    // Puts an entry into the cache for a file the scan does not visit. Pruning by "not seen in
    // this scan" alone would drop it, so the entry's place in or out of the scanned folder has to
    // count as well.
    ASSERT_TRUE(fonts::inspect_font_cached(outside, size(outside), mtime(outside)).ok());
    ASSERT_EQ(fonts::scan_fonts(true)->size(), 2u);
    EXPECT_EQ(fonts::FILE_CACHE.size_for_tests(), 3u);

    fs::remove(fonts_dir / "drop.ttf");
    ASSERT_EQ(fonts::scan_fonts(true)->size(), 1u);
    EXPECT_EQ(fonts::FILE_CACHE.size_for_tests(), 2u);  // keep.ttf and the one outside the folder
}

TEST_F(FontFolderTest, RescanReadsChangedFilesAgainAndKeepsTheEntriesOfLeftOutFiles) {
    std::string alpha = fb::font(fb::names_of(u"Alpha", u"Regular"));
    std::string bravo = fb::font(fb::names_of(u"Bravo", u"Regular"));
    std::string other = fb::font(fb::names_of(u"Otter", u"Regular"));  // same length as bravo
    ASSERT_EQ(bravo.size(), other.size());
    write(fonts_dir / "a.ttf", alpha);
    write(fonts_dir / "sub" / "b.ttf", bravo);
    write(fonts_dir / "m.ttf", fb::font(fb::names_of(u"Managed", u"Regular")));
    config::ManagedFont m;
    m.font_id = "6f1c1d5e-1b7a-4c39-9f51-3c0b7f9f0a11";
    m.sha256 = std::string(64, 'a');
    m.file_name = "m.ttf";
    m.path = fonts_dir / "m.ttf";
    ASSERT_TRUE(config::save_manifest({m}).ok());

    ASSERT_EQ(file_names(fonts::scan_fonts(true).value()), (std::vector<std::string>{"a.ttf", "b.ttf", "m.ttf"}));
    // Leaving the installed font out does not forget it, and an unchanged rescan lists the same.
    ASSERT_EQ(file_names(fonts::scan_fonts(false).value()), (std::vector<std::string>{"a.ttf", "b.ttf"}));
    // A font left out of the list still counts as seen. If it were pruned, each scan without
    // installed fonts would make the next full scan read those files again.
    EXPECT_EQ(fonts::FILE_CACHE.size_for_tests(), 3u);
    fonts::CachedFont managed = fonts::FILE_CACHE.find(fonts::path_key(fonts_dir / "m.ttf"));
    ASSERT_TRUE(managed);
    EXPECT_EQ(managed->size, size(fonts_dir / "m.ttf"));
    EXPECT_EQ(managed->modified, mtime(fonts_dir / "m.ttf"));
    EXPECT_EQ(managed->font.family_name, "Managed");

    // Same size, a new time: read again; the unchanged file keeps its record.
    write(fonts_dir / "sub" / "b.ttf", other);
    auto t = mtime(fonts_dir / "sub" / "b.ttf").value();
    // Sets access and modification time five seconds on. Two writes in quick succession can get
    // the same time, and as Bravo and Otter have equal sizes the change would then go unnoticed.
    struct timespec times[2] = {{t.seconds + 5, 0}, {t.seconds + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (fonts_dir / "sub" / "b.ttf").c_str(), times, 0), 0);
    auto list = fonts::scan_fonts(true);
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].family_name, "Alpha");
    EXPECT_EQ((*list)[2].family_name, "Otter");
    EXPECT_EQ((*list)[2].path, fonts_dir / "sub" / "b.ttf");
    // The file read again takes the place of its old entry, so the count stays at three.
    EXPECT_EQ(fonts::FILE_CACHE.size_for_tests(), 3u);
}

// ---- installed-font rows ------------------------------------------------------------------------

TEST_F(FontFolderTest, ManagedViewsNameRowsAndMarkMissingFiles) {
    fs::path present = fonts_dir / "zeta.ttf";
    write(present, fb::font(fb::names_of(u"Zeta", u"Bold")));
    auto at = util::parse_rfc3339("2026-01-02T03:04:05Z").value();
    // The values are font id, hash, file name, path, size and time of installation. "aa" and "bb"
    // only have to differ, as the catalog is matched by hash: {"bb"} below marks the second font
    // alone.
    std::vector<config::ManagedFont> installed = {
        {"11111111-1111-4111-8111-111111111111", "aa", "zeta.ttf", present, 123, at},
        {"22222222-2222-4222-8222-222222222222", "bb", "Gone.ttf", fonts_dir / "Gone.ttf", 456, at},
    };
    auto rows = fonts::managed_font_views(installed, {"bb"});
    ASSERT_EQ(rows.size(), 2u);
    // "gone.ttf" (no family name, so the file name) sorts before "zeta".
    EXPECT_EQ(rows[0].file_name, "Gone.ttf");
    EXPECT_TRUE(rows[0].missing);
    EXPECT_TRUE(rows[0].in_catalog);
    // Family and style are read from the file on disk, so a missing file has none, while its size
    // still comes from the manifest.
    EXPECT_EQ(rows[0].family_name, std::nullopt);
    EXPECT_EQ(rows[0].size_bytes, 456u);
    EXPECT_EQ(rows[1].family_name, "Zeta");
    EXPECT_EQ(rows[1].style_name, "Bold");
    EXPECT_FALSE(rows[1].missing);
    EXPECT_FALSE(rows[1].in_catalog);
    EXPECT_EQ(rows[1].size_bytes, 123u);  // from the manifest, not the disk

    // Names that are not known are written as null and an empty family list as [], so the keys are
    // there for a missing file too.
    EXPECT_EQ(fonts::to_json(rows[0]).dump(),
              R"({"fontId":"22222222-2222-4222-8222-222222222222","sha256":"bb","fileName":"Gone.ttf",)"
              R"("familyName":null,"styleName":null,"familyNames":[],"sizeBytes":456,)"
              R"("installedAt":"2026-01-02T03:04:05Z","missing":true,"inCatalog":true})");
}

}  // namespace
