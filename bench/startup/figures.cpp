// Start-up and memory figures of the program beside the floor (startup-floor: one WebKitGTK
// window with the same embedded page). Needs an X display and a session bus.
//
//   startup-figures PROGRAM FLOOR
//
// For each: the time from exec to its window mapped (median of 10 launches), and the resident
// memory of the process with every process it started (the web processes) after 10 s idle, shown
// and --hidden (as a paired computer, whose hidden start shows no window). Each launch gets a
// fresh home and XDG folders. The session bus gets a
// StatusNotifierWatcher name, so the program's --hidden really stays hidden.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/credentials.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Launch {
    pid_t pid = -1;
    fs::path home;
};

Launch launch(const std::string& program, bool hidden) {
    Launch l;
    std::string tmpl = (fs::temp_directory_path() / "cindral-startup-XXXXXX").string();
    l.home = ::mkdtemp(tmpl.data());
    fs::create_directories(l.home / "run");
    fs::permissions(l.home / "run", fs::perms::owner_all);
    if (hidden) {
        // A paired computer: an unpaired one shows its window at start whatever the flag says.
        fs::create_directories(l.home / "data" / "com.Cindral.CDV-Desktop");
        std::ofstream(l.home / "data" / "com.Cindral.CDV-Desktop" / "config.json")
            << R"({"deviceId": "6f1c2d4e-8a3b-4c5d-9e6f-7a8b9c0d1e2f", "serverUrl": "http://127.0.0.1:9", "autoSync": false})";
    }
    l.pid = ::fork();
    if (l.pid == 0) {
        ::setpgid(0, 0);
        const std::map<std::string, fs::path> env = {
            {"HOME", l.home}, {"XDG_DATA_HOME", l.home / "data"}, {"XDG_STATE_HOME", l.home / "state"},
            {"XDG_CONFIG_HOME", l.home / "config"}, {"XDG_CACHE_HOME", l.home / "cache"},
            {"XDG_RUNTIME_DIR", l.home / "run"}, {"CDV_USER_FONT_DIR", l.home / "fonts"},
            {"CDV_GRAPHICS_DIR", l.home / "Cindral"}, {"CDV_PROJECTS_DIR", l.home / "Cindral Projects"}};
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (hidden) ::execl(program.c_str(), program.c_str(), "--hidden", nullptr);
        else ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    return l;
}

// The process and every process below it.
std::vector<pid_t> tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (pid_t c : children[out[i]]) out.push_back(c);
    return out;
}

std::uint64_t rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

void end(Launch& l) {
    auto all = tree(l.pid);
    ::kill(-l.pid, SIGKILL);
    for (pid_t p : all) ::kill(p, SIGKILL);
    ::waitpid(l.pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(l.home, ec);
}

bool mapped(Display* d, pid_t pid) {
    static Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    bool found = false;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return false;
    for (unsigned i = 0; i < n && !found; ++i) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        bool ours = XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                       &after, &data) == Success &&
                    data && count == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
        if (data) XFree(data);
        XWindowAttributes attrs{};
        found = ours && XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
                attrs.width > 100;
    }
    if (children) XFree(children);
    return found;
}

// Milliseconds from exec to the window mapped; nullopt when it never was within 60 s.
std::optional<double> time_to_window(Display* d, const std::string& program) {
    const auto start = Clock::now();
    Launch l = launch(program, false);
    std::optional<double> ms;
    while (Clock::now() - start < 60s) {
        if (mapped(d, l.pid)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    end(l);
    return ms;
}

double memory_mib(Display* d, const std::string& program, bool hidden) {
    Launch l = launch(program, hidden);
    std::this_thread::sleep_for(10s);
    if (hidden && mapped(d, l.pid)) std::printf("%s --hidden: the window is shown\n", program.c_str());
    std::uint64_t kib = 0;
    for (pid_t p : tree(l.pid)) kib += rss_kib(p);
    end(l);
    return static_cast<double>(kib) / 1024.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: startup-figures PROGRAM FLOOR\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "startup-figures: no X display\n");
        return 1;
    }
    // The token a paired computer has (the session's keyring, as in the tests).
    if (!credentials::store::save("startup-figures-token").ok()) std::printf("no keyring: --hidden will show the window\n");
    // Windows come and go while they are looked at; an error about one is no reason to stop.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // A tray host stands by, so --hidden keeps the window hidden.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                          nullptr, nullptr, nullptr);
    std::thread([] {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop);
    }).detach();

    struct Figures {
        double start_ms = 0;
        double shown_mib = 0;
        double hidden_mib = 0;
    };
    std::map<std::string, Figures> figures;
    const std::vector<std::pair<std::string, std::string>> subjects = {{"program", argv[1]}, {"floor", argv[2]}};
    for (const auto& [name, path] : subjects) {
        std::vector<double> times;
        for (int i = 0; i < 10; ++i)
            if (auto ms = time_to_window(d, path)) times.push_back(*ms);
        if (times.size() < 10) std::printf("%s: %zu of 10 launches mapped no window\n", name.c_str(), 10 - times.size());
        figures[name] = {median(times), memory_mib(d, path, false), memory_mib(d, path, true)};
    }
    const auto& p = figures["program"];
    const auto& f = figures["floor"];
    std::printf("%-28s %12s %12s %8s\n", "", "program", "floor", "ratio");
    std::printf("%-28s %12.0f %12.0f %7.2fx\n", "exec to window (ms, median)", p.start_ms, f.start_ms, p.start_ms / f.start_ms);
    std::printf("%-28s %12.1f %12.1f %7.2fx\n", "memory shown, 10 s (MiB)", p.shown_mib, f.shown_mib, p.shown_mib / f.shown_mib);
    std::printf("%-28s %12.1f %12.1f %7.2fx\n", "memory --hidden, 10 s (MiB)", p.hidden_mib, f.hidden_mib,
                p.hidden_mib / f.hidden_mib);
    std::printf("goal: each ratio within 1.2x\n");
    XCloseDisplay(d);
    return 0;
}
