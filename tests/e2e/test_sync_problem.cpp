// A sync that cannot write the data folder, with the real program: its data folder is a bind mount
// in a mount namespace of the program's own, which the test turns read-only while the program is
// connected and writable again later. The test plays the desktop's StatusNotifier host and reads
// the tray's title over D-Bus, as a panel would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "fake_server/fake_cindral.h"
#include "store/credentials.h"
#include "util/time.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::eventually;
using e2e::Home;
using e2e::read_file;
using e2e::stored_config;

// Remounts the folder in the mount namespace of `pid` (a program the test started): read-only,
// or writable again.
bool remount(pid_t pid, const fs::path& folder, bool read_only) {
    if (pid <= 0) return false;
    const std::string command = "nsenter -t " + std::to_string(pid) + " -m mount -o remount,bind," +
                                (read_only ? "ro" : "rw") + " '" + folder.string() + "'";
    return std::system(command.c_str()) == 0;
}

// The log line that starts with `start` (after the time and level), or empty.
std::string logged_line(const std::string& log, const std::string& start) {
    const auto at = log.find(start);
    if (at == std::string::npos) return {};
    return log.substr(at, log.find('\n', at) - at);
}

class SyncProblem : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs the virtual display and session bus of scripts/test";
        if (std::system("unshare -m true >/dev/null 2>&1") != 0 || std::system("command -v nsenter >/dev/null") != 0)
            GTEST_SKIP() << "cannot make or enter a mount namespace here";
        device = server.add_device("Studio");
        ASSERT_TRUE(credentials::store::save(device.token).ok()) << "the session keyring is needed";
    }
    void TearDown() override { credentials::store::delete_token(); }

    fs::path log_file() const { return home.logs() / "cdv-desktop.log"; }

    fake::Cindral server;
    fake::Device device;
    Home home;
};

TEST_F(SyncProblem, AFolderThatTurnsReadOnlyShowsAProblemUntilASyncSucceedsAgain) {
    e2e::Watcher watcher;
    ASSERT_TRUE(watcher.owned());
    // Synced a moment ago, so the only automatic run at start is the worker's own.
    fs::create_directories(home.data());
    std::ofstream(home.data() / "config.json")
        << nlohmann::json{{"deviceId", device.id},
                          {"serverUrl", server.base_url()},
                          {"lastSyncAt", util::format_rfc3339(util::now_utc())}}
               .dump(2);
    const fs::path graphics = home.root / "Cindral";
    fs::create_directories(graphics);
    auto app = e2e::start("/usr/bin/unshare",
                          {"-m", "sh", "-c", "mount --bind \"$1\" \"$1\" && exec \"$2\" --hidden", "sh",
                           home.data().string(), CINDRAL_DESKTOP},
                          home.env());
    ASSERT_TRUE(eventually([&] { app->pump(0); return watcher.item() || app->exited(); })) << app->output;
    ASSERT_FALSE(app->exited()) << app->output;
    const auto item = *watcher.item();
    auto title = [&] { return e2e::item_string(item, "Title").value_or("(none)"); };
    auto sync_now_enabled = [&] {
        for (const auto& e : e2e::menu(item))
            if (e.label == "Sync Now") return e.enabled;
        return false;
    };
    ASSERT_TRUE(eventually([&] {
        const std::string log = read_file(log_file());
        return log.find("Sync finished") != std::string::npos && title() == "Cindral: Synced just now";
    })) << title() << "\n" << read_file(log_file());
    const auto synced_at = stored_config(home)["lastSyncAt"];

    // The disk stops taking the data folder; a new graphic, then the tray's "Sync Now".
    ASSERT_TRUE(remount(app->pid, home.data(), true));
    std::ofstream(graphics / "Square.svg")
        << R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="8" height="8"/></svg>)";
    ASSERT_TRUE(eventually(sync_now_enabled));
    ASSERT_TRUE(e2e::click(item, "Sync Now"));
    EXPECT_TRUE(eventually([&] { return title() == "Cindral: Sync problem, will retry"; }))
        << title() << "\n" << read_file(log_file());
    // The run's first failure is the one shown: the graphics state it could not save, not the
    // config.json that followed, which the log still names.
    ASSERT_TRUE(eventually([&] { return !logged_line(read_file(log_file()), "Sync failed: ").empty(); }))
        << read_file(log_file());
    const std::string log = read_file(log_file());
    const std::string shown = logged_line(log, "Sync failed: ");
    EXPECT_TRUE(shown.starts_with("Sync failed: Graphics: ")) << log;
    EXPECT_NE(shown.find("graphics-state"), std::string::npos) << log;
    EXPECT_EQ(shown.find("config.json"), std::string::npos) << log;
    EXPECT_NE(log.find("The sync then failed: Could not save ~/data/com.Cindral.CDV-Desktop/config.json"),
              std::string::npos)
        << log;
    EXPECT_EQ(stored_config(home).value("syncFailures", 0), 0);  // nothing reached the disk
    EXPECT_EQ(title(), "Cindral: Sync problem, will retry");

    // Writable again: the next good run, asked for from the tray, is shown.
    ASSERT_TRUE(remount(app->pid, home.data(), false));
    ASSERT_TRUE(eventually(sync_now_enabled));
    ASSERT_TRUE(e2e::click(item, "Sync Now"));
    EXPECT_TRUE(eventually([&] {
        return title() == "Cindral: Synced just now" && stored_config(home)["lastSyncAt"] != synced_at;
    })) << title() << "\n" << read_file(log_file());
    EXPECT_EQ(stored_config(home).value("syncFailures", -1), 0);
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 0) << app->output;
}

}  // namespace
