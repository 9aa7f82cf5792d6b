// Renaming the computer, resuming syncing and removing a font from the catalog, against the
// fake service.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "connection_fixture.h"
#include "account/remote.h"
#include "account/revoked.h"

using namespace std::chrono_literals;
using fake::Fault;

namespace {

// Fixture for tests that call the remote operations against the fake service and then compare what
// the service received with what the configuration holds. Its helpers give the tests one spelling
// of the device path and one way to plant a font on both sides.
class Remote : public test_support::ComputerTest {
protected:
    // Serves both to aim a fault and to filter the request log, so a changed route needs editing
    // only here.
    std::string devices_path(const fake::Device& d) { return "/api/sync/v1/devices/" + d.id; }

    // A catalog font this computer knows about, as a sync would have recorded it.
    fake::Font catalog_font(std::string bytes = "font bytes") {
        auto f = server.add_font("Serif.ttf", std::move(bytes));
        // The hash goes into the id map, the mirrored set and the selection, so a later removal
        // has something to clear in each. The count is set to 4 rather than incremented: one
        // removal should leave 3, however many fonts the test planted before.
        change([&](config::AppConfig& c) {
            c.remote_font_ids[f.sha256] = f.id;
            c.remote_font_hashes.insert(f.sha256);
            c.remote_font_count = 4;
            c.selected_local_font_hashes.insert(f.sha256);
        });
        return f;
    }
};

}  // namespace

TEST(RemoteJson, RemoveOutcomeWritesBothKeys) {
    // The whole text is compared, so an absent message must be written as null and not left out,
    // and the key order matters too.
    EXPECT_EQ(remote::to_json(remote::RemoveOutcome{}).dump(), R"({"pendingCleanup":false,"message":null})");
    EXPECT_EQ(remote::to_json(remote::RemoveOutcome{true, "Later."}).dump(), R"({"pendingCleanup":true,"message":"Later."})");
}

TEST(RemoteRecords, DevicePatchResponseNeedsANameAndReadsSyncEnabledWhenGiven) {
    auto full = remote::DevicePatchResponse::read(R"({"device":{"name":"A","syncEnabled":false,"extra":1}})");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->device.name, "A");
    // Comparing with false demands a value that is present and false; a plain falsity check would
    // also pass when no value was read, which is the case tested next.
    EXPECT_EQ(full->device.sync_enabled, false);
    auto bare = remote::DevicePatchResponse::read(R"({"device":{"name":"A","syncEnabled":null}})");
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->device.sync_enabled);
    // In turn: no name, a name that is not a string, no device at all, and a syncEnabled of the
    // wrong type. Null is accepted as "not given", but a string is not.
    for (const char* bad : {R"({"device":{}})", R"({"device":{"name":1}})", R"({})", R"({"device":{"name":"A","syncEnabled":"yes"}})"})
        EXPECT_FALSE(remote::DevicePatchResponse::read(bad).ok()) << bad;
}

TEST_F(Remote, EveryOperationNeedsAConnection) {
    EXPECT_EQ(remote::rename_device("Desk").error(), remote::NOT_CONNECTED);
    EXPECT_EQ(remote::resume_sync().error(), remote::NOT_CONNECTED);
    EXPECT_EQ(remote::remove_from_catalog("aa").error(), remote::NOT_CONNECTED);
    // A device id without its token is not a connection either.
    change([](config::AppConfig& c) { c.device_id = "2d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f"; });
    EXPECT_EQ(remote::rename_device("Desk").error(), remote::NOT_CONNECTED);
    // Checked after all the calls above, so each of them must have been refused before anything
    // was sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Remote, RenameSendsTheTrimmedNameAndStoresWhatTheServerAnswered) {
    auto device = connect("Old");
    // The trailing U+00A0 is a no-break space, two bytes in UTF-8, so trimming has to know more
    // than ASCII blanks.
    auto renamed = remote::rename_device(" \t Laser room\u00A0 ");
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    EXPECT_EQ(*renamed, "Laser room");
    auto sent = server.requests(devices_path(device));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[0].body, R"({"deviceName":"Laser room"})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + device.token);
    EXPECT_EQ(server.device(device.id)->name, "Laser room");
    EXPECT_EQ(stored().device_name, "Laser room");

    // The server has the last word on the name.
    server.fault(Fault::on("PATCH", devices_path(device)).status(200, R"j({"device":{"name":"Laser room (2)"}})j"));
    // The name sent and the name answered differ here, which proves that both the return value and
    // the stored name come from the reply.
    ASSERT_EQ(remote::rename_device("Laser room").value(), "Laser room (2)");
    EXPECT_EQ(stored().device_name, "Laser room (2)");
}

TEST_F(Remote, RenameRefusesBlankAndOverlongNamesWithoutARequest) {
    auto device = connect("Old");
    std::string accented;
    for (int i = 0; i < 120; ++i) accented += "\u00E9";  // 120 characters, 240 bytes
    struct Case {
        std::string name;
        std::optional<std::string> error;
    };
    // Trimming comes before the length check: two blanks on each side of 120 letters make 124
    // characters, yet the name passes. The limit counts characters, not bytes, so 120 accented
    // letters (240 bytes) pass and one more letter fails. The order matters, because the check
    // after the loop expects the accented name to be the last one accepted.
    for (const Case& c : std::vector<Case>{{"", "Enter a name for this computer."},
                                           {" \t\n ", "Enter a name for this computer."},
                                           {std::string(121, 'a'), "Computer names can be up to 120 characters."},
                                           {accented + "e", "Computer names can be up to 120 characters."},
                                           {"  " + std::string(120, 'a') + "  ", std::nullopt},
                                           {accented, std::nullopt}}) {
        // Without this, requests from connecting or from an earlier case would spoil the counts
        // below.
        server.clear_log();
        auto r = remote::rename_device(c.name);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_TRUE(server.requests().empty());
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(server.requests().size(), 1u);
        }
    }
    EXPECT_EQ(stored().device_name, accented);
}

TEST_F(Remote, ResumeFollowsTheServersAnswer) {
    auto device = connect();
    // The service starts out paused as well, so finding it enabled later shows that the request
    // took effect there.
    server.set_sync_enabled(device.id, false);
    change([](config::AppConfig& c) {
        c.sync_paused = true;
        c.next_retry_at = util::now_utc() + 15min;
    });
    ASSERT_TRUE(remote::resume_sync().ok());
    EXPECT_EQ(server.requests(devices_path(device))[0].body, R"({"syncEnabled":true})");
    EXPECT_TRUE(server.device(device.id)->sync_enabled);
    EXPECT_FALSE(stored().sync_paused);
    EXPECT_FALSE(stored().next_retry_at);

    // Still paused on the website: the pause stays, the retry time too.
    const auto retry = util::now_utc() + 15min;
    // The successful resume above cleared the retry time, so it is set again to show that an
    // answer of false leaves it alone. The local pause is off at this point, and the answer turns
    // it back on.
    change([&](config::AppConfig& c) { c.next_retry_at = retry; });
    server.fault(Fault::on("PATCH", devices_path(device)).status(200, R"({"device":{"name":"Studio","syncEnabled":false}})"));
    ASSERT_TRUE(remote::resume_sync().ok());
    EXPECT_TRUE(stored().sync_paused);
    EXPECT_EQ(stored().next_retry_at, retry);

    // No syncEnabled in the answer: only the name changes.
    server.fault(Fault::on("PATCH", devices_path(device)).status(200, R"({"device":{"name":"Renamed"}})"));
    ASSERT_TRUE(remote::resume_sync().ok());
    // Still true from the previous step: a missing flag is neither true nor false and must not
    // clear the pause.
    EXPECT_TRUE(stored().sync_paused);
    EXPECT_EQ(stored().device_name, "Renamed");
}

TEST_F(Remote, FailedRequestsReturnTheirMessageAndChangeNothing) {
    auto device = connect("Studio");
    // Comparing the whole configuration text catches a change to any field, not just the name.
    const std::string before = config_text();
    server.fault(Fault::on("PATCH", devices_path(device)).status(500, R"({"error":"Try later."})"));
    EXPECT_EQ(remote::rename_device("Desk").error(), "Try later.");
    server.fault(Fault::on("PATCH", devices_path(device)).status(200, R"({"device":{}})"));
    // A 200 reply without a name counts as a failure, so a success status alone is not enough to
    // store anything.
    EXPECT_EQ(remote::rename_device("Desk").error(), api::UNREADABLE_REPLY);
    EXPECT_EQ(config_text(), before);
    // Ordinary failures keep the credential; only a revoked one disconnects, as the next test
    // shows.
    EXPECT_TRUE(token());
}

TEST_F(Remote, ARevokedCredentialDisconnectsThenReportsTheError) {
    auto device = connect();
    auto font = catalog_font();
    // Only the service knows of the revocation; the computer still holds its token and learns of
    // it from the reply to the removal.
    server.revoke(device.id);
    auto r = remote::remove_from_catalog(font.sha256);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "This computer's credential is not valid.");
    EXPECT_FALSE(token());
    EXPECT_FALSE(stored().device_id);
    EXPECT_EQ(stored().connection_notice, sync_engine::REVOKED_NOTICE);

    // The first half wiped the connection, so a new one is needed to show that renaming handles
    // revocation in the same way.
    auto again = connect();
    server.revoke(again.id);
    EXPECT_EQ(remote::rename_device("Desk").error(), "This computer's credential is not valid.");
    EXPECT_FALSE(stored().device_id);
}

TEST_F(Remote, AnAnswerForAnEarlierConnectionLeavesTheConfigurationAlone) {
    auto device = connect("Studio");
    auto font = catalog_font();
    // Holding the reply opens a window in which the configuration can change while the request is
    // under way.
    server.fault(Fault::on("PATCH", devices_path(device)).hold());
    auto renaming = std::async(std::launch::async, [] { return remote::rename_device("Desk"); });
    // Wait until the request has arrived before switching the id; otherwise the rename might read
    // the new id and never meet the held path.
    ASSERT_TRUE(server.await_held());
    const std::string other = "4d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f";
    change([&](config::AppConfig& c) { c.device_id = other; });
    // Taken after the switch, so any difference later can only come from the rename itself.
    const std::string before = config_text();
    server.release_held();
    auto renamed = renaming.get();
    ASSERT_TRUE(renamed.ok());
    EXPECT_EQ(*renamed, "Desk");  // the server's answer, though nothing was stored
    EXPECT_EQ(config_text(), before);

    // Back to the real device, so that the removal starts under the id that is replaced while its
    // request is held.
    change([&](config::AppConfig& c) { c.device_id = device.id; });
    server.fault(Fault::on("DELETE", "/api/sync/v1/fonts/" + font.id).hold());
    auto removing = std::async(std::launch::async, [&] { return remote::remove_from_catalog(font.sha256); });
    ASSERT_TRUE(server.await_held());
    change([&](config::AppConfig& c) { c.device_id = other; });
    const std::string before_removal = config_text();
    server.release_held();
    ASSERT_TRUE(removing.get().ok());
    EXPECT_EQ(config_text(), before_removal);
    // The font is gone from the service even though the local mirror still lists it.
    EXPECT_TRUE(server.fonts().empty());
}

TEST_F(Remote, RemovalUpdatesTheMirrorAndExcludesTheFontHere) {
    connect();
    auto font = catalog_font();
    auto removed = remote::remove_from_catalog(font.sha256);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(*removed, remote::RemoveOutcome{});
    EXPECT_TRUE(server.fonts().empty());
    auto c = stored();
    EXPECT_FALSE(c.remote_font_ids.count(font.sha256));
    EXPECT_FALSE(c.remote_font_hashes.count(font.sha256));
    EXPECT_FALSE(c.selected_local_font_hashes.count(font.sha256));
    // Dropping the selection is not the whole job: the hash is also recorded as excluded, and
    // wants_upload must then answer false for it.
    EXPECT_TRUE(c.excluded_local_font_hashes.count(font.sha256));
    EXPECT_EQ(c.remote_font_count, 3u);
    EXPECT_FALSE(c.wants_upload(font.sha256));

    // Unknown here: refused without a request.
    server.clear_log();
    // The first removal dropped the font's id, and without an id there is nothing to ask the
    // service to delete.
    EXPECT_EQ(remote::remove_from_catalog(font.sha256).error(), remote::NOT_IN_CATALOG);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Remote, RemovalAnswerTable) {
    connect();
    struct Case {
        std::string name;
        std::optional<Fault> fault;
        bool deferred;
        remote::RemoveOutcome expected;
    };
    // The wildcard is needed because each font gets its id only inside the loop, after the table
    // is built.
    auto on = [](int status, std::string body) { return Fault::on("DELETE", "/api/sync/v1/fonts/*").status(status, body); };
    // When the body gives no usable fields, the status decides: an empty 202 means pending, while
    // a 200 with wrong types or HTML means done. The string "true" is not taken as a boolean, nor
    // 5 as a message. A 404 counts as success, since the font is already gone.
    std::vector<Case> cases = {
        {"removed", std::nullopt, false, {}},
        {"deferred by the service", std::nullopt, true,
         {true, "Cindral is removing this font; it leaves your other computers at their next sync."}},
        {"202 empty body", on(202, ""), false, {true, std::nullopt}},
        {"200 wrong types", on(200, R"({"pendingCleanup":"true","message":5})"), false, {false, std::nullopt}},
        {"200 HTML", Fault::on("DELETE", "/api/sync/v1/fonts/*").html(200, "<p>ok</p>"), false, {false, std::nullopt}},
        {"already gone (404)", on(404, R"({"error":"Gone."})"), false, {false, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a fault from one case out of the next; the first two cases rely on the service's
        // own answer.
        server.clear_faults();
        server.set_font_removal_deferred(c.deferred);
        if (c.fault) server.fault(*c.fault);
        // The case name doubles as the font's bytes, so each round works with different content.
        auto font = catalog_font(c.name);
        auto removed = remote::remove_from_catalog(font.sha256);
        ASSERT_TRUE(removed.ok()) << removed.error();
        EXPECT_EQ(*removed, c.expected);
        EXPECT_TRUE(stored().excluded_local_font_hashes.count(font.sha256));
        EXPECT_FALSE(stored().remote_font_ids.count(font.sha256));
    }

    server.fault(Fault::on("DELETE", "/api/sync/v1/fonts/*").status(500, R"({"error":"Broken."})"));
    auto font = catalog_font("kept");
    EXPECT_EQ(remote::remove_from_catalog(font.sha256).error(), "Broken.");
    // Unlike the 404 above, a 500 leaves the font's id in place and excludes nothing, so the
    // removal can be tried again.
    EXPECT_TRUE(stored().remote_font_ids.count(font.sha256));
    EXPECT_FALSE(stored().excluded_local_font_hashes.count(font.sha256));
}

TEST_F(Remote, RemovalNeverTakesTheCountBelowZeroOrCountsAnUnmirroredFont) {
    connect();
    auto font = catalog_font();
    // The hash is still mirrored, so the removal would normally subtract one; at 0 the count has
    // to stay put.
    change([&](config::AppConfig& c) { c.remote_font_count = 0; });
    ASSERT_TRUE(remote::remove_from_catalog(font.sha256).ok());
    EXPECT_EQ(stored().remote_font_count, 0u);

    auto other = catalog_font("other bytes");
    change([&](config::AppConfig& c) {
        // The id stays, so the request can still be sent, but the hash is no longer mirrored. The
        // font was therefore not part of the count, and 4 must stay 4 rather than drop to 3.
        c.remote_font_hashes.erase(other.sha256);
        c.remote_font_count = 4;
    });
    ASSERT_TRUE(remote::remove_from_catalog(other.sha256).ok());
    EXPECT_EQ(stored().remote_font_count, 4u);
}
