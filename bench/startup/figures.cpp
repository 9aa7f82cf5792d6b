// Start-up and memory figures of the program beside the floor (startup-floor: one WebKitGTK
// window with the same embedded page) and, when given, the same floor loading every shared library
// the program loads (startup-floor-linked). Needs an X display and a session bus.
//
//   startup-figures PROGRAM FLOOR [FLOOR-LINKED]
//
// For each: the time from exec to its window mapped (10 launches), and the resident memory of the
// process with every process it started (the web processes) after 10 s idle, shown and --hidden
// (as a paired computer, whose hidden start shows no window). Program and floor alternate launch
// by launch; min and median are printed. Each launch gets a fresh home and XDG folders inside one
// scratch folder (for "a later start", a copy of the home of one start made before the rounds), which goes however this ends; an interrupt also ends the launch under way. The
// session bus gets a StatusNotifierWatcher name, so the program's --hidden really stays hidden.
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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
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
    Clock::time_point forked;  // just before the fork, the home already made
};

// The launch under way, whose process group an interrupt ends before this program goes.
volatile sig_atomic_t CURRENT = 0;

void end_current_and_go(int sig) {
    if (CURRENT > 0) ::kill(-static_cast<pid_t>(CURRENT), SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

fs::path scratch() {
    static const fs::path dir = bench::scratch_dir("startup");
    return dir;
}

// With `from`, the home starts as a copy of that one (a later start); else empty (a first start).
Launch launch(const std::string& program, bool hidden, const fs::path& from = {}) {
    static int count = 0;
    Launch l;
    l.home = scratch() / std::to_string(count++);
    fs::create_directories(l.home);
    if (!from.empty()) fs::copy(from, l.home, fs::copy_options::recursive);
    fs::create_directories(l.home / "run");
    fs::permissions(l.home / "run", fs::perms::owner_all);
    if (hidden) {
        // A paired computer: an unpaired one shows its window at start whatever the flag says.
        fs::create_directories(l.home / "data" / "com.Cindral.CDV-Desktop");
        std::ofstream(l.home / "data" / "com.Cindral.CDV-Desktop" / "config.json")
            << R"({"deviceId": "6f1c2d4e-8a3b-4c5d-9e6f-7a8b9c0d1e2f", "serverUrl": "http://127.0.0.1:9", "autoSync": false})";
    }
    l.forked = Clock::now();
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
    ::setpgid(l.pid, l.pid);  // also here, so the group exists before CURRENT names it
    CURRENT = l.pid;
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

void end(Launch& l, bool keep_home = false) {
    CURRENT = 0;
    auto all = tree(l.pid);
    ::kill(-l.pid, SIGKILL);
    for (pid_t p : all) ::kill(p, SIGKILL);
    ::waitpid(l.pid, nullptr, 0);
    std::error_code ec;
    if (!keep_home) fs::remove_all(l.home, ec);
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

// The home of a program that has started once, shown its window and stayed 8 s (its first-start
// work done), for later starts to begin from; its run folder is left out.
fs::path started_home(Display* d, const std::string& program) {
    Launch l = launch(program, false);
    for (auto start = Clock::now(); Clock::now() - start < 60s && !mapped(d, l.pid);) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(8s);
    end(l, true);
    fs::remove_all(l.home / "run");
    return l.home;
}

// Milliseconds from exec to the window mapped; nullopt when it never was within 60 s.
std::optional<double> time_to_window(Display* d, const std::string& program, const fs::path& from = {}) {
    Launch l = launch(program, false, from);
    const auto start = l.forked;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: startup-figures PROGRAM FLOOR [FLOOR-LINKED]\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "startup-figures: no X display\n");
        return 1;
    }
    ::signal(SIGINT, end_current_and_go);
    ::signal(SIGTERM, end_current_and_go);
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

    const std::string program = argv[1], floor = argv[2], linked = argc > 3 ? argv[3] : "";
    // Times in seconds; a launch that mapped no window within 60 s counts as missing.
    auto start = [&](const std::string& path, fs::path from = {}) {
        return [&d, path, from] {
            auto ms = time_to_window(d, path, from);
            return ms ? *ms / 1e3 : -1.0;
        };
    };
    const fs::path later = started_home(d, program);
    auto memory = [&](const std::string& path, bool hidden) {
        return [&d, path, hidden] { return memory_mib(d, path, hidden); };
    };
    std::vector<std::function<double()>> subjects = {start(program), start(floor), start(program, later)};
    if (!linked.empty()) subjects.push_back(start(linked));
    auto starts = bench::alternate(10, subjects);
    auto memories = bench::alternate(3, {memory(program, false), memory(floor, false), memory(program, true),
                                         memory(floor, true)});
    // Each launch's ratio to the floor's launch of the same round, where both mapped a window.
    std::vector<double> start_ratios, later_ratios, linked_ratios;
    for (std::size_t i = 0; i < starts[1].size(); ++i) {
        if (starts[1][i] <= 0) continue;
        if (starts[0][i] > 0) start_ratios.push_back(starts[0][i] / starts[1][i]);
        if (starts[2][i] > 0) later_ratios.push_back(starts[2][i] / starts[1][i]);
    }
    if (!linked.empty())
        for (std::size_t i = 0; i < starts[3].size(); ++i)
            if (starts[3][i] > 0 && starts[0][i] > 0) linked_ratios.push_back(starts[0][i] / starts[3][i]);
    for (auto& t : starts) {
        std::size_t before = t.size();
        std::erase_if(t, [](double s) { return s < 0; });
        if (t.size() < before) std::printf("%zu of %zu launches mapped no window\n", before - t.size(), before);
    }
    auto row = [](const char* what, bench::Spread p, bench::Spread f, double scale, const char* format) {
        std::printf(format, what, "min", p.min * scale, f.min * scale, p.min / f.min);
        std::printf(format, "", "median", p.median * scale, f.median * scale, p.median / f.median);
    };
    const char* ms_format = "%-28s %-7s %12.0f %12.0f %7.2fx\n";
    const char* mib_format = "%-28s %-7s %12.1f %12.1f %7.2fx\n";
    std::printf("%-28s %-7s %12s %12s %8s\n", "", "", "program", "floor", "ratio");
    row("exec to window (ms), 10", bench::spread(starts[0]), bench::spread(starts[1]), 1e3, ms_format);
    row("  a later start (ms), 10", bench::spread(starts[2]), bench::spread(starts[1]), 1e3, ms_format);
    if (!linked.empty())
        row("  floor with its libraries", bench::spread(starts[0]), bench::spread(starts[3]), 1e3, ms_format);
    row("memory shown, 10 s (MiB), 3", bench::spread(memories[0]), bench::spread(memories[1]), 1, mib_format);
    row("memory --hidden (MiB), 3", bench::spread(memories[2]), bench::spread(memories[3]), 1, mib_format);
    std::printf("%s\n", bench::goal_line("exec to window, launch by launch", bench::spread(start_ratios), 1.2).c_str());
    std::printf("%s\n", bench::goal_line("  a later start", bench::spread(later_ratios), 1.2).c_str());
    if (!linked.empty())
        std::printf("%s\n", bench::goal_line("  against the floor with the program's libraries", bench::spread(linked_ratios), 1.2).c_str());
    std::printf("goal: each ratio within 1.2x; %s\n", bench::load_average().c_str());
    XCloseDisplay(d);
    return 0;
}
