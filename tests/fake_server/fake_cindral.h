#pragma once
// The fake Cindral service: the sync API on one loopback port and the short-lived storage
// URLs on a second one, over plain HTTP or HTTPS. It keeps the account's state (devices and
// tokens, pairing requests, the font catalog, graphics, saved projects, the change feed), lets a
// test script faults on top of it, and logs every request it receives.
//
//   fake::Cindral server;                      // starts at once on free ports
//   auto device = server.add_device("Studio");  // a paired computer and its token
//   server.fault(fake::Fault::on("GET", "/api/sync/v1/fonts").status(503, "{}"));
//   ... run the code under test against server.base_url() ...
//   EXPECT_EQ(server.requests("/api/sync/v1/fonts").size(), 1u);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Which of the two listeners a request reached.
enum class Host { Api, Storage };

struct LoggedRequest {
    Host host = Host::Api;
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query exactly as received
    std::vector<std::pair<std::string, std::string>> query;  // decoded pairs, in order
    Headers headers;
    std::string body;

    // The first value of a header (names compared without letter case).
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> query_value(std::string_view key) const;
};

// A scripted deviation from the service's normal behaviour. It matches requests by listener,
// method and path, and hits the next `times` matching requests (forever with times(-1)).
// Faults are tried in the order they were added; the first one that matches is used.
struct Fault {
    enum class Action {
        Reply,    // answer with status, headers and body instead of the service
        Pass,     // only the delay, then the service answers as usual
        Drop,     // close the connection without any reply
        CutBody,  // announce the whole body, send only the first `cut_after` bytes, close
    };

    Host host = Host::Api;
    std::string method;  // empty: any method
    std::string path;    // exact path; a trailing "*" matches by prefix; empty: any path
    int remaining = 1;
    std::chrono::milliseconds wait{0};
    Action action = Action::Pass;
    int reply_status = 200;
    std::string reply_body;
    std::string reply_type = "application/json";
    Headers reply_headers;
    std::size_t cut_after = 0;

    static Fault on(std::string method, std::string path, Host host = Host::Api);

    // A reply with this status and body (JSON unless content_type says otherwise).
    Fault& status(int code, std::string body = {}, std::string content_type = "application/json");
    Fault& html(int code, std::string body);
    Fault& header(std::string name, std::string value);
    Fault& retry_after(std::string value) { return header("Retry-After", std::move(value)); }
    Fault& redirect(int code, std::string location);
    Fault& delay(std::chrono::milliseconds d);
    Fault& drop();
    Fault& cut_body(std::string full_body, std::size_t send_bytes);
    Fault& times(int n);
    // The request waits, after the delay, until the test calls Cindral::release_held() (or the
    // service stops); then the fault's action runs. For changing state while a request is in flight.
    Fault& hold();

    bool held = false;
};

struct Entitlements {
    std::string tier = "pro";
    std::uint64_t max_fonts = 1000;
    std::uint64_t max_desktop_devices = 5;
    std::uint64_t max_font_file_bytes = 52428800;
    std::uint64_t storage_mb = 500;
};

struct Device {
    std::string id;
    std::string token;
    std::string name;
    std::string platform;
    std::string app_version;
    std::string installation_id;
    bool sync_enabled = true;
    bool revoked = false;
    std::optional<std::string> last_check_in;  // the body of the latest check-in, as sent
};

enum class PairingState { Waiting, Finalizing, Approved, Denied };

struct Pairing {
    std::string id;
    std::string code;
    std::string secret;
    std::string verification_url;
    std::chrono::system_clock::time_point expires_at;
    std::string device_name;
    std::string installation_id;
    std::string platform;
    std::string app_version;
    PairingState state = PairingState::Waiting;
    std::optional<std::string> device_id;  // set on approval
    std::string start_body;                // the start request's body, as sent
};

struct Font {
    std::string id;
    std::string sha256;
    std::string file_name;
    std::uint64_t size_bytes = 0;
    std::string format;       // "ttf", "otf", ...
    bool uploaded = true;     // the bytes are in storage
    std::string family_name;  // from the register request, if any
};

struct Graphic {
    std::string id;
    std::string name;
    std::string collection;
    std::string sha256;
    std::string bytes;
};

struct ProjectFile {
    std::string id{};
    std::string source;  // "ready" or "design"
    std::optional<std::string> machine{};
    std::string filename;
    std::string bytes;
    // The size the listing gives; the length of bytes when absent (to list a size that differs).
    std::optional<std::uint64_t> listed_size = std::nullopt;
};

struct Project {
    std::string id;
    std::string slug;
    std::string title;
    std::vector<ProjectFile> files;
};

struct Change {
    std::uint64_t seq = 0;
    std::string kind;
    std::string id;
    std::string op;
    std::optional<std::string> sha256;
};

struct Options {
    // Serve both listeners over HTTPS with this certificate and key (PEM files).
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    // Port of the API listener; 0 picks a free one. The storage listener always takes a free one.
    int port = 0;
    // Address shown in verification URLs; defaults to the API's base URL.
    std::optional<std::string> website_url;
};

// A self-signed certificate for 127.0.0.1 and localhost, written as cert.pem and key.pem into
// `dir`. A client trusts it through SSL_CERT_FILE=<cert>.
struct Certificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
Certificate make_certificate(const std::filesystem::path& dir);

class Cindral {
public:
    explicit Cindral(Options options = {});
    ~Cindral();
    Cindral(const Cindral&) = delete;
    Cindral& operator=(const Cindral&) = delete;

    // "http://127.0.0.1:PORT" (or https), without a trailing "/".
    std::string base_url() const;
    std::string storage_url() const;
    int port() const;
    int storage_port() const;
    // Stops both listeners; pending delays end at once. Also done by the destructor.
    void stop();

    // ---- faults and the request log
    void fault(Fault f);
    void clear_faults();
    std::vector<LoggedRequest> requests() const;
    // Requests whose path equals `path` (a trailing "*" matches by prefix), on either listener.
    std::vector<LoggedRequest> requests(std::string_view path) const;
    std::vector<LoggedRequest> storage_requests() const;
    // The logged requests counted by kind: "fonts.page", "fonts.register", "fonts.complete",
    // "fonts.download", "fonts.delete", "storage.upload", "storage.download", "devices.check-in";
    // any other request counts under "METHOD path".
    std::map<std::string, std::size_t> request_counts() const;
    void clear_log();
    // Waits until `count` requests are held by hold() faults; false when that does not happen
    // within `within`.
    bool await_held(std::size_t count = 1, std::chrono::milliseconds within = std::chrono::seconds(10)) const;
    // Lets every request held so far go on.
    void release_held();

    // ---- account state (every call takes the service's lock; values are copies)
    void set_entitlements(Entitlements e);
    Entitlements entitlements() const;

    // A paired computer with a fresh id and token, as an approved pairing would make it.
    Device add_device(std::string name = "Test computer");
    std::optional<Device> device(std::string_view id) const;
    std::vector<Device> devices() const;
    // The website's "pause syncing" switch, and revoking a computer's credential.
    void set_sync_enabled(std::string_view device_id, bool enabled);
    void revoke(std::string_view device_id);

    std::vector<Pairing> pairings() const;
    std::optional<Pairing> pairing(std::string_view id) const;
    // What the signed-in user does on the website; the next claim sees it. Runs of the program
    // do the same through the page behind verificationUrl (GET /desktop/connect?code=..., whose
    // form posts code and decision "approve" or "decline" to /desktop/connect).
    bool approve_pairing(std::string_view pairing_id);
    bool set_pairing_state(std::string_view pairing_id, PairingState state);
    // Approvals hand out no token (a broken server), for the client's refusal.
    void set_approve_without_token(bool on);
    void set_pairing_lifetime(std::chrono::seconds lifetime);

    // Adds a font with these bytes to the catalog (its sha256 and size from the bytes).
    Font add_font(std::string file_name, std::string bytes, std::string format = "ttf");
    std::vector<Font> fonts() const;
    bool remove_font(std::string_view id);
    // Catalog removals by a computer are accepted with 202 and a message, the storage cleanup
    // left for later (the font leaves the listing at once).
    void set_font_removal_deferred(bool on);
    std::optional<std::string> font_bytes(std::string_view id) const;
    // The snapshot text the next catalog page names; a new one after every catalog change.
    std::string snapshot() const;
    // Snapshot texts start with this prefix (to test values that need escaping in a query).
    void set_snapshot_prefix(std::string prefix);
    void set_page_size_limit(std::size_t n);
    // Every page of the font catalog and the graphics listing comes back empty with a fresh
    // nextCursor (a broken server that never ends a listing).
    void set_endless_pages(bool on);
    // Font registrations are rate limited: after `burst` accepted ones the next is refused with
    // 429 "rate_limited" and this Retry-After value (none when empty), and the count starts over.
    // nullopt lifts the limit.
    void set_register_rate_limit(std::optional<std::size_t> burst, std::string retry_after = {});

    Graphic add_graphic(std::string name, std::string collection, std::string bytes);
    std::vector<Graphic> graphics() const;
    std::optional<Graphic> graphic(std::string_view id) const;
    // What another computer or the website does to the library; each makes a new snapshot.
    bool set_graphic_content(std::string_view id, std::string bytes);
    bool move_graphic(std::string_view id, std::string name, std::string collection);
    bool remove_graphic(std::string_view id);
    // The last page of the graphics listing answers complete false (a server still indexing).
    void set_graphics_incomplete(bool on);
    // An upload whose content and collection match a graphic already in the library answers
    // with that graphic instead of adding a new one.
    void set_graphics_match_content(bool on);

    Project add_project(std::string slug, std::string title, std::vector<ProjectFile> files);
    std::vector<Project> projects() const;
    // The user changes a saved project on the website: new title and files (new files get ids
    // and storage objects). False when there is no such project.
    bool update_project(std::string_view id, std::string title, std::vector<ProjectFile> files);
    // The user unsaves a project; its files leave storage.
    bool remove_project(std::string_view id);

    // The change feed: every catalog, graphics and project change appends to it; tests add more.
    Change add_change(std::string kind, std::string id, std::string op,
                      std::optional<std::string> sha256 = {});
    std::vector<Change> changes() const;
    void set_feed_resync(bool on);
    void set_feed_available(bool on);

    // The update endpoint, GET /api/desktop/updates/{target}/{arch}/{version}: this manifest
    // (JSON text) with 200, or 204 when none is set.
    void set_update_manifest(std::optional<std::string> manifest_json);
    // A package served at /downloads/<name> on the API listener; returns its URL.
    std::string add_package(std::string name, std::string bytes);
    // Packages are sent in chunks, without Content-Length.
    void set_packages_chunked(bool on);

    // Storage objects by key (font bytes live under "fonts/<sha256>").
    std::optional<std::string> blob(std::string_view key) const;
    void put_blob(std::string key, std::string bytes);
    // A storage URL that serves these bytes (or answers 404 when the key is unknown).
    std::string blob_url(std::string_view key) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// A random version 4 UUID in lower-case hyphenated text.
std::string new_uuid();

}  // namespace fake
