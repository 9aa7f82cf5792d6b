// The REST client on libcurl: transport, URL forming, error mapping, and the endpoint paths.
#include "account/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/http_library.h"
#include "store/logging.h"
#include "util/url.h"
#include "util/utf8.h"

namespace api {

namespace {

// Process-wide limit in milliseconds on both time-outs; a negative value means no limit. It is
// read once in HttpClient::create, so a client that already exists keeps the time-outs it was made
// with.
std::atomic<long long> TIMEOUT_CAP_MS{-1};

// libcurl, loaded by the first client made (HttpClient::create): every transfer has a client.
const platform::Curl& lib() { return **platform::curl(); }

// The length test comes first because std::equal gets no end for b and would read past a shorter
// one. The casts matter too: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

// The end also loses CR and LF, since libcurl hands over header lines with their line ending. A
// bare "\r\n" therefore trims to empty, which is how on_header recognises the end of the head.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A variable that is set but empty counts as unset, so clearing one in the environment turns its
// effect off.
const char* getenv_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Writes the byte as two upper-case hex digits, high half first: '/' is 0x2F and becomes "%2F".
// The parameter is unsigned so that the shift gives an index from 0 to 15.
void append_percent(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

bool is_unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// ---- the libcurl transfer

struct Transfer {
    // Borrowed from send, which owns it; on_body asks it for the status of the reply now arriving.
    CURL* handle = nullptr;
    // Largest body kept for a 2xx reply, in bytes; error_cap takes its place for every other
    // status.
    std::size_t cap = 0;
    std::size_t error_cap = 0;
    Reply reply;
    // Set once the blank line after the headers has come. After a failed transfer, send uses it to
    // tell whether the status and headers are complete enough to pass on.
    bool head_done = false;
};

// libcurl calls this once for each header line, and the data has no terminating zero, hence the
// view with an explicit length. Status lines, the blank line and "name: value" lines each change
// the Transfer; a line without a colon is ignored.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (starts_with_nocase(line, "HTTP/")) {
        // A new reply (after an interim 1xx or a redirect): forget the earlier one.
        t.reply.headers.clear();
        t.reply.body.clear();
        t.reply.truncated = false;
        t.head_done = false;
    } else if (trim_ows(line).empty()) {
        t.head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // "Retry-After: 5\r\n" is stored as "Retry-After" and "5". Repeated names are all kept in
        // order of arrival, and Reply::header returns the first.
        t.reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    }
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

// Collects the body chunk by chunk under the cap that fits the status. The status is read again
// for each chunk because a redirect can put a reply of another kind on the same handle.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    long status = 0;
    lib().getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    std::size_t cap = is_2xx(status) ? t.cap : t.error_cap;
    std::size_t len = size * count;
    // The min keeps the unsigned subtraction from wrapping. With a cap of 10 and 8 bytes held,
    // room is 2, so a chunk of 5 adds 2 bytes and ends the transfer. A body that fills the cap
    // exactly is not marked truncated.
    std::size_t room = cap - std::min(cap, t.reply.body.size());
    if (len > room) {
        // Past the cap: keep what fits and stop the transfer.
        t.reply.body.append(data, room);
        t.reply.truncated = true;
        // Taking fewer bytes than offered makes libcurl end with CURLE_WRITE_ERROR; send
        // recognises that code together with the truncated flag as a deliberate stop.
        return 0;
    }
    t.reply.body.append(data, len);
    return len;
}

// Sorts libcurl's codes into the kinds the error text depends on. TLS failures, broken connections
// and whatever else is not listed become Other.
error::TransportKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return error::TransportKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return error::TransportKind::Connect;
        default: return error::TransportKind::Other;
    }
}

// The URL's scheme ("http", "https", ...) or empty when it names none.
std::string_view scheme_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (char c : url.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    return url.substr(0, colon);
}

struct EasyDeleter {
    void operator()(CURL* h) const { lib().easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};

}  // namespace

// An empty optional lifts the limit. A limit of zero is accepted and becomes 1 ms when a client is
// created.
void set_timeout_cap(std::optional<Duration> cap) { TIMEOUT_CAP_MS = cap ? cap->count() : -1; }

// The views are over string literals and so end in a zero byte; send relies on this when it passes
// data() to libcurl as a C string.
std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

// Names compare without regard to case and the first match wins. An absent header gives nullopt,
// while one present with no value gives an empty string.
std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// ---- HttpClient

// The connection and name caches that copies of one client share; guarded for copies used on
// different threads one after the other. libcurl's shared connection cache is not safe for
// transfers on two threads at once: work that runs beside another takes a client of its own.
struct HttpClient::Shared {
    // Stays null if share_init fails, which the destructor allows for.
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by the curl_lock_data value that libcurl
    // passes to the callbacks.
    std::mutex locks[CURL_LOCK_DATA_LAST];
    // The body runs before the members are destroyed, so the mutexes still exist if share_cleanup
    // calls the lock callbacks.
    ~Shared() {
        if (share) lib().share_cleanup(share);
    }
};

// Loads libcurl, applies the process-wide cap and sets up the shared caches. Copies of the
// returned client point to the same Shared, which lives until the last of them is gone.
Result<HttpClient> HttpClient::create(Timeouts timeouts) {
    // This must stay ahead of the first lib() call, which dereferences the load result without
    // checking it.
    if (auto loaded = platform::curl(); !loaded) return util::err(error::AppError::local(loaded.error()));
    long long cap = TIMEOUT_CAP_MS.load();
    if (cap >= 0) {
        // The cap only shortens: with 5000, a total of 30000 becomes 5000 while a connect time-out
        // of 2000 stays as it is.
        timeouts.total = std::min(timeouts.total, Duration(cap));
        timeouts.connect = std::min(timeouts.connect, Duration(cap));
    }
    // On the heap because libcurl keeps its raw address as callback data; the address must not
    // change when the client is moved or copied.
    auto shared = std::make_shared<Shared>();
    shared->share = lib().share_init();
    if (!shared->share) return util::err(error::AppError::local("Could not create the HTTP client."));
    // Neither lambda captures anything, so the unary plus below can turn each into the plain
    // function pointer that a C option needs. Their state arrives through the user pointer
    // instead.
    auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    };
    auto unlock = [](CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); };
    lib().share_setopt(shared->share, CURLSHOPT_LOCKFUNC, +lock);
    lib().share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, +unlock);
    lib().share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    lib().share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    lib().share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // Requests on a fresh connection still resume the TLS session, so they stay cheap.
    lib().share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // libcurl reads 0 as "no time-out".
    timeouts.total = std::max(timeouts.total, Duration(1));
    timeouts.connect = std::max(timeouts.connect, Duration(1));
    HttpClient c;
    c.timeouts_ = timeouts;
    c.shared_ = std::move(shared);
    return c;
}

namespace {

// The transport failure's own text with the request's query removed.
std::string transport_text(const error::TransportFailure& failure) {
    // Works on a copy whose kind is Other, so the message is built from the failure's own text and
    // not from the general wording for a time-out or failed connection. The caller's failure keeps
    // its real kind.
    error::TransportFailure other = failure;
    other.kind = error::TransportKind::Other;
    return error::AppError::from_transport(other).message;
}

// A request that got no whole reply is logged with its address and the transport's own reason,
// so a "Could not reach Cindral" has its cause in the log. The query (a storage URL's signature,
// a cursor) is left out of both. The address is the one sent, escaped as it went out.
void log_send_failure(const Request& request, const error::TransportFailure& failure) {
    logging::warn("api", fmt::format("{} {} failed: {}", method_name(request.method),
                                     util::url::loggable(escape_url(request.url)), transport_text(failure)));
}

}  // namespace

// Any HTTP status counts as a sent request, so a 404 comes back as a Reply, and so does a body cut
// at its cap, with truncated set. SendFailure is for transport trouble; its head is filled when
// the final reply's status and headers had arrived before the break.
util::Result<Reply, SendFailure> HttpClient::send(const Request& request, std::size_t cap, std::size_t error_cap) const {
    // The scheme view below points into this string, so it must not change afterwards.
    std::string url = escape_url(request.url);
    // For failures before anything has gone out: it logs and returns an error without a head.
    auto fail = [&](error::TransportKind kind, std::string text) {
        error::TransportFailure failure{kind, std::move(text), request.url};
        log_send_failure(request, failure);
        return util::err(SendFailure{std::move(failure), std::nullopt});
    };
    // Only the web's two schemes: a server-sent address such as file:///... is never read or
    // written. libcurl refuses other schemes below too (redirects included); this check also
    // stops libcurl from guessing a scheme for an address that names none.
    std::string_view scheme = scheme_of(url);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
        return fail(error::TransportKind::Other,
                    scheme.empty() ? "The address has no http or https scheme."
                                   : fmt::format("The address scheme \"{}\" is not allowed; only http and https are.",
                                                 scheme));
    }

    std::unique_ptr<CURL, EasyDeleter> easy(lib().easy_init());
    if (!easy) return fail(error::TransportKind::Other, "Could not create the HTTP request.");
    CURL* h = easy.get();
    // Zeroed so that an empty first character later means libcurl left no detail. libcurl writes
    // into it during the transfer, so it has to outlive easy_perform.
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.handle = h;
    t.cap = cap;
    t.error_cap = error_cap;

    lib().setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    lib().setopt(h, CURLOPT_URL, url.c_str());
    lib().setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib().setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib().setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    lib().setopt(h, CURLOPT_MAXREDIRS, 10L);
    lib().setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
    lib().setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    lib().setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib().setopt(h, CURLOPT_SHARE, shared_->share);
    lib().setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    lib().setopt(h, CURLOPT_HEADERDATA, &t);
    lib().setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    lib().setopt(h, CURLOPT_WRITEDATA, &t);
    // A corporate TLS proxy's CA bundle, and the tests' own certificate.
    if (const char* bundle = getenv_nonempty("SSL_CERT_FILE")) lib().setopt(h, CURLOPT_CAINFO, bundle);
    // libcurl reads http_proxy, https_proxy, all_proxy and no_proxy (either case, except
    // HTTP_PROXY); take the upper-case HTTP_PROXY too. NO_PROXY still applies.
    if (iequals(scheme, "http") && !getenv_nonempty("http_proxy")) {
        if (const char* proxy = getenv_nonempty("HTTP_PROXY")) lib().setopt(h, CURLOPT_PROXY, proxy);
    }

    // libcurl sends a request again when a reused connection dies before any reply. Only a GET
    // may be sent twice; every other request gets a connection of its own, so it is sent once.
    if (request.method != Method::Get) {
        lib().setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        lib().setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    // GET is libcurl's default and POST has its own option. For the others CUSTOMREQUEST replaces
    // only the verb, so a PUT or PATCH body still travels through the POST fields below.
    switch (request.method) {
        case Method::Get: break;
        case Method::Post: lib().setopt(h, CURLOPT_POST, 1L); break;
        default: lib().setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method).data()); break;
    }
    if (request.has_body) {
        // The explicit size lets a body contain zero bytes; without it libcurl would measure with
        // strlen. POSTFIELDS does not copy, so the request must stay alive until easy_perform
        // returns, as the caller's reference ensures.
        lib().setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        lib().setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method == Method::Post) {
        // A POST without a body needs an explicit empty one, otherwise libcurl would try to read
        // it through its read callback, by default from standard input.
        lib().setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        lib().setopt(h, CURLOPT_POSTFIELDS, "");
    }

    curl_slist* list = nullptr;
    bool has_type = false;
    for (const auto& [name, value] : request.headers) {
        has_type = has_type || iequals(name, "Content-Type");
        // slist_append copies the text, so the temporary string may go at once. It returns the
        // head of the list, which has to be stored each time.
        list = lib().slist_append(list, fmt::format("{}: {}", name, value).c_str());
    }
    // No header of libcurl's own beyond the protocol's: no form type on raw bodies, no
    // "Expect: 100-continue" pause before large ones.
    if (!has_type) list = lib().slist_append(list, "Content-Type:");
    // A name with nothing after the colon tells libcurl to leave out the header it would add
    // itself.
    list = lib().slist_append(list, "Expect:");
    // Takes ownership after the last append, when the head pointer is final. libcurl does not copy
    // the list, so it is held until send returns.
    std::unique_ptr<curl_slist, ListDeleter> header_list(list);
    lib().setopt(h, CURLOPT_HTTPHEADER, list);

    CURLcode code = lib().easy_perform(h);
    // Read even when the transfer failed, since the status may have come before the break; it
    // stays 0 if none did.
    long status = 0;
    lib().getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The address after any redirects. The string belongs to the handle, so it is copied into the
    // reply before the handle is released.
    char* effective = nullptr;
    lib().getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    t.reply.status = static_cast<std::uint16_t>(status);
    t.reply.url = effective ? effective : url;

    // A write error is a success here only if on_body caused it by reaching the cap; the reply
    // then holds the part that fitted.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.reply.truncated)) return std::move(t.reply);
    // The buffer holds the specific reason when there is one; easy_strerror gives just the general
    // text for the code.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(lib().easy_strerror(code));
    SendFailure failure{error::TransportFailure{kind_of(code), std::move(text), request.url}, std::nullopt};
    log_send_failure(request, failure.failure);
    // When the hop after a redirect fails, the stored head is still that of the 3xx reply, which
    // is not the answer to the request.
    bool followed_redirect = status >= 300 && status < 400 && t.reply.header("Location");
    // If the connection breaks midway through a 200 body, the caller gets that head with an empty
    // body marked truncated. A 302 with a Location whose target cannot be reached gives no head,
    // nor does an interim 1xx.
    if (t.head_done && status >= 200 && !followed_redirect) {
        t.reply.body.clear();
        t.reply.truncated = true;
        failure.head = std::move(t.reply);
    }
    return util::err(std::move(failure));
}

// ---- replies and errors

std::string body_text(const Reply& reply) {
    // Stays empty when the Content-Type or its charset is missing, and the body is then read as
    // UTF-8.
    std::string charset;
    if (auto type = reply.header("Content-Type")) {
        const std::string lower = util::utf8::ascii_lower(*type);
        if (auto at = lower.find("charset="); at != std::string::npos) {
            // The 8 is the length of "charset=". From `text/html; charset="ISO-8859-1"; x=1` the
            // steps cut at the semicolon, trim, drop the quotes and leave iso-8859-1. The value is
            // copied into charset because v points into lower, which ends with this block.
            std::string_view v = std::string_view(lower).substr(at + 8);
            v = v.substr(0, v.find(';'));
            v = trim_ows(v);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            charset = v;
        }
    }
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1" || charset == "us-ascii") {
        std::string out;
        for (unsigned char c : reply.body) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                // Latin-1 bytes equal their Unicode code points, so each one from 0x80 up becomes
                // two UTF-8 bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    return util::utf8::lossy(reply.body);
}

// Builds the error from the status, the path without its query, the body text and Retry-After. A
// truncated body is passed as empty so that a fragment is not taken for the server's message.
error::AppError response_error(error::ErrorOrigin origin, const Reply& reply) {
    // Kept only if it consists of tabs and printable ASCII; otherwise it is treated as absent.
    std::optional<std::string> retry_after = reply.header("Retry-After");
    if (retry_after && !std::all_of(retry_after->begin(), retry_after->end(), [](char c) {
            return c == '\t' || (c >= 0x20 && c <= 0x7E);
        }))
        retry_after.reset();
    std::string body = reply.truncated ? std::string() : body_text(reply);
    // A view into retry_after, which therefore has to outlive the call below.
    std::optional<std::string_view> header;
    if (retry_after) header = *retry_after;
    return error::AppError::from_response_parts(origin, reply.status, url_path(reply.url), body, header);
}

// For one value inside a query: "a b&c" becomes "a%20b%26c". It works on bytes, so a UTF-8
// character turns into several escapes. Not for whole URLs, whose separators it would escape.
std::string query_value(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if (is_unreserved(c))
            out += static_cast<char>(c);
        else
            append_percent(out, c);
    }
    return out;
}

// Form encoding differs from query_value: a space becomes '+', '*' stays and '~' is escaped. The
// pair "a b" and "1&2" gives "a+b=1%262".
std::string form_encode(const QueryPairs& pairs) {
    auto encode = [](std::string& out, std::string_view s) {
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
                out += static_cast<char>(c);
            else if (c == ' ')
                out += '+';
            else
                append_percent(out, c);
        }
    };
    std::string out;
    for (const auto& [k, v] : pairs) {
        // Every pair adds at least its '=', so a non-empty result means that one came before, even
        // if its key and value were empty.
        if (!out.empty()) out += '&';
        encode(out, k);
        out += '=';
        encode(out, v);
    }
    return out;
}

// Escapes only bytes that may not stand in a URL and leaves '%' alone, so "/a b%20c" becomes
// "/a%20b%20c" and a second pass changes nothing. CR and LF are escaped as well and cannot break
// the request line.
std::string escape_url(std::string_view url) {
    std::string out;
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
            append_percent(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Succeeds only if both addresses are web URLs of the same origin. The target is examined first,
// so InvalidUrl is reported when both are bad.
util::Status<OffSite> check_on_site(std::string_view server_url, std::string_view url) {
    // Only web pages: a file: or javascript: URL would let a server open anything local.
    auto target = util::url::parse(url);
    if (!target || !target->is_web()) return util::err(OffSite::InvalidUrl);
    auto server = util::url::parse(server_url);
    if (!server || !server->is_web()) return util::err(OffSite::InvalidServerUrl);
    if (!util::url::same_origin(*target, *server)) return util::err(OffSite::OtherOrigin);
    return {};
}

std::string url_path(std::string_view url) {
    auto scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
    std::string_view path = rest.substr(path_start);
    return std::string(path.substr(0, path.find_first_of("?#")));
}

// Only checks that the body parses; the document is dropped and the result carries no data.
util::Result<AnyJson> AnyJson::read(std::string_view body) {
    auto doc = util::json::parse(body);
    if (!doc) return util::err(doc.error());
    return AnyJson{};
}

// ---- ApiClient

ApiClient::ApiClient(std::string base_url, std::optional<std::string> token, HttpClient http)
    : base_url_(std::move(base_url)), token_(std::move(token)), http_(std::move(http)) {}

// Creating the HTTP client can fail, which is why this is a factory that returns a Result.
Result<ApiClient> ApiClient::with_timeouts(std::string base_url, std::optional<std::string> token, Duration total,
                                           Duration connect) {
    auto http = HttpClient::create(Timeouts{total, connect});
    if (!http) return util::err(std::move(http).error());
    return ApiClient(std::move(base_url), std::move(token), std::move(http).value());
}

std::string ApiClient::url(std::string_view path) const {
    std::string_view base = base_url_;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

// Carries no token: send_with_token adds it to its own copy just before sending, so a request that
// is built and kept does not hold it.
Request ApiClient::request(Method method, std::string_view path) const { return Request{method, url(path), {}, {}, false}; }

Request ApiClient::json_request(Method method, std::string_view path, const util::json::Value& body) const {
    Request r = request(method, path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = util::json::request_body(body);
    r.has_body = true;
    return r;
}

Request ApiClient::bytes_request(Method method, std::string_view path, const QueryPairs& query,
                                 std::string_view content_type, std::string bytes) const {
    std::string full(path);
    // Joins with '&' if the path already has a query: "/f?a=1" with the pair b and 2 gives
    // "/f?a=1&b=2".
    if (!query.empty()) full += (full.find('?') == std::string::npos ? "?" : "&") + form_encode(query);
    Request r = request(method, full);
    r.headers.emplace_back("Content-Type", std::string(content_type));
    r.body = std::move(bytes);
    r.has_body = true;
    return r;
}

util::Result<Reply, SendFailure> ApiClient::send_with_token(Request request, std::size_t cap) const {
    if (token_) request.headers.emplace_back("Authorization", "Bearer " + *token_);
    return http_.send(request, cap);
}

// Turns every status outside 2xx into an error, even if its body broke off. A 2xx always comes
// back as Checked, so the caller must still look at read_error and truncated before using the
// body.
Result<ApiClient::Checked> ApiClient::send_checked(Request request, std::size_t cap) const {
    auto sent = send_with_token(std::move(request), cap);
    if (!sent) {
        const SendFailure& f = sent.error();
        if (!f.head) return util::err(error::AppError::from_transport(f.failure));
        if (!is_2xx(f.head->status)) return util::err(response_error(error::ErrorOrigin::Api, *f.head));
        // A 2xx whose body broke off: the caller names it.
        return Checked{*f.head, transport_text(f.failure)};
    }
    if (!is_2xx(sent->status)) return util::err(response_error(error::ErrorOrigin::Api, *sent));
    return Checked{std::move(sent).value(), std::nullopt};
}

// A body that broke off or passed the cap is refused as a whole, since part of a JSON document is
// of no use.
Result<std::string> ApiClient::execute_text(Request request) const {
    auto checked = send_checked(std::move(request), MAX_JSON_REPLY);
    if (!checked) return util::err(std::move(checked).error());
    if (checked->read_error || checked->reply.truncated)
        return util::err(error::AppError::network(std::string(UNREADABLE_REPLY)));
    return std::move(checked->reply.body);
}

// Leaves the status to the caller: a 4xx is returned as a reply, not an error. If the body broke
// off, the reply is the head alone, with an empty body and truncated set.
Result<Reply> ApiClient::post_raw(std::string_view path, const util::json::Value& body) const {
    auto sent = send_with_token(json_request(Method::Post, path, body), MAX_JSON_REPLY);
    if (sent) return std::move(sent).value();
    if (sent.error().head) return *sent.error().head;
    return util::err(error::AppError::from_transport(sent.error().failure));
}

util::Status<error::AppError> ApiClient::delete_request(std::string_view path) const {
    // With a cap of 0 the first byte of a 2xx body stops the transfer. The truncated flag is
    // ignored, so the status alone decides.
    auto checked = send_checked(request(Method::Delete, path), 0);
    if (!checked) return util::err(std::move(checked).error());
    return {};
}

Result<ApiClient::JsonReply> ApiClient::delete_json(std::string_view path) const {
    auto checked = send_checked(request(Method::Delete, path), MAX_JSON_REPLY);
    if (!checked) return util::err(std::move(checked).error());
    JsonReply out;
    out.status = checked->reply.status;
    // By now the server has reported success, so a body that is incomplete or does not parse
    // becomes JSON null instead of an error that would suggest the deletion failed.
    bool whole = !checked->read_error && !checked->reply.truncated;
    auto doc = whole ? util::json::parse(checked->reply.body) : util::json::parse("null");
    out.json = doc ? std::move(doc).value() : util::json::parse("null").value();
    return out;
}

Result<std::string> ApiClient::get_bytes(std::string_view path, std::size_t max_bytes) const {
    auto checked = send_checked(request(Method::Get, path), max_bytes);
    if (!checked) return util::err(std::move(checked).error());
    // Must come before the truncated test: send marks a reply that broke off as truncated too, and
    // the other order would report a lost connection as a download that is too large.
    if (checked->read_error) return util::err(error::AppError::network("The download was interrupted: " + *checked->read_error));
    if (checked->reply.truncated) return util::err(error::AppError::local(std::string(DOWNLOAD_TOO_LARGE)));
    return std::move(checked->reply.body);
}

// ---- paths

namespace paths {

namespace {
constexpr std::string_view V1 = "/api/sync/v1";

// The first page is asked for without a position. After that, a cursor "a/b" and snapshot "7" give
// "?pageSize=500&after=a%2Fb&snapshot=7"; both values are escaped so that they cannot add
// parameters.
std::string paged(std::string_view list, const std::optional<Page>& page) {
    std::string p = fmt::format("{}/{}?pageSize=500", V1, list);
    if (page) p += fmt::format("&after={}&snapshot={}", query_value(page->next_cursor), query_value(page->snapshot));
    return p;
}
// Ids come from the server: each is one path segment, so "/" or ".." cannot reach another endpoint.
std::string segment(std::string_view id) { return util::url::encode_path_segment(id); }
}  // namespace

std::string pairing_start() { return fmt::format("{}/pairing/start", V1); }
std::string pairing_claim() { return fmt::format("{}/pairing/claim", V1); }
std::string device(std::string_view device_id) { return fmt::format("{}/devices/{}", V1, segment(device_id)); }
std::string check_in() { return fmt::format("{}/devices/check-in", V1); }
// Nullopt leaves the parameter out altogether, whereas an empty string still sends "since=" with
// no value.
std::string changes(std::optional<std::string_view> since) {
    if (!since) return fmt::format("{}/changes", V1);
    return fmt::format("{}/changes?since={}", V1, query_value(*since));
}
std::string fonts_page(std::optional<Page> page) { return paged("fonts", page); }
std::string fonts() { return fmt::format("{}/fonts", V1); }
std::string font(std::string_view id) { return fmt::format("{}/fonts/{}", V1, segment(id)); }
std::string font_complete(std::string_view id) { return fmt::format("{}/fonts/{}/complete", V1, segment(id)); }
std::string font_download(std::string_view id) { return fmt::format("{}/fonts/{}/download", V1, segment(id)); }
std::string graphics_page(std::optional<Page> page) { return paged("graphics", page); }
std::string graphics() { return fmt::format("{}/graphics", V1); }
std::string graphic(std::string_view id) { return fmt::format("{}/graphics/{}", V1, segment(id)); }
std::string projects() { return fmt::format("{}/projects", V1); }
// The two values need different escaping: the id is a path segment, the source a query value.
std::string project_file(std::string_view id, std::string_view source) {
    return fmt::format("{}/projects/files/{}?source={}", V1, segment(id), query_value(source));
}

}  // namespace paths

}  // namespace api
