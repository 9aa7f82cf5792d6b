// Reading the api module's reply records: each record's keys, types, optional keys and the
// strict rules (one value, an object, no known key twice).
#include <gtest/gtest.h>

#include "account/api.h"

namespace {

// The storage limit is spelled storageMB here, and its 5 is what the manifest test reads back as
// storage_mb.
constexpr const char* ENT = R"({"tier":"pro","maxFonts":100,"maxDesktopDevices":3,"maxFontFileBytes":1000,"storageMB":5})";
// The id is in upper case while the tests expect it back in lower case, so comparing it also shows
// that ids are normalised on reading.
constexpr const char* FONT = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","sha256":"ab","fileName":"A.ttf","sizeBytes":7})";

// The tail is pasted in raw after the entitlements, so it brings its own leading comma. For
// example, a tail of ,"snapshot":"s" adds one more key to the object.
std::string page(const std::string& fonts, const std::string& tail) {
    return std::string(R"({"fonts":)") + fonts + R"(,"entitlements":)" + ENT + tail + "}";
}

// T cannot be deduced from the arguments, so each call names the record. Only ok() is compared: a
// false case shows that the body is refused, not which rule refused it, so a bad body should break
// one rule at a time.
template <class T>
void expect_reads(const std::vector<std::pair<std::string, bool>>& cases) {
    for (const auto& [body, readable] : cases) EXPECT_EQ(T::read(body).ok(), readable) << body;
}

}  // namespace

TEST(ApiRecords, FontManifestPage) {
    // The unknown key extra, with nested values, is skipped without an error, and a null
    // nextCursor reads as an empty optional.
    auto r = api::FontManifestResponse::read(page(std::string("[") + FONT + "]", R"(,"snapshot":"s1","nextCursor":null,"complete":true,"extra":[1,{}])"));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->fonts.size(), 1u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(r->fonts[0], (api::RemoteFont{"0f8fad5b-d9cb-469f-a165-70867728950e", "ab", "A.ttf", 7}));
    EXPECT_EQ(r->entitlements.tier, "pro");
    EXPECT_EQ(r->entitlements.storage_mb, 5u);
    EXPECT_EQ(r->snapshot, "s1");
    EXPECT_FALSE(r->next_cursor);
    EXPECT_TRUE(r->complete);

    // The size goes in unquoted, so the caller also picks its JSON type: 1.5 is a fraction, while
    // "7" with its quotes is a string.
    auto font_with_size = [](const std::string& size) {
        return R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","sha256":"ab","fileName":"A.ttf","sizeBytes":)" + size + "}]";
    };
    // Sizes are unsigned 64-bit: 18446744073709551615 is 2^64-1 and reads, while -1, 1.5 and a
    // quoted 7 do not. In the trailing text case the tail closes the object itself, so the brace
    // added by page() completes a second object, giving {...} {}.
    expect_reads<api::FontManifestResponse>({
        {page("[]", R"(,"snapshot":"s","complete":false)"), true},                       // no nextCursor
        {page("[]", R"(,"snapshot":"s","nextCursor":"0f8fad5b-d9cb-469f-a165-70867728950e","complete":true)"), true},
        {page("[]", R"(,"snapshot":"s")"), false},                                        // no complete
        {page("[]", R"(,"snapshot":null,"complete":true)"), false},
        {page("[]", R"(,"snapshot":"s","nextCursor":"page-2","complete":true)"), false},  // not a UUID
        {page(font_with_size("18446744073709551615"), R"(,"snapshot":"s","complete":true)"), true},
        {page(font_with_size("-1"), R"(,"snapshot":"s","complete":true)"), false},
        {page(font_with_size("1.5"), R"(,"snapshot":"s","complete":true)"), false},
        {page(font_with_size("\"7\""), R"(,"snapshot":"s","complete":true)"), false},
        {page("[]", R"(,"snapshot":"s","complete":true,"complete":true)"), false},        // a key twice
        {page("[]", R"(,"snapshot":"s","complete":true} {)"), false},                     // trailing text
        {page("[]", R"(,"snapshot":5,"complete":true)"), false},
        {"[]", false},
    });
}

TEST(ApiRecords, EntitlementsInsideReplies) {
    auto with = [](const std::string& ent) {
        return std::string(R"({"status":"approved","entitlements":)") + ent + "}";
    };
    // This reply spells the key storageMb, which fills the same field as storageMB.
    auto lower = api::PairingClaimResponse::read(
        with(R"({"tier":"free","maxFonts":1,"maxDesktopDevices":1,"maxFontFileBytes":2,"storageMb":9})"));
    ASSERT_TRUE(lower.ok());
    EXPECT_EQ(lower->entitlements->storage_mb, 9u);
    // One of the two storage spellings is required. Both together count as one key given twice,
    // even with equal values. A null for the whole object reads as no entitlements.
    expect_reads<api::PairingClaimResponse>({
        {with(R"({"tier":"free","maxFonts":1,"maxDesktopDevices":1,"maxFontFileBytes":2})"), false},
        {with(R"({"tier":"free","maxFonts":1,"maxDesktopDevices":1,"maxFontFileBytes":2,"storageMB":1,"storageMb":1})"), false},
        {with(R"({"tier":"free","maxFonts":-1,"maxDesktopDevices":1,"maxFontFileBytes":2,"storageMB":1})"), false},
        {with("null"), true},
    });
}

TEST(ApiRecords, PairingReplies) {
    auto start = api::PairingStartResponse::read(
        R"({"pairingId":"0f8fad5b-d9cb-469f-a165-70867728950e","code":"AB12","secret":"s","verificationUrl":"https://c.example/p","expiresAt":"2030-01-01T12:00:00+02:00"})");
    ASSERT_TRUE(start.ok()) << start.error();
    // The offset is applied on reading: 12:00 at +02:00 is 10:00 in UTC.
    EXPECT_EQ(util::format_rfc3339(start->expires_at), "2030-01-01T10:00:00Z");
    // Each body breaks one rule: a time without an offset, no secret, and a pairing id that is not
    // a UUID.
    expect_reads<api::PairingStartResponse>({
        {R"({"pairingId":"0f8fad5b-d9cb-469f-a165-70867728950e","code":"AB12","secret":"s","verificationUrl":"u","expiresAt":"2030-01-01T12:00:00"})", false},
        {R"({"pairingId":"0f8fad5b-d9cb-469f-a165-70867728950e","code":"AB12","verificationUrl":"u","expiresAt":"2030-01-01T12:00:00Z"})", false},
        {R"({"pairingId":"nope","code":"AB12","secret":"s","verificationUrl":"u","expiresAt":"2030-01-01T12:00:00Z"})", false},
    });

    // Only status is required; the other fields stay empty when their keys are absent.
    auto bare = api::PairingClaimResponse::read(R"({"status":"approved"})");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->status, "approved");
    EXPECT_FALSE(bare->token);
    EXPECT_FALSE(bare->device_id);
    EXPECT_FALSE(bare->entitlements);
    auto full = api::PairingClaimResponse::read(
        R"({"status":"approved","token":"t","deviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","entitlements":null})");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->device_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // Being optional does not relax the type: a token or deviceId that is present must still be a
    // string, and the latter a UUID.
    expect_reads<api::PairingClaimResponse>({
        {R"({"token":"t"})", false},
        {R"({"status":"approved","deviceId":"7"})", false},
        {R"({"status":"approved","token":5})", false},
    });
}

TEST(ApiRecords, RegisterAndDownloadReplies) {
    // With no upload needed, the reply may leave out the address and the headers.
    auto skip = api::RegisterFontResponse::read(std::string(R"({"font":)") + FONT + R"(,"uploadRequired":false})");
    ASSERT_TRUE(skip.ok()) << skip.error();
    EXPECT_FALSE(skip->upload_required);
    EXPECT_FALSE(skip->upload_url);
    EXPECT_FALSE(skip->upload_headers);

    auto upload = api::RegisterFontResponse::read(std::string(R"({"font":)") + FONT +
                                                  R"(,"uploadRequired":true,"uploadUrl":"https://s/u","uploadProtocol":"write-once-v1","uploadHeaders":{"If-None-Match":"*","x-amz":"1"}})");
    ASSERT_TRUE(upload.ok()) << upload.error();
    EXPECT_EQ(upload->upload_url, "https://s/u");
    EXPECT_EQ(upload->upload_protocol, "write-once-v1");
    EXPECT_EQ(upload->upload_headers->at("If-None-Match"), "*");
    // Header names are free, but their values must be strings and no name may come twice, so the
    // rule against repeated keys holds inside this map too.
    expect_reads<api::RegisterFontResponse>({
        {std::string(R"({"font":)") + FONT + R"(,"uploadRequired":true,"uploadHeaders":{"If-None-Match":1}})", false},
        {std::string(R"({"font":)") + FONT + R"(,"uploadRequired":true,"uploadHeaders":{"a":"1","a":"2"}})", false},
        {std::string(R"({"font":)") + FONT + R"(,"uploadRequired":"yes"})", false},
        {R"({"uploadRequired":false})", false},
    });

    // A null downloadUrl is refused like a missing one, unlike nextCursor or entitlements, where
    // null means absent.
    expect_reads<api::DownloadResponse>({
        {R"({"downloadUrl":"https://s/d","expires":3,"headers":{}})", true},
        {R"({"downloadUrl":null})", false},
        {R"({})", false},
    });
    // AnyJson drops the rule that the body is an object, but still wants exactly one value: empty
    // text and two values both fail.
    expect_reads<api::AnyJson>({{"null", true}, {"[1]", true}, {"", false}, {"{} {}", false}});
}
