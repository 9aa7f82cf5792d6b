// The update end to end: a copy of the program in a temporary folder, started against the fake
// service over HTTPS that offers a signed package, replaces its own file and restarts in place
// (same process), and its window comes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "updater_fixture.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;

namespace {

// Waits for `done`; the bound only ends a test that has already failed.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound = 90s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Whether a mapped top-level window belongs to `pid`.
bool window_shown(::Display* d, pid_t pid) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == 0) return false;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success && data && items == 1) {
            XWindowAttributes attributes;
            found = *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid) &&
                    XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable;
        }
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
}

// Windows of other programs on the same display may vanish while we look at them; Xlib's default
// handler would end the test for that.
int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }

TEST(Update, InstallReplacesTheProgramAndRestartsInPlace) {
    XSetErrorHandler(ignore_x_errors);
    ::Display* display = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
    if (!display) GTEST_SKIP() << "needs the virtual display of scripts/test";

    std::string tmpl = (fs::temp_directory_path() / "cindral-e2e-update-XXXXXX").string();
    const fs::path root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(root / "bin");
    const fs::path data = root / "data" / "com.Cindral.CDV-Desktop";
    const fs::path log = root / "state" / "com.cindral.desktop" / "logs" / "cdv-desktop.log";
    fs::create_directories(data);

    // The fake service over HTTPS, named in config.json.
    auto cert = fake::make_certificate(root / "tls");
    fake::Options tls;
    tls.tls_cert = cert.cert;
    tls.tls_key = cert.key;
    fake::Cindral server(tls);
    ::setenv("CDV_DESKTOP_DATA_DIR", data.c_str(), 1);
    ASSERT_TRUE(config::mutate_config([&](config::AppConfig& c) { c.server_url = server.base_url(); }).ok());
    ::unsetenv("CDV_DESKTOP_DATA_DIR");

    // The program, and the package: the same program with bytes of its own appended (an ELF file
    // runs the same with them), signed with the test's key as release 0.3.1 for this machine.
    const fs::path program = root / "bin" / "cindral-desktop";
    fs::copy_file(CINDRAL_DESKTOP_UPDATE_E2E, program);
    fs::permissions(program, fs::perms(0755));
    const std::string package = read_file(program) + "\ncindral-e2e-package-0.3.1\n";
    test_support::SigningKey key;
    std::string url = server.add_package("cindral-desktop-0.3.1", package);
    server.set_update_manifest(R"({"version":"0.3.1","platforms":{")" + updater::platform_key(updater::machine_arch()) +
                               R"(":{"url":")" + url + R"(","signature":")" + key.sign(package, false, test_support::release_comment("0.3.1")) +
                               R"("}}})");

    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
                 {"HOME", root.string()},
                 {"XDG_DATA_HOME", (root / "data").string()},
                 {"XDG_STATE_HOME", (root / "state").string()},
                 {"XDG_CONFIG_HOME", (root / "config").string()},
                 {"XDG_CACHE_HOME", (root / "cache").string()},
                 {"XDG_RUNTIME_DIR", (root / "run").string()},
                 {"SSL_CERT_FILE", cert.cert.string()},
                 {"NO_PROXY", "127.0.0.1,localhost"},
                 {"CINDRAL_E2E_UPDATER_KEY", key.public_key()},
                 {"CINDRAL_E2E_INSTALL", "1"}})
            ::setenv(k, v.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto exited = [&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; };

    // Installed and started again: the second start line comes from the same process.
    const std::string start_line = "Cindral Desktop 0.3.0 starting on ";
    bool restarted = wait_for([&] { return count_of(read_file(log), start_line) >= 2 || exited(); });
    const std::string lines = read_file(log);
    ASSERT_TRUE(restarted) << lines;
    ASSERT_EQ(::kill(pid, 0), 0) << "the program ended instead of restarting:\n" << lines;
    auto before = [&](std::string_view a, std::string_view b) {
        auto x = lines.find(a), y = lines.find(b);
        return x != std::string::npos && y != std::string::npos && x < y;
    };
    EXPECT_TRUE(before("Installing update 0.3.1.", "Update downloaded; installing.")) << lines;
    EXPECT_TRUE(before("Update downloaded; installing.", "Update installed; restarting.")) << lines;
    EXPECT_GT(lines.rfind(start_line), lines.find("Update installed; restarting.")) << lines;
    EXPECT_EQ(read_file(program), package);
    EXPECT_EQ(server.requests("/downloads/*").size(), 1u);
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(root / "bin")) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"cindral-desktop"});

    // The window of the restarted program.
    EXPECT_TRUE(wait_for([&] { return window_shown(display, pid); }));
    // The restarted program does not install again.
    EXPECT_EQ(count_of(read_file(log), "Installing update"), 1u);

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    XCloseDisplay(display);
    std::error_code ec;  // a web process may still be writing its cache
    fs::remove_all(root, ec);
}

}  // namespace
