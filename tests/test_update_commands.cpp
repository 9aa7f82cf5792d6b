// The update commands over the updater's states: a build without updates answers its fixed
// disabled state and refuses to install without touching the sync gate; otherwise each command
// answers what the updater says, a refusal or a failed install as its sentence unchanged, and the
// diagnostics report shows the same state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/diagnostics_report.h"
#include "commands/update_commands.h"
#include "commands_fixture.h"
#include "sync/gate.h"
#include "util/product.h"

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
    commands::install_updater_port(commands::disabled_updater());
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
