#pragma once
// The REST client of the Cindral sync API (api::ApiClient), its blocking HTTP client on libcurl
// (api::HttpClient, also used without the token for the short-lived storage URLs), the endpoint
// table, and the reply records of this module.
//
// Every request: one libcurl easy handle; http and https only, redirects too (at most 10; curl
// drops the Authorization header when a redirect leaves the first host, port or scheme);
// certificates verified (SSL_CERT_FILE names the CA bundle when set); proxies from the
// environment; no User-Agent; a request other than a GET on a connection of its own, so libcurl
// never sends it twice. Replies are read with a size cap: JSON replies and error bodies
// that are larger count as unreadable.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/config.h"
#include "store/error.h"
#include "util/json.h"
#include "util/result.h"
#include "util/time.h"

namespace api {

using Duration = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

template <class T>
using Result = util::Result<T, error::AppError>;

struct Timeouts {
    Duration total;    // the whole request, redirects and reply body included
    Duration connect;  // establishing one connection
};

// The time-outs the callers choose.
inline constexpr Timeouts SYNC_TIMEOUTS{std::chrono::seconds(120), std::chrono::seconds(15)};
inline constexpr Timeouts DISCONNECT_TIMEOUTS{std::chrono::seconds(10), std::chrono::seconds(5)};
inline constexpr Timeouts CHANGES_TIMEOUTS{std::chrono::seconds(20), std::chrono::seconds(10)};

// Reply size caps: a 2xx JSON reply and the body of an error reply. Larger replies are unreadable.
inline constexpr std::size_t MAX_JSON_REPLY = 64u << 20;
inline constexpr std::size_t MAX_ERROR_BODY = 1u << 20;

inline constexpr std::string_view UNREADABLE_REPLY = "Cindral sent an unreadable response. Try again shortly.";
inline constexpr std::string_view DOWNLOAD_TOO_LARGE = "The download is larger than the supported size.";

// Test seam: every client built while a cap is set uses at most this for both time-outs, so
// tests of callers with fixed time-outs never wait for a real one. nullopt removes the cap.
void set_timeout_cap(std::optional<Duration> cap);

enum class Method { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method m);

// One prepared request. `url` is absolute; `body` goes only with `has_body`.
struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    std::string body;
    bool has_body = false;
};

// A reply as received, whatever its status.
struct Reply {
    std::uint16_t status = 0;
    std::string url;    // the URL that answered, after redirects
    Headers headers;    // of the final reply, in order
    std::string body;   // at most the cap given to send
    // The body is incomplete: longer than the cap (`body` holds its first part), or reading it
    // failed (post_raw only; `body` is then empty).
    bool truncated = false;

    // The first value of a header (names compared without letter case).
    std::optional<std::string> header(std::string_view name) const;
};

// A request that got no complete reply.
struct SendFailure {
    error::TransportFailure failure;
    // Set when the final reply's status and headers had arrived and reading its body failed.
    std::optional<Reply> head;
};

// The blocking HTTP client: two time-outs and a connection cache shared by its copies.
class HttpClient {
public:
    static Result<HttpClient> create(Timeouts timeouts);

    // Sends one request and reads the reply's body up to `cap` bytes for a 2xx reply and
    // `error_cap` bytes for any other (more sets Reply::truncated and stops reading).
    util::Result<Reply, SendFailure> send(const Request& request, std::size_t cap,
                                          std::size_t error_cap = MAX_ERROR_BODY) const;
    Timeouts timeouts() const { return timeouts_; }

    struct Shared;

private:
    Timeouts timeouts_{};
    std::shared_ptr<Shared> shared_;
};

// The error for a reply with a status outside 200-299 (origin Api for the sync API, Transfer for
// storage URLs). A body over the cap counts as empty.
error::AppError response_error(error::ErrorOrigin origin, const Reply& reply);

// The reply body as UTF-8 text, decoded with the charset its Content-Type names (UTF-8 when
// none); bytes that cannot be decoded are replaced.
std::string body_text(const Reply& reply);

// A value for a query written into a path: everything but letters, digits and "-._~"
// percent-encoded, so a server decodes exactly the value it sent.
std::string query_value(std::string_view value);
// Query pairs in form encoding: "&" between pairs, "=" within, space as "+", other reserved
// characters percent-encoded.
std::string form_encode(const QueryPairs& pairs);
// `url` with the characters a URL cannot hold (controls, space, non-ASCII, "\"<>\\^`{|}")
// percent-encoded; everything else, "%" included, unchanged.
std::string escape_url(std::string_view url);
// The path of an absolute URL (no scheme, host, query or fragment); "/" when it has none.
std::string url_path(std::string_view url);

// Why an address is not a page of the server's own site.
enum class OffSite {
    InvalidUrl,        // not an absolute http or https URL
    InvalidServerUrl,  // the server's own URL is not one
    OtherOrigin,       // scheme, host or port differ from the server's
};
// Whether `url` is a page of the server's site: both texts absolute http or https URLs, with the
// same scheme, host (letter case aside) and port (default ports filled in). The one rule for
// every server-given address this computer opens or shows for opening.
util::Status<OffSite> check_on_site(std::string_view server_url, std::string_view url);

// Reply records name themselves to the client's verbs through a static
// `util::Result<T> read(std::string_view body)`; the error text is dropped by the client.
// AnyJson: a reply that must be JSON but is not used.
struct AnyJson {
    static util::Result<AnyJson> read(std::string_view body);
};

class ApiClient {
public:
    // `base_url` exactly as configured (trailing "/" removed when a URL is formed); the token,
    // when given, goes with every request of the verbs below as "Authorization: Bearer <token>".
    static Result<ApiClient> with_timeouts(std::string base_url, std::optional<std::string> token, Duration total,
                                           Duration connect);
    static Result<ApiClient> with_timeouts(std::string base_url, std::optional<std::string> token, Timeouts t) {
        return with_timeouts(std::move(base_url), std::move(token), t.total, t.connect);
    }

    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& token() const { return token_; }
    // For storage URLs: never carries the token.
    const HttpClient& http() const { return http_; }

    // The base URL without trailing "/" followed by the path (which begins with "/").
    std::string url(std::string_view path) const;
    // A request for a path of the API, without the token (execute adds it).
    Request request(Method method, std::string_view path) const;

    template <class T>
    Result<T> get(std::string_view path) const {
        return execute<T>(request(Method::Get, path));
    }
    template <class T>
    Result<T> post(std::string_view path, const util::json::Value& body) const {
        return execute<T>(json_request(Method::Post, path, body));
    }
    template <class T>
    Result<T> patch(std::string_view path, const util::json::Value& body) const {
        return execute<T>(json_request(Method::Patch, path, body));
    }
    // The bytes as the raw body with this Content-Type; the pairs appended to the query in form
    // encoding, after any query already in the path.
    template <class T>
    Result<T> send_bytes(Method method, std::string_view path, const QueryPairs& query, std::string_view content_type,
                         std::string bytes) const {
        return execute<T>(bytes_request(method, path, query, content_type, std::move(bytes)));
    }
    // Adds the token, sends, maps a non-2xx reply to an Api error and reads the 2xx body as T.
    template <class T>
    Result<T> execute(Request request) const {
        auto body = execute_text(std::move(request));
        if (!body) return util::err(std::move(body).error());
        auto record = T::read(*body);
        if (!record) return util::err(error::AppError::network(std::string(UNREADABLE_REPLY)));
        return std::move(record).value();
    }

    // The reply whatever its status; only transport failures are errors.
    Result<Reply> post_raw(std::string_view path, const util::json::Value& body) const;
    // DELETE; the reply body is not read.
    util::Status<error::AppError> delete_request(std::string_view path) const;
    // DELETE; for a 2xx reply, the status and the body as JSON (null when empty or not JSON).
    struct JsonReply {
        std::uint16_t status = 0;
        util::json::Document json;
    };
    Result<JsonReply> delete_json(std::string_view path) const;
    // GET of raw bytes, at most `max_bytes` of them.
    Result<std::string> get_bytes(std::string_view path, std::size_t max_bytes) const;

private:
    ApiClient(std::string base_url, std::optional<std::string> token, HttpClient http);
    Request json_request(Method method, std::string_view path, const util::json::Value& body) const;
    Request bytes_request(Method method, std::string_view path, const QueryPairs& query, std::string_view content_type,
                          std::string bytes) const;
    // Steps shared by every verb: token, send, status check.
    struct Checked {
        Reply reply;                            // a 2xx reply
        std::optional<std::string> read_error;  // reading its body failed
    };
    util::Result<Reply, SendFailure> send_with_token(Request request, std::size_t cap) const;
    Result<Checked> send_checked(Request request, std::size_t cap) const;
    // The whole body of a 2xx reply.
    Result<std::string> execute_text(Request request) const;

    std::string base_url_;
    std::optional<std::string> token_;
    HttpClient http_;
};

// ---- the endpoint table

struct Endpoint {
    int row;
    Method method;
    std::string_view path;  // with {placeholders}; storage rows name the URL they come from
    bool token;
    Timeouts timeouts;
    std::string_view reply;
};

namespace endpoints {
using std::chrono::seconds;
inline constexpr Endpoint PAIRING_START{1, Method::Post, "/api/sync/v1/pairing/start", false, SYNC_TIMEOUTS,
                                        "api::PairingStartResponse"};
inline constexpr Endpoint PAIRING_CLAIM{2, Method::Post, "/api/sync/v1/pairing/claim", false, SYNC_TIMEOUTS,
                                        "202 or api::PairingClaimResponse"};
inline constexpr Endpoint DEVICE_PATCH{3, Method::Patch, "/api/sync/v1/devices/{deviceId}", true, SYNC_TIMEOUTS,
                                       "remote::DevicePatchResponse"};
inline constexpr Endpoint DEVICE_DELETE{4, Method::Delete, "/api/sync/v1/devices/{deviceId}", true,
                                        DISCONNECT_TIMEOUTS, "not read"};
inline constexpr Endpoint CHECK_IN{5, Method::Post, "/api/sync/v1/devices/check-in", true, SYNC_TIMEOUTS, "any JSON"};
inline constexpr Endpoint CHANGES{6, Method::Get, "/api/sync/v1/changes?since={cursor}", true, CHANGES_TIMEOUTS,
                                  "changes::ChangesResponse"};
inline constexpr Endpoint FONTS_PAGE{7, Method::Get, "/api/sync/v1/fonts?pageSize=500&after={nextCursor}&snapshot={snapshot}",
                                     true, SYNC_TIMEOUTS, "api::FontManifestResponse"};
inline constexpr Endpoint FONT_REGISTER{8, Method::Post, "/api/sync/v1/fonts", true, SYNC_TIMEOUTS,
                                        "api::RegisterFontResponse"};
inline constexpr Endpoint FONT_UPLOAD{9, Method::Put, "{uploadUrl}", false, SYNC_TIMEOUTS, "2xx or 412"};
inline constexpr Endpoint FONT_COMPLETE{10, Method::Post, "/api/sync/v1/fonts/{id}/complete", true, SYNC_TIMEOUTS,
                                        "any JSON"};
inline constexpr Endpoint FONT_DOWNLOAD{11, Method::Get, "/api/sync/v1/fonts/{id}/download", true, SYNC_TIMEOUTS,
                                        "api::DownloadResponse"};
inline constexpr Endpoint FONT_BYTES{12, Method::Get, "{downloadUrl}", false, SYNC_TIMEOUTS, "bytes"};
inline constexpr Endpoint FONT_DELETE{13, Method::Delete, "/api/sync/v1/fonts/{id}", true, SYNC_TIMEOUTS,
                                      "status and JSON"};
inline constexpr Endpoint GRAPHICS_PAGE{14, Method::Get,
                                        "/api/sync/v1/graphics?pageSize=500&after={nextCursor}&snapshot={snapshot}", true,
                                        SYNC_TIMEOUTS, "graphics::GraphicsManifestResponse"};
inline constexpr Endpoint GRAPHIC_BYTES{15, Method::Get, "/api/sync/v1/graphics/{id}", true, SYNC_TIMEOUTS,
                                        "bytes, at most 10,000,000"};
inline constexpr Endpoint GRAPHIC_UPLOAD{16, Method::Post, "/api/sync/v1/graphics", true, SYNC_TIMEOUTS,
                                         "graphics::GraphicResponse"};
inline constexpr Endpoint GRAPHIC_REPLACE{17, Method::Put, "/api/sync/v1/graphics/{id}", true, SYNC_TIMEOUTS,
                                          "graphics::GraphicResponse"};
inline constexpr Endpoint GRAPHIC_RENAME{18, Method::Patch, "/api/sync/v1/graphics/{id}", true, SYNC_TIMEOUTS,
                                         "graphics::GraphicResponse"};
inline constexpr Endpoint PROJECTS{19, Method::Get, "/api/sync/v1/projects", true, SYNC_TIMEOUTS,
                                   "projects::ProjectsResponse"};
inline constexpr Endpoint PROJECT_FILE{20, Method::Get, "/api/sync/v1/projects/files/{id}?source={source}", true,
                                       SYNC_TIMEOUTS, "api::DownloadResponse"};
inline constexpr Endpoint PROJECT_FILE_BYTES{21, Method::Get, "{downloadUrl}", false, SYNC_TIMEOUTS,
                                             "bytes, at most 50,000,000"};
}  // namespace endpoints

inline constexpr std::array<Endpoint, 21> ENDPOINTS{
    endpoints::PAIRING_START, endpoints::PAIRING_CLAIM, endpoints::DEVICE_PATCH,   endpoints::DEVICE_DELETE,
    endpoints::CHECK_IN,      endpoints::CHANGES,       endpoints::FONTS_PAGE,     endpoints::FONT_REGISTER,
    endpoints::FONT_UPLOAD,   endpoints::FONT_COMPLETE, endpoints::FONT_DOWNLOAD,  endpoints::FONT_BYTES,
    endpoints::FONT_DELETE,   endpoints::GRAPHICS_PAGE, endpoints::GRAPHIC_BYTES,  endpoints::GRAPHIC_UPLOAD,
    endpoints::GRAPHIC_REPLACE, endpoints::GRAPHIC_RENAME, endpoints::PROJECTS,    endpoints::PROJECT_FILE,
    endpoints::PROJECT_FILE_BYTES};

// Paths of the table's rows. Ids are UUID texts; cursor and snapshot values are percent-encoded
// where they would otherwise change the query.
namespace paths {
std::string pairing_start();
std::string pairing_claim();
std::string device(std::string_view device_id);
std::string check_in();
std::string changes(std::optional<std::string_view> since);
// The first page without a cursor; later pages with the previous page's cursor and the first
// page's snapshot.
struct Page {
    std::string_view next_cursor;
    std::string_view snapshot;
};
std::string fonts_page(std::optional<Page> page);
std::string fonts();
std::string font(std::string_view id);
std::string font_complete(std::string_view id);
std::string font_download(std::string_view id);
std::string graphics_page(std::optional<Page> page);
std::string graphics();
std::string graphic(std::string_view id);
std::string projects();
std::string project_file(std::string_view id, std::string_view source);
}  // namespace paths

// ---- reply records of the api module

struct PairingStartResponse {
    std::string pairing_id;
    std::string code;
    std::string secret;
    std::string verification_url;
    util::TimePoint expires_at;
    static util::Result<PairingStartResponse> read(std::string_view body);
};

struct PairingClaimResponse {
    std::string status;
    std::optional<std::string> token;
    std::optional<std::string> device_id;
    std::optional<config::FontEntitlements> entitlements;
    static util::Result<PairingClaimResponse> read(std::string_view body);
};

struct RemoteFont {
    std::string id;
    std::string sha256;
    std::string file_name;
    std::uint64_t size_bytes = 0;
    bool operator==(const RemoteFont&) const = default;
    static RemoteFont from_json(const util::json::Field& f);
};

struct FontManifestResponse {
    std::vector<RemoteFont> fonts;
    config::FontEntitlements entitlements;
    std::string snapshot;
    std::optional<std::string> next_cursor;
    bool complete = false;
    static util::Result<FontManifestResponse> read(std::string_view body);
};

struct RegisterFontResponse {
    RemoteFont font;
    bool upload_required = false;
    std::optional<std::string> upload_url;
    std::optional<std::string> upload_protocol;
    std::optional<std::map<std::string, std::string>> upload_headers;
    static util::Result<RegisterFontResponse> read(std::string_view body);
};

struct DownloadResponse {
    std::string download_url;
    static util::Result<DownloadResponse> read(std::string_view body);
};

}  // namespace api
