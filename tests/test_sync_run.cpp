// Whole sync runs against the fake service, asserting both sides: the user font folder,
// managed-fonts.json, config.json, pending-writes.json, the catalog and the requests made.
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "account/revoked.h"
#include "sync/deferred.h"
#include "sync/fonts.h"
#include "sync_fixture.h"
#include "util/threads.h"

using namespace std::chrono_literals;
using fake::Fault;
using sync_engine::SyncTrigger;
using testing::ElementsAre;
namespace cs = credentials::store;

namespace {

using Counts = std::map<std::string, std::size_t>;

// The file another program holds: deleting it fails with EBUSY, as a file in use does.
std::string busy_path;
// The comparison is on the exact text, so busy_path must be spelled as the code under test passes
// it. A path that differs goes to the real unlink, so other files in the same run are still
// deleted.
int busy_unlink(const char* path) {
    if (busy_path == path) {
        errno = EBUSY;
        return -1;
    }
    return ::unlink(path);
}

std::string rate_limited_body() { return R"({"error":"Too many font uploads. Slow down.","code":"rate_limited"})"; }

// The placement's last moment before a font file takes its name: a file ending in "Busy.ttf" is
// in use, and whether managed-fonts.json already names every destination is noted.
std::vector<bool> recorded_at_rename;
int rename_hook(const char*, const char* to) {
    // The record is read back through the program's own loader at the moment of the rename, so it
    // shows what a restart would find. If it cannot be read, false is noted, just as when the
    // destination is not named in it.
    auto installed = config::load_manifest();
    recorded_at_rename.push_back(installed.ok() && std::any_of(installed->begin(), installed->end(), [&](const auto& m) {
                                     return m.path == std::filesystem::path(to);
                                 }));
    if (std::string_view(to).ends_with("Busy.ttf")) {
        errno = EBUSY;
        return -1;
    }
    // The hook moves nothing itself. It only notes the moment or refuses it by returning -1 with
    // errno set, the way the system call reports a failure.
    return 0;
}

// Adds file-operation faults to the shared sync fixture. The hooks are plain function pointers and
// cannot capture anything, so their state sits in globals of this file, and this class has to set
// and clear it for each test.
class SyncRun : public test_support::SyncTest {
protected:
    // The globals and hooks outlive the fixture object, so anything left here would reach the next
    // test in the same process. The base teardown runs last, once no file operation is faked.
    void TearDown() override {
        recorded_at_rename.clear();
        deferred::test_hooks::set_file_ops_for_tests({});
        busy_path.clear();
        SyncTest::TearDown();
    }
    // Replaces unlink alone and leaves the other operations unset. One path is held at a time: a
    // second call frees the first. Tests call it after the run that installs the file, so only the
    // later removal meets the fault.
    void make_in_use(const std::filesystem::path& p) {
        busy_path = p.string();
        deferred::test_hooks::set_file_ops_for_tests({.unlink = busy_unlink});
    }
    // A run in which the data folder's file `name` turns into a folder, which cannot be written,
    // when the phase's progress reaches `done`.
    sync_engine::Result<sync_engine::SyncReport> run_blocking(std::string_view phase, std::uint64_t done,
                                                              const std::string& name) {
        auto file = std::filesystem::path(getenv("CDV_DESKTOP_DATA_DIR")) / name;
        // The observer is called from within the run, so the run stands still while the file is
        // swapped. That makes the moment of the failure exact: work up to this progress step met a
        // writable file, and work after it does not.
        return sync_engine::run_sync_observed(SyncTrigger::Manual, [&](const sync_engine::SyncEvent& e) {
            auto* p = std::get_if<sync_engine::SyncEvent::Progress>(&e.value);
            if (p && p->phase == phase && p->done == done) {
                // The file need not exist yet: remove answers false for a missing one and does not
                // throw. This matters for managed-fonts.json, which is absent while the journal
                // alone holds the list.
                std::filesystem::remove(file);
                // The child inside keeps the folder from being empty, so it cannot be replaced by
                // renaming a file over it, nor cleared away with a plain remove.
                std::filesystem::create_directories(file / "blocker");
            }
        });
    }
    nlohmann::json last_check_in(const std::string& device_id) {
        auto d = server.device(device_id);
        // An unknown device, or one that never checked in, gives JSON null. Indexing null gives
        // null again, so a test comparing a member with a value fails its expectation and does not
        // crash.
        if (!d || !d->last_check_in) return nullptr;
        return nlohmann::json::parse(*d->last_check_in);
    }
};

}  // namespace

TEST_F(SyncRun, FirstSyncUploadsTheSelectedFontsAndInstallsTheCatalogsMissingOnes) {
    auto device = connect();
    auto remote = server.add_font("Remote Sans.ttf", test_support::font_bytes("remote"));
    std::string mine = put_font("Mine.ttf", "mine");
    std::string other = put_font("Other.ttf", "other");
    // Both files are scanned, but only this hash is selected. Other.ttf is there to show that an
    // unselected font is counted in scanned and named in the check-in, yet never sent.
    change([&](config::AppConfig& c) { c.selected_local_font_hashes = {mine}; });

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->scanned, 2u);
    EXPECT_EQ(result->uploaded, 1u);
    EXPECT_EQ(result->installed, 1u);
    // The counters are unsigned, so a sum of zero means that each of them is zero.
    EXPECT_EQ(result->skipped + result->failed + result->removed + result->waiting, 0u);
    EXPECT_FALSE(result->graphics);

    // The service holds the selected font's bytes, and only those.
    auto catalog = server.fonts();
    ASSERT_EQ(catalog.size(), 2u);
    EXPECT_EQ(server.blob("fonts/" + mine), test_support::font_bytes("mine"));
    EXPECT_FALSE(server.blob("fonts/" + other));
    auto puts = server.storage_requests();
    ASSERT_EQ(puts.size(), 2u);  // the upload, then the download
    // In HTTP this condition lets a PUT succeed only when nothing is stored under the name yet, so
    // an upload cannot overwrite bytes that are already there.
    EXPECT_EQ(puts[0].header("If-None-Match"), "*");
    EXPECT_EQ(puts[0].header("Content-Type"), "font/ttf");
    // Neither storage request carries an Authorization header, so the device's token stays with
    // the API and is not handed to the storage host.
    EXPECT_FALSE(puts[0].header("Authorization"));
    EXPECT_FALSE(puts[1].header("Authorization"));

    // The catalog font is installed under a safe name and recorded as ours.
    auto files = font_files();
    EXPECT_EQ(files.size(), 3u);
    // The space becomes a hyphen on disk, while the manifest entry checked below keeps the
    // catalog's own name, "Remote Sans.ttf". Code matching the two must go by the recorded path or
    // hash, not by comparing names.
    EXPECT_EQ(files["Remote-Sans.ttf"], test_support::font_bytes("remote"));
    auto installed = manifest();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].font_id, remote.id);
    EXPECT_EQ(installed[0].sha256, remote.sha256);
    EXPECT_EQ(installed[0].file_name, "Remote Sans.ttf");
    EXPECT_EQ(installed[0].path, font_dir / "Remote-Sans.ttf");
    EXPECT_EQ(installed[0].installed_at, clock);

    auto c = stored();
    // The selection works as a queue: a hash leaves it once the server holds the font. The hash
    // then appears in remote_font_hashes together with that of the installed font.
    EXPECT_TRUE(c.selected_local_font_hashes.empty());
    EXPECT_EQ(c.remote_font_hashes, (std::set<std::string>{mine, remote.sha256}));
    EXPECT_EQ(c.remote_font_count, 2u);
    EXPECT_EQ(c.remote_font_ids.at(remote.sha256), remote.id);
    EXPECT_EQ(c.last_sync_at, clock);
    EXPECT_FALSE(c.last_error);
    EXPECT_EQ(c.entitlements.tier, "pro");

    // The check-in names every font file here, ours included, and no failures.
    auto check_in = last_check_in(device.id);
    EXPECT_EQ(check_in["appVersion"], "0.3.0");
    EXPECT_EQ(check_in["installedHashes"].size(), 3u);
    EXPECT_TRUE(check_in["fontResults"].empty());
}

TEST_F(SyncRun, SecondSyncWithNothingChangedOnlyReadsTheCatalogPagesAndChecksIn) {
    connect();
    server.set_page_size_limit(2);
    for (int i = 0; i < 5; ++i) server.add_font("Font" + std::to_string(i) + ".ttf", test_support::font_bytes(std::to_string(i)));
    std::string mine = put_font("Mine.ttf", "mine");
    change([&](config::AppConfig& c) { c.sync_all_fonts = true; });
    ASSERT_TRUE(run().ok());
    // Five, not six: Mine.ttf was uploaded from this computer, and the manifest lists only what
    // the program itself installed.
    ASSERT_EQ(manifest().size(), 5u);

    // Drops the requests of the first run, so the counts below belong to the second run alone.
    server.clear_log();
    auto second = run();
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->uploaded + second->installed + second->removed + second->skipped + second->failed, 0u);
    // Six fonts in pages of two: three pages and the check-in, whatever the number of fonts.
    EXPECT_EQ(server.request_counts(), (Counts{{"fonts.page", 3}, {"devices.check-in", 1}}));
    EXPECT_TRUE(server.storage_requests().empty());
    EXPECT_EQ(stored().remote_font_count, 6u);
}

TEST_F(SyncRun, AFontThatLeftTheCatalogIsRemovedOnlyWhenThisProgramInstalledIt) {
    connect();
    auto ours = server.add_font("Ours.ttf", test_support::font_bytes("ours"));
    std::string users = put_font("Users.ttf", "users");
    change([&](config::AppConfig& c) { c.selected_local_font_hashes = {users}; });
    ASSERT_TRUE(run().ok());
    ASSERT_EQ(font_files().size(), 2u);

    // Both fonts leave the catalog, the installed one and the uploaded one. They differ only in
    // the manifest, which names Ours.ttf and not Users.ttf, and that decides which file may be
    // deleted.
    for (const auto& f : server.fonts()) server.remove_font(f.id);
    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->removed, 1u);
    EXPECT_EQ(result->uploaded, 0u);  // the user's font left the catalog online: not sent again
    auto files = font_files();
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.count("Users.ttf"));
    EXPECT_TRUE(manifest().empty());
    EXPECT_EQ(stored().remote_font_count, 0u);
    EXPECT_TRUE(stored().remote_font_ids.empty());
    (void)ours;
}

TEST_F(SyncRun, AFileInUseBecomesADeferredWriteAndKeepsItsManifestEntry) {
    connect();
    auto font = server.add_font("Busy.ttf", test_support::font_bytes("busy"));
    // The font is installed by an ordinary run before the fault is set, so the manifest entry and
    // the file are both real when the removal fails.
    ASSERT_TRUE(run().ok());
    ASSERT_EQ(manifest().size(), 1u);
    make_in_use(font_dir / "Busy.ttf");
    server.remove_font(font.id);

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->waiting, 1u);
    EXPECT_EQ(result->removed, 0u);
    EXPECT_TRUE(font_files().count("Busy.ttf"));
    // The entry stays for as long as the file does. Without it the program would no longer know
    // the file as its own, and a later run would treat it as the user's.
    ASSERT_EQ(manifest().size(), 1u);
    auto pending = deferred::load_pending();
    ASSERT_TRUE(pending.ok()) << pending.error();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].adapter, "fonts");
    EXPECT_EQ((*pending)[0].item_id, font.id);
    EXPECT_EQ((*pending)[0].target(), font_dir / "Busy.ttf");
    EXPECT_TRUE(std::holds_alternative<deferred::Remove>((*pending)[0].operation));
}

TEST_F(SyncRun, SavingTheManifestFailingMidPhaseStillQueuesTheWritesCollectedSoFar) {
    connect();
    auto busy = server.add_font("Busy.ttf", test_support::font_bytes("busy"));
    auto gone = server.add_font("Gone.ttf", test_support::font_bytes("gone"));
    ASSERT_TRUE(run().ok());
    make_in_use(font_dir / "Busy.ttf");
    server.remove_font(busy.id);
    server.remove_font(gone.id);

    // Once the first removal is done, managed-fonts.json can no longer be replaced.
    auto result = run_blocking("removing", 1, "managed-fonts.json");
    ASSERT_FALSE(result.ok());
    auto pending = deferred::load_pending();
    ASSERT_TRUE(pending.ok()) << pending.error();
    // The run failed, yet the removal it had collected is on disk. If the queue were saved only at
    // the end of a successful run, this write would be lost.
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].target(), font_dir / "Busy.ttf");
}

TEST_F(SyncRun, ARecordFailingInTheInstallPhaseStillQueuesTheWritesCollectedSoFar) {
    connect();
    server.add_font("Busy.ttf", test_support::font_bytes("busy"));
    server.add_font("Next.ttf", test_support::font_bytes("next"));
    // The hook refuses Busy.ttf at the rename, after its bytes were downloaded. What waits is
    // therefore a Replace, not the Remove of the tests above.
    deferred::test_hooks::set_file_ops_for_tests({.rename_noreplace = rename_hook});

    // Once the first font waits for its file, the installed-fonts record can no longer be written.
    auto result = run_blocking("downloading", 1, "managed-fonts.journal");
    ASSERT_FALSE(result.ok());
    // Next.ttf must be noted in the journal before it takes its name. The note cannot be written,
    // so the file is not placed either, and no unrecorded font is left behind.
    EXPECT_FALSE(font_files().count("Next.ttf"));
    auto pending = deferred::load_pending();
    ASSERT_TRUE(pending.ok()) << pending.error();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].target(), font_dir / "Busy.ttf");
    EXPECT_TRUE(std::holds_alternative<deferred::Replace>((*pending)[0].operation));
}

namespace {
// Every file written in this folder fails its flush, as on a failing disk; folders still flush.
std::filesystem::path failing_folder;
int fail_flushes_in_folder(int fd) {
    std::error_code ec;
    // A flush receives only a descriptor, so the file's path is read from Linux's /proc links. If
    // the link cannot be read, the flush is let through.
    const auto file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    // Only direct children match. The folder's own descriptor resolves to the folder, whose parent
    // is a different path, so flushing the folder passes. The comparison is textual:
    // failing_folder must be spelled as the kernel reports it, without symbolic links.
    if (!ec && file.parent_path() == failing_folder) {
        errno = EIO;
        return -1;
    }
    return 0;
}
}  // namespace

// A run that cannot write the data folder says which file failed, not just the system's reason.
TEST_F(SyncRun, AStateFileThatCannotBeWrittenIsNamedInTheRunsError) {
    connect();
    failing_folder = std::filesystem::path(getenv("CDV_DESKTOP_DATA_DIR"));
    struct Case {
        const char* what;
        bool upload;  // a selected font makes the run note its upload first
        const char* file;
    };
    // The error names the first file whose write fails. With no font to send that is config.json
    // at the end of the run. With an accepted upload the journal is written earlier, so it is
    // named instead.
    const Case cases[] = {
        {"the end of a quiet run", false, "config.json"},
        {"an accepted upload", true, "uploaded-fonts.journal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.upload) {
            std::string mine = put_font("Mine.ttf", "mine");
            change([&](config::AppConfig& cfg) { cfg.selected_local_font_hashes = {mine}; });
        }
        config::test_hooks::set_flush_for_tests(fail_flushes_in_folder);
        auto result = run();
        // Reset before the assertions: a failed ASSERT returns from the test at once and would
        // skip a reset placed after it.
        config::test_hooks::set_flush_for_tests(nullptr);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message,
                  "Could not save " + (failing_folder / c.file).string() + ": Input/output error (os error 5)");
    }
}

TEST_F(SyncRun, EveryPlacedFontIsRecordedBeforeItTakesItsName) {
    connect();
    // The bytes are derived from the name, so the three fonts have different hashes and none can
    // pass as a copy of another.
    for (std::string name : {"One.ttf", "Two.ttf", "Three.ttf"}) server.add_font(name, test_support::font_bytes(name));
    deferred::test_hooks::set_file_ops_for_tests({.rename_noreplace = rename_hook});

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->installed, 3u);
    // A kill at any of these moments would leave the font's file named in the record.
    EXPECT_EQ(recorded_at_rename, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(manifest().size(), 3u);
}

// The notes made before each placement are the installed-fonts list until a run changes more than
// they say (a font removed) or the journal grows past its bound; then the list is saved.
TEST_F(SyncRun, TheNotedFontsAreTheListUntilTheRunChangesMoreOrTheJournalGrowsPastItsBound) {
    connect();
    const auto data = std::filesystem::path(getenv("CDV_DESKTOP_DATA_DIR"));
    const auto journal = data / "managed-fonts.journal", list = data / "managed-fonts.json";
    // Reads the list through the fixture whichever file holds it, so the same check works with the
    // journal, the saved list or both.
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& m : manifest()) out.insert(m.file_name);
        return out;
    };
    auto one = server.add_font("One.ttf", test_support::font_bytes("one"));
    server.add_font("Two.ttf", test_support::font_bytes("two"));
    ASSERT_TRUE(run().ok());
    EXPECT_TRUE(std::filesystem::exists(journal));
    EXPECT_FALSE(std::filesystem::exists(list));
    EXPECT_EQ(names(), (std::set<std::string>{"One.ttf", "Two.ttf"}));

    // A removal and an addition in one run. The notes can only say that a font was placed, so the
    // removal forces the whole list to be saved, and the journal, now contained in it, goes.
    server.remove_font(one.id);
    server.add_font("Three.ttf", test_support::font_bytes("three"));
    ASSERT_TRUE(run().ok());
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(std::filesystem::exists(list));
    EXPECT_EQ(names(), (std::set<std::string>{"Two.ttf", "Three.ttf"}));

    server.add_font("Four.ttf", test_support::font_bytes("four"));
    ASSERT_TRUE(run().ok());
    // This run only added a font, so the journal is back, this time beside a saved list. The list
    // is then the saved file plus the noted Four.ttf.
    ASSERT_TRUE(std::filesystem::exists(journal));
    {
        std::ofstream pad(journal, std::ios::app);  // lines that do not read are passed over
        // Each line is two bytes, so the loop writes at least JOURNAL_KEPT_BYTES on top of the
        // line already there, and the journal is past its bound whatever that constant is. The
        // closing brace destroys the stream and so flushes it before the next run reads the file.
        for (std::uintmax_t n = 0; n < config::JOURNAL_KEPT_BYTES; n += 2) pad << "x\n";
    }
    server.add_font("Five.ttf", test_support::font_bytes("five"));
    ASSERT_TRUE(run().ok());
    EXPECT_FALSE(std::filesystem::exists(journal));
    // Four.ttf was known only from the journal that was padded with unreadable lines. Finding it
    // here shows that the save took over the good notes before the journal was deleted.
    EXPECT_EQ(names(), (std::set<std::string>{"Two.ttf", "Three.ttf", "Four.ttf", "Five.ttf"}));
}

TEST_F(SyncRun, FontsNamedWithoutAFontExtensionAreInstalledOnceAndNotWrittenAgain) {
    connect();
    server.add_font("Grotesk", test_support::font_bytes("grotesk"));
    server.add_font("Serif.ttf ", test_support::font_bytes("serif"));
    auto first = run();
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->installed, 2u);
    auto files = font_files();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(files.count("Grotesk.ttf"));
    // The trailing space turns into a hyphen, which gives "Serif.ttf-". That no longer ends in a
    // font extension, so ".ttf" is added.
    EXPECT_TRUE(files.count("Serif.ttf-.ttf"));

    // The first run's notes give the list: it is not written.
    auto data = std::filesystem::path(getenv("CDV_DESKTOP_DATA_DIR"));
    EXPECT_TRUE(std::filesystem::exists(data / "managed-fonts.journal"));
    EXPECT_FALSE(std::filesystem::exists(data / "managed-fonts.json"));
    server.clear_log();
    auto second = run();
    ASSERT_TRUE(second.ok()) << second.error().message;
    // Neither name on disk equals its catalog name. A run that looked for fonts by catalog name
    // would find both missing and install them again at every sync.
    EXPECT_EQ(second->installed + second->removed + second->failed, 0u);
    EXPECT_EQ(server.request_counts(), (Counts{{"fonts.page", 1}, {"devices.check-in", 1}}));
    // A run that notes nothing folds the waiting journal; after it, nothing is written again.
    EXPECT_FALSE(std::filesystem::exists(data / "managed-fonts.journal"));
    struct stat before {};
    ASSERT_EQ(::stat((data / "managed-fonts.json").c_str(), &before), 0);
    ASSERT_TRUE(run().ok());
    struct stat after {};
    ASSERT_EQ(::stat((data / "managed-fonts.json").c_str(), &after), 0);
    // Replacing a file by renaming a new one over it gives it another inode, even when the
    // contents are the same. An equal inode and size therefore show that the list was left alone,
    // which comparing the text could not.
    EXPECT_EQ(std::tie(after.st_ino, after.st_size), std::tie(before.st_ino, before.st_size));
    EXPECT_FALSE(std::filesystem::exists(data / "managed-fonts.journal"));
    EXPECT_EQ(manifest().size(), 2u);
}

TEST_F(SyncRun, AUsersOwnFileUnderAnInstalledNameIsKeptWhenTheFontLeavesTheCatalog) {
    connect();
    auto shared = server.add_font("Shared.ttf", test_support::font_bytes("shared"));
    auto ours = server.add_font("Ours.ttf", test_support::font_bytes("ours"));
    ASSERT_TRUE(run().ok());
    ASSERT_EQ(manifest().size(), 2u);
    // The user installs a newer font of the same name over the program's copy.
    const std::string users = test_support::font_bytes("the user's newer version");
    // Overwrites the file in place under its recorded path, so path and manifest entry still agree
    // and only the hash of the contents tells that the file is no longer the program's.
    std::ofstream(font_dir / "Shared.ttf", std::ios::binary | std::ios::trunc) << users;
    server.remove_font(shared.id);
    server.remove_font(ours.id);

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->removed, 1u);
    EXPECT_EQ(result->failed, 0u);
    EXPECT_EQ(font_files(), (std::map<std::string, std::string>{{"Shared.ttf", users}}));
    // The entry of the kept file goes as well. The program gives up its claim on Shared.ttf, so
    // later runs have no reason to touch it or to warn about it again.
    EXPECT_TRUE(manifest().empty());
    std::string log = log_text();
    const std::string warning = "Shared.ttf left the catalog but was not removed";
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    // The second search starts one character past the first hit, so npos here means that the
    // warning was logged exactly once.
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos);
}

TEST_F(SyncRun, TheUploadFollowsTheWriteOnceProtocolOrDoesNotSendTheBytes) {
    struct Case {
        std::string name;
        std::string reply_tail;  // the register reply after its "font" member
        std::uint64_t uploaded, skipped, failed;
        std::optional<std::string> message;
    };
    const std::string url = server.storage_url() + "/upload/00";
    // HTTP header names ignore letter case, but the register reply is held to the exact key
    // "If-None-Match", so the lower-case variant is refused like an unknown protocol. A refused
    // font counts as both skipped and failed; one stored already counts as skipped only.
    const std::vector<Case> cases = {
        {"stored already", R"("uploadRequired":false})", 0, 1, 0, std::nullopt},
        {"precondition in another letter case",
         R"("uploadRequired":true,"uploadUrl":")" + url +
             R"(","uploadProtocol":"write-once-v1","uploadHeaders":{"if-none-match":"*"}})",
         0, 1, 1, "The server requires an update before this font can be uploaded safely."},
        {"another protocol",
         R"("uploadRequired":true,"uploadUrl":")" + url + R"(","uploadProtocol":"put-v0","uploadHeaders":{"If-None-Match":"*"}})",
         0, 1, 1, "The server requires an update before this font can be uploaded safely."},
        {"no URL", R"("uploadRequired":true,"uploadProtocol":"write-once-v1","uploadHeaders":{"If-None-Match":"*"}})", 0, 1,
         1, "Cindral did not provide a font upload URL."},
    };
    connect();
    const std::string bytes = test_support::font_bytes("mine");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(font_dir);
        std::string mine = put_font("Mine.ttf", "mine");
        change([&](config::AppConfig& cfg) {
            cfg.selected_local_font_hashes = {mine};
            // The cases use the same bytes and so the same hash. Each must start with the font
            // unknown online, or the run could pass it over and never register it.
            cfg.remote_font_hashes.clear();
        });
        server.clear_log();
        // Builds the reply up to the end of the "font" object. The case's tail adds the remaining
        // members and the brace that closes the whole reply.
        server.fault(Fault::on("POST", "/api/sync/v1/fonts")
                         .status(200, R"({"font":{"id":"4d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f","sha256":")" + mine +
                                          R"(","fileName":"Mine.ttf","sizeBytes":)" + std::to_string(bytes.size()) +
                                          "}," + c.reply_tail));
        auto result = run();
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result->uploaded, c.uploaded);
        EXPECT_EQ(result->skipped, c.skipped);
        EXPECT_EQ(result->failed, c.failed);
        // The reply is checked before anything is sent, so a refusal leaves no trace at the
        // storage host.
        EXPECT_TRUE(server.storage_requests().empty());
        auto stored_config = stored();
        EXPECT_EQ(stored_config.last_error, c.message ? std::optional("Mine.ttf: " + *c.message) : std::nullopt);
        // Only a font the server holds leaves the selection.
        EXPECT_EQ(stored_config.selected_local_font_hashes.count(mine), c.message ? 1u : 0u);
    }
}

TEST_F(SyncRun, BytesTheStoreAlreadyHoldsAnswer412AndTheUploadStillCompletes) {
    connect();
    std::string mine = put_font("Mine.ttf", "mine");
    change([&](config::AppConfig& c) { c.selected_local_font_hashes = {mine}; });
    // Another computer's upload of the same bytes reached the store first.
    server.put_blob("fonts/" + mine, test_support::font_bytes("mine"));

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->uploaded, 1u);
    auto counts = server.request_counts();
    EXPECT_EQ(counts["storage.upload"], 1u);
    // The 412 is taken as proof that the bytes are there. The run goes on to the completing call
    // without sending them again, because only that call marks the font as uploaded.
    EXPECT_EQ(counts["fonts.complete"], 1u);
    ASSERT_EQ(server.fonts().size(), 1u);
    EXPECT_TRUE(server.fonts()[0].uploaded);
}

TEST_F(SyncRun, RateLimitsWaitTheServersRetryAfterAtMost90sOr30sWithoutOne) {
    connect();
    std::string mine = put_font("Mine.ttf", "mine");
    change([&](config::AppConfig& c) { c.selected_local_font_hashes = {mine}; });
    // Faults are used up in order, one per request. The first register is told 120 seconds and
    // waits the maximum of 90, the second gets no Retry-After and waits 30, and the third reaches
    // the real handler and succeeds.
    server.fault(Fault::on("POST", "/api/sync/v1/fonts").status(429, rate_limited_body()).retry_after("120"));
    server.fault(Fault::on("POST", "/api/sync/v1/fonts").status(429, rate_limited_body()));

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_THAT(sleeps, ElementsAre(90s, 30s));
    EXPECT_EQ(result->uploaded, 1u);
    ASSERT_GE(events.fonts.size(), 2u);
    // Entry 0 is the Uploading event, so the first wait is entry 1. It reports the 90 seconds
    // really waited, not the 120 the server asked for.
    EXPECT_EQ(events.fonts[1].status, sync_engine::FontStatus::Waiting);
    EXPECT_EQ(events.fonts[1].message, "Cindral limits how fast fonts upload. Resuming shortly.");
    EXPECT_EQ(events.fonts[1].resume_in_seconds, 90u);
    EXPECT_EQ(events.fonts.back().status, sync_engine::FontStatus::Uploaded);
    // The waits repeat the font's own event, never its progress step.
    EXPECT_EQ(std::count(events.kinds.begin(), events.kinds.end(), "progress:uploading"), 1);
}

TEST_F(SyncRun, AnImportLargerThanTheServersBurstCompletesAfterWaiting) {
    connect();
    std::set<std::string> selected;
    for (int i = 0; i < 5; ++i) selected.insert(put_font("F" + std::to_string(i) + ".ttf", std::to_string(i)));
    change([&](config::AppConfig& c) { c.selected_local_font_hashes = selected; });
    server.set_register_rate_limit(2, "3");

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->uploaded, 5u);
    EXPECT_THAT(sleeps, ElementsAre(3s, 3s));
    // Five fonts with a burst of two: two registers pass, the third is limited and waits 3 s, two
    // more pass, another is limited and waits, and the last one passes. That makes 5 accepted and
    // 2 refused, 7 in all, with two sleeps.
    EXPECT_EQ(server.request_counts()["fonts.register"], 7u);
    EXPECT_EQ(server.request_counts()["storage.upload"], 5u);
    EXPECT_EQ(server.fonts().size(), 5u);
    EXPECT_TRUE(stored().selected_local_font_hashes.empty());
}

TEST_F(SyncRun, The31stRateLimitEndsTheUploadsWithThePausedImportNotice) {
    connect();
    server.add_font("Remote.ttf", test_support::font_bytes("remote"));
    std::string a = put_font("A.ttf", "a");
    std::string b = put_font("B.ttf", "b");
    change([&](config::AppConfig& c) { c.selected_local_font_hashes = {a, b}; });
    server.fault(Fault::on("POST", "/api/sync/v1/fonts").status(429, rate_limited_body()).times(-1));

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    // Every register is refused, so the first font alone uses up the whole allowance: 30 refusals
    // are each followed by a wait, and the 31st ends the uploads without one.
    EXPECT_EQ(sleeps.size(), 30u);
    EXPECT_EQ(server.request_counts()["fonts.register"], 31u);  // the second font is never tried
    EXPECT_EQ(result->installed, 1u);                            // the rest of the run goes on
    EXPECT_EQ(result->failed, 0u);
    auto c = stored();
    EXPECT_EQ(c.last_error,
              "Cindral paused this large import. The remaining fonts will continue during the next automatic sync.");
    // Both fonts stay selected, the one that was tried and the one that was not, so the next sync
    // picks them up without the user choosing them again.
    EXPECT_EQ(c.selected_local_font_hashes.size(), 2u);
}

TEST_F(SyncRun, APlanLimitEndsTheUploadsAndBecomesTheNotice) {
    connect();
    server.add_font("Remote.ttf", test_support::font_bytes("remote"));
    // Remote.ttf already fills the plan's single place, so the first register is refused. The
    // limit holds for the whole account and would refuse the second font too, so that one is not
    // asked for.
    server.set_entitlements(fake::Entitlements{.max_fonts = 1});
    std::string a = put_font("A.ttf", "a");
    std::string b = put_font("B.ttf", "b");
    change([&](config::AppConfig& c) { c.selected_local_font_hashes = {a, b}; });

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(server.request_counts()["fonts.register"], 1u);
    EXPECT_EQ(result->installed, 1u);
    EXPECT_EQ(result->failed + result->skipped, 0u);
    auto c = stored();
    EXPECT_EQ(c.last_error, "Your plan supports up to 1 fonts.");
    // The refusal concerns the plan and not a particular file, so it is shown as the run's notice
    // and listed against no font.
    EXPECT_TRUE(c.recent_font_errors.empty());
    EXPECT_EQ(c.entitlements.max_fonts, 1u);
}

TEST_F(SyncRun, AFontOverThePerFileLimitIsNeverRegistered) {
    connect();
    std::string big = put_font("Big.ttf", "big");
    change([&](config::AppConfig& c) {
        c.selected_local_font_hashes = {big};
        // Uploads come before the catalog is read, so the size is judged by the limit stored in
        // config.json. 100000 bytes is well below a megabyte, and the message still says 1 MB, not
        // 0.
        c.entitlements.max_font_file_bytes = 100000;
    });

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->skipped, 1u);
    EXPECT_EQ(result->failed, 1u);
    EXPECT_EQ(server.request_counts()["fonts.register"], 0u);
    const std::string message = "Big.ttf is larger than the 1 MB per-file limit.";
    EXPECT_EQ(events.fonts.back().message, message);
    auto c = stored();
    ASSERT_EQ(c.recent_font_errors.size(), 1u);
    EXPECT_EQ(c.recent_font_errors[0].message, message);
    EXPECT_EQ(c.recent_font_errors[0].operation, config::FontOperation::Upload);
    EXPECT_TRUE(c.selected_local_font_hashes.count(big));
}

TEST_F(SyncRun, AFileRewrittenBetweenScanAndUploadIsNotUploadedUntilTheNextSync) {
    connect();
    std::string before = put_font("Mine.ttf", "before");
    change([&](config::AppConfig& c) { c.sync_all_fonts = true; });

    // The observer hears "uploading" after the scan and before the file is read.
    auto result = sync_engine::run_sync_observed(SyncTrigger::Manual, [&](const sync_engine::SyncEvent& e) {
        auto* f = std::get_if<sync_engine::SyncEvent::Font>(&e.value);
        // Rewrites the file from within the run. The new text is longer, so the size changes too,
        // and the bytes to be read no longer match the hash the scan gave.
        if (f && f->progress.status == sync_engine::FontStatus::Uploading) put_font("Mine.ttf", "after, and longer");
    });
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->uploaded, 0u);
    EXPECT_EQ(result->failed, 1u);
    EXPECT_EQ(server.request_counts()["storage.upload"], 0u);
    EXPECT_FALSE(server.blob("fonts/" + before));
    auto c = stored();
    EXPECT_EQ(c.last_error, "Mine.ttf: The file changed after it was scanned; it will be uploaded at the next sync.");

    auto next = run();
    ASSERT_TRUE(next.ok()) << next.error().message;
    // The next scan sees the file under its new hash. It is uploaded without being chosen again
    // because sync_all_fonts is on; a selection would still name the old hash.
    EXPECT_EQ(next->uploaded, 1u);
    std::string after = fake::sha256_hex(test_support::font_bytes("after, and longer"));
    EXPECT_EQ(server.blob("fonts/" + after), test_support::font_bytes("after, and longer"));
    EXPECT_FALSE(stored().last_error);
}

TEST_F(SyncRun, ARevokedCredentialDisconnectsInsteadOfCountingAFailure) {
    auto device = connect();
    server.revoke(device.id);

    auto result = run(SyncTrigger::Auto);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().http_status, 401);
    auto c = stored();
    // A 401 means the credential will not work again, so the run forgets the device and its token
    // and leaves a notice. No retry is planned, since another attempt could not succeed without
    // connecting again.
    EXPECT_FALSE(c.device_id);
    EXPECT_EQ(c.connection_notice, std::string(sync_engine::REVOKED_NOTICE));
    EXPECT_EQ(c.sync_failures, 0u);
    EXPECT_FALSE(c.next_retry_at);
    EXPECT_FALSE(token());
}

TEST_F(SyncRun, APausedAccountWaits15MinutesWithoutCountingAFailure) {
    auto device = connect();
    change([](config::AppConfig& c) {
        c.sync_failures = 2;
        c.last_error = "Old problem.";
    });
    server.set_sync_enabled(device.id, false);

    auto result = run(SyncTrigger::Auto);
    ASSERT_FALSE(result.ok());
    auto c = stored();
    EXPECT_TRUE(c.sync_paused);
    EXPECT_FALSE(c.last_error);
    // The wait is fixed and does not depend on sync_failures, which keeps its value of 2. The old
    // error is cleared because the pause, not that problem, is now the reason nothing syncs.
    EXPECT_EQ(c.next_retry_at, clock + 15min);
    EXPECT_EQ(c.sync_failures, 2u);
}

TEST_F(SyncRun, ARunWhileTheGateIsHeldAnswersAlreadyRunningAndSendsNothing) {
    connect();
    auto gate = sync_engine::SyncGate::try_take();
    ASSERT_TRUE(gate);
    const std::string before = config_text();

    auto result = run();
    ASSERT_TRUE(result.ok());
    // A busy gate is not an error: the result is ok, with only already_running set. Callers that
    // need to know whether a sync took place must look at that flag.
    EXPECT_EQ(*result, (sync_engine::SyncReport{.already_running = true}));
    EXPECT_TRUE(events.kinds.empty());
    EXPECT_TRUE(server.requests().empty());
    // The whole text is compared, so even a changed time stamp or retry count would show.
    EXPECT_EQ(config_text(), before);
    gate->release();
    EXPECT_TRUE(run().ok());
}

TEST_F(SyncRun, EventsArriveInPhaseOrderAndFinishedSeesTheFlagFree) {
    connect();
    server.add_font("Remote.ttf", test_support::font_bytes("remote"));
    std::string mine = put_font("Mine.ttf", "mine");
    change([&](config::AppConfig& c) { c.selected_local_font_hashes = {mine}; });

    ASSERT_TRUE(run().ok());
    EXPECT_THAT(events.kinds, ElementsAre("started", "progress:scanning", "progress:uploading", "font:uploading",
                                          "font:uploaded", "progress:checking", "progress:downloading",
                                          "progress:finishing", "finished"));
    // This was noted by the observer while it handled "finished". The flag must already be down by
    // then, or a listener that updates its state on that event would still show a sync in
    // progress.
    EXPECT_FALSE(events.syncing_at_finish);
    EXPECT_FALSE(sync_engine::SYNCING.load());
}

TEST_F(SyncRun, AnUnpairedComputerIsToldToConnectAndNothingIsRecorded) {
    auto result = run(SyncTrigger::Manual);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Connect this computer to Cindral before syncing.");
    EXPECT_EQ(result.error().code, "not_connected");
    // The missing connection is found after the run has started, so listeners still get a matching
    // pair of events, with no phase in between.
    EXPECT_THAT(events.kinds, ElementsAre("started", "finished"));
    EXPECT_EQ(stored().sync_failures, 0u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncRun, AnExceptionInsideTheRunBecomesItsErrorAndAThrowingObserverIsIgnored) {
    connect();
    change([](config::AppConfig& c) { c.sync_graphics = true; });
    // Stands in for the graphics step, which is reached because sync_graphics was switched on
    // above. It throws where a Result is expected, so the run itself has to turn the exception
    // into an error.
    sync_engine::install_library_runs({.sync_graphics = [](auto&&...) -> sync_engine::Result<graphics::GraphicsOutcome> {
        throw std::runtime_error("boom");
    }});
    int calls = 0;
    auto result = sync_engine::run_sync_observed(SyncTrigger::Auto, [&](const sync_engine::SyncEvent&) {
        ++calls;
        throw std::logic_error("observer failed");
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "The sync stopped because of an internal error: boom");
    EXPECT_FALSE(sync_engine::SYNCING.load());
    EXPECT_GE(calls, 2);  // Started, the phases, Finished: every one delivered despite the throws
    auto c = stored();
    // The internal error is recorded like any failed run. The observer's exceptions are not: the
    // stored text speaks of "boom" and not of the observer.
    EXPECT_EQ(c.sync_failures, 1u);
    EXPECT_EQ(c.last_error, result.error().message);
}

TEST_F(SyncRun, ACatalogThatKeepsChangingEndsTheRunQuietlyAfterFiveAttempts) {
    connect();
    server.add_font("Remote.ttf", test_support::font_bytes("remote"));
    server.fault(Fault::on("GET", "/api/sync/v1/fonts")
                     .status(409, R"({"error":"The listing changed.","code":"catalog_changed"})")
                     .times(5));

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, sync_engine::SyncReport{});
    // Five attempts have four waits between them, each twice the one before. After the fifth
    // refusal the run ends without a further wait.
    EXPECT_THAT(sleeps, ElementsAre(500ms, 1000ms, 2000ms, 4000ms));
    EXPECT_TRUE(font_files().empty());
    // The result is ok but empty, and no sync time is stored, so the run does not pass for a
    // completed sync.
    EXPECT_FALSE(stored().last_sync_at);
    EXPECT_EQ(server.request_counts()["devices.check-in"], 0u);
}

TEST_F(SyncRun, ACatalogThatCannotBeReadWhollyRemovesNothing) {
    struct Case {
        std::string name;
        std::function<std::string(const std::string& snapshot, const std::string& first_id)> second_page;
        std::string message;
    };
    const std::string ent =
        R"("entitlements":{"tier":"pro","maxFonts":9,"maxDesktopDevices":5,"maxFontFileBytes":52428800,"storageMB":500})";
    std::vector<Case> cases = {
        {"incomplete",
         [&](const std::string& snap, const std::string&) {
             return R"({"fonts":[],)" + ent + R"(,"snapshot":")" + snap + R"(","nextCursor":null,"complete":false})";
         },
         "The server returned an incomplete font catalog. No fonts were removed."},
        {"cursor repeated",
         [&](const std::string& snap, const std::string& first) {
             // Hands back the first font's id as the next cursor. Following it would lead round
             // the same pages without end, so the repetition has to be noticed.
             return R"({"fonts":[],)" + ent + R"(,"snapshot":")" + snap + R"(","nextCursor":")" + first +
                    R"(","complete":true})";
         },
         "Font catalog pagination is inconsistent. Retry synchronization."},
    };
    auto device = connect();
    auto kept = server.add_font("Kept.ttf", test_support::font_bytes("kept"));
    server.add_font("Second.ttf", test_support::font_bytes("second"));
    ASSERT_TRUE(run().ok());
    ASSERT_EQ(manifest().size(), 2u);
    // Set only after both fonts are installed. From here each listing needs a second page, which
    // is where the faults wait.
    server.set_page_size_limit(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        // The first page answers as usual; the second is the broken one.
        server.fault(Fault::on("GET", "/api/sync/v1/fonts"));
        // The page carries the server's current snapshot, so it is refused for the defect under
        // test and not because the catalog seems to have changed. Its empty font list would make
        // Second.ttf look removed if it were believed.
        server.fault(Fault::on("GET", "/api/sync/v1/fonts").status(200, c.second_page(server.snapshot(), kept.id)));
        auto result = run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(manifest().size(), 2u);
        EXPECT_EQ(font_files().size(), 2u);
    }
    (void)device;
}

TEST_F(SyncRun, ThreeNetworkFailuresInARowStopTheInstallsAndAnotherFailureResetsTheCount) {
    enum Download { Drop, Error500, Fine };
    struct Case {
        std::string name;
        std::vector<Download> downloads;  // per catalog font, in install order
        bool run_fails;
        std::uint64_t failed;
    };
    // Counting network failures in a row: the drops give 1, 2, 3 and stop the run, so the fourth
    // font is never tried and 3 fail. With the 500 they give 1, 0, 1, 2, so the run reaches the
    // end and all 4 fail.
    std::vector<Case> cases = {
        {"three drops", {Drop, Drop, Drop, Fine}, true, 3},
        {"a 500 in between", {Drop, Error500, Drop, Drop}, false, 4},
    };
    auto device = connect();
    std::vector<fake::Font> fonts;
    for (int i = 0; i < 4; ++i)
        fonts.push_back(server.add_font("F" + std::to_string(i) + ".ttf", test_support::font_bytes(std::to_string(i))));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        for (std::size_t i = 0; i < fonts.size(); ++i) {
            // Each fault is tied to one font's bytes by its hash and never runs out, so a repeated
            // request would meet the same failure.
            auto fault = Fault::on("GET", "/blob/fonts/" + fonts[i].sha256, fake::Host::Storage).times(-1);
            if (c.downloads[i] == Drop) server.fault(fault.drop());
            if (c.downloads[i] == Error500) server.fault(fault.status(500, "oops", "text/plain"));
        }
        auto result = run(SyncTrigger::Auto);
        EXPECT_EQ(result.ok(), !c.run_fails);
        if (result.ok()) { EXPECT_EQ(result->failed, c.failed); }
        // Either way the install problems reach config.json, and the fourth font is not tried
        // after the third network failure.
        EXPECT_EQ(stored().recent_font_errors.size(), c.failed);
        EXPECT_TRUE(font_files().empty());
        // The stored errors outlast a run. Clearing them lets the next case count only its own.
        change([](config::AppConfig& cfg) { cfg.recent_font_errors.clear(); });
    }
    EXPECT_EQ(last_check_in(device.id)["fontResults"].size(), 4u);
}

// While a font is checked and placed the next ones download, up to two ahead: when the run turns
// to a font, the service has been asked for it and the one after, never more. The requests stay
// one at a time in the plan's order, each font's link before its bytes.
TEST_F(SyncRun, TheNextFontDownloadsWhileThisOneIsPlaced) {
    (void)connect();
    std::map<std::string, std::string> id_of_sha;
    constexpr std::size_t FONTS = 4;
    for (std::size_t i = 0; i < FONTS; ++i) {
        auto font = server.add_font("F" + std::to_string(i) + ".ttf", test_support::font_bytes(std::to_string(i)));
        id_of_sha[font.sha256] = font.id;
    }
    std::vector<std::size_t> asked_at_turn;
    auto result = sync_engine::run_sync_observed(SyncTrigger::Manual, [&](const sync_engine::SyncEvent& e) {
        auto* p = std::get_if<sync_engine::SyncEvent::Progress>(&e.value);
        if (p == nullptr || p->phase != "downloading" || p->done == 0) return;
        // Without the overlap nothing more is asked while the run waits here.
        const std::size_t ahead = std::min<std::size_t>(p->done + 2, FONTS);
        // The deadline turns a missing overlap into a wrong count instead of a test that hangs.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server.storage_requests().size() < ahead && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        asked_at_turn.push_back(server.storage_requests().size());
    });
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->installed, FONTS);
    EXPECT_THAT(asked_at_turn, ElementsAre(3u, 4u, 4u));

    std::vector<std::string> order;
    for (const auto& r : server.requests()) {
        // The prefix is 19 characters long and the id after it is a 36-character UUID. Its closing
        // slash leaves out the catalog listing, whose path has no id. Blob paths carry the hash
        // instead, from character 12, so it is mapped back to the id.
        if (r.path.starts_with("/api/sync/v1/fonts/")) order.push_back("link " + r.path.substr(19, 36));
        if (r.path.starts_with("/blob/fonts/")) order.push_back("bytes " + id_of_sha[r.path.substr(12)]);
    }
    ASSERT_EQ(order.size(), 2 * FONTS);
    // Walks the log in pairs. Strict alternation shows that downloading ahead never has two fonts'
    // requests interleaved.
    for (std::size_t i = 0; i < order.size(); i += 2) {
        EXPECT_TRUE(order[i].starts_with("link "));
        EXPECT_EQ(order[i + 1], "bytes " + order[i].substr(5));
    }
}

// A failed download asks for nothing more until the run turns to the next font: a failure that
// stops the run leaves the fonts after it unasked; one that does not, goes on in the plan's order.
struct FailedDownload {
    const char* name;
    int status;
    std::string body;
    bool stops;
};
// GoogleTest finds this overload by argument type and prints the row's name in its messages, not
// the raw bytes of the struct.
void PrintTo(const FailedDownload& c, std::ostream* os) { *os << c.name; }
class AfterAFailedDownload : public SyncRun, public ::testing::WithParamInterface<FailedDownload> {};

TEST_P(AfterAFailedDownload, NothingMoreIsAskedUntilTheRunGoesOn) {
    const FailedDownload& c = GetParam();
    (void)connect();
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(server.add_font("F" + std::to_string(i) + ".ttf", test_support::font_bytes(std::to_string(i))).id);
    // Fails the link request of the second font, so one font is complete before the failure and
    // two are left to show whether anything was asked too early.
    server.fault(Fault::on("GET", "/api/sync/v1/fonts/" + ids[1] + "/download").status(c.status, c.body));
    (void)run();
    std::vector<std::string> asked;
    for (const auto& r : server.requests())
        if (r.path.starts_with("/api/sync/v1/fonts/") && r.path.ends_with("/download")) asked.push_back(r.path.substr(19, 36));
    // A stopping failure leaves exactly two link requests: the third font was next in line but had
    // not been asked for. After the 403 all four are asked, and only the refused one is missing on
    // disk.
    EXPECT_EQ(asked, c.stops ? std::vector<std::string>({ids[0], ids[1]}) : ids);
    EXPECT_EQ(font_files().size(), c.stops ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AfterAFailedDownload,
    ::testing::Values(FailedDownload{"Revoked", 401, R"({"error":"Unauthorized","code":"unauthorized"})", true},
                      FailedDownload{"RateLimited", 429, rate_limited_body(), true},
                      FailedDownload{"Refused", 403, R"({"error":"Not yours","code":"forbidden"})", false}),
    [](const ::testing::TestParamInfo<FailedDownload>& info) { return std::string(info.param.name); });

// Fonts whose bytes were checked as they downloaded ahead: bytes that are not the catalog's and a
// font that does not load are each refused with their own text, neither placed nor recorded.
TEST_F(SyncRun, FontsCheckedAsTheyDownloadAheadAreRefusedWhenTheirBytesAreBad) {
    (void)connect();
    auto good = server.add_font("Good.ttf", test_support::font_bytes("good"));
    auto altered = server.add_font("Altered.ttf", test_support::font_bytes("altered"));
    server.add_font("Junk.ttf", "not a font, though the catalog says it is");
    auto last = server.add_font("Last.ttf", test_support::font_bytes("last"));
    // The replacement is a font that would load, so only its hash gives it away. Junk.ttf is the
    // reverse: its bytes match the catalog's hash, but they are not a font. Each fault therefore
    // reaches its own check.
    server.fault(Fault::on("GET", "/blob/fonts/" + altered.sha256, fake::Host::Storage)
                     .status(200, test_support::font_bytes("something else"), "font/ttf"));
    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->installed, 2u);
    EXPECT_EQ(result->failed, 2u);
    EXPECT_EQ(font_files(), (std::map<std::string, std::string>{{"Good.ttf", test_support::font_bytes("good")},
                                                                {"Last.ttf", test_support::font_bytes("last")}}));
    std::set<std::string> recorded;
    for (const auto& m : manifest()) recorded.insert(m.sha256);
    EXPECT_EQ(recorded, (std::set<std::string>{good.sha256, last.sha256}));
    std::map<std::string, std::string> errors;
    for (const auto& e : stored().recent_font_errors) errors[e.file_name] = e.message;
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors["Altered.ttf"], "Altered.ttf failed integrity verification.");
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
    // loader's own reason follows the colon and is left open.
    EXPECT_EQ(errors["Junk.ttf"].rfind("Linux could not load " + (font_dir / "Junk.ttf").string() + ": ", 0), 0u)
        << errors["Junk.ttf"];
}

// Out of threads: the next font is not downloaded ahead but in its turn, and all are installed.
TEST_F(SyncRun, WithoutAThreadForTheNextDownloadEachFontDownloadsInItsTurn) {
    (void)connect();
    for (int i = 0; i < 2; ++i)
        server.add_font("F" + std::to_string(i) + ".ttf", test_support::font_bytes(std::to_string(i)));
    // Left empty if the progress step never comes, which the last check would tell apart from a
    // count of zero.
    std::optional<std::size_t> asked_at_second_turn;
    util::test_hooks::fail_thread_starts(1);
    auto result = sync_engine::run_sync_observed(SyncTrigger::Manual, [&](const sync_engine::SyncEvent& e) {
        auto* p = std::get_if<sync_engine::SyncEvent::Progress>(&e.value);
        if (p == nullptr || p->phase != "downloading" || p->done != 1) return;
        // The run's own thread, held here, is the only one that downloads: what it asked so far is
        // all there is.
        asked_at_second_turn = server.storage_requests().size();
    });
    // Restored before the first ASSERT, which could leave the test early with thread starts still
    // failing.
    util::test_hooks::fail_thread_starts(0);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->installed, 2u);
    // One request, for the first font's bytes. Had the second font been fetched ahead, its request
    // could already be in the log here.
    EXPECT_EQ(asked_at_second_turn, 1u);
}

TEST_F(SyncRun, ADownloadOutsideTheSizeLimitIsRefusedBeforeAnyRequest) {
    auto device = connect();
    auto client = api::ApiClient::with_timeouts(server.base_url(), device.token, api::SYNC_TIMEOUTS);
    ASSERT_TRUE(client.ok());
    // A size of zero is refused although it is below the limit, and a size one byte over is
    // refused too. Both give the same message, which names only the limit.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{0, 52428800}, {1000001, 1000000}};
    for (auto [size, limit] : cases) {
        api::RemoteFont font{"5d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f", std::string(64, 'a'), "X.ttf", size};
        auto bytes = sync_engine::download_font(*client, font, limit);
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(bytes.error().message, "Remote font exceeds the supported size limit of " +
                                             std::to_string(sync_engine::limit_in_mb(limit)) + " MB.");
    }
    EXPECT_EQ(sync_engine::limit_in_mb(52428800), 50u);
    // 52428800 is exactly 50 times 1048576, while 1000000 is a little less than one such megabyte
    // and is still shown as 1.
    EXPECT_EQ(sync_engine::limit_in_mb(1000000), 1u);
    // A limit of 0 falls back to 52428800, and a larger limit is cut down to it, so that value is
    // the ceiling. A smaller one is used as it is.
    EXPECT_EQ(sync_engine::font_limit(0), 52428800u);
    EXPECT_EQ(sync_engine::font_limit(100000000), 52428800u);
    EXPECT_EQ(sync_engine::font_limit(1000000), 1000000u);
    EXPECT_TRUE(server.requests().empty());
}
