// The diagnostics report: its time forms, the whole text on a fixture with the times injected,
// the caps of its lists, and the report of a real computer, where secrets planted in config.json,
// the log and the credential store must not come out.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/scheduler.h"
#include "commands/diagnostics_report.h"
#include "commands/log_commands.h"
#include "commands/update_commands.h"
#include "commands_fixture.h"
#include "sync/changes.h"
#include "sync/deferred.h"
#include "sync/failure_record.h"
#include "util/product.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Takes an offset as well as Z: TimeForms passes 14:00 at +02:00 and expects the report to print
// 12:00 at +00:00.
util::TimePoint at(std::string_view text) { return util::parse_rfc3339(text).value(); }

// Built from product::version(), so the expected texts below keep matching when the version number
// changes.
const std::string VERSION_LINE = "Cindral Desktop " + std::string(product::version()) + "\n";

// One queued write for the fixture. The half second in waiting_since shows up as ".500" in the
// expected line. The adapter, the path and next_attempt_at are filled in too, but the expected
// list lines print none of them.
deferred::PendingWriteView waiting(std::string name, std::uint32_t attempts) {
    deferred::PendingWriteView w;
    w.adapter = "fonts";
    w.operation = "replace";
    w.file_name = std::move(name);
    // Reads w.file_name and not name, because name was moved from on the line before and its
    // content can no longer be relied on.
    w.path = "/srv/fonts/" + w.file_name;
    w.waiting_since = at("2026-05-01T10:00:00.5Z");
    w.attempts = attempts;
    w.next_attempt_at = at("2026-05-01T10:05:00Z");
    w.message = "The file is in use.";
    return w;
}

}  // namespace

// Pins both formatters at their edges. Times come out in UTC with a fraction of no, three or six
// digits, as many as the value needs. A missing time reads "never", while a missing delay reads
// "none".
TEST(DiagnosticsText, TimeForms) {
    EXPECT_EQ(diagnostics::when(std::nullopt), "never");
    EXPECT_EQ(diagnostics::when(at("2026-05-01T12:00:00Z")), "2026-05-01T12:00:00+00:00");
    EXPECT_EQ(diagnostics::when(at("2026-05-01T12:00:00.250Z")), "2026-05-01T12:00:00.250+00:00");
    EXPECT_EQ(diagnostics::when(at("2026-05-01T14:00:00.000001+02:00")), "2026-05-01T12:00:00.000001+00:00");
    EXPECT_EQ(diagnostics::in_ms(std::nullopt), "none");
    EXPECT_EQ(diagnostics::in_ms(0), "in 0.0s");
    // 12,345 ms is 12.345 s, printed with one decimal. The next case shows that a full minute
    // stays in seconds.
    EXPECT_EQ(diagnostics::in_ms(12'345), "in 12.3s");
    EXPECT_EQ(diagnostics::in_ms(60'000), "in 60.0s");
}

// render() takes everything it prints from this input, the clock, OS name and log lines included,
// so the whole text can be compared exactly. Changing any wording, spacing or section order in the
// report means changing the expected text here.
TEST(DiagnosticsText, FullReportOnAFixture) {
    diagnostics::DiagnosticsInput in;
    config::AppConfig& c = in.config;
    c.installation_id = "5f0c6a1e-2b7d-4c39-9e51-0a8f3d2c4b6e";
    c.device_id = "9b2f0c3e-1111-4222-8333-444455556666";
    c.device_name = "Studio";
    c.server_url = "https://cindral.example";
    c.auto_sync = true;
    c.sync_paused = true;
    c.last_sync_at = at("2026-05-01T09:30:00Z");
    // The address must keep its path while everything from after the "?" up to the next space
    // becomes [redacted], harmless parameters such as page=2 included.
    c.last_error = "Request to https://cindral.example/api/sync/v1/fonts?page=2&token=abc failed";
    c.sync_failures = 3;
    c.next_retry_at = at("2026-05-01T10:10:00.123Z");
    // The pair of cursors shows both outcomes: this 12-character one is printed as it is, while
    // the 48-character pending one is replaced by [redacted].
    c.change_cursor = "short-cursor";
    c.pending_change_cursor = std::string(48, 'c');  // a long opaque run
    c.remote_font_count = 7;
    // Only the number of hashes reaches the report ("Selected for upload: 2"), not the hashes
    // themselves.
    c.selected_local_font_hashes = {std::string(64, 'a'), std::string(64, 'b')};
    c.connection_notice = "This computer was disconnected from Cindral. Reconnect it to resume syncing.";
    // Thirty entries, five more than the report lists. Even indexes are uploads and odd ones
    // installs, so the operation names are checked along with the order. Each message carries a
    // bearer value that must be hidden while the words around it stay.
    for (int i = 0; i < 30; ++i)
        c.recent_font_errors.push_back({i % 2 ? config::FontOperation::Install : config::FontOperation::Upload,
                                        "Font" + std::to_string(i) + ".otf", "Bearer s3cr3t refused",
                                        at("2026-05-01T08:00:00Z")});
    in.connected = true;
    in.syncing = false;
    in.feed_available = false;
    in.launch_at_login = true;
    in.generated_at = at("2026-05-01T10:00:01.5Z");
    in.os = "Linux Debian GNU/Linux 12 (bookworm) (x86_64)";
    in.log_folder = fs::path("/srv/logs");
    in.log_lines = {"2026-05-01T09:59:59Z INFO  cindral::sync Sync finished.",
                    "2026-05-01T10:00:00Z WARN  cindral::api GET https://cindral.example/x?sig=1 failed"};
    // Read back below as "manual due in 0.0s (2 waiting)": the reason, the delay in milliseconds
    // and the number waiting.
    in.scheduler.pending = scheduler::PendingStatus{"manual", 0, 2};
    // The time of the next write retry is left unset on purpose of contrast: the same report line
    // then shows "in 12.3s" next to "none".
    in.scheduler.next_poll_in_ms = 12'345;
    // The index doubles as the attempt count, so each expected line is distinct and a skipped or
    // reordered entry would be noticed.
    for (int i = 0; i < 30; ++i) in.waiting_writes.push_back(waiting("Busy" + std::to_string(i) + ".ttf", i));
    in.updates = {true, "0.3.1", at("2026-05-01T06:00:00Z"), "offline"};

    std::string want = VERSION_LINE +
                       "Generated: 2026-05-01T10:00:01.500+00:00\n"
                       "OS: Linux Debian GNU/Linux 12 (bookworm) (x86_64)\n"
                       "Server: https://cindral.example\n"
                       "Device: 9b2f0c3e-1111-4222-8333-444455556666 (Studio)\n"
                       "Installation: 5f0c6a1e-2b7d-4c39-9e51-0a8f3d2c4b6e\n"
                       "Connected: yes   Syncing now: no   Auto-sync: yes   Paused from website: yes\n"
                       "Launch at login: yes\n"
                       "\n== Sync ==\n"
                       "Last successful sync: 2026-05-01T09:30:00+00:00\n"
                       "Last error: Request to https://cindral.example/api/sync/v1/fonts?[redacted] failed\n"
                       "Consecutive failures: 3   Next automatic retry: 2026-05-01T10:10:00.123+00:00\n"
                       "Change feed: unavailable (15-minute fallback)   Cursor: short-cursor   Pending cursor: [redacted]\n"
                       "Catalog fonts: 7   Selected for upload: 2\n"
                       "Connection notice: This computer was disconnected from Cindral. Reconnect it to resume syncing.\n"
                       "\n== Scheduler ==\n"
                       "Pending sync: manual due in 0.0s (2 waiting)\n"
                       "Next change-feed poll: in 12.3s   Next write retry: none\n"
                       "\n== Waiting writes (30) ==\n";
    // The heading counts all 30 writes, but only the first 25 are listed, Busy0 to Busy24 in queue
    // order. No line mentions the five left out.
    for (int i = 0; i < 25; ++i)
        want += "- replace Busy" + std::to_string(i) + ".ttf since 2026-05-01T10:00:00.500+00:00 (attempt " +
                std::to_string(i) + "): The file is in use.\n";
    want += "\n== Recent font problems (30) ==\n";
    // The same cap holds for font problems: 30 in the heading, then entries 0 to 24 from the front
    // of the list.
    for (int i = 0; i < 25; ++i)
        want += std::string("- 2026-05-01T08:00:00+00:00 ") + (i % 2 ? "Install" : "Upload") + " Font" +
                std::to_string(i) + ".otf: Bearer [redacted] refused\n";
    // Log lines pass through the same redaction as the error fields: "x?sig=1" comes out as
    // "x?[redacted]", with the time, level and target untouched.
    want +=
        "\n== Updates ==\n"
        "Enabled: yes   Available: 0.3.1   Last checked: 2026-05-01T06:00:00+00:00   Error: offline\n"
        "\n== Log (last 2 lines of /srv/logs) ==\n"
        "2026-05-01T09:59:59Z INFO  cindral::sync Sync finished.\n"
        "2026-05-01T10:00:00Z WARN  cindral::api GET https://cindral.example/x?[redacted] failed\n";
    EXPECT_EQ(diagnostics::render(in), want);
}

// Shows what each field prints when nothing is known. No device id gives "not connected", an unset
// login item gives "unknown" and an unset log folder gives "unavailable". The connection notice is
// different: its line is left out altogether. The section headings stay even with nothing under
// them.
TEST(DiagnosticsText, EmptyComputer) {
    diagnostics::DiagnosticsInput in;
    in.config.installation_id = "5f0c6a1e-2b7d-4c39-9e51-0a8f3d2c4b6e";
    in.config.device_name = "Studio";
    in.config.server_url = "https://cindral.example";
    in.config.auto_sync = false;
    in.generated_at = at("2026-05-01T10:00:00Z");
    in.os = "Linux unknown version (x86_64)";
    EXPECT_EQ(diagnostics::render(in), VERSION_LINE +
                                           "Generated: 2026-05-01T10:00:00+00:00\n"
                                           "OS: Linux unknown version (x86_64)\n"
                                           "Server: https://cindral.example\n"
                                           "Device: not connected (Studio)\n"
                                           "Installation: 5f0c6a1e-2b7d-4c39-9e51-0a8f3d2c4b6e\n"
                                           "Connected: no   Syncing now: no   Auto-sync: no   Paused from website: no\n"
                                           "Launch at login: unknown\n"
                                           "\n== Sync ==\n"
                                           "Last successful sync: never\n"
                                           "Last error: none\n"
                                           "Consecutive failures: 0   Next automatic retry: never\n"
                                           "Change feed: available   Cursor: none   Pending cursor: none\n"
                                           "Catalog fonts: 0   Selected for upload: 0\n"
                                           "\n== Scheduler ==\n"
                                           "Pending sync: none\n"
                                           "Next change-feed poll: none   Next write retry: none\n"
                                           "\n== Waiting writes (0) ==\n"
                                           "\n== Recent font problems (0) ==\n"
                                           "\n== Updates ==\n"
                                           "Enabled: no   Available: no   Last checked: never   Error: none\n"
                                           "\n== Log (last 0 lines of unavailable) ==\n");
}

namespace {

// Runs the diagnostics_text command itself, against the fixture's configuration, credential store
// and server. The log folder is redirected to one the test can write to, so planted lines reach
// the report by the real reading path.
class DiagnosticsCommand : public test_support::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // Must follow the base SetUp: the variable has to be set by now, since building a path
        // from a null pointer is undefined. The logs folder sits beside the data folder, not
        // inside it.
        logs = fs::path(std::getenv("CDV_DESKTOP_DATA_DIR")).parent_path() / "logs";
        // The callback captures this fixture, so TearDown has to remove it before the object is
        // destroyed.
        commands::use_log_folder([this] { return std::optional<fs::path>(logs); });
    }
    void TearDown() override {
        commands::use_log_folder(nullptr);
        // The flag lives outside the fixture, and one test sets it to false. Without this reset,
        // tests that run later in the same process would start with the feed marked unavailable.
        changes::FEED_AVAILABLE.store(true);
        CommandTest::TearDown();
    }
    // The command answers with a JSON string, so it is parsed to turn escaped line breaks back
    // into real ones. A failed command is recorded as a test failure and gives an empty text;
    // ASSERT cannot be used here because the method returns a value.
    std::string report() {
        auto answer = run("diagnostics_text");
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? nlohmann::json::parse(answer.text).get<std::string>() : std::string();
    }
    fs::path logs;
};

}  // namespace

TEST_F(DiagnosticsCommand, RealComputerShowsItsStateAndNoSecret) {
    // 3 + 45 = 48 characters, the same length as the pending cursor that the fixture test expects
    // to be hidden.
    const std::string cursor_secret = "cur" + std::string(45, 'Q');
    // Only 12 characters, as long as the "short-cursor" printed in full above, so length alone
    // would not hide it. It has to be recognised by its place after a "?".
    const std::string query_secret = "qs-Zebra-771";
    const std::string bearer_secret = "bt-Walrus-913";
    const std::string claim_secret = "claim-Heron-402";
    fake::Device device = connect();
    // Taken while connected and used again at the end, where the line must be unchanged although
    // the token is gone.
    const std::string device_line = "Device: " + device.id + " (" + stored().device_name + ")\n";
    ASSERT_TRUE(credentials::store::save_pairing_secret(claim_secret).ok());
    // Each secret goes into a field that the report prints: the cursor by itself, the others
    // inside a longer sentence.
    change([&](config::AppConfig& c) {
        c.change_cursor = cursor_secret;
        c.last_error = "GET " + server.base_url() + "/api/sync/v1/changes?cursor=" + query_secret + " failed";
        c.connection_notice = "Authorization: Bearer " + bearer_secret;
    });
    recorder->login_item = true;
    // Lines written straight into the log, as an older build might have left them.
    std::ofstream(logs / "cdv-desktop.log", std::ios::app)
        << "2026-05-01T10:00:00Z INFO  cindral::api token=" << device.token << "\n"
        << "2026-05-01T10:00:01Z INFO  cindral::api Bearer " << bearer_secret << " sent to https://x.example/p?s="
        << query_secret << "\n"
        << "2026-05-01T10:00:02Z INFO  cindral::pairing claim secret: " << claim_secret << "\n";
    changes::FEED_AVAILABLE.store(false);

    // The log stream above is a temporary that closes at the end of its statement, so the three
    // lines are on disk before the command reads them.
    const std::string text = report();
    // An empty report would pass this loop too, which is why the checks after it demand that the
    // useful lines are present.
    for (const std::string& secret : {device.token, cursor_secret, query_secret, bearer_secret, claim_secret})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    EXPECT_NE(text.find(device_line), std::string::npos) << text;
    EXPECT_NE(text.find("Connected: yes   Syncing now: no"), std::string::npos) << text;
    EXPECT_NE(text.find("Launch at login: yes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Change feed: unavailable (15-minute fallback)"), std::string::npos) << text;
    EXPECT_NE(text.find("Server: " + server.base_url() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Enabled: no   Available: no   Last checked: never   Error: none\n"), std::string::npos);
    // The count is exact, so any further line written to this log before the report is made would
    // break the check.
    const std::string log_head = "== Log (last 3 lines of " + logs.string() + ") ==\n";
    EXPECT_NE(text.find(log_head), std::string::npos) << text;
    EXPECT_NE(text.find("cindral::pairing claim secret"), std::string::npos) << text;  // the line, not the secret
    EXPECT_TRUE(recorder->taken().empty());

    // Without the token in the store: the id still shows, not connected.
    credentials::store::delete_token();
    // The device line still shows the id because that comes from the configuration, while
    // "Connected" also depends on the stored token.
    EXPECT_NE(report().find(device_line + "Installation: "), std::string::npos);
    EXPECT_NE(report().find("Connected: no"), std::string::npos);
}

// A failed run whose record the disk did not take is reported as the failure it was.
TEST_F(DiagnosticsCommand, AFailureTheDiskDidNotTakeIsReported) {
    fake::Device device = connect();
    // The record is held in memory under this device's id, and the configuration on disk knows
    // nothing of it. The report must show its message, count and retry time instead of the stored
    // ones.
    sync_engine::UNSTORED_FAILURE.keep(device.id, {"Could not save it.", 3, at("2026-05-01T12:01:00Z"), false});
    const std::string text = report();
    // Dropped as soon as the text is taken, because the record lives outside the fixture and could
    // otherwise show up in a later test's report.
    sync_engine::UNSTORED_FAILURE.forget();
    EXPECT_NE(text.find("Last error: Could not save it.\n"
                        "Consecutive failures: 3   Next automatic retry: 2026-05-01T12:01:00+00:00\n"),
              std::string::npos)
        << text;
}

TEST_F(DiagnosticsCommand, WithoutLogFolderOrReadableConfig) {
    commands::use_log_folder([] { return std::optional<fs::path>(); });
    const std::string text = report();
    // Matching the end of the text also proves that no log lines follow the heading.
    EXPECT_TRUE(text.ends_with("\n\n== Log (last 0 lines of unavailable) ==\n")) << text;

    const fs::path config = fs::path(std::getenv("CDV_DESKTOP_DATA_DIR")) / "config.json";
    // Opening the stream truncates the file, leaving JSON that stops before its value. The command
    // must then fail rather than report on default settings.
    std::ofstream(config) << "{\"serverUrl\": ";
    auto answer = run("diagnostics_text");
    EXPECT_FALSE(answer.ok);
    // rfind with position 0 tests for a prefix. The parser's own wording after the colon is left
    // open.
    EXPECT_EQ(answer.text.rfind("Could not parse " + config.string() + ": ", 0), 0u) << answer.text;
}
