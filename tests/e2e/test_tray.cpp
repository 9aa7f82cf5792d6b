// The real program's tray and links under the virtual display and the private session bus of the
// test command. The test plays the desktop's StatusNotifier host: it owns the watcher's bus name,
// sees the program register its item, reads the item's title and menu over D-Bus and clicks
// through the menu's Event method, as a panel would.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "fake_server/fake_cindral.h"
#include "store/credentials.h"

// Xlib last: its macros (None, Status, Bool) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- The program --------------------------------------------------------------------------

using e2e::eventually;
using e2e::Home;
using e2e::read_file;
using e2e::stored_config;
using e2e::start;

fs::path log_file(const Home& home) { return home.logs() / "cdv-desktop.log"; }

// A config.json of these keys (every other key takes its default).
void write_config(const Home& home, const nlohmann::json& config) {
    fs::create_directories(home.data());
    std::ofstream(home.data() / "config.json") << config.dump(2);
}

// Windows of other programs on the same display may vanish while we look at them; Xlib's default
// handler would end the test for that.
int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }

// Whether the process has a viewable top-level window titled "Cindral".
bool window_shown(pid_t pid) {
    XSetErrorHandler(ignore_x_errors);
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    bool shown = false;
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (pid_atom != 0 && XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !shown; ++i) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            bool ours = XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                           &after, &data) == Success &&
                        data && count == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
            if (data) XFree(data);
            if (!ours) continue;
            char* name = nullptr;
            XFetchName(d, children[i], &name);
            XWindowAttributes attrs{};
            shown = name && std::string(name) == "Cindral" && XGetWindowAttributes(d, children[i], &attrs) &&
                    attrs.map_state == IsViewable && attrs.width > 100;
            if (name) XFree(name);
        }
    }
    if (children) XFree(children);
    XCloseDisplay(d);
    return shown;
}

// ---- The desktop's side of the tray -------------------------------------------------------

using e2e::click;
using e2e::menu;
using e2e::MenuEntry;
using e2e::Watcher;

std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.label + (e.enabled ? "" : " (disabled)"));
    return out;
}

std::string xdg_mime_default(const Home& home) {
    std::string command;
    for (const auto& [k, v] : home.env()) command += k + "='" + v + "' ";
    command += "xdg-mime query default x-scheme-handler/cindral 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        ::pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The lines of `output` in which GLib (or GTK, or a library on them) reports a warning or a
// critical, leaving out those that hold one of `expected`.
std::vector<std::string> glib_complaints(const std::string& output, const std::vector<std::string>& expected) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("WARNING **") == std::string::npos && line.find("CRITICAL **") == std::string::npos) continue;
        bool known = false;
        for (const auto& e : expected) known = known || line.find(e) != std::string::npos;
        if (!known) found.push_back(line);
    }
    return found;
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs the virtual display and session bus of scripts/test";
        device = server.add_device("Studio");
        ASSERT_TRUE(credentials::store::save(device.token).ok()) << "the session keyring is needed";
    }
    // Every program the case started has said nothing of GLib's warnings or criticals but what
    // the case brings about itself.
    void TearDown() override {
        for (auto& process : processes) {
            process->signal(SIGKILL);
            process->wait_exit();
            EXPECT_EQ(glib_complaints(process->output, expected_complaints), std::vector<std::string>{})
                << process->output;
        }
        credentials::store::delete_token();
    }

    // The program, started with the case's home; the case owns it until its end.
    e2e::Process* launch(const std::string& program, const std::vector<std::string>& args) {
        processes.push_back(start(program, args, home.env()));
        return processes.back().get();
    }

    // A paired computer with auto-sync off, so only the tray asks for a sync.
    nlohmann::json paired_config() const {
        return {{"deviceId", device.id}, {"serverUrl", server.base_url()}, {"autoSync", false}};
    }

    fake::Cindral server;
    fake::Device device;
    Home home;
    std::vector<std::unique_ptr<e2e::Process>> processes;  // after the home: they end before it goes
    std::vector<std::string> expected_complaints;
};

TEST_F(Tray, TheItemRegistersAndItsMenuSyncsPausesAndQuits) {
    Watcher watcher;
    ASSERT_TRUE(watcher.owned());
    write_config(home, paired_config());
    auto app = launch(CINDRAL_DESKTOP, {"--hidden"});

    ASSERT_TRUE(eventually([&] { app->pump(0); return watcher.item() || app->exited(); })) << app->output;
    auto item = *watcher.item();
    ASSERT_TRUE(eventually([&] {
        return labels(menu(item)) == std::vector<std::string>{"Show Cindral", "Sync Now", "Resume auto-sync", "Quit"};
    })) << ::testing::PrintToString(labels(menu(item)));
    EXPECT_TRUE(eventually([&] { return item_string(item, "Title") == "Cindral: Auto-sync paused"; }))
        << item_string(item, "Title").value_or("(none)");
    EXPECT_FALSE(window_shown(app->pid));  // a hidden start on a paired computer with a tray
    // The icon is a themed name the panel looks up in the folder the item names.
    EXPECT_EQ(item_string(item, "IconName"), "cindral-tray");
    auto icons = item_string(item, "IconThemePath");
    EXPECT_TRUE(icons && fs::is_regular_file(fs::path(*icons) / "cindral-tray.png")) << icons.value_or("(none)");

    // Sync Now runs a sync although auto-sync is off: the service hears from the computer.
    ASSERT_TRUE(server.requests().empty());
    ASSERT_TRUE(click(item, "Sync Now"));
    EXPECT_TRUE(eventually([&] { return !server.requests().empty(); })) << app->output;

    // Resume stores auto-sync on and the item turns into "Pause auto-sync".
    ASSERT_TRUE(click(item, "Resume auto-sync"));
    EXPECT_TRUE(eventually([&] { return stored_config(home).value("autoSync", false); }));
    EXPECT_TRUE(eventually([&] {
        auto l = labels(menu(item));
        return l.size() == 4 && l[2] == "Pause auto-sync";
    })) << ::testing::PrintToString(labels(menu(item)));

    ASSERT_TRUE(click(item, "Show Cindral"));
    EXPECT_TRUE(eventually([&] { return window_shown(app->pid); }));

    ASSERT_TRUE(click(item, "Quit"));
    EXPECT_EQ(app->wait_exit(), 0) << app->output;
}

TEST_F(Tray, WithoutATrayAHiddenStartShowsTheWindow) {
    write_config(home, paired_config());
    auto app = launch(CINDRAL_DESKTOP, {"--hidden"});
    EXPECT_TRUE(eventually([&] { app->pump(0); return window_shown(app->pid) || app->exited(); })) << app->output;
    EXPECT_TRUE(window_shown(app->pid));
    EXPECT_TRUE(eventually([&] {
        return read_file(log_file(home)).find("This desktop shows no tray icons") != std::string::npos;
    })) << read_file(log_file(home));
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 0);
}

// The panel's watcher is on the bus but never takes the item: the program keeps offering it, and
// a hidden start does not stay invisible.
TEST_F(Tray, AnItemThePanelNeverTakesIsOfferedAgainAndTheHiddenWindowShows) {
    Watcher watcher(true);
    ASSERT_TRUE(watcher.owned());
    // The library warns of each refusal; anything else it or GLib says fails the case.
    expected_complaints = {"Unable to connect to the Notification Watcher: GDBus.Error:org.freedesktop.DBus.Error.Failed: Not now."};
    write_config(home, paired_config());
    auto app = launch(CINDRAL_DESKTOP, {"--hidden"});
    ASSERT_TRUE(eventually([&] { app->pump(0); return watcher.registrations() >= 1 || app->exited(); })) << app->output;
    EXPECT_FALSE(window_shown(app->pid));
    EXPECT_TRUE(eventually([&] { return window_shown(app->pid); })) << app->output;
    EXPECT_NE(read_file(log_file(home)).find("The tray icon has not reached the desktop's panel 10 seconds after start"),
              std::string::npos)
        << read_file(log_file(home));
    // Offered again: the first indicator was put away and a new one registered.
    EXPECT_TRUE(eventually([&] { app->pump(0); return watcher.registrations() >= 2; })) << watcher.registrations();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 0);
}

// A panel that starts after the program: the item registers once its watcher appears.
TEST_F(Tray, APanelThatStartsLaterGetsTheItem) {
    write_config(home, paired_config());
    auto app = launch(CINDRAL_DESKTOP, {"--hidden"});
    ASSERT_TRUE(eventually([&] { app->pump(0); return window_shown(app->pid) || app->exited(); })) << app->output;
    Watcher watcher;
    ASSERT_TRUE(watcher.owned());
    ASSERT_TRUE(eventually([&] { app->pump(0); return watcher.item() || app->exited(); })) << app->output;
    auto item = *watcher.item();
    EXPECT_TRUE(eventually([&] { return item_string(item, "Title") == "Cindral: Auto-sync paused"; }))
        << item_string(item, "Title").value_or("(none)");
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 0);
}

TEST_F(Tray, APairingLinkOfASecondLaunchBringsTheWindowAndTellsThePage) {
    Watcher watcher;
    const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
    auto config = paired_config();
    config["pendingPairing"] = {{"pairingId", id},
                                {"code", "ABCD-1234"},
                                {"verificationUrl", "https://cindral.example/pair"},
                                {"expiresAt", "2100-01-01T00:00:00Z"}};
    write_config(home, config);
    auto app = launch(CINDRAL_DESKTOP_TRAY_PAGE, {"--hidden"});
    ASSERT_TRUE(eventually([&] { app->pump(0); return app->output.find("REPORT {\"name\":\"listening\"") != std::string::npos || app->exited(); }))
        << app->output;
    EXPECT_FALSE(window_shown(app->pid));

    // The desktop now knows the program as the handler of its links.
    EXPECT_TRUE(eventually([&] { return xdg_mime_default(home) == "com.cindral.desktop.desktop"; }))
        << xdg_mime_default(home);

    // A link for another pairing changes nothing.
    auto other = launch(CINDRAL_DESKTOP_TRAY_PAGE, {"cindral://pairing-complete?pairingId=00000000-0000-4000-8000-000000000000"});
    EXPECT_EQ(other->wait_exit(), 0) << other->output;
    // The browser's return for the waiting pairing: the window comes forward, the page hears it.
    auto link = launch(CINDRAL_DESKTOP_TRAY_PAGE, {"cindral://pairing-complete?pairingId=" + id});
    EXPECT_EQ(link->wait_exit(), 0) << link->output;
    EXPECT_TRUE(eventually([&] { app->pump(0); return app->output.find("\"pairing-returned\"") != std::string::npos; }))
        << app->output;
    EXPECT_NE(app->output.find("REPORT {\"name\":\"pairing-returned\",\"value\":\"" + id + "\"}"), std::string::npos)
        << app->output;
    EXPECT_EQ(app->output.find("00000000-0000-4000-8000-000000000000"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return window_shown(app->pid); }));
    // The link never reaches the log whole.
    EXPECT_EQ(read_file(log_file(home)).find(id), std::string::npos);
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 0);
}

}  // namespace
