// The update commands over the updater's states: a build without updates answers its fixed
// disabled state and refuses to install without touching the sync gate; otherwise each command
// answers what the updater says, a refusal or a failed install as its sentence unchanged, and the
// diagnostics report shows the same state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/updater.h"
#include "commands/diagnostics_report.h"
#include "commands/update_commands.h"
#include "commands_fixture.h"
#include "sync/gate.h"
#include "util/product.h"

using namespace std::chrono_literals;

namespace {

// The updater's record as a scripted updater keeps it.
struct Scripted {
    std::mutex mutex;
    diagnostics::UpdateSummary state;
    bool checking = false, installing = false;
    int checks = 0;  // checks that ran
    std::string install_answer;  // empty: installed

    std::string status() {
        nlohmann::ordered_json available = nullptr;
        if (state.available_version) available = {{"version", *state.available_version}, {"notes", nullptr}, {"date", nullptr}};
        nlohmann::ordered_json s = {
            {"enabled", state.enabled},
            {"currentVersion", product::version()},
            {"checking", checking},
            {"installing", installing},
            {"available", available},
            {"lastCheckedAt", state.last_checked_at ? nlohmann::ordered_json(util::format_rfc3339(*state.last_checked_at))
                                                    : nlohmann::ordered_json(nullptr)},
            {"error", state.error ? nlohmann::ordered_json(*state.error) : nlohmann::ordered_json(nullptr)}};
        return s.dump();
    }
};

class UpdateCommands : public test_support::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        commands::install_updater_port(commands::UpdaterPort{
            [u = updater] {
                std::lock_guard lock(u->mutex);
                return u->status();
            },
            [u = updater] {
                std::lock_guard lock(u->mutex);
                if (u->state.enabled && !u->checking && !u->installing) {
                    ++u->checks;
                    u->state.last_checked_at = util::parse_rfc3339("2026-05-01T06:00:00Z");
                    u->state.error = "Could not reach the update server: connection refused";
                }
                return u->status();
            },
            [u = updater]() -> util::Status<> {
                std::lock_guard lock(u->mutex);
                if (!u->install_answer.empty()) return util::err(u->install_answer);
                return {};
            },
            [u = updater] {
                std::lock_guard lock(u->mutex);
                return u->state;
            }});
    }
    void TearDown() override {
        commands::install_updater_port(commands::production_updater());
        CommandTest::TearDown();
    }
    std::shared_ptr<Scripted> updater = std::make_shared<Scripted>();
};

}  // namespace

TEST(UpdateCommandsDisabled, ABuildWithoutUpdatesAnswersItsFixedStateAndRefusesToInstall) {
    // The process's updater before its start-up step enabled it, as in a build without a key.
    updater::use_environment(updater::production_environment());
    commands::install_updater_port(commands::production_updater());
    const std::string disabled = R"({"enabled":false,"currentVersion":")" + std::string(product::version()) +
                                 R"(","checking":false,"installing":false,"available":null,"lastCheckedAt":null,"error":null})";
    for (const char* command : {"update_status", "check_for_updates"}) {
        auto answer = commands::execute(*commands::find(command), "{}");
        EXPECT_EQ(answer, (commands::Answer{true, disabled})) << command;
    }
    EXPECT_EQ(commands::execute(*commands::find("install_update"), "{}"),
              (commands::Answer{false, "Updates are not enabled in this build."}));
    EXPECT_FALSE(sync_engine::SYNCING.load());
    commands::install_updater_port(commands::production_updater());
}

TEST_F(UpdateCommands, EachCommandAnswersTheUpdatersStateAndItsSentences) {
    updater->state.enabled = true;
    // A check while another runs answers the current state, checking true, without a second check.
    updater->checking = true;
    auto during = nlohmann::json::parse(run("check_for_updates").text);
    EXPECT_EQ(during["checking"], true);
    EXPECT_EQ(updater->checks, 0);

    // A failed check is part of the answer, never a rejection.
    updater->checking = false;
    updater->state.available_version = "0.4.0";
    auto checked = run("check_for_updates");
    ASSERT_TRUE(checked.ok);
    auto status = nlohmann::json::parse(checked.text);
    EXPECT_EQ(status["error"], "Could not reach the update server: connection refused");
    EXPECT_EQ(status["available"]["version"], "0.4.0");
    EXPECT_EQ(status["lastCheckedAt"], "2026-05-01T06:00:00Z");
    EXPECT_EQ(run("update_status"), checked);

    // The install's refusals and failures reach the page word for word.
    for (const std::string sentence :
         {"An update is already installing.", "There is no update to install. Check for updates first.",
          "A sync is still running. Try the update again in a moment.",
          "The update could not be installed: the signature does not match"}) {
        updater->install_answer = sentence;
        EXPECT_EQ(run("install_update"), refused(sentence));
    }
    updater->install_answer.clear();
    EXPECT_EQ(run("install_update"), ok("null"));
    EXPECT_TRUE(recorder->taken().empty());  // the updater announces its own changes

    // The report shows the same state.
    auto report = diagnostics::collect(std::nullopt, std::nullopt);
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_NE(report->find("\n== Updates ==\nEnabled: yes   Available: 0.4.0   Last checked: 2026-05-01T06:00:00+00:00"
                           "   Error: Could not reach the update server: connection refused\n"),
              std::string::npos)
        << *report;
}

// ---- the same commands over the real updater's record ----

namespace {

class RealUpdaterCommands : public test_support::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        updater::Environment env = updater::production_environment();
        env.public_key = "";
        env.current_version = "0.3.0";
        // The install's wait for the sync gate runs on a clock that the sleeps move forward.
        env.now = [this] { return clock; };
        env.sleep = [this](std::chrono::milliseconds d) { clock += d; };
        env.restart = [] { return std::optional<std::string>(); };
        updater::use_environment(env);
    }
    void TearDown() override {
        updater::use_environment(updater::production_environment());
        CommandTest::TearDown();
    }
    template <class F>
    void state(F&& f) {
        std::lock_guard lock(updater::STATE.lock);
        f(updater::STATE.state);
    }
    static updater::Update offered() { return {"0.4.0", "Faster.", std::nullopt, "https://127.0.0.1:1/p", "sig"}; }
    nlohmann::json status(std::string_view command) {
        auto answer = run(command);
        EXPECT_TRUE(answer.ok) << answer.text;
        return nlohmann::json::parse(answer.text);
    }
    std::chrono::steady_clock::time_point clock{};
};

}  // namespace

TEST_F(RealUpdaterCommands, EachStateAnswersWithoutStartingWhatCannotStart) {
    state([](updater::State& s) { s.enabled = true; });
    EXPECT_EQ(run("install_update"), refused(std::string(updater::NOTHING_TO_INSTALL)));

    // A check under way: the current state at once, checking true, no second check.
    state([](updater::State& s) { s.checking = true; });
    auto during = status("check_for_updates");
    EXPECT_EQ(during["checking"], true);
    EXPECT_TRUE(during["lastCheckedAt"].is_null());

    // An install under way: a second one is refused, a check declines.
    state([](updater::State& s) {
        s.checking = false;
        s.installing = true;
        s.update = offered();
        s.available = updater::AvailableUpdate{"0.4.0", "Faster.", std::nullopt};
    });
    EXPECT_EQ(run("install_update"), refused(std::string(updater::ALREADY_INSTALLING)));
    auto installing = status("check_for_updates");
    EXPECT_EQ(installing["installing"], true);
    EXPECT_EQ(installing["available"]["version"], "0.4.0");
    EXPECT_TRUE(installing["lastCheckedAt"].is_null());

    // An update known while a sync holds the gate: refused after the wait, the gate untouched.
    state([](updater::State& s) { s.installing = false; });
    {
        auto gate = sync_engine::SyncGate::try_take();
        ASSERT_TRUE(gate.has_value());
        const auto before = clock;
        EXPECT_EQ(run("install_update"), refused(std::string(updater::SYNC_STILL_RUNNING)));
        EXPECT_GE(clock - before, 30s);
        EXPECT_TRUE(sync_engine::SYNCING.load());
    }
    auto after = status("update_status");
    EXPECT_EQ(after["installing"], false);
    EXPECT_EQ(after["error"], std::string(updater::SYNC_STILL_RUNNING));
    EXPECT_EQ(after["available"]["version"], "0.4.0");
    EXPECT_TRUE(recorder->taken().empty());  // the commands themselves announce nothing
}

TEST_F(RealUpdaterCommands, FailedCheckIsAnsweredInTheStatusAndShownInTheReport) {
    // A server the updater will not ask over plain http: the check fails, the command does not.
    state([](updater::State& s) {
        s.enabled = true;
        s.update = offered();
        s.available = updater::AvailableUpdate{"0.4.0", "Faster.", std::nullopt};
    });
    auto checked = status("check_for_updates");
    EXPECT_EQ(checked["checking"], false);
    EXPECT_FALSE(checked["lastCheckedAt"].is_null());
    ASSERT_TRUE(checked["error"].is_string());
    EXPECT_FALSE(checked["error"].get<std::string>().empty());
    EXPECT_EQ(checked["available"]["version"], "0.4.0");  // a failed check keeps what was found

    auto report = diagnostics::collect(std::nullopt, std::nullopt);
    ASSERT_TRUE(report.ok()) << report.error();
    const std::string line = "Enabled: yes   Available: 0.4.0   Last checked: " +
                             diagnostics::when(util::parse_rfc3339(checked["lastCheckedAt"].get<std::string>())) +
                             "   Error: ";
    EXPECT_NE(report->find("\n== Updates ==\n" + line), std::string::npos) << *report;
}
