// The application snapshot: every key in its order on a fixture, the repairs a build makes to
// config.json, the merged problem list, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "commands/snapshot.h"
#include "account/pairing.h"
#include "commands_fixture.h"
#include "sync/failure_record.h"
#include "sync/gate.h"
#include "util/time.h"

namespace cs = credentials::store;

namespace {

// The parse result is dereferenced without a check, so each literal passed here must be a valid
// RFC 3339 time. Fractions and offsets such as +02:00 are used below.
util::TimePoint at(const char* text) { return *util::parse_rfc3339(text); }

// The message is the same in each entry, so the tests tell entries apart by file name and time
// alone.
config::FontError problem(config::FontOperation op, std::string file, const char* when) {
    return config::FontError{op, std::move(file), "Could not finish.", at(when)};
}

// Goes through the app_snapshot command and its JSON text. Tests that must fix the clock call
// commands::build_snapshot(now) instead.
class Snapshot : public test_support::FontFolderTest {
protected:
    // The variable must be set: a path cannot be built from the null pointer getenv would return
    // otherwise.
    std::filesystem::path data() const { return std::getenv("CDV_DESKTOP_DATA_DIR"); }
    // A failed command is a non-fatal failure and yields a null value. The test then runs on, and
    // indexing that value gives null instead of crashing. The ordered type keeps the keys as the
    // command wrote them.
    nlohmann::ordered_json snapshot() {
        auto answer = run("app_snapshot");
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? nlohmann::ordered_json::parse(answer.text) : nlohmann::ordered_json();
    }
};

}  // namespace

TEST(SnapshotAssembly, EveryKeyInOrderFromAFixture) {
    // Platform, version and launchAtLogin are not set here, yet the expected text names them, so a
    // change of the program's version has to be made in that text too.
    commands::Gathered g;
    config::AppConfig& c = g.config;
    c.device_id = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
    c.device_name = "Laser room";
    c.server_url = "https://cindral.example";
    c.auto_sync = false;
    c.sync_all_fonts = true;
    c.sync_paused = true;
    c.connection_notice = "Notice.";
    c.last_sync_at = at("2026-03-02T09:41:00Z");
    c.last_error = "Offline.";
    c.sync_failures = 2;
    // The half second comes out as ".500Z", while times on a whole second are written without a
    // fraction.
    c.next_retry_at = at("2026-03-02T10:30:00.5Z");
    c.recent_font_errors = {problem(config::FontOperation::Upload, "A.otf", "2026-03-02T09:00:00Z")};
    c.remote_font_count = 7;
    c.entitlements = {"pro", 10, 3, 1000, 512};
    c.adapters = {{"fonts", true, std::nullopt}, {"graphics", false, "No folder."}};
    c.pending_pairing = config::PendingPairing{"0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11", "KX7P-42QD",
                                               "https://cindral.example/pair", at("2030-01-01T00:00:00Z")};
    c.sync_graphics = false;
    c.remote_graphic_count = 4;
    // The snapshot carries no ids, only how many there are: two here give skippedGraphicCount 2.
    c.skipped_graphic_ids = {"a", "b"};
    c.sync_projects = true;
    c.saved_project_count = 5;
    // Three blank entries are enough: managedFontCount becomes 3 while managedFonts stays empty,
    // so the count does not come from that list.
    g.manifest.resize(3);
    g.token_stored = true;
    g.syncing = true;
    g.feed_available = false;
    // A lone 0xff is not valid UTF-8, and nlohmann's dump throws on it by default. The expected
    // text has U+FFFD (EF BF BD) in its place, so one odd folder name does not cost the whole
    // snapshot.
    g.graphics_folder = std::filesystem::path("/home/u/Cindral\xff");
    g.removed_graphic_count = 6;

    // Compared as text, since comparing parsed objects would not show that a key moved. The EF BF
    // BD bytes stand in an ordinary literal between the raw ones because raw strings do not
    // process escapes.
    EXPECT_EQ(commands::json_text(commands::to_json(commands::assemble(g))),
              R"({"connected":true,"deviceName":"Laser room","platform":"linux","appVersion":"0.3.0",)"
              R"("serverUrl":"https://cindral.example","autoSync":false,"syncAllFonts":true,"launchAtLogin":false,)"
              R"("syncing":true,"syncPaused":true,"connectionNotice":"Notice.","lastSyncAt":"2026-03-02T09:41:00Z",)"
              R"("lastError":"Offline.","syncFailures":2,"retryAt":"2026-03-02T10:30:00.500Z",)"
              R"("recentErrors":[{"operation":"upload","fileName":"A.otf","message":"Could not finish.",)"
              R"("occurredAt":"2026-03-02T09:00:00Z"}],"pendingWrites":[],"changeFeedAvailable":false,)"
              R"("remoteFontCount":7,"localFontCount":0,"managedFontCount":3,"managedFonts":[],)"
              R"("entitlements":{"tier":"pro","maxFonts":10,"maxDesktopDevices":3,"maxFontFileBytes":1000,)"
              R"("storageMB":512},"adapters":[{"kind":"fonts","available":true,"reasonUnavailable":null},)"
              R"({"kind":"graphics","available":false,"reasonUnavailable":"No folder."}],"localFonts":[],)"
              R"("pendingPairing":{"pairingId":"0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11","code":"KX7P-42QD",)"
              R"("verificationUrl":"https://cindral.example/pair","expiresAt":"2030-01-01T00:00:00Z"},)"
              R"("syncGraphics":false,"graphicsFolder":"/home/u/Cindral)"
              "\xEF\xBF\xBD"
              R"(","remoteGraphicCount":4,"skippedGraphicCount":2,"removedGraphicCount":6,"syncProjects":true,)"
              R"("projectsFolder":null,"savedProjectCount":5})");

    // Connected needs both the device id and the token.
    g.token_stored = false;
    EXPECT_FALSE(commands::assemble(g).connected);
    // The token is put back so that the missing device id alone has to turn connected off.
    g.token_stored = true;
    g.config.device_id.reset();
    EXPECT_FALSE(commands::assemble(g).connected);
}

TEST(SnapshotErrors, NewestFirstByParsedTimeEqualTimesKeepFontsGraphicsProjects) {
    config::AppConfig c;
    using Op = config::FontOperation;
    // Z and +00:00 are both UTC, so these two are four hours apart.
    c.recent_font_errors = {problem(Op::Upload, "font-noon", "2026-03-02T12:00:00Z"),
                            problem(Op::Install, "font-early", "2026-03-02T08:00:00+00:00")};
    // Half a second after noon is newer than noon, but as text ".5Z" sorts before "Z", so a
    // comparison of strings would put graphic-half behind the noon entries.
    c.recent_graphic_errors = {problem(Op::Upload, "graphic-half", "2026-03-02T12:00:00.5Z"),
                               problem(Op::Remove, "graphic-noon", "2026-03-02T12:00:00Z")};
    // 13:00+02:00 is 11:00Z: older than noon although its text sorts later.
    c.recent_project_errors = {problem(Op::Install, "project-offset", "2026-03-02T13:00:00+02:00"),
                               problem(Op::Install, "project-new", "2026-03-03T00:00:00Z")};
    std::vector<std::string> order;
    for (const auto& e : commands::recent_errors(c)) order.push_back(e.file_name);
    // The two noon entries tie and keep font before graphic, which needs a stable sort.
    // project-new comes first although it is last in its own list, so the lists cannot be assumed
    // to be sorted already.
    EXPECT_EQ(order, (std::vector<std::string>{"project-new", "graphic-half", "font-noon", "graphic-noon",
                                               "project-offset", "font-early"}));

    // Three lists of 25 give 75: the merge neither cuts the result short nor drops equal entries.
    for (auto* list : {&c.recent_font_errors, &c.recent_graphic_errors, &c.recent_project_errors})
        list->assign(25, problem(Op::Upload, "x", "2026-03-02T12:00:00Z"));
    EXPECT_EQ(commands::recent_errors(c).size(), 75u);
}

TEST_F(Snapshot, AnExpiredRequestLeavesWithItsSecretALaterOneStaysWithoutIt) {
    // One instant serves as both the clock of the build and the base of the expiry, so the
    // boundary is tested exactly and does not depend on how long the test takes.
    const auto now = util::now_utc();
    // A request has two halves, the entry in config.json and the claim secret in the credential
    // store. Both are written anew for each case.
    auto pending = [&](util::TimePoint expires) {
        change([&](config::AppConfig& c) {
            c.pending_pairing = config::PendingPairing{"0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11", "KX7P", "https://x/p", expires};
        });
        ASSERT_TRUE(cs::save_pairing_secret("claim-secret").ok());
    };

    pending(now + std::chrono::seconds(1));
    auto kept = commands::build_snapshot(now);
    ASSERT_TRUE(kept.ok()) << kept.error();
    ASSERT_TRUE(kept->pending_pairing);
    EXPECT_TRUE(stored().pending_pairing);
    EXPECT_EQ(pairing_secret(), "claim-secret");
    auto view = commands::to_json(*kept);
    EXPECT_EQ(view["pendingPairing"].dump(),
              R"({"pairingId":"0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11","code":"KX7P","verificationUrl":"https://x/p",)"
              R"("expiresAt":")" + util::format_rfc3339(now + std::chrono::seconds(1)) + R"("})");

    // An expiry equal to now already counts as expired; one second later, as above, does not.
    pending(now);
    auto expired = commands::build_snapshot(now);
    ASSERT_TRUE(expired.ok()) << expired.error();
    EXPECT_FALSE(expired->pending_pairing);
    EXPECT_FALSE(stored().pending_pairing);
    EXPECT_FALSE(pairing_secret());
}

// A new request started while the snapshot drops an expired one keeps its claim secret: the new
// request waits for the pairing lock until the old secret is gone.
TEST_F(Snapshot, AnExpiredRequestDroppedWhileANewOneStartsKeepsTheNewSecret) {
    const auto now = util::now_utc();
    change([&](config::AppConfig& c) {
        c.pending_pairing = config::PendingPairing{"0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11", "KX7P", "https://x/p", now};
    });
    ASSERT_TRUE(cs::save_pairing_secret("old-secret").ok());

    // Destroying a thread that is still joinable ends the program, so the join below comes before
    // any assertion that could leave the test while it runs.
    std::thread starter;
    std::atomic<bool> started{false};
    // Runs just before the store removes an entry. The joinable check limits it to one start,
    // however often the pairing secret is removed.
    store->before_remove = [&](std::string_view account) {
        if (account != cs::PAIRING_SECRET_ACCOUNT || starter.joinable()) return;
        // The expired request is already gone from config.json; the new one starts now.
        starter = std::thread([&] {
            EXPECT_TRUE(pairing::start_pairing().ok());
            started = true;
        });
        // Goes on once the new request has either finished or queued for the lock. Without the
        // lock it would finish here, and the removal that follows would delete its new secret,
        // which the last check would show. The deadline keeps a stuck start from hanging this
        // loop.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!started && pairing::PENDING_LOCK.waiting() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto snapshot = commands::build_snapshot(now);
    ASSERT_TRUE(starter.joinable());
    // Joined only after the build has returned: inside the hook the join would wait for a thread
    // that itself waits for the lock.
    starter.join();
    // The hook refers to locals of this test, so it must not outlive them.
    store->before_remove = nullptr;
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();

    auto c = stored();
    ASSERT_TRUE(c.pending_pairing);
    ASSERT_TRUE(server.pairing(c.pending_pairing->pairing_id));
    // The fake service knows the secret of the request it issued, so this tells the new secret
    // from the old one as well as from none.
    EXPECT_EQ(pairing_secret(), server.pairing(c.pending_pairing->pairing_id)->secret);
}

TEST_F(Snapshot, AnUnparsableConfigIsRejectedAndLeftAsItWas) {
    ASSERT_TRUE(config::atomic_write_text(data() / "config.json", "{\"autoSync\": tru").ok());
    auto answer = run("app_snapshot");
    EXPECT_FALSE(answer.ok);
    // Only the start is compared, with the full path; the parser's own wording after it is left
    // open.
    EXPECT_TRUE(answer.text.starts_with("Could not parse " + (data() / "config.json").string() + ": "))
        << answer.text;
    // A read that fails must not replace the user's file with defaults.
    EXPECT_EQ(config_text(), "{\"autoSync\": tru");
}

TEST_F(Snapshot, TheCommandReadsTheLoginItemAndTheSyncFlagNotTheStoredPreference) {
    // The stored preference and the login item disagree on purpose, so true can only come from the
    // login item.
    change([](config::AppConfig& c) { c.launch_at_login = false; });
    recorder->login_item = true;
    auto s = snapshot();
    EXPECT_EQ(s["launchAtLogin"], true);
    EXPECT_EQ(s["syncing"], false);
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["platform"], "linux");
    EXPECT_FALSE(s.contains("deviceId"));
    // The same 34 keys as in the fixture above: a key without a value is present as null, not left
    // out.
    EXPECT_EQ(s.size(), 34u);

    auto gate = sync_engine::SyncGate::try_take();  // as an update install would hold it
    ASSERT_TRUE(gate);
    EXPECT_EQ(snapshot()["syncing"], true);
    gate->release();

    connect();
    EXPECT_EQ(snapshot()["connected"], true);
    EXPECT_TRUE(recorder->taken().empty());  // a snapshot announces nothing
}

// A failed run whose record the disk did not take turns the Overview into the problem state:
// lastError, syncFailures and retryAt come from the kept record, and nothing of it is written.
TEST_F(Snapshot, AFailureTheDiskDidNotTakeShowsAsAProblem) {
    connect();
    const auto retry = at("2026-05-01T12:01:00Z");
    // The record is kept under the id of the connected device, so connect() has to come first.
    sync_engine::UNSTORED_FAILURE.keep(*stored().device_id, {"Graphics: Could not save it.", 2, retry, false});
    auto s = snapshot();
    // The record is global to the process, so it is dropped before the checks. The second snapshot
    // below then has only config.json to read.
    sync_engine::UNSTORED_FAILURE.forget();
    EXPECT_EQ(s["lastError"], "Graphics: Could not save it.");
    EXPECT_EQ(s["syncFailures"], 2);
    EXPECT_EQ(s["retryAt"], util::format_rfc3339(retry));
    EXPECT_EQ(stored().sync_failures, 0u);
    EXPECT_FALSE(stored().last_error);

    s = snapshot();
    EXPECT_TRUE(s["lastError"].is_null());
    EXPECT_EQ(s["syncFailures"], 0);
    EXPECT_TRUE(s["retryAt"].is_null());
}

// Local fonts carry their three flags; an installed font is listed apart and does not count as
// present; hashes of fonts no longer here leave the three local sets, written once.
TEST_F(Snapshot, FlagsInstalledFontsAndPruning) {
    const std::string remote = add_font("Remote.ttf", u"Alpha");
    const std::string picked = add_font("Picked.ttf", u"Beta");
    const std::string plain = add_font("Plain.ttf", u"Gamma");
    const std::string installed = add_font("Installed.ttf", u"Delta");
    // Has the length of the other hashes but belongs to no file, so it stands for a font that was
    // removed.
    const std::string gone(64, 'e');
    // The manifest entry is what makes Installed.ttf the program's own font and takes it out of
    // localFonts.
    ASSERT_TRUE(config::save_manifest({config::ManagedFont{"0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11", installed,
                                                           "Installed.ttf", fonts_dir / "Installed.ttf", 100,
                                                           at("2026-03-01T00:00:00Z")}})
                    .ok());
    change([&](config::AppConfig& c) {
        c.remote_font_hashes = {remote, installed};
        // Of these only picked survives: gone has no file, and installed is no longer a local
        // font.
        c.selected_local_font_hashes = {picked, gone, installed};
        c.favorite_local_font_hashes = {remote, gone};
        c.excluded_local_font_hashes = {gone};
    });

    auto s = snapshot();
    struct Row {
        std::string file;
        bool selected, in_cdv, favorite;
    };
    std::vector<Row> rows;
    for (const auto& f : s["localFonts"])
        rows.push_back({f["fileName"], f["selectedForSync"], f["inCdv"], f["favorite"]});
    // Fatal, because the rows are indexed below. They come in the order Alpha, Beta, Gamma, which
    // is not that of the file names.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(s["localFontCount"], 3);
    EXPECT_EQ(rows[0].file, "Remote.ttf");
    // Remote.ttf is not in the selected set, so being in the catalog is enough to show it as
    // selected.
    EXPECT_TRUE(rows[0].selected && rows[0].in_cdv && rows[0].favorite);
    EXPECT_EQ(rows[1].file, "Picked.ttf");
    EXPECT_TRUE(rows[1].selected && !rows[1].in_cdv && !rows[1].favorite);
    EXPECT_EQ(rows[2].file, "Plain.ttf");
    EXPECT_FALSE(rows[2].selected || rows[2].in_cdv || rows[2].favorite);

    EXPECT_EQ(s["managedFontCount"], 1);
    ASSERT_EQ(s["managedFonts"].size(), 1u);
    EXPECT_EQ(s["managedFonts"][0]["fileName"], "Installed.ttf");
    EXPECT_EQ(s["managedFonts"][0]["inCatalog"], true);

    auto c = stored();
    EXPECT_EQ(c.selected_local_font_hashes, std::set<std::string>{picked});
    EXPECT_EQ(c.favorite_local_font_hashes, std::set<std::string>{remote});
    EXPECT_TRUE(c.excluded_local_font_hashes.empty());
    // The text alone would not reveal a rewrite with the same bytes, so the file time is compared
    // too: a snapshot with nothing to prune must not write.
    const auto written = std::filesystem::last_write_time(fonts_dir.parent_path() / "data" / "config.json");
    const std::string text = config_text();
    snapshot();
    EXPECT_EQ(config_text(), text);
    EXPECT_EQ(std::filesystem::last_write_time(fonts_dir.parent_path() / "data" / "config.json"), written);

    // With syncAllFonts on, a font neither excluded nor in the catalog is selected too.
    change([&](config::AppConfig& cfg) { cfg.sync_all_fonts = true; });
    // Row 2 is Plain.ttf, which was unselected above and is in none of the sets.
    EXPECT_EQ(snapshot()["localFonts"][2]["selectedForSync"], true);
}

TEST_F(Snapshot, ACorruptWaitingWritesListShowsAsNone) {
    const auto list = fonts_dir.parent_path() / "data" / "pending-writes.json";
    // Cut off in the middle like the config.json above, but here the snapshot still succeeds, with
    // an empty array and not null.
    ASSERT_TRUE(config::atomic_write_text(list, "[{\"adapter\":").ok());
    auto s = snapshot();
    EXPECT_EQ(s["pendingWrites"], nlohmann::ordered_json::array());
    EXPECT_EQ(s.size(), 34u);
}
