// Writes into shared folders (temporary file, flush, rename; targets in use), the list of pending
// writes in pending-writes.json, and the retry pass that finishes them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deferred_fixture.h"
#include "store/config.h"
#include "util/hashing.h"
#include "util/time.h"
#include "util/utf8.h"
#include "util/uuid.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using deferred::PendingWrite;
using deferred::WriteError;

namespace {

// Dereferences the parse result without a check, so pass only well-formed RFC 3339 literals.
// Offsets are accepted: "2026-01-01T01:00:00+01:00" is the same instant as midnight UTC.
util::TimePoint at(const char* text) { return *util::parse_rfc3339(text); }

class Writes : public test_support::TempFolderTest {};

// Says yes for whatever path it is asked about. Tests pass it to reach the locked outcome through
// the caller's own in-use test, with no file marked busy, so the result cannot come from a failing
// rename or delete.
bool always_in_use(const fs::path&) { return true; }

}  // namespace

TEST_F(Writes, WriteCreatesTheFolderChainReplacesTheTargetAndLeavesNoTemporaryFile) {
    // Neither "a" nor "b" exists yet, so the first write has to create both levels; the second
    // write then meets an existing target and has to replace it.
    const fs::path target = root / "a" / "b" / "Font.otf";
    ASSERT_TRUE(deferred::write_atomically(target, "first", deferred::never_in_use).ok());
    EXPECT_EQ(read(target), "first");
    ASSERT_TRUE(deferred::write_atomically(target, "second", deferred::never_in_use).ok());
    EXPECT_EQ(read(target), "second");
    EXPECT_EQ(names(target.parent_path()), std::set<std::string>{"Font.otf"});
    // A successful write is also noted in OWN_WRITES under the target path, which lets the watcher
    // tell the program's own change from someone else's. A write that skipped this step would fail
    // here although the file content is right.
    EXPECT_TRUE(watcher::OWN_WRITES.recent(target, std::chrono::steady_clock::now()));
}

TEST_F(Writes, RenameErrorsOfAFileInUseLeaveTheStagedFileOthersCleanUp) {
    struct Case {
        int err;
        bool locked;
    };
    // The first four errors mean that someone holds the file, so the write is worth retrying and
    // its staged content is kept. EXDEV and EIO are plain failures that waiting does not cure, so
    // the temporary file is removed and the message names the full path.
    for (const Case& c : {Case{EPERM, true}, Case{EACCES, true}, Case{EBUSY, true}, Case{ETXTBSY, true},
                          Case{EXDEV, false}, Case{EIO, false}}) {
        SCOPED_TRACE(c.err);
        // A folder of its own for each error number, so the staged file that a locked case leaves
        // behind cannot show up in the directory listing of a later case.
        const fs::path folder = root / ("case" + std::to_string(c.err));
        const fs::path target = folder / "Font.otf";
        write(target, "old");
        // The path is marked busy first, then busy_errno selects which error the operation on it
        // reports. Both are needed: the mark decides which file fails, the number decides how.
        set_busy(target);
        test_support::BusyFiles::get().busy_errno = c.err;

        auto written = deferred::write_atomically(target, "new content", deferred::never_in_use);
        ASSERT_FALSE(written.ok());
        const WriteError& e = written.error();
        EXPECT_EQ(read(target), "old");
        if (c.locked) {
            EXPECT_TRUE(e.is_locked());
            EXPECT_EQ(e.message, "Waiting for Font.otf to be closed.");
            ASSERT_TRUE(e.staged);
            // The staged file sits in the destination's own folder, so a later rename stays within
            // one directory and does not have to cross file systems.
            EXPECT_EQ(e.staged->parent_path(), folder);
            const std::string staged = e.staged->filename().native();
            EXPECT_TRUE(staged.starts_with(".Font.otf.cdv-") && staged.ends_with(".tmp")) << staged;
            // Compares lengths only, because the eight characters after the marker are random. The
            // literal shows the shape: dot, target name, ".cdv-", eight characters, ".tmp".
            EXPECT_EQ(staged.size(), std::string(".Font.otf.cdv-12345678.tmp").size());
            EXPECT_TRUE(watcher::is_temporary_path(*e.staged));
            EXPECT_EQ(read(*e.staged), "new content");
        } else {
            EXPECT_FALSE(e.is_locked());
            EXPECT_FALSE(e.staged);
            EXPECT_TRUE(e.message.starts_with("Could not replace " + target.string() + ": ")) << e.message;
            // After a plain failure the folder holds just the old target, which proves that the
            // temporary file was cleaned up and not merely left out of the error.
            EXPECT_EQ(names(folder), std::set<std::string>{"Font.otf"});
        }
    }
}

TEST_F(Writes, ACallerThatSeesTheDestinationInUseGetsLockedWithoutARename) {
    const fs::path target = root / "Font.otf";
    write(target, "old");
    // The target is not marked busy here, so a rename would have succeeded. Getting locked and
    // still reading "old" shows that the predicate is consulted before the rename and stops it.
    auto written = deferred::write_atomically(target, "new", always_in_use);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is_locked());
    EXPECT_EQ(read(target), "old");

    // The test is asked only about a destination that exists.
    const fs::path fresh = root / "Fresh.otf";
    EXPECT_TRUE(deferred::write_atomically(fresh, "new", always_in_use).ok());
    EXPECT_EQ(read(fresh), "new");
}

TEST_F(Writes, AFailedFlushFailsTheWriteAndKeepsTheOldFile) {
    const fs::path target = root / "Font.otf";
    write(target, "old");
    // Makes the flush report an I/O error. The content may then not be on disk, so the write must
    // stop before the rename; otherwise a good old file could be swapped for a damaged new one.
    test_support::BusyFiles::get().fsync_errno = EIO;
    auto written = deferred::write_atomically(target, "new", deferred::never_in_use);
    ASSERT_FALSE(written.ok());
    EXPECT_FALSE(written.error().is_locked());
    // The path in the message is the target and not the temporary file, and the error is not
    // locked, so a caller has no reason to queue it for a retry.
    EXPECT_EQ(written.error().message, "Could not write " + target.string() + ": Input/output error (os error 5)");
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(names(root), std::set<std::string>{"Font.otf"});

    // A file system that cannot flush at all is not a failure.
    test_support::BusyFiles::get().fsync_errno = EINVAL;
    // Same write with the flush hook still active, now reporting EINVAL. That error says the
    // operation is not supported for this file, so it is tolerated and the rename goes ahead.
    EXPECT_TRUE(deferred::write_atomically(target, "new", deferred::never_in_use).ok());
}

TEST_F(Writes, TemporaryNameAndWaitingText) {
    // The byte 0xFF can never occur in valid UTF-8. A Linux file name may still contain it, so
    // both the temporary name and the text shown to the user need an answer for it.
    const fs::path odd = root / std::string("bad\xff name.otf");
    const std::string temp = deferred::temporary_path_for(odd).filename().native();
    // A name that is not valid UTF-8 is not copied into the temporary name; the fixed word "file"
    // stands in for it. The parent folder is unaffected.
    EXPECT_TRUE(temp.starts_with(".file.cdv-")) << temp;
    EXPECT_EQ(deferred::temporary_path_for(odd).parent_path(), root);
    // The message keeps the readable part of the name and puts U+FFFD, written here as its three
    // bytes, in place of the bad byte.
    EXPECT_EQ(deferred::locked_message(odd), "Waiting for bad\xEF\xBF\xBD name.otf to be closed.");
    // The root path has no file name component, so the message falls back to the path itself
    // instead of leaving a gap.
    EXPECT_EQ(deferred::locked_message("/"), "Waiting for / to be closed.");
}

TEST_F(Writes, TemporaryNamesFitWhateverTheTargetNameAndAreRecognised) {
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
    auto repeat = [](const std::string& part, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += part;
        return out;
    };
    struct Case {
        std::string name;
        std::string kept;  // the part of the name the temporary name carries
    };
    // The limit of 255 bytes leaves 237 for the kept name: 1 for the leading dot, 5 for ".cdv-", 8
    // random digits and 4 for ".tmp" make 18. With two-byte characters 118 fit (236 bytes). With
    // "x" and three-byte characters 1 + 78 * 3 = 235 fit, since a 79th would reach 238. The name
    // of 251 letters plus ".svg" loses its extension in the cut.
    for (const Case& c : {
             Case{"A.svg", "A.svg"},
             Case{repeat("a", 237), repeat("a", 237)},
             Case{repeat("a", 251) + ".svg", repeat("a", 237)},
             // Cut inside a character: the whole character goes.
             Case{repeat(e_acute, 127), repeat(e_acute, 118)},
             Case{"x" + repeat(euro, 84), "x" + repeat(euro, 78)},
         }) {
        SCOPED_TRACE(c.name.size());
        const fs::path target = root / c.name;
        const std::string temp = deferred::temporary_path_for(target).filename().native();
        EXPECT_LE(temp.size(), 255u);
        EXPECT_TRUE(util::utf8::valid(temp));
        // The 6 counts the leading dot and the five characters of ".cdv-". Comparing up to the
        // marker proves that exactly the expected part was kept, neither more nor less.
        EXPECT_EQ(temp.substr(0, c.kept.size() + 6), "." + c.kept + ".cdv-");
        EXPECT_TRUE(deferred::is_temporary_name(temp));
        // Two recognisers have to agree on the generated names: the one in deferred, which works
        // on a bare name, and the one in watcher, which takes a path. If they drifted apart, the
        // watcher could report staged files as changes.
        EXPECT_TRUE(watcher::is_temporary_path(root / temp));
        // Two cut names of one target stay apart by their random part.
        EXPECT_NE(temp, deferred::temporary_path_for(target).filename().native());
        // The write through it works and leaves only the target.
        const fs::path folder = root / std::to_string(c.name.size());
        // Proves that the shortened temporary name is usable on a real file system and that the
        // rename restores the full target name, even where the temporary name carries only part of
        // it.
        ASSERT_TRUE(deferred::write_atomically(folder / c.name, "content", deferred::never_in_use).ok());
        EXPECT_EQ(names(folder), std::set<std::string>{c.name});
    }

    // Near misses, each breaking the pattern somewhere: seven digits, a non-hex digit, text after
    // ".tmp", no leading dot, no name before the marker, another extension, no marker, and an
    // ordinary file. The sweep deletes by this pattern, so loosening it would put users' files at
    // risk.
    for (std::string_view other : {".A.svg.cdv-1234567.tmp", ".A.svg.cdv-1234567g.tmp", ".A.svg.cdv-12345678.tmpx",
                                   "A.svg.cdv-12345678.tmp", ".cdv-12345678.tmp", ".A.svg.cdv-12345678.temp",
                                   ".A.svg.tmp", "A.svg"}) {
        EXPECT_FALSE(deferred::is_temporary_name(other)) << other;
    }
    EXPECT_TRUE(deferred::is_temporary_name(".A.svg.cdv-0a1b2c3d.tmp"));
}

TEST_F(Writes, RemoveTellsDeletedFromMissingAndRecognisesUse) {
    const fs::path f = root / "Font.otf";
    write(f, "x");
    // Success carries a bool: true when this call deleted the file, false when there was nothing
    // to delete. A missing file is therefore no error, and a repeated removal is harmless.
    auto removed = deferred::remove_file(f, deferred::never_in_use);
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_TRUE(watcher::OWN_WRITES.recent(f, std::chrono::steady_clock::now()));
    auto again = deferred::remove_file(f, deferred::never_in_use);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);

    // The file is created anew because the first removal deleted it. The busy mark then makes the
    // deletion itself fail, and the error number set below changes the verdict from locked to
    // failed.
    write(f, "x");
    set_busy(f);
    auto busy = deferred::remove_file(f, deferred::never_in_use);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), WriteError::locked("Waiting for Font.otf to be closed."));
    test_support::BusyFiles::get().busy_errno = EIO;
    auto failed = deferred::remove_file(f, deferred::never_in_use);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), WriteError::failed("Could not remove " + f.string() + ": Input/output error (os error 5)"));
    // The mark is cleared so that only the predicate can cause the next refusal. The file must
    // still exist afterwards, which shows that no deletion was attempted.
    set_busy(f, false);
    auto held = deferred::remove_file(f, always_in_use);
    ASSERT_FALSE(held.ok());
    EXPECT_TRUE(held.error().is_locked());
    EXPECT_TRUE(fs::exists(f));
}

// ---- pending-writes.json ---------------------------------------------------------------------

namespace {

// Builders for list entries with fixed, predictable values, plus access to the real list file in
// the data folder. The tests here and the retry tests derived from this class build on the same
// entries.
class Pending : public test_support::TempFolderTest {
protected:
    fs::path file() const { return data / "pending-writes.json"; }
    // The checksum is a placeholder of 64 letters and the size a constant 7; neither describes
    // real content. Tests in which the pass compares bytes must overwrite both. The first attempt
    // falls due five seconds after `when`.
    PendingWrite replace(const fs::path& staged, const fs::path& destination, const char* when = "2026-01-01T00:00:00Z") {
        return PendingWrite::new_write("fonts", deferred::Replace{staged, destination},
                                       "0b9e2d1c-3f4a-4b5c-8d6e-7f8091a2b3c4", std::string(64, 'a'), "Font.otf", 7,
                                       "Waiting for Font.otf to be closed.", at(when));
    }
    // Carries no item id, unlike a replace. The checksum is again a placeholder, so a pass that
    // compares it with a real font file finds a mismatch and leaves that file in place.
    PendingWrite removal(const fs::path& path, const char* when = "2026-01-01T00:00:00Z") {
        return PendingWrite::new_write("fonts", deferred::Remove{path}, std::nullopt, std::string(64, 'b'), "Old.otf",
                                       3, "Waiting for Old.otf to be closed.", at(when));
    }
    // The removal of a font the program placed: its file holds the recorded bytes.
    PendingWrite placed_removal(const fs::path& path) {
        // Writes three bytes, which agree with the size of 3 that removal() records, and the
        // checksum is then set to match them. With the placeholder left in, a due pass would take
        // the file for somebody else's and not delete it.
        write(path, "old");
        PendingWrite w = removal(path);
        w.sha256 = util::sha256_hex("old");
        return w;
    }
    // A failed read is recorded as a test failure and yields an empty list, so the calling test
    // carries on. Assert the size before indexing the result when the list may be empty.
    std::vector<PendingWrite> load() {
        auto list = deferred::load_pending();
        EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error());
        return list.ok() ? *list : std::vector<PendingWrite>{};
    }
};

}  // namespace

TEST_F(Pending, FileFormatRoundTripsWithEveryKeyInOrder) {
    // One time has a fraction and one has none. The fraction has to survive the round trip and
    // carry over into nextAttemptAt (.250 becomes 05.250), while whole seconds are written without
    // a fraction.
    std::vector<PendingWrite> list = {replace("/f/.A.otf.cdv-1.tmp", "/f/A.otf", "2026-01-01T00:00:00.250Z"),
                                      removal("/f/Old.otf")};
    ASSERT_TRUE(deferred::save_pending(list).ok());
    // Compares the exact text: key order, two-space indentation, an explicit null for a missing
    // itemId and no newline at the end. Reordering or renaming a key changes the stored format and
    // fails here even if reading it back still works.
    EXPECT_EQ(read(file()), R"([
  {
    "adapter": "fonts",
    "operation": {
      "type": "replace",
      "staged": "/f/.A.otf.cdv-1.tmp",
      "destination": "/f/A.otf"
    },
    "itemId": "0b9e2d1c-3f4a-4b5c-8d6e-7f8091a2b3c4",
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "fileName": "Font.otf",
    "sizeBytes": 7,
    "attempts": 0,
    "deferredAt": "2026-01-01T00:00:00.250Z",
    "nextAttemptAt": "2026-01-01T00:00:05.250Z",
    "message": "Waiting for Font.otf to be closed."
  },
  {
    "adapter": "fonts",
    "operation": {
      "type": "remove",
      "path": "/f/Old.otf"
    },
    "itemId": null,
    "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "fileName": "Old.otf",
    "sizeBytes": 3,
    "attempts": 0,
    "deferredAt": "2026-01-01T00:00:00Z",
    "nextAttemptAt": "2026-01-01T00:00:05Z",
    "message": "Waiting for Old.otf to be closed."
  }
])");
    EXPECT_EQ(load(), list);
    // The earliest time in the list wins, whatever the order of the entries: the removal is second
    // but falls due 250 milliseconds before the replace.
    EXPECT_EQ(deferred::next_attempt_at(), at("2026-01-01T00:00:05Z"));

    // An empty list is an empty array; the file stays.
    ASSERT_TRUE(deferred::save_pending({}).ok());
    EXPECT_EQ(read(file()), "[]");
    // With an empty list there is no next attempt, which is expressed as no value and not as some
    // far-off time.
    EXPECT_EQ(deferred::next_attempt_at(), std::nullopt);
}

TEST_F(Pending, ReadingIsStrictAndAnUnreadableFileIsLeftAlone) {
    // itemId absent reads as none; "type" may stand anywhere; unknown keys are skipped.
    write(file(), R"([{"adapter":"fonts","operation":{"path":"/f/A.otf","type":"remove"},"sha256":"s",
        "fileName":"A.otf","sizeBytes":1,"attempts":4294967295,"deferredAt":"2026-01-01T01:00:00+01:00",
        "nextAttemptAt":"2026-01-01T00:00:05Z","message":"m","extra":[1]}])");
    auto list = load();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].item_id, std::nullopt);
    // 4294967295 is the largest value the counter can hold, so it has to be read without overflow
    // or rounding.
    EXPECT_EQ(list[0].attempts, UINT32_MAX);
    // One o'clock at an offset of +01:00 is midnight UTC. Times are compared as instants, not as
    // the text that was stored.
    EXPECT_EQ(list[0].deferred_at, at("2026-01-01T00:00:00Z"));
    EXPECT_EQ(list[0].operation, deferred::PendingOperation(deferred::Remove{"/f/A.otf"}));

    // A complete, valid entry from which the broken ones below are derived, so that each derived
    // entry has a single defect and its rejection can be put down to that.
    const std::string good = R"({"adapter":"fonts","operation":{"type":"remove","path":"/p"},"itemId":null,
        "sha256":"s","fileName":"A","sizeBytes":1,"attempts":0,"deferredAt":"2026-01-01T00:00:00Z",
        "nextAttemptAt":"2026-01-01T00:00:05Z","message":"m"})";
    // Each variant edits a copy of `good`. The 13 is the length of "message":"m" with its quotes,
    // and the replacement of length 0 inserts a second sha256 key before the first. A repeated key
    // must be refused, since picking either value would be a guess about which bytes the entry
    // means.
    for (const std::string& bad : {
             std::string("[{\"adapter\":\"fonts\"}]"),                                          // keys missing
             "[" + std::string(good).replace(good.find("\"message\":\"m\""), 13, "\"x\":1") + "]",  // no message
             "[" + std::string(good).replace(good.find("remove"), 6, "rename") + "]",          // unknown type
             "[" + std::string(good).replace(good.find("\"sha256\""), 0, "\"sha256\":\"t\",") + "]",  // key twice
             std::string("{not json"),
         }) {
        SCOPED_TRACE(bad);
        write(file(), bad);
        auto loaded = deferred::load_pending();
        ASSERT_FALSE(loaded.ok());
        EXPECT_FALSE(loaded.error().empty());
        // Nothing is repaired: an enqueue fails and the file keeps its text.
        EXPECT_FALSE(deferred::enqueue({removal(root / "x")}).ok());
        EXPECT_EQ(read(file()), bad);
        // An unreadable list gives no next attempt time, the same answer as an empty one; a caller
        // that needs to tell them apart has to load the list.
        EXPECT_EQ(deferred::next_attempt_at(), std::nullopt);
    }

    // A list that cannot even be looked at is an error too, not an empty list a save would replace.
    fs::remove(file());
    // A link that points to itself cannot be resolved, and Linux reports error 40, too many levels
    // of symbolic links. That differs from a missing file, which counts as an empty list, so the
    // loader must look at the kind of error.
    fs::create_symlink(file(), file());
    auto looped = deferred::load_pending();
    ASSERT_FALSE(looped.ok());
    EXPECT_NE(looped.error().find("(os error 40)"), std::string::npos) << looped.error();
    EXPECT_FALSE(deferred::enqueue({removal(root / "x")}).ok());
    // The link is still there, so the refused enqueue did not replace it with a fresh list file.
    EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(Pending, EnqueueKeepsOneEntryPerTargetAtTheEndAndDeletesOnlyAbandonedStagedFiles) {
    const fs::path fonts = root / "fonts";
    const fs::path staged1 = fonts / ".A.otf.cdv-1.tmp";
    const fs::path staged2 = fonts / ".A.otf.cdv-2.tmp";
    const fs::path staged3 = fonts / ".B.otf.cdv-3.tmp";
    for (const auto& s : {staged1, staged2, staged3}) write(s, "staged");

    // An empty input reads and creates nothing.
    ASSERT_TRUE(deferred::enqueue({}).ok());
    EXPECT_FALSE(fs::exists(file()));

    // Two entries for one target in one call: the later wins, keeps the earlier deferredAt, and the
    // first staged file goes.
    ASSERT_TRUE(deferred::enqueue({replace(staged1, fonts / "A.otf", "2026-01-01T00:00:00Z"),
                                   replace(staged3, fonts / "B.otf", "2026-01-01T00:00:01Z"),
                                   replace(staged2, fonts / "A.otf", "2026-01-01T00:00:02Z")})
                    .ok());
    auto list = load();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].target(), fonts / "B.otf");
    EXPECT_EQ(list[1].operation, deferred::PendingOperation(deferred::Replace{staged2, fonts / "A.otf"}));
    EXPECT_EQ(list[1].deferred_at, at("2026-01-01T00:00:00Z"));
    // Only deferredAt is inherited from the earlier entry. The attempt time comes from the later
    // one: queued at second 2, plus 5, gives second 7.
    EXPECT_EQ(list[1].next_attempt_at, at("2026-01-01T00:00:07Z"));
    EXPECT_FALSE(fs::exists(staged1));

    // The same staged and destination paths again: the staged file stays.
    ASSERT_TRUE(deferred::enqueue({replace(staged2, fonts / "A.otf", "2026-01-02T00:00:00Z")}).ok());
    EXPECT_TRUE(fs::exists(staged2));
    // A removal replacing a replace deletes the staged file; a replace replacing a removal deletes nothing.
    ASSERT_TRUE(deferred::enqueue({removal(fonts / "B.otf")}).ok());
    EXPECT_FALSE(fs::exists(staged3));
    // The file has to be written again because the step before deleted it. The final checks
    // confirm that swapping the entry for B.otf left the staged file of A.otf alone.
    write(staged3, "staged");
    ASSERT_TRUE(deferred::enqueue({replace(staged3, fonts / "B.otf")}).ok());
    EXPECT_TRUE(fs::exists(staged3));
    EXPECT_TRUE(fs::exists(staged2));
    EXPECT_EQ(load().size(), 2u);
}

TEST_F(Pending, TargetsAreKnownOnlyAfterTheListWasReadOrSaved) {
    const fs::path target = root / "fonts" / "A.otf";
    // Turns the entry into text without saving it, so the file can be written behind the program's
    // back. Using save_pending here would already make the target known and spoil the first check.
    const std::string text = *deferred::pending_to_text({removal(target)});
    write(file(), text);
    // The answer comes from memory, not from the disk: the file names the target, yet it is
    // unknown until a load. Code that relies on this question must have read or saved the list
    // first.
    EXPECT_FALSE(deferred::is_pending_target(target));
    load();
    EXPECT_TRUE(deferred::is_pending_target(target));
    // The match is on the whole path; the folder that contains a waiting target does not count as
    // waiting itself.
    EXPECT_FALSE(deferred::is_pending_target(root / "fonts"));
    ASSERT_TRUE(deferred::save_pending({}).ok());
    EXPECT_FALSE(deferred::is_pending_target(target));
}

TEST_F(Pending, ViewsForTheWindow) {
    // The recorded file name and the name in the destination path differ on purpose. The view
    // shows the recorded one as fileName and the destination as path, with the invalid byte
    // replaced so that the JSON can be written at all.
    auto w = replace(root / ".x.tmp", root / std::string("A\xff.otf"));
    w.attempts = 2;
    auto views = deferred::pending_views({w});
    ASSERT_EQ(views.size(), 1u);
    // The view flattens the operation to a plain word and gives deferredAt the key waitingSince.
    // The staged path, checksum, size and item id are not passed on to the window.
    EXPECT_EQ(deferred::to_json(views[0]).dump(),
              R"({"adapter":"fonts","operation":"replace","fileName":"Font.otf","path":")" + root.string() +
                  "/A\xEF\xBF\xBD.otf" +
                  R"(","waitingSince":"2026-01-01T00:00:00Z","attempts":2,"nextAttemptAt":"2026-01-01T00:00:05Z","message":"Waiting for Font.otf to be closed."})");
}

// ---- leftover temporary files ----------------------------------------------------------------

TEST_F(Pending, TheSweepTakesOnlyOwnOldTemporaryFilesAndNeverFollowsALink) {
    const fs::path fonts = root / "fonts", graphics = root / "Cindral", outside = root / "outside";
    const std::string leftover = ".A.ttf.cdv-0a1b2c3d.tmp";
    // Backdating by two hours puts a file beyond the age at which the sweep takes leftovers. A
    // fresh file may belong to a write still under way, so age is part of the rule.
    auto make = [&](const fs::path& p, bool old) {
        write(p, "x");
        if (old) fs::last_write_time(p, fs::file_time_type::clock::now() - 2h);
    };
    // Taken: old files of the program's pattern, in the font folder and anywhere below the graphics folder.
    const std::vector<fs::path> taken = {fonts / leftover, graphics / ".S.svg.cdv-00000000.tmp",
                                         graphics / "Icons" / "Deep" / ".S.svg.cdv-ffffffff.tmp"};
    for (const auto& p : taken) make(p, true);
    // Kept: fresh ones, other hidden or temporary names, the user's files, the font folder's subfolders,
    // a staged file a pending write waits on, and everything behind a link.
    const std::vector<fs::path> kept = {fonts / ".B.ttf.cdv-0a1b2c3d.tmp", fonts / ".A.ttf.tmp",
                                        fonts / "A.ttf.cdv-0a1b2c3d.tmp", fonts / "A.ttf",
                                        fonts / "Sub" / leftover, fonts / ".W.ttf.cdv-12345678.tmp",
                                        outside / leftover, outside / "Sub" / leftover};
    // Only the first entry stays fresh. The others are as old as the files to be taken, so it is
    // their name, place or pending entry that saves them and not their age.
    for (const auto& p : kept) make(p, p != kept.front());
    // Makes .W.ttf.cdv-12345678.tmp the staged file of a waiting write. Its name and age qualify
    // it for the sweep, and without this entry it would go.
    ASSERT_TRUE(deferred::save_pending({replace(fonts / ".W.ttf.cdv-12345678.tmp", fonts / "W.ttf")}).ok());
    fs::create_directory_symlink(outside, graphics / "Linked");
    fs::create_directory_symlink(outside / "Sub", fonts / "Sub2");
    // The link has a matching name and its target is an old leftover. Judging or deleting through
    // the link would reach a file outside the swept folders.
    fs::create_symlink(outside / leftover, graphics / ".L.svg.cdv-11111111.tmp");
    // A directory whose name fits the pattern and whose time is old: the name alone is not enough,
    // the entry must be a regular file.
    fs::create_directory(graphics / ".D.svg.cdv-22222222.tmp");
    fs::last_write_time(graphics / ".D.svg.cdv-22222222.tmp", fs::file_time_type::clock::now() - 2h);
    // A folder given as a link is not swept either.
    fs::create_directory_symlink(outside, root / "fonts-link");

    // The flag beside each folder says whether to go below it: off for the fonts, on for the
    // graphics. The linked folder is given twice because a trailing slash makes the system resolve
    // the link, which could slip past a check for links. A missing folder is no error.
    auto swept = deferred::sweep_temporary_files(
        {{fonts, false}, {graphics, true}, {root / "fonts-link", true}, {root / "fonts-link/", true}, {root / "missing", true}},
        util::now_utc());
    ASSERT_TRUE(swept.ok()) << swept.error();
    EXPECT_EQ(*swept, taken.size());
    // symlink_status looks at the entry itself, so a link left dangling would still count as
    // present, whereas plain exists would report it as gone.
    for (const auto& p : taken) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(graphics / ".L.svg.cdv-11111111.tmp"));
    EXPECT_TRUE(fs::is_directory(graphics / ".D.svg.cdv-22222222.tmp"));

    // A pending list that cannot be read might name any of them: nothing goes.
    make(fonts / leftover, true);
    write(file(), "{not json");
    EXPECT_FALSE(deferred::sweep_temporary_files({{fonts, false}}, util::now_utc()).ok());
    EXPECT_TRUE(fs::exists(fonts / leftover));
}

// The housekeeping's sweep takes the data folder's leftovers of state writes as well.
TEST_F(Pending, TheHousekeepingSweepTakesTheStateWritesLeftoversToo) {
    // State writes name their temporary files differently, with a UUID between the file's name and
    // ".tmp", so the pattern used for fonts does not cover them and the housekeeping needs a rule
    // of its own.
    const fs::path leftover = data / ("graphics-state." + util::new_uuid_v4() + ".tmp");
    write(leftover, "{}");
    fs::last_write_time(leftover, fs::file_time_type::clock::now() - 2h);
    deferred::test_hooks::forget_last_sweep();  // an earlier test's sweep would make this one wait an hour
    // Takes neither folders nor a time, so the test cannot move the clock forward and ages the
    // file instead.
    deferred::sweep_leftovers_when_due();
    EXPECT_FALSE(fs::exists(leftover));
}

// ---- the retry pass --------------------------------------------------------------------------

namespace {

class Retry : public Pending {
protected:
    // The base set-up runs first because the font folder is built from root. It is created here so
    // that tests can make links and files in it directly.
    void SetUp() override {
        Pending::SetUp();
        fonts = root / "fonts";
        fs::create_directories(fonts);
    }
    // The "fonts" adapter as the pass sees it: records completions, can refuse them or see files in use.
    deferred::AdapterLookup lookup() {
        // Both callbacks use the fixture's fields through `this`, so a change to `held` or
        // `completion_error` takes effect in the next pass, and the lookup must not outlive the
        // fixture. A kind other than "fonts" gets no adapter.
        return [this](std::string_view kind) -> std::optional<deferred::RetryAdapter> {
            if (kind != "fonts") return std::nullopt;
            return deferred::RetryAdapter{
                [this](const fs::path& p) { return held.count(p) > 0; },
                [this](const PendingWrite& w) -> util::Status<> {
                    // The refusal comes before the recording, so `completed` holds only the writes
                    // whose completion succeeded.
                    if (completion_error) return util::err(*completion_error);
                    completed.push_back(w);
                    return {};
                }};
        };
    }
    // `changed` names the targets reported as touched; their entries are tried even before they
    // fall due. A pass that fails as a whole is noted as a test failure and gives an empty report,
    // so tests that expect failure call retry_due_with directly.
    deferred::RetryReport pass(util::TimePoint now, std::set<fs::path> changed = {}) {
        auto r = deferred::retry_due_with(now, changed, lookup());
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : deferred::RetryReport{};
    }
    // A staged font waiting to be moved to `name`, queued at t0.
    PendingWrite staged_font(const std::string& name, const std::string& content = "new font") {
        // The digits are fixed so that tests can predict the path. The checksum and size stay the
        // placeholders from replace(), which is enough as long as nothing lies at the destination
        // to compare with.
        const fs::path staged = fonts / ("." + name + ".cdv-00000000.tmp");
        write(staged, content);
        return replace(staged, fonts / name, "2026-01-01T00:00:00Z");
    }

    fs::path fonts;
    // Paths that the adapter reports as in use. This is separate from set_busy, which makes the
    // file operation itself fail.
    std::set<fs::path> held;
    std::optional<std::string> completion_error;
    std::vector<PendingWrite> completed;
    // Equals the default queue time of the builders, so their entries fall due at t0 + 5s.
    const util::TimePoint t0 = at("2026-01-01T00:00:00Z");
};

}  // namespace

TEST_F(Retry, AFileInUseCompletesOnTheNextPassAfterItIsFreed) {
    const PendingWrite w = staged_font("A.otf");
    const fs::path target = fonts / "A.otf";
    // The target does not exist yet; the mark makes the rename onto that name fail, as if another
    // program held it.
    set_busy(target);
    ASSERT_TRUE(deferred::enqueue({w}).ok());

    // Not due yet, nothing changed: kept as it is.
    auto early = pass(t0 + 4s);
    EXPECT_EQ(early.remaining, 1u);
    // The whole entry is compared: a pass before the due time must not count an attempt or move
    // the next one.
    EXPECT_EQ(load(), std::vector<PendingWrite>{w});

    auto busy = pass(t0 + 5s);
    EXPECT_TRUE(busy.completed.empty());
    EXPECT_EQ(busy.remaining, 1u);
    auto waiting = load();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].attempts, 1u);
    // The first failure raises attempts to 1, and the wait for 1 is 10 seconds counted from the
    // pass at second 5, hence second 15.
    EXPECT_EQ(waiting[0].next_attempt_at, t0 + 15s);
    EXPECT_EQ(waiting[0].message, "Waiting for A.otf to be closed.");
    EXPECT_FALSE(fs::exists(target));

    // Freed, and reported by the watcher before its time: done at once, and completed by the adapter.
    set_busy(target, false);
    // Second 6 is well before the due time of second 15, so it is the changed set alone that
    // brings this attempt about.
    auto done = pass(t0 + 6s, {target});
    ASSERT_EQ(done.completed.size(), 1u);
    EXPECT_EQ(done.completed[0].target(), target);
    EXPECT_EQ(done.remaining, 0u);
    EXPECT_EQ(read(target), "new font");
    EXPECT_EQ(completed.size(), 1u);
    EXPECT_EQ(read(file()), "[]");
    EXPECT_FALSE(deferred::is_pending_target(target));
    EXPECT_EQ(deferred::next_attempt_at(), std::nullopt);
}

TEST_F(Retry, AStagedFileThatVanishedIsReportedMissingWithoutAnAttempt) {
    const PendingWrite gone = staged_font("Gone.otf");
    // Without its staged file a replace has nothing left to place. Trying again cannot help, so
    // the entry is reported as missing and leaves the list without an attempt being counted.
    fs::remove(std::get<deferred::Replace>(gone.operation).staged);
    const PendingWrite removal_of_missing = removal(fonts / "Never.otf");
    const PendingWrite other_kind = PendingWrite::new_write("stickers", deferred::Remove{fonts / "S.otf"}, std::nullopt,
                                                            "s", "S.otf", 1, "m", t0);
    // One byte whose checksum is not the recorded "s". The file is deleted all the same, so the
    // comparison of bytes that protects fonts does not extend to this other kind.
    write(fonts / "S.otf", "x");
    ASSERT_TRUE(deferred::enqueue({gone, removal_of_missing, other_kind}).ok());

    auto r = pass(t0 + 1h);
    ASSERT_EQ(r.missing.size(), 1u);
    EXPECT_EQ(r.missing[0].target(), fonts / "Gone.otf");
    EXPECT_EQ(r.missing[0].attempts, 0u);
    // A removal whose file is already gone is done; an adapter nobody knows gets no completion.
    ASSERT_EQ(r.completed.size(), 2u);
    EXPECT_EQ(r.completed[0].target(), fonts / "Never.otf");
    EXPECT_EQ(r.completed[1].adapter, "stickers");
    EXPECT_FALSE(fs::exists(fonts / "S.otf"));
    // Two writes were completed but the adapter heard of one: the entry for "stickers" has no
    // adapter to tell and is still taken off the list.
    EXPECT_EQ(completed.size(), 1u);
    EXPECT_TRUE(load().empty());
}

TEST_F(Retry, FailuresWaitLongerEachTimeCountedFromThePass) {
    const PendingWrite w = placed_removal(fonts / "A.otf");
    held.insert(fonts / "A.otf");  // the adapter's own in-use test: no deletion is tried
    ASSERT_TRUE(deferred::enqueue({w}).ok());
    util::TimePoint now = t0 + 5s;
    // The wait is 5 seconds doubled once per attempt and capped at 120. The first failure makes
    // attempts 1 and gives 10, the fourth gives 80, and the fifth would give 160 and is held at
    // 120.
    for (auto wait : {10s, 20s, 40s, 80s, 120s, 120s}) {
        pass(now);
        auto list = load();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].next_attempt_at - now, wait);
        // Jumps to the exact due time, which also shows that an entry is due at that moment and
        // not just after it.
        now = list[0].next_attempt_at;
    }
    EXPECT_EQ(load()[0].attempts, 6u);
    EXPECT_EQ(read(fonts / "A.otf"), "old");

    // A touched target is tried before its time; its next wait counts from this pass.
    const util::TimePoint touched = now - 100s;
    pass(touched, {fonts / "A.otf"});
    EXPECT_EQ(load()[0].next_attempt_at, touched + 120s);

    // The large counts check that the doubling is bounded before it is computed; shifting by 17 or
    // by UINT32_MAX unchecked would overflow or be undefined.
    for (auto [attempts, wait] : std::vector<std::pair<std::uint32_t, std::chrono::seconds>>{
             {0, 5s}, {1, 10s}, {4, 80s}, {5, 120s}, {17, 120s}, {UINT32_MAX, 120s}}) {
        EXPECT_EQ(deferred::retry_delay(attempts), wait) << attempts;
    }
}

TEST_F(Retry, AWaitingFontRemovalDeletesOnlyTheBytesTheProgramPlaced) {
    const PendingWrite ours = placed_removal(fonts / "Ours.otf");
    const PendingWrite replaced = placed_removal(fonts / "Shared.otf");
    // While the removal waited, the user put a newer font of that name there.
    write(fonts / "Shared.otf", "the user's newer font");
    ASSERT_TRUE(deferred::enqueue({ours, replaced}).ok());

    auto r = pass(t0 + 1h);
    EXPECT_FALSE(fs::exists(fonts / "Ours.otf"));
    EXPECT_EQ(read(fonts / "Shared.otf"), "the user's newer font");
    // Both removals are done with: the program forgets the file it no longer owns.
    ASSERT_EQ(r.completed.size(), 2u);
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1].target(), fonts / "Shared.otf");
    EXPECT_EQ(r.remaining, 0u);
}

TEST_F(Retry, AttemptsStopAtTheirMaximum) {
    PendingWrite w = placed_removal(fonts / "A.otf");
    w.attempts = UINT32_MAX;
    held.insert(fonts / "A.otf");
    ASSERT_TRUE(deferred::save_pending({w}).ok());
    pass(t0 + 1h);
    // The counter stays at its maximum. If it wrapped round to 0, the wait would fall from 120
    // seconds back to 5.
    EXPECT_EQ(load()[0].attempts, UINT32_MAX);
}

TEST_F(Retry, AFailedCompletionIsAFailedAttemptAndTheNextPassFindsTheFilePlaced) {
    const PendingWrite w = staged_font("A.otf");
    ASSERT_TRUE(deferred::enqueue({w}).ok());
    // The move itself succeeds and only the adapter's step after it fails. The entry therefore
    // stays with the adapter's message although the font already has its final name.
    completion_error = "The font could not be loaded.";
    auto r = pass(t0 + 5s);
    EXPECT_TRUE(r.completed.empty());
    EXPECT_EQ(load()[0].message, "The font could not be loaded.");
    EXPECT_EQ(read(fonts / "A.otf"), "new font");
    // The staged file was used up by the first pass, so the second finds nothing to move and drops
    // the entry as missing. It does not try the completion again.
    auto next = pass(t0 + 1h);
    EXPECT_EQ(next.missing.size(), 1u);
    EXPECT_EQ(next.remaining, 0u);
}

TEST_F(Retry, APassRewritesTheListEvenWhenNothingIsDueAndLeavesABrokenListAlone) {
    const PendingWrite w = removal(fonts / "A.otf");
    // Two extra newlines leave the content valid but unlike what a save writes, so a rewrite can
    // be seen. At t0 the entry is not due, and the rewrite happens regardless.
    write(file(), *deferred::pending_to_text({w}) + "\n\n");
    pass(t0);
    EXPECT_EQ(read(file()), *deferred::pending_to_text({w}));

    write(file(), "[{]");
    // Calls the pass directly because the helper would record the expected error as a test
    // failure.
    auto broken = deferred::retry_due_with(t0 + 1h, {}, lookup());
    EXPECT_FALSE(broken.ok());
    EXPECT_EQ(read(file()), "[{]");

    // Nothing pending at all: an empty report, and no file is made.
    fs::remove(file());
    auto empty = pass(t0);
    EXPECT_EQ(empty.remaining, 0u);
    EXPECT_FALSE(fs::exists(file()));
}

namespace {
// Renames, after another program has put a file at the destination.
void appear(const char* to) { std::ofstream(to, std::ios::binary) << "appeared at the last moment"; }
// Carries out a real replacing rename after the file has appeared. If the pass used this operation
// for a waiting font, the newcomer would be overwritten and the test would see the font's bytes.
int appear_then_rename(const char* from, const char* to) {
    appear(to);
    return ::rename(from, to);
}
// Moves nothing itself and returns 0, yet the test below expects the write to be reported missing.
// A result of 0 from this hook does not by itself mean that the font was placed.
int appear_then_create(const char*, const char* to) {
    appear(to);
    return 0;
}
}  // namespace

TEST_F(Retry, AFontIsNotPlacedOverADifferentFileThatAppearedWhileItWaited) {
    const std::string content = "new font";
    PendingWrite w = staged_font("A.otf", content);
    // Real checksums and sizes replace the placeholders, because here the pass has to decide
    // whether the file at the destination is the very font that is waiting.
    w.sha256 = util::sha256_hex(content);
    w.size_bytes = content.size();
    PendingWrite same = staged_font("B.otf", content);
    same.sha256 = w.sha256;
    same.size_bytes = w.size_bytes;
    ASSERT_TRUE(deferred::enqueue({w, same}).ok());
    // Both files appear only after the writes were queued. A.otf differs from the waiting font and
    // must be kept; B.otf equals it, so finishing that write loses nothing.
    write(fonts / "A.otf", "the user's own font");
    write(fonts / "B.otf", content);  // the very bytes: placing them changes nothing

    auto r = pass(t0 + 1h);
    ASSERT_EQ(r.missing.size(), 1u);
    EXPECT_EQ(r.missing[0].target(), fonts / "A.otf");
    EXPECT_EQ(read(fonts / "A.otf"), "the user's own font");
    // The write is given up for good, so its staged copy is deleted too; with no entry left to
    // refer to it, it would only lie in the font folder.
    EXPECT_FALSE(fs::exists(std::get<deferred::Replace>(w.operation).staged));
    ASSERT_EQ(r.completed.size(), 1u);
    EXPECT_EQ(r.completed[0].target(), fonts / "B.otf");
    EXPECT_EQ(r.remaining, 0u);
    EXPECT_TRUE(load().empty());

    // A still empty destination is simply filled.
    PendingWrite c = staged_font("C.otf", content);
    c.sha256 = w.sha256;
    c.size_bytes = w.size_bytes;
    ASSERT_TRUE(deferred::enqueue({c}).ok());
    EXPECT_EQ(pass(t0 + 1h).completed.size(), 1u);
    EXPECT_EQ(read(fonts / "C.otf"), content);

    // A file that appears between the check and the rename is kept just the same.
    PendingWrite d = staged_font("D.otf", content);
    d.sha256 = w.sha256;
    d.size_bytes = w.size_bytes;
    ASSERT_TRUE(deferred::enqueue({d}).ok());
    // Both operations are replaced so that the file appears first whichever of them the pass uses.
    // At the time of the check D.otf was absent, so only a rename that refuses to overwrite can
    // protect it.
    deferred::test_hooks::set_file_ops_for_tests({.rename = appear_then_rename, .rename_noreplace = appear_then_create});
    auto late = pass(t0 + 1h);
    ASSERT_EQ(late.missing.size(), 1u);
    EXPECT_EQ(read(fonts / "D.otf"), "appeared at the last moment");
    EXPECT_FALSE(fs::exists(std::get<deferred::Replace>(d.operation).staged));
    EXPECT_TRUE(load().empty());
}

TEST_F(Retry, ALinkToTheVeryBytesOfAWaitingFontIsKeptAsTheUsersOwn) {
    const std::string content = "new font";
    PendingWrite w = staged_font("A.otf", content);
    w.sha256 = util::sha256_hex(content);
    w.size_bytes = content.size();
    ASSERT_TRUE(deferred::enqueue({w}).ok());
    // The same bytes as the waiting font, but in a folder outside the font folder. Comparing
    // content through the link would report a match, so the pass has to look at the kind of entry
    // as well.
    write(root / "elsewhere" / "A.otf", content);
    fs::create_symlink(root / "elsewhere" / "A.otf", fonts / "A.otf");

    auto r = pass(t0 + 1h);
    ASSERT_EQ(r.missing.size(), 1u);
    EXPECT_TRUE(r.completed.empty());
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(fs::is_symlink(fonts / "A.otf"));
    EXPECT_FALSE(fs::exists(std::get<deferred::Replace>(w.operation).staged));
    // The link must not enter the installed-fonts list. Once listed, it would count as a file the
    // program placed and may later remove.
    auto installed = config::load_manifest();
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_TRUE(installed->empty());
}

namespace {
// What another program puts at the destination just before the create-only rename.
std::string appearing;
// The hooks are plain function pointers and cannot capture anything, so the content to write is
// handed over in `appearing`, which a test sets before the pass.
int appear_given_then_create(const char*, const char* to) {
    std::ofstream(to, std::ios::binary) << appearing;
    return 0;
}
}  // namespace

TEST_F(Retry, AFileThatAppearsAtTheRenameIsRecordedAsInstalledOnlyWhenItIsTheVeryFont) {
    const std::string content = "new font";
    // A font that is already listed, to show that both outcomes leave the other entries as they
    // were. The file itself is never created, as only its record matters.
    const config::ManagedFont earlier{"11111111-2222-4333-8444-555555555555", util::sha256_hex("old"), "Old.ttf",
                                      fonts / "Old.ttf", 3, t0};
    ASSERT_TRUE(config::save_manifest({earlier}).ok());
    deferred::test_hooks::set_file_ops_for_tests({.rename_noreplace = appear_given_then_create});

    struct Case {
        std::string appears;
        bool placed;
    };
    for (const Case& c : {Case{"the user's own font", false}, Case{content, true}}) {
        SCOPED_TRACE(c.appears);
        // Clears what the previous round left at the destination, so that the file is absent until
        // the hook creates it. In the first round there is nothing to remove, which is no error.
        fs::remove(fonts / "A.otf");
        completed.clear();
        PendingWrite w = staged_font("A.otf", content);
        w.sha256 = util::sha256_hex(content);
        w.size_bytes = content.size();
        ASSERT_TRUE(deferred::enqueue({w}).ok());
        appearing = c.appears;

        auto r = pass(t0 + 1h);
        EXPECT_EQ(r.completed.size(), c.placed ? 1u : 0u);
        EXPECT_EQ(r.missing.size(), c.placed ? 0u : 1u);
        EXPECT_EQ(completed.size(), c.placed ? 1u : 0u);
        EXPECT_EQ(read(fonts / "A.otf"), c.appears);
        EXPECT_FALSE(fs::exists(std::get<deferred::Replace>(w.operation).staged));
        auto installed = config::load_manifest();
        ASSERT_TRUE(installed.ok()) << installed.error();
        std::vector<fs::path> paths;
        for (const auto& m : *installed) paths.push_back(m.path);
        // The test adapter does not touch the installed-fonts list, so an entry for A.otf comes
        // from the pass itself. When a different file turns up, no such record may remain, or the
        // program would claim the user's font as its own.
        EXPECT_EQ(paths, (c.placed ? std::vector<fs::path>{earlier.path, fonts / "A.otf"}
                                   : std::vector<fs::path>{earlier.path}));
    }
}

namespace {
// A rename that notes whether the installed-fonts list already names its destination.
std::vector<bool> listed_at_rename;
// Reads the list from disk at the moment of the rename, so it sees what a restart after a crash at
// this point would find. A list that cannot be read is noted as false.
int noting_rename(const char*, const char* to) {
    auto installed = config::load_manifest();
    listed_at_rename.push_back(installed.ok() && std::any_of(installed->begin(), installed->end(), [&](const auto& m) {
                                   return m.path == fs::path(to);
                               }));
    return 0;
}
}  // namespace

TEST_F(Retry, AWaitingFontIsRecordedBeforeItTakesItsName) {
    // Relies on the DejaVu fonts being installed at this path; if the file is absent the read is
    // checked below and the test stops there.
    const std::string font = read("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
    ASSERT_FALSE(font.empty());
    const fs::path target = fonts / "DejaVuSans-Bold.ttf";
    const fs::path staged = fonts / ".DejaVuSans-Bold.ttf.cdv-00000000.tmp";
    write(staged, font);
    ASSERT_TRUE(deferred::enqueue({PendingWrite::new_write("fonts", deferred::Replace{staged, target},
                                                           "0b9e2d1c-3f4a-4b5c-8d6e-7f8091a2b3c4", util::sha256_hex(font),
                                                           "DejaVuSans-Bold.ttf", font.size(), "waiting", t0)})
                    .ok());
    listed_at_rename.clear();
    deferred::test_hooks::set_file_ops_for_tests({.rename_noreplace = noting_rename});

    // Takes no lookup, unlike the helper pass(), so the program's own "fonts" adapter does the
    // completing and not the recording one of this fixture.
    auto done = deferred::retry_due(t0 + 1h, {});
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->completed.size(), 1u);
    // One element means a single rename, and true means the record was there first. In the
    // opposite order, a stop between the two steps would leave a font on disk that the program
    // does not know it placed.
    EXPECT_EQ(listed_at_rename, std::vector<bool>{true});
    auto manifest = config::load_manifest();
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    ASSERT_EQ(manifest->size(), 1u);
    EXPECT_EQ((*manifest)[0].path, target);
    // The journal may exist while the list is being changed, but once the write is complete
    // nothing of it is left over.
    EXPECT_FALSE(fs::exists(data / "managed-fonts.journal"));
}

TEST_F(Retry, WaitingFontWritesAreCompletedIntoTheInstalledFontsList) {
    const std::string font = read("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
    ASSERT_FALSE(font.empty());
    const fs::path target = fonts / "DejaVuSans-Bold.ttf";
    const fs::path old_font = fonts / "Old.ttf";
    write(old_font, "old");
    // The old font is listed with the checksum of its real content, so its removal is allowed to
    // delete the file and the completion has an entry to drop.
    ASSERT_TRUE(config::save_manifest({config::ManagedFont{"11111111-2222-4333-8444-555555555555",
                                                           util::sha256_hex("old"), "Old.ttf", old_font, 3, t0}})
                    .ok());

    // A download whose rename met the file in use, and a removal that did.
    set_busy(target);
    set_busy(old_font);
    auto staged = deferred::write_atomically(target, font, deferred::never_in_use);
    ASSERT_FALSE(staged.ok());
    ASSERT_TRUE(staged.error().staged);
    auto removed = deferred::remove_file(old_font, deferred::never_in_use);
    ASSERT_FALSE(removed.ok());
    PendingWrite install = PendingWrite::new_write(
        "fonts", deferred::Replace{*staged.error().staged, target}, "0b9e2d1c-3f4a-4b5c-8d6e-7f8091a2b3c4",
        util::sha256_hex(font), "DejaVuSans-Bold.ttf", font.size(), staged.error().message, t0);
    PendingWrite removal_of_old = PendingWrite::new_write("fonts", deferred::Remove{old_font}, std::nullopt,
                                                          util::sha256_hex("old"), "Old.ttf", 3,
                                                          removed.error().message, t0);
    ASSERT_TRUE(deferred::enqueue({install, removal_of_old}).ok());

    // Both entries fall due at exactly this time, are tried and fail because the files are still
    // marked busy, so both remain.
    auto still = deferred::retry_due(t0 + 5s, {});
    ASSERT_TRUE(still.ok()) << still.error();
    EXPECT_EQ(still->remaining, 2u);

    set_busy(target, false);
    set_busy(old_font, false);
    // After that failure the next attempt is at second 15. Naming both targets as changed gets
    // them tried at second 6.
    auto done = deferred::retry_due(t0 + 6s, {target, old_font});
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->completed.size(), 2u);
    EXPECT_EQ(read(target), font);
    EXPECT_FALSE(fs::exists(old_font));
    auto manifest = config::load_manifest();
    ASSERT_TRUE(manifest.ok());
    // One entry remains out of the old font and the new one: the removal took its record off the
    // list and the install added its own, with the item id of the pending write as the font id.
    ASSERT_EQ(manifest->size(), 1u);
    EXPECT_EQ((*manifest)[0].path, target);
    EXPECT_EQ((*manifest)[0].font_id, "0b9e2d1c-3f4a-4b5c-8d6e-7f8091a2b3c4");
    EXPECT_EQ((*manifest)[0].sha256, util::sha256_hex(font));
}
