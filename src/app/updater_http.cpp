/*
 * Runs one blocking https GET on libcurl and hands the reply to the caller's callbacks as it
 * arrives. get sets up a handle and a Transfer, which libcurl passes back to on_header and on_body
 * as their user pointer. on_header goes through the heads of a redirect chain and marks the final
 * one in head_done; until then on_body drops what it is given. When a callback of the request
 * fails, its text is kept in the Transfer and the transfer is broken off, so get can return that
 * text in place of libcurl's.
 */
#include "app/updater_http.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "platform/http_library.h"

namespace updater::http {

namespace {

// libcurl, loaded before the first transfer (get).
const platform::Curl& lib() { return **platform::curl(); }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// libcurl hands over header lines with their line end, so CR and LF are cut at the back; the blank
// line "\r\n" that closes a head becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> whole_number(std::string_view s) {
    // Nineteen digits reach at most 9,999,999,999,999,999,999, which still fits in 64 bits (up to
    // about 1.8e19), so the sum below cannot overflow.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Lives on get's stack for one transfer and borrows the request; the callbacks reach it through a
// raw pointer until easy_perform returns.
struct Transfer {
    const Get* request = nullptr;
    CURL* handle = nullptr;
    Head head;
    bool head_done = false;   // the final reply's head was handed to on_head
    bool in_head = false;
    bool location = false;    // the current head names a Location
    std::optional<std::string> stopped;  // a callback's failure text
};

// The answers libcurl follows when they name a Location.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (starts_with_nocase(line, "HTTP/")) {
        // A status line opens a new answer, so what the one before left is dropped: after a 302
        // with Content-Length 154, the 200 that follows starts with no length and no Location.
        t.head = Head{};
        t.in_head = true;
        t.location = false;
        return line.size();
    }
    if (trim(line).empty()) {
        t.in_head = false;
        lib().getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.head.status);
        // Interim answers and redirects that libcurl follows are not the final reply. (While it
        // follows redirects, libcurl gives no CURLINFO_REDIRECT_URL, so the head itself decides.)
        if (t.head.status < 200) return line.size();
        // A 302 without a Location gives libcurl nothing to follow, so it counts as final and
        // on_head sees its status.
        if (is_redirect(t.head.status) && t.location) return line.size();
        t.head_done = true;
        if (t.request->on_head) {
            auto go = t.request->on_head(t.head);
            if (!go) {
                t.stopped = go.error();
                // A count other than the line's own length makes libcurl give up the transfer.
                return 0;
            }
        }
        return line.size();
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                     starts_with_nocase(line, "content-length:"))
        t.head.content_length = whole_number(trim(line.substr(colon + 1)));
    else if (starts_with_nocase(line, "location:") && !trim(line.substr(9)).empty())
        t.location = true;
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * count;
    if (!t.head_done) return len;  // the body of a redirect
    if (t.request->on_piece) {
        auto go = t.request->on_piece(std::string_view(data, len));
        if (!go) {
            t.stopped = go.error();
            return 0;
        }
    }
    return len;
}

struct EasyDeleter {
    void operator()(CURL* h) const { lib().easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};

}  // namespace

util::Result<Head> get(const Get& request) {
    if (auto loaded = platform::curl(); !loaded) return util::err(loaded.error());
    if (!starts_with_nocase(request.url, "https://"))
        return util::err(fmt::format("The address {} does not use https.", request.url));
    std::unique_ptr<CURL, EasyDeleter> easy(lib().easy_init());
    if (!easy) return util::err(std::string("Could not create the HTTP request."));
    CURL* h = easy.get();
    // Starts empty, so a first byte other than zero tells later that libcurl wrote a text of its
    // own.
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.request = &request;
    t.handle = h;

    lib().setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    lib().setopt(h, CURLOPT_URL, request.url.c_str());
    lib().setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    lib().setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    lib().setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    lib().setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    lib().setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Zero leaves an option unset, so libcurl's default holds: no limit on the whole transfer, 300
    // seconds for connecting.
    if (request.total.count() > 0) lib().setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total.count()));
    if (request.connect.count() > 0)
        lib().setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect.count()));
    if (request.low_speed_bytes > 0) {
        lib().setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        lib().setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    lib().setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    lib().setopt(h, CURLOPT_HEADERDATA, &t);
    lib().setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    lib().setopt(h, CURLOPT_WRITEDATA, &t);
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
        lib().setopt(h, CURLOPT_CAINFO, bundle);
    curl_slist* list = nullptr;
    if (!request.accept.empty()) list = lib().slist_append(list, ("Accept: " + request.accept).c_str());
    // libcurl keeps only a pointer to the list, so it has to live until easy_perform is done.
    std::unique_ptr<curl_slist, ListDeleter> headers(list);
    if (list) lib().setopt(h, CURLOPT_HTTPHEADER, list);

    CURLcode code = lib().easy_perform(h);
    // Comes before the checks of `code`: a callback that stopped the transfer makes easy_perform
    // fail too, but with only a general write error.
    if (t.stopped) return util::err(std::move(*t.stopped));
    // The first address is known to be https, so only a redirect can lead to another protocol.
    if (code == CURLE_UNSUPPORTED_PROTOCOL)
        return util::err(std::string("The update server redirected to an address that is not https."));
    // An HTTP error status is no failure here: a 404 ends with CURLE_OK, and judging it is left to
    // on_head or the caller.
    if (code != CURLE_OK) return util::err(errbuf[0] ? std::string(errbuf) : std::string(lib().easy_strerror(code)));
    if (!t.head_done) lib().getinfo(h, CURLINFO_RESPONSE_CODE, &t.head.status);
    return t.head;
}

// The phrase comes from this table because HTTP/2 replies carry none; a status not listed, such as
// 418, gives just "418".
std::string status_text(long status) {
    std::string_view reason;
    switch (status) {
        case 200: reason = "OK"; break;
        case 204: reason = "No Content"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 304: reason = "Not Modified"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 408: reason = "Request Timeout"; break;
        case 410: reason = "Gone"; break;
        case 429: reason = "Too Many Requests"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        default: break;
    }
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

}  // namespace updater::http
