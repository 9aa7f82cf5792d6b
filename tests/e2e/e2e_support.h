/*
 * Runs a program in a throwaway home and observes it from outside, through its exit status, its
 * output and its tray item on the session bus. A Home supplies the environment that start() lays
 * over the child's own, and the returned Process owns the child and the read end of its pipe. A
 * Watcher answers the item's registration on its own thread and shares what it learns with the
 * test's thread under one mutex. The Watcher must own its bus name before a program can register
 * with it. The address from item() then leads to the title, the menu entries and the clicks, each
 * a D-Bus call.
 */
#pragma once
// What the end-to-end tests share: waiting on a condition, a fresh home with its own XDG folders,
// the program started as a child process with its output collected, and the desktop's side of
// the tray (a StatusNotifierWatcher of the test's own, an item's title and menu read over D-Bus).
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` until it holds; the deadline only ends a test that has already failed.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds deadline = 60s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look, because the condition may have come true during the final sleep. It also
    // means `done` runs at least once, even with a deadline of zero.
    return done();
}

// A file that does not open reads as empty text, so a test can poll for content before the program
// has created the file.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Removes a test's folder. The web processes of a killed program can still be writing their
// caches for a moment, so a file vanishing under the walk is retried, never thrown.
inline void remove_tree(const fs::path& root) {
    // Twenty attempts with 50 ms between them give the writers about one second; after that the
    // folder is left behind without failing the test. A root that does not exist is no error and
    // returns on the first attempt.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code ec;
        fs::remove_all(root, ec);
        if (!ec) return;
        ::usleep(50 * 1000);
    }
}

// A fresh home with the XDG folders of its own, as a new user would have.
struct Home {
    fs::path root;
    Home() {
        // mkdtemp writes the unique name over the six X's in place, so the template has to be a
        // string of its own that can be modified.
        std::string tmpl = (fs::temp_directory_path() / "cindral-e2e-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        fs::create_directories(root / "run");
        // A runtime directory must be accessible to its owner alone, which the default creation
        // mode does not give.
        fs::permissions(root / "run", fs::perms::owner_all);
    }
    ~Home() { remove_tree(root); }
    // This path and logs() must stay under the roots that env() exports: data under XDG_DATA_HOME,
    // logs under XDG_STATE_HOME. The two folder names differ in spelling and in case.
    fs::path data() const { return root / "data" / "com.Cindral.CDV-Desktop"; }
    fs::path logs() const { return root / "state" / "com.cindral.desktop" / "logs"; }
    std::map<std::string, std::string> env() const {
        return {{"HOME", root.string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_STATE_HOME", (root / "state").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_CACHE_HOME", (root / "cache").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()}};
    }
};

// The program's config.json in `home`, parsed; a discarded value when it does not read.
inline nlohmann::json stored_config(const Home& home) {
    // A missing file gives empty text, which is not valid JSON and so parses to the discarded
    // value instead of throwing.
    std::ifstream in(home.data() / "config.json");
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
}

// A child process and the read end of its output pipe. The output grows only when pump() or
// wait_exit() is called, so a test that waits on printed text has to pump while it waits.
struct Process {
    pid_t pid = -1;  // kept after the process is reaped: a kill(-1) would reach every process
    int out = -1;    // standard output and error together
    std::string output;
    std::optional<int> status;  // set once reaped

    void pump(int wait_ms) {
        pollfd p{out, POLLIN, 0};
        // Waits up to `wait_ms` for output, then takes at most 4096 bytes per call. Once the last
        // writer has closed the pipe, poll returns at once whatever the wait.
        if (::poll(&p, 1, wait_ms) <= 0) return;
        char buf[4096];
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    }
    // Reaps the child without blocking. The status is cached because a child can be waited for
    // only once; a second waitpid would not find it.
    std::optional<int> exited() {
        if (status) return status;
        int raw = 0;
        if (pid <= 0 || ::waitpid(pid, &raw, WNOHANG) != pid) return std::nullopt;
        // Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 128
        // + 9 = 137.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status;
    }
    // Signals the process only while it has not been reaped, so its number cannot have been reused.
    void signal(int sig) {
        if (pid > 0 && !status) ::kill(pid, sig);
    }
    // Returns the exit status, or -1 if the process is still running at the deadline; it is then
    // left running until the destructor.
    int wait_exit() {
        std::optional<int> code;
        eventually([&] {
            // Reading on each round keeps the pipe from filling up, which would block the child in
            // a write and keep it from exiting.
            pump(0);
            return (code = exited()).has_value();
        });
        // Output written just before the exit may still be in the pipe. Polling with no wait stops
        // at the first empty moment, so a grandchild that still holds the write end cannot hang
        // the test.
        while (code) {  // drain what is left
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            char buf[4096];
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, static_cast<std::size_t>(n));
        }
        return code.value_or(-1);
    }
    // Kills a child that has not been reaped and waits for its end. A Home declared before the
    // Process is destroyed after it, so its folder goes once the program itself is dead.
    ~Process() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

// Starts `program` with its output and errors on one pipe. If it cannot be executed, the child
// exits with 127, which wait_exit() reports like any other status.
inline std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args,
                               std::map<std::string, std::string> env, const std::vector<std::string>& unset = {}) {
    int fds[2];
    // Both ends close at exec, while the copies that dup2 makes on 1 and 2 do not inherit the flag
    // and stay open in the program.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto p = std::make_unique<Process>();
    p->pid = ::fork();
    if (p->pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        // Added to the inherited environment, replacing equal names. `unset` is applied
        // afterwards, so a name in both ends up unset.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        for (const auto& k : unset) ::unsetenv(k.c_str());
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent keeps just the read end. With its own copy of the write end open, the pipe would
    // never report end of file.
    p->out = fds[0];
    ::fcntl(p->out, F_SETFL, O_NONBLOCK);
    return p;
}

// ---- The desktop's side of the tray -------------------------------------------------------

constexpr const char* WATCHER_XML = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A StatusNotifierWatcher with a host, on a main loop of its own.
class Watcher {
public:
    struct Item {
        std::string bus_name;
        std::string path;
    };

    // `refuse`: a watcher whose panel never takes the item (each registration answers an error).
    explicit Watcher(bool refuse = false) : refuse_(refuse) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        // Returns as soon as the name is owned or the attempt has failed, or after 30 seconds. The
        // constructor reports neither outcome, so a test checks owned().
        changed_.wait_for(lock, 30s, [this] { return owned_ || failed_; });
    }
    ~Watcher() {
        if (loop_) {
            // While the loop runs, its thread owns the context, so the quit is queued there and
            // carried out by the loop itself. The join then waits for the bus clean-up at the end
            // of run().
            g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            }, loop_);
        }
        if (thread_.joinable()) thread_.join();
    }
    bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    std::optional<Item> item() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        // The newest registration; earlier entries stay in the list for the life of the watcher.
        return items_.back();
    }
    int registrations() {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

private:
    void run() {
        context_ = g_main_context_new();
        // GIO delivers the method, property and name callbacks to the context that is the thread's
        // default at registration, so this has to come before both registrations below.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {method, property, nullptr, {}};
        guint object = bus ? g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                                               &vtable, this, nullptr, nullptr)
                           : 0;
        guint name = bus ? g_bus_own_name_on_connection(
                               bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               [](GDBusConnection*, const gchar*, gpointer self) {
                                   auto* w = static_cast<Watcher*>(self);
                                   std::lock_guard lock(w->mutex_);
                                   w->owned_ = true;
                                   w->changed_.notify_all();
                               },
                               [](GDBusConnection*, const gchar*, gpointer self) {
                                   // Also called when the name already has another owner, so the
                                   // constructor does not sit out its full wait.
                                   auto* w = static_cast<Watcher*>(self);
                                   std::lock_guard lock(w->mutex_);
                                   w->failed_ = true;
                                   w->changed_.notify_all();
                               },
                               this, nullptr)
                         : 0;
        // The loop does not run in this case, so no callback could wake the constructor; it is
        // woken here.
        if (!bus || !object) {
            std::lock_guard lock(mutex_);
            failed_ = true;
            changed_.notify_all();
        } else {
            g_main_loop_run(loop_);
        }
        // The session connection is shared across the process and can outlive this watcher, so
        // dropping the reference alone would remove neither the name nor the object.
        if (name) g_bus_unown_name(name);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (bus) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(info);
        // Let the unown reach the bus before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Runs on the loop's thread. Each path has to answer the invocation exactly once, which is why
    // the refusal returns early.
    static void method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        if (std::string(name) == "RegisterStatusNotifierItem" && w->refuse_) {
            std::lock_guard lock(w->mutex_);
            // A refused attempt is counted but not stored, so registrations() rises while item()
            // stays empty.
            ++w->registrations_;
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "Not now.");
            return;
        }
        if (std::string(name) == "RegisterStatusNotifierItem") {
            // From sender ":1.42", the service "/Tray" becomes {":1.42", "/Tray"}, while
            // "org.example.Tray" becomes {"org.example.Tray", "/StatusNotifierItem"}. The text is
            // borrowed from `params` and copied into the Item.
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // An item names either its object path (on the caller's connection) or a bus name.
            Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
            {
                std::lock_guard lock(w->mutex_);
                w->items_.push_back(item);
                ++w->registrations_;
            }
            // Sent after the item is stored, so a listener that reads the list on this signal
            // finds it there. The argument joins both parts, as in ":1.42/Tray".
            g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", (item.bus_name + item.path).c_str()), nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        const std::string prop = name;
        // Reported as true although no host ever registers, so that items see a desktop ready to
        // show them.
        if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (prop == "ProtocolVersion") return g_variant_new_int32(0);
        // Only RegisteredStatusNotifierItems gets this far, since GIO itself turns away names that
        // WATCHER_XML does not declare.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard lock(w->mutex_);
        for (const auto& i : w->items_) g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
        return g_variant_builder_end(&b);
    }

    // Started in the constructor's body, when the members below, which run() uses, are already
    // initialised.
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool owned_ = false;
    bool failed_ = false;
    // Fixed before the thread starts, so method() reads it without the lock.
    const bool refuse_ = false;
    int registrations_ = 0;
    std::vector<Item> items_;
};

// What a panel reads of an item and its menu.
struct MenuEntry {
    int id;
    std::string label;
    bool enabled;
};

// Returns a reply the caller must unref, or null on any failure: no bus, an error reply, a reply
// of another type than `reply_type`, or no answer within 10 seconds. A null `reply_type` accepts
// any reply.
inline GVariant* call(const std::string& bus_name, const std::string& path, const char* iface, const char* method,
                      GVariant* params, const char* reply_type) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, bus_name.c_str(), path.c_str(), iface, method, params,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
}

inline std::optional<std::string> item_string(const Watcher::Item& item, const char* prop) {
    GVariant* reply = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> out;
    // Both types count as text because "Menu" is an object path while a title is a plain string.
    // Any other type gives nullopt, the same as a failed call.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

// The top level of the item's menu, through com.canonical.dbusmenu GetLayout.
inline std::vector<MenuEntry> menu(const Watcher::Item& item) {
    // Stays empty on any failure, so an empty result does not tell a missing menu from one without
    // visible entries.
    std::vector<MenuEntry> entries;
    auto menu_path = item_string(item, "Menu");
    if (!menu_path) return entries;
    const char* props[] = {"label", "enabled", "visible", nullptr};
    // Asks for parent 0, the root, and depth -1, all levels. Each node is (id, properties,
    // children), so child 2 of the layout holds the top-level entries.
    GVariant* reply = call(item.bus_name, *menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, props), "(u(ia{sv}av))");
    if (!reply) return entries;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Children arrive as an array of variants, so each one is unwrapped before its fields can
        // be read.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* attrs = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        attrs = g_variant_get_child_value(child, 1);
        MenuEntry e{id, "", true};
        const gchar* label = nullptr;
        if (g_variant_lookup(attrs, "label", "&s", &label)) e.label = label;
        // A lookup leaves its variable alone when the property is absent, so an entry that omits
        // either one counts as enabled and visible. They are gboolean because "b" writes an
        // int-sized value, larger than a C++ bool.
        gboolean enabled = TRUE, visible = TRUE;
        if (g_variant_lookup(attrs, "enabled", "b", &enabled)) e.enabled = enabled;
        g_variant_lookup(attrs, "visible", "b", &visible);
        if (visible) entries.push_back(e);
        g_variant_unref(attrs);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

// A click on the entry with this label, as a panel sends it; false when there is no such entry.
inline bool click(const Watcher::Item& item, const std::string& label) {
    auto menu_path = item_string(item, "Menu");
    if (!menu_path) return false;
    // Reads the menu afresh so the id is current. The first entry whose label matches exactly is
    // taken, and hidden entries are not in the list; `enabled` is not looked at.
    for (const auto& e : menu(item)) {
        if (e.label != label) continue;
        // No reply is awaited: a click on "Quit" ends the program before it answers.
        GVariant* reply = call(item.bus_name, *menu_path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        if (reply) g_variant_unref(reply);
        // True means the entry was found, whether or not the program replied.
        return true;
    }
    return false;
}

}  // namespace e2e
