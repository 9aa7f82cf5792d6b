// The real program syncs by itself: started hidden on a computer already paired with the fake
// service, it brings the account's fonts, graphics and saved project down without a click, and a
// graphic dropped into the graphics folder reaches the service through the file watcher, with no
// second request for anything that did not change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_server/fake_cindral.h"
#include "store/config.h"
#include "store/credentials.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A regular file somewhere under `folder` whose content is `bytes`.
bool holds(const fs::path& folder, const std::string& bytes) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && it->file_size(ec) == bytes.size() && read_file(it->path()) == bytes) return true;
    }
    return false;
}

// The program under test, its output collected from a pipe.
class Program {
public:
    Program(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    const std::string& output() {
        char buf[4096];
        for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) output_.append(buf, static_cast<std::size_t>(n));
        return output_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// Polls `done` until it holds or the program ends; the deadline only ends a test that failed.
bool eventually(Program& program, const std::function<bool()>& done, std::chrono::seconds deadline = 90s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        if (!program.running()) return done();
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class AutoSync : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs the virtual display and the session bus of scripts/test";
        std::string tmpl = (fs::temp_directory_path() / "cindral-autosync-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
    }
    void TearDown() override {
        if (root_.empty()) return;
        credentials::store::delete_token();
        std::error_code ec;  // a web process may still be writing its cache
        fs::remove_all(root_, ec);
    }

    fs::path data() const { return root_ / "data" / "com.Cindral.CDV-Desktop"; }
    fs::path fonts() const { return root_ / "data" / "fonts"; }
    fs::path graphics() const { return root_ / "Cindral"; }
    fs::path projects() const { return root_ / "Cindral Projects"; }
    fs::path log() const { return root_ / "state" / "com.cindral.desktop" / "logs" / "cdv-desktop.log"; }
    std::map<std::string, std::string> env() const {
        return {{"HOME", root_.string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_STATE_HOME", (root_ / "state").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_CACHE_HOME", (root_ / "cache").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"NO_PROXY", "127.0.0.1,localhost"}};
    }

    // This computer paired with `device`: config.json with its id and the service's address, the
    // token in the session's credential store.
    void pair(const fake::Device& device, const std::string& server_url) {
        ::setenv("CDV_DESKTOP_DATA_DIR", data().c_str(), 1);
        auto written = config::mutate_config([&](config::AppConfig& c) {
            c.device_id = device.id;
            c.server_url = server_url;
        });
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        ASSERT_TRUE(written.ok()) << written.error();
        auto saved = credentials::store::save(device.token);
        ASSERT_TRUE(saved.ok()) << saved.error();
    }

    fs::path root_;
};

}  // namespace

TEST_F(AutoSync, HiddenPairedStartSyncsEverythingAndTheWatcherUploadsADroppedGraphic) {
    fake::Cindral server;
    const fake::Device device = server.add_device("Workshop");
    const std::string sans = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const std::string serif = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");
    ASSERT_FALSE(sans.empty());
    ASSERT_FALSE(serif.empty());
    // Names no system font folder has, so both are installed.
    server.add_font("Workshop Sans.ttf", sans);
    server.add_font("Workshop Serif.ttf", serif);
    const std::string star = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M5 0L6 4L10 5L6 6L5 10L4 6L0 5L4 4Z"/></svg>)";
    const std::string ring = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><circle cx="5" cy="5" r="4"/></svg>)";
    server.add_graphic("Star", "Shapes", star);
    server.add_graphic("Ring", "Shapes", ring);
    const std::string cut_file = "laser job: coaster, 3 mm birch\n";
    server.add_project("coaster", "Birch coaster",
                       {{"5b0c2d1e-7f3a-4c55-8e1d-0a9b8c7d6e5f", "ready", "Studio Laser", "coaster.lbrn2", cut_file}});
    pair(device, server.base_url());
    // The graphics folder exists already, so the watcher watches it from the start (a folder that
    // appears later is picked up by the watcher's periodic check, up to a minute later).
    fs::create_directories(graphics());

    Program app(CINDRAL_DESKTOP, {"--hidden"}, env());

    // Without any click: fonts, graphics and the project arrive.
    ASSERT_TRUE(eventually(app, [&] {
        return holds(fonts(), sans) && holds(fonts(), serif) && holds(graphics(), star) && holds(graphics(), ring) &&
               holds(projects(), cut_file);
    })) << app.output() << read_file(log());
    EXPECT_TRUE(app.running()) << app.output();

    // The runs the start asked for have finished (the one that installed, and the safety sync
    // housekeeping asks for while no sync had happened yet).
    ASSERT_TRUE(eventually(app, [&] {
        const std::string text = read_file(log());
        return occurrences(text, "Sync finished") >= 2 && occurrences(text, "Sync started") == occurrences(text, "Sync finished");
    })) << read_file(log());
    const std::size_t finished_before = occurrences(read_file(log()), "Sync finished");

    // A graphic dropped into the folder, written the way editors do: a hidden name, then a rename.
    const std::string dropped = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="8" height="8"/></svg>)";
    write_file(graphics() / ".Dropped.svg.tmp", dropped);
    fs::rename(graphics() / ".Dropped.svg.tmp", graphics() / "Dropped.svg");

    auto on_service = [&] {
        for (const auto& g : server.graphics())
            if (g.bytes == dropped) return true;
        return false;
    };
    ASSERT_TRUE(eventually(app, on_service)) << read_file(log());
    ASSERT_TRUE(eventually(app, [&] {
        const std::string text = read_file(log());
        return occurrences(text, "Sync finished") > finished_before &&
               occurrences(text, "Sync started") == occurrences(text, "Sync finished");
    })) << read_file(log());

    // Nothing that was already in step was asked for twice.
    std::map<std::string, int> downloads;
    int uploads = 0;
    for (const auto& r : server.requests()) {
        if (r.method != "GET" && !(r.method == "POST" && r.path == "/api/sync/v1/graphics")) continue;
        if (r.method == "POST") ++uploads;
        else if (r.host == fake::Host::Storage || r.path.starts_with("/api/sync/v1/graphics/") ||
                 r.path.starts_with("/api/sync/v1/projects/files/"))
            ++downloads[r.path];
    }
    EXPECT_EQ(uploads, 1);
    std::string listed;
    for (const auto& [path, n] : downloads) listed += path + " x" + std::to_string(n) + "\n";
    // Two fonts from storage, two graphics, and the project file (its API request and its bytes).
    EXPECT_EQ(downloads.size(), 6u) << listed;
    for (const auto& [path, n] : downloads) EXPECT_EQ(n, 1) << path;
    EXPECT_TRUE(app.running()) << app.output();
}
