// Pairing against the fake service: starting a request, the outcomes of one poll, the back-off,
// and what an approval stores.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "connection_fixture.h"
#include "account/pairing.h"
#include "util/product.h"
#include "util/time.h"

using namespace std::chrono_literals;
using fake::Fault;
using pairing::PairingPoll;
using pairing::PairingState;
namespace cs = credentials::store;

namespace {

// Used both to pick out recorded requests and to aim faults, so these must match the paths the
// client posts to.
constexpr std::string_view CLAIM = "/api/sync/v1/pairing/claim";
constexpr std::string_view START = "/api/sync/v1/pairing/start";

// The helpers record a test failure and return an empty value when a call fails, so a test goes on
// without reading a missing result. Tests that expect an error call the pairing functions directly
// instead.
class Pairing : public test_support::ComputerTest {
protected:
    config::PendingPairing start() {
        auto started = pairing::start_pairing();
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
        return started.ok() ? *started : config::PendingPairing{};
    }
    // `failures` is the number of earlier polls that ended in a retry; it sets how long the next
    // wait is.
    PairingPoll poll(std::uint32_t failures = 0) {
        auto p = pairing::poll_pairing_once(failures);
        EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
        return p.ok() ? *p : PairingPoll{};
    }
};

}  // namespace

// The wait is 2000 ms doubled for each attempt after the first and capped at 30000: attempt 4
// gives 16000, and attempt 5 would give 32000 but gets 30000. Attempt 0 counts as 1, and
// UINT32_MAX checks that a huge count neither overflows nor wraps. A Retry-After acts as a lower
// bound that may exceed the cap: at attempt 4, 45 s gives 45000, while 3 s leaves 16000.
TEST(PairingBackOff, DoublesFromTwoSecondsToThirtyAndHonoursLongerRetryAfter) {
    struct Case {
        std::uint32_t attempt;
        std::optional<std::chrono::seconds> retry_after;
        std::uint64_t ms;
    };
    for (const Case& c : std::vector<Case>{{0, {}, 2000},
                                           {1, {}, 2000},
                                           {2, {}, 4000},
                                           {3, {}, 8000},
                                           {4, {}, 16000},
                                           {5, {}, 30000},
                                           {40, {}, 30000},
                                           {UINT32_MAX, {}, 30000},
                                           {4, 45s, 45000},
                                           {4, 16s, 16000},
                                           {4, 3s, 16000},
                                           {1, 0s, 2000}}) {
        EXPECT_EQ(pairing::retry_delay_ms(c.attempt, c.retry_after), c.ms) << c.attempt;
    }
}

// The dumps are compared as text, so key order matters as well as the explicit nulls. The retry
// case is built with attempt 2, hence 4000 ms.
TEST(PairingJson, WritesEveryKeyWithNullForAbsent) {
    EXPECT_EQ(pairing::to_json(PairingPoll::of(PairingState::Finalizing)).dump(),
              R"({"status":"finalizing","message":null,"retryAfterMs":null})");
    EXPECT_EQ(pairing::to_json(PairingPoll::retry(error::AppError::network("Offline."), 2)).dump(),
              R"({"status":"retry","message":"Offline.","retryAfterMs":4000})");
    EXPECT_EQ(pairing::to_json(PairingPoll::failed("No.")).dump(), R"({"status":"failed","message":"No.","retryAfterMs":null})");
    EXPECT_EQ(pairing::to_json(pairing::DisconnectOutcome{}).dump(), R"({"warning":null})");
    EXPECT_EQ(pairing::to_json(pairing::DisconnectOutcome{"W"}).dump(), R"({"warning":"W"})");
}

TEST_F(Pairing, StartSendsNoTokenAndKeepsTheSecretOutOfConfig) {
    // The name is set before starting because the request body has to carry it.
    change([](config::AppConfig& c) { c.device_name = "Laser room"; });
    auto pending = start();

    auto requests = server.requests(START);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Authorization"));
    auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body, (nlohmann::json{{"appVersion", std::string(product::version())},
                                    {"deviceName", "Laser room"},
                                    {"installationId", stored().installation_id},
                                    {"platform", "linux"}}));
    EXPECT_EQ(requests[0].body, body.dump());  // compact, keys in order

    // The fake's own record is the reference: the code and address must reach config.json, and the
    // secret must reach the credential store alone.
    auto on_server = server.pairing(pending.pairing_id);
    ASSERT_TRUE(on_server);
    EXPECT_EQ(stored().pending_pairing, pending);
    EXPECT_EQ(pending.code, on_server->code);
    EXPECT_EQ(pending.verification_url, on_server->verification_url);
    EXPECT_EQ(pairing_secret(), on_server->secret);
    EXPECT_EQ(config_text().find(on_server->secret), std::string::npos);
    EXPECT_NE(log_text().find("Connection request started."), std::string::npos);
}

// Request and secret have to be replaced together. A new id paired with the first secret could not
// be claimed.
TEST_F(Pairing, StartReplacesAnOpenRequest) {
    auto first = start();
    auto second = start();
    EXPECT_NE(first.pairing_id, second.pairing_id);
    EXPECT_EQ(stored().pending_pairing, second);
    auto on_server = server.pairing(second.pairing_id);
    ASSERT_TRUE(on_server);
    EXPECT_EQ(pairing_secret(), on_server->secret);
}

TEST_F(Pairing, StartStoresNothingWhenTheServerOrTheCredentialStoreFails) {
    // The server refuses first: the message is taken from the reply's error field, and the origin
    // is Api.
    server.fault(Fault::on("POST", std::string(START)).status(503, R"({"error":"Down for maintenance."})"));
    auto refused = pairing::start_pairing();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Down for maintenance.");
    EXPECT_EQ(refused.error().origin, error::ErrorOrigin::Api);

    const std::string before = config_text();
    // Now the server accepts but the secret cannot be saved. The whole config text is compared, so
    // not even a pending request without its secret may be left behind, and the origin turns to
    // Local.
    store->fail_writes = true;
    auto unsaved = pairing::start_pairing();
    ASSERT_FALSE(unsaved.ok());
    EXPECT_EQ(unsaved.error().message, "Could not save the computer credential: the keyring refused");
    EXPECT_EQ(unsaved.error().origin, error::ErrorOrigin::Local);
    EXPECT_EQ(config_text(), before);
    EXPECT_FALSE(pairing_secret());
}

// The window offers the approval address for opening by hand when no browser opens, so a start
// whose address is off the server's site fails and stores nothing.
TEST_F(Pairing, StartRefusesAnApprovalAddressOffTheServersSite) {
    // Points the client at the given server and expects one fixed outcome: the off-site error, no
    // pending request and no secret. The ASSERT leaves this lambda only, so the calling test
    // continues with its next address.
    auto refused_and_unstored = [&](const std::string& server_url) {
        change([&](config::AppConfig& c) { c.server_url = server_url; });
        auto started = pairing::start_pairing();
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().message, pairing::OFF_SITE_ADDRESS);
        EXPECT_EQ(started.error().origin, error::ErrorOrigin::Local);
        EXPECT_FALSE(stored().pending_pairing);
        EXPECT_FALSE(pairing_secret());
    };

    {
        // A service whose website lives elsewhere.
        fake::Options options;
        options.website_url = "https://evil.example";
        fake::Cindral elsewhere(options);
        SCOPED_TRACE("website elsewhere");
        refused_and_unstored(elsewhere.base_url());
        // The request did go out, so the refusal comes from checking the reply and not from the
        // configured server address.
        ASSERT_EQ(elsewhere.requests(START).size(), 1u);
    }

    const std::string base = server.base_url();
    const std::string host_port = base.substr(base.find("://") + 3);
    for (const std::string& address :
         {"https://" + host_port + "/desktop/connect", std::string("http://127.0.0.1:1/desktop/connect"),
          "http://localhost" + host_port.substr(host_port.find(':')) + "/desktop/connect",
          base + "@evil.example/desktop/connect", base + "\\@evil.example/", base + "/desktop/connect\n",
          std::string("javascript:alert(1)"), std::string("/desktop/connect?code=AB-12"), std::string()}) {
        SCOPED_TRACE(address);
        nlohmann::json reply = {{"pairingId", "0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11"},
                                {"code", "AB-12"},
                                {"secret", "claim-secret"},
                                {"verificationUrl", address},
                                {"expiresAt", "2099-01-01T00:00:00Z"}};
        server.fault(Fault::on("POST", std::string(START)).status(200, reply.dump()));
        refused_and_unstored(base);
    }
    const std::string log = log_text();
    // The logged address ends right after its path. A query could hold the connection code, so it
    // is cut off before logging.
    EXPECT_NE(log.find("Connection request refused: its approval address is not on the server's site: "
                       "https://evil.example/desktop/connect\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("code=AB-12"), std::string::npos) << log;
}

TEST_F(Pairing, PollWithoutARequestOrPastItsExpirySendsNothing) {
    EXPECT_EQ(poll(), PairingPoll::failed("Start a connection request first."));

    auto pending = start();
    // Passing the expiry as the current time tests the boundary: a request is already expired at
    // that exact moment, not just after it. The poll then clears both the config entry and the
    // secret.
    auto at_expiry = pairing::poll_pairing_once(0, pending.expires_at);
    ASSERT_TRUE(at_expiry.ok());
    EXPECT_EQ(*at_expiry, PairingPoll::failed("The connection code expired. Start again."));
    EXPECT_FALSE(stored().pending_pairing);
    EXPECT_FALSE(pairing_secret());

    start();
    // A pending request whose secret is absent can never be claimed, so the poll drops it and asks
    // for a new start.
    store->items.erase(std::string(cs::PAIRING_SECRET_ACCOUNT));  // e.g. a request stored by an older version
    EXPECT_EQ(poll(), PairingPoll::failed("Start a connection request first."));
    EXPECT_FALSE(stored().pending_pairing);
    // Covers the three polls above: each was settled locally, before a claim was sent.
    EXPECT_TRUE(server.requests(CLAIM).empty());
}

// One poll against each answer the service can give; `failures` earlier polls answered retry.
TEST_F(Pairing, PollOutcomeTable) {
    // `arrange` runs after the request has been started, because some cases need its id. `kept`
    // says whether both the pending request and its secret survive the poll.
    struct Case {
        std::string name;
        std::function<void(fake::Cindral&, const std::string& pairing_id)> arrange;
        std::uint32_t failures;
        PairingPoll expected;
        bool kept;
    };
    auto reply = [](int status, std::string body) {
        // Captures by copy, since the returned function runs long after `status` and `body` have
        // gone out of scope.
        return [=](fake::Cindral& s, const std::string&) {
            s.fault(Fault::on("POST", std::string(CLAIM)).status(status, body));
        };
    };
    auto state = [](fake::PairingState st) {
        return [=](fake::Cindral& s, const std::string& id) { s.set_pairing_state(id, st); };
    };
    const std::string unreadable(api::UNREADABLE_REPLY);
    // The attempt behind each delay is `failures` plus one: 1 gives 4000, 2 gives 8000 and 4 gives
    // the 30000 cap. A 202 means waiting whatever its body holds, and so does a 200 with an
    // unknown status word. A status of the wrong type makes the reply unreadable, which is
    // retried. Among the errors, 408, 429, 503 and a 403 marked retryable keep the request, while
    // a plain 403 and a 410 end it.
    std::vector<Case> cases = {
        {"waiting", state(fake::PairingState::Waiting), 0, PairingPoll::of(PairingState::Waiting), true},
        {"finalizing", state(fake::PairingState::Finalizing), 0, PairingPoll::of(PairingState::Finalizing), true},
        {"202 waiting", reply(202, R"({"status":"waiting"})"), 0, PairingPoll::of(PairingState::Waiting), true},
        {"202 empty object", reply(202, "{}"), 0, PairingPoll::of(PairingState::Waiting), true},
        {"202 not JSON", reply(202, "<html>"), 0, PairingPoll::of(PairingState::Waiting), true},
        {"2xx other status", reply(200, R"({"status":"pending"})"), 0, PairingPoll::of(PairingState::Waiting), true},
        {"2xx unreadable", reply(200, R"({"status":7})"), 1, {PairingState::Retry, unreadable, 4000}, true},
        {"approved without credential",
         [](fake::Cindral& s, const std::string& id) {
             // The server calls the request approved but sends no token. Nothing usable could be
             // stored, so this ends the request instead of retrying.
             s.set_approve_without_token(true);
             s.approve_pairing(id);
         },
         0, PairingPoll::failed(std::string(pairing::NO_CREDENTIAL)), false},
        {"declined on the website", state(fake::PairingState::Denied), 0,
         PairingPoll::failed("The connection request was declined on the website."), false},
        {"429 with Retry-After 45 after three retries",
         [](fake::Cindral& s, const std::string&) {
             // Three failures make this attempt 4, with a wait of 16000 ms of its own; the
             // server's 45 s is longer and wins.
             s.fault(Fault::on("POST", std::string(CLAIM)).status(429, R"({"error":"Slow down."})").retry_after("45"));
         },
         3, {PairingState::Retry, "Slow down.", 45000}, true},
        {"503 without Retry-After", reply(503, R"({"error":"Busy."})"), 0, {PairingState::Retry, "Busy.", 2000}, true},
        {"403 retryable", reply(403, R"({"error":"Not yet.","retryable":true})"), 4, {PairingState::Retry, "Not yet.", 30000}, true},
        {"403 terminal", reply(403, R"({"error":"Refused."})"), 0, PairingPoll::failed("Refused."), false},
        {"408", reply(408, R"({"error":"Too slow."})"), 2, {PairingState::Retry, "Too slow.", 8000}, true},
        {"expired on the server",
         [](fake::Cindral& s, const std::string&) { s.fault(Fault::on("POST", std::string(CLAIM)).status(410, R"({"error":"The connection code expired. Start again."})")); },
         0, PairingPoll::failed("The connection code expired. Start again."), false},
        {"no reply", [](fake::Cindral& s, const std::string&) { s.fault(Fault::on("POST", std::string(CLAIM)).drop()); }, 0,
         {PairingState::Retry, "", 2000}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server serves the whole table, so faults and the tokenless approval set by an
        // earlier case are undone first. A request that case kept is replaced by start().
        server.clear_faults();
        server.set_approve_without_token(false);
        auto pending = start();
        c.arrange(server, pending.pairing_id);
        auto answer = poll(c.failures);
        // The message here is the client's own wording for a lost connection, so the test asks
        // only that there is one; the empty string in the table is not compared.
        if (c.name == "no reply") {
            EXPECT_EQ(answer.status, PairingState::Retry);
            EXPECT_EQ(answer.retry_after_ms, 2000u);
            EXPECT_FALSE(answer.message.value_or("").empty());
        } else {
            EXPECT_EQ(answer, c.expected);
        }
        // Request and secret must stay or go together, as one without the other is of no use.
        EXPECT_EQ(stored().pending_pairing.has_value(), c.kept);
        EXPECT_EQ(pairing_secret().has_value(), c.kept);
        // The claim carries exactly the request's id and secret, and no token.
        auto claims = server.requests(CLAIM);
        // The last claim is the one this case sent, since claims of earlier cases may still be on
        // record.
        ASSERT_FALSE(claims.empty());
        EXPECT_FALSE(claims.back().header("Authorization"));
        auto body = nlohmann::json::parse(claims.back().body);
        EXPECT_EQ(body.size(), 2u);
        EXPECT_EQ(body["pairingId"], pending.pairing_id);
        // Holds even for the approval without a credential: no outcome in this table may make the
        // computer look connected.
        EXPECT_EQ(stored().device_id, std::nullopt);
    }
    EXPECT_NE(log_text().find("WARN  cdv_desktop_lib::pairing Connection request failed: Refused."), std::string::npos);
}

TEST_F(Pairing, ApprovalStoresTokenDeviceAndPlanAndClosesTheRequest) {
    // Fills config with the leftovers of a failing, paused connection, so the checks below can
    // tell a field that was reset from one that was empty all along. auto_sync is a user's choice,
    // set away from the value the approval might restore.
    change([](config::AppConfig& c) {
        c.last_error = "Earlier failure.";
        c.connection_notice = "This computer was disconnected from Cindral. Reconnect it to resume syncing.";
        c.next_retry_at = util::now_utc();
        c.sync_failures = 3;
        c.sync_paused = true;
        c.recent_font_errors.push_back({config::FontOperation::Upload, "a.ttf", "Bad.", util::now_utc()});
        c.auto_sync = false;
    });
    // Set before the approval, so that the approved reply carries this plan.
    server.set_entitlements({"studio", 77, 3, 1000, 900});
    auto pending = start();
    // Still waiting: the request alone grants nothing until it is approved on the server.
    EXPECT_EQ(poll().status, PairingState::Waiting);
    ASSERT_TRUE(server.approve_pairing(pending.pairing_id));
    EXPECT_EQ(poll(1), PairingPoll::of(PairingState::Approved));

    auto devices = server.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].platform, "linux");
    // Read back both through the fixture and through the store's own load(), which must agree with
    // the token the server issued.
    EXPECT_EQ(token(), devices[0].token);
    EXPECT_EQ(cs::load(), devices[0].token);
    EXPECT_FALSE(pairing_secret());

    auto c = stored();
    EXPECT_EQ(c.device_id, devices[0].id);
    EXPECT_EQ(c.entitlements, (config::FontEntitlements{"studio", 77, 3, 1000, 900}));
    EXPECT_FALSE(c.pending_pairing);
    // From here on, the leftovers of the old connection must be gone. A next_retry_at or
    // sync_paused that survived would describe a connection that has since been replaced.
    EXPECT_FALSE(c.last_error);
    EXPECT_FALSE(c.connection_notice);
    EXPECT_FALSE(c.next_retry_at);
    EXPECT_EQ(c.sync_failures, 0u);
    EXPECT_FALSE(c.sync_paused);
    EXPECT_TRUE(c.recent_font_errors.empty());
    EXPECT_FALSE(c.auto_sync);  // everything else untouched
    EXPECT_NE(log_text().find("This computer was connected to Cindral."), std::string::npos);

    // The token works for the device's own requests.
    auto client = api::ApiClient::with_timeouts(server.base_url(), token(), api::SYNC_TIMEOUTS);
    ASSERT_TRUE(client.ok());
    // Checks the token by use: an authenticated request with it must be accepted.
    EXPECT_TRUE(client->get<api::AnyJson>(api::paths::projects()).ok());
}

TEST_F(Pairing, ApprovalWithoutPlanLimitsKeepsTheStoredOnes) {
    // The stored plan differs from an empty one, so a reset to defaults would show up.
    change([](config::AppConfig& c) { c.entitlements = {"free", 10, 1, 100, 5}; });
    start();
    // Sent in upper case on purpose: the device id is stored in lower case, as the check below
    // expects.
    const std::string id = "8D3B7C1E-0F6A-4B5C-9D2E-1A2B3C4D5E6F";
    server.fault(Fault::on("POST", std::string(CLAIM)).status(200, R"({"status":"approved","token":"tok","deviceId":")" + id + "\"}"));
    EXPECT_EQ(poll(), PairingPoll::of(PairingState::Approved));
    auto c = stored();
    EXPECT_EQ(c.device_id, "8d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f");
    // A reply without plan limits means they are unknown, not zero, so the earlier ones stay.
    EXPECT_EQ(c.entitlements, (config::FontEntitlements{"free", 10, 1, 100, 5}));
    EXPECT_EQ(token(), "tok");
}

TEST_F(Pairing, ApprovalThatCannotStoreTheTokenLeavesTheRequestOpenAndTheNextPollClaimsAgain) {
    auto pending = start();
    ASSERT_TRUE(server.approve_pairing(pending.pairing_id));
    store->fail_writes = true;
    // Called directly because poll() would report the expected error as a test failure.
    auto answer = pairing::poll_pairing_once(0);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Could not save the computer credential: the keyring refused");
    auto c = stored();
    // The request may only be closed once the token is saved. Closing it first would lose the
    // approval: the server would count the computer as connected while it holds no token. The
    // device id must stay unset for the same reason.
    EXPECT_EQ(c.pending_pairing, pending);
    EXPECT_FALSE(c.device_id);
    EXPECT_TRUE(pairing_secret());
    EXPECT_FALSE(token());

    // The keyring works again: the same approval is claimed and stored.
    store->fail_writes = false;
    // Works because the claim can be repeated: the server answers a second claim for an approved
    // request with the same device and token.
    EXPECT_EQ(poll(), PairingPoll::of(PairingState::Approved));
    auto on_server = server.pairing(pending.pairing_id);
    ASSERT_TRUE(on_server);
    auto device = on_server->device_id;
    ASSERT_TRUE(device);
    EXPECT_EQ(stored().device_id, *device);
    auto approved = server.device(*device);
    ASSERT_TRUE(approved);
    EXPECT_EQ(token(), approved->token);
    EXPECT_FALSE(stored().pending_pairing);
    // One claim per poll, so the first had reached the server before the write failed.
    EXPECT_EQ(server.requests(CLAIM).size(), 2u);
}

// A locked keyring says nothing about whether the secret exists: the request stays open.
TEST_F(Pairing, PollWhileTheCredentialStoreIsLockedKeepsTheRequest) {
    auto pending = start();
    // Reading now fails, which differs from reading and finding no secret. The erased secret in
    // the earlier test ends the request; this error must not, or a locked keyring would throw away
    // a valid one.
    store->unavailable = true;
    auto answer = pairing::poll_pairing_once(0);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Credential store is unavailable: the keyring is locked");
    EXPECT_EQ(stored().pending_pairing, pending);
    // Without the secret there is nothing to claim with, so the poll stops before the network.
    EXPECT_TRUE(server.requests(CLAIM).empty());

    store->unavailable = false;
    EXPECT_TRUE(pairing_secret());
    // Once unlocked, the same request carries on without a new start.
    EXPECT_EQ(poll().status, PairingState::Waiting);
}

// "Start over" while a poll ends the old request: the poll's clean-up must not take the new
// request's claim secret with it, whichever runs first.
TEST_F(Pairing, ARequestEndingWhileANewOneStartsKeepsTheNewSecret) {
    start();
    // A plain 403 is final, so the next poll goes into its clean-up, where the race takes place.
    server.fault(Fault::on("POST", std::string(CLAIM)).status(403, R"({"error":"Declined."})"));
    std::thread starter;
    std::atomic<bool> started{false};
    // The hook runs just before the store removes an item, which puts the new start in the
    // narrowest gap: between dropping the old request and deleting its secret.
    store->before_remove = [&](std::string_view account) {
        // Lets other accounts through, and keeps a later removal of the secret from launching a
        // second thread.
        if (account != cs::PAIRING_SECRET_ACCOUNT || starter.joinable()) return;
        // The old request is already gone from config.json; the new one starts now.
        starter = std::thread([&] {
            start();
            started = true;
        });
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // Waits until the new start has either finished or queued on PENDING_LOCK. Waiting for it
        // to finish would be a deadlock if the poll holds that lock, since the start could not go
        // on until this hook returns. The deadline keeps a failure from hanging the test.
        while (!started && pairing::PENDING_LOCK.waiting() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    };
    EXPECT_EQ(poll(), PairingPoll::failed("Declined."));
    // Proves that the hook ran; otherwise the race was never set up and the checks below would
    // mean little.
    ASSERT_TRUE(starter.joinable());
    starter.join();
    // Cleared once the thread is joined, as the hook refers to locals of this test.
    store->before_remove = nullptr;

    auto c = stored();
    ASSERT_TRUE(c.pending_pairing);
    auto on_server = server.pairing(c.pending_pairing->pairing_id);
    ASSERT_TRUE(on_server);
    // The secret must match the request now in config. Had the clean-up deleted it, or the old one
    // remained, the new request could not be claimed.
    EXPECT_EQ(pairing_secret(), on_server->secret);
    EXPECT_EQ(poll().status, PairingState::Waiting);
}

TEST_F(Pairing, ClearingAnOlderRequestLeavesANewerOneAlone) {
    auto first = start();
    auto second = start();
    // Clearing goes by id. An id that is no longer the pending one is not an error: the call
    // succeeds and leaves both the newer request and its secret in place.
    ASSERT_TRUE(pairing::clear_pending(first.pairing_id).ok());
    EXPECT_EQ(stored().pending_pairing, second);
    EXPECT_TRUE(pairing_secret());
    ASSERT_TRUE(pairing::clear_pending(second.pairing_id).ok());
    EXPECT_FALSE(stored().pending_pairing);
    EXPECT_FALSE(pairing_secret());
}

// An earlier version kept the claim secret in config.json; it is never used from there.
TEST_F(Pairing, ARequestStoredWithItsSecretInConfigIsDroppedWithoutAClaim) {
    // Read before the file is overwritten, so the installation id can be carried into the
    // handwritten config.
    auto c = stored();
    std::filesystem::path file = std::filesystem::path(std::getenv("CDV_DESKTOP_DATA_DIR")) / "config.json";
    {
        std::ofstream out(file, std::ios::trunc);
        // The expiry lies an hour ahead, so the request cannot be dropped for being expired; the
        // absent secret in the credential store is what ends it.
        out << R"({"serverUrl": ")" << server.base_url() << R"(", "installationId": ")" << c.installation_id
            << R"(", "pendingPairing": {"pairingId": "5d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f", "code": "AB-CD",)"
            << R"( "verificationUrl": "https://x", "expiresAt": ")"
            << util::format_rfc3339(util::now_utc() + std::chrono::hours(1)) << R"(", "secret": "old-secret"}})";
    }
    // Shows that the file was parsed and the request found, so the poll below really has something
    // to drop.
    ASSERT_TRUE(stored().pending_pairing);
    EXPECT_EQ(poll(), PairingPoll::failed("Start a connection request first."));
    EXPECT_FALSE(stored().pending_pairing);
    // Dropping the request rewrites config.json, and that removes the old secret from disk as
    // well.
    EXPECT_EQ(config_text().find("old-secret"), std::string::npos);
    EXPECT_TRUE(server.requests(CLAIM).empty());
}

// The program form of the fake service has no test to approve a code: its verification page does.
TEST_F(Pairing, TheVerificationPageApprovesOrDeclinesTheCode) {
    auto http = api::HttpClient::create(api::SYNC_TIMEOUTS);
    ASSERT_TRUE(http.ok());
    // Submits the form the way a browser would, with the code and the decision URL-encoded in the
    // body.
    auto decide = [&](const std::string& code, const std::string& decision) {
        api::Request form{api::Method::Post, server.base_url() + "/desktop/connect",
                          {{"Content-Type", "application/x-www-form-urlencoded"}}, "code=" + code + "&decision=" + decision,
                          true};
        return http->send(form, 1 << 20);
    };

    auto declined = start();
    ASSERT_TRUE(decide(declined.code, "decline").ok());
    EXPECT_EQ(poll(), PairingPoll::failed("The connection request was declined on the website."));

    auto pending = start();
    // Opens the address the user would be sent to. Viewing the page shows the code but decides
    // nothing, so the poll after it still answers waiting.
    auto page = http->send(api::Request{api::Method::Get, pending.verification_url, {}, {}, false}, 1 << 20);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(pending.code), std::string::npos);
    EXPECT_EQ(poll(), PairingPoll::of(PairingState::Waiting));

    auto approved = decide(pending.code, "approve");
    ASSERT_TRUE(approved.ok());
    EXPECT_EQ(approved->status, 200);
    // The result page links back to the app with the pairing id, so the app can tell which request
    // was completed.
    EXPECT_NE(approved->body.find("cindral://pairing-complete?pairingId=" + pending.pairing_id), std::string::npos);
    EXPECT_EQ(poll(), PairingPoll::of(PairingState::Approved));
    ASSERT_EQ(server.devices().size(), 1u);
    EXPECT_EQ(stored().device_id, server.devices()[0].id);

    auto unknown = decide(pending.code, "approve");  // approved already
    ASSERT_TRUE(unknown.ok());
    // A code can be decided once; after that the page no longer knows it. The 404 is still an ok()
    // result, because send() fails for a missing reply and not for an error status.
    EXPECT_EQ(unknown->status, 404);
}

// A server that cannot be reached: the user sees "Could not reach Cindral"; the log has the
// address and the transport's own reason for every failed request, never a query string.
TEST_F(Pairing, RequestsThatGetNoReplyAreLoggedWithAddressAndReason) {
    const std::string base = server.base_url();
    // Started while the server is up, so the poll further down has a request and a secret to claim
    // with. Without them it would end locally and log no failed request.
    start();
    server.stop();

    auto refused = pairing::start_pairing();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Could not reach Cindral. Check your internet connection and try again.");
    EXPECT_EQ(poll().status, PairingState::Retry);
    // The token and the cursor are made-up markers, easy to search for in the log afterwards.
    auto sync_client = api::ApiClient::with_timeouts(base, "device-token-secret", api::SYNC_TIMEOUTS);
    ASSERT_TRUE(sync_client.ok());
    EXPECT_FALSE(sync_client->get<api::AnyJson>(api::paths::changes("cursor-secret")).ok());

    const std::string log = log_text();
    const std::string port = base.substr(base.rfind(':') + 1);
    for (const std::string& request :
         {"POST " + base + std::string(START), "POST " + base + std::string(CLAIM), "GET " + base + "/api/sync/v1/changes"}) {
        const std::string line = "WARN  cdv_desktop_lib::api " + request + " failed: ";
        auto at = log.find(line);
        ASSERT_NE(at, std::string::npos) << request << "\n" << log;
        // Cuts out the text between "failed: " and the end of that log line. The line break is
        // searched from `at`, so the length is its position less `at` and the prefix already
        // matched.
        const std::string reason = log.substr(at + line.size(), log.find('\n', at) - at - line.size());
        EXPECT_NE(reason.find(port), std::string::npos) << reason;  // libcurl's words, naming the port
    }
    // The changes request is logged by path alone; neither its cursor nor the token sent with it
    // may appear.
    EXPECT_EQ(log.find("cursor-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("since"), std::string::npos) << log;
    EXPECT_EQ(log.find("device-token-secret"), std::string::npos) << log;
}

// A storage URL comes from the server: its user part stays out of the log and a line break in
// it cannot start a log line of its own.
TEST_F(Pairing, AFailedRequestLogsItsAddressWithoutUserPartOrRawLineBreak) {
    auto http = api::HttpClient::create(api::SYNC_TIMEOUTS);
    ASSERT_TRUE(http.ok());
    server.stop();
    // The line break is followed by text shaped like a real log entry, and the query holds a
    // marker, so one request tests both the escaping and the cut.
    const std::string url = server.storage_url() + "/blob/a\n2026-01-01T00:00:00Z INFO forged?sig=s3cret";
    auto authority = url.find("://") + 3;
    const std::string with_user = url.substr(0, authority) + "user:pw-secret@" + url.substr(authority);
    EXPECT_FALSE(http->send(api::Request{api::Method::Get, with_user, {}, {}, false}, 100).ok());

    const std::string log = log_text();
    // The line break is logged as %0A and spaces as %20, which keeps the entry on one line; the
    // user part and the query are gone.
    EXPECT_NE(log.find("WARN  cdv_desktop_lib::api GET " + server.storage_url() +
                       "/blob/a%0A2026-01-01T00:00:00Z%20INFO%20forged failed: "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n2026-01-01T00:00:00Z INFO forged"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}
