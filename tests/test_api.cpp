// The REST client against the fake service on loopback: URL forming, headers, redirects,
// schemes, the error mapping, time-outs, size caps and query encoding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "account/api.h"
#include "fake_server/fake_cindral.h"

using namespace std::chrono_literals;
using error::ErrorOrigin;
using fake::Fault;

namespace {

// An empty base means the fake server's own address. The total time-out can be set by the test,
// while the 5 seconds for connecting are fixed.
api::ApiClient client(const fake::Cindral& server, std::optional<std::string> token = std::nullopt,
                      std::string base = {}, api::Duration total = 10s) {
    auto c = api::ApiClient::with_timeouts(base.empty() ? server.base_url() : base, std::move(token), total, 5s);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

// A request the fake answers from its own routes with a known device.
struct Paired {
    // Members are built in this order, and each needs the one before: the device comes from the
    // server, and the client uses the address of one and the token of the other.
    fake::Cindral server;
    fake::Device device = server.add_device();
    api::ApiClient api = client(server, device.token);
};

// For requests that must fail. An unexpected success is recorded as a failure and gives a default
// error, so the caller's checks still run.
error::AppError get_error(const api::ApiClient& c, std::string_view path) {
    auto r = c.get<api::AnyJson>(path);
    EXPECT_FALSE(r.ok());
    return r.ok() ? error::AppError{} : r.error();
}

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket. Nothing ever listens on it, so a connection there is refused.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    // The port comes back in network byte order and must be converted before it can go into a URL.
    return ntohs(a.sin_port);
}

}  // namespace

TEST(ApiClient, JoinsBaseUrlAndPathWithOneSlash) {
    fake::Cindral server;
    auto device = server.add_device();
    // The paths start with a slash of their own, so each trailing slash of the base has to be
    // dropped; with "///" a plain join would send four in a row.
    for (std::string suffix : {"", "/", "///"}) {
        server.clear_log();
        auto c = client(server, device.token, server.base_url() + suffix);
        ASSERT_TRUE(c.get<api::FontManifestResponse>(api::paths::fonts_page(std::nullopt)).ok()) << suffix;
        auto log = server.requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].target, "/api/sync/v1/fonts?pageSize=500");
    }
}

TEST(ApiClient, SendsBearerTokenOnlyWhenGivenAndNoUserAgent) {
    fake::Cindral server;
    // The projects route needs a device, so leaving out the token shows up as a failed request as
    // well as a missing header.
    ASSERT_FALSE(client(server).get<api::AnyJson>("/api/sync/v1/projects").ok());  // 401 without a token
    // Starting a pairing works with a made-up token, which lets the test see that the given text
    // is sent as it is.
    ASSERT_TRUE(client(server, "t").post_raw(api::paths::pairing_start(), nlohmann::json::object()).ok());
    auto device = server.add_device();
    ASSERT_TRUE(client(server, device.token).get<api::AnyJson>("/api/sync/v1/projects").ok());

    auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].header("Authorization"));
    EXPECT_EQ(log[1].header("Authorization"), "Bearer t");
    EXPECT_EQ(log[2].header("Authorization"), "Bearer " + device.token);
    for (const auto& r : log) {
        EXPECT_FALSE(r.header("User-Agent"));
        EXPECT_EQ(r.header("Accept"), "*/*");
    }
    EXPECT_EQ(log[1].header("Content-Type"), "application/json");
    // An empty JSON object is sent as two characters and not as an empty body, so the content type
    // still holds.
    EXPECT_EQ(log[1].body, "{}");
}

TEST(ApiClient, StorageUrlsAndCrossHostRedirectsNeverCarryTheToken) {
    Paired p;
    auto font = p.server.add_font("A.ttf", "font-bytes");
    auto link = p.api.get<api::DownloadResponse>(api::paths::font_download(font.id));
    ASSERT_TRUE(link.ok());
    // The link is fetched through the lower layer, which is given no headers. The check of the
    // storage log below proves that it adds no token by itself.
    auto bytes = p.api.http().send(api::Request{api::Method::Get, link->download_url, {}, {}, false}, 100);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->status, 200);
    EXPECT_EQ(bytes->body, "font-bytes");

    // The API redirects to storage (another port): the Authorization header stays behind.
    p.server.fault(Fault::on("GET", "/api/sync/v1/graphics/*").redirect(302, p.server.blob_url("fonts/" + font.sha256)));
    // The id is unknown to the server, but the fault answers before the route could give a 404.
    auto moved = p.api.get_bytes(api::paths::graphic(fake::new_uuid()), 100);
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(*moved, "font-bytes");

    // A redirect within the API keeps it.
    p.server.fault(Fault::on("GET", "/api/sync/v1/old-projects").redirect(301, "/api/sync/v1/projects"));
    ASSERT_TRUE(p.api.get<api::AnyJson>("/api/sync/v1/old-projects").ok());
    // The log entry is the request after the redirect, so the header was sent again to the same
    // host and port.
    EXPECT_EQ(p.server.requests("/api/sync/v1/projects").at(0).header("Authorization"), "Bearer " + p.device.token);

    auto storage = p.server.storage_requests();
    // One request is the direct fetch and the other the redirected one. Without the count, the
    // loop below would pass on an empty log.
    ASSERT_EQ(storage.size(), 2u);
    for (const auto& r : storage) EXPECT_FALSE(r.header("Authorization")) << r.target;
}

TEST(ApiClient, RefusesSchemesOtherThanHttpAndHttps) {
    Paired p;
    auto secret = std::filesystem::temp_directory_path() / "cindral-api-file-scheme";
    {
        // The file must exist and be readable; otherwise a client that did open file URLs would
        // also fail, and the test would show nothing.
        std::FILE* f = std::fopen(secret.c_str(), "w");
        std::fputs("do not read", f);
        std::fclose(f);
    }
    // The last URL has no scheme at all and must not be completed to http by guesswork.
    for (std::string url : {"file://" + secret.string(), std::string("ftp://127.0.0.1/x"), std::string("127.0.0.1/x")}) {
        auto sent = p.api.http().send(api::Request{api::Method::Get, url, {}, {}, false}, 100);
        ASSERT_FALSE(sent.ok()) << url;
        EXPECT_EQ(sent.error().failure.kind, error::TransportKind::Other);
        EXPECT_EQ(error::AppError::from_transport(sent.error().failure).origin, ErrorOrigin::Network);
    }
    // An upload to such a URL writes nothing.
    auto target = secret.string() + ".written";
    auto put = p.api.http().send(api::Request{api::Method::Put, "file://" + target, {}, "data", true}, 100);
    EXPECT_FALSE(put.ok());
    EXPECT_FALSE(std::filesystem::exists(target));

    // Nor does a redirect lead there.
    p.server.fault(Fault::on("GET", "/api/sync/v1/graphics/*").redirect(302, "file://" + secret.string()));
    // Here the server chooses the address, so the scheme rule has to hold for each redirect target
    // as well as for the first URL.
    auto moved = p.api.get_bytes(api::paths::graphic(fake::new_uuid()), 100);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().origin, ErrorOrigin::Network);
    // Even the error text must not carry any of the file's content.
    EXPECT_EQ(moved.error().message.find("do not read"), std::string::npos);
    std::filesystem::remove(secret);
}

TEST(ApiClient, FollowsAtMostTenRedirects) {
    Paired p;
    // A count of -1 keeps the fault in place for each request, so the route redirects to itself
    // without end.
    p.server.fault(Fault::on("GET", "/api/sync/v1/loop").redirect(302, "/api/sync/v1/loop").times(-1));
    auto e = get_error(p.api, "/api/sync/v1/loop");
    EXPECT_EQ(e.origin, ErrorOrigin::Network);
    // Eleven is the first request plus the ten redirects that are followed; the eleventh redirect
    // is the error.
    EXPECT_EQ(p.server.requests("/api/sync/v1/loop").size(), 11u);
}

TEST(ApiClient, MapsErrorRepliesToAppErrors) {
    Paired p;
    struct Case {
        Fault fault;
        std::string path;
        std::string message;
        std::optional<std::string> code;
        std::optional<bool> retryable;
        std::optional<std::chrono::seconds> retry_after;
    };
    const std::string fonts = "/api/sync/v1/fonts";
    // A JSON body gives its own sentence, code and retry flag; without one, the sentence is made
    // from the status and path, except for the HTML 404. A Retry-After of " 45 " is trimmed to 45
    // seconds, and one that is no number is ignored. The byte E9 is read by the declared charset
    // and becomes an accented e.
    std::vector<Case> cases = {
        {Fault::on("GET", "/api/sync/v1/gone").html(404, "<html>Not Found</html>"), "/api/sync/v1/gone",
         "Cindral Desktop sync is not live on the website yet. Once the website update is deployed, try connecting "
         "again.",
         {}, {}, {}},
        {Fault::on("GET", fonts).status(503, R"({"error":"Down for maintenance.","code":"maintenance","retryable":true})"),
         fonts + "?pageSize=500", "Down for maintenance.", "maintenance", true, {}},
        {Fault::on("GET", fonts).html(502, "<html><body>Bad gateway</body></html>"), fonts,
         "Cindral returned 502 while contacting /api/sync/v1/fonts.", {}, {}, {}},
        {Fault::on("GET", fonts).status(429, R"({"error":"Slow down.","code":"rate_limited"})").retry_after(" 45 "), fonts,
         "Slow down.", "rate_limited", {}, std::chrono::seconds(45)},
        {Fault::on("GET", fonts).status(429, "").retry_after("\xc3\xa9"), fonts,
         "Cindral returned 429 while contacting /api/sync/v1/fonts.", {}, {}, {}},
        {Fault::on("GET", fonts).status(400, "{\"error\":\"Caf\xe9 closed.\"}", "application/json; charset=ISO-8859-1"),
         fonts, "Caf\u00e9 closed.", {}, {}, {}},
        // An error body over the cap is not read.
        {Fault::on("GET", fonts).status(500, R"({"error":"Hidden.","pad":")" + std::string(api::MAX_ERROR_BODY, 'x') + "\"}"),
         fonts, "Cindral returned 500 while contacting /api/sync/v1/fonts.", {}, {}, {}},
    };
    // Each fault is used up by one request, so the cases can share a path without disturbing each
    // other.
    for (auto& c : cases) {
        p.server.fault(c.fault);
        auto e = get_error(p.api, c.path);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(e.origin, ErrorOrigin::Api);
        EXPECT_EQ(e.http_status, c.fault.reply_status);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.retryable, c.retryable);
        EXPECT_EQ(e.retry_after, c.retry_after);
    }
    // The fake's own 401 for a revoked credential.
    p.server.revoke(p.device.id);
    // This comes last because the revoked token is the one the shared client uses, and later
    // requests with it would fail too.
    auto revoked = get_error(p.api, "/api/sync/v1/projects");
    EXPECT_EQ(revoked.http_status, 401);
    EXPECT_EQ(revoked.code, "unauthorized");
}

TEST(ApiClient, StorageErrorsNameTheStoragePath) {
    Paired p;
    auto sent = p.api.http().send(api::Request{api::Method::Get, p.server.blob_url("fonts/missing"), {}, {}, false}, 100);
    // A 404 is a success at this level, since a reply arrived. Only response_error turns the
    // status into an error, with the origin the caller names.
    ASSERT_TRUE(sent.ok());
    auto e = api::response_error(ErrorOrigin::Transfer, *sent);
    EXPECT_EQ(e.origin, ErrorOrigin::Transfer);
    // The path comes from the URL that was asked for, without host or port, so a storage failure
    // can be told from one of the API.
    EXPECT_EQ(e.message, "Cindral returned 404 while contacting /blob/fonts/missing.");
}

TEST(ApiClient, TimeOutAndRefusedConnectionGiveTheirSentences) {
    fake::Cindral server;
    server.fault(Fault::on("GET", "/api/sync/v1/slow").delay(10s));
    // The limit of 200 ms is far below the server's delay of 10 s, so the time-out comes first
    // even on a slow machine.
    auto slow = client(server, std::nullopt, {}, 200ms);
    auto timed_out = get_error(slow, "/api/sync/v1/slow");
    EXPECT_EQ(timed_out.message, "Cindral did not respond in time. Check your internet connection and try again.");
    EXPECT_EQ(timed_out.origin, ErrorOrigin::Network);
    // No reply arrived, so there is no status to report.
    EXPECT_FALSE(timed_out.http_status);

    auto refused = get_error(client(server, {}, "http://127.0.0.1:" + std::to_string(closed_port())), "/api/sync/v1/x");
    EXPECT_EQ(refused.message, "Could not reach Cindral. Check your internet connection and try again.");
    EXPECT_EQ(refused.origin, ErrorOrigin::Network);
}

TEST(ApiClient, TimeoutCapShortensEveryClient) {
    // The cap applies to clients built while it is set. It is lifted before the first check,
    // because a failed ASSERT would otherwise leave it for later tests in the process; the client
    // built here keeps its short times.
    api::set_timeout_cap(150ms);
    auto c = api::ApiClient::with_timeouts("http://127.0.0.1:1", std::nullopt, api::SYNC_TIMEOUTS);
    api::set_timeout_cap(std::nullopt);
    ASSERT_TRUE(c.ok());
    // Nothing is sent to the address; only the stored limits are read, and both are cut to the
    // cap.
    EXPECT_EQ(c->http().timeouts().total, 150ms);
    EXPECT_EQ(c->http().timeouts().connect, 150ms);
}

TEST(ApiClient, DroppedConnectionIsANetworkError) {
    Paired p;
    p.server.fault(Fault::on("GET", "/api/sync/v1/projects").drop());
    auto e = get_error(p.api, "/api/sync/v1/projects");
    EXPECT_EQ(e.origin, ErrorOrigin::Network);
    // The wording depends on how the connection broke, so only its presence is checked.
    EXPECT_FALSE(e.message.empty());
}

// A request that changes state is sent once: a connection that dies before any reply is a
// failure, never a silent second send (the server may have acted on the first).
TEST(ApiClient, RequestsThatChangeStateAreSentExactlyOnce) {
    Paired p;
    // The calls below capture these strings by reference, so they must outlive the table.
    const std::string check_in = api::paths::check_in(), device = api::paths::device(p.device.id);
    struct Case {
        std::string method, path;
        // The three calls return different result types; reducing each to success or failure lets
        // one loop run them.
        std::function<bool()> send;
    };
    const Case cases[] = {
        {"POST", check_in, [&] { return p.api.post<api::AnyJson>(check_in, nlohmann::json::object()).ok(); }},
        {"PATCH", device, [&] { return p.api.patch<api::AnyJson>(device, {{"name", "Desk"}}).ok(); }},
        {"DELETE", device, [&] { return p.api.delete_request(device).ok(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A connection the client keeps open from an earlier request...
        ASSERT_TRUE(p.api.get<api::AnyJson>("/api/sync/v1/projects").ok());
        // The request that opened the connection is dropped from the log, leaving only what the
        // next call sends.
        p.server.clear_log();
        // ...dies without a reply when the request arrives.
        p.server.fault(Fault::on(c.method, c.path).drop());
        EXPECT_FALSE(c.send());
        // HTTP clients commonly repeat a request when a reused connection closes without a reply.
        // A count of two here would mean that a change could be applied twice.
        EXPECT_EQ(p.server.requests(c.path).size(), 1u);
    }
}

TEST(ApiClient, JsonReplyOverTheCapIsUnreadable) {
    Paired p;
    // 64 MiB crawls on a loaded machine: only the size may decide here, never the clock.
    const api::ApiClient patient = client(p.server, p.device.token, {}, 240s);
    const std::string path = "/api/sync/v1/projects";
    // Valid JSON one byte over 64 MiB: refused without being parsed; at the cap it is read.
    auto padded = [](std::size_t size) {
        // The opening text is 22 characters and the closing quote and brace are 2, so a size of 30
        // gets 30 - 22 - 2 = 6 fillers and comes out at exactly 30. The size must be at least 24,
        // or the subtraction wraps around.
        std::string body = R"({"projects":[],"pad":")";
        body.append(size - body.size() - 2, 'x');
        return body + "\"}";
    };
    p.server.fault(Fault::on("GET", path).status(200, padded(api::MAX_JSON_REPLY + 1)));
    auto over = patient.get<api::AnyJson>(path);
    ASSERT_FALSE(over.ok());
    // A reply that is too large gives the same sentence as one that cannot be parsed, so callers
    // need no separate case.
    EXPECT_EQ(over.error().message, api::UNREADABLE_REPLY);
    EXPECT_EQ(over.error().origin, ErrorOrigin::Network);

    // The body of exactly the permitted size is the other side of the limit: one byte fewer than
    // before, and it is read.
    p.server.fault(Fault::on("GET", path).status(200, padded(api::MAX_JSON_REPLY)));
    auto at_cap = patient.get<api::AnyJson>(path);
    EXPECT_TRUE(at_cap.ok()) << at_cap.error().message;
}

TEST(ApiClient, UnreadableSuccessReplies) {
    Paired p;
    const std::string path = "/api/sync/v1/devices/check-in";
    // A success status is not enough for a typed call: an empty body, HTML, text after a complete
    // JSON value and a body that breaks off each count as unreadable.
    for (auto fault : {Fault::on("POST", path).status(204, ""), Fault::on("POST", path).status(200, ""),
                       Fault::on("POST", path).html(200, "<html>ok</html>"),
                       Fault::on("POST", path).status(200, R"({"a":1} x)"),
                       Fault::on("POST", path).cut_body(R"({"ok":true,"padding":"0123456789"})", 5)}) {
        p.server.fault(fault);
        auto r = p.api.post<api::AnyJson>(path, nlohmann::json::object());
        ASSERT_FALSE(r.ok()) << fault.reply_body;
        EXPECT_EQ(r.error().message, "Cindral sent an unreadable response. Try again shortly.");
        EXPECT_EQ(r.error().origin, ErrorOrigin::Network);
        // The status is left out although the server sent one, so this error cannot be mistaken
        // for a refusal with that status.
        EXPECT_FALSE(r.error().http_status);
    }
    // A reply that misses a required key.
    p.server.fault(Fault::on("GET", "/api/sync/v1/fonts/*").status(200, R"({"url":"x"})"));
    auto link = p.api.get<api::DownloadResponse>(api::paths::font_download(fake::new_uuid()));
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().message, api::UNREADABLE_REPLY);
}

TEST(ApiClient, PostRawReturnsEveryStatus) {
    fake::Cindral server;
    auto c = client(server);
    // Two faults on one route are used in the order they were added: the first call gets 202 and
    // the second 410.
    server.fault(Fault::on("POST", "/api/sync/v1/pairing/claim").status(202, R"({"status":"finalizing"})"));
    server.fault(Fault::on("POST", "/api/sync/v1/pairing/claim").status(410, R"({"error":"Expired."})"));
    auto waiting = c.post_raw(api::paths::pairing_claim(), {{"pairingId", "x"}, {"secret", "y"}});
    ASSERT_TRUE(waiting.ok());
    EXPECT_EQ(waiting->status, 202);
    EXPECT_EQ(waiting->body, R"({"status":"finalizing"})");
    auto gone = c.post_raw(api::paths::pairing_claim(), {{"pairingId", "x"}, {"secret", "y"}});
    // The raw call fails only when no usable reply arrives. The caller has to look at the status
    // itself, as a 410 is returned like a 202.
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->status, 410);
    EXPECT_EQ(api::response_error(ErrorOrigin::Api, *gone).message, "Expired.");
    // Request bodies are compact with keys in ascending order.
    EXPECT_EQ(server.requests().at(0).body, R"({"pairingId":"x","secret":"y"})");
}

TEST(ApiClient, DeleteJsonReadsStatusAndOptionalJson) {
    Paired p;
    // No font has this id. While a fault is set it answers instead of the route, and the later
    // call without one reaches the server's own 404.
    const std::string path = "/api/sync/v1/fonts/" + fake::new_uuid();
    struct Case {
        Fault fault;
        std::uint16_t status;
        std::string json;
    };
    for (auto& c : std::vector<Case>{{Fault::on("DELETE", path).html(200, "<html>deleted</html>"), 200, "null"},
                                     {Fault::on("DELETE", path).status(202, ""), 202, "null"},
                                     {Fault::on("DELETE", path).status(200, R"({"pendingCleanup":true})"), 200,
                                      R"({"pendingCleanup":true})"}}) {
        p.server.fault(c.fault);
        auto r = p.api.delete_json(path);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, c.status);
        // Unlike a typed GET, a deletion accepts a body that is empty or not JSON and gives null,
        // since the status alone already says that it worked.
        EXPECT_EQ(r->json.root().dump(), c.json);
    }
    auto missing = p.api.delete_json(path);  // the fake's own 404
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().http_status, 404);
    // Deleting the device revokes the credential this client uses, so it has to be the last
    // request.
    EXPECT_TRUE(p.api.delete_request(api::paths::device(p.device.id)).ok());
    EXPECT_TRUE(p.server.device(p.device.id)->revoked);
}

TEST(ApiClient, GetBytesEnforcesTheMaximumWhileReading) {
    Paired p;
    auto g = p.server.add_graphic("Ten", "My Uploads", "0123456789");
    // The maximum is inclusive: ten bytes pass with a limit of 10, and the eleven below do not.
    auto exact = p.api.get_bytes(api::paths::graphic(g.id), 10);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(*exact, "0123456789");

    auto big = p.server.add_graphic("Eleven", "My Uploads", "0123456789A");
    auto over = p.api.get_bytes(api::paths::graphic(big.id), 10);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, "The download is larger than the supported size.");
    // The limit belongs to the caller and the server did nothing wrong, so the origin is Local and
    // not Network.
    EXPECT_EQ(over.error().origin, ErrorOrigin::Local);

    // Even with a maximum of 0 the server's 404 is reported, so the limit does not hide an error
    // reply behind the size message.
    auto missing = p.api.get_bytes(api::paths::graphic(fake::new_uuid()), 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().http_status, 404);
    EXPECT_EQ(missing.error().origin, ErrorOrigin::Api);

    p.server.fault(Fault::on("GET", "/api/sync/v1/graphics/*").cut_body(std::string(1000, 'x'), 100));
    // The maximum of 5000 is above the full 1000 bytes, so only the broken transfer can cause the
    // failure.
    auto cut = p.api.get_bytes(api::paths::graphic(g.id), 5000);
    ASSERT_FALSE(cut.ok());
    // The text after the colon depends on the transport, so only the fixed beginning is compared.
    EXPECT_EQ(cut.error().message.rfind("The download was interrupted: ", 0), 0u) << cut.error().message;
    EXPECT_EQ(cut.error().origin, ErrorOrigin::Network);
}

TEST(ApiClient, SendBytesAppendsFormEncodedQuery) {
    Paired p;
    std::string svg = "<svg/>";
    // The name holds the characters that would break a query: a space becomes a plus sign, the
    // slash %2F and the ampersand %26. The empty collection is still sent, as a key with nothing
    // after the equals sign.
    auto r = p.api.send_bytes<api::AnyJson>(api::Method::Post, api::paths::graphics(),
                                            {{"fileName", "a b/c&d.svg"},
                                             {"collection", ""},
                                             {"sha256", fake::sha256_hex(svg)},
                                             {"sizeBytes", std::to_string(svg.size())}},
                                            "image/svg+xml", svg);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto sent = p.server.requests(api::paths::graphics()).at(0);
    EXPECT_EQ(sent.target.substr(0, sent.target.find("&sha256")), "/api/sync/v1/graphics?fileName=a+b%2Fc%26d.svg&collection=");
    EXPECT_EQ(sent.header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(sent.body, svg);
    // The server decodes the name back to what was given and drops the extension, which shows that
    // the encoding loses nothing.
    EXPECT_EQ(p.server.graphics().at(0).name, "a b/c&d");

    // After a query the path already has.
    p.server.clear_log();
    (void)p.api.send_bytes<api::AnyJson>(api::Method::Put, "/api/sync/v1/echo?x=1", {{"y", "2 3"}}, "text/plain", "b");
    EXPECT_EQ(p.server.requests().at(0).target, "/api/sync/v1/echo?x=1&y=2+3");
}

TEST(ApiClient, CursorAndSnapshotReachTheServerUnchanged) {
    Paired p;
    // The client asks for 500 entries, but the server gives one per page, so two fonts are enough
    // to need a cursor.
    p.server.set_page_size_limit(1);
    // The second prefix is made of characters with a meaning in a URL. Sent as they are, the
    // number sign would end the query and the plus sign would be read as a space.
    for (std::string snapshot_prefix : {"plain-", "a&b#c+d e%/?="}) {
        p.server.set_snapshot_prefix(snapshot_prefix);
        // The prefix is part of the content, so the fonts of the two rounds have different hashes.
        auto a = p.server.add_font("A.ttf", "a" + snapshot_prefix);
        p.server.add_font("B.ttf", "b" + snapshot_prefix);
        auto first = p.api.get<api::FontManifestResponse>(api::paths::fonts_page(std::nullopt));
        ASSERT_TRUE(first.ok());
        // The cursor is the id of the last font on the page, which is the first font added.
        ASSERT_EQ(first->next_cursor, a.id);
        EXPECT_EQ(first->snapshot.rfind(snapshot_prefix, 0), 0u);
        auto second = p.api.get<api::FontManifestResponse>(
            api::paths::fonts_page(api::paths::Page{*first->next_cursor, first->snapshot}));
        ASSERT_TRUE(second.ok()) << second.error().message;
        EXPECT_EQ(second->snapshot, first->snapshot);
        auto last = p.server.requests("/api/sync/v1/fonts").back();
        EXPECT_EQ(last.query_value("snapshot"), first->snapshot);
        EXPECT_EQ(last.query_value("after"), a.id);
        EXPECT_EQ(last.query_value("pageSize"), "500");
        // The next round expects its own first font at the head of the listing, so the fonts of
        // this one have to go.
        for (auto id : {a.id}) p.server.remove_font(id);
        for (auto f : p.server.fonts()) p.server.remove_font(f.id);
    }
    // The position is handled as text, so its leading zeros are kept.
    EXPECT_EQ(api::paths::changes("000042"), "/api/sync/v1/changes?since=000042");
    EXPECT_EQ(api::paths::project_file("id", "ready"), "/api/sync/v1/projects/files/id?source=ready");
}

TEST(ApiClient, HttpsTrustsOnlyTheConfiguredBundle) {
    // A random part in the folder name keeps test processes that run at the same time apart.
    auto dir = std::filesystem::temp_directory_path() / ("cindral-api-tls-" + fake::new_uuid());
    auto cert = fake::make_certificate(dir);
    fake::Options tls;
    tls.tls_cert = cert.cert;
    tls.tls_key = cert.key;
    fake::Cindral server(tls);
    ASSERT_EQ(server.base_url().rfind("https://", 0), 0u);

    // A value inherited from the environment is removed first, so the client falls back to its
    // default trust, which does not include the certificate made here.
    unsetenv("SSL_CERT_FILE");
    auto untrusted = get_error(client(server), "/api/sync/v1/pairing/start");
    // The handshake fails before any HTTP is exchanged, so this is a network error without regard
    // to the route or method.
    EXPECT_EQ(untrusted.origin, ErrorOrigin::Network);

    // The variable is set before a new client is built, so the test does not depend on an existing
    // client noticing the change.
    setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
    auto trusted = client(server).post_raw(api::paths::pairing_start(), {{"appVersion", "0.3.0"},
                                                                         {"deviceName", "Laptop"},
                                                                         {"installationId", fake::new_uuid()},
                                                                         {"platform", "linux"}});
    // The variable is removed before the first ASSERT, because a failure there would otherwise
    // leave it set for later tests.
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(trusted.ok()) << trusted.error().message;
    EXPECT_EQ(trusted->status, 200);
    // Reading the reply as a pairing start shows that the whole exchange worked over TLS, not just
    // the handshake.
    EXPECT_TRUE(api::PairingStartResponse::read(trusted->body).ok());
    std::filesystem::remove_all(dir);
}
