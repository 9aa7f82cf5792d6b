// Disconnecting against the fake service, and the local disconnect after a revoked credential.
#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "account/pairing.h"
#include "account/revoked.h"

using namespace std::chrono_literals;
using fake::Fault;
namespace cs = credentials::store;

namespace {

// The exact wording the user sees, with {} standing where the reason goes.
constexpr std::string_view NOT_TOLD =
    "This computer was disconnected here, but Cindral could not be told ({}). Remove it from Connected computers "
    "on the website to revoke it.";

// Puts the reason in place of the two characters "{}": not_told("Maintenance.") yields "... could
// not be told (Maintenance.). Remove it ...". If the placeholder disappeared from the text, find
// would return npos and replace would throw.
std::string not_told(std::string_view why) {
    std::string s(NOT_TOLD);
    return s.replace(s.find("{}"), 2, why);
}

// mirror_account() fills the configuration and the credential store with leftovers, and
// expect_forgotten() checks that they are gone. A new field that disconnecting must clear belongs
// in both.
class Disconnect : public test_support::ComputerTest {
protected:
    // Leftovers of a connection that disconnecting must clear.
    void mirror_account() {
        change([](config::AppConfig& c) {
            c.remote_font_ids["aa"] = "8d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f";
            c.remote_font_count = 1;
            c.connection_notice = "Old notice.";
            c.pending_pairing = config::PendingPairing{"1d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f", "AB-CD", "https://x",
                                                       util::now_utc() + 1h};
        });
        // A failed ASSERT leaves only this helper, so the calling test would carry on without the
        // claim secret.
        ASSERT_TRUE(cs::save_pairing_secret("claim-secret").ok());
    }
    // Checks the configuration as well as the stored secrets. EXPECT is used throughout, so one
    // run names every leftover and not just the first.
    void expect_forgotten() {
        auto c = stored();
        EXPECT_FALSE(c.device_id);
        EXPECT_FALSE(c.connection_notice);
        EXPECT_FALSE(c.pending_pairing);
        EXPECT_TRUE(c.remote_font_ids.empty());
        EXPECT_EQ(c.remote_font_count, 0u);
        EXPECT_FALSE(token());
        EXPECT_FALSE(cs::load());
        EXPECT_FALSE(pairing_secret());
    }
};

}  // namespace

// Disconnecting succeeds locally whatever the server answers. A 404 or 401 counts as told, since
// the server no longer honours this device; a 500, a dropped connection or a time-out leaves that
// open and brings the warning.
TEST_F(Disconnect, AlwaysEndsDisconnectedAndWarnsOnlyWhenTheServerWasNotTold) {
    struct Case {
        std::string name;
        std::function<void(fake::Cindral&, const fake::Device&)> arrange;
        std::optional<std::string> warning;  // "*" prefix: the warning merely contains the rest
    };
    std::vector<Case> cases = {
        {"told", [](fake::Cindral&, const fake::Device&) {}, std::nullopt},
        {"already removed (404)",
         [](fake::Cindral& s, const fake::Device&) { s.fault(Fault::on("DELETE", "/api/sync/v1/devices/*").status(404, "{}")); },
         std::nullopt},
        {"already revoked (401)", [](fake::Cindral& s, const fake::Device& d) { s.revoke(d.id); }, std::nullopt},
        {"server error",
         [](fake::Cindral& s, const fake::Device&) {
             // The server's own error text becomes the reason in the warning, without a status
             // code or prefix.
             s.fault(Fault::on("DELETE", "/api/sync/v1/devices/*").status(500, R"({"error":"Maintenance."})"));
         },
         not_told("Maintenance.")},
        {"no reply",
         [](fake::Cindral& s, const fake::Device&) { s.fault(Fault::on("DELETE", "/api/sync/v1/devices/*").drop()); },
         "*" + std::string("Cindral could not be told (")},
        {"time-out",
         [](fake::Cindral& s, const fake::Device&) {
             // Long enough for the request to reach the server on a loaded machine.
             api::set_timeout_cap(5s);
             // The 60 s delay is far beyond the 5 s cap, so the client gives up first and the test
             // takes about five seconds.
             s.fault(Fault::on("DELETE", "/api/sync/v1/devices/*").delay(60s));
         },
         not_told("Cindral did not respond in time. Check your internet connection and try again.")},
    };
    // The cases share one server. Its faults and request log are cleared each time, so an earlier
    // fault cannot answer this case's request and the count of one DELETE below covers this case
    // alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        server.clear_log();
        auto device = connect();
        mirror_account();
        c.arrange(server, device);

        auto outcome = pairing::disconnect();
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        // The dropped connection is matched by part of its text only, so its exact reason stays
        // open.
        if (c.warning && c.warning->front() == '*') {
            ASSERT_TRUE(outcome->warning);
            EXPECT_NE(outcome->warning->find(c.warning->substr(1)), std::string::npos) << *outcome->warning;
        } else {
            // Compares two optionals: where the case expects no warning, only a missing one
            // passes, not an empty string.
            EXPECT_EQ(outcome->warning, c.warning);
        }
        // Exactly one request, so a failed DELETE is not retried. It must carry the device's
        // token, which means the token has to be read before the store is cleared.
        auto deletes = server.requests("/api/sync/v1/devices/" + device.id);
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0].method, "DELETE");
        EXPECT_EQ(deletes[0].header("Authorization"), "Bearer " + device.token);
        expect_forgotten();
        if (c.name == "told") { EXPECT_TRUE(server.device(device.id)->revoked); }
        // The log must repeat the warning word for word, so what the user saw can be found there
        // later.
        if (outcome->warning) {
            EXPECT_NE(log_text().find("WARN  cdv_desktop_lib::pairing Disconnected locally; the server was not told: " +
                                      *outcome->warning),
                      std::string::npos);
        }
        // The cap outlives the call that set it, so it is lifted here before other requests run
        // under it.
        api::set_timeout_cap(std::nullopt);
    }
    EXPECT_NE(log_text().find("INFO  cdv_desktop_lib::pairing This computer was disconnected."), std::string::npos);
}

// Two halves of a broken connection. A device id without a token cannot be revoked on the server,
// so the user is warned. A token without a device id names nothing to revoke, so it is deleted
// without a warning.
TEST_F(Disconnect, WithoutATokenOrADeviceNoRequestIsMade) {
    change([](config::AppConfig& c) { c.device_id = "2d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f"; });
    mirror_account();
    auto missing = pairing::disconnect();
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->warning, not_told("its credential was already missing"));
    expect_forgotten();

    // The first disconnect removed the device id, and mirror_account() does not set one, so only
    // the stray token is added here.
    mirror_account();
    ASSERT_TRUE(cs::save("stray-token").ok());
    auto unpaired = pairing::disconnect();
    ASSERT_TRUE(unpaired.ok());
    EXPECT_FALSE(unpaired->warning);
    expect_forgotten();
    // Checked once at the end, so it covers both halves.
    EXPECT_TRUE(server.requests().empty());
}

// The configuration has to be read before anything else is done. When that fails, no request goes
// out and the token stays, so disconnecting can be tried again once the file is readable.
TEST_F(Disconnect, AnUnreadableConfigurationIsTheOnlyError) {
    auto device = connect();
    std::filesystem::path file = std::getenv("CDV_DESKTOP_DATA_DIR");
    { std::ofstream(file / "config.json") << "{ not json"; }
    auto outcome = pairing::disconnect();
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(token());  // nothing happened
}

// A 401 answers the request made with token T for device D.
TEST_F(Disconnect, RevokedCredentialDisconnectsOnlyTheConnectionTheRequestUsed) {
    const std::string notice(sync_engine::REVOKED_NOTICE);
    EXPECT_EQ(notice, "This computer was disconnected from Cindral. Reconnect it to resume syncing.");
    // The first two flags say what the rejected request had used, the last two what must happen.
    // The token goes when it is the one that was rejected; the configuration is cleared only when
    // the device matches as well.
    struct Case {
        std::string name;
        bool same_token;
        bool same_device;
        bool token_deleted;
        bool config_cleared;
    };
    // In the second row a newer token is in the store, so a late 401 for the old one must change
    // nothing. In the third the rejected token is still stored and is deleted, but the
    // configuration names another device and is kept.
    for (const Case& c : std::vector<Case>{{"still this connection", true, true, true, true},
                                           {"paired again meanwhile", false, true, false, false},
                                           {"device changed meanwhile", true, false, true, false}}) {
        SCOPED_TRACE(c.name);
        auto device = connect();
        // A request left open alongside the connection goes with it, claim secret included.
        change([](config::AppConfig& cfg) {
            cfg.pending_pairing = config::PendingPairing{"1d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f", "AB-CD", "https://x",
                                                         util::now_utc() + 1h};
        });
        ASSERT_TRUE(cs::save_pairing_secret("claim-secret").ok());
        // Taken after the pending pairing is added, so the comparison below covers the entire
        // file, pairing included.
        const std::string before = config_text();
        std::string used_token = c.same_token ? device.token : "an-earlier-token";
        std::string used_device = c.same_device ? device.id : "3d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f";
        // Limits the search below to what this pass writes. The first row logs the message and the
        // second must not, so searching from the start would find the first row's line again.
        const auto log_before = log_text().size();

        sync_engine::disconnect_if_revoked(used_device, used_token);

        EXPECT_EQ(!token().has_value(), c.token_deleted);
        EXPECT_EQ(!cs::load().has_value(), c.token_deleted);
        auto cfg = stored();
        if (c.config_cleared) {
            EXPECT_FALSE(cfg.device_id);
            // Unlike a disconnect the user asked for, which leaves no notice, this one has to
            // explain why syncing stopped.
            EXPECT_EQ(cfg.connection_notice, notice);
            EXPECT_FALSE(cfg.pending_pairing);
            EXPECT_FALSE(pairing_secret());
        } else {
            EXPECT_EQ(config_text(), before);
            EXPECT_TRUE(pairing_secret());
        }
        bool logged = log_text().find("WARN  cdv_desktop_lib::sync The server rejected this computer's credential; "
                                      "disconnecting.",
                                      log_before) != std::string::npos;
        // The message goes with deleting the token, not with clearing the configuration: the third
        // row logs it too.
        EXPECT_EQ(logged, c.token_deleted);
    }
}

// Both conditions are needed. A 401 from a file transfer does not condemn the computer's
// credential, and neither does a 403 from the API.
TEST(RevokedCredential, IsA401FromTheSyncApiOnly) {
    error::AppError e;
    e.http_status = 401;
    e.origin = error::ErrorOrigin::Api;
    EXPECT_TRUE(sync_engine::is_revoked_credential(e));
    e.origin = error::ErrorOrigin::Transfer;
    EXPECT_FALSE(sync_engine::is_revoked_credential(e));
    // Puts the origin back, so that the status is the only difference from the first, accepted
    // case.
    e.origin = error::ErrorOrigin::Api;
    e.http_status = 403;
    EXPECT_FALSE(sync_engine::is_revoked_credential(e));
}
