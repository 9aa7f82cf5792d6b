// The change feed against the fake service: cursors, relevance, the feed's absence, failures and
// their back-off, and a revoked or paused computer.
#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "sync/changes.h"

using namespace std::chrono_literals;
using changes::PollOutcome;
using fake::Fault;
namespace cs = credentials::store;

namespace {

constexpr std::string_view FEED = "/api/sync/v1/changes";
const std::string KNOWN_HASH(64, 'a');
const std::string KNOWN_ID = "0b9e2d1c-3f4a-4b5c-8d6e-7f8091a2b3c4";

class Feed : public test_support::ComputerTest {
protected:
    void SetUp() override {
        ComputerTest::SetUp();
        changes::FEED_AVAILABLE = true;
        changes::POLL_FAILURES = 0;
        device = connect();
        change([](config::AppConfig& c) {
            c.remote_font_hashes = {KNOWN_HASH};
            c.remote_font_ids = {{KNOWN_HASH, KNOWN_ID}};
        });
    }
    std::optional<std::string> last_since() {
        auto r = server.requests(FEED);
        return r.empty() ? std::nullopt : r.back().query_value("since");
    }
    std::string last_target() {
        auto r = server.requests(FEED);
        return r.empty() ? std::string() : r.back().target;
    }
    fake::Device device;
};

changes::ChangesResponse reply_of(std::string_view body) {
    auto r = changes::ChangesResponse::read(body);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : changes::ChangesResponse{};
}

}  // namespace

TEST(FeedRelevance, WhichChangesAskForASync) {
    config::AppConfig c;
    c.remote_font_hashes = {KNOWN_HASH};
    c.remote_font_ids = {{KNOWN_HASH, KNOWN_ID}};
    const std::string H = "\"" + KNOWN_HASH + "\"";
    struct Case {
        std::string changes;
        bool relevant;
    };
    for (const Case& k : std::vector<Case>{
             {"[]", false},
             // Known content and a removal of a font this computer never had: nothing to do.
             {R"([{"kind":"fonts","id":"x","op":"upsert","sha256":)" + H +
                  R"(},{"kind":"fonts","id":"11111111-2222-4333-8444-555555555555","op":"delete"}])",
              false},
             {R"([{"kind":"fonts","id":"x","op":"upsert","sha256":")" + std::string(64, 'b') + "\"}]", true},
             {R"([{"kind":"fonts","id":"x","op":"upsert"}])", true},
             {R"([{"kind":"fonts","id":"x","op":"upsert","sha256":null}])", true},
             {R"([{"kind":"fonts","id":"not-a-uuid","op":"delete"}])", true},
             {R"([{"kind":"fonts","id":"0B9E2D1C-3F4A-4B5C-8D6E-7F8091A2B3C4","op":"delete"}])", true},
             {R"([{"kind":"fonts","id":"x","op":"rename"}])", true},
             {R"([{"kind":"graphics","id":"x","op":"upsert"}])", true},
             {R"([{"kind":"projects","id":"x","op":"delete"}])", true},
             {R"([{"kind":"lightburn-art","id":"x","op":"upsert"}])", false},
             {R"([{"kind":"Graphics","id":"x","op":"upsert"}])", false},
             {R"([{"kind":"stickers","id":"x","op":"upsert"}])", false},
         }) {
        SCOPED_TRACE(k.changes);
        EXPECT_EQ(changes::is_relevant(reply_of(R"({"cursor":"1","changes":)" + k.changes + "}"), c), k.relevant);
    }
    EXPECT_TRUE(changes::is_relevant(reply_of(R"({"cursor":"1","resync":true})"), c));
    c.sync_paused = true;
    EXPECT_TRUE(changes::is_relevant(reply_of(R"({"cursor":"1"})"), c));
}

TEST(FeedReply, ReadsStrictly) {
    auto r = reply_of(R"({"cursor":"7","extra":{"a":1}})");
    EXPECT_EQ(r.cursor, "7");
    EXPECT_TRUE(r.changes.empty());
    EXPECT_FALSE(r.resync);
    EXPECT_FALSE(r.has_more);
    for (const char* bad : {R"({"changes":[]})", R"({"cursor":"1","cursor":"2"})", R"({"cursor":"1","changes":[{"kind":"fonts","id":"x"}]})",
                            R"({"cursor":1})"}) {
        EXPECT_FALSE(changes::ChangesResponse::read(bad).ok()) << bad;
    }
    for (const char* c : {"0", "000123", "12345678901234567890"}) EXPECT_TRUE(changes::valid_cursor(c)) << c;
    for (const char* c : {"", "123456789012345678901", "12a", "-1", " 1", "１"}) EXPECT_FALSE(changes::valid_cursor(c)) << c;
}

TEST_F(Feed, OnlyAValidStoredCursorIsSent) {
    struct Case {
        std::optional<std::string> stored;
        std::string target;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, "/api/sync/v1/changes"},
                                           {"000123", "/api/sync/v1/changes?since=000123"},
                                           {"123456789012345678901", "/api/sync/v1/changes"},
                                           {"12a", "/api/sync/v1/changes"}}) {
        change([&](config::AppConfig& cfg) { cfg.change_cursor = c.stored; });
        changes::poll_once();
        EXPECT_EQ(last_target(), c.target) << c.stored.value_or("none");
    }
}

TEST_F(Feed, AnIrrelevantBatchMovesTheCursorARelevantOneWaitsForTheSync) {
    server.add_change("fonts", "x", "upsert", KNOWN_HASH);
    server.add_change("fonts", "11111111-2222-4333-8444-555555555555", "delete");
    const std::string first = std::to_string(server.changes().back().seq);
    EXPECT_EQ(changes::poll_once(), (PollOutcome{30s, false, false}));
    EXPECT_EQ(stored().change_cursor, first);
    EXPECT_EQ(stored().pending_change_cursor, std::nullopt);

    server.add_change("fonts", "not-a-uuid", "delete");
    const std::string second = std::to_string(server.changes().back().seq);
    EXPECT_EQ(changes::poll_once(), (PollOutcome{30s, true, false}));
    EXPECT_EQ(last_since(), first);
    EXPECT_EQ(stored().change_cursor, first);
    EXPECT_EQ(stored().pending_change_cursor, second);
    EXPECT_NE(log_text().find("Change feed reports 1 change(s); requesting a sync."), std::string::npos);

    // Until a sync promotes it, the same batch is fetched and judged again.
    EXPECT_EQ(changes::poll_once(), (PollOutcome{30s, true, false}));
    EXPECT_EQ(last_since(), first);

    server.set_feed_resync(true);
    changes::poll_once();
    EXPECT_NE(log_text().find("change(s) (resync); requesting a sync."), std::string::npos);
}

TEST_F(Feed, MorePagesArePolledSoon) {
    for (int i = 0; i < 101; ++i) server.add_change("fonts", "x", "upsert", KNOWN_HASH);
    EXPECT_EQ(changes::poll_once(), (PollOutcome{3s, false, false}));
    EXPECT_EQ(changes::poll_once(), (PollOutcome{30s, false, false}));
    EXPECT_EQ(stored().change_cursor, std::to_string(server.changes().back().seq));
}

TEST_F(Feed, NothingIsAskedWithoutAPairedComputerOrWithAutoSyncOff) {
    change([](config::AppConfig& c) { c.auto_sync = false; });
    EXPECT_EQ(changes::poll_once(), (PollOutcome{30s, false, false}));
    change([](config::AppConfig& c) {
        c.auto_sync = true;
        c.device_id.reset();
    });
    EXPECT_EQ(changes::poll_once(), (PollOutcome{30s, false, false}));
    change([&](config::AppConfig& c) { c.device_id = device.id; });
    cs::delete_token();
    EXPECT_EQ(changes::poll_once(), (PollOutcome{30s, false, false}));
    EXPECT_TRUE(server.requests(FEED).empty());
}

TEST_F(Feed, AMissingFeedWaitsFifteenMinutesUntilItIsBack) {
    server.set_feed_available(false);
    EXPECT_EQ(changes::poll_once(), (PollOutcome{900s, false, false}));
    EXPECT_FALSE(changes::FEED_AVAILABLE);
    EXPECT_EQ(changes::POLL_FAILURES, 0u);
    server.set_feed_available(true);
    EXPECT_EQ(changes::poll_once(), (PollOutcome{30s, false, false}));
    EXPECT_TRUE(changes::FEED_AVAILABLE);
}

TEST_F(Feed, PlainFailuresBackOffAndASuccessResetsThem) {
    server.fault(Fault::on("GET", std::string(FEED)).status(500, R"({"error":"Broken."})").times(2));
    server.fault(Fault::on("GET", std::string(FEED)).status(200, R"({"cursor":"12a","changes":[]})"));
    EXPECT_EQ(changes::poll_once().delay, 60s);
    EXPECT_EQ(changes::poll_once().delay, 120s);
    EXPECT_EQ(changes::poll_once().delay, 120s);  // the invalid cursor is a plain failure too
    EXPECT_EQ(changes::POLL_FAILURES, 3u);
    EXPECT_EQ(stored().change_cursor, std::nullopt);
    EXPECT_NE(log_text().find("Change-feed poll failed: Invalid change cursor."), std::string::npos);
    EXPECT_EQ(changes::poll_once(), (PollOutcome{30s, false, false}));
    EXPECT_EQ(changes::POLL_FAILURES, 0u);

    server.fault(Fault::on("GET", std::string(FEED)).drop());
    EXPECT_EQ(changes::poll_once(), (PollOutcome{60s, false, false}));
    for (std::uint32_t n : {1u, 2u, 3u, 8u, 9u, UINT32_MAX}) {
        EXPECT_EQ(changes::failure_delay(n), n == 1 ? 60s : 120s) << n;
    }
}

TEST_F(Feed, RateLimitsWaitAtLeastThirtySecondsAndAreNoFailure) {
    struct Case {
        std::optional<std::string> retry_after;
        std::chrono::seconds delay;
    };
    for (const Case& c : std::vector<Case>{{"10", 30s}, {"45", 45s}, {std::nullopt, 60s}}) {
        Fault f = Fault::on("GET", std::string(FEED)).status(429, R"({"error":"Slow down."})");
        if (c.retry_after) f.retry_after(*c.retry_after);
        server.fault(f);
        EXPECT_EQ(changes::poll_once(), (PollOutcome{c.delay, false, false})) << c.retry_after.value_or("none");
    }
    server.fault(Fault::on("GET", std::string(FEED)).status(503, R"({"error":"Later.","code":"rate_limited"})"));
    EXPECT_EQ(changes::poll_once().delay, 60s);
    EXPECT_EQ(changes::POLL_FAILURES, 0u);
}

TEST_F(Feed, ARevokedCredentialDisconnects) {
    server.revoke(device.id);
    EXPECT_EQ(changes::poll_once(), (PollOutcome{30s, false, true}));
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(stored().device_id, std::nullopt);
    EXPECT_EQ(changes::POLL_FAILURES, 0u);
}

TEST_F(Feed, APausedComputerIsRecordedOnce) {
    change([](config::AppConfig& c) { c.last_error = "Earlier."; });
    server.set_sync_enabled(device.id, false);
    EXPECT_EQ(changes::poll_once(), (PollOutcome{60s, false, true}));
    EXPECT_TRUE(stored().sync_paused);
    EXPECT_EQ(stored().last_error, std::nullopt);
    // Already recorded: nothing new to show.
    EXPECT_EQ(changes::poll_once(), (PollOutcome{60s, false, false}));
}

TEST_F(Feed, ACursorIsNotStoredForAComputerThatChangedDuringThePoll) {
    server.add_change("fonts", "x", "upsert", KNOWN_HASH);
    server.fault(Fault::on("GET", std::string(FEED)).hold());
    std::thread poll([] { changes::poll_once(); });
    ASSERT_TRUE(server.await_held());
    change([](config::AppConfig& c) { c.device_id = "11111111-2222-4333-8444-555555555555"; });
    server.release_held();
    poll.join();
    EXPECT_EQ(stored().change_cursor, std::nullopt);
}
