// Placing catalog fonts: the safe file name, the destination beside a different font of the same
// name, the system-font conflict, the load check and a destination in use.
#include "sync/fonts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "deferred_fixture.h"
#include "flush_faults.h"
#include "font_builder.h"
#include "sync/adapters.h"
#include "sync/deferred.h"
#include "sync/watcher.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;
namespace fb = font_builder;

namespace {

// Each rejected character becomes one dash, counted by character and not by byte: three accented
// letters of two bytes each plus a space give four dashes, not seven. A backslash is no separator
// here, so "C:\\Fonts\\x.ttf" keeps all its parts, while "/" does separate and the last usable
// component wins.
TEST(SafeFileName, KeepsOneSafeComponent) {
    const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Font.otf", "Font.otf"},
        {"\xC3\xA9\xC3\xA0\xC3\xBC Font.otf", "----Font.otf"},  // three accented letters and a space
        {"dir/sub/Name_1-2.ttf", "Name_1-2.ttf"},
        {"C:\\Fonts\\x.ttf", "C--Fonts-x.ttf"},
        {"dir/Name.ttf/", "Name.ttf"},
        {"a/.", "a"},
        // Names that would give ".", ".." or nothing: never the folder or its parent.
        {"..", "font.ttf"},
        {"a/..", "font.ttf"},
        {"x/../..", "font.ttf"},
        {"../", "font.ttf"},
        {".", "font.ttf"},
        {"", "font.ttf"},
        {"/", "font.ttf"},
        {"///", "font.ttf"},
        {"\xFF\xFE.ttf", "font.ttf"},  // not UTF-8
        {"...", "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(fonts::safe_file_name(c.name, sha), c.expected) << c.name;
}

// The inputs are 404, 604 and 300 bytes long. The accented one turns into 300 dashes plus ".otf",
// still over the limit after replacement, so all three must come out at exactly
// MAX_SAFE_NAME_BYTES.
TEST(SafeFileName, LongNamesAreCutSoEveryDerivedNameFits) {
    const std::string sha(64, 'b');
    std::string accented;
    for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
    for (const std::string& name : {std::string(400, 'a') + ".ttf", accented + ".otf", std::string(300, 'x')}) {
        std::string safe = fonts::safe_file_name(name, sha);
        EXPECT_EQ(safe.size(), fonts::MAX_SAFE_NAME_BYTES) << name.size();
        // The cut has to come out of the stem. If the tail were simply dropped, the extension
        // would go with it. The 300-letter name has no extension and skips this check.
        if (name.ends_with(".ttf") || name.ends_with(".otf")) { EXPECT_EQ(safe.substr(safe.size() - 4), name.substr(name.size() - 4)); }
        // The hash-suffixed name and the writer's temporary file of it stay within 255 bytes.
        fs::path hashed = fs::path("/f") / (fs::path(safe).stem().string() + ".cdv-bbbbbbbb" +
                                            (fs::path(safe).extension().empty() ? ".ttf" : fs::path(safe).extension().string()));
        // The suffix ".cdv-bbbbbbbb" adds 13 bytes, and a name without an extension gains 4 more
        // for ".ttf". The temporary name is taken from the deferred module itself, so a longer
        // temporary pattern there fails here instead of at a real write, where Linux file systems
        // commonly refuse names over 255 bytes.
        EXPECT_LE(deferred::temporary_path_for(hashed).filename().native().size(), 255u);
        EXPECT_LE(deferred::temporary_path_for(fs::path("/f") / safe).filename().native().size(), 255u);
    }
}

// The name is made safe first and only then judged by its extension. "Serif.ttf " becomes
// "Serif.ttf-", whose ".ttf-" is no font extension, so another ".ttf" is appended. For ".otf" the
// leading dot makes the whole name a stem with no extension, hence ".otf.otf".
TEST(PlacedFileName, AlwaysEndsInAnExtensionTheScanLists) {
    const std::string sha(64, 'c');
    struct Case {
        std::string name;
        std::string header;  // the first bytes of the font
        std::string expected;
    };
    // The headers that start with a zero byte are built with an explicit length of 4, since a
    // plain C string would end at that first zero and leave the header empty.
    const std::vector<Case> cases = {
        {"Grotesk", std::string("\0\1\0\0", 4), "Grotesk.ttf"},
        {"Serif.ttf ", std::string("\0\1\0\0", 4), "Serif.ttf-.ttf"},
        {"Display", "OTTO", "Display.otf"},
        {"Family", "ttcf", "Family.ttc"},
        {"Old.woff", "true", "Old.woff.ttf"},
        {".otf", "OTTO", ".otf.otf"},
        {"Kept.OTF", "OTTO", "Kept.OTF"},
        {"Kept.otc", "ttcf", "Kept.otc"},
        {"Kept.ttf", "OTTO", "Kept.ttf"},  // a valid extension stays whatever the bytes say
    };
    for (const auto& c : cases) {
        // The trailing text shows that the choice rests on the leading bytes alone; what follows
        // them need not be a well-formed font.
        std::string placed = fonts::placed_file_name(c.name, sha, c.header + "rest of the font");
        EXPECT_EQ(placed, c.expected) << c.name;
        EXPECT_TRUE(fonts::font_format_of_name(placed)) << placed;
    }
    // The longest safe name still leaves room for the hash-suffixed form's temporary file.
    std::string longest = fonts::placed_file_name(std::string(400, 'x'), sha, "OTTO");
    // A 400-letter name with no extension is the worst case: it is cut, gains ".otf" from its
    // header, and must still have room for the 13-byte hash suffix.
    fs::path hashed = fs::path("/f") / (fs::path(longest).stem().string() + ".cdv-cccccccc.otf");
    EXPECT_LE(deferred::temporary_path_for(hashed).filename().native().size(), 255u);
}

// The fixture supplies only the temporary folder `root`. It shares its name with the enum
// fonts::Holding, so the enum is written with its namespace throughout the test.
class Holding : public test_support::TempFolderTest {};

TEST_F(Holding, TellsTheRecordedFileFromAnythingElseAtItsPath) {
    const fs::path& dir = root;
    const std::string bytes = "the bytes the program placed";
    const std::string sha = fonts::hash_bytes(bytes);
    // The stream is a temporary that is destroyed at the end of its statement, so the content is
    // flushed and the file closed before the path is returned and its size and hash are examined.
    auto put = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return dir / name;
    };
    fs::create_directory(dir / "folder");
    fs::create_symlink(put("target", bytes), dir / "link");
    struct Case {
        fs::path path;
        fonts::Holding expected;
    };
    // "edited" swaps "the" for "THE" and stays at 28 bytes, so a size comparison cannot tell it
    // apart and the hash has to. "longer" and "shorter" differ in size already.
    const std::vector<Case> cases = {
        {put("same", bytes), fonts::Holding::Recorded},
        {put("edited", std::string(bytes).replace(0, 3, "THE")), fonts::Holding::Other},  // same size
        {put("longer", bytes + " and more"), fonts::Holding::Other},
        {put("shorter", bytes.substr(1)), fonts::Holding::Other},
        {dir / "link", fonts::Holding::Other},  // never followed, though it leads to the same bytes
        {dir / "folder", fonts::Holding::Other},
        {dir / "gone", fonts::Holding::Missing},
    };
    for (const auto& c : cases) {
        // An absent file is an ordinary answer, Missing, and not an error; a folder or a link is
        // likewise answered with Other. So every case must come back ok before its value is
        // compared.
        auto held = fonts::holding_at(c.path, sha, bytes.size());
        ASSERT_TRUE(held.ok()) << c.path << ": " << held.error();
        EXPECT_EQ(*held, c.expected) << c.path;
    }
}

// Fixture for installing into a user font folder with a private system folder beside it. Passing
// both explicitly keeps the fonts installed on the machine from influencing the outcome.
class PlacementTest : public test_support::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Left uncreated on purpose: a successful install has to create the whole chain, and a
        // refused one can be recognised by the folder still being absent.
        folder = root / "home" / "share" / "fonts";  // missing, with missing parents
        system = root / "system";
        fs::create_directories(system / "truetype" / "vendor");
        // The mixed-case name two levels down serves the conflict test, which asks for "taken.ttf"
        // and so needs both a recursive search and a comparison that ignores ASCII case.
        write(system / "truetype" / "vendor" / "Taken.TTF", "system font");
    }

    // Hash and size are computed from `bytes`, so the record always agrees with the download.
    // Tests that need a mismatch change a copy afterwards.
    static api::RemoteFont remote(const std::string& file_name, const std::string& bytes) {
        return api::RemoteFont{"5b0e3c5e-6a36-4d55-9a52-0d4f1c7f2a10", fonts::hash_bytes(bytes), file_name, bytes.size()};
    }
    util::Result<fonts::InstallOutcome> install(const api::RemoteFont& font, const std::string& bytes) {
        return fonts::install_remote_font_into(font, bytes, folder, {system});
    }
    // Gives 0 when the file cannot be examined. The inode reveals a rewrite that content cannot:
    // putting a new file in place by rename changes it even when the bytes are identical.
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // What another program puts at the destination just before the placement's rename.
    static inline std::string appearing;

    fs::path folder;
    fs::path system;
    // The two fonts differ in family name, so their bytes and hashes differ too. That makes
    // `other` a real, different font for the name collisions below.
    const std::string font = fb::font(fb::names_of(u"Placed", u"Regular"));
    const std::string other = fb::font(fb::names_of(u"Someone Else", u"Regular"));
};

TEST_F(PlacementTest, InstallsOnceAndFindsTheIdenticalFileTheSecondTime) {
    auto first = install(remote("Uploads/Placed Font.ttf", font), font);
    ASSERT_TRUE(first.ok()) << first.error();
    fs::path dest = folder / "Placed-Font.ttf";
    EXPECT_EQ(std::get<fonts::InstalledAt>(*first).path, dest);
    EXPECT_EQ(read(dest), font);
    EXPECT_EQ(names(folder), std::set<std::string>{"Placed-Font.ttf"});

    // The second request leaves out the "Uploads/" part, yet both names reduce to
    // "Placed-Font.ttf", so it meets the file from the first install.
    ino_t before = inode(dest);
    auto again = install(remote("Placed Font.ttf", font), font);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(std::get<fonts::InstalledAt>(*again).path, dest);
    EXPECT_EQ(inode(dest), before);  // nothing was written
}

TEST_F(PlacementTest, APlacedFontIsKnownToTheNextScanAsReadingItBackWouldFindIt) {
    // Emptying the cache first means that an entry found for the destination can only have come
    // from this install.
    fonts::FILE_CACHE.reset_for_tests();
    auto placed = install(remote("Placed Font.ttf", font), font);
    ASSERT_TRUE(placed.ok()) << placed.error();
    const fs::path dest = folder / "Placed-Font.ttf";
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    fonts::CachedFont known = fonts::FILE_CACHE.find(fonts::path_key(dest));
    ASSERT_TRUE(known);
    // Size and modification time must be those of the finished file, down to the nanosecond.
    // Values taken before the last write would describe a file that no longer matches.
    EXPECT_EQ(known->size, static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(known->modified, (fonts::ModifiedTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}));

    // Without this second reset the scan could answer from the entry under test, and the
    // comparison would prove nothing.
    fonts::FILE_CACHE.reset_for_tests();
    auto read_back = fonts::scan_fonts_in(folder, true);
    ASSERT_TRUE(read_back.ok()) << read_back.error();
    ASSERT_EQ(read_back->size(), 1u);
    fonts::LocalFont expected = read_back->front();
    // Paths are cleared on both sides so that the comparison covers what was read from the font
    // rather than where it was found.
    expected.path.clear();
    fonts::LocalFont cached = known->font;
    cached.path.clear();
    EXPECT_EQ(cached, expected);
    // Two empty descriptions would also compare equal; the family name shows that the font was
    // really parsed.
    EXPECT_EQ(cached.family_name, "Placed");
}

TEST_F(PlacementTest, ADifferentFontOfTheSameNameSendsItToTheHashSuffixedName) {
    write(folder / "Shared.ttf", other);
    auto f = remote("Shared.ttf", font);
    // The suffix carries the first 8 hex digits of the font's own hash, so a hash starting with
    // 1a2b3c4d gives "Shared.cdv-1a2b3c4d.ttf". The same font therefore leads to the same
    // alternative name on each run.
    fs::path hashed = folder / fmt::format("Shared.cdv-{}.ttf", f.sha256.substr(0, 8));

    auto placed = install(f, font);
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(std::get<fonts::InstalledAt>(*placed).path, hashed);
    EXPECT_EQ(read(folder / "Shared.ttf"), other);
    EXPECT_EQ(read(hashed), font);
}

TEST_F(PlacementTest, AForeignFileAtTheHashSuffixedNameIsNeverTakenForTheFont) {
    auto f = remote("Shared.ttf", font);
    fs::path hashed = folder / fmt::format("Shared.cdv-{}.ttf", f.sha256.substr(0, 8));
    write(folder / "Shared.ttf", other);
    write(hashed, "the user's own file");

    // With both the plain and the suffixed name taken by other content, no third name is tried.
    // The error names the suffixed path, as that was the last place considered.
    auto placed = install(f, font);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), fmt::format("Could not install Shared.ttf: a different file is already at {}.", hashed.string()));
    EXPECT_EQ(read(hashed), "the user's own file");
    EXPECT_EQ(names(folder), (std::set<std::string>{"Shared.ttf", hashed.filename().string()}));
}

TEST_F(PlacementTest, RefusesBadDownloadsAndSystemFontNamesBeforeWriting) {
    auto f = remote("Font.ttf", font);
    // Each copy breaks one property only: the first claims one byte more with the right hash, the
    // second has the right size with a wrong hash. Neither check can stand in for the other.
    auto short_size = f;
    short_size.size_bytes += 1;
    auto wrong_hash = f;
    wrong_hash.sha256 = fonts::hash_bytes("something else");
    for (const auto& bad : {short_size, wrong_hash}) {
        auto r = install(bad, font);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Font.ttf failed integrity verification.");
    }

    // A system font of that name in any ASCII case, however deep in the system folders.
    auto clash = install(remote("dir/taken.ttf", font), font);
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error(),
              fmt::format("taken.ttf conflicts with system font {}.", (system / "truetype" / "vendor" / "Taken.TTF").string()));
    // Still absent after three refusals, so the integrity and conflict checks come before even the
    // folder is created.
    EXPECT_FALSE(fs::exists(folder));

    // The listing is lowercased and includes folder names as well as files. A folder that does not
    // exist adds nothing and does not fail the call.
    EXPECT_EQ(fonts::system_font_file_names({system, root / "no-such-folder"}),
              (std::set<std::string>{"truetype", "vendor", "taken.ttf"}));
}

TEST_F(PlacementTest, RealSystemFontFoldersAreConsulted) {
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    ASSERT_TRUE(fs::exists(dejavu)) << "fonts-dejavu-core is required";
    ::setenv("CDV_USER_FONT_DIR", folder.c_str(), 1);
    // This variant takes no folders, so the user folder comes from the environment variable, which
    // keeps the test out of the real home. The variable is unset before the assertions, because a
    // fatal ASSERT returns at once and would leave it set for later tests.
    auto r = fonts::install_remote_font_with(remote("DEJAVUSANS.ttf", font), font);
    ::unsetenv("CDV_USER_FONT_DIR");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("DEJAVUSANS.ttf conflicts with system font {}.", dejavu.string()));
    EXPECT_TRUE(fonts::system_font_file_names().count("dejavusans.ttf"));
}

TEST_F(PlacementTest, AFontThatDoesNotLoadIsNeverPlacedNorRecorded) {
    const std::string junk = "not a font, though the catalog says it is";
    // `run` is never handed to install(); being alive during the call is enough for its callback
    // to be used. The counter must stay at zero, as a record for a font that does not load would
    // describe a file that was never kept.
    int records = 0;
    fonts::PlacementRun run([&](const api::RemoteFont&, const fs::path&) -> util::Status<> {
        ++records;
        return {};
    });
    // The catalog entry is built from the junk itself, so size and hash agree and only the load
    // check can refuse it.
    auto r = install(remote("Junk.otf", junk), junk);
    ASSERT_FALSE(r.ok());
    fs::path dest = folder / "Junk.otf";
    // Searching backwards from position 0 is a starts-with test. The text after the prefix gives
    // the loader's reason and is left open.
    EXPECT_EQ(r.error().rfind(fmt::format("Linux could not load {}: ", dest.string()), 0), 0u) << r.error();
    EXPECT_TRUE(names(folder).empty());
    EXPECT_EQ(records, 0);

    // A file of the very bytes already in place is checked as well, and removed.
    write(dest, junk);
    // A matching hash at the destination would normally count as already installed. The load check
    // has to run on this path too, or a broken file would be accepted for being identical.
    r = install(remote("Junk.otf", junk), junk);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(names(folder).empty());
    // Afterwards the path counts as recently written by the program itself, which lets the
    // watcher's side recognise the removal as its own change.
    EXPECT_TRUE(watcher::OWN_WRITES.recent(dest, std::chrono::steady_clock::now()));
}

TEST_F(PlacementTest, AFileThatAppearsJustBeforeThePlacementIsNeverReplaced) {
    // The file is planted at the moment of the rename, after the install has already found the
    // name free. The lambda captures nothing, so it reads the content from the static `appearing`,
    // which has to be set before each install.
    deferred::test_hooks::set_file_ops_for_tests({.rename_noreplace = [](const char*, const char* to) {
        std::ofstream(to, std::ios::binary) << appearing;
        return 0;
    }});
    const fs::path dest = folder / "Racing.ttf";

    // Someone else's file: it stays, and the font fails as at any taken name.
    appearing = other;
    // Unlike a different file that was there from the start, one that turns up this late does not
    // send the font to the hash-suffixed name; the install fails at the plain one.
    auto lost = install(remote("Racing.ttf", font), font);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error(), fmt::format("Could not install Racing.ttf: a different file is already at {}.", dest.string()));
    EXPECT_EQ(read(dest), other);
    EXPECT_EQ(names(folder), std::set<std::string>{"Racing.ttf"});  // no temporary file left

    // The very same bytes: taken as placed.
    fs::remove(dest);
    // The earlier file was removed first, so this install also starts with a free name and meets
    // the identical bytes only at the rename.
    appearing = font;
    auto same = install(remote("Racing.ttf", font), font);
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_EQ(std::get<fonts::InstalledAt>(*same).path, dest);
    EXPECT_EQ(names(folder), std::set<std::string>{"Racing.ttf"});
}

// The record is made while the bytes are written and flushed, and the font takes its name only
// once it is made; a record that fails leaves nothing, whatever was written meanwhile.
TEST_F(PlacementTest, TheRecordIsMadeWhileTheBytesAreWrittenAndTheNameWaitsForIt) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the record fails" : "the record is made");
        fs::remove_all(folder);
        // Both stay empty if the callback never runs, and an empty optional equals neither true
        // nor false, so the checks below fail in that case too.
        std::optional<bool> saw_the_bytes, named_before_the_record;
        fonts::PlacementRun run([&](const api::RemoteFont&, const fs::path& destination) -> util::Status<> {
            // The written bytes show as a hidden temporary file beside the destination.
            auto written = [&] {
                // With an error code, a folder that does not exist yet gives an empty range
                // instead of an exception, and an unreadable size comes back as a huge value that
                // matches no font.
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(folder, ec))
                    if (e.path().filename().native().starts_with(".") && fs::file_size(e.path(), ec) == font.size())
                        return true;
                return false;
            };
            // The callback holds up the record until the full-sized temporary file shows, which
            // works only if writing goes on alongside it. If the bytes waited for the record,
            // neither side could advance, and the deadline turns that into a failed check instead
            // of a hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!written() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            saw_the_bytes = written();
            named_before_the_record = fs::exists(destination);
            // The callback's error must reach the caller word for word, and the temporary file
            // already seen in the folder must be gone by then.
            if (fails) return util::err(std::string("the journal's disk is full"));
            return {};
        });
        auto r = install(remote("Recorded.ttf", font), font);
        EXPECT_EQ(saw_the_bytes, true);
        EXPECT_EQ(named_before_the_record, false);
        if (fails) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "the journal's disk is full");
            EXPECT_TRUE(names(folder).empty());
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(read(folder / "Recorded.ttf"), font);
            EXPECT_EQ(names(folder), std::set<std::string>{"Recorded.ttf"});
        }
    }
}

TEST_F(PlacementTest, ADestinationInUseLeavesTheStagedFileForAPendingWrite) {
    fs::path dest = folder / "Busy.ttf";
    auto f = remote("Busy.ttf", font);
    // Imitates a destination held open by failing the rename with EBUSY. The code has to tell this
    // errno from other failures, since it leads to waiting and not to an error.
    deferred::test_hooks::set_file_ops_for_tests({.rename_noreplace = [](const char*, const char*) {
        errno = EBUSY;
        return -1;
    }});
    auto r = install(f, font);
    // Being in use is a successful result with a different alternative, so callers must look at
    // which alternative they hold before treating ok() as installed.
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& waiting = std::get<fonts::DestinationInUse>(*r);
    EXPECT_EQ(waiting.message, "Waiting for Busy.ttf to be closed.");
    EXPECT_EQ(waiting.destination, dest);
    // Staging in the destination's own folder keeps both on one file system, so a later rename can
    // still put the file in place in one step.
    EXPECT_EQ(waiting.staged.parent_path(), folder);
    EXPECT_EQ(read(waiting.staged), font);
    EXPECT_FALSE(fs::exists(dest));

    // What the fonts adapter makes of it: a pending write that keeps the staged file.
    auto entry = deferred::PendingWrite::new_write("fonts", deferred::Replace{waiting.staged, waiting.destination}, f.id, f.sha256,
                                                   f.file_name, f.size_bytes, waiting.message, util::now_utc());
    ASSERT_TRUE(deferred::enqueue({entry}).ok());
    // The queue is loaded again rather than trusting the entry in hand, to show that the staged
    // path survives being stored: the later retry has nothing else to find the bytes by.
    auto pending = deferred::load_pending();
    ASSERT_TRUE(pending.ok()) << pending.error();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(std::get<deferred::Replace>((*pending)[0].operation).staged, waiting.staged);
    EXPECT_TRUE(deferred::is_pending_target(dest));
    EXPECT_TRUE(fs::exists(waiting.staged));
}

// ---- a whole run

class FontRun : public test_support::SyncTest {
protected:
    using Trace = test_support::FlushTrace;
    // Clears the hook even if a step left by an exception before traced() could do so; otherwise
    // the next test's flushes would still be recorded.
    void TearDown() override {
        config::test_hooks::set_flush_for_tests(nullptr);
        SyncTest::TearDown();
    }
    // What `step` returns, with every flush it made traced.
    template <class Step>
    auto traced(Step step) {
        // The trace is shared, so it is emptied before each step. It is not emptied afterwards,
        // which lets a test read the events once the step has returned.
        Trace::get().clear();
        config::test_hooks::set_flush_for_tests(Trace::record);
        auto result = step();
        config::test_hooks::set_flush_for_tests(nullptr);
        return result;
    }
    // The names in the fonts folder at each of its flushes among `events`.
    std::vector<std::set<std::string>> fonts_folder_at(const std::vector<Trace::Event>& events) const {
        // Folders are compared as text, so the path is resolved first; a link in the temporary
        // path would otherwise hide a match. The result has one set per flush, so comparing it
        // with a one-element list checks both the number of flushes and what the folder held.
        const std::string fonts = fs::weakly_canonical(font_dir).string();
        std::vector<std::set<std::string>> out;
        for (const Trace::Event& e : events)
            if (e.kind == Trace::Kind::Folder && e.text == fonts) out.push_back(e.entries);
        return out;
    }
};

// Catalog fonts placed, then removed online. The fonts folder is flushed once after the fonts took
// their names (each noted before its rename), before any state is saved after them, and once after
// the removals, before managed-fonts.json is saved without them: a power cut would otherwise keep
// the list and bring back a removed font, no longer managed, installed for good.
TEST_F(FontRun, TheFontsFolderIsFlushedOnceAfterItsChangesBeforeTheListThatReliesOnThem) {
    connect();
    const fake::Font one = server.add_font("One.ttf", test_support::font_bytes("one"));
    const fake::Font two = server.add_font("Two.ttf", test_support::font_bytes("two"));
    auto placed = traced([&] { return run(); });
    ASSERT_TRUE(placed.ok()) << placed.error().message;
    ASSERT_EQ(placed->installed, 2u);
    // The flushes after the last note of a placement, up to the next save of any state.
    std::vector<Trace::Event> after_placing;
    for (const Trace::Event& e : Trace::get().events) {
        // A note naming a font restarts the list, and the first save that finds it non-empty ends
        // the loop. For note, flush A, note, flush B, save, only flush B remains.
        if (e.kind == Trace::Kind::Note && e.text.find("\"fontId\"") != std::string::npos) after_placing.clear();
        else if (e.kind == Trace::Kind::Save && !after_placing.empty()) break;
        else after_placing.push_back(e);
    }
    EXPECT_EQ(fonts_folder_at(after_placing), (std::vector<std::set<std::string>>{{"One.ttf", "Two.ttf"}}));

    ASSERT_TRUE(server.remove_font(one.id));
    ASSERT_TRUE(server.remove_font(two.id));
    auto removed = traced([&] { return run(); });
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    ASSERT_EQ(removed->removed, 2u);
    const auto before_save = Trace::get().folders_before_save("managed-fonts.json");
    ASSERT_TRUE(before_save) << "managed-fonts.json was not saved";
    // One empty set means one flush of an empty folder. An empty list would mean no flush at all,
    // which is a different and failing result.
    EXPECT_EQ(fonts_folder_at(*before_save), std::vector<std::set<std::string>>(1));  // once, emptied
    EXPECT_TRUE(manifest().empty());
}

// A waiting font write completed by a retry pass: the fonts folder is flushed after the font took
// its name or left it, before managed-fonts.json records the one or drops the other.
TEST_F(FontRun, AWaitingFontWriteIsOnTheDiskBeforeTheListRecordsIt) {
    fs::create_directories(font_dir);
    const std::string bytes = test_support::font_bytes("waited");
    // The font is put in place by hand and the staged file is never created: the rename is taken
    // as done, and what is tested is the bookkeeping that follows it.
    std::ofstream(font_dir / "Waited.ttf", std::ios::binary) << bytes;
    // The order matters: the placement adds the entry to the list that the removal then has to
    // drop.
    for (bool removal : {false, true}) {
        SCOPED_TRACE(removal ? "a removal" : "a placement");
        if (removal) fs::remove(font_dir / "Waited.ttf");
        // Both branches are wrapped in the same type because the conditional operator needs a
        // common one, and Remove and Replace are different types.
        const deferred::PendingOperation operation =
            removal ? deferred::PendingOperation(deferred::Remove{font_dir / "Waited.ttf"})
                    : deferred::PendingOperation(deferred::Replace{font_dir / ".Waited.tmp", font_dir / "Waited.ttf"});
        auto done = traced([&] {
            return adapters::FONTS.complete_deferred(deferred::PendingWrite::new_write(
                "fonts", operation, "3d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f", fake::sha256_hex(bytes), "Waited.ttf",
                bytes.size(), "Waiting.", clock));
        });
        ASSERT_TRUE(done.ok()) << done.error();
        const auto before_save = Trace::get().folders_before_save("managed-fonts.json");
        ASSERT_TRUE(before_save) << "managed-fonts.json was not saved";
        // Exactly one flush is expected in both rounds, showing the folder with the font after a
        // placement and empty after a removal.
        EXPECT_EQ(fonts_folder_at(*before_save),
                  (std::vector<std::set<std::string>>{removal ? std::set<std::string>{}
                                                              : std::set<std::string>{"Waited.ttf"}}));
        EXPECT_EQ(manifest().size(), removal ? 0u : 1u);
    }
}

}  // namespace
