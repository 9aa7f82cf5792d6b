// The command frame (names, arguments, effects after success, failures as one sentence, no
// starving while sync_now waits) and the pairing, sync and preference commands against the fake
// service.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "account/pairing.h"
#include "account/remote.h"
#include "app/job.h"
#include "app/scheduler.h"
#include "sync/gate.h"
#include "commands/pairing_commands.h"
#include "commands/sync_commands.h"
#include "commands_fixture.h"

using namespace std::chrono_literals;
using commands::Answer;
using commands::ArgType;
using commands::Effect;
using fake::Fault;

namespace {

constexpr std::string_view CLAIM = "/api/sync/v1/pairing/claim";
constexpr std::string_view START = "/api/sync/v1/pairing/start";

class Commands : public test_support::CommandTest {};

// A command of the test's own, to drive the frame.
commands::Command scripted(commands::Handler handler, std::vector<commands::ArgSpec> args = {}) {
    return commands::Command{"scripted", std::move(args), std::move(handler)};
}

}  // namespace

TEST(CommandTable, NamesMatchWholeAndCaseSensitive) {
    for (const char* name : {"app_snapshot", "start_pairing", "poll_pairing", "open_url", "sync_now",
                             "update_preferences", "set_launch_at_login", "set_sync_all_fonts",
                             "remove_font_from_catalog", "rename_device", "resume_sync", "disconnect"})
        EXPECT_NE(commands::find(name), nullptr) << name;
    for (const std::string& name :
         {std::string("App_snapshot"), std::string("app_snapshot "), std::string("snapshot"), std::string(),
          std::string("app_snapshot\0x", 14)}) {
        EXPECT_EQ(commands::find(name), nullptr) << name;
        bool answered = false;
        app::Call call{name, "{}", [&](std::string) { answered = true; }, [&](std::string) { answered = true; }};
        EXPECT_FALSE(commands::dispatch(call));
        EXPECT_FALSE(answered);
    }
    EXPECT_EQ(app::command_not_found("App_snapshot"), "Command App_snapshot not found");
}

TEST(CommandArgs, ReadingTable) {
    const std::vector<commands::ArgSpec> two = {{"sha256", ArgType::String}, {"selected", ArgType::Boolean}};
    struct Case {
        std::string args;
        std::string error;  // empty: accepted
    };
    const std::string prefix = "invalid args `sha256` for command `pick`: ";
    const std::string missing = prefix + "command pick missing required key sha256";
    for (const Case& c : std::vector<Case>{
             {R"({"sha256":"ab","selected":true,"extra":[1]})", ""},
             {"{}", missing},
             {"[]", missing},
             {"null", missing},
             {"7", missing},
             {R"("text")", missing},
             {"not json", missing},
             // The first bad key in the row's order is the one reported.
             {R"({"selected":1})", missing},
             {R"({"sha256":5,"selected":"x"})", prefix + "invalid type: integer `5`, expected a string"},
             {R"({"sha256":-2})", prefix + "invalid type: integer `-2`, expected a string"},
             {R"({"sha256":1.5})", prefix + "invalid type: floating point `1.5`, expected a string"},
             {R"({"sha256":null})", prefix + "invalid type: null, expected a string"},
             {R"({"sha256":true})", prefix + "invalid type: boolean `true`, expected a string"},
             {R"({"sha256":[]})", prefix + "invalid type: sequence, expected a string"},
             {R"({"sha256":{}})", prefix + "invalid type: map, expected a string"},
             {R"({"sha256":"ab"})", "invalid args `selected` for command `pick`: command pick missing required key selected"},
             {R"({"sha256":"ab","selected":"yes"})",
              "invalid args `selected` for command `pick`: invalid type: string \"yes\", expected a boolean"},
         }) {
        SCOPED_TRACE(c.args);
        auto args = commands::read_args("pick", two, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(args.ok()) << args.error();
            EXPECT_EQ(args->text("sha256"), "ab");
            EXPECT_TRUE(args->flag("selected"));
        } else {
            ASSERT_FALSE(args.ok());
            EXPECT_EQ(args.error(), c.error);
        }
    }

    // An optional text: left out and null are the same.
    const std::vector<commands::ArgSpec> id = {{"id", ArgType::OptionalString}};
    EXPECT_EQ(commands::read_args("open", id, "{}")->optional_text("id"), std::nullopt);
    EXPECT_EQ(commands::read_args("open", id, R"({"id":null})")->optional_text("id"), std::nullopt);
    EXPECT_EQ(commands::read_args("open", id, R"({"id":"x"})")->optional_text("id"), "x");
    EXPECT_EQ(commands::read_args("open", id, R"({"id":3})").error(),
              "invalid args `id` for command `open`: invalid type: integer `3`, expected a string");
}

TEST_F(Commands, EffectsFollowSuccessInTheirOrderAndNeverAFailure) {
    auto all = scripted([](const commands::Args&) -> util::Result<commands::Outcome> {
        return commands::Outcome{R"({"a":1})", {Effect::DefaultLaunchAtLogin, Effect::Announce, Effect::SyncManual,
                                                Effect::FeedPoll, Effect::SyncWatcher}};
    });
    EXPECT_EQ(commands::execute(all, "{}"), ok(R"({"a":1})"));
    EXPECT_EQ(recorder->taken(),
              (std::vector<std::string>{"login default", "announce", "sync manual", "feed poll", "sync watcher"}));

    auto failing = scripted([](const commands::Args&) -> util::Result<commands::Outcome> {
        return util::err("Nothing to do.");
    });
    EXPECT_EQ(commands::execute(failing, "{}"), refused("Nothing to do."));
    auto throwing = scripted([](const commands::Args&) -> util::Result<commands::Outcome> {
        throw std::runtime_error("boom");
    });
    EXPECT_EQ(commands::execute(throwing, "{}"), refused("The command scripted stopped unexpectedly: boom"));
    auto typed = scripted([](const commands::Args&) -> util::Result<commands::Outcome> {
        ADD_FAILURE() << "ran despite a bad argument";
        return commands::Outcome{};
    }, {{"enabled", ArgType::Boolean}});
    EXPECT_FALSE(commands::execute(typed, R"({"enabled":"true"})").ok);
    EXPECT_TRUE(recorder->taken().empty());

    // A follow-up that throws is logged; the later ones still run and the answer stands.
    commands::Services throwing_announce;
    throwing_announce.announce = [] { throw std::runtime_error("no window"); };
    install(throwing_announce);
    auto announced = scripted([](const commands::Args&) -> util::Result<commands::Outcome> {
        return commands::Outcome{"null", {Effect::Announce, Effect::SyncManual}};
    });
    EXPECT_EQ(commands::execute(announced, "{}"), ok("null"));
    EXPECT_EQ(recorder->taken(), std::vector<std::string>{"sync manual"});
}

TEST(CommandJson, TextThatIsNotUtf8IsReplacedNotThrown) {
    nlohmann::ordered_json v = {{"fileName", "Caf\xe9.otf"}, {"path", std::string("/f/\xff\xfe")}};
    EXPECT_EQ(commands::json_text(v), "{\"fileName\":\"Caf\xEF\xBF\xBD.otf\",\"path\":\"/f/\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(CommandHash, ValidSha256Table) {
    const std::string lower(64, 'a');
    EXPECT_TRUE(commands::valid_sha256(lower));
    EXPECT_TRUE(commands::valid_sha256(std::string(64, 'F')));
    EXPECT_TRUE(commands::valid_sha256("0123456789abcdefABCDEF" + std::string(42, '0')));
    EXPECT_FALSE(commands::valid_sha256(std::string(63, 'a')));
    EXPECT_FALSE(commands::valid_sha256(std::string(65, 'a')));
    EXPECT_FALSE(commands::valid_sha256(std::string(63, 'a') + "g"));
    EXPECT_FALSE(commands::valid_sha256(std::string(62, 'a') + "\xc3\xa9"));
    EXPECT_FALSE(commands::valid_sha256(" " + std::string(63, 'a')));
}

// sync_now holds its thread for a whole run; other commands keep answering meanwhile, more of
// them than the command pool has threads.
TEST_F(Commands, SyncNowWaitsForItsRunWithoutStarvingOtherCommands) {
    std::promise<util::Result<std::string>> run;
    auto result = run.get_future().share();
    commands::Services waiting;
    waiting.request_sync_and_wait = [this, result] {
        recorder->note("sync requested");
        return std::function<util::Result<std::string>()>([result] { return result.get(); });
    };
    install(waiting);

    std::promise<Answer> sync_answer;
    app::Call sync{"sync_now", "{}", [&](std::string j) { sync_answer.set_value({true, j}); },
                   [&](std::string s) { sync_answer.set_value({false, s}); }};
    ASSERT_TRUE(commands::dispatch(sync));

    constexpr int N = 8;
    std::vector<std::promise<Answer>> answers(N);
    for (auto& a : answers) {
        app::Call call{"update_preferences", R"({"autoSync":false})", [&a](std::string j) { a.set_value({true, j}); },
                       [&a](std::string s) { a.set_value({false, s}); }};
        ASSERT_TRUE(commands::dispatch(call));
    }
    for (auto& a : answers) {
        auto f = a.get_future();
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(f.get(), ok(R"({"autoSync":false})"));
    }
    auto sync_future = sync_answer.get_future();
    EXPECT_EQ(sync_future.wait_for(0s), std::future_status::timeout);

    const std::string report = R"({"scanned":0,"alreadyRunning":true})";
    run.set_value(report);
    ASSERT_EQ(sync_future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(sync_future.get(), ok(report));
}

// Network commands waiting on a stalled server, more of them than a fixed pool would have
// threads, hold up no other command.
TEST_F(Commands, TheSnapshotAnswersWhileNetworkCommandsWaitOnAHeldServer) {
    connect();
    constexpr int HELD = 6;
    std::vector<std::string> hashes;
    change([&](config::AppConfig& c) {
        for (int i = 0; i < HELD; ++i) {
            hashes.push_back(std::string(63, 'a') + std::to_string(i));
            c.remote_font_ids[hashes.back()] = "0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e1" + std::to_string(i);
        }
    });
    api::set_timeout_cap(std::chrono::seconds(60));  // the held requests outlast the wait below
    server.fault(Fault::on("DELETE", "/api/sync/v1/fonts/*").hold().times(HELD));

    std::vector<std::promise<Answer>> removals(HELD);
    for (int i = 0; i < HELD; ++i) {
        auto& a = removals[i];
        app::Call call{"remove_font_from_catalog", R"({"sha256":")" + hashes[i] + R"("})",
                       [&a](std::string j) { a.set_value({true, j}); }, [&a](std::string s) { a.set_value({false, s}); }};
        ASSERT_TRUE(commands::dispatch(call));
    }
    EXPECT_TRUE(server.await_held(HELD, 30s)) << "every removal reached the server";

    std::promise<Answer> snapshot;
    app::Call call{"app_snapshot", "{}", [&](std::string j) { snapshot.set_value({true, j}); },
                   [&](std::string s) { snapshot.set_value({false, s}); }};
    ASSERT_TRUE(commands::dispatch(call));
    auto answer = snapshot.get_future();
    const bool answered = answer.wait_for(30s) == std::future_status::ready;
    server.release_held();
    ASSERT_TRUE(answered) << "the snapshot waited for the held requests";
    EXPECT_TRUE(answer.get().ok);
    for (auto& a : removals) {
        auto f = a.get_future();
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(f.get().ok);
    }
}

TEST_F(Commands, SyncNowPassesTheRunsErrorOn) {
    commands::Services failing;
    failing.request_sync_and_wait = [] {
        return std::function<util::Result<std::string>()>(
            [] { return util::Result<std::string>(util::err("Connect this computer to Cindral before syncing.")); });
    };
    install(failing);
    EXPECT_EQ(run("sync_now"), refused("Connect this computer to Cindral before syncing."));
    EXPECT_TRUE(recorder->taken().empty());
}

// Through the real scheduler, with the test as the sync worker: calls whose requests merged are
// all answered by the run that served them, a run's error is its message, and a worker that
// stops leaves no caller waiting.
TEST_F(Commands, SyncNowCallsAreAnsweredByTheRunThatServedTheirRequest) {
    scheduler::SCHEDULER.reset_for_tests();
    commands::install_services(commands::production_services());
    auto call = [](std::promise<Answer>& answer) {
        app::Call c{"sync_now", "{}", [&answer](std::string j) { answer.set_value({true, j}); },
                    [&answer](std::string s) { answer.set_value({false, s}); }};
        EXPECT_TRUE(commands::dispatch(c));
    };
    auto waiters = [] {
        auto pending = scheduler::SCHEDULER.describe().pending;
        return pending ? pending->waiters : 0u;
    };
    auto await_waiters = [&](std::size_t n) {
        for (int i = 0; i < 3000 && waiters() < n; ++i) std::this_thread::sleep_for(10ms);
        return waiters() == n;
    };

    std::promise<Answer> first, second;
    call(first);
    call(second);
    ASSERT_TRUE(await_waiters(2));
    auto job = scheduler::SCHEDULER.next_job();
    ASSERT_EQ(job.kind, scheduler::Job::Kind::Sync);
    EXPECT_EQ(job.sync->trigger, sync_engine::SyncTrigger::Manual);
    sync_engine::SyncReport busy;
    busy.already_running = true;  // the gate was held by a retry pass or an install
    for (auto& waiter : job.sync->waiters) waiter.send(busy);
    const Answer expected = ok(commands::json_text(sync_engine::to_json(busy)));
    EXPECT_EQ(first.get_future().get(), expected);
    EXPECT_EQ(second.get_future().get(), expected);
    EXPECT_NE(expected.text.find(R"("alreadyRunning":true)"), std::string::npos);

    // A request made while the worker runs a sync waits for the run after it.
    std::promise<Answer> during, next;
    call(during);
    ASSERT_TRUE(await_waiters(1));
    auto running = scheduler::SCHEDULER.next_job();
    call(next);
    ASSERT_TRUE(await_waiters(1));
    sync_engine::SyncReport done;
    done.scanned = 3;
    running.sync->waiters.front().send(done);
    EXPECT_EQ(during.get_future().get(), ok(commands::json_text(sync_engine::to_json(done))));
    auto next_answer = next.get_future();
    EXPECT_EQ(next_answer.wait_for(0s), std::future_status::timeout);
    auto following = scheduler::SCHEDULER.next_job();
    following.sync->waiters.front().send(busy);
    EXPECT_EQ(next_answer.get(), expected);

    std::promise<Answer> failed;
    call(failed);
    ASSERT_TRUE(await_waiters(1));
    job = scheduler::SCHEDULER.next_job();
    job.sync->waiters.front().send(util::err(error::AppError::network("Offline.")));
    EXPECT_EQ(failed.get_future().get(), refused("Offline."));

    std::promise<Answer> orphaned;
    call(orphaned);
    ASSERT_TRUE(await_waiters(1));
    scheduler::SCHEDULER.worker_stopped();
    EXPECT_EQ(orphaned.get_future().get(), refused(std::string(commands::WORKER_STOPPED)));
    scheduler::SCHEDULER.reset_for_tests();
}

// The real sync job, with the sync gate held as by an update install: answered at once with
// alreadyRunning.
TEST_F(Commands, SyncNowWhileTheSyncGateIsHeldAnswersAlreadyRunning) {
    scheduler::SCHEDULER.reset_for_tests();
    commands::install_services(commands::production_services());
    connect();
    std::promise<Answer> answer;
    app::Call c{"sync_now", "{}", [&answer](std::string j) { answer.set_value({true, j}); },
                [&answer](std::string s) { answer.set_value({false, s}); }};
    ASSERT_TRUE(commands::dispatch(c));
    for (int i = 0; i < 3000 && !scheduler::SCHEDULER.describe().pending; ++i) std::this_thread::sleep_for(10ms);
    auto job = scheduler::SCHEDULER.next_job();
    ASSERT_EQ(job.kind, scheduler::Job::Kind::Sync);
    {
        auto gate = sync_engine::SyncGate::try_take();
        ASSERT_TRUE(gate);
        app::run_sync_job(job.sync->trigger, std::move(job.sync->waiters), scheduler::SCHEDULER,
                          app::JobServices::production());
    }
    auto answered = answer.get_future();
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
    auto result = answered.get();
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(nlohmann::json::parse(result.text)["alreadyRunning"], true);
    scheduler::SCHEDULER.reset_for_tests();
}

// ---- pairing ---------------------------------------------------------------------------------

TEST_F(Commands, StartPairingAnswersTheRequestWithoutItsSecretAndResetsTheCounter) {
    commands::PAIRING_POLL_FAILURES.store(5);
    auto answer = run("start_pairing");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(commands::PAIRING_POLL_FAILURES.load(), 0u);
    auto view = nlohmann::ordered_json::parse(answer.text);
    std::vector<std::string> keys;
    for (auto& [k, v] : view.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"pairingId", "code", "verificationUrl", "expiresAt"}));
    auto on_server = server.pairing(view["pairingId"].get<std::string>());
    ASSERT_TRUE(on_server);
    EXPECT_EQ(view["code"], on_server->code);
    EXPECT_EQ(answer.text.find(on_server->secret), std::string::npos);
    EXPECT_TRUE(recorder->taken().empty());

    commands::PAIRING_POLL_FAILURES.store(4);
    server.fault(Fault::on("POST", std::string(START)).status(503, R"({"error":"Down for maintenance."})"));
    EXPECT_EQ(run("start_pairing"), refused("Down for maintenance."));
    EXPECT_EQ(commands::PAIRING_POLL_FAILURES.load(), 0u);
}

TEST_F(Commands, AStartWithAnApprovalAddressOffTheServersSiteShowsNeitherTheAddressNorTheRequest) {
    fake::Options options;
    options.website_url = "https://evil.example";
    fake::Cindral elsewhere(options);
    change([&](config::AppConfig& c) { c.server_url = elsewhere.base_url(); });
    EXPECT_EQ(run("start_pairing"), refused(std::string(pairing::OFF_SITE_ADDRESS)));
    auto snapshot = run("app_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.text;
    EXPECT_EQ(nlohmann::json::parse(snapshot.text)["pendingPairing"], nullptr);
    EXPECT_EQ(snapshot.text.find("evil.example"), std::string::npos);
    EXPECT_TRUE(recorder->opened.empty());
}

TEST_F(Commands, PollCounterCountsRetriesInARowAndKeepsItsValueWhenThePollFails) {
    ASSERT_TRUE(run("start_pairing").ok);
    server.fault(Fault::on("POST", std::string(CLAIM)).status(503, R"({"error":"Busy."})").times(3));
    const std::vector<std::string> retries = {R"({"status":"retry","message":"Busy.","retryAfterMs":2000})",
                                              R"({"status":"retry","message":"Busy.","retryAfterMs":4000})",
                                              R"({"status":"retry","message":"Busy.","retryAfterMs":8000})"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(run("poll_pairing"), ok(retries[i]));
        EXPECT_EQ(commands::PAIRING_POLL_FAILURES.load(), i + 1);
    }
    EXPECT_EQ(run("poll_pairing"), ok(R"({"status":"waiting","message":null,"retryAfterMs":null})"));
    EXPECT_EQ(commands::PAIRING_POLL_FAILURES.load(), 0u);

    server.fault(Fault::on("POST", std::string(CLAIM)).status(503, R"({"error":"Busy."})"));
    ASSERT_TRUE(run("poll_pairing").ok);
    ASSERT_EQ(commands::PAIRING_POLL_FAILURES.load(), 1u);
    const std::string before = config_text();
    ASSERT_TRUE(config::atomic_write_text(std::filesystem::path(std::getenv("CDV_DESKTOP_DATA_DIR")) / "config.json",
                                          "{broken").ok());
    auto failed = run("poll_pairing");
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.text.find("Could not parse"), std::string::npos) << failed.text;
    EXPECT_EQ(commands::PAIRING_POLL_FAILURES.load(), 1u);
    EXPECT_TRUE(recorder->taken().empty());
}

TEST_F(Commands, AnApprovalAppliesTheLoginDefaultAnnouncesAndPollsTheFeedAFailureNothing) {
    ASSERT_TRUE(run("start_pairing").ok);
    auto declined = stored().pending_pairing->pairing_id;
    server.set_pairing_state(declined, fake::PairingState::Denied);
    auto failed = run("poll_pairing");
    ASSERT_TRUE(failed.ok);
    EXPECT_EQ(nlohmann::json::parse(failed.text)["status"], "failed");
    EXPECT_TRUE(recorder->taken().empty());

    ASSERT_TRUE(run("start_pairing").ok);
    ASSERT_TRUE(server.approve_pairing(stored().pending_pairing->pairing_id));
    EXPECT_EQ(run("poll_pairing"), ok(R"({"status":"approved","message":null,"retryAfterMs":null})"));
    EXPECT_EQ(recorder->taken(), (std::vector<std::string>{"login default", "announce", "feed poll"}));
    EXPECT_TRUE(stored().device_id);
}

TEST_F(Commands, OpenUrlTable) {
    struct Case {
        std::string server_url;
        std::string url;
        std::string_view refusal;  // empty: opened
    };
    const std::string_view OPENS;
    const std::string s = "https://cindral.example";
    for (const Case& c : std::vector<Case>{
             {s, "https://cindral.example/desktop/connect?code=AB-12#top", OPENS},
             {s, "https://CINDRAL.Example/x", OPENS},
             {s, "https://cindral.example:443/x", OPENS},
             {"https://cindral.example:443/", "https://cindral.example/x", OPENS},
             {"HTTP://Cindral.example", "http://cindral.example:80/x", OPENS},
             {"http://127.0.0.1:8123", "http://127.0.0.1:8123/desktop/connect?code=1", OPENS},
             {s, "http://cindral.example/x", commands::UNTRUSTED_URL},
             {s, "https://cindral.example:8443/x", commands::UNTRUSTED_URL},
             {s, "https://other.example/x", commands::UNTRUSTED_URL},
             {s, "https://cindral.example.evil.example/", commands::UNTRUSTED_URL},
             {s, "https://cindral.example@evil.example/", commands::UNTRUSTED_URL},
             {s, "https://cindral.example\\@evil", commands::INVALID_URL},
             {s, "https://cindral.example/a b", commands::INVALID_URL},
             {s, "https://cindral.example/\n", commands::INVALID_URL},
             {s, "file:///etc/passwd", commands::INVALID_URL},
             {s, "javascript:alert(1)", commands::INVALID_URL},
             {s, "/desktop/connect", commands::INVALID_URL},
             {s, "", commands::INVALID_URL},
             {"file:///", "https://cindral.example/", commands::INVALID_SERVER_URL},
             {"file:///", "file:///etc/passwd", commands::INVALID_URL},
             {"not a url", "https://cindral.example/", commands::INVALID_SERVER_URL},
             {"not a url", "also not", commands::INVALID_URL},
         }) {
        SCOPED_TRACE(c.server_url + " | " + c.url);
        change([&](config::AppConfig& cfg) { cfg.server_url = c.server_url; });
        recorder->opened.clear();
        auto answer = run("open_url", nlohmann::json{{"url", c.url}}.dump());
        if (c.refusal.empty()) {
            EXPECT_EQ(answer, ok("null"));
            EXPECT_EQ(recorder->opened, std::vector<std::string>{c.url});
        } else {
            EXPECT_EQ(answer, refused(std::string(c.refusal)));
            EXPECT_TRUE(recorder->opened.empty());
        }
    }
    EXPECT_TRUE(recorder->taken().empty());

    platform::use_opener(platform::Opener{[](const std::string&) -> util::Status<> { return util::err("No browser."); },
                                          {}});
    change([&](config::AppConfig& cfg) { cfg.server_url = s; });
    EXPECT_EQ(run("open_url", R"({"url":"https://cindral.example/"})"), refused("No browser."));
    // The log names the page, not the user part or the code in its query.
    EXPECT_EQ(run("open_url", R"({"url":"https://user:pw-secret@cindral.example/desktop/connect?code=AB-12#top"})"),
              refused("No browser."));
    const std::string log = log_text();
    EXPECT_NE(log.find("Could not open https://cindral.example/desktop/connect in the browser: No browser."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("pw-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("AB-12"), std::string::npos) << log;
}

TEST_F(Commands, RenameAnnouncesOnlyWhatTheServerStored) {
    auto device = connect("Old");
    EXPECT_EQ(run("rename_device", R"({"name":"  Laser room  ","extra":1})"), ok(R"("Laser room")"));
    EXPECT_EQ(server.device(device.id)->name, "Laser room");
    EXPECT_EQ(recorder->taken(), std::vector<std::string>{"announce"});

    EXPECT_EQ(run("rename_device", R"({"name":"   "})"), refused(std::string(remote::BLANK_NAME)));
    EXPECT_EQ(run("rename_device", nlohmann::json{{"name", std::string(121, 'n')}}.dump()),
              refused("Computer names can be up to 120 characters."));
    EXPECT_EQ(stored().device_name, "Laser room");
    EXPECT_TRUE(recorder->taken().empty());
}

TEST_F(Commands, DisconnectWithTheServerUnreachableWarnsForgetsAndAnnounces) {
    auto device = connect();
    server.fault(Fault::on("DELETE", "/api/sync/v1/devices/" + device.id).drop());
    auto answer = run("disconnect");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto outcome = nlohmann::json::parse(answer.text);
    ASSERT_TRUE(outcome["warning"].is_string());
    EXPECT_TRUE(outcome["warning"].get<std::string>().starts_with("This computer was disconnected here, but Cindral"));
    EXPECT_FALSE(stored().device_id);
    EXPECT_FALSE(token());
    EXPECT_EQ(recorder->taken(), std::vector<std::string>{"announce"});
}

// ---- sync and preferences ----------------------------------------------------------------------

TEST_F(Commands, UpdatePreferencesStoresAndPollsTheFeedOnlyWhenSwitchedOn) {
    const std::string before = config_text();
    EXPECT_EQ(run("update_preferences", R"({"autoSync":true})"), ok(R"({"autoSync":true})"));
    EXPECT_EQ(config_text(), before);  // already on: nothing saved
    EXPECT_EQ(recorder->taken(), (std::vector<std::string>{"feed poll", "announce"}));

    EXPECT_EQ(run("update_preferences", R"({"autoSync":false})"), ok(R"({"autoSync":false})"));
    EXPECT_FALSE(stored().auto_sync);
    EXPECT_EQ(recorder->taken(), std::vector<std::string>{"announce"});

    EXPECT_EQ(run("update_preferences", R"({"autoSync":"true"})"),
              refused("invalid args `autoSync` for command `update_preferences`: invalid type: string \"true\", "
                      "expected a boolean"));
    EXPECT_FALSE(stored().auto_sync);
    EXPECT_TRUE(recorder->taken().empty());
}

TEST_F(Commands, SetLaunchAtLoginAnswersTheValueAndAnnouncesOnlyWhenSwitched) {
    EXPECT_EQ(run("set_launch_at_login", "{}"),
              refused("invalid args `enabled` for command `set_launch_at_login`: command set_launch_at_login missing "
                      "required key enabled"));
    EXPECT_TRUE(recorder->taken().empty());

    EXPECT_EQ(run("set_launch_at_login", R"({"enabled":true})"), ok("true"));
    EXPECT_EQ(recorder->taken(), (std::vector<std::string>{"login on", "announce"}));

    recorder->login_failure = "the autostart folder is read-only";
    EXPECT_EQ(run("set_launch_at_login", R"({"enabled":false})"),
              refused("Could not change launch at login: the autostart folder is read-only"));
    EXPECT_TRUE(recorder->login_item);
    EXPECT_TRUE(recorder->taken().empty());
}

TEST_F(Commands, ResumeSyncAnnouncesThenAsksForAManualSyncOnlyWhenConnected) {
    EXPECT_EQ(run("resume_sync"), refused(std::string(remote::NOT_CONNECTED)));
    EXPECT_TRUE(recorder->taken().empty());

    auto device = connect();
    server.set_sync_enabled(device.id, false);
    change([](config::AppConfig& c) { c.sync_paused = true; });
    EXPECT_EQ(run("resume_sync"), ok("null"));
    EXPECT_FALSE(stored().sync_paused);
    EXPECT_EQ(recorder->taken(), (std::vector<std::string>{"announce", "sync manual"}));
}
