// The fake Cindral service behaves like the service: pairing, the font catalog with storage
// uploads and downloads, paging with snapshots, the change feed, graphics and projects, and its
// fault scripting. Driven through the real client, so later suites can rely on both.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "account/api.h"
#include "fake_server/demo.h"
#include "fake_server/fake_cindral.h"
#include "library/naming.h"

using namespace std::chrono_literals;
using fake::Fault;
using nlohmann::json;

namespace {

// The token is optional because pairing starts before the computer has one.
api::ApiClient client(const fake::Cindral& server, std::optional<std::string> token = std::nullopt) {
    return api::ApiClient::with_timeouts(server.base_url(), std::move(token), 10s, 5s).value();
}

// Sends through the bare HTTP layer, which adds no token and resolves no path. Callers pass a full
// URL and, for API addresses, their own Authorization header; storage addresses must go without
// one.
api::Reply fetch(const api::ApiClient& c, api::Method method, const std::string& url, std::string body = {},
                 api::Headers headers = {}) {
    // Decided by the method, so a Put or Post with empty content still counts as having a body.
    bool has_body = method == api::Method::Put || method == api::Method::Post;
    auto r = c.http().send(api::Request{method, url, std::move(headers), std::move(body), has_body}, 1 << 20);
    EXPECT_TRUE(r.ok());
    // A transport failure is already recorded above; the empty reply lets the calling test carry
    // on to its own checks.
    return r.ok() ? *r : api::Reply{};
}

}  // namespace

TEST(FakeCindral, PairingFlow) {
    fake::Cindral server;
    auto c = client(server);
    json start = {{"appVersion", "0.3.0"}, {"deviceName", "Studio"}, {"installationId", fake::new_uuid()}, {"platform", "linux"}};
    auto started = c.post<api::PairingStartResponse>(api::paths::pairing_start(), start);
    ASSERT_TRUE(started.ok()) << started.error().message;
    // A claim needs both the id and the secret from the start reply; the right id with a wrong
    // secret is answered 403.
    json claim = {{"pairingId", started->pairing_id}, {"secret", started->secret}};

    // post_raw hands back refusals such as 403 and 410 as replies rather than errors, so the
    // status can be read directly.
    auto status_of = [&](const json& body) { return c.post_raw(api::paths::pairing_claim(), body)->status; };
    // Not approved yet: 202 tells the client to keep asking.
    EXPECT_EQ(status_of(claim), 202);
    EXPECT_EQ(status_of({{"pairingId", started->pairing_id}, {"secret", "wrong"}}), 403);
    server.set_pairing_state(started->pairing_id, fake::PairingState::Finalizing);
    auto finalizing = c.post_raw(api::paths::pairing_claim(), claim);
    EXPECT_EQ(json::parse(finalizing->body)["status"], "finalizing");

    ASSERT_TRUE(server.approve_pairing(started->pairing_id));
    auto approved = c.post_raw(api::paths::pairing_claim(), claim);
    ASSERT_EQ(approved->status, 200);
    auto record = api::PairingClaimResponse::read(approved->body);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->status, "approved");
    // Approval created the device record, which takes its name from the start request and holds
    // the token the claim handed out.
    auto device = server.device(*record->device_id);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, "Studio");
    EXPECT_EQ(record->token, device->token);
    // Claimed again, the approval is the same (a client that could not store it the first time).
    auto again = c.post_raw(api::paths::pairing_claim(), claim);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, approved->body);

    // The new token works; renaming and disconnecting act on the device record, and only on its
    // own: another computer's id is forbidden, never "not found".
    auto paired = client(server, *record->token);
    auto other = server.add_device("Other");
    EXPECT_EQ(paired.patch<api::AnyJson>(api::paths::device(other.id), {{"deviceName", "Mine"}}).error().http_status, 403);
    EXPECT_EQ(paired.delete_request(api::paths::device(other.id)).error().http_status, 403);
    // The refused delete must also have left the other computer connected.
    EXPECT_FALSE(server.device(other.id)->revoked);
    ASSERT_TRUE(paired.patch<api::AnyJson>(api::paths::device(device->id), {{"deviceName", "Desk"}}).ok());
    EXPECT_EQ(server.device(device->id)->name, "Desk");
    ASSERT_TRUE(paired.delete_request(api::paths::device(device->id)).ok());
    // Disconnecting revokes the token, so the next call with it is unauthorized.
    EXPECT_EQ(paired.get<api::AnyJson>(api::paths::projects()).error().http_status, 401);

    // With no lifetime the next pairing has already expired when it is claimed, so even the right
    // secret gets 410.
    server.set_pairing_lifetime(0s);
    auto expired = c.post<api::PairingStartResponse>(api::paths::pairing_start(), start);
    EXPECT_EQ(status_of({{"pairingId", expired->pairing_id}, {"secret", expired->secret}}), 410);
}

TEST(FakeCindral, FontUploadCatalogAndDownload) {
    fake::Cindral server;
    auto device = server.add_device();
    auto c = client(server, device.token);
    // Plain text stands in for a font; registration describes it by its hash and its length of 15
    // bytes.
    std::string bytes = "OTTO-font-bytes";
    json reg = {{"sha256", fake::sha256_hex(bytes)}, {"fileName", "New.otf"}, {"familyName", "New"},
                {"styleName", "Regular"}, {"fullName", "New Regular"}, {"postscriptName", "New-Regular"},
                {"format", "otf"}, {"sizeBytes", bytes.size()}, {"uploadProtocol", "write-once-v1"}};
    // Registering only announces the font. The bytes go to the returned upload address, and a
    // separate complete call then puts the font in the catalog.
    auto registered = c.post<api::RegisterFontResponse>(api::paths::fonts(), reg);
    ASSERT_TRUE(registered.ok()) << registered.error().message;
    ASSERT_TRUE(registered->upload_required);
    ASSERT_EQ(registered->upload_headers->at("If-None-Match"), "*");

    // Not listed before its bytes arrive and the upload is completed.
    EXPECT_TRUE(c.get<api::FontManifestResponse>(api::paths::fonts_page(std::nullopt))->fonts.empty());
    EXPECT_EQ(c.post<api::AnyJson>(api::paths::font_complete(registered->font.id), json::object()).error().code,
              "upload_missing");
    // Written in lower case on purpose or not, the names must match regardless of case, as HTTP
    // header names do.
    api::Headers put_headers = {{"if-none-match", "*"}, {"content-type", "font/otf"}};
    EXPECT_EQ(fetch(c, api::Method::Put, *registered->upload_url, bytes, put_headers).status, 200);
    EXPECT_EQ(fetch(c, api::Method::Put, *registered->upload_url, bytes, put_headers).status, 412);  // write-once
    ASSERT_TRUE(c.post<api::AnyJson>(api::paths::font_complete(registered->font.id), json::object()).ok());

    // Content that is already stored needs no second upload, and registering it again adds no
    // second catalog entry.
    auto again = c.post<api::RegisterFontResponse>(api::paths::fonts(), reg);
    EXPECT_FALSE(again->upload_required);
    auto page = c.get<api::FontManifestResponse>(api::paths::fonts_page(std::nullopt));
    ASSERT_EQ(page->fonts.size(), 1u);
    EXPECT_EQ(page->fonts[0].file_name, "New.otf");
    // A download takes two steps: the API gives a link, and the bytes are then fetched from it
    // without the token.
    auto link = c.get<api::DownloadResponse>(api::paths::font_download(page->fonts[0].id));
    EXPECT_EQ(fetch(c, api::Method::Get, link->download_url).body, bytes);

    auto removed = c.delete_json(api::paths::font(page->fonts[0].id));
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(removed->json.root()["pendingCleanup"], false);
    EXPECT_TRUE(server.fonts().empty());

    // Plan limits answer with the service's codes.
    server.set_entitlements(fake::Entitlements{"free", 0, 1, 10, 1});
    auto limited = c.post<api::RegisterFontResponse>(api::paths::fonts(), reg);
    EXPECT_EQ(limited.error().code, "font_too_large");
    // The registration's 15 bytes were refused as too large. With 5 it gets past that check and
    // meets a plan limit instead.
    reg["sizeBytes"] = 5;
    EXPECT_TRUE(c.post<api::RegisterFontResponse>(api::paths::fonts(), reg).error().is_plan_limit());
}

TEST(FakeCindral, CatalogPagesShareOneSnapshot) {
    fake::Cindral server;
    auto device = server.add_device();
    auto c = client(server, device.token);
    // Five fonts at two a page give pages of 2, 2 and 1, so the loop below has two cursors to
    // follow.
    server.set_page_size_limit(2);
    for (int i = 0; i < 5; ++i) server.add_font("F" + std::to_string(i) + ".ttf", "bytes" + std::to_string(i));

    std::vector<std::string> names;
    auto page = c.get<api::FontManifestResponse>(api::paths::fonts_page(std::nullopt));
    // Taken from the first page and sent with each later cursor, which ties all the pages to one
    // state of the catalog.
    std::string snapshot = page->snapshot;
    for (;;) {
        ASSERT_TRUE(page.ok()) << page.error().message;
        for (const auto& f : page->fonts) names.push_back(f.file_name);
        // Leaving here keeps the last page in hand for the check that it is marked complete.
        if (!page->next_cursor) break;
        page = c.get<api::FontManifestResponse>(api::paths::fonts_page(api::paths::Page{*page->next_cursor, snapshot}));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"F0.ttf", "F1.ttf", "F2.ttf", "F3.ttf", "F4.ttf"}));
    EXPECT_TRUE(page->complete);

    // A catalog change between pages is refused with catalog_changed.
    auto first = c.get<api::FontManifestResponse>(api::paths::fonts_page(std::nullopt));
    // Changes the catalog while the first page's cursor is still in use, so its snapshot no longer
    // matches.
    server.add_font("Late.ttf", "late");
    auto stale = c.get<api::FontManifestResponse>(api::paths::fonts_page(api::paths::Page{*first->next_cursor, first->snapshot}));
    EXPECT_EQ(stale.error().code, "catalog_changed");
}

TEST(FakeCindral, ChangeFeed) {
    fake::Cindral server;
    auto device = server.add_device();
    auto c = client(server, device.token);
    struct Feed {
        std::string cursor;
        std::size_t changes;
        bool more;
    };
    // Reads the raw JSON so that the field names on the wire are tested too. fetch adds no token,
    // hence the explicit header.
    auto poll = [&](std::optional<std::string> since) {
        auto raw = fetch(c, api::Method::Get, c.url(api::paths::changes(since)), {},
                         {{"Authorization", "Bearer " + device.token}});
        EXPECT_EQ(raw.status, 200);
        auto j = json::parse(raw.body);
        return Feed{j["cursor"], j["changes"].size(), j["hasMore"]};
    };
    // Without a cursor the feed reports no changes here and only gives the position from which to
    // continue.
    auto empty = poll(std::nullopt);
    EXPECT_EQ(empty.changes, 0u);
    server.add_font("A.ttf", "a");
    server.add_graphic("Star", "My Uploads", "<svg/>");
    auto two = poll(empty.cursor);
    EXPECT_EQ(two.changes, 2u);
    EXPECT_EQ(poll(two.cursor).changes, 0u);
    // Polling with nothing new must not move the cursor.
    EXPECT_EQ(poll(two.cursor).cursor, two.cursor);
    // More than one batch holds: of the 150 changes the first poll returns 100 and says that more
    // remain. The ids need not belong to real graphics.
    for (int i = 0; i < 150; ++i) server.add_change("graphics", fake::new_uuid(), "upsert");
    auto batch = poll(two.cursor);
    EXPECT_EQ(batch.changes, 100u);
    EXPECT_TRUE(batch.more);

    server.set_sync_enabled(device.id, false);
    EXPECT_TRUE(c.get<api::AnyJson>(api::paths::changes(std::nullopt)).error().is_sync_paused());
    // Sync is switched back on first, so that the 404 below comes from the missing feed and not
    // from the pause.
    server.set_sync_enabled(device.id, true);
    server.set_feed_available(false);
    EXPECT_EQ(c.get<api::AnyJson>(api::paths::changes(std::nullopt)).error().http_status, 404);
}

TEST(FakeCindral, GraphicsAndProjects) {
    fake::Cindral server;
    auto device = server.add_device();
    auto c = client(server, device.token);
    auto g = server.add_graphic("Star", "Shapes", "<svg>star</svg>");
    std::string v2 = "<svg>star2</svg>";
    // A write names the hash of the version it replaces. This one does not match the stored
    // graphic, so it is refused as a conflict.
    api::QueryPairs stale = {{"baseSha256", "0000"}, {"sha256", fake::sha256_hex(v2)}, {"sizeBytes", std::to_string(v2.size())}};
    EXPECT_EQ(c.send_bytes<api::AnyJson>(api::Method::Put, api::paths::graphic(g.id), stale, "image/svg+xml", v2).error().code,
              "graphic_conflict");
    // The refused write changed nothing, so the hash from creation is still the right base.
    api::QueryPairs fresh = {{"baseSha256", g.sha256}, {"sha256", fake::sha256_hex(v2)}, {"sizeBytes", std::to_string(v2.size())}};
    ASSERT_TRUE(c.send_bytes<api::AnyJson>(api::Method::Put, api::paths::graphic(g.id), fresh, "image/svg+xml", v2).ok());
    ASSERT_TRUE(c.patch<api::AnyJson>(api::paths::graphic(g.id), {{"collection", "My Uploads"}, {"name", "Star 2"}}).ok());
    EXPECT_EQ(server.graphics().at(0).name, "Star 2");
    // The content is read after the rename, which must leave the new bytes in place.
    EXPECT_EQ(*c.get_bytes(api::paths::graphic(g.id), 100), v2);

    // The first field is left empty; the id used for the download below is read from the returned
    // project.
    auto project = server.add_project("box", "Box", {fake::ProjectFile{"", "ready", "Laser A", "box.lbrn", "LBRN"},
                                                     fake::ProjectFile{"", "design", std::nullopt, "box.svg", "<svg/>"}});
    auto listed = fetch(c, api::Method::Get, c.url(api::paths::projects()), {}, {{"Authorization", "Bearer " + device.token}});
    auto files = json::parse(listed.body)["projects"][0]["files"];
    EXPECT_EQ(files[0]["machine"], "Laser A");
    EXPECT_TRUE(files[1]["machine"].is_null());
    // The length of "LBRN", the content given above.
    EXPECT_EQ(files[0]["sizeBytes"], 4);
    auto link = c.get<api::DownloadResponse>(api::paths::project_file(project.files[0].id, "ready"));
    EXPECT_EQ(fetch(c, api::Method::Get, link->download_url).body, "LBRN");
}

TEST(FakeCindral, TheDemoAccountsGraphicsBecomeFilesUnderTheirOwnNames) {
    fake::Cindral server;
    fake::add_demo_account(server);
    std::vector<std::string> files;
    for (const auto& g : server.graphics()) files.push_back(graphics::desired_rel(g));
    // Sorted so that the comparison does not depend on the order in which the server lists the
    // graphics. Two graphics given the same path would still show up as a repeated entry.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"Gear.svg", "Shapes/Heart.svg", "Shapes/Rounded box.svg",
                                               "Shapes/Star.svg", "Signs/Welcome sign.svg"}));
}

// Replies go out at once: every connection the service accepted has Nagle's algorithm off, or a
// reply on a reused connection waits for the client's delayed acknowledgement.
TEST(FakeCindral, AcceptedConnectionsSendWithoutDelay) {
    fake::Cindral server;
    auto c = client(server);
    EXPECT_EQ(c.get<api::AnyJson>(api::paths::projects()).error().http_status, 401);  // the connection stays open
    int accepted = 0;
    // Server and client share this process, so the descriptor table holds both ends of the
    // connection as well as the listening sockets.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local {}, peer {};
        socklen_t len = sizeof local, peer_len = sizeof peer;
        // Keeps only the server's end. Descriptors that are not sockets fail getsockname, the
        // client's end has a different local port, and the listener has the right port but no
        // peer, so getpeername fails.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != server.port() ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            continue;
        int on = 0;
        socklen_t on_len = sizeof on;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len), 0);
        EXPECT_NE(on, 0);
        ++accepted;
    }
    // Guards against a loop that matched nothing and so checked nothing; the single request above
    // opened one connection.
    EXPECT_EQ(accepted, 1);
}

TEST(FakeCindral, FaultsAndLog) {
    fake::Cindral server;
    auto device = server.add_device();
    auto c = client(server, device.token);
    // Answers the next two matching requests with 503, after which the third reaches the real
    // handler.
    server.fault(Fault::on("GET", "/api/sync/v1/projects").status(503, R"({"error":"Busy."})").times(2));
    EXPECT_EQ(c.get<api::AnyJson>(api::paths::projects()).error().message, "Busy.");
    EXPECT_EQ(c.get<api::AnyJson>(api::paths::projects()).error().message, "Busy.");
    EXPECT_TRUE(c.get<api::AnyJson>(api::paths::projects()).ok());
    // Faults on the storage listener, and a Pass fault that only delays.
    server.fault(Fault::on("GET", "/blob/*", fake::Host::Storage).status(500, "oops", "text/plain"));
    server.fault(Fault::on("", "/api/sync/v1/*").delay(50ms));
    EXPECT_EQ(fetch(c, api::Method::Get, server.blob_url("x")).status, 500);
    EXPECT_TRUE(c.get<api::AnyJson>(api::paths::projects()).ok());
    // Removes whatever is left, so that the 400 at the end is storage's own answer.
    server.clear_faults();

    // Two refused, one served and one delayed: requests met by a fault are logged as well.
    EXPECT_EQ(server.requests(api::paths::projects()).size(), 4u);
    EXPECT_EQ(server.storage_requests().size(), 1u);
    // Storage refuses any Authorization header outright.
    auto leaked = fetch(c, api::Method::Get, server.blob_url("x"), {}, {{"Authorization", "Bearer t"}});
    EXPECT_EQ(leaked.status, 400);
}

// A dropped connection ends without a reply over plain HTTP and over TLS, and the service goes
// on serving.
TEST(FakeCindral, ADroppedConnectionGetsNoReplyOverEitherScheme) {
    // A fresh name for each run keeps concurrent runs from sharing or deleting each other's
    // certificate.
    const auto dir = std::filesystem::temp_directory_path() / ("cindral-fake-drop-" + fake::new_uuid());
    // No system store knows a certificate made on the spot. SSL_CERT_FILE points the TLS library
    // at it, and is set before the first client is built.
    const auto cert = fake::make_certificate(dir);
    fake::Options tls;
    tls.tls_cert = cert.cert;
    tls.tls_key = cert.key;
    ::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
    for (const auto& options : {fake::Options{}, tls}) {
        fake::Cindral server(options);
        SCOPED_TRACE(server.base_url());
        auto c = client(server);
        // Spent after one request, so the following one on the same client gets the ordinary 401.
        server.fault(Fault::on("GET", "/api/sync/v1/projects").drop());
        auto dropped = c.http().send(api::Request{api::Method::Get, server.base_url() + api::paths::projects(), {}, {}, false}, 1 << 20);
        ASSERT_FALSE(dropped.ok());
        EXPECT_FALSE(dropped.error().head);
        EXPECT_EQ(c.get<api::AnyJson>(api::paths::projects()).error().http_status, 401);
        // The dropped request and the one after it. A third entry would mean that the client had
        // quietly repeated the dropped one.
        EXPECT_EQ(server.requests(api::paths::projects()).size(), 2u);
    }
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir);
}

TEST(FakeCindral, RunsAsAProgram) {
    // Carries the child's standard output back, since the address it listens on is known only from
    // what it prints.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        std::string program = std::string(CINDRAL_BINARY_DIR) + "/fake-cindral";
        // Port 0 lets the system choose a free port. The argument list ends in a null that is
        // cast, because a variadic call does not convert it to a pointer.
        execl(program.c_str(), program.c_str(), "--port", "0", static_cast<char*>(nullptr));
        // Reached only if the program could not be started. _exit skips the exit handlers and
        // buffered output copied from the test process.
        _exit(127);
    }
    // While the parent held this end open, a child that died early would leave fgets waiting
    // instead of giving end of file.
    close(out[1]);
    std::FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    std::string base(line);
    // Also right for a line of nothing but a newline: npos plus one wraps to 0 and the whole
    // string is erased.
    base.erase(base.find_last_not_of("\n") + 1);
    EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    {
        auto c = api::ApiClient::with_timeouts(base, std::nullopt, 10s, 5s).value();
        EXPECT_EQ(c.get<api::AnyJson>(api::paths::projects()).error().http_status, 401);
    }  // its connections close here, so the program stops at once
    kill(pid, SIGTERM);
    int status = 0;
    // Reaps the child before the pipe is closed, so anything it prints while stopping still has a
    // reader.
    waitpid(pid, &status, 0);
    std::fclose(f);
    // The program has to handle SIGTERM and return 0; being killed by the signal would make
    // WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
