/*
 * Pins how failures become AppError values and what the predicates conclude from them. Replies go
 * through from_response_parts, which takes what it can from the JSON body and otherwise words a
 * message from the status and path; transport failures go through from_transport. The predicates
 * are then tried on errors assembled field by field, so that a case can vary origin, status, code,
 * retryable or message alone. No server or network takes part.
 */
#include "store/error.h"

#include <gtest/gtest.h>

using error::AppError;
using error::ErrorOrigin;
using namespace std::chrono_literals;

namespace {

// Expected for a 404 below /api/sync/ whose body gives no usable message. The trailing slash
// matters: /api/sync itself gets the general wording, as does a 404 from a storage path.
const char* kNotLive =
    "Cindral Desktop sync is not live on the website yet. Once the website update is deployed, try connecting again.";

}  // namespace

TEST(AppError, ReplyMapping) {
    struct Case {
        std::uint16_t status;
        const char* path;
        const char* body;
        std::string message;
        // An empty optional means the body gave no such string. status_text is the word in the
        // body's status field, separate from the numeric HTTP status above.
        std::optional<std::string> code, status_text;
        std::optional<bool> retryable;
    };
    // A body is used as a whole or not at all: a retryable of the wrong type, a repeated error key
    // or text after the object discards even a good "Nope". Unknown keys, a null code and a
    // numeric status are tolerated and simply leave their field empty. A blank message falls back
    // to the general wording, but one with content keeps its outer spaces, and an empty code stays
    // an empty string rather than becoming absent.
    const Case cases[] = {
        {503, "/api/sync/v1/fonts", "", "Cindral returned 503 while contacting /api/sync/v1/fonts.", {}, {}, {}},
        {404, "/api/sync/v1/fonts", R"({"error": "   "})", kNotLive, {}, {}, {}},
        {404, "/api/sync/", "", kNotLive, {}, {}, {}},
        {404, "/api/sync", "", "Cindral returned 404 while contacting /api/sync.", {}, {}, {}},
        {404, "/storage/abc", R"({"error": "   "})", "Cindral returned 404 while contacting /storage/abc.", {}, {}, {}},
        {400, "/x", R"({"error": "  spaced  ", "code": "", "status": "bad", "retryable": false})", "  spaced  ", "", "bad", false},
        {500, "/x", "<html><body>Oops</body></html>", "Cindral returned 500 while contacting /x.", {}, {}, {}},
        {429, "/x", R"({"error": "Slow down", "status": 429})", "Slow down", {}, {}, {}},
        {429, "/api/sync/v1/x", R"({"status": "busy"})", "Cindral returned 429 while contacting /api/sync/v1/x.", {}, "busy", {}},
        {400, "/x", R"({"error": "Nope", "retryable": "yes"})", "Cindral returned 400 while contacting /x.", {}, {}, {}},
        {400, "/x", R"({"error": "Nope", "code": null, "extra": [1, 2]})", "Nope", {}, {}, {}},
        {400, "/x", R"({"error": "Nope", "error": "Again"})", "Cindral returned 400 while contacting /x.", {}, {}, {}},
        {400, "/x", R"({"error": "Nope"} trailing)", "Cindral returned 400 while contacting /x.", {}, {}, {}},
        {400, "/x", R"({"error": 5})", "Cindral returned 400 while contacting /x.", {}, {}, {}},
        {403, "/x", R"({"error": "Your plan supports 3 fonts.", "code": "font_limit", "retryable": true})",
         "Your plan supports 3 fonts.", "font_limit", {}, true},
    };
    for (const auto& c : cases) {
        auto e = AppError::from_response_parts(ErrorOrigin::Api, c.status, c.path, c.body, std::nullopt);
        SCOPED_TRACE(c.body);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.status, c.status_text);
        EXPECT_EQ(e.retryable, c.retryable);
        EXPECT_EQ(e.http_status, c.status);
        EXPECT_EQ(e.origin, ErrorOrigin::Api);
        EXPECT_EQ(e.retry_after, std::nullopt);
    }
    // The origin is passed through unchanged, and the last argument is the raw Retry-After header,
    // here read as 30 seconds.
    auto transfer = AppError::from_response_parts(ErrorOrigin::Transfer, 502, "/b", "", "30");
    EXPECT_EQ(transfer.origin, ErrorOrigin::Transfer);
    EXPECT_EQ(transfer.retry_after, 30s);
}

TEST(AppError, RetryAfter) {
    struct Case {
        std::optional<std::string_view> header;
        std::optional<std::chrono::seconds> want;
    };
    // Spaces and tabs around the number and a single plus sign are accepted, and anything above an
    // hour is cut to 3600 seconds. The largest unsigned 64-bit value still parses and is cut the
    // same way; one more overflows and gives nothing. The date form of the header also gives
    // nothing.
    const Case cases[] = {
        {"120", 120s}, {" +5 ", 5s}, {"\t7\t", 7s}, {"7200", 3600s}, {"0", 0s},
        {"18446744073709551615", 3600s},
        {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt},
        {"-", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"++5", std::nullopt}, {"5s", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error::parse_retry_after(c.header), c.want) << (c.header ? *c.header : "<none>");
        // The same header must give the same result when it arrives with a reply.
        auto e = AppError::from_response_parts(ErrorOrigin::Api, 429, "/x", "", c.header);
        EXPECT_EQ(e.retry_after, c.want);
    }
}

TEST(AppError, Transport) {
    using error::TransportKind;
    auto timeout = AppError::from_transport({TransportKind::Timeout, "Operation timed out after 120000 ms", ""});
    // Comparing whole errors shows that the library's own text is replaced and that no other field
    // differs from a plain network error.
    EXPECT_EQ(timeout, AppError::network("Cindral did not respond in time. Check your internet connection and try again."));
    auto refused = AppError::from_transport({TransportKind::Connect, "Failed to connect", ""});
    EXPECT_EQ(refused.message, "Could not reach Cindral. Check your internet connection and try again.");
    EXPECT_EQ(refused.origin, ErrorOrigin::Network);

    // Both the query and the fragment must go, or the token would end up in a message shown or
    // logged.
    const std::string url = "https://h.example/api/sync/v1/x?token=s3cret#frag";
    // The third field is the URL to look for in the text. It occurs twice here, and both
    // occurrences are cut at the question mark.
    auto other = AppError::from_transport(
        {TransportKind::Other, "error sending request for url (" + url + "): broken; again " + url, url});
    EXPECT_EQ(other.message,
              "error sending request for url (https://h.example/api/sync/v1/x): broken; again https://h.example/api/sync/v1/x");
    // A bare question mark is removed too, while a URL with nothing to cut leaves the text as it
    // was.
    EXPECT_EQ(AppError::from_transport({TransportKind::Other, "bad https://h/p?", "https://h/p?"}).message, "bad https://h/p");
    EXPECT_EQ(AppError::from_transport({TransportKind::Other, "bad https://h/p", "https://h/p"}).message, "bad https://h/p");
    // The byte E4 followed by a letter is not valid UTF-8, so it becomes the replacement
    // character. The literal is split because the hex escape would otherwise take the following d
    // as another digit.
    EXPECT_EQ(AppError::from_transport({TransportKind::Other, "Could not resolve host: b\xE4" "d.example", ""}).message,
              "Could not resolve host: b\uFFFDd.example");
    EXPECT_EQ(other.http_status, std::nullopt);
    EXPECT_EQ(other.code, std::nullopt);
}

TEST(AppError, PolicyPredicates) {
    // The default message "m" contains none of the phrases the predicates look for, so only the
    // fields a case sets can decide it.
    auto api = [](std::uint16_t status, std::optional<std::string> code = {}, std::optional<bool> retryable = {},
                  std::string message = "m") {
        AppError e;
        e.message = std::move(message);
        e.origin = ErrorOrigin::Api;
        e.http_status = status;
        e.code = std::move(code);
        e.retryable = retryable;
        return e;
    };
    // is_rate_limited
    EXPECT_TRUE(api(400, "rate_limited").is_rate_limited());
    // A code that is present outranks the status: 429 counts as rate limiting only when no code
    // contradicts it.
    EXPECT_FALSE(api(429, "other").is_rate_limited());
    EXPECT_TRUE(api(429).is_rate_limited());
    EXPECT_TRUE(api(400, {}, {}, "Too many font uploads right now").is_rate_limited());
    EXPECT_FALSE(api(400).is_rate_limited());
    // is_plan_limit
    for (const char* c : {"font_limit", "device_limit", "storage_limit", "upgrade_required", "feature_unavailable"}) {
        EXPECT_TRUE(api(403, c).is_plan_limit()) << c;
    }
    // Codes are compared with their case. As the next check shows, an unrelated code also stops
    // the message from being consulted; the wording counts only when there is no code.
    EXPECT_FALSE(api(403, "Font_Limit").is_plan_limit());
    EXPECT_FALSE(api(403, "other", {}, "Your plan supports 3 fonts").is_plan_limit());
    EXPECT_TRUE(api(403, {}, {}, "Your plan supports 3 fonts").is_plan_limit());
    EXPECT_TRUE(api(403, {}, {}, "over your storage allowance").is_plan_limit());
    EXPECT_FALSE(api(403, {}, {}, "Your Plan Supports 3 fonts").is_plan_limit());
    // is_sync_paused
    EXPECT_TRUE(api(423, "sync_paused").is_sync_paused());
    auto transfer = api(423, "sync_paused");
    // The same code and status from a file transfer do not mean that sync is paused.
    transfer.origin = ErrorOrigin::Transfer;
    EXPECT_FALSE(transfer.is_sync_paused());
    EXPECT_FALSE(api(423).is_sync_paused());
    // is_terminal_for_pairing
    EXPECT_FALSE(api(503).is_terminal_for_pairing());
    EXPECT_FALSE(api(408).is_terminal_for_pairing());
    EXPECT_FALSE(api(429).is_terminal_for_pairing());
    EXPECT_TRUE(api(404).is_terminal_for_pairing());
    // An explicit retryable flag beats the status in both directions: a 500 marked false ends
    // pairing, a 400 marked true does not.
    EXPECT_TRUE(api(500, {}, false).is_terminal_for_pairing());
    EXPECT_FALSE(api(400, {}, true).is_terminal_for_pairing());
    auto no_status = api(0);
    // With neither a status nor a flag, an API error ends pairing.
    no_status.http_status.reset();
    EXPECT_TRUE(no_status.is_terminal_for_pairing());
    auto transfer500 = api(500);
    transfer500.origin = ErrorOrigin::Transfer;
    EXPECT_FALSE(transfer500.is_terminal_for_pairing());
    auto net = AppError::network("x");
    // For network and local errors the origin decides and the flag is ignored: a network failure
    // does not end pairing, a local one does.
    net.retryable = false;
    EXPECT_FALSE(net.is_terminal_for_pairing());
    auto local = AppError::local("x");
    local.retryable = true;
    EXPECT_TRUE(local.is_terminal_for_pairing());
    // message_contains
    EXPECT_TRUE(AppError::local("Disk full").message_contains("k f"));
    EXPECT_FALSE(AppError::local("Disk full").message_contains("disk"));
}

TEST(AppError, WithCodeChangesOnlyTheCode) {
    // Sets code, retryable and retry_after together, so that losing one of them would show in the
    // comparison below.
    auto e = AppError::from_response_parts(ErrorOrigin::Api, 409, "/x", R"({"error":"E","code":"a","retryable":true})", "3");
    auto changed = e.with_code("catalog_changed");
    EXPECT_EQ(changed.code, "catalog_changed");
    // With the code put back, any remaining difference would be a field that with_code altered.
    changed.code = e.code;
    EXPECT_EQ(changed, e);
    EXPECT_EQ(AppError::local("Not connected").with_code("not_connected").origin, ErrorOrigin::Local);
}
