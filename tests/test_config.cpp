/*
 * Checks the stored configuration from its JSON text up to what survives a killed process. The
 * first tests work on the record in memory: its exact text, the reader's errors and the rules for
 * uploads, connections and recent errors. The Store tests then read, change and save real files in
 * a new folder per test, found through an environment variable, and replace the flush call to make
 * a disk fail or to note the order of flushes. The later ones cover journals, small files of notes
 * that a save folds into its state file and then removes. Their flush hooks share globals that
 * must be reset before each case, and child processes play the part of a run that failed or died.
 */
#include "store/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "flush_faults.h"
#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "library/projects.h"
#include "platform/home.h"
#include "sync/deferred.h"
#include "util/product.h"
#include "util/uuid.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using config::AppConfig;
using config::FontError;
using config::FontOperation;

namespace {

// Lower case with hyphens is the form the store writes, so this id can be compared directly with
// ids that were read back, even when the input was in upper case.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A file that is missing or cannot be opened gives an empty string and no error, so a comparison
// with expected text fails where it is made.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content. The folder must exist already: a failed open is not reported and the
// text is simply lost.
void spit(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Keeps the permission bits and drops the file type that st_mode also holds. If stat fails, the
// check is recorded and the zeroed struct gives 0. Links are followed.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A fresh data folder per test, through CDV_DESKTOP_DATA_DIR.
class Store : public ::testing::Test {
protected:
    // mkdtemp creates only the root and writes the random part into the array, which is why the
    // template is not a constant. The two levels below it stay missing, so the store has to create
    // its own folder and that folder's parent.
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-config-XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        dir_ = root_ / "nested" / "data";
        ::setenv("CDV_DESKTOP_DATA_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        // The flush hook and the unknown-home switch belong to the whole process. Left set, they
        // would make later tests fail, also when this one stopped early at an ASSERT.
        config::test_hooks::set_flush_for_tests(nullptr);
        platform::test_hooks::set_home_unknown_for_tests(false);
        std::error_code ec;
        // Full rights are given back first so that the contents can be deleted. The error code
        // swallows the case where the test never created the data folder.
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(root_);
    }
    fs::path config_path() const { return dir_ / "config.json"; }
    // Looks at direct children of the data folder only. The folder must exist, because the
    // iterator throws on a missing one.
    std::vector<fs::path> temp_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().extension() == ".tmp") out.push_back(e.path());
        }
        return out;
    }
    fs::path root_, dir_;
};

}  // namespace

// Pins the complete text: key order, two-space indent, null for what is unset and no newline at
// the end. A renamed or moved key shows up here before it meets files that users already have.
TEST(ConfigRecord, DefaultRecordWrittenByteForByte) {
    AppConfig c = AppConfig::make_default();
    EXPECT_TRUE(util::parse_uuid(c.installation_id).has_value());
    // Each default record gets an id of its own. The id and the device name are therefore set to
    // fixed values before the text is compared.
    EXPECT_NE(c.installation_id, AppConfig::make_default().installation_id);
    c.installation_id = kId;
    // The name holds a dash from outside ASCII and two quotes. The text must keep the dash as raw
    // UTF-8 and escape only the quotes.
    c.device_name = "Studio Mac \xE2\x80\x94 \"A\"";
    const std::string server = std::string(product::builtin_server_url());
    const std::string want = "{\n"
        "  \"installationId\": \"" + kId + "\",\n"
        "  \"deviceId\": null,\n"
        "  \"deviceName\": \"Studio Mac \xE2\x80\x94 \\\"A\\\"\",\n"
        "  \"serverUrl\": \"" + server + "\",\n"
        "  \"autoSync\": true,\n"
        "  \"selectedLocalFontHashes\": [],\n"
        "  \"syncAllFonts\": false,\n"
        "  \"excludedLocalFontHashes\": [],\n"
        "  \"favoriteLocalFontHashes\": [],\n"
        "  \"remoteFontHashes\": [],\n"
        "  \"lastSyncAt\": null,\n"
        "  \"lastError\": null,\n"
        "  \"remoteFontCount\": 0,\n"
        "  \"entitlements\": {\n"
        "    \"tier\": \"free\",\n"
        "    \"maxFonts\": 0,\n"
        "    \"maxDesktopDevices\": 0,\n"
        "    \"maxFontFileBytes\": 52428800,\n"
        "    \"storageMB\": 500\n"
        "  },\n"
        "  \"adapters\": [\n"
        "    {\n"
        "      \"kind\": \"fonts\",\n"
        "      \"available\": true,\n"
        "      \"reasonUnavailable\": null\n"
        "    },\n"
        "    {\n"
        "      \"kind\": \"graphics\",\n"
        "      \"available\": true,\n"
        "      \"reasonUnavailable\": null\n"
        "    },\n"
        "    {\n"
        "      \"kind\": \"lightburn-materials\",\n"
        "      \"available\": false,\n"
        "      \"reasonUnavailable\": \"Waiting for the supported LightBurn integration specification.\"\n"
        "    },\n"
        "    {\n"
        "      \"kind\": \"lightburn-art\",\n"
        "      \"available\": false,\n"
        "      \"reasonUnavailable\": \"Waiting for the supported LightBurn integration specification.\"\n"
        "    }\n"
        "  ],\n"
        "  \"pendingPairing\": null,\n"
        "  \"syncFailures\": 0,\n"
        "  \"nextRetryAt\": null,\n"
        "  \"connectionNotice\": null,\n"
        "  \"syncPaused\": false,\n"
        "  \"recentFontErrors\": [],\n"
        "  \"remoteFontIds\": {},\n"
        "  \"launchAtLogin\": null,\n"
        "  \"changeCursor\": null,\n"
        "  \"pendingChangeCursor\": null,\n"
        "  \"syncGraphics\": true,\n"
        "  \"skippedGraphicIds\": [],\n"
        "  \"restoredGraphicIds\": [],\n"
        "  \"remoteGraphicCount\": 0,\n"
        "  \"recentGraphicErrors\": [],\n"
        "  \"syncProjects\": true,\n"
        "  \"savedProjectCount\": 0,\n"
        "  \"recentProjectErrors\": []\n"
        "}";
    auto text = config::config_to_text(c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, want);
    auto back = config::config_from_text(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
}

// Fills the fields that the default leaves empty, with the largest counters and a time of 1 ns, to
// show that nothing is rounded or cut on the way to text and back.
TEST(ConfigRecord, FullRecordRoundTrips) {
    AppConfig c = AppConfig::make_default();
    c.device_id = "11111111-2222-4333-8444-555555555555";
    // Given as bb, aa but held in a sorted set, so the text lists aa first. The same choices thus
    // give the same text in whatever order they were made.
    c.selected_local_font_hashes = {"bb", "aa"};
    // Midnight of 2 January 2025 plus 3 h, 4 min, 5 s and 120 ms, which the text below shows as
    // 03:04:05.120Z.
    c.last_sync_at = sys_days{2025y / January / 2} + 3h + 4min + 5s + 120ms;
    c.last_error = "Boom";
    c.entitlements = {"pro", 10, 3, 1000, 2048};
    c.adapters = {};
    c.pending_pairing = config::PendingPairing{kId, "ABCD-1234", "https://x.example/pair", util::TimePoint{} + 5s};
    c.sync_failures = UINT32_MAX;
    c.launch_at_login = false;
    c.recent_font_errors = {{FontOperation::Remove, "A.ttf", "in use", util::TimePoint{} + 1ns}};
    c.remote_font_ids = {{"hash-b", kId}, {"hash-a", kId}};
    c.skipped_graphic_ids = {kId};
    c.restored_graphic_ids = {kId};
    c.remote_font_count = UINT64_MAX;
    auto text = config::config_to_text(c);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\"selectedLocalFontHashes\": [\n    \"aa\",\n    \"bb\"\n  ]"), std::string::npos);
    EXPECT_NE(text->find("\"lastSyncAt\": \"2025-01-02T03:04:05.120Z\""), std::string::npos);
    EXPECT_NE(text->find("\"adapters\": [],"), std::string::npos);
    auto back = config::config_from_text(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
}

// Each row is one text and what the reader makes of it. Errors end with the path to the value,
// such as `adapters[0]`, so a user who edits the file by hand can find the place.
TEST(ConfigRecord, ReaderTable) {
    struct Case {
        std::string text;
        const char* error;  // substring of the error; nullptr: accepted
    };
    const std::string id = "\"" + kId + "\"";
    // Stops after a comma with the object still open. Each row that uses it adds its own storage
    // key and the two closing braces, so only that key differs between rows.
    const std::string ent = R"("entitlements": {"tier": "t", "maxFonts": 1, "maxDesktopDevices": 2, "maxFontFileBytes": 3, )";
    // The numbers sit on the edge of their types: 4294967295 is the largest 32-bit value and
    // 4294967296 one too many; 18446744073709551616 is 2 to the power 64, one past 64 bits. A key
    // that is not known is skipped, even twice, while a known key given twice is an error.
    // `storageMB` and `storageMb` name the same field, so using both is a duplicate.
    const Case cases[] = {
        {"{}", nullptr},
        {" \n{}\n ", nullptr},
        {R"({"autoSync": null})", "invalid type: null, expected a boolean at `autoSync`"},
        {R"({"lastError": null, "launchAtLogin": null, "deviceId": null, "pendingPairing": null})", nullptr},
        {R"({"remoteFontCount": 1.0})", "invalid type: floating point `1.0`, expected an unsigned 64-bit integer at `remoteFontCount`"},
        {R"({"remoteFontCount": 1e3})", "floating point `1000.0`"},
        {R"({"remoteFontCount": -1})", "invalid value: integer `-1`"},
        {R"({"remoteFontCount": 18446744073709551616})", "at `remoteFontCount`"},
        {R"({"syncFailures": 4294967296})", "expected an unsigned 32-bit integer at `syncFailures`"},
        {R"({"syncFailures": 4294967295})", nullptr},
        {R"({"deviceId": "not-a-uuid"})", "invalid UUID string \"not-a-uuid\" at `deviceId`"},
        {R"({"skippedGraphicIds": ["0f8fad5b"]})", "at `skippedGraphicIds[0]`"},
        {R"({"remoteFontIds": {"h": "nope"}})", "at `remoteFontIds.h`"},
        {R"({"lastSyncAt": "2024-01-01T00:00:00"})", "invalid RFC 3339 time"},
        {R"({"lastSyncAt": "2024-01-01T02:00:00+02:00"})", nullptr},
        {R"({"autoSync": true, "autoSync": false})", "duplicate field `autoSync`"},
        {"{" + ent + R"("storageMb": 4}})", nullptr},
        {"{" + ent + R"("storageMB": 4, "storageMb": 4}})", "duplicate field `storageMB` at `entitlements`"},
        {"{" + ent + R"("extra": [1]}})", "missing field `storageMB` at `entitlements`"},
        {R"({"entitlements": {"tier": "t"}})", "missing field `maxFonts` at `entitlements`"},
        {R"({"adapters": [{"kind": "fonts"}]})", "missing field `available` at `adapters[0]`"},
        {R"({"adapters": [{"kind": "fonts", "available": true, "x": {}}]})", nullptr},
        {R"({"pendingPairing": {"pairingId": )" + id + R"(, "code": "C", "verificationUrl": "u", "expiresAt": "2024-01-01T00:00:00Z", "secret": "s"}})", nullptr},
        {R"({"pendingPairing": {"pairingId": )" + id + R"(, "code": "C", "verificationUrl": "u"}})", "missing field `expiresAt` at `pendingPairing`"},
        {R"({"recentFontErrors": [{"operation": "rename", "fileName": "a", "message": "m", "occurredAt": "2024-01-01T00:00:00Z"}]})", "unknown variant \"rename\""},
        {R"({"u1": null, "u2": true, "u3": 1.5, "u4": -2, "u5": "s", "u6": [1, [2]], "u7": {"a": {"b": null}}, "u7": 1})", nullptr},
        {R"({"AutoSync": null})", nullptr},  // keys are case-sensitive: unknown, skipped
        {R"({} {})", "parse error"},
        {R"({}x)", "parse error"},
        {R"([])", "invalid type: sequence, expected a map"},
        {"", "parse error"},
        {R"({"deviceName": 5})", "invalid type: integer `5`, expected a string at `deviceName`"},
    };
    for (const auto& c : cases) {
        auto r = config::config_from_text(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.text << " -> " << (r.ok() ? "" : r.error());
        } else {
            // This has to be an ASSERT: the next line reads the error, which exists only when the
            // text was refused.
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
        }
    }
}

TEST(ConfigRecord, ReaderDefaultsAndNormalisation) {
    auto a = config::config_from_text("{}");
    auto b = config::config_from_text("{}");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->installation_id, b->installation_id);  // new id at every read until saved
    AppConfig expected = AppConfig::make_default();
    // The id and the device name are chosen at the time of reading, so they are copied over. The
    // comparison then covers the remaining fields.
    expected.installation_id = a->installation_id;
    expected.device_name = a->device_name;
    EXPECT_EQ(*a, expected);

    // Input in forms the store does not write itself: an upper-case id, a repeated hash and the
    // other spelling of the storage key. The record and its text must come out in the normal form.
    auto r = config::config_from_text(R"({
        "installationId": "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "selectedLocalFontHashes": ["b", "a", "b"],
        "adapters": [],
        "launchAtLogin": false,
        "lastError": null,
        "entitlements": {"tier": "t", "maxFonts": 1, "maxDesktopDevices": 2, "maxFontFileBytes": 3, "storageMb": 4}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->installation_id, kId);
    EXPECT_EQ(r->selected_local_font_hashes, (std::set<std::string>{"a", "b"}));
    // An empty list in the file is a value of its own. It must not be filled with the default
    // adapters, which are used only when the key is absent.
    EXPECT_TRUE(r->adapters.empty());
    // The field is optional, so false is different from null: one is a choice, the other means
    // that none was stored.
    EXPECT_EQ(r->launch_at_login, false);
    EXPECT_EQ(r->last_error, std::nullopt);
    EXPECT_EQ(r->entitlements.storage_mb, 4u);
    auto text = config::config_to_text(*r);
    EXPECT_NE(text->find("\"storageMB\": 4"), std::string::npos);
    EXPECT_NE(text->find("[\n    \"a\",\n    \"b\"\n  ]"), std::string::npos);
}

TEST(ConfigRecord, DeviceNameChoice) {
    using config::choose_device_name;
    // The first argument that can be used wins, in the order given. Text that is not valid UTF-8
    // is passed over, and so is a blank first name, while an empty second one is taken as it is.
    EXPECT_EQ(choose_device_name("studio", "pc", "host"), "studio");
    EXPECT_EQ(choose_device_name(" studio ", {}, {}), " studio ");  // used untrimmed
    EXPECT_EQ(choose_device_name(" \t", "pc", "host"), "pc");
    EXPECT_EQ(choose_device_name("bad\xFF", std::string(), "host"), "");  // empty COMPUTERNAME still wins
    EXPECT_EQ(choose_device_name({}, "bad\xFF", "host"), "host");
    EXPECT_EQ(choose_device_name({}, {}, {}), "Cindral computer");
    EXPECT_FALSE(config::default_device_name().empty());
}

TEST(ConfigRecord, WantsUpload) {
    AppConfig c;
    // "sel" is put in all three sets at once, to show that being selected outweighs both an
    // exclusion and a place in the catalog.
    c.selected_local_font_hashes = {"sel"};
    c.excluded_local_font_hashes = {"sel", "exc"};
    c.remote_font_hashes = {"sel", "rem"};
    EXPECT_TRUE(c.wants_upload("sel"));
    EXPECT_FALSE(c.wants_upload("other"));
    // The rule now turns round: a font is wanted unless it is excluded or already in the catalog.
    // "other", which is in no set, becomes wanted, and "sel" still wins by its selection.
    c.sync_all_fonts = true;
    EXPECT_TRUE(c.wants_upload("sel"));
    EXPECT_TRUE(c.wants_upload("other"));
    EXPECT_FALSE(c.wants_upload("exc"));
    EXPECT_FALSE(c.wants_upload("rem"));
    EXPECT_TRUE(c.wants_upload("SEL") == c.wants_upload("other"));  // byte for byte
}

// Gives the fields of a connection, and several of the user's own, values that differ from the
// defaults. A field that is wrongly cleared or wrongly kept then shows in the comparison.
TEST(ConfigRecord, ClearConnectionKeepsChoices) {
    AppConfig c = AppConfig::make_default();
    c.device_id = kId;
    c.pending_pairing = config::PendingPairing{kId, "c", "u", {}};
    c.last_sync_at = c.next_retry_at = util::TimePoint{} + 1s;
    c.last_error = c.change_cursor = c.pending_change_cursor = "x";
    c.remote_font_count = c.remote_graphic_count = 4;
    c.sync_failures = 2;
    c.sync_paused = true;
    c.remote_font_hashes = {"h"};
    c.remote_font_ids = {{"h", kId}};
    c.recent_font_errors = c.recent_graphic_errors = c.recent_project_errors = {{FontOperation::Upload, "f", "m", {}}};
    c.skipped_graphic_ids = {kId};
    c.saved_project_count = 9;
    c.auto_sync = false;
    c.launch_at_login = true;
    c.selected_local_font_hashes = {"s"};
    c.entitlements.tier = "pro";

    // Starts as a full copy, so each field not reset below is expected to stay: the selection,
    // autoSync, the launch choice, the plan, the skipped graphics, the saved project count and the
    // recent project errors. A new field of the record is covered too once it is given a value
    // above.
    AppConfig want = c;
    want.device_id.reset();
    want.pending_pairing.reset();
    want.last_sync_at.reset();
    want.next_retry_at.reset();
    want.last_error.reset();
    want.change_cursor.reset();
    want.pending_change_cursor.reset();
    want.remote_font_count = want.remote_graphic_count = 0;
    want.sync_failures = 0;
    want.sync_paused = false;
    want.remote_font_hashes.clear();
    want.remote_font_ids.clear();
    want.recent_font_errors.clear();
    want.recent_graphic_errors.clear();
    want.connection_notice = "notice";

    c.clear_connection("notice");
    EXPECT_EQ(c, want);
    // Clearing without a notice also removes the notice left by the previous call.
    c.clear_connection(std::nullopt);
    EXPECT_EQ(c.connection_notice, std::nullopt);
}

TEST(ConfigRecord, MergeFontErrors) {
    // A fixed time makes the ages exact. The function takes the present as an argument, so the
    // test does not depend on the clock.
    const util::TimePoint now = sys_days{2025y / June / 1};
    auto err = [&](FontOperation op, std::string name, util::TimePoint at, std::string msg = "m") {
        return FontError{op, std::move(name), std::move(msg), at};
    };
    // Same (operation, name): the new problem replaces the stored one; other operations stay.
    std::vector<FontError> stored = {err(FontOperation::Upload, "A.ttf", now - 1h, "old"),
                                     err(FontOperation::Install, "A.ttf", now - 2h)};
    // The new Upload problem takes the place of the one from an hour ago, because operation and
    // file name match. The Install entry for the same file has another operation and stays, second
    // because it is older.
    config::merge_font_errors(stored, {}, {err(FontOperation::Upload, "A.ttf", now, "new")}, now);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].message, "new");
    EXPECT_EQ(stored[1].operation, FontOperation::Install);

    // Resolved pairs drop entries; names compare case-sensitively.
    config::merge_font_errors(stored, {{FontOperation::Install, "A.ttf"}, {FontOperation::Upload, "a.ttf"}}, {}, now);
    // Of the two resolved pairs only Install with "A.ttf" matches an entry. Upload with "a.ttf"
    // differs in case, so the Upload problem for "A.ttf" remains.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].message, "new");

    // Exactly 7 days old stays, a nanosecond older goes.
    stored = {err(FontOperation::Upload, "edge", now - 604800s), err(FontOperation::Upload, "old", now - 604800s - 1ns)};
    config::merge_font_errors(stored, {}, {}, now);
    // 604800 s is 7 times 86400 s. The limit is inclusive, so "edge" at exactly that age is the
    // one left.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].file_name, "edge");

    // Newest first, stable: a kept entry stays ahead of a new one with the same time; 25 kept.
    stored = {err(FontOperation::Upload, "kept", now)};
    std::vector<FontError> fresh;
    // Thirty problems, each a second older than the one before. With "kept" there are 31
    // candidates for 25 places, so "kept" and f0 to f23 stay and f24 to f29 drop out.
    for (int i = 0; i < 30; ++i) fresh.push_back(err(FontOperation::Remove, "f" + std::to_string(i), now - seconds(i)));
    config::merge_font_errors(stored, {}, fresh, now);
    ASSERT_EQ(stored.size(), config::MAX_RECENT_ERRORS);
    EXPECT_EQ(stored[0].file_name, "kept");
    EXPECT_EQ(stored[1].file_name, "f0");
    EXPECT_EQ(stored[24].file_name, "f23");
}

// Reading has a side effect here: with no file, the default record is saved before it is returned.
// That is why the second read gives the same installation id, while parsing an empty object twice
// gives two different ones.
TEST_F(Store, FirstReadCreatesPrivateDefaultFile) {
    auto first = config::read_config();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(mode_of(config_path()), 0600u);
    EXPECT_EQ(slurp(config_path()), *config::config_to_text(*first));
    auto second = config::read_config();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->installation_id, first->installation_id);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Store, DataDirComesFromTheEnvironmentOrXdg) {
    EXPECT_EQ(*config::app_data_dir(), dir_);
    ::unsetenv("CDV_DESKTOP_DATA_DIR");
    // The pointer from getenv can become invalid at the next setenv, so the value is copied before
    // the variable changes. The null check keeps "not set" apart from "set to empty" for the
    // restore below.
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    EXPECT_EQ(*config::app_data_dir(), root_ / "xdg" / "com.Cindral.CDV-Desktop");
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(Store, WithoutAHomeFolderEveryOperationSaysTheDataFolderIsUnavailable) {
    ::unsetenv("CDV_DESKTOP_DATA_DIR");
    platform::test_hooks::set_home_unknown_for_tests(true);
    const std::string unavailable = "The app data directory is unavailable.";
    EXPECT_EQ(config::app_data_dir().error(), unavailable);
    EXPECT_EQ(config::read_config().error(), unavailable);
    // Shows that the change function is not run when there is no folder to load from or save to.
    // Its side effects would otherwise happen without a saved record.
    bool called = false;
    EXPECT_EQ(config::mutate_config([&](AppConfig&) { called = true; }).error(), unavailable);
    EXPECT_FALSE(called);
    EXPECT_EQ(config::save_config_unlocked(AppConfig::make_default()).error(), unavailable);
    EXPECT_EQ(config::load_manifest().error(), unavailable);
    EXPECT_EQ(config::save_manifest({}).error(), unavailable);
    platform::test_hooks::set_home_unknown_for_tests(false);

    // The override needs no home folder.
    ::setenv("CDV_DESKTOP_DATA_DIR", dir_.c_str(), 1);
    platform::test_hooks::set_home_unknown_for_tests(true);
    EXPECT_TRUE(config::read_config().ok());
    platform::test_hooks::set_home_unknown_for_tests(false);
}

TEST_F(Store, CorruptFileIsReportedAndLeftAlone) {
    fs::create_directories(dir_);
    // A value is missing after the colon, as in a file cut off while it was being written by other
    // means.
    spit(config_path(), "{\"autoSync\": ");
    auto r = config::read_config();
    ASSERT_FALSE(r.ok());
    const std::string prefix = "Could not parse " + config_path().string() + ": parse error at line 1";
    // rfind with position 0 tests only the start of the string. The parser's own detail, which
    // follows the line number, is left out of the check.
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    // A start ends with this sentence: it says what to do.
    EXPECT_TRUE(r.error().ends_with(". Correct the file or move it away (a new one with default settings is made), "
                                    "then start Cindral Desktop again."))
        << r.error();
    bool called = false;
    // A change loads the record first and stops there with the same message. If it went on with
    // defaults, its save would wipe the text that the user may still be able to correct.
    auto m = config::mutate_config([&](AppConfig&) { called = true; });
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), r.error());
    EXPECT_FALSE(called);
    EXPECT_EQ(slurp(config_path()), "{\"autoSync\": ");
}

// The first start writes config.json; when the data folder cannot take it (a full disk, a file
// where a folder should be, a read-only mount), the message names the file, the folder and what
// the user can do.
TEST_F(Store, AFirstWriteThatFailsNamesTheFileAndWhatToDo) {
    const auto expected = [](const fs::path& dir, const std::string& reason) {
        return "Could not create " + (dir / "config.json").string() + ": " + reason + ". Make sure the folder " +
               dir.string() + " can be written and its disk has free space, or set CDV_DESKTOP_DATA_DIR to a folder "
               "that can be.";
    };
    // The hook stands in for fsync: it sets errno and returns -1, and the store turns that errno
    // into the reason in its message. It is removed right after the read, so the next part fails
    // for its own reason only.
    config::test_hooks::set_flush_for_tests([](int) { errno = ENOSPC; return -1; });
    auto full = config::read_config();
    config::test_hooks::set_flush_for_tests(nullptr);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), expected(dir_, "No space left on device (os error 28)"));
    // The temporary file could not be flushed, so it was never renamed to config.json. The next
    // start therefore finds no file and tries again.
    EXPECT_FALSE(fs::exists(config_path()));

    fs::create_directories(dir_.parent_path());
    spit(dir_.parent_path() / "blocked", "a file, not a folder");
    // The parent of this path is a regular file, so creating the folder fails with "Not a
    // directory".
    const fs::path blocked = dir_.parent_path() / "blocked" / "data";
    ::setenv("CDV_DESKTOP_DATA_DIR", blocked.c_str(), 1);
    auto not_a_folder = config::read_config();
    ::setenv("CDV_DESKTOP_DATA_DIR", dir_.c_str(), 1);
    ASSERT_FALSE(not_a_folder.ok());
    EXPECT_EQ(not_a_folder.error(), expected(blocked, "Not a directory (os error 20)"));
}

// What a config.json that cannot be read says the user can do.
const std::string kUnreadableAdvice =
    ". Make it a file this user can read or move it away (a new one with default settings is made), then start "
    "Cindral Desktop again.";

TEST_F(Store, UnreadableFileIsReported) {
    fs::create_directories(config_path());  // a folder where the file should be
    auto r = config::read_config();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not read " + config_path().string() + ": Is a directory (os error 21)" + kUnreadableAdvice);
}

TEST_F(Store, MetadataThatCannotBeReadIsNotAMissingFile) {
    // A loop of links makes stat fail with something other than "no such file": the user's
    // state must not be replaced by defaults.
    fs::create_directories(dir_);
    // The link points to itself, so following it never ends and the system gives up with error 40.
    // The name exists in the folder, but nothing can be learned about its target.
    fs::create_symlink(config_path(), config_path());
    auto r = config::read_config();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Could not read " + config_path().string() + ": Too many levels of symbolic links (os error 40)" +
                  kUnreadableAdvice);
    // A rename over the link would have replaced it, so its presence shows that neither the read
    // nor the change wrote a default file in its place.
    EXPECT_TRUE(fs::is_symlink(config_path()));
    EXPECT_FALSE(config::mutate_config([](AppConfig& c) { c.auto_sync = !c.auto_sync; }).ok());
    EXPECT_TRUE(fs::is_symlink(config_path()));
}

TEST_F(Store, MutateSavesOnlyChanges) {
    ASSERT_TRUE(config::read_config().ok());
    struct stat before {};
    ::stat(config_path().c_str(), &before);

    auto same = config::mutate_config([](AppConfig& c) {
        // The new record already has autoSync on, so this assignment changes nothing. The
        // function's return value still has to reach the caller, here 42.
        c.auto_sync = true;
        return 42;
    });
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, 42);
    struct stat after {};
    ::stat(config_path().c_str(), &after);
    // A save writes a temporary file and renames it over the old one, which gives a new inode. The
    // same inode therefore means that no save took place, which equal text could not prove.
    EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced

    auto changed = config::mutate_config([](AppConfig& c) { c.auto_sync = false; });
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(config::read_config()->auto_sync, false);
}

// Eight threads add 1 twenty-five times each, which makes 200. If loading and saving were not one
// step under a lock, two threads could read the same number and one addition would be lost.
TEST_F(Store, ConcurrentMutationsLoseNothing) {
    ASSERT_TRUE(config::read_config().ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                auto r = config::mutate_config([](AppConfig& c) { ++c.remote_font_count; });
                EXPECT_TRUE(r.ok());
                // A read between two saves must find a whole file. A file rewritten in place could
                // be seen half written and fail to parse here.
                EXPECT_TRUE(config::read_config().ok());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(config::read_config()->remote_font_count, 200u);
}

TEST_F(Store, ExceptionInChangeSavesNothingAndFreesTheLock) {
    ASSERT_TRUE(config::read_config().ok());
    // The exception leaves before the save, so the changed copy is dropped and the file keeps
    // autoSync on.
    EXPECT_THROW(config::mutate_config([](AppConfig& c) {
                     c.auto_sync = false;
                     throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    auto r = config::read_config();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->auto_sync);
}

TEST_F(Store, FailedRenameLeavesTargetAndCompleteTemp) {
    fs::create_directories(config_path());  // rename over a folder fails
    AppConfig c = AppConfig::make_default();
    auto saved = config::save_config_unlocked(c);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Could not save " + config_path().string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(config_path()));
    auto temps = temp_files();
    // The temporary file is left in place when only the rename failed. It holds the complete new
    // state and is as private as the real file; the start of its name tells which state it belongs
    // to.
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(temps[0].filename().string().rfind("config.", 0), 0u);
    EXPECT_EQ(mode_of(temps[0]), 0600u);
    EXPECT_EQ(slurp(temps[0]), *config::config_to_text(c));
}

TEST_F(Store, FailedFlushIsAFailedWrite) {
    ASSERT_TRUE(config::read_config().ok());
    const std::string original = slurp(config_path());

    config::test_hooks::set_flush_for_tests([](int) { errno = EIO; return -1; });
    auto r = config::mutate_config([](AppConfig& c) { c.device_name = "changed"; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not save " + config_path().string() + ": Input/output error (os error 5)");
    // The flush comes before the rename, so a failure there leaves the old file untouched, byte
    // for byte.
    EXPECT_EQ(slurp(config_path()), original);

    // A file system that cannot flush at all is no reason to refuse the write.
    config::test_hooks::set_flush_for_tests([](int) { errno = EINVAL; return -1; });
    // fsync gives EINVAL for a file that does not support flushing. The store treats only this
    // kind as harmless: EIO above means that data may be lost, so that write is refused.
    ASSERT_TRUE(config::mutate_config([](AppConfig& c) { c.device_name = "changed"; }).ok());
    EXPECT_EQ(config::read_config()->device_name, "changed");
}

// Whatever stops a state file or journal from being written (a failing disk, a read-only or
// missing folder), every writer's text names the file, so the run's error and the log say where.
TEST_F(Store, EveryStateFileOrJournalThatCannotBeWrittenIsNamed) {
    // Pairs a file name with a call that writes the file, so each writer is held to the same
    // wording. A writer for a new state file or journal belongs in this list.
    struct Writer {
        const char* file;
        std::function<util::Status<>()> write;
    };
    const std::string device = kId;
    const std::vector<Writer> writers = {
        {"config.json",
         [] {
             // Saving the configuration without a lock of its own is left to a caller who holds
             // STATE_LOCK, as mutate_config is not used here.
             std::lock_guard lock(config::STATE_LOCK);
             return config::save_config_unlocked(AppConfig::make_default());
         }},
        {"managed-fonts.json", [] { return config::save_manifest({}); }},
        {"graphics-state.json", [] { return graphics::save_state({}); }},
        {"projects-state.json", [] { return projects::save_state({}); }},
        {"pending-writes.json", [] { return deferred::save_pending({}); }},
        {"uploaded-fonts.journal", [&] { return config::note_upload(device, std::string(64, 'a')); }},
        {"managed-fonts.journal",
         [] {
             return config::note_managed_font({kId, std::string(64, 'a'), "A.ttf", "/fonts/A.ttf", 1, {}});
         }},
        {"graphics-state.journal",
         [] { return config::append_journal_line(config::app_data_dir().value() / "graphics-state.journal", "{}\n"); }},
        {"projects-state.journal",
         [&] { return projects::note_written(device, projects::TrackedProject{}, projects::TrackedFile{}); }},
    };
    struct Fault {
        const char* what;
        std::function<fs::path()> apply;  // the data folder the writes go to
        std::string reason;
    };
    const std::vector<Fault> faults = {
        {"a disk that fails every flush",
         [this] {
             // This hook stays in place for all the writers of this fault. The next fault removes
             // it first, or each write would report the flush instead of the folder.
             config::test_hooks::set_flush_for_tests([](int) { errno = EIO; return -1; });
             return dir_;
         },
         "Input/output error (os error 5)"},
        {"a file where the data folder should be",
         [this] {
             config::test_hooks::set_flush_for_tests(nullptr);
             fs::create_directories(root_);
             spit(root_ / "file", "not a folder");
             ::setenv("CDV_DESKTOP_DATA_DIR", (root_ / "file" / "data").c_str(), 1);
             return root_ / "file" / "data";
         },
         "Not a directory (os error 20)"},
    };
    for (const Fault& fault : faults) {
        // The fault must be applied before its writers run. It returns the folder they now use,
        // from which the expected path is built.
        const fs::path dir = fault.apply();
        for (const Writer& writer : writers) {
            SCOPED_TRACE(std::string(writer.file) + ", " + fault.what);
            auto written = writer.write();
            ASSERT_FALSE(written.ok());
            EXPECT_EQ(written.error(), "Could not save " + (dir / writer.file).string() + ": " + fault.reason);
        }
    }
}

TEST_F(Store, AtomicWriteReplacesAndTightensPermissions) {
    fs::create_directories(dir_);
    const fs::path target = dir_ / "pending-writes.json";
    spit(target, "old");
    // Readable by group and others, as a file made by hand might be. The save puts a new file in
    // its place, so the wide rights go away with the old one.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    nlohmann::ordered_json value = nlohmann::ordered_json::array({1, "two"});
    ASSERT_TRUE(config::atomic_json_write(target, value).ok());
    EXPECT_EQ(slurp(target), "[\n  1,\n  \"two\"\n]");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(temp_files().empty());

    // A single byte FF is not valid UTF-8, and the JSON library cannot write it as text. The
    // writer has to report that as a failed write before it replaces the target, so the old
    // content stays.
    nlohmann::ordered_json bad = "\xFF";
    auto r = config::atomic_json_write(target, bad);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(slurp(target), "[\n  1,\n  \"two\"\n]");
}

namespace {

// Sets a file's (or a link's own) modification time two hours back.
void make_old(const fs::path& p) {
    const auto then = system_clock::now() - 2h;
    // Whole seconds are enough for an age of two hours, and they let the nanosecond part be set to
    // 0.
    const auto seconds = time_point_cast<std::chrono::seconds>(then);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds.time_since_epoch().count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // The flag makes a link's own time change and not that of its target. An ASSERT in a helper
    // leaves only the helper, so the test that called it goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

}  // namespace

// A kill inside a state write leaves "<stem>.<uuid>.tmp" in the data folder; the sweep takes those
// older than its cutoff and nothing else: no live file, no other name, no link, nothing below.
TEST_F(Store, TheSweepTakesOldStateTemporariesOnly) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The subfolder holds a file with a name that would match, to show that the sweep does not go
    // below the data folder.
    fs::create_directories(dir_ / "Removed graphics");
    const fs::path outside = root_ / "outside.txt";
    spit(outside, "not ours");
    // The target of the link is old as well, so its age cannot be what protects it.
    make_old(outside);
    enum Kind { File, Link, Folder };
    struct Case {
        std::string name;
        Kind kind;
        bool old, swept;
    };
    // Five rows are old files with a proper name and must go. The others each miss one condition:
    // too new, another ending, an id in upper case, without hyphens or a digit short, a hyphen in
    // place of the dot, no stem, a subfolder, a link or a folder.
    const std::vector<Case> cases = {
        {"config." + uuid + ".tmp", File, true, true},
        {"graphics-state." + util::new_uuid_v4() + ".tmp", File, true, true},
        {"projects-state." + util::new_uuid_v4() + ".tmp", File, true, true},
        {"managed-fonts." + util::new_uuid_v4() + ".tmp", File, true, true},
        {"pending-writes." + util::new_uuid_v4() + ".tmp", File, true, true},
        {"config." + util::new_uuid_v4() + ".tmp", File, false, false},  // a write under way
        {"config.json", File, true, false},
        {"graphics-state.journal", File, true, false},
        {"config.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", File, true, false},
        {"config.0f8fad5bd9cb469fa16570867728950e.tmp", File, true, false},
        {"config.0f8fad5b-d9cb-469f-a165-70867728950.tmp", File, true, false},
        {"config." + uuid + ".tmp.old", File, true, false},
        {"config-" + uuid + ".tmp", File, true, false},
        {"." + uuid + ".tmp", File, true, false},
        {"Removed graphics/config." + uuid + ".tmp", File, true, false},
        {"link." + uuid + ".tmp", Link, true, false},
        {"folder." + uuid + ".tmp", Folder, true, false},
    };
    for (const Case& c : cases) {
        const fs::path p = dir_ / c.name;
        if (c.kind == File) spit(p, "{}");
        if (c.kind == Link) fs::create_symlink(outside, p);
        if (c.kind == Folder) fs::create_directory(p);
        // The time is set last, because creating the entry gives it the present time. Links and
        // folders are aged too, so only their kind can save them.
        if (c.old) make_old(p);
    }
    // The cutoff is one hour ago. Entries aged by two hours lie before it, and the one just
    // written lies after it, as a save that is still running would.
    auto swept = config::sweep_state_temporaries(util::now_utc() - 1h);
    ASSERT_TRUE(swept.ok()) << swept.error();
    EXPECT_EQ(*swept, 5u);
    // symlink_status looks at the entry itself. A plain exists would follow the link and answer
    // for the file outside.
    for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / c.name)), !c.swept) << c.name;
    EXPECT_TRUE(fs::exists(outside));

    // No data folder yet: nothing to sweep. One that cannot be read says so.
    ::setenv("CDV_DESKTOP_DATA_DIR", (root_ / "missing").c_str(), 1);
    EXPECT_EQ(config::sweep_state_temporaries(util::now_utc()).value(), 0u);
    ::setenv("CDV_DESKTOP_DATA_DIR", outside.c_str(), 1);
    // The cutoff plays no part here: the data folder path names a regular file, so listing it
    // fails. That is an error and not an empty result, unlike the missing folder above.
    auto unreadable = config::sweep_state_temporaries(util::now_utc());
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), "Could not read " + outside.string() + ": Not a directory (os error 20)");
}

// Atomic because one case below writes from a second thread, where the hook then runs.
std::atomic<int> FOLDER_FLUSHES{0};

// Counts only flushes of a folder, which it recognises from the open descriptor, and leaves out
// those of the files themselves. The real fsync still runs and its result is passed on, so writes
// behave as usual.
int count_folder_flushes(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ++FOLDER_FLUSHES;
    return ::fsync(fd);
}

// A run's state files share one flush of their folder, and none is left unflushed: at the
// scope's end, or by any flush of the folder made at once after them.
TEST_F(Store, StateFilesWrittenInARunShareOneFlushOfTheirFolder) {
    fs::create_directories(dir_ / "other");
    config::test_hooks::set_flush_for_tests(count_folder_flushes);
    const nlohmann::ordered_json value = nlohmann::ordered_json::array({1});
    auto write = [&](const char* name, config::FolderFlush when) {
        ASSERT_TRUE(config::atomic_json_write(dir_ / name, value, when).ok());
    };
    // `inside` is the number of folder flushes while the scope is still open, `after` the number
    // once it has closed. The difference is what the scope's end had to do.
    struct Case {
        const char* what;
        std::function<void()> in_scope;
        int inside, after;
    };
    const std::vector<Case> cases = {
        {"owed flushes wait for the end, one per folder",
         [&] {
             // Two files in the data folder and one in its subfolder make three writes but two
             // folders, so the end of the scope makes 2 flushes.
             write("a.json", config::FolderFlush::ByScopeEnd);
             write("b.json", config::FolderFlush::ByScopeEnd);
             write("other/c.json", config::FolderFlush::ByScopeEnd);
         },
         0, 2},
        {"a flush at once covers what was owed before it",
         [&] {
             // The flush requested by the second write covers the folder entry of the first as
             // well. Nothing is owed afterwards, so the count stays at 1 when the scope ends.
             write("a.json", config::FolderFlush::ByScopeEnd);
             write("config.json", config::FolderFlush::Now);
         },
         1, 1},
        {"what is owed after a flush is still flushed at the end",
         [&] {
             // The reverse order needs two flushes: the one made here cannot cover a file that is
             // renamed into the folder after it.
             write("config.json", config::FolderFlush::Now);
             write("a.json", config::FolderFlush::ByScopeEnd);
         },
         1, 2},
        {"an inner scope hands what it owes to the outer one",
         [&] {
             { config::FolderFlushes inner; write("a.json", config::FolderFlush::ByScopeEnd); }
             // The inner scope has closed by now without flushing. What it owed passed to the
             // outer scope, so nested steps of a run still share one flush.
             EXPECT_EQ(FOLDER_FLUSHES.load(), 0);
         },
         0, 1},
        {"another thread's writes are not the scope's",
         [&] { std::thread([&] { write("a.json", config::FolderFlush::ByScopeEnd); }).join(); },
         1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter belongs to the whole process, so each case has to start it at 0.
        FOLDER_FLUSHES = 0;
        {
            config::FolderFlushes scope;
            c.in_scope();
            // Read while `scope` is still alive. Its destructor does the owed flushes at the
            // closing brace, before the second count is read.
            EXPECT_EQ(FOLDER_FLUSHES.load(), c.inside);
        }
        EXPECT_EQ(FOLDER_FLUSHES.load(), c.after);
    }
    // Outside any scope the folder is flushed with the file.
    FOLDER_FLUSHES = 0;
    // With no scope open nobody would pay the debt later, so asking for a flush by the scope's end
    // must flush at once.
    write("a.json", config::FolderFlush::ByScopeEnd);
    EXPECT_EQ(FOLDER_FLUSHES.load(), 1);
}

namespace {

// What each flush of the watched folder found: whether the journal was still there, and whether
// the state file was already the new one.
struct FoldWatch {
    fs::path dir, state, journal;
    // 0 stands for no state file before the save, so whatever file appears counts as new.
    ino_t old_state = 0;
    struct Seen {
        bool journal, new_state;
    };
    std::vector<Seen> seen;
};
// The hook receives only a descriptor, so what it should look for and what it found are kept here.
// It must be filled in again before each save.
FoldWatch WATCH;

// Gives 0 for a name that does not exist. It looks at the entry itself, so the answer changes when
// a rename puts another file under the same name.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

int watch_folder_flushes(int fd) {
    struct stat st {}, dir {};
    // Device and inode together identify the folder, whatever path it was opened by. Flushes of
    // files and of other folders are let through without a record.
    if (::fstat(fd, &st) == 0 && ::stat(WATCH.dir.c_str(), &dir) == 0 && st.st_dev == dir.st_dev &&
        st.st_ino == dir.st_ino) {
        const ino_t state = inode_of(WATCH.state);
        WATCH.seen.push_back({inode_of(WATCH.journal) != 0, state != 0 && state != WATCH.old_state});
    }
    // Reports success without flushing. The test is about the order of the steps, which does not
    // need the disk.
    return 0;
}

}  // namespace

// Every save that folds a journal in: the new state's folder entry is flushed while the journal is
// still there (a power cut must not leave the old state without its notes), and the journal's
// removal is flushed after (at once, or by the end of the run's scope), so it never comes back
// with notes the save dropped.
TEST_F(Store, ASaveThatFoldsAJournalIsDurableBeforeTheJournalGoesAndAfter) {
    struct Saver {
        const char* state;
        const char* journal;
        std::function<util::Status<>()> save;
    };
    // Each state file stands beside the journal its save folds in. The save must keep this order:
    // write the new state, flush its folder, remove the journal, flush the folder again.
    const std::vector<Saver> savers = {
        {"config.json", "uploaded-fonts.journal",
         [] {
             std::lock_guard lock(config::STATE_LOCK);
             return config::save_config_unlocked(AppConfig::make_default());
         }},
        {"managed-fonts.json", "managed-fonts.journal", [] { return config::save_manifest({}); }},
        {"graphics-state.json", "graphics-state.journal", [] { return graphics::save_state({}); }},
        {"projects-state.json", "projects-state.journal", [] { return projects::save_state({}); }},
    };
    fs::create_directories(dir_);
    config::test_hooks::set_flush_for_tests(watch_folder_flushes);
    for (const Saver& saver : savers) {
        for (bool in_run : {false, true}) {
            SCOPED_TRACE(std::string(saver.state) + (in_run ? " in a run's scope" : " alone"));
            // A torn line is enough to give the save a journal to fold, and it shows that an
            // unreadable last note does not stop the save. It is written anew each time because
            // the save removes it.
            spit(dir_ / saver.journal, "{\"torn");
            // The inode is taken just before the save. On the second pass the state file from the
            // first is already there, and only another inode shows that it was replaced.
            WATCH = {dir_, dir_ / saver.state, dir_ / saver.journal, inode_of(dir_ / saver.state), {}};
            {
                // The optional lets one block run with or without a scope. It is destroyed at the
                // closing brace, so flushes owed to the scope are done before the checks below.
                std::optional<config::FolderFlushes> scope;
                if (in_run) scope.emplace();
                ASSERT_TRUE(saver.save().ok());
            }
            EXPECT_FALSE(fs::exists(dir_ / saver.journal));
            // At least one flush must have seen the new state and the journal together. If the
            // journal went first, a power cut could lose both the notes and the state that took
            // them in.
            EXPECT_TRUE(std::any_of(WATCH.seen.begin(), WATCH.seen.end(),
                                    [](const FoldWatch::Seen& s) { return s.journal && s.new_state; }))
                << "the new state was not durable before its journal went";
            ASSERT_FALSE(WATCH.seen.empty());
            // The last flush must come after the removal. A scope may delay this one, since until
            // then the journal is merely still there beside a state that already holds its notes.
            EXPECT_FALSE(WATCH.seen.back().journal) << "the journal's removal was never flushed";
        }
    }
}

// The one rule of every state file with a journal. A run that noted nothing saves a change and
// folds a waiting journal; one that noted leaves a small journal that, with the state file,
// already reads as its state, unless a write or flush of the journal failed: its lines may then
// read back without being on the disk, until a save folds them into the state.
TEST_F(Store, ARunSavesItsStateUnlessASmallSettledJournalAlreadyGivesIt) {
    fs::create_directories(dir_);
    const config::JournaledState files{"graphics-state.json", "graphics-state.journal"};
    const fs::path journal = dir_ / files.journal;
    // Puts the rule into three yes-or-no inputs: whether the run changed its state, whether it
    // noted changes in the journal, and whether state file and journal together read as that
    // state. The last is passed as a function, because finding out can mean reading files.
    auto due = [&](bool changed, bool noted, bool reads_as) {
        return files.save_due(changed, noted, [&] { return reads_as; });
    };
    EXPECT_FALSE(due(false, false, true));  // nothing changed, no journal
    // A change that was not noted is nowhere on the disk yet, so it has to be saved. In the
    // opposite case below, changed and noted, the small journal already holds it and the save can
    // wait.
    EXPECT_TRUE(due(true, false, true));
    ASSERT_TRUE(config::append_journal_line(journal, "{}\n").ok());
    EXPECT_TRUE(due(false, false, true)) << "a waiting journal is folded by a run that noted nothing";
    EXPECT_FALSE(due(true, true, true));
    // Something was noted, but the files do not read back as the run's state, so the journal alone
    // would lose part of it.
    EXPECT_TRUE(due(false, true, false));

    config::test_hooks::set_flush_for_tests([](int) { errno = EIO; return -1; });
    EXPECT_FALSE(config::append_journal_line(journal, "{}\n").ok());
    config::test_hooks::set_flush_for_tests(nullptr);
    // This append succeeds, yet the doubt remains: a good flush now does not prove that the lines
    // from the failed one reached the disk. Only folding them into the state settles it.
    ASSERT_TRUE(config::append_journal_line(journal, "{}\n").ok());
    EXPECT_TRUE(due(true, true, true)) << "a journal whose flush failed stayed";

    // Folding removes the journal and with it the memory of the failed flush. The journal begun on
    // the next line is a new one and may stay.
    ASSERT_TRUE(config::write_folding_journal(dir_ / "graphics-state.json", nlohmann::ordered_json::object(), journal).ok());
    ASSERT_TRUE(config::append_journal_line(journal, "{}\n").ok());
    EXPECT_FALSE(due(true, true, true));

    // The size alone decides here. A journal of exactly JOURNAL_KEPT_BYTES bytes is already too
    // large to stay, although it would read as the right state.
    spit(journal, std::string(config::JOURNAL_KEPT_BYTES, '\n'));
    EXPECT_TRUE(due(true, true, true)) << "a journal past its bound stayed";
}

namespace {

// The name of the file whose flushes fail (empty: none), and the names of the files flushed, in
// order. Nothing reaches the disk.
std::string FAILING_FLUSH;
std::vector<std::string> FLUSHED;

// Finds the name behind the descriptor through /proc, since the hook is given no path. If the
// lookup fails, the flush counts as done and is not recorded.
int trace_flushes(int fd) {
    std::error_code ec;
    const std::string name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string();
    if (ec) return 0;
    // Recorded before the failure is decided, so a flush that fails is in the list too. A folder
    // appears under its own name.
    FLUSHED.push_back(name);
    if (name != FAILING_FLUSH) return 0;
    errno = EIO;
    return -1;
}

// Runs `note` in a child process whose flushes of `journal` fail, as they would on a failing disk.
// Whether the child ran it and was told that it failed.
bool noted_where_the_flush_fails(const std::string& journal, const std::function<util::Status<>()>& note) {
    // The child gets its own copy of the globals, the hook and whatever the store remembers about
    // the failure. The parent therefore continues like a fresh process that knows nothing of it,
    // while the journal on the disk is shared.
    const pid_t child = ::fork();
    if (child == 0) {
        FAILING_FLUSH = journal;
        config::test_hooks::set_flush_for_tests(trace_flushes);
        ::_exit(note().ok() ? 0 : 1);
    }
    if (child < 0) return false;
    int status = 0;
    // A signal can interrupt the wait, which is then repeated. Giving up would leave the child's
    // result unread.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The child ends with 1 only when the note reported an error. A crash, a signal or a note that
    // succeeded all give false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace

// Only the process that saw a journal's flush fail knows it did. A save in another process that
// folds that journal flushes it before it writes its mark, or writes none: a power cut could
// otherwise bring the journal back shorter than the mark, which would then skip notes appended
// after it.
TEST_F(Store, AFoldMarksAJournalOnlyOnceItFlushedItItself) {
    const std::string device = util::new_uuid_v4();
    const graphics::TrackedGraphic down{util::new_uuid_v4(), "Down.svg", std::string(64, 'c'), "Down", "My Uploads"};
    const projects::TrackedProject project{util::new_uuid_v4(), "Sign", "Sign", "https://example.test/p", {}, 0};
    const projects::TrackedFile file{util::new_uuid_v4(), "sign.svg", false};
    struct Case {
        std::string state, journal;
        std::function<util::Status<>()> note, fold;
    };
    const std::vector<Case> cases = {
        {"config.json", "uploaded-fonts.journal", [&] { return config::note_upload(device, std::string(64, 'a')); },
         [] { return config::mutate_config([](AppConfig& c) { c.auto_sync = !c.auto_sync; }); }},
        {"managed-fonts.json", "managed-fonts.journal",
         [] { return config::note_managed_font({util::new_uuid_v4(), std::string(64, 'b'), "F.ttf", "/f/F.ttf", 1, {}}); },
         [] { return config::save_manifest({}); }},
        {"graphics-state.json", "graphics-state.journal",
         [&] {
             graphics::detail::StateJournal journal;
             journal.reset_to(device);
             return journal.item(down);
         },
         [] { return graphics::save_state({}); }},
        {"projects-state.json", "projects-state.journal", [&] { return projects::note_written(device, project, file); },
         [] { return projects::save_state({}); }},
    };
    // Creates the data folder and config.json before any child runs, so the children only add
    // their journals.
    ASSERT_TRUE(config::read_config().ok());
    for (const Case& c : cases) {
        for (bool flushes : {true, false}) {
            SCOPED_TRACE(c.journal + (flushes ? ", flushed at the fold" : ", still failing at the fold"));
            // The note fails only at its flush, so its bytes are already in the journal file. This
            // leaves exactly the doubtful journal that the fold has to deal with.
            ASSERT_TRUE(noted_where_the_flush_fails(c.journal, c.note));
            // Must be read before the fold, which removes the journal. The mark in the state has
            // to show this same size.
            const std::uintmax_t size = fs::file_size(dir_ / c.journal);
            // An empty name matches no file, so the flushes at the fold succeed. In the second
            // round the journal's own flush fails there too.
            FAILING_FLUSH = flushes ? "" : c.journal;
            FLUSHED.clear();
            config::test_hooks::set_flush_for_tests(trace_flushes);
            const auto folded = c.fold();
            config::test_hooks::set_flush_for_tests(nullptr);
            ASSERT_TRUE(folded.ok()) << folded.error();
            EXPECT_FALSE(fs::exists(dir_ / c.journal));
            const auto state = nlohmann::json::parse(slurp(dir_ / c.state));
            if (!flushes) {
                // The fold itself still succeeds, because its notes are now in the state. Only the
                // mark is left out, since it would promise a length that the disk may not have.
                EXPECT_FALSE(state.contains("foldedJournal")) << "a mark over bytes that may not be on the disk";
                continue;
            }
            ASSERT_TRUE(state.contains("foldedJournal"));
            EXPECT_EQ(state["foldedJournal"]["size"], size);
            // The state is flushed while it still has its temporary name, such as "config."
            // followed by an id and ".tmp". The list is therefore searched for that pattern and
            // not for config.json.
            const std::string staged = fs::path(c.state).stem().string() + ".";
            const auto journal = std::find(FLUSHED.begin(), FLUSHED.end(), c.journal);
            const auto state_file = std::find_if(FLUSHED.begin(), FLUSHED.end(), [&](const std::string& name) {
                return name.starts_with(staged) && name.ends_with(".tmp");
            });
            // Compares positions in the order of flushes. If the journal was never flushed, its
            // position is the end of the list, which is not before anything, so the check fails as
            // it should.
            EXPECT_TRUE(journal < state_file) << "the journal was not flushed before the state that marks it";
        }
    }
}

namespace {

// Collects the lines that a reader would be given. Without a mark the whole journal is read; with
// one, reading may start further on. The header is not among the lines.
std::vector<std::string> journal_lines(const fs::path& journal, const std::optional<config::FoldedJournal>& folded) {
    std::vector<std::string> lines;
    EXPECT_TRUE(config::for_each_journal_line(journal, [&](std::string_view l) { lines.emplace_back(l); }, folded).ok());
    return lines;
}

}  // namespace

// A journal starts with a header naming its generation; a state file that folded it records that
// generation and the size it had, and a read given that mark starts where the fold left off. Any
// other journal (another generation, a torn line at the fold, none of the header) is read whole.
TEST_F(Store, AJournalIsReadFromWhereTheStateThatFoldedItLeftOff) {
    fs::create_directories(dir_);
    const fs::path journal = dir_ / "projects-state.journal";
    ASSERT_TRUE(config::append_journal_line(journal, "one\n").ok());
    ASSERT_TRUE(config::append_journal_line(journal, "two\n").ok());
    const std::string text = slurp(journal);
    // The two notes take 8 bytes with their newlines. The header's newline comes right before
    // them, so it is the 9th byte from the end.
    ASSERT_EQ(text.find('\n'), text.size() - 9);  // the header, then the lines
    auto header = nlohmann::json::parse(text.substr(0, text.find('\n')));
    const std::string generation = header.at("journal");
    EXPECT_TRUE(util::parse_uuid(generation));

    auto state = nlohmann::ordered_json{{"projects", nlohmann::ordered_json::array()}};
    auto folded = config::write_folding_journal(dir_ / "projects-state.json", state, journal);
    ASSERT_TRUE(folded.ok()) << folded.error();
    // The mark counts from the start of the file, header included. It is the position at which the
    // next note would begin.
    const config::FoldedJournal mark{generation, text.size()};
    EXPECT_EQ(*folded, mark);
    EXPECT_EQ(nlohmann::json::parse(slurp(dir_ / "projects-state.json")).at("foldedJournal"),
              (nlohmann::json{{"generation", generation}, {"size", text.size()}}));

    // The journal as a kill between the state's rename and its removal leaves it, then a torn
    // line and a note after it.
    spit(journal, text + "thr");
    // The append has to close the torn line first. Without that the two would run together as
    // "thrfour" and a good note would be lost with the bad one.
    ASSERT_TRUE(config::append_journal_line(journal, "four\n").ok());
    EXPECT_EQ(journal_lines(journal, std::nullopt), (std::vector<std::string>{"one", "two", "thr", "four"}));
    // Reading starts at text.size(), right after "two", so the notes already folded are passed
    // over and the later ones are not.
    EXPECT_EQ(journal_lines(journal, mark), (std::vector<std::string>{"thr", "four"}));
    // Folded with the torn line: the note after it starts on a line of its own.
    EXPECT_EQ(journal_lines(journal, config::FoldedJournal{generation, text.size() + 3}),
              (std::vector<std::string>{"", "four"}));
    // The journal is shorter than the mark claims: only 9 bytes follow the folded part. The read
    // gives nothing and no error, which is why a mark must not promise bytes that a power cut
    // could take away.
    EXPECT_TRUE(journal_lines(journal, config::FoldedJournal{generation, text.size() + 100}).empty());
    const std::string other = util::new_uuid_v4();
    // The size fits but the generation does not, so this is a different journal and all 4 lines
    // count.
    EXPECT_EQ(journal_lines(journal, config::FoldedJournal{other, text.size()}).size(), 4u);

    // A journal of the previous version has no header: read whole, and its fold records no mark.
    spit(journal, "one\ntwo\n");
    EXPECT_EQ(journal_lines(journal, mark), (std::vector<std::string>{"one", "two"}));
    folded = config::write_folding_journal(dir_ / "projects-state.json", state, journal);
    ASSERT_TRUE(folded.ok());
    // With no header there is no generation to record. The optional is empty although the fold
    // itself worked.
    EXPECT_FALSE(*folded);
    EXPECT_FALSE(nlohmann::json::parse(slurp(dir_ / "projects-state.json")).contains("foldedJournal"));
}

namespace {

// Runs `fold` in a child process whose flush hook kills it once the state file `state` has been
// renamed into place, before its journal is removed. Whether the child died there.
bool killed_between_rename_and_removal(const std::string& state, const std::function<util::Status<>()>& fold) {
    // The fold runs in a child because the kill ends the whole process. The parent keeps running
    // and then loads the files exactly as the child left them.
    const pid_t child = ::fork();
    if (child == 0) {
        // Set before the hook is installed, since the hook reads it to know which state file's
        // rename to wait for.
        test_support::KILL_AFTER_RENAME_OF = state;
        config::test_hooks::set_flush_for_tests(test_support::kill_after_rename);
        ::_exit(fold().ok() ? 0 : 1);
    }
    if (child < 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only death by SIGKILL counts. A normal exit would mean that the fold ran to its end and the
    // moment between the two steps was missed.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace

// A kill between a save's rename and its journal's removal leaves both: the next load must not
// apply the folded lines over the state, which would bring back what the save dropped.
TEST_F(Store, AJournalLeftBesideTheStateThatFoldedItIsNotAppliedAgain) {
    const std::string device = util::new_uuid_v4();
    const std::string hash(64, 'a');
    {
        // The block gives the lock back before the cases start, as they change and read the
        // configuration through calls of their own.
        std::lock_guard lock(config::STATE_LOCK);
        AppConfig c = AppConfig::make_default();
        // The upload noted below is for this device, so the record must carry the same id for the
        // note to belong to it.
        c.device_id = device;
        ASSERT_TRUE(config::save_config_unlocked(c).ok());
    }
    const config::ManagedFont font{util::new_uuid_v4(), hash, "Font.ttf", dir_ / "Font.ttf", 10, {}};
    graphics::TrackedGraphic adopt{util::new_uuid_v4(), "Adopt.svg", std::string(64, 'b'), "Adopt", "My Uploads"};
    graphics::TrackedGraphic down{util::new_uuid_v4(), "Down.svg", std::string(64, 'c'), "Down", "My Uploads"};
    projects::TrackedProject project{util::new_uuid_v4(), "Sign", "Sign", "https://example.test/p", {}, 0};
    const projects::TrackedFile file{util::new_uuid_v4(), "sign.svg", false};

    struct Case {
        // `note` runs in the parent and leaves a journal; `fold` runs in the child and dies half
        // way. `check` then loads with both files present and expects the state that the fold
        // saved.
        const char* state;
        const char* journal;
        std::function<util::Status<>()> note, fold;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"config.json", "uploaded-fonts.journal",
         // An upload noted, then the font chosen again for upload.
         [&] { return config::note_upload(device, hash); },
         [&] {
             // The load inside this call already applies the noted upload, which puts the font in
             // the catalog. The selection is added after that, so it is newer than the note.
             return config::mutate_config([&](AppConfig& c) { c.selected_local_font_hashes.insert(hash); });
         },
         [&] {
             auto c = config::read_config();
             ASSERT_TRUE(c.ok()) << c.error();
             // Applied a second time, the upload note would take the new selection away again. The
             // count of 1 shows that the upload itself was kept and counted once.
             EXPECT_TRUE(c->selected_local_font_hashes.contains(hash));
             EXPECT_EQ(c->remote_font_count, 1u);
         }},
        {"managed-fonts.json", "managed-fonts.journal",
         // A placed font noted, then removed.
         [&] { return config::note_managed_font(font); }, [] { return config::save_manifest({}); },
         [] { EXPECT_EQ(config::load_manifest().value(), std::vector<config::ManagedFont>{}); }},
        {"graphics-state.json", "graphics-state.journal",
         // A first sync: the reset and a download noted, an adoption not.
         [&] {
             // The reset note means starting again with an empty list for this device. It is what
             // makes a second reading harmful here, not just superfluous.
             graphics::detail::StateJournal journal;
             journal.reset_to(device);
             return journal.item(down);
         },
         [&] { return graphics::save_state(graphics::GraphicsState{device, {adopt, down}, {}}); },
         [&] {
             auto s = graphics::load_state();
             ASSERT_TRUE(s.ok()) << s.error();
             // The adopted graphic was never noted, so it exists only in the saved state. A second
             // reading of the journal would reset the list and bring back `down` alone.
             EXPECT_EQ(s->items, (std::vector<graphics::TrackedGraphic>{adopt, down}));
         }},
        {"projects-state.json", "projects-state.journal",
         // A project's file noted, then the project gone.
         [&] { return projects::note_written(device, project, file); },
         [&] { return projects::save_state(projects::ProjectsState{device, {}, {}}); },
         [&] { EXPECT_EQ(projects::load_state().value(), (projects::ProjectsState{device, {}, {}})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_TRUE(c.note().ok());
        ASSERT_TRUE(killed_between_rename_and_removal(c.state, c.fold));
        // Confirms the situation before it is judged: if either file were missing, the check could
        // pass without the mark ever being used.
        ASSERT_TRUE(fs::exists(dir_ / c.journal));
        ASSERT_TRUE(fs::exists(dir_ / c.state));
        c.check();
    }
}
