// The real program on a paired test account against the fake service, treated badly: killed
// outright in the middle of its work, served faults through a whole sync, fed hostile names and
// URLs, revoked mid-run. Every row ends with the same checks: the state files parse, nothing
// partial sits under a final name, the user's own files are as they were, nothing was written
// outside the program's folders, and no secret reached a log.
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "fake_server/fake_cindral.h"
#include "commands/diagnostics_report.h"
#include "store/credentials.h"
#include "util/time.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Fault;
using json = nlohmann::json;

namespace {

const std::string API = "/api/sync/v1";

std::string system_font() {
    static const std::string bytes = e2e::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    return bytes;
}
// A font the font engine loads, different for every tag.
std::string font_bytes(const std::string& tag) { return system_font() + "\ncdv-reliability:" + tag; }
std::string svg(const std::string& tag) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><!--" + tag +
           "--><rect width=\"5\" height=\"5\"/></svg>";
}

// Regular files under `dir` (not hidden, at any depth), by path relative to it.
std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = e2e::read_file(it->path());
    }
    return out;
}

std::multiset<std::string> contents(const std::map<std::string, std::string>& files) {
    std::multiset<std::string> out;
    for (const auto& [path, bytes] : files) out.insert(bytes);
    return out;
}

class Reliability : public ::testing::Test {
protected:
    fake::Cindral server;
    e2e::Home home;
    fake::Device device;
    std::unique_ptr<e2e::Process> program;
    std::string all_output;  // of every run, for the secrets check

    // What the account holds, and the user's own files, by the folder they live in.
    std::map<std::string, std::string> catalog;  // font file name -> bytes
    std::vector<std::string> project_files;       // bytes of every saved-project file
    std::map<std::string, std::string> user_fonts, user_graphics, user_projects;

    fs::path fonts() const { return home.root / "fonts"; }
    fs::path graphics() const { return home.root / "Cindral"; }
    fs::path projects() const { return home.root / "Cindral Projects"; }
    fs::path config_path() const { return home.data() / "config.json"; }

    void SetUp() override {
        device = server.add_device("Reliability");
        ASSERT_TRUE(credentials::store::save(device.token).ok()) << "the session keyring is needed";
        fs::create_directories(home.data());
        std::ofstream(config_path())
            << json{{"deviceId", device.id}, {"serverUrl", server.base_url()}, {"autoSync", true}}.dump(2);
        // The user's own files, one in each folder, before the program first runs.
        user_fonts = {{"Mine.ttf", font_bytes("mine")}};
        user_graphics = {{"Sketches/Own drawing.svg", svg("own")}};
        user_projects = {{"notes.txt", "my own notes"}};
        for (const auto& [dir, files] : {std::pair{fonts(), &user_fonts}, {graphics(), &user_graphics},
                                         {projects(), &user_projects}})
            for (const auto& [rel, bytes] : *files) {
                fs::create_directories((dir / rel).parent_path());
                std::ofstream(dir / rel, std::ios::binary) << bytes;
            }
    }
    void TearDown() override {
        stop();
        credentials::store::delete_token();
    }

    // A catalog of three fonts, two graphics and a project of two files.
    void add_account_content() {
        for (std::string name : {"Alpha.ttf", "Beta.ttf", "Gamma.ttf"}) {
            catalog[name] = font_bytes(name);
            server.add_font(name, catalog[name]);
        }
        server.add_graphic("Star", "Shapes", svg("star"));
        server.add_graphic("Moon", "Shapes/Night", svg("moon"));
        project_files = {svg("coaster"), "{\"design\":1}"};
        server.add_project("coasters", "Coasters",
                           {{.source = "ready", .machine = "Laser", .filename = "coaster.svg", .bytes = project_files[0]},
                            {.source = "design", .filename = "coaster.json", .bytes = project_files[1]}});
    }

    void start() {
        auto env = home.env();
        env["CDV_DESKTOP_DATA_DIR"] = home.data().string();
        env["CDV_USER_FONT_DIR"] = fonts().string();
        env["CDV_GRAPHICS_DIR"] = graphics().string();
        env["CDV_PROJECTS_DIR"] = projects().string();
        program = e2e::start(CINDRAL_DESKTOP, {"--hidden"}, env);
    }
    // Stops the program with `signal` (SIGKILL: killed outright) and waits until it has gone.
    void kill_program(int signal = SIGKILL) {
        if (!program) return;
        program->signal(signal);
        program->wait_exit();
        all_output += program->output;
        program.reset();
    }
    void stop() { kill_program(); }

    std::optional<json> config() const {
        try {
            return json::parse(e2e::read_file(config_path()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::optional<std::string> config_text(const char* key) const {
        auto c = config();
        if (!c || !c->contains(key) || !(*c)[key].is_string()) return std::nullopt;
        return (*c)[key].get<std::string>();
    }
    // Waits until the running program's first sync has ended, well or badly.
    bool run_ended() {
        return e2e::eventually([&] {
            if (program) program->pump(0);
            return config_text("lastSyncAt") || config_text("lastError");
        });
    }
    // The back-off has passed: as if the computer waited for the next retry.
    void skip_backoff() {
        auto c = config();
        ASSERT_TRUE(c);
        (*c)["nextRetryAt"] = nullptr;
        std::ofstream(config_path()) << c->dump(2);
    }
    // Starts the program again, and waits until a sync completes.
    void sync_again() {
        start();
        const auto before = config_text("lastSyncAt");
        ASSERT_TRUE(e2e::eventually([&] {
            program->pump(0);
            auto at = config_text("lastSyncAt");
            return at && at != before && !config_text("lastError");
        })) << "no later sync completed; last error: " << config_text("lastError").value_or("none") << "\n"
            << program->output;
        kill_program();
    }

    // ---- the checks every row ends with

    void expect_state_files_parse() {
        for (const auto& e : fs::directory_iterator(home.data())) {
            const auto name = e.path().filename().string();
            if (e.path().extension() != ".json") continue;
            EXPECT_TRUE(json::accept(e2e::read_file(e.path()))) << name << " does not parse";
        }
    }
    // Every file of a folder is the user's own or one of the account's, byte for byte.
    void expect_only_whole_files(const fs::path& dir, const std::map<std::string, std::string>& own,
                                 const std::vector<std::string>& remote) {
        std::set<std::string> allowed(remote.begin(), remote.end());
        for (const auto& [rel, bytes] : own) allowed.insert(bytes);
        for (const auto& [rel, bytes] : files_under(dir)) {
            if (fs::path(rel).extension() == ".webloc") continue;
            EXPECT_TRUE(allowed.count(bytes)) << (dir / rel) << " is not a whole file of the account or the user";
        }
        auto now = files_under(dir);
        for (const auto& [rel, bytes] : own) {
            auto it = now.find(rel);
            EXPECT_TRUE(it != now.end() && it->second == bytes) << "the user's " << rel << " changed or went";
        }
    }
    std::vector<std::string> graphic_bytes() const {
        std::vector<std::string> out;
        for (const auto& g : server.graphics()) out.push_back(g.bytes);
        return out;
    }
    std::vector<std::string> catalog_bytes() const {
        std::vector<std::string> out;
        for (const auto& [name, bytes] : catalog) out.push_back(bytes);
        return out;
    }
    void expect_nothing_lost_or_partial() {
        expect_state_files_parse();
        expect_only_whole_files(fonts(), user_fonts, catalog_bytes());
        expect_only_whole_files(graphics(), user_graphics, graphic_bytes());
        expect_only_whole_files(projects(), user_projects, project_files);
    }
    // After a completed sync: every font, graphic and project file here once, none twice online.
    void expect_complete() {
        auto font_contents = contents(files_under(fonts()));
        for (const auto& [name, bytes] : catalog) EXPECT_EQ(font_contents.count(bytes), 1u) << name;
        auto graphic_contents = contents(files_under(graphics()));
        std::multiset<std::string> online;
        for (const auto& g : server.graphics()) {
            EXPECT_EQ(graphic_contents.count(g.bytes), 1u) << g.name;
            online.insert(g.bytes);
        }
        for (const auto& bytes : online) EXPECT_EQ(online.count(bytes), 1u) << "a graphic is twice in the library";
        auto project_contents = contents(files_under(projects()));
        for (const auto& bytes : project_files) EXPECT_EQ(project_contents.count(bytes), 1u) << bytes;
    }
    // Only the program's folders changed inside the home; nothing at all outside it.
    void expect_nothing_outside() {
        const std::set<std::string> ours = {"data", "state", "config", "cache", "run", "fonts", "Cindral",
                                            "Cindral Projects", ".local"};
        for (const auto& e : fs::directory_iterator(home.root)) {
            const auto name = e.path().filename().string();
            // Toolkits keep their own dot folders in the home.
            EXPECT_TRUE(ours.count(name) || name[0] == '.') << "written outside the folders: " << e.path();
        }
        // Where the hostile names of the service point.
        const fs::path tmp = home.root.parent_path();
        for (const fs::path& p : {tmp / "escape.ttf", tmp / "escape.svg", tmp / "escape", fs::path("/escape.svg"),
                                  fs::path("/escape.ttf"), tmp / "cindral-hostile.ttf", tmp / "cindral-hostile.svg",
                                  tmp / "cindral-hostile"})
            EXPECT_FALSE(fs::exists(p)) << p;
    }
    void expect_no_secrets() {
        std::string logs;
        std::error_code ec;
        if (fs::exists(home.logs(), ec))
            for (const auto& e : fs::directory_iterator(home.logs())) logs += e2e::read_file(e.path());
        // The report the page copies for support, made from the same data folder and log.
        ::setenv("CDV_DESKTOP_DATA_DIR", home.data().c_str(), 1);
        auto report = diagnostics::collect(home.logs(), std::nullopt);
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        ASSERT_TRUE(report) << report.error();
        if (config_text("deviceId")) {
            EXPECT_NE(report->find(device.id), std::string::npos) << "not the report of this computer:\n" << *report;
        }
        for (const auto& [where, text] : {std::pair<std::string, const std::string&>{"the log", logs},
                                          {"the output", all_output},
                                          {"the diagnostics report", *report}}) {
            EXPECT_EQ(text.find(device.token), std::string::npos) << "the device token is in " << where;
            EXPECT_EQ(text.find("sig="), std::string::npos) << "a storage signature is in " << where;
            EXPECT_EQ(text.find("?fileName="), std::string::npos) << "a query string is in " << where;
            EXPECT_EQ(text.find("?source="), std::string::npos) << "a query string is in " << where;
        }
    }
    void expect_all() {
        stop();
        expect_nothing_lost_or_partial();
        expect_nothing_outside();
        expect_no_secrets();
    }
};

// ---- Killed outright, then started again -----------------------------------------------------

struct KillRow {
    const char* name;
    std::function<void(fake::Cindral&)> hold;  // the request the program is killed in
};

class KillWhileWorking : public Reliability, public ::testing::WithParamInterface<KillRow> {};

TEST_P(KillWhileWorking, RestartFinishesTheWorkWithNothingLostOrDuplicated) {
    add_account_content();
    GetParam().hold(server);
    start();
    ASSERT_TRUE(server.await_held(1, 60s)) << "the program never reached the request\n" << program->output;
    kill_program();
    server.release_held();
    server.clear_faults();
    expect_nothing_lost_or_partial();

    sync_again();
    expect_complete();
    expect_all();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KillWhileWorking,
    ::testing::Values(
        // The first font download goes through, the second is in flight.
        KillRow{"FontDownload",
                [](fake::Cindral& s) {
                    s.fault(Fault::on("GET", "/blob/fonts/*", fake::Host::Storage));
                    s.fault(Fault::on("GET", "/blob/fonts/*", fake::Host::Storage).hold());
                }},
        // The service takes the upload after the program died: the restart must not upload it again.
        KillRow{"GraphicUpload", [](fake::Cindral& s) { s.fault(Fault::on("POST", API + "/graphics").hold()); }},
        KillRow{"ProjectDownload",
                [](fake::Cindral& s) { s.fault(Fault::on("GET", "/blob/projects/*", fake::Host::Storage).hold()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Stopped after the service took an upload ------------------------------------------------

struct StopRow {
    const char* name;
    int signal;  // SIGKILL, or SIGTERM as at logout or shutdown; 0: not stopped, the request fails
};

class StopAfterAnUpload : public Reliability, public ::testing::WithParamInterface<StopRow> {};

// The user's drawing is uploaded, the program is stopped while it downloads, the user deletes the
// drawing on the website: the restart puts it in "Removed graphics" and never uploads it again.
TEST_P(StopAfterAnUpload, AGraphicDeletedOnlineMeanwhileStaysDeleted) {
    add_account_content();
    server.fault(Fault::on("GET", API + "/graphics/*").hold());
    start();
    ASSERT_TRUE(server.await_held(1, 60s)) << "the program never reached the download\n" << program->output;
    kill_program(GetParam().signal);
    server.release_held();
    server.clear_faults();
    expect_nothing_lost_or_partial();
    std::optional<std::string> drawing;
    for (const auto& g : server.graphics())
        if (g.name == "Own drawing") drawing = g.id;
    ASSERT_TRUE(drawing) << "the upload did not reach the service";
    ASSERT_TRUE(server.remove_graphic(*drawing));

    sync_again();
    for (const auto& g : server.graphics()) EXPECT_NE(g.name, "Own drawing") << "uploaded again";
    EXPECT_EQ(contents(files_under(home.data() / "Removed graphics")), std::multiset<std::string>{svg("own")});
    user_graphics.clear();  // gone to the holding folder, as the website asked
    expect_complete();
    expect_all();
}

INSTANTIATE_TEST_SUITE_P(Rows, StopAfterAnUpload,
                         ::testing::Values(StopRow{"Killed", SIGKILL}, StopRow{"Terminated", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stopped (killed outright, or asked to quit as at logout) while the second of two uploads is in
// flight; meanwhile the user deletes the first font on the website. The restart must not send it
// again: the service had accepted it, so the program had recorded it.
class StopDuringFontUpload : public Reliability, public ::testing::WithParamInterface<StopRow> {};

TEST_P(StopDuringFontUpload, TheRestartDoesNotSendAFontDeletedOnline) {
    auto c = config();
    ASSERT_TRUE(c);
    (*c)["syncAllFonts"] = true;
    std::ofstream(config_path()) << c->dump(2);
    user_fonts["Yours.ttf"] = font_bytes("yours");
    std::ofstream(fonts() / "Yours.ttf", std::ios::binary) << user_fonts["Yours.ttf"];
    server.fault(Fault::on("PUT", "/upload/*", fake::Host::Storage));
    server.fault(Fault::on("PUT", "/upload/*", fake::Host::Storage).hold());
    start();
    ASSERT_TRUE(server.await_held(1, 60s)) << "the program never reached the second upload\n" << program->output;
    program->signal(GetParam().signal);
    program->wait_exit();
    kill_program();
    server.release_held();
    server.clear_faults();

    std::optional<fake::Font> accepted;
    for (const auto& f : server.fonts())
        if (f.uploaded) accepted = f;
    ASSERT_TRUE(accepted) << "the first upload did not complete";
    ASSERT_TRUE(server.remove_font(accepted->id));
    const std::size_t requests_before = server.requests().size();
    expect_nothing_lost_or_partial();

    sync_again();
    const auto requests = server.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
        if (requests[i].method == "POST" && requests[i].path == API + "/fonts") {
            EXPECT_EQ(requests[i].body.find(accepted->sha256), std::string::npos) << "the deleted font was sent again";
        }
    }
    ASSERT_EQ(server.fonts().size(), 1u) << "the other font was not uploaded by the restart";
    EXPECT_NE(server.fonts()[0].sha256, accepted->sha256);
    expect_all();
}

INSTANTIATE_TEST_SUITE_P(Rows, StopDuringFontUpload,
                         ::testing::Values(StopRow{"Killed", SIGKILL}, StopRow{"Terminated", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// A graphic synced, then deleted here; the run that notices it is stopped (killed outright, or
// asked to quit as at logout) while its check-in is in flight, or its check-in fails. The next
// start leaves the graphic deleted: the program had stored that it was deleted here.
class StopAfterADeletionHere : public Reliability, public ::testing::WithParamInterface<StopRow> {};

TEST_P(StopAfterADeletionHere, TheNextStartLeavesTheGraphicDeleted) {
    add_account_content();
    start();
    ASSERT_TRUE(run_ended()) << program->output;
    kill_program();
    ASSERT_FALSE(config_text("lastError")) << *config_text("lastError");
    std::optional<std::string> star;
    for (const auto& g : server.graphics())
        if (g.name == "Star") star = g.id;
    ASSERT_TRUE(star);
    ASSERT_TRUE(fs::exists(graphics() / "Shapes" / "Star.svg"));
    fs::remove(graphics() / "Shapes" / "Star.svg");

    const auto before = config_text("lastSyncAt");
    if (GetParam().signal) {
        server.fault(Fault::on("POST", API + "/devices/check-in").hold());
        start();
        ASSERT_TRUE(server.await_held(1, 60s)) << "the program never reached the check-in\n" << program->output;
        kill_program(GetParam().signal);
        server.release_held();
    } else {
        server.fault(Fault::on("POST", API + "/devices/check-in").status(500, R"({"error":"Broken."})"));
        start();
        ASSERT_TRUE(e2e::eventually([&] {
            program->pump(0);
            return config_text("lastError").has_value();
        })) << program->output;
        kill_program();
        skip_backoff();
    }
    server.clear_faults();
    EXPECT_EQ(config_text("lastSyncAt"), before) << "the run was meant to end before its last update";
    expect_nothing_lost_or_partial();

    server.clear_log();
    sync_again();
    EXPECT_TRUE(server.requests(API + "/graphics/" + *star).empty()) << "Star was downloaded again";
    EXPECT_EQ(contents(files_under(graphics())).count(svg("star")), 0u);
    auto c = config();
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["skippedGraphicIds"], json::array({*star})) << c->dump(2);
    expect_all();
}

INSTANTIATE_TEST_SUITE_P(Rows, StopAfterADeletionHere,
                         ::testing::Values(StopRow{"Killed", SIGKILL}, StopRow{"Terminated", SIGTERM},
                                           StopRow{"CheckInFails", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Killed the moment a state file's temporary copy appears: config.json is being written.
TEST_F(Reliability, KillWhileConfigIsWritten) {
    add_account_content();
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, home.data().c_str(), IN_CREATE), 0);
    start();
    int temporaries = 0;
    bool killed = e2e::eventually([&] {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                std::string name = ev->len ? ev->name : "";
                // The third one: past the start, in the middle of the run's bookkeeping.
                if (name.rfind("config.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp" &&
                    ++temporaries == 3) {
                    program->signal(SIGKILL);
                    return true;
                }
                p += sizeof(inotify_event) + ev->len;
            }
        }
        program->pump(0);
        return false;
    });
    ::close(fd);
    ASSERT_TRUE(killed) << "config.json was never written three times\n" << program->output;
    kill_program();
    auto c = config();
    ASSERT_TRUE(c) << "config.json does not parse after the kill";
    EXPECT_EQ((*c)["deviceId"], device.id) << "the connection was lost";
    expect_nothing_lost_or_partial();

    sync_again();
    expect_complete();
    expect_all();
}

// ---- Server faults through a whole sync -------------------------------------------------------

struct FaultRow {
    const char* name;
    std::function<std::vector<Fault>(const Reliability&)> faults;
    std::chrono::seconds least_backoff;  // when the run fails
};

class ServerFaults : public Reliability, public ::testing::WithParamInterface<FaultRow> {
public:
    std::string first_font() const { return catalog.begin()->second; }
};

TEST_P(ServerFaults, TheRunFailsCleanlyOrRetriesAndALaterSyncCompletes) {
    add_account_content();
    for (auto& f : GetParam().faults(*this)) server.fault(std::move(f));
    start();
    ASSERT_TRUE(run_ended()) << program->output;
    kill_program();
    auto c = config();
    ASSERT_TRUE(c);
    if (auto error = config_text("lastError")) {
        // One sentence for the page, and the back-off before the next automatic run.
        EXPECT_FALSE(error->empty());
        EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
        EXPECT_EQ(error->find('<'), std::string::npos) << "markup in the error: " << *error;
        EXPECT_EQ((*c)["syncFailures"], 1) << c->dump(2);
        auto retry = config_text("nextRetryAt");
        ASSERT_TRUE(retry) << c->dump(2);
        auto at = util::parse_rfc3339(*retry);
        ASSERT_TRUE(at);
        EXPECT_GE(*at - util::now_utc(), GetParam().least_backoff - 5s) << *retry;
    }
    expect_nothing_lost_or_partial();

    server.clear_faults();
    skip_backoff();
    sync_again();
    expect_complete();
    expect_all();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServerFaults,
    ::testing::Values(
        FaultRow{"BurstOf5xx",
                 [](const Reliability&) {
                     return std::vector<Fault>{Fault::on("GET", API + "/fonts").status(503, "{}").times(5),
                                               Fault::on("GET", API + "/graphics").status(502, "<html>bad gateway</html>", "text/html").times(5)};
                 },
                 60s},
        FaultRow{"RateLimitedWithRetryAfter",
                 [](const Reliability&) {
                     return std::vector<Fault>{Fault::on("GET", API + "/fonts")
                                                   .status(429, R"({"error":"Too many requests; try again later.","code":"rate_limited"})")
                                                   .retry_after("300")
                                                   .times(-1)};
                 },
                 300s},
        FaultRow{"DroppedConnections",
                 [](const Reliability&) {
                     return std::vector<Fault>{Fault::on("GET", "/blob/*", fake::Host::Storage).drop().times(3),
                                               Fault::on("GET", API + "/projects").drop().times(3)};
                 },
                 60s},
        FaultRow{"CutBodies",
                 [](const Reliability& r) {
                     auto& self = static_cast<const ServerFaults&>(r);
                     return std::vector<Fault>{
                         Fault::on("GET", "/blob/fonts/*", fake::Host::Storage).cut_body(self.first_font(), 1000).times(3),
                         Fault::on("GET", "/blob/projects/*", fake::Host::Storage).cut_body(std::string(5000, 'x'), 10).times(3)};
                 },
                 60s},
        FaultRow{"SlowReplies",
                 [](const Reliability&) {
                     return std::vector<Fault>{Fault::on("GET", API + "/fonts").delay(1500ms).times(2),
                                               Fault::on("GET", "/blob/*", fake::Host::Storage).delay(1s).times(2)};
                 },
                 60s}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A hostile server ---------------------------------------------------------------------------

struct HostileRow {
    const char* name;
    std::function<void(fake::Cindral&)> serve;
};

class HostileServer : public Reliability, public ::testing::WithParamInterface<HostileRow> {};

TEST_P(HostileServer, IsRefusedAndNothingIsWrittenOutside) {
    GetParam().serve(server);
    for (const auto& f : server.fonts()) catalog[f.file_name] = server.font_bytes(f.id).value_or("");
    for (const auto& p : server.projects())
        for (const auto& f : p.files) project_files.push_back(f.bytes);
    start();
    ASSERT_TRUE(run_ended()) << program->output;
    // Whatever came of the run, the program is still there to be asked.
    program->pump(0);
    EXPECT_FALSE(program->exited()) << program->output;
    // Names made safe may land inside the folders; every file there is whole and the account's
    // own (a download from file:///etc/passwd would not be).
    expect_all();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileServer,
    ::testing::Values(
        HostileRow{"Names",
                   [](fake::Cindral& s) {
                       s.add_font("../../escape.ttf", font_bytes("dots"));
                       s.add_font("/tmp/cindral-hostile.ttf", font_bytes("absolute"));
                       s.add_font("sub/escape.ttf", font_bytes("slash"));
                       s.add_font(std::string("nul\0escape.ttf", 14), font_bytes("nul"));
                       s.add_font(std::string(300, 'f') + ".ttf", font_bytes("long"));
                       s.add_graphic("../../../escape", "Shapes", svg("g-dots"));
                       s.add_graphic("/tmp/cindral-hostile", "Shapes", svg("g-absolute"));
                       s.add_graphic("escape", "../../..", svg("g-collection"));
                       s.add_graphic(std::string("nul\0escape", 10), "Shapes", svg("g-nul"));
                       s.add_graphic(std::string(300, 'g'), "Shapes", svg("g-long"));
                       s.add_project("../../escape", "../../escape",
                                     {{.source = "design", .filename = "../../escape.svg", .bytes = svg("p1")},
                                      {.source = "ready", .machine = "../../..", .filename = "escape.svg", .bytes = svg("p2")},
                                      {.source = "design", .filename = "/tmp/cindral-hostile.svg", .bytes = svg("p3")}});
                   }},
        HostileRow{"StorageUrls",
                   [](fake::Cindral& s) {
                       s.add_font("Good.ttf", font_bytes("good"));
                       s.add_project("p", "Project", {{.source = "design", .filename = "a.svg", .bytes = svg("a")}});
                       s.fault(Fault::on("GET", API + "/fonts/*")
                                   .status(200, R"({"downloadUrl":"file:///etc/passwd"})")
                                   .times(-1));
                       s.fault(Fault::on("GET", API + "/projects/files/*")
                                   .status(200, R"({"downloadUrl":"ftp://127.0.0.1/passwd"})")
                                   .times(-1));
                   }},
        HostileRow{"BodiesPastTheCaps",
                   [](fake::Cindral& s) {
                       auto e = s.entitlements();
                       e.max_font_file_bytes = 2'000'000;
                       s.set_entitlements(e);
                       s.add_font("Big.ttf", font_bytes("big"));
                       // The listings name small files; storage serves far more than the caps
                       // (the font's plan limit, 50,000,000 bytes for a project file).
                       s.fault(Fault::on("GET", "/blob/fonts/*", fake::Host::Storage)
                                   .status(200, std::string(8'000'000, 'x'), "application/octet-stream")
                                   .times(-1));
                       s.fault(Fault::on("GET", "/blob/projects/*", fake::Host::Storage)
                                   .status(200, std::string(50'000'100, 'x'), "application/octet-stream")
                                   .times(-1));
                       s.add_project("p", "Project", {{.source = "design", .filename = "a.svg", .bytes = svg("a")}});
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Revoked during a sync --------------------------------------------------------------------

TEST_F(Reliability, RevokedDuringASyncDisconnectsAndDeletesNothing) {
    add_account_content();
    server.fault(Fault::on("GET", "/blob/fonts/*", fake::Host::Storage));
    server.fault(Fault::on("GET", "/blob/fonts/*", fake::Host::Storage).hold());
    start();
    ASSERT_TRUE(server.await_held(1, 60s)) << program->output;
    const auto before = files_under(fonts());
    server.revoke(device.id);
    server.release_held();
    ASSERT_TRUE(e2e::eventually([&] {
        program->pump(0);
        auto c = config();
        return c && (*c)["deviceId"].is_null();
    })) << "still connected\n" << program->output;
    EXPECT_TRUE(config_text("connectionNotice")) << config()->dump(2);
    // Nothing installed before the revocation went away.
    auto after = files_under(fonts());
    for (const auto& [rel, bytes] : before) EXPECT_EQ(after[rel], bytes) << rel;
    expect_all();
}

}  // namespace
