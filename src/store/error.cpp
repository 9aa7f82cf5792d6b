/*
 * Turns local failures, transport failures and server replies into one AppError value and answers
 * policy questions about it. A reply passes through read_error_body for the server's own words and
 * parse_retry_after for the delay; what these cannot read leaves a fallback sentence or empty
 * fields. The plan and rate tests trust the server's code and look at status or wording only when
 * there is none, while pairing goes by origin, retryable and status.
 */
#include "store/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/utf8.h"

namespace error {

namespace json = util::json;

std::optional<ErrorBody> read_error_body(std::string_view body) {
    auto read = json::read<ErrorBody>(body, [](const json::Field& root) {
        json::Object o(root);
        ErrorBody b;
        b.error = o.optional("error", json::as_text);
        b.code = o.optional("code", json::as_text);
        // Fetched raw, so a status that is not a string is dropped without failing the whole body:
        // {"status":5,"code":"x"} still yields the code.
        if (auto status = o.get("status"); status && status->value().is_string()) {
            b.status = status->value().get<std::string>();
        }
        b.retryable = o.optional("retryable", json::as_flag);
        return b;
    });
    if (!read) return std::nullopt;
    return std::move(read).value();
}

std::optional<std::chrono::seconds> parse_retry_after(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    std::string_view v = util::utf8::trim(*header);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests n * 10 + digit against 64 bits before computing it. An overflowing number is
        // therefore none, not the cap, while "7200" gives 3600 and "+120" gives 120.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return std::chrono::seconds(std::min<std::uint64_t>(n, 3600));
}

AppError AppError::local(std::string message) {
    AppError e;
    e.message = std::move(message);
    e.origin = ErrorOrigin::Local;
    return e;
}

AppError AppError::network(std::string message) {
    AppError e;
    e.message = std::move(message);
    e.origin = ErrorOrigin::Network;
    return e;
}

AppError AppError::from_transport(const TransportFailure& failure) {
    switch (failure.kind) {
        case TransportKind::Timeout:
            return network("Cindral did not respond in time. Check your internet connection and try again.");
        case TransportKind::Connect:
            return network("Could not reach Cindral. Check your internet connection and try again.");
        case TransportKind::Other:
            break;
    }
    std::string text = failure.description;
    // An empty URL has no cut, so the search below never runs with an empty needle.
    std::size_t cut = failure.url.find_first_of("?#");
    if (cut != std::string::npos) {
        // Query parameters must reach neither the user nor the log.
        std::string_view bare = std::string_view(failure.url).substr(0, cut);
        for (std::size_t at = text.find(failure.url); at != std::string::npos;
             at = text.find(failure.url, at + bare.size())) {
            // bare points into failure.url, not into text, so it stays valid while text changes.
            text.replace(at, failure.url.size(), bare);
        }
    }
    // The client's text may carry raw bytes (a host name from a redirect, say); the message is
    // shown, logged and saved as lastError, and config.json refuses ill-formed UTF-8.
    return network(util::utf8::lossy(text));
}

AppError AppError::from_response_parts(ErrorOrigin origin, std::uint16_t http_status, std::string_view path,
                                       std::string_view body, std::optional<std::string_view> retry_after_header) {
    AppError e;
    auto parsed = read_error_body(body);
    // A blank error text counts as missing, but the other fields of the same body are still taken
    // over below.
    if (parsed && parsed->error && !util::utf8::is_blank(*parsed->error)) {
        e.message = *parsed->error;
    } else if (http_status == 404 && path.substr(0, 10) == "/api/sync/") {
        e.message =
            "Cindral Desktop sync is not live on the website yet. Once the website update is deployed, try "
            "connecting again.";
    } else {
        e.message = fmt::format("Cindral returned {} while contacting {}.", http_status, path);
    }
    if (parsed) {
        e.code = std::move(parsed->code);
        e.status = std::move(parsed->status);
        e.retryable = parsed->retryable;
    }
    e.retry_after = parse_retry_after(retry_after_header);
    e.http_status = http_status;
    e.origin = origin;
    return e;
}

AppError AppError::with_code(std::string_view new_code) const& {
    AppError copy = *this;
    copy.code = std::string(new_code);
    return copy;
}

// Reuses this object's strings, and returns by value so that the result outlives the temporary it
// came from.
AppError AppError::with_code(std::string_view new_code) && {
    code = std::string(new_code);
    return std::move(*this);
}

bool AppError::message_contains(std::string_view needle) const {
    return message.find(needle) != std::string::npos;
}

// A code from the server decides alone; the wording counts only without one. With code
// "sync_paused", a message naming the storage allowance is still no plan limit.
bool AppError::is_plan_limit() const {
    if (code) {
        static constexpr std::array<std::string_view, 5> kPlanCodes = {
            "font_limit", "device_limit", "storage_limit", "upgrade_required", "feature_unavailable"};
        return std::find(kPlanCodes.begin(), kPlanCodes.end(), *code) != kPlanCodes.end();
    }
    return message_contains("plan supports") || message_contains("storage allowance");
}

// The same precedence: a 429 that carries another code is not reported as a rate limit.
bool AppError::is_rate_limited() const {
    if (code) return *code == "rate_limited";
    return http_status == 429 || message_contains("Too many font uploads");
}

// An absent code compares unequal to the text, so it needs no test of its own.
bool AppError::is_sync_paused() const { return origin == ErrorOrigin::Api && code == "sync_paused"; }

bool AppError::is_terminal_for_pairing() const {
    switch (origin) {
        case ErrorOrigin::Local: return true;
        case ErrorOrigin::Network: return false;
        case ErrorOrigin::Api:
        case ErrorOrigin::Transfer: break;
    }
    // The server's explicit flag outranks the status: a 503 with retryable false ends pairing.
    // Without the flag a 503 is polled again, and a 404 or a missing status ends it.
    if (retryable) return !*retryable;
    if (http_status && (*http_status == 408 || *http_status == 429 || *http_status >= 500)) return false;
    return true;
}

}  // namespace error
