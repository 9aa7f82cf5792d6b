#pragma once
// error::AppError: the one error value of network and sync operations. It carries the sentence for
// the user plus what the server or the transport said, and where the failure arose. Callers decide
// with the policy tests below (is_rate_limited, is_plan_limit, ...), never with raw replies.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace error {

enum class ErrorOrigin : std::uint8_t {
    Local = 0,     // this computer: client set-up, size limits, files, configuration, local checks
    Network = 1,   // transport failures, interrupted downloads, unreadable 2xx replies
    Api = 2,       // a non-2xx reply of the sync API (requests through api::ApiClient)
    Transfer = 3,  // a non-2xx reply of a short-lived storage URL handed out by the server
};

// How the HTTP client failed, as the REST client reports it to AppError::from_transport.
enum class TransportKind : std::uint8_t {
    Timeout,  // connect time-out or total time-out (libcurl: CURLE_OPERATION_TIMEDOUT)
    Connect,  // no connection could be made (libcurl: CURLE_COULDNT_CONNECT,
              // CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY)
    Other,    // anything else
};

struct TransportFailure {
    TransportKind kind = TransportKind::Other;
    // The client's own text of the failure (libcurl: the error buffer, else curl_easy_strerror).
    std::string description;
    // The request URL, when known; any copy of it inside `description` loses its query and
    // fragment in the message.
    std::string url;
};

// The JSON error body the server may send with a failing reply. Every key is optional.
struct ErrorBody {
    std::optional<std::string> error;   // "error": string
    std::optional<std::string> code;    // "code": string
    std::optional<std::string> status;  // "status": kept only when it is a string
    std::optional<bool> retryable;      // "retryable": true or false
    bool operator==(const ErrorBody&) const = default;
};

// The body read as an ErrorBody, or nullopt when it is not one: not JSON, not an object, a known
// key of the wrong type or given twice, or anything after the value but white space. Null counts
// as absent; unknown keys are ignored.
std::optional<ErrorBody> read_error_body(std::string_view body);

// The Retry-After header value as a delay: white space trimmed, then an optional "+" and decimal
// digits fitting 64 bits, capped at 3600 s. Anything else (dates, signs, fractions, overflow): none.
std::optional<std::chrono::seconds> parse_retry_after(std::optional<std::string_view> header);

struct AppError {
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> status;
    std::optional<std::chrono::seconds> retry_after;  // 0 to 3600 s
    std::optional<std::uint16_t> http_status;
    std::optional<bool> retryable;
    ErrorOrigin origin = ErrorOrigin::Local;

    // A failure on this computer; also how a plain message text of the configuration,
    // credential-store, platform or file layers travels on in a network or sync operation.
    static AppError local(std::string message);
    // A Network error with that message and nothing else.
    static AppError network(std::string message);
    // A request that failed inside the HTTP client (no reply). Always Network, no other field.
    static AppError from_transport(const TransportFailure& failure);
    // A reply with a status outside 200-299. `path` is the path of the URL that answered (no
    // scheme, host, query or fragment); `body` the reply body as text; `retry_after_header` the
    // first Retry-After value when present and plain text (visible ASCII and tabs).
    static AppError from_response_parts(ErrorOrigin origin, std::uint16_t http_status, std::string_view path,
                                        std::string_view body, std::optional<std::string_view> retry_after_header);

    // The same error with `code` replaced.
    AppError with_code(std::string_view new_code) const&;
    AppError with_code(std::string_view new_code) &&;

    // `message` contains the needle (byte for byte, case-sensitive).
    bool message_contains(std::string_view needle) const;
    // The account's plan does not allow the operation.
    bool is_plan_limit() const;
    // The server refuses because of a rate limit.
    bool is_rate_limited() const;
    // The account paused sync for this computer (an Api error with code "sync_paused").
    bool is_sync_paused() const;
    // A pairing poll must stop instead of trying again.
    bool is_terminal_for_pairing() const;

    bool operator==(const AppError&) const = default;
};

}  // namespace error
