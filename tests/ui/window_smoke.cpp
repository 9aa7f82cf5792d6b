// cindral-page-smoke: the real window serving the embedded page, answered by the real commands
// against the fake Cindral service on loopback. The page starts unconnected; smoke-watch.js presses
// "Connect to Cindral", the page starts a request and opens its verification page, which this
// program approves as the user would on the website (the page's own form), and the page's polls
// reach "approved" and paint the connected computer. Then one sync's events arrive; once the page
// has read the snapshot after them (so every paint before has run), smoke-watch.js reports the
// device name it shows, copies the diagnostics and answers the confirmation dialog in the real web
// view, and the program prints "SMOKE DONE"; the copied report is read back from the X clipboard
// with xclip while the window still owns it. The embedded files are served as built, except that index.html
// also loads smoke-watch.js (ahead of main.js), which reports every script error, unhandled
// rejection and refusal of the security policy; they are printed as "PAGE-ERROR".
#include <brotli/encode.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <httplib.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/embedded.h"
#include "commands/frame.h"
#include "fake_server/fake_cindral.h"
#include "platform/opener.h"
#include "shell/run.h"
#include "store/config.h"
#include "store/credentials.h"
#include "util/url.h"

extern char** environ;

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

// The clipboard's text as xclip reads it (run with an argument vector); empty when it cannot.
std::string clipboard_text() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>("xclip"), const_cast<char*>("-o"), const_cast<char*>("-selection"),
                    const_cast<char*>("clipboard"), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "xclip", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (spawned == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    return text;
}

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

// Where the page has got to, from the snapshots it read.
enum class Stage { Start, Connecting, Connected, SyncSent, Checking };
std::atomic<Stage> stage{Stage::Start};

// Follows the page through its snapshots: connect when it first shows the idle card, one sync's
// events once it shows the computer connected, then one more read before the checks.
void on_snapshot(const std::string& json) {
    auto snapshot = nlohmann::json::parse(json, nullptr, false);
    const bool connected = snapshot.is_object() && snapshot.value("connected", false);
    Stage expected = Stage::Start;
    if (!connected && stage.compare_exchange_strong(expected, Stage::Connecting)) {
        app::emit("smoke-connect", "null");
        return;
    }
    if (!connected) return;
    expected = Stage::Connecting;
    if (stage.compare_exchange_strong(expected, Stage::Connected)) {
        say("CONNECTED " + snapshot.value("deviceName", std::string()));
        emit_sync_run();
        return;
    }
    expected = Stage::Connected;
    if (stage.compare_exchange_strong(expected, Stage::SyncSent)) {
        app::emit("state-changed", "null");  // one more read proves this paint ran
        return;
    }
    expected = Stage::SyncSent;
    if (stage.compare_exchange_strong(expected, Stage::Checking)) app::emit("smoke-checks", "null");
}

// What the user does on the website: the verification page's form, answered "approve".
util::Status<> approve_in_browser(const std::string& uri) {
    say("OPEN " + uri);
    auto url = util::url::parse(uri);
    if (!url) return util::err("unreadable verification URL");
    httplib::Client site(url->host, url->port_or_default().value_or(80));
    auto page = site.Get(url->path + "?" + url->query.value_or(""));
    if (!page || page->status != 200) return util::err("the verification page did not answer");
    auto code = url->query_value("code").value_or("");
    auto done = site.Post(url->path, httplib::Params{{"code", code}, {"decision", "approve"}});
    if (!done || done->status != 200) return util::err("the approval was not accepted");
    say("APPROVED");
    return {};
}

bool dispatch(app::Call& call) {
    if (call.command.starts_with("smoke_") || !commands::find(call.command)) {
        app::run_task([call] {
            if (call.command == "smoke_report") {
                say("PAGE-ERROR " + call.args_json);
                call.resolve("null");
            } else if (call.command == "smoke_result") {
                say("RESULT " + call.args_json);
                call.resolve("null");
            } else if (call.command == "smoke_done") {
                call.resolve("null");
                say("SMOKE DONE");
                app::exit_process(0);
            } else if (call.command == "smoke_clipboard") {
                // Read back through the X selection while this window still owns it.
                say("CLIPBOARD " + nlohmann::json(clipboard_text()).dump());
                call.resolve("null");
            } else {
                say("UNKNOWN " + call.command);
                call.reject(app::command_not_found(call.command));
            }
        });
        return true;
    }
    say("CALL " + call.command);
    app::Call observed = call;
    if (call.command == "app_snapshot") {
        observed.resolve = [resolve = call.resolve](std::string json) {
            const std::string copy = json;
            resolve(std::move(json));
            on_snapshot(copy);
        };
    }
    observed.reject = [reject = call.reject, name = call.command](std::string sentence) {
        say("REJECTED " + name + ": " + sentence);
        reject(std::move(sentence));
    };
    return commands::dispatch(observed);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    static auto* server = new fake::Cindral();  // lives until the process ends
    credentials::store::use_operations(credentials::store::memory_operations());
    server->add_graphic("Smoke Star", "Shapes",
                        R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20">)"
                        R"(<rect width="40" height="20" fill="red"/></svg>)");
    auto configured = config::mutate_config([](config::AppConfig& c) {
        c.server_url = server->base_url();
        c.device_name = "<b>Smoke</b> test";  // markup must arrive as text
    });
    if (!configured) {
        std::fprintf(stderr, "cannot write config.json: %s\n", configured.error().c_str());
        return 2;
    }
    platform::use_opener(platform::Opener{approve_in_browser, [](const std::filesystem::path& p) -> util::Status<> {
                                              say("REVEAL " + p.string());
                                              return {};
                                          }});
    static const std::vector<embedded::File> page = watched_page();
    shell::run(argc, argv, {
        .page = page,
        .dispatch = dispatch,
        .steps = app::production_steps(),
        .console_to_stdout = true,
    });
}
