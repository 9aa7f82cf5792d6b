// Launch at login: the autostart entry's Exec line as a launcher reads it, the switch, the query
// and the default after an approved pairing.
#include "app/launch_at_login.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/desktop_entry.h"
#include "store/config.h"

namespace fs = std::filesystem;
namespace entry = platform::desktop_entry;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How GLib's launcher turns an entry's Exec key into an argument vector: the key file's string
// unescaping, field-code expansion ("%%" to "%"), then shell-style unquoting.
std::vector<std::string> glib_argv(const std::string& file_text) {
    GKeyFile* kf = g_key_file_new();
    std::vector<std::string> out;
    if (g_key_file_load_from_data(kf, file_text.data(), file_text.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
        if (exec) {
            std::string expanded;
            for (const char* p = exec; *p; ++p) {
                expanded.push_back(*p);
                if (p[0] == '%' && p[1] == '%') ++p;
            }
            gchar** argv = nullptr;
            if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
                for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
                g_strfreev(argv);
            }
        }
        g_free(exec);
    }
    g_key_file_free(kf);
    return out;
}

TEST(DesktopEntry, ExecLineGivesBackExactlyTheProgramAndHidden) {
    const std::vector<std::string> programs = {
        "/usr/bin/cindral-desktop",
        "/home/ann/My Apps/cindral desktop",
        "/home/ann/\"quoted\"/it's/cindral",
        "/opt/100%/%f %u/cindral",
        "/opt/$HOME/${x}/`id`/cindral",
        "/opt/back\\slash/\\\\two/\\$/cindral",
        "/opt/tab\there/new\nline/semi;colon|pipe&amp*?#~<>()=/cindral",
        "/opt/ünïcode/cindral",
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        const std::vector<std::string> want = {program, "--hidden"};
        const std::string text = entry::autostart_text(program);
        auto parsed = entry::parse(text);
        ASSERT_TRUE(parsed.ok());
        auto exec = parsed->get("Exec");
        ASSERT_TRUE(exec.has_value());
        EXPECT_EQ(exec->find('\n'), std::string::npos);  // one line, whatever the path holds
        auto args = entry::parse_exec_value(*exec);
        ASSERT_TRUE(args.ok()) << args.error();
        EXPECT_EQ(*args, want);
        EXPECT_EQ(glib_argv(text), want) << text;
    }
}

TEST(DesktopEntry, MalformedExecValuesAreRefused) {
    for (const char* bad : {"\"/opt/open", "/opt/a$b", "\"/opt/\\x\"", "/opt/a\\q", "", "   "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(entry::parse_exec_value(bad).ok());
    }
}

class LaunchAtLogin : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-login-XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        ::setenv("CDV_DESKTOP_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        program_ = root_ / "bin dir" / "cindral-desktop";
        app::install_login_item(app::autostart_login_item(program_));
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path entry_file() const { return root_ / "config" / "autostart" / "com.cindral.desktop.desktop"; }
    std::optional<bool> stored() {
        auto c = config::read_config();
        EXPECT_TRUE(c.ok());
        return c ? c->launch_at_login : std::nullopt;
    }
    void store(std::optional<bool> value) {
        ASSERT_TRUE(config::mutate_config([&](config::AppConfig& c) { c.launch_at_login = value; }).ok());
    }

    fs::path root_, program_;
};

TEST_F(LaunchAtLogin, SwitchWritesAndRemovesTheAutostartEntry) {
    EXPECT_FALSE(app::launch_at_login_enabled());

    ASSERT_TRUE(app::set_launch_at_login(true).ok());
    EXPECT_TRUE(app::launch_at_login_enabled());
    EXPECT_EQ(stored(), true);
    const std::string text = read_file(entry_file());
    EXPECT_EQ(glib_argv(text), (std::vector<std::string>{program_.string(), "--hidden"}));
    struct stat st {};
    ASSERT_EQ(::stat(entry_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Switching on again leaves the file as it is.
    const auto written = fs::last_write_time(entry_file());
    ASSERT_TRUE(app::set_launch_at_login(true).ok());
    EXPECT_EQ(fs::last_write_time(entry_file()), written);

    ASSERT_TRUE(app::set_launch_at_login(false).ok());
    EXPECT_FALSE(fs::exists(entry_file()));
    EXPECT_FALSE(app::launch_at_login_enabled());
    EXPECT_EQ(stored(), false);
    ASSERT_TRUE(app::set_launch_at_login(false).ok());  // already off
}

TEST_F(LaunchAtLogin, QueryReadsTheFileAsTheSessionWould) {
    struct Case {
        const char* text;
        bool on;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/x --hidden\n", true},
        {"[Desktop Entry]\nExec=/x --hidden\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=/x --hidden\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nType=Application\n", false},
        {"[Other]\nExec=/x\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fs::create_directories(entry_file().parent_path());
        std::ofstream(entry_file()) << c.text;
        EXPECT_EQ(app::launch_at_login_enabled(), c.on);
    }
    // A folder in the file's place cannot be read: counts as off.
    fs::remove(entry_file());
    fs::create_directories(entry_file());
    EXPECT_FALSE(app::launch_at_login_enabled());
}

TEST_F(LaunchAtLogin, FacilityFailureLeavesTheKeyAndConfigFailureIsReturned) {
    store(std::nullopt);
    // The autostart folder's place is taken by a file: the entry cannot be written.
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "autostart") << "x";
    auto failed = app::set_launch_at_login(true);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("Could not change launch at login: Could not write ")) << failed.error();
    EXPECT_EQ(stored(), std::nullopt);
    fs::remove(root_ / "config" / "autostart");

    // config.json cannot be stored: its own message; the login item is on already.
    std::ofstream(root_ / "data" / "config.json") << "{ broken";
    auto unstored = app::set_launch_at_login(true);
    ASSERT_FALSE(unstored.ok());
    EXPECT_FALSE(unstored.error().starts_with("Could not change launch at login")) << unstored.error();
    EXPECT_TRUE(app::launch_at_login_enabled());
}

// A program in a folder whose name is not UTF-8: no launcher could read the entry, so none is
// written and the switch reads as off, even over an entry written before.
TEST_F(LaunchAtLogin, AProgramPathThatIsNotUtf8IsRefusedAndReadsAsOff) {
    const fs::path odd = root_ / "bin\xff" / "cindral-desktop";
    fs::create_directories(entry_file().parent_path());
    std::ofstream(entry_file()) << entry::autostart_text(odd);
    app::install_login_item(app::autostart_login_item(odd));
    store(std::nullopt);

    EXPECT_FALSE(app::launch_at_login_enabled());
    auto refused = app::set_launch_at_login(true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Could not change launch at login: Cindral cannot start at login from a folder whose "
                               "name is not UTF-8: " + root_.string() + "/bin\uFFFD/cindral-desktop");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(app::launch_at_login_enabled());

    ASSERT_TRUE(app::set_launch_at_login(false).ok()) << "switching off still removes the entry";
    EXPECT_FALSE(fs::exists(entry_file()));
}

TEST_F(LaunchAtLogin, DefaultAppliesOnlyWhileTheUserNeverChose) {
    // First approved pairing: on.
    store(std::nullopt);
    app::apply_default_launch_at_login();
    EXPECT_TRUE(app::launch_at_login_enabled());
    EXPECT_EQ(stored(), true);

    // Removed outside the program: reads as off, and a later pairing does not switch it on.
    fs::remove(entry_file());
    EXPECT_FALSE(app::launch_at_login_enabled());
    app::apply_default_launch_at_login();
    EXPECT_FALSE(app::launch_at_login_enabled());

    // Switched off by the user: stays off across pairings.
    ASSERT_TRUE(app::set_launch_at_login(false).ok());
    app::apply_default_launch_at_login();
    EXPECT_FALSE(app::launch_at_login_enabled());
    EXPECT_EQ(stored(), false);

    // A failing default is dropped, so the next approved pairing tries again.
    store(std::nullopt);
    int calls = 0;
    app::install_login_item({
        .enable = [&]() -> util::Status<std::string> { ++calls; return util::err("refused"); },
        .disable = []() -> util::Status<std::string> { return {}; },
        .is_enabled = []() -> util::Result<bool> { return util::err("unknown"); },
    });
    app::apply_default_launch_at_login();
    app::apply_default_launch_at_login();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(app::launch_at_login_enabled());  // a failing query counts as off
}

}  // namespace
