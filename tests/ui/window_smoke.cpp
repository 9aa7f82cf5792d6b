// cindral-page-smoke: the real window serving the embedded page, with a scripted command handler.
// It leads the page through its start, the connection card, an approval, the connected paint and
// one sync's events; once the page has read the snapshot after all of them (so every paint before
// has run), smoke-watch.js copies the diagnostics and answers the confirmation dialog in the real
// web view, and the program prints "SMOKE DONE". The embedded files are served as built, except that
// index.html also loads smoke-watch.js (ahead of main.js), which reports every script error,
// unhandled rejection and refusal of the security policy; they are printed as "PAGE-ERROR".
#include <brotli/encode.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/embedded.h"
#include "shell/run.h"

namespace {

// Compressed copies of the files that differ from the built page; never freed, the table points
// into them.
std::deque<std::string> extra_streams;

embedded::File compressed(std::string_view path, const std::string& content) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                               reinterpret_cast<const uint8_t*>(content.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::fprintf(stderr, "cannot compress %s\n", std::string(path).c_str());
        std::exit(2);
    }
    out.resize(size);
    const auto& kept = extra_streams.emplace_back(std::move(out));
    return {path, reinterpret_cast<const unsigned char*>(kept.data()), kept.size(), content.size()};
}

std::vector<embedded::File> watched_page() {
    std::vector<embedded::File> files;
    for (const auto& file : embedded::ui_files()) {
        if (file.path != "/index.html") {
            files.push_back(file);
            continue;
        }
        auto html = embedded::decode(file);
        const std::string tag = "<script src=\"main.js\"></script>";
        auto at = html ? html->find(tag) : std::string::npos;
        if (at == std::string::npos) {
            std::fprintf(stderr, "index.html does not load main.js\n");
            std::exit(2);
        }
        html->insert(at, "<script src=\"smoke-watch.js\"></script>");
        files.push_back(compressed("/index.html", *html));
    }
    std::ifstream in(CINDRAL_SMOKE_WATCH, std::ios::binary);
    std::string watch{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (watch.empty()) {
        std::fprintf(stderr, "cannot read %s\n", CINDRAL_SMOKE_WATCH);
        std::exit(2);
    }
    files.push_back(compressed("/smoke-watch.js", watch));
    return files;
}

constexpr const char* PENDING = R"({"connected":false,"deviceName":"Smoke test","platform":"linux",
"appVersion":"0.3.0","serverUrl":"https://cindral.example","autoSync":true,"syncAllFonts":false,
"launchAtLogin":false,"syncing":false,"syncPaused":false,"connectionNotice":null,"lastSyncAt":null,
"lastError":null,"syncFailures":0,"retryAt":null,"recentErrors":[],"pendingWrites":[],
"changeFeedAvailable":true,"remoteFontCount":0,"localFontCount":0,"managedFontCount":0,
"managedFonts":[],"entitlements":{"tier":"free","maxFonts":0,"maxDesktopDevices":1,
"maxFontFileBytes":0,"storageMB":0},"adapters":[],"localFonts":[],"pendingPairing":{
"pairingId":"0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11","code":"KX7P-42QD",
"verificationUrl":"https://cindral.example/pair","expiresAt":"2030-01-01T00:00:00Z"},
"syncGraphics":true,"graphicsFolder":null,"remoteGraphicCount":0,"skippedGraphicCount":0,
"removedGraphicCount":0,"syncProjects":true,"projectsFolder":null,"savedProjectCount":0})";

// Names and messages carry markup characters: they must arrive as text.
constexpr const char* CONNECTED = R"({"connected":true,"deviceName":"<b>Smoke</b> test",
"platform":"linux","appVersion":"0.3.0","serverUrl":"https://cindral.example","autoSync":true,
"syncAllFonts":false,"launchAtLogin":true,"syncing":false,"syncPaused":true,
"connectionNotice":null,"lastSyncAt":"2026-03-02T09:41:00Z","lastError":"<img src=x> failed",
"syncFailures":1,"retryAt":"2026-03-02T10:30:00Z","recentErrors":[{"operation":"upload",
"fileName":"A.otf","message":"Too large.","occurredAt":"2026-03-02T09:00:00Z"}],
"pendingWrites":[{"adapter":"fonts","operation":"install","fileName":"B.otf","path":"/x/B.otf",
"waitingSince":"2026-03-02T09:00:00Z","attempts":1,"nextAttemptAt":"2026-03-02T10:00:00Z",
"message":null}],"changeFeedAvailable":false,"remoteFontCount":1,"localFontCount":1,
"managedFontCount":1,"managedFonts":[{"fontId":"1","sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
"fileName":"Kept.otf","familyName":"Kept","styleName":"Regular","familyNames":["Kept"],
"sizeBytes":2048,"installedAt":"2026-03-01T00:00:00Z","missing":false,"inCatalog":true}],
"entitlements":{"tier":"velnor","maxFonts":10,"maxDesktopDevices":3,"maxFontFileBytes":1000000,
"storageMB":512},"adapters":[],"localFonts":[{"fileName":"Brisk.ttf","familyName":"Brisk",
"styleName":"Bold","fullName":"Brisk Bold","postscriptName":"Brisk-Bold","familyNames":["Brisk"],
"faceCount":1,"format":"ttf","sizeBytes":40960,
"sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
"selectedForSync":true,"inCdv":false,"favorite":true}],"pendingPairing":null,"syncGraphics":true,
"graphicsFolder":"/home/smoke/Cindral","remoteGraphicCount":2,"skippedGraphicCount":1,
"removedGraphicCount":1,"syncProjects":true,"projectsFolder":"/home/smoke/Cindral Projects",
"savedProjectCount":1})";

constexpr const char* UPDATE_STATUS = R"({"enabled":true,"currentVersion":"0.3.0","checking":false,
"installing":false,"available":{"version":"0.4.0","notes":null,"date":null},"lastCheckedAt":null,
"error":null})";

std::atomic<int> snapshot_reads{0};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The events of one sync started from the tray, then the announcement that makes the page read
// the snapshot again.
void emit_sync_run() {
    app::emit("sync-started", R"({"trigger":"tray"})");
    app::emit("sync-progress", R"({"phase":"uploading","done":0,"total":1})");
    app::emit("sync-font", R"({"sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
                           R"("fileName":"Brisk.ttf","status":"uploaded","message":null,"resumeInSeconds":null})");
    app::emit("update-progress", R"({"downloaded":5242880,"total":10485760})");
    app::emit("sync-finished", R"({"report":{"alreadyRunning":false,"scanned":1,"uploaded":1,)"
                               R"("installed":0,"removed":0,"failed":0,"waiting":0,"projectsDownloaded":0},"error":null})");
    app::emit("state-changed", "null");
}

bool dispatch(app::Call& call) {
    app::run_task([call] {
        if (call.command == "smoke_report") {
            say("PAGE-ERROR " + call.args_json);
            call.resolve("null");
            return;
        }
        say("CALL " + call.command);
        if (call.command == "app_snapshot") {
            int read = ++snapshot_reads;
            if (read == 1) {
                call.resolve(PENDING);  // the card paints and polls 350 ms later
            } else if (read == 2) {
                call.resolve(CONNECTED);  // after the approval
                emit_sync_run();
            } else {
                call.resolve(CONNECTED);
                if (read == 3) {
                    app::emit("state-changed", "null");  // one more read proves this paint ran
                } else {
                    app::emit("smoke-checks", "null");  // smoke-watch.js presses a few controls
                }
            }
        } else if (call.command == "smoke_result") {
            say("RESULT " + call.args_json);
            call.resolve("null");
        } else if (call.command == "smoke_done") {
            call.resolve("null");
            say("SMOKE DONE");
            app::exit_process(0);
        } else if (call.command == "diagnostics_text") {
            call.resolve(R"("Cindral Desktop 0.3.0\nConnected: yes")");
        } else if (call.command == "poll_pairing") {
            call.resolve(R"({"status":"approved","message":null,"retryAfterMs":null})");
        } else if (call.command == "update_status") {
            call.resolve(UPDATE_STATUS);
        } else {
            call.resolve("null");
        }
    });
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    static const std::vector<embedded::File> page = watched_page();
    shell::run(argc, argv, {
        .page = page,
        .dispatch = dispatch,
        .steps = app::production_steps(),
        .console_to_stdout = true,
    });
}
