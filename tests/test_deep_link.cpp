// Links of the program's scheme: which links name a pairing, which of those match the pending
// pairing, what a match does, how a later launch hands links over, and making the program the
// desktop's handler of the scheme (with the real xdg-mime, in temporary XDG folders).
#include "app/deep_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/desktop_entry.h"
#include "platform/scheme_handler.h"
#include "store/config.h"
#include "store/logging.h"
#include "util/threads.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Canonical spelling, lower case with hyphens. The accepted links below write it in several ways
// and must come back as exactly this text.
constexpr const char* ID = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison or search in the calling test.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The scheme's case and the spelling of the id are lenient, while host and parameter name must
// match exactly. The name is compared after percent-decoding: pairing%49d becomes pairingId, since
// %49 is I. When the parameter is repeated, the first value decides, even if it is unusable and a
// later one is good.
TEST(PairingLink, WhichLinksNameAPairing) {
    const std::string id = ID;
    struct Case {
        std::string url;
        // The id in canonical form, or empty when the link names no pairing.
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"cindral://pairing-complete?pairingId=" + id, id},
        {"CINDRAL://pairing-complete?pairingId=" + id, id},                       // scheme in any case
        {"cindral://pairing-complete?pairingId=6F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F", id},  // upper-case digits
        {"cindral://pairing-complete?pairingId=6f1c2d3e4b5a4c6d8e7f0a1b2c3d4e5f", id},  // no hyphens
        {"cindral://pairing-complete?pairingId=%7B" + id + "%7D", id},            // braces, percent-encoded
        {"cindral://pairing-complete?pairingId=urn%3Auuid%3A" + id, id},          // URN form
        {"cindral://pairing-complete?pairingId=+" + id, std::nullopt},            // "+" is a space
        {"cindral://pairing-complete?pairing%49d=" + id, id},                     // the name decoded too
        {"cindral://pairing-complete?from=web&pairingId=" + id, id},              // another pair first
        {"cindral://pairing-complete/done?pairingId=" + id, id},                  // a path
        {"cindral://user@pairing-complete:99/?pairingId=" + id + "#top", id},     // user, port, fragment
        {"cindral://pairing-complete?pairingId=" + id + "&pairingId=nope", id},   // only the first counts
        {"cindral://pairing-complete?pairingId=nope&pairingId=" + id, std::nullopt},
        {"cindral://pairing-complete?pairingid=" + id, std::nullopt},             // name is exact
        {"cindral://pairing-complete?pairingId=", std::nullopt},
        {"cindral://pairing-complete?pairingId", std::nullopt},
        {"cindral://pairing-complete", std::nullopt},
        {"cindral://pairing-complete#pairingId=" + id, std::nullopt},             // a fragment is no query
        {"cindral://Pairing-Complete?pairingId=" + id, std::nullopt},             // host is exact
        {"cindral://other?pairingId=" + id, std::nullopt},
        {"cindral:pairing-complete?pairingId=" + id, std::nullopt},               // no host
        {"cindral:///pairing-complete?pairingId=" + id, std::nullopt},
        {"https://pairing-complete?pairingId=" + id, std::nullopt},
        {"cindral-app://pairing-complete?pairingId=" + id, std::nullopt},
        {"cindral://pairing-complete?pairingId=" + id.substr(1), std::nullopt},   // 35 characters
        {"cindral://pairing-complete?pairingId=" + id + "0", std::nullopt},
        {"cindral://pairing-complete?pairingId=%zz" + id, std::nullopt},           // bad escape: not a URL
        {"cindral://pairing-complete?pairingId=" + id + " ", std::nullopt},       // spaces are not URLs
        {"cindral://pairing-complete:port?pairingId=" + id, std::nullopt},
        {"", std::nullopt},
        {"pairing-complete?pairingId=" + id, std::nullopt},
        {std::string("cindral://pairing-complete?pairingId=") + "\xff", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::pairing_return_id(c.url), c.id) << c.url;
}

TEST(PairingLink, MatchesOnlyTheUnexpiredPendingPairing) {
    // A fixed instant instead of the clock, so that the expiry boundary can be hit exactly.
    const auto now = *util::parse_rfc3339("2026-05-01T12:00:00Z");
    // Expires at 12:00:01, so 12:00:00 still matches, while 12:00:01 itself and 12:00:02 do not.
    config::PendingPairing pending{ID, "ABCD-1234", "https://cindral.example/pair", now + 1s};
    EXPECT_TRUE(app::pairing_return_matches(ID, pending, now));
    EXPECT_FALSE(app::pairing_return_matches(ID, pending, now + 1s));  // strictly before expiresAt
    EXPECT_FALSE(app::pairing_return_matches(ID, pending, now + 2s));
    EXPECT_FALSE(app::pairing_return_matches("00000000-0000-4000-8000-000000000000", pending, now));
    EXPECT_FALSE(app::pairing_return_matches(ID, std::nullopt, now));
}

TEST(PairingLink, LinksOfALaunchAreTheArgumentsOfOurScheme) {
    EXPECT_EQ(app::links_in({"cindral://x", "--hidden", "Cindral:a", "cindral", "cindral-app:b", "https://c", "cindral:"}),
              (std::vector<std::string>{"Cindral:a", "cindral:"}));
    EXPECT_TRUE(app::links_in({}).empty());
}

// A computer with a pending pairing in config.json and a window shell that records.
class PairingReturn : public ::testing::Test {
protected:
    // Each test gets its own data folder, so the user's configuration is not touched. mkdtemp
    // replaces the X characters in place and therefore needs a writable array, not a string
    // literal.
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-link-XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        ::setenv("CDV_DESKTOP_DATA_DIR", root_.c_str(), 1);
        // Both callbacks write to one list, so a test can check the order of showing and telling
        // as well as the number of calls.
        app::install_shell(app::Shell{
            .show_main_window = [this] { record("show"); },
            .emit = [this](std::string event, std::string payload) { record(event + " " + payload); },
        });
    }
    void TearDown() override {
        // The callbacks hold this, so they are taken out before the fixture goes away.
        app::install_shell({});
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        fs::remove_all(root_);
    }
    // Stores a pairing that expires this long after the current time; a negative value gives one
    // that has already expired. When the ASSERT fails it leaves just this helper, not the calling
    // test.
    void pending(std::chrono::seconds expires_in) {
        ASSERT_TRUE(config::mutate_config([&](config::AppConfig& c) {
                        c.pending_pairing = config::PendingPairing{ID, "ABCD-1234", "https://cindral.example/pair",
                                                                   util::now_utc() + expires_in};
                    }).ok());
    }
    // Locked so that a callback on another thread cannot change the list while seen() copies it.
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(what));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    fs::path root_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST_F(PairingReturn, AMatchingLinkShowsTheWindowAndTellsThePage) {
    pending(10min);
    // The first link has another scheme and the last names another pairing, so one of the three
    // acts. Its id has capitals and no hyphens, yet the event carries the canonical form, as a
    // quoted string.
    app::on_open_url({"https://cindral.example", "cindral://pairing-complete?pairingId=6F1C2D3E4B5A4C6D8E7F0A1B2C3D4E5F",
                      "cindral://pairing-complete?pairingId=00000000-0000-4000-8000-000000000000"});
    EXPECT_EQ(seen(), (std::vector<std::string>{"show", std::string("pairing-returned \"") + ID + "\""}));
}

// Each call must return quietly: no window, no event and no exception.
TEST_F(PairingReturn, NothingHappensWithoutAMatchingUnexpiredPairing) {
    const std::string link = std::string("cindral://pairing-complete?pairingId=") + ID;
    app::handle_pairing_return(link);  // no pending pairing
    pending(-1s);
    app::handle_pairing_return(link);  // expired
    // Overwrites the stored pairing with text that does not parse, so that reading the
    // configuration is what fails.
    std::ofstream(root_ / "config.json") << "{ not json";
    app::handle_pairing_return(link);  // unreadable configuration
    EXPECT_TRUE(seen().empty());
}

TEST_F(PairingReturn, ALaterLaunchWithALinkIsADeliveryNotAShowRequest) {
    pending(10min);
    // Not matching: the window stays as it is.
    app::on_second_instance({"/usr/bin/cindral-desktop", "cindral://pairing-complete?pairingId=nope"}, "/");
    EXPECT_TRUE(seen().empty());
    // Matching: shown once by the link, the page told.
    app::on_second_instance({"/usr/bin/cindral-desktop", std::string("cindral://pairing-complete?pairingId=") + ID}, "/");
    EXPECT_EQ(seen(), (std::vector<std::string>{"show", std::string("pairing-returned \"") + ID + "\""}));
    // Without links the usual rule holds.
    app::on_second_instance({"/usr/bin/cindral-desktop"}, "/");
    app::on_second_instance({"/usr/bin/cindral-desktop", "--hidden"}, "/");
    // The matching link gave two entries, the launch without arguments one more and the launch
    // with --hidden none: 2 + 1 + 0 = 3.
    EXPECT_EQ(seen().size(), 3u);
}

TEST_F(PairingReturn, AMatchingLinkAtLaunchShowsTheWindowOfAHiddenPairedStart) {
    pending(10min);
    // Logging, configuration and token steps give fixed answers that describe a paired computer
    // without a log folder. Opening the launch links is the production step, so the link takes the
    // real path to the recording shell.
    app::SetupSteps steps;
    steps.log_dir = [] { return std::optional<fs::path>(); };
    steps.read_config = []() -> util::Result<bool> { return true; };  // a device id is stored
    steps.token_stored = [] { return true; };
    steps.open_launch_links = app::production_steps().open_launch_links;
    auto outcome = app::setup({"/usr/bin/cindral-desktop", "--hidden", std::string("cindral://pairing-complete?pairingId=") + ID},
                              steps);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_FALSE(outcome->show_window);  // the start rule alone would leave it hidden
    EXPECT_EQ(seen(), (std::vector<std::string>{"show", std::string("pairing-returned \"") + ID + "\""}));
}

// Registration of the scheme's handler in temporary XDG folders, with the real xdg-mime. Its runs
// here get a cap far beyond the program's 10 s: a busy machine slows the script down, and the
// case's own time limit is what ends a hang.
class SchemeHandler : public ::testing::Test {
protected:
    static constexpr std::chrono::milliseconds RUN_CAP = std::chrono::minutes(4);
    static util::Result<platform::scheme_handler::CommandOutput> run(const std::vector<std::string>& argv) {
        return platform::scheme_handler::run_command(argv, RUN_CAP);
    }

    void SetUp() override {
        char tmpl[] = "/tmp/cindral-scheme-XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        // Only variables that have a value are remembered, so that TearDown can leave the others
        // unset.
        for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"})
            if (const char* v = std::getenv(var)) saved_.emplace_back(var, v);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");  // xdg-mime's generic method: mimeapps.list
        // The system folder starts empty, which hides the desktop entries installed on the
        // machine. The data and config folders are not created here, so a test that writes into
        // them directly must see that they exist.
        fs::create_directories(root_ / "system");
    }
    void TearDown() override {
        // All four are cleared before the saved values return; otherwise a variable that was unset
        // before the test would keep its temporary path.
        for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"}) ::unsetenv(var);
        for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
        fs::remove_all(root_);
    }
    // The registration of `program`, counting the commands it runs.
    platform::scheme_handler::Registration registration(const fs::path& program) {
        auto r = platform::scheme_handler::registration_for(program, "cindral");
        EXPECT_TRUE(r.ok());
        // Records each command and then really runs it, with the long cap. Commands that a test
        // starts through run or query_default go past this wrapper and do not appear in commands.
        // The wrapper holds this, so a registration must not outlive the fixture.
        r->run = [this](const std::vector<std::string>& argv) {
            commands.push_back(argv);
            return run(argv);
        };
        return *r;
    }
    // Asks xdg-mime itself, so the result does not depend on how the program reads the lists.
    // Trailing newlines and spaces are cut so that the name can be compared; a failed run gives an
    // empty string.
    std::string query_default() {
        auto out = run({"xdg-mime", "query", "default", "x-scheme-handler/cindral"});
        EXPECT_TRUE(out.ok());
        std::string s = out ? out->out : "";
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::string>> saved_;
    std::vector<std::vector<std::string>> commands;
};

TEST_F(SchemeHandler, FirstStartRegistersSecondChangesNothing) {
    // Spaces, double quotes and the percent sign need quoting or escaping in an Exec value, so
    // this path puts that to the test. The program file itself is not created: registering works
    // from the path.
    const fs::path program = root_ / "My Apps" / "cindral \"desk\" 100%" / "cindral-desktop";
    const fs::path entry = root_ / "data" / "applications" / "com.cindral.desktop.desktop";

    // Another handler of the scheme is the default.
    fs::create_directories(root_ / "data" / "applications");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // xdg-mime reads it.
    std::ofstream(root_ / "data" / "applications" / "other.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/cindral;\n";
    ASSERT_EQ(run({"xdg-mime", "default", "other.desktop", "x-scheme-handler/cindral"})->status, 0);
    // Makes sure that a rival default is in place, so that the later answer proves it was
    // replaced.
    ASSERT_EQ(query_default(), "other.desktop");

    auto first = platform::scheme_handler::register_handler(registration(program));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first->wrote_entry);
    EXPECT_TRUE(first->set_default);
    EXPECT_EQ(query_default(), "com.cindral.desktop.desktop");

    // The entry runs exactly the program with the link, and claims the scheme.
    auto parsed = platform::desktop_entry::parse(read_file(entry));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->get("MimeType"), "x-scheme-handler/cindral;");
    // Undoing the quoting must give back the whole path as one argument, followed by %u, the field
    // code that a launcher replaces with the link.
    auto args = platform::desktop_entry::parse_exec_value(*parsed->get("Exec"));
    ASSERT_TRUE(args.ok()) << args.error();
    EXPECT_EQ(*args, (std::vector<std::string>{program.string(), "%u"}));

    // Second start: the same entry, which the user's list names as the default: nothing is
    // written and no command runs.
    const auto written_at = fs::last_write_time(entry);
    // Drops the first registration's commands, so that the empty list below speaks for the second
    // one alone.
    commands.clear();
    auto second = platform::scheme_handler::register_handler(registration(program));
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(second->wrote_entry);
    EXPECT_FALSE(second->set_default);
    // Backs up the flag: a rewrite with the same contents would normally move the modification
    // time.
    EXPECT_EQ(fs::last_write_time(entry), written_at);
    EXPECT_TRUE(commands.empty());

    // A desktop's own list that names another handler comes first: xdg-mime is asked again.
    ::setenv("XDG_CURRENT_DESKTOP", "Test", 1);
    // The file name takes the desktop's name in lower case: Test gives test-mimeapps.list. Its
    // entry hides the one in mimeapps.list, so the shortcut of the second start no longer applies.
    std::ofstream(root_ / "config" / "test-mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/cindral=other.desktop;\n";
    auto desktop = platform::scheme_handler::register_handler(registration(program));
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    ASSERT_FALSE(commands.empty());
    // Checks just the first command; what the registration runs after the query is left open.
    EXPECT_EQ(commands[0], (std::vector<std::string>{"xdg-mime", "query", "default", "x-scheme-handler/cindral"}));
    fs::remove(root_ / "config" / "test-mimeapps.list");
    ::unsetenv("XDG_CURRENT_DESKTOP");

    // The program moved: the entry is rewritten; another default is replaced by ours.
    auto moved = platform::scheme_handler::register_handler(registration(root_ / "elsewhere"));
    ASSERT_TRUE(moved.ok());
    EXPECT_TRUE(moved->wrote_entry);
    // The default names the entry file, not the program, so it still holds after the move and
    // needs no change.
    EXPECT_FALSE(moved->set_default);
    ASSERT_EQ(run({"xdg-mime", "default", "other.desktop", "x-scheme-handler/cindral"})->status, 0);
    // The reverse of the move: the entry already fits this path, but other.desktop is the default
    // again, so the default is set and the file left alone.
    auto reclaimed = platform::scheme_handler::register_handler(registration(root_ / "elsewhere"));
    ASSERT_TRUE(reclaimed.ok());
    EXPECT_FALSE(reclaimed->wrote_entry);
    EXPECT_TRUE(reclaimed->set_default);
    EXPECT_EQ(query_default(), "com.cindral.desktop.desktop");
}

// The desktop's own list wins over mimeapps.list unless its value is empty; then the general list
// decides. Of several names the first counts: ours.desktop;other.desktop; gives ours.desktop. A
// key that merely begins with the wanted type, like the one ending in cindralx, gives no default,
// and neither does a key under Added Associations.
TEST_F(SchemeHandler, TheUserDefaultIsReadAsXdgMimeReadsTheLists) {
    struct Case {
        const char* desktop_list;  // test-mimeapps.list, or null
        const char* list;          // mimeapps.list, or null
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt},
        {nullptr, "[Default Applications]\nx-scheme-handler/cindral=ours.desktop;other.desktop;\n", "ours.desktop"},
        {nullptr, "[Added Associations]\nx-scheme-handler/cindral=ours.desktop;\n", std::nullopt},
        {nullptr, "[Default Applications]\nx-scheme-handler/cindralx=ours.desktop\n", std::nullopt},
        {"[Default Applications]\nx-scheme-handler/cindral=other.desktop\n",
         "[Default Applications]\nx-scheme-handler/cindral=ours.desktop\n", "other.desktop"},
        {"[Default Applications]\nx-scheme-handler/cindral=\n",
         "[Default Applications]\nx-scheme-handler/cindral=ours.desktop\n", "ours.desktop"},
    };
    fs::create_directories(root_ / "config");
    auto r = registration("/usr/bin/cindral-desktop");
    // Set by hand because SetUp cleared XDG_CURRENT_DESKTOP; this name selects test-mimeapps.list.
    r.desktops = {"test"};
    for (const auto& c : cases) {
        // Clears the lists of the previous row, since a null in the table means that the file is
        // absent. Removing a file that does not exist is no error.
        fs::remove(root_ / "config" / "test-mimeapps.list");
        fs::remove(root_ / "config" / "mimeapps.list");
        if (c.desktop_list) std::ofstream(root_ / "config" / "test-mimeapps.list") << c.desktop_list;
        if (c.list) std::ofstream(root_ / "config" / "mimeapps.list") << c.list;
        EXPECT_EQ(platform::scheme_handler::user_default(r, "x-scheme-handler/cindral"), c.expected)
            << (c.desktop_list ? c.desktop_list : "-") << " / " << (c.list ? c.list : "-");
    }
}

TEST_F(SchemeHandler, ASystemWideEntryIsLeftToItself) {
    fs::create_directories(root_ / "system" / "applications");
    // The entry holds just a header, without Exec or MimeType. Its presence under the program's
    // entry name in a system data folder is enough to end the registration before a per-user
    // folder is made or a command is run.
    std::ofstream(root_ / "system" / "applications" / "com.cindral.desktop.desktop") << "[Desktop Entry]\n";
    auto done = platform::scheme_handler::register_handler(registration("/usr/bin/cindral-desktop"));
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(done->system_entry);
    EXPECT_FALSE(fs::exists(root_ / "data" / "applications"));
    EXPECT_TRUE(commands.empty());
}

// Out of threads: the start goes on without registering, and the log says why.
TEST_F(SchemeHandler, ARefusedThreadRegistersNothingAndSaysSo) {
    auto facility = logging::plugin(root_ / "logs");
    ASSERT_TRUE(facility.ok());
    logging::set_facility(*facility);
    app::remember_arguments({"cindral-desktop"});
    // Makes the next thread start fail. The call with 0 after the registration ends this, so that
    // later tests can start threads again.
    util::test_hooks::fail_thread_starts(1);
    app::register_scheme_handler_in_background();
    util::test_hooks::fail_thread_starts(0);
    // Detached here because TearDown deletes the folder that the log is written to.
    logging::set_facility(nullptr);
    // The log can be read without waiting: no thread was started, so the refusal was logged before
    // the call returned. The words after the last colon are the system's text for EAGAIN.
    EXPECT_NE(read_file(root_ / "logs" / "cdv-desktop.log")
                  .find("WARN  cdv_desktop_lib::app Could not register the link handler: Resource temporarily unavailable"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "data" / "applications"));
}

TEST_F(SchemeHandler, FailuresAreSentences) {
    auto r = registration("/usr/bin/cindral-desktop");
    // Ignores the command asked for and tries a path that does not exist, so the registration
    // fails at whichever command it runs first.
    r.run = [](const std::vector<std::string>& argv) {
        return platform::scheme_handler::run_command({"/nonexistent/xdg-mime"});
    };
    auto done = platform::scheme_handler::register_handler(r);
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().find("Could not run /nonexistent/xdg-mime"), std::string::npos) << done.error();

    // A command that hangs is ended.
    auto slow = platform::scheme_handler::run_command({"sleep", "30"}, 100ms);
    ASSERT_FALSE(slow.ok());
    // The cap of 100 ms ends the 30 s sleep, and the message names the command by its first
    // argument.
    EXPECT_EQ(slow.error(), "sleep did not finish in time.");
    // An exit status other than 0 still counts as a successful run: the caller gets the 3 and the
    // output, with its newline kept. An error is for a command that could not be run or did not
    // finish in time.
    auto status = run({"sh", "-c", "echo hi; exit 3"});
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->status, 3);
    EXPECT_EQ(status->out, "hi\n");
}

}  // namespace
