// The real program under the virtual display of the test command: start-up, the window, the
// second launch, closing, quitting, and the script bridge round trip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "fake_server/fake_cindral.h"
#include "store/config.h"
#include "store/credentials.h"
#include "util/url.h"

#include <gio/gio.h>

// Xlib last: its macros (None, Status, Bool) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::eventually;
using e2e::Home;
using e2e::Process;
using e2e::read_file;
using e2e::stored_config;
using e2e::start;

// The X display the test command started.
struct Display_ {
    // Windows of other tests on the same display may vanish while we look at them.
    static int ignore_errors(::Display*, XErrorEvent*) { return 0; }
    ::Display* d = (XSetErrorHandler(ignore_errors), XOpenDisplay(nullptr));
    ~Display_() {
        if (d) XCloseDisplay(d);
    }
};

std::optional<unsigned long> window_pid(::Display* d, Window w) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::optional<unsigned long> pid;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1)
        pid = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return pid;
}

struct WindowInfo {
    Window id;
    std::string title;
    bool viewable;
    int width, height;
};

// Top-level windows of the process, with their title and whether they are on screen.
std::vector<WindowInfo> windows_of(::Display* d, pid_t pid) {
    std::vector<WindowInfo> found;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    XSync(d, False);
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n; ++i) {
        auto owner = window_pid(d, children[i]);
        if (!owner || *owner != static_cast<unsigned long>(pid)) continue;
        char* name = nullptr;
        XFetchName(d, children[i], &name);
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d, children[i], &attrs)) attrs.map_state = IsUnmapped;
        found.push_back({children[i], name ? name : "", attrs.map_state == IsViewable, attrs.width, attrs.height});
        if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
}

std::optional<WindowInfo> main_window(::Display* d, pid_t pid) {
    for (const auto& w : windows_of(d, pid))
        if (w.title == "Cindral" && w.width > 100) return w;
    return std::nullopt;
}

bool shown(::Display* d, pid_t pid) {
    auto w = main_window(d, pid);
    return w && w->viewable;
}

// Width and height of the first image of the window's icon.
std::pair<long, long> icon_size(::Display* d, Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::pair<long, long> size{0, 0};
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type, &format,
                           &n, &after, &data) == Success && data && n == 2) {
        auto* v = reinterpret_cast<long*>(data);
        size = {v[0], v[1]};
    }
    if (data) XFree(data);
    return size;
}

// What a window manager sends when the user presses the close button.
void request_close(::Display* d, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
}

// Viewable override-redirect windows on the display: what a popup menu shows as.
int popups(::Display* d) {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    int count = 0;
    XSync(d, False);
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return -1;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.override_redirect && attrs.map_state == IsViewable)
            ++count;
    }
    if (children) XFree(children);
    return count;
}

// The accessibility bus, where GTK describes every window's contents for screen readers.
GDBusConnection* accessibility_bus() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, nullptr);
    g_object_unref(session);
    if (!reply) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(reply);
    return bus;
}

using Reply = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// One call on the accessibility bus, given up after 5 s (a null reply).
Reply a11y_call(GDBusConnection* bus, const std::string& peer, const std::string& path, const char* interface,
                const char* method, GVariant* args, const char* type) {
    return Reply(g_dbus_connection_call_sync(bus, peer.c_str(), path.c_str(), interface, method, args,
                                             G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr),
                 g_variant_unref);
}

std::vector<std::pair<std::string, std::string>> a11y_children(GDBusConnection* bus, const std::string& peer,
                                                               const std::string& path) {
    std::vector<std::pair<std::string, std::string>> children;
    auto reply = a11y_call(bus, peer, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!reply) return children;
    GVariantIter* it = nullptr;
    const gchar* child_peer = nullptr;
    const gchar* child_path = nullptr;
    g_variant_get(reply.get(), "(a(so))", &it);
    while (g_variant_iter_loop(it, "(&s&o)", &child_peer, &child_path)) children.emplace_back(child_peer, child_path);
    g_variant_iter_free(it);
    return children;
}

// The words of the first label in an alert of the process: what a screen reader reads out, and
// what the window's X properties do not carry. Empty until such an alert exists.
std::string alert_text(pid_t pid) {
    static GDBusConnection* bus = nullptr;
    if (!bus) bus = accessibility_bus();
    if (!bus) return {};
    std::function<std::string(const std::string&, const std::string&, bool)> walk =
        [&](const std::string& peer, const std::string& path, bool in_alert) -> std::string {
        auto role = a11y_call(bus, peer, path, "org.a11y.atspi.Accessible", "GetRoleName", nullptr, "(s)");
        if (!role) return {};
        const gchar* role_name = nullptr;
        g_variant_get(role.get(), "(&s)", &role_name);
        in_alert = in_alert || std::string_view(role_name) == "alert";
        if (in_alert && std::string_view(role_name) == "label") {
            auto name = a11y_call(bus, peer, path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)");
            GVariant* value = nullptr;
            if (name) g_variant_get(name.get(), "(v)", &value);
            std::string text = value ? g_variant_get_string(value, nullptr) : "";
            if (value) g_variant_unref(value);
            if (!text.empty()) return text;
        }
        for (const auto& [child_peer, child_path] : a11y_children(bus, peer, path))
            if (auto text = walk(child_peer, child_path, in_alert); !text.empty()) return text;
        return {};
    };
    for (const auto& [peer, path] : a11y_children(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
        auto owner = a11y_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", peer.c_str()), "(u)");
        guint32 owner_pid = 0;
        if (owner) g_variant_get(owner.get(), "(u)", &owner_pid);
        if (owner_pid == static_cast<guint32>(pid)) return walk(peer, path, false);
    }
    return {};
}

// The dialog of a start that failed: on screen under the product's name, with its text (empty
// when it could not be read, so a test still closes it).
struct FailureDialog {
    Window id;
    std::string text;
};

std::optional<FailureDialog> failure_dialog(::Display* d, Process& app) {
    std::optional<FailureDialog> found;
    eventually([&] {
        app.pump(0);
        for (const auto& w : windows_of(d, app.pid))
            if (w.title == "Cindral Desktop" && w.viewable) found = FailureDialog{w.id, alert_text(app.pid)};
        return (found && !found->text.empty()) || app.exited();
    });
    return found;
}

// Escape on the keyboard, as a user dismisses the dialog.
void dismiss(const FailureDialog& dialog) {
    const std::string keys = "xdotool windowfocus --sync " + std::to_string(dialog.id) + " key Escape";
    ASSERT_EQ(std::system(keys.c_str()), 0);
}

// Moves the pointer to (x, y) of the window and presses `button` there, through XTEST.
int click(Window w, int x, int y, int button) {
    const std::string command = "xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(x) + " " +
                                std::to_string(y) + " click " + std::to_string(button);
    return std::system(command.c_str());
}

// Where the window shows the page's primary button, found on the screen: the middle of the
// longest run of the button's colour (plain or under the pointer) on one row, none while no such
// button is painted. A disabled button is paler, so it is not found.
std::optional<std::pair<int, int>> primary_button(::Display* d, const WindowInfo& w) {
    XImage* image = XGetImage(d, w.id, 0, 0, static_cast<unsigned>(w.width), static_cast<unsigned>(w.height),
                              AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    auto channel = [](unsigned long pixel, unsigned long mask) {
        for (; mask && !(mask & 1); mask >>= 1) pixel >>= 1;
        return pixel & mask;
    };
    auto is_button = [&](unsigned long pixel) {
        const unsigned long r = channel(pixel, image->red_mask), g = channel(pixel, image->green_mask),
                            b = channel(pixel, image->blue_mask);
        return (r == 0xf1 && g == 0x6a && b == 0x18) || (r == 0xdd && g == 0x5b && b == 0x0d);
    };
    int best = 0, best_x = 0, best_y = 0;
    for (int y = 0; y < w.height; ++y) {
        for (int x = 0, run = 0; x < w.width; ++x) {
            run = is_button(XGetPixel(image, x, y)) ? run + 1 : 0;
            if (run > best) {
                best = run;
                best_x = x - run / 2;
                best_y = y;
            }
        }
    }
    XDestroyImage(image);
    if (best < 40) return std::nullopt;  // no button: at most an icon's worth of the colour
    return std::make_pair(best_x, best_y);
}

// What the test page reported through e2e_report, by name.
struct Reports {
    std::map<std::string, nlohmann::json> by_name;
    std::size_t scanned = 0;

    void read(Process& app) {
        app.pump(0);
        for (std::size_t nl; (nl = app.output.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
            std::string line = app.output.substr(scanned, nl - scanned);
            if (!line.starts_with("REPORT ")) continue;
            auto r = nlohmann::json::parse(line.substr(7));
            by_name[r["name"].get<std::string>()] = r["value"];
        }
    }
    bool has(const std::string& name) const { return by_name.count(name) > 0; }
    nlohmann::json operator[](const std::string& name) const { return has(name) ? by_name.at(name) : nlohmann::json(); }
};

class Window_ : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !display.d) GTEST_SKIP() << "needs the virtual display of scripts/test";
    }
    Display_ display;
    Home home;
};

TEST_F(Window_, UnpairedStartShowsWindowAndSecondLaunchesHandOver) {
    auto app = start(CINDRAL_DESKTOP, {}, home.env());
    ASSERT_TRUE(eventually([&] { app->pump(0); return shown(display.d, app->pid) || app->exited(); }))
        << app->output;
    ASSERT_TRUE(shown(display.d, app->pid)) << app->output;
    auto w = *main_window(display.d, app->pid);
    EXPECT_EQ(w.width, 1120);
    EXPECT_EQ(w.height, 760);
    EXPECT_EQ(icon_size(display.d, w.id), std::make_pair(32L, 32L));

    // A first start creates config.json with its defaults.
    EXPECT_TRUE(fs::exists(home.data() / "config.json"));
    EXPECT_NE(read_file(home.data() / "config.json").find("\"installationId\""), std::string::npos);

    // The start line is in the log.
    EXPECT_TRUE(eventually([&] {
        return read_file(home.logs() / "cdv-desktop.log").find("INFO  cdv_desktop_lib::app Cindral Desktop 0.3.0 starting on ") !=
               std::string::npos;
    })) << read_file(home.logs() / "cdv-desktop.log");

    // Closing hides the window; the program keeps running.
    request_close(display.d, w.id);
    ASSERT_TRUE(eventually([&] { return !shown(display.d, app->pid); }));
    EXPECT_FALSE(app->exited());

    // A login-time launch while running changes nothing and ends with 0, without a word.
    auto hidden = start(CINDRAL_DESKTOP, {"--hidden"}, home.env());
    EXPECT_EQ(hidden->wait_exit(), 0) << hidden->output;
    EXPECT_EQ(hidden->output, "");
    // A launch by hand brings the running instance's window back, says so and ends with 0.
    auto again = start(CINDRAL_DESKTOP, {}, home.env());
    EXPECT_EQ(again->wait_exit(), 0) << again->output;
    EXPECT_EQ(again->output, "Cindral Desktop is already running; its window was brought forward.\n");
    EXPECT_TRUE(eventually([&] { return shown(display.d, app->pid); }));
    EXPECT_TRUE(windows_of(display.d, hidden->pid).empty());
    EXPECT_TRUE(windows_of(display.d, again->pid).empty());

    // Quitting by signal ends with 0.
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 0) << app->output;
}

TEST_F(Window_, BridgeRoundTripRejectsUnknownCommandsAndDeliversEventsAsData) {
    auto app = start(CINDRAL_DESKTOP_E2E, {}, home.env());
    Reports reports;
    ASSERT_TRUE(eventually([&] {
        reports.read(*app);
        return reports.has("done") || app->exited();
    })) << app->output;
    ASSERT_TRUE(reports.has("done")) << app->output;

    EXPECT_EQ(reports["unknown-command"],
              nlohmann::json({{"rejected", "Command no_such_command not found"}, {"type", "string"}}));
    EXPECT_EQ(reports["echo"], nlohmann::json({{"resolved", {{"n", 3}, {"text", "quote \" and </script>"}}}}));
    EXPECT_EQ(reports["deep"], nlohmann::json({{"rejected", "invalid args `deep` for command `e2e_echo`: nesting deeper "
                                                             "than 128 levels"},
                                                {"type", "string"}}));
    EXPECT_EQ(reports["surrogate"],
              nlohmann::json({{"rejected", "invalid args `name` for command `e2e_echo`: invalid string: surrogate "
                                           "U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
                              {"type", "string"}}));
    EXPECT_EQ(reports["event"], nlohmann::json::parse(R"({"text":"');alert(1);//</script>\u2028 \"x\"","n":[1,2]})"));
    // The security policy: no inline script, data-URL images only besides our own files, no
    // connection of the page's own.
    EXPECT_FALSE(reports.has("inline-script-ran"));
    EXPECT_EQ(reports["data-image"], nlohmann::json({{"loaded", 1}}));
    EXPECT_EQ(reports["remote-image"], nlohmann::json({{"failed", true}}));
    EXPECT_TRUE(reports["fetch"].contains("rejected")) << reports["fetch"];
    EXPECT_EQ(reports["violations"], nlohmann::json({"connect-src", "img-src", "script-src-elem"}));
}

// The page tries every way out: navigating elsewhere, new windows, frames, the network,
// downloads, the bridge from a subframe, the browser's context menu. All are refused, the page
// stays, and the window keeps its size, minimum size and place.
TEST_F(Window_, ThePageCannotLeaveOpenWindowsReachTheNetworkOrDownload) {
    auto app = start(CINDRAL_DESKTOP_PROBE, {}, home.env());
    Reports reports;
    ASSERT_TRUE(eventually([&] {
        reports.read(*app);
        return reports.has("done") || app->exited();
    })) << app->output;
    ASSERT_TRUE(reports.has("done")) << app->output;

    EXPECT_EQ(reports["navigation"], nlohmann::json({{"stayed", true}}));
    EXPECT_EQ(reports["done"]["href"], "cindral-app://main/index.html");
    EXPECT_FALSE(reports.has("javascript-url-ran"));
    EXPECT_EQ(reports["windows"], nlohmann::json({{"opened", nullptr}}));

    // A call through a subframe's channel, or past the bridge, is never dispatched nor answered.
    const nlohmann::json unanswered = {{"resolved", "undefined"}};
    EXPECT_EQ(reports["frames"]["subframe"], unanswered);
    EXPECT_EQ(reports["frames"]["keyed"], unanswered);
    EXPECT_EQ(reports["frames"]["direct"], unanswered);
    EXPECT_EQ(reports["frames"]["hasBridge"], "undefined");
    EXPECT_FALSE(reports.has("subframe-call"));
    EXPECT_FALSE(reports.has("subframe-guessed-key"));
    EXPECT_FALSE(reports.has("direct-call"));

    EXPECT_TRUE(reports["network"]["fetch"].contains("rejected")) << reports["network"];
    EXPECT_EQ(reports["network"]["xhr"], "refused");
    EXPECT_EQ(reports["network"]["socket"], "refused");
    // The beacon is queued, then refused like the rest; the form and the script URL too.
    EXPECT_EQ(reports["violations"], nlohmann::json({"connect-src", "form-action", "frame-src", "script-src-elem"}))
        << reports["violations"];

    // No download reached the disk.
    for (const auto& entry : fs::recursive_directory_iterator(home.root))
        EXPECT_FALSE(entry.path().filename().string().starts_with("probe-download")) << entry.path();

    // One window, at its size, centred, no smaller than its minimum.
    auto w = main_window(display.d, app->pid);
    ASSERT_TRUE(w) << app->output;
    int shown_windows = 0;
    for (const auto& other : windows_of(display.d, app->pid)) shown_windows += other.viewable;
    EXPECT_EQ(shown_windows, 1);
    EXPECT_EQ(w->width, 1120);
    EXPECT_EQ(w->height, 760);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display.d, w->id, DefaultRootWindow(display.d), 0, 0, &x, &y, &child);
    const int screen = DefaultScreen(display.d);
    EXPECT_EQ(x, (DisplayWidth(display.d, screen) - 1120) / 2);
    EXPECT_EQ(y, (DisplayHeight(display.d, screen) - 760) / 2);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display.d, w->id, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 760);
    EXPECT_EQ(hints.min_height, 620);

    // A right click opens no menu: the page sees the event, the window shows nothing.
    const int before = popups(display.d);
    ASSERT_EQ(click(w->id, w->width / 2, w->height / 2, 3), 0);
    ASSERT_TRUE(eventually([&] {
        reports.read(*app);
        return reports.has("contextmenu");
    })) << app->output;
    EXPECT_EQ(popups(display.d), before);
}

TEST_F(Window_, CtrlQQuitsWithZero) {
    auto app = start(CINDRAL_DESKTOP, {}, home.env());
    ASSERT_TRUE(eventually([&] { app->pump(0); return shown(display.d, app->pid) || app->exited(); }))
        << app->output;
    auto w = *main_window(display.d, app->pid);
    // Typed on the keyboard (XTEST) into the focused window; these tests run one at a time.
    const std::string keys = "xdotool windowfocus --sync " + std::to_string(w.id) + " key ctrl+q";
    ASSERT_EQ(std::system(keys.c_str()), 0);
    EXPECT_EQ(app->wait_exit(), 0) << app->output;
}

TEST_F(Window_, UnreadableConfigurationEndsTheStartWith101) {
    fs::create_directories(home.data());
    std::ofstream(home.data() / "config.json") << "{ not json";
    auto app = start(CINDRAL_DESKTOP, {}, home.env());
    const std::string expected = "Failed to setup app: error encountered during setup hook: Could not parse ";
    // The sentence is also shown in a dialog, never in the window, until the user closes it.
    auto dialog = failure_dialog(display.d, *app);
    ASSERT_TRUE(dialog) << app->output;
    EXPECT_TRUE(dialog->text.starts_with(expected)) << dialog->text;
    EXPECT_NE(app->output.find(dialog->text + "\n"), std::string::npos) << app->output;
    EXPECT_FALSE(shown(display.d, app->pid));
    dismiss(*dialog);
    EXPECT_EQ(app->wait_exit(), 101);
    EXPECT_NE(app->output.find(expected), std::string::npos) << app->output;
    const std::string log = read_file(home.logs() / "cdv-desktop.log");
    EXPECT_NE(log.find("cdv_desktop_lib::app Cindral Desktop 0.3.0 starting on "), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR cdv_desktop_lib::logging panic: " + expected), std::string::npos) << log;
}

// The desktop files that offer to open web addresses, wherever GIO would look for them.
std::vector<std::string> web_handlers() {
    std::vector<std::string> found;
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::error_code ec;
        for (auto it = fs::directory_iterator(fs::path(list.substr(start, end - start)) / "applications", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".desktop" && read_file(it->path()).find("x-scheme-handler/http") != std::string::npos)
                found.push_back(it->path().filename().string());
        }
        start = end + 1;
    }
    return found;
}

// A first connection on a desktop where nothing opens web addresses: the approval page cannot
// be shown, yet the window polls from the start, so approving the code from another browser
// (here: the service's verification page, fetched as a browser would) connects the computer.
TEST_F(Window_, PairingWithoutABrowserConnectsOnceTheCodeIsApprovedElsewhere) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the session bus of scripts/test";
    fake::Cindral server;
    ::setenv("CDV_DESKTOP_DATA_DIR", home.data().c_str(), 1);
    auto written = config::mutate_config([&](config::AppConfig& c) { c.server_url = server.base_url(); });
    ::unsetenv("CDV_DESKTOP_DATA_DIR");
    ASSERT_TRUE(written.ok()) << written.error();
    // No handler for http or https: every one the system offers is taken away for this user.
    std::string removed;
    for (const auto& handler : web_handlers()) removed += handler + ";";
    fs::create_directories(home.root / "config");
    std::ofstream(home.root / "config" / "mimeapps.list")
        << "[Removed Associations]\nx-scheme-handler/http=" << removed << "\nx-scheme-handler/https=" << removed << "\n";

    auto env = home.env();
    env["NO_PROXY"] = "127.0.0.1,localhost";
    auto app = start(CINDRAL_DESKTOP, {}, env);
    struct Forget {  // the session's keyring outlives the test
        ~Forget() {
            credentials::store::delete_token();
            credentials::store::delete_pairing_secret();
        }
    } forget;
    ASSERT_TRUE(eventually([&] { app->pump(0); return shown(display.d, app->pid) || app->exited(); })) << app->output;
    auto w = main_window(display.d, app->pid);
    ASSERT_TRUE(w) << app->output;

    // "Connect to Cindral", the page's one primary button while unpaired, pressed where the
    // window shows it once painted; pressed, it is disabled until the started card replaces it.
    ASSERT_TRUE(eventually([&] {
        if (stored_config(home).value("pendingPairing", nlohmann::json()).is_object()) return true;
        if (auto at = primary_button(display.d, *w)) {
            EXPECT_EQ(click(w->id, at->first, at->second, 1), 0);
        }
        return false;
    })) << app->output;
    const std::string log_file = (home.logs() / "cdv-desktop.log").string();
    ASSERT_TRUE(eventually([&] { return read_file(log_file).find("in the browser: ") != std::string::npos; }))
        << "the browser was opened after all\n" << read_file(log_file);

    auto pending = stored_config(home)["pendingPairing"];
    auto url = util::url::parse(pending["verificationUrl"].get<std::string>());
    ASSERT_TRUE(url) << pending;
    EXPECT_NE(read_file(log_file).find("WARN  cdv_desktop_lib::commands Could not open " + server.base_url() +
                                       "/desktop/connect in the browser: "),
              std::string::npos)
        << read_file(log_file);
    httplib::Client site(url->host, url->port_or_default().value_or(80));
    auto page = site.Get(url->path + "?" + url->query.value_or(""));
    ASSERT_TRUE(page && page->status == 200);
    auto approved = site.Post(url->path, httplib::Params{{"code", pending["code"].get<std::string>()}, {"decision", "approve"}});
    ASSERT_TRUE(approved && approved->status == 200);

    EXPECT_TRUE(eventually([&] { return stored_config(home).value("deviceId", nlohmann::json()).is_string(); }))
        << read_file(home.data() / "config.json") << read_file(log_file);
    EXPECT_TRUE(eventually([&] { return read_file(log_file).find("This computer was connected to Cindral.") != std::string::npos; }));
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 0) << app->output;
}

// A data folder on a read-only file system (mounted so in a mount namespace of the program's own):
// the start ends with 101 and says which file could not be written and what to do.
TEST_F(Window_, ReadOnlyDataFolderEndsTheStartNamingTheFolder) {
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot make a mount namespace here";
    fs::create_directories(home.data());
    auto app = start("/usr/bin/unshare", {"-m", "sh", "-c", "mount -t tmpfs -o ro tmpfs \"$1\" && exec \"$2\"", "sh",
                                          home.data().string(), CINDRAL_DESKTOP},
                     home.env());
    const std::string expected = "Failed to setup app: error encountered during setup hook: Could not create " +
                                 (home.data() / "config.json").string() +
                                 ": Read-only file system (os error 30). Make sure the folder " + home.data().string() +
                                 " can be written and its disk has free space, or set CDV_DESKTOP_DATA_DIR to a folder "
                                 "that can be.";
    auto dialog = failure_dialog(display.d, *app);
    ASSERT_TRUE(dialog) << app->output;
    EXPECT_EQ(dialog->text, expected);
    EXPECT_FALSE(shown(display.d, app->pid));
    dismiss(*dialog);
    EXPECT_EQ(app->wait_exit(), 101) << app->output;
    EXPECT_NE(app->output.find(expected), std::string::npos) << app->output;
    // The log writes the home folder as "~".
    std::string logged = expected;
    for (auto at = logged.find(home.root.string()); at != std::string::npos; at = logged.find(home.root.string()))
        logged.replace(at, home.root.string().size(), "~");
    EXPECT_NE(read_file(home.logs() / "cdv-desktop.log").find(logged), std::string::npos)
        << read_file(home.logs() / "cdv-desktop.log");
}

// A config.json of the wrong types fails like one that does not parse; a quit signal (the session
// ending) while its dialog shows keeps the failed start's status.
TEST_F(Window_, QuitSignalWhileTheFailureDialogShowsEndsWith101) {
    fs::create_directories(home.data());
    std::ofstream(home.data() / "config.json") << "{\n  \"serverUrl\": 5\n}";
    auto app = start(CINDRAL_DESKTOP, {}, home.env());
    auto dialog = failure_dialog(display.d, *app);
    ASSERT_TRUE(dialog) << app->output;
    EXPECT_EQ(dialog->text, "Failed to setup app: error encountered during setup hook: Could not parse " +
                                (home.data() / "config.json").string() +
                                ": invalid type: integer `5`, expected a string at `serverUrl`. Correct the file or "
                                "move it away (a new one with default settings is made), then start Cindral Desktop "
                                "again.");
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 101) << app->output;
}

// The system refuses the file watcher's thread once the sync worker runs (the test program's one
// difference): syncs would go on behind a dialog, so the start ends at once with 101, its sentence
// on standard error and in the log, and never shows a window.
TEST_F(Window_, AFailureOnceTheSyncWorkerRunsEndsTheStartWithoutADialog) {
    auto app = start(CINDRAL_DESKTOP_REFUSED_WATCHER, {}, home.env());
    bool showed_a_window = false;
    const bool ended = eventually([&] {
        app->pump(0);
        for (const auto& w : windows_of(display.d, app->pid)) showed_a_window = showed_a_window || w.viewable;
        return app->exited().has_value();
    });
    // A dialog would be waiting for the user: close it, so the test ends.
    if (!ended)
        if (auto dialog = failure_dialog(display.d, *app)) dismiss(*dialog);
    EXPECT_TRUE(ended) << app->output;
    EXPECT_EQ(app->wait_exit(), 101) << app->output;
    EXPECT_FALSE(showed_a_window);
    const std::string expected = "Failed to setup app: error encountered during setup hook: Could not start the file "
                                 "watcher: Resource temporarily unavailable";
    EXPECT_NE(app->output.find(expected + "\n"), std::string::npos) << app->output;
    EXPECT_NE(read_file(home.logs() / "cdv-desktop.log").find("ERROR cdv_desktop_lib::logging panic: " + expected),
              std::string::npos)
        << read_file(home.logs() / "cdv-desktop.log");
}

TEST_F(Window_, StartWithoutDisplayFailsWith101) {
    auto app = start(CINDRAL_DESKTOP, {}, home.env(), {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(app->wait_exit(), 101);
    EXPECT_NE(app->output.find("Cindral Desktop failed to start: cannot open the display"), std::string::npos)
        << app->output;
}

}  // namespace
