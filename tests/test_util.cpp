/*
 * Checks the util helpers for JSON, RFC 3339 times, UUIDs, UTF-8 and system error text by
 * comparing exact results for fixed inputs. JSON text goes through read_sample, where json::read
 * parses it and hands the root to a callback that builds a Sample; a failure in either stage comes
 * back as an error text in the Result. Most tests walk a table of inputs and print the failing
 * one. They set up no shared state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "util/json.h"
#include "util/os_error.h"
#include "util/time.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace json = util::json;
using namespace std::chrono;

namespace {

// One field of each kind: count keeps its default when the key is absent, note may be absent or
// null, and flag is required, so its initial value does not survive a successful read.
struct Sample {
    std::uint64_t count = 7;
    std::optional<std::string> note;
    bool flag = false;
};

util::Result<Sample> read_sample(std::string_view text) {
    // The callback has no error branches: when an accessor refuses a value, the callback is left
    // at that point and json::read returns the message, not a half-filled Sample.
    return json::read<Sample>(text, [](const json::Field& root) {
        json::Object o(root);
        Sample s;
        if (auto f = o.get("count")) s.count = json::as_count(*f);
        s.note = o.optional("note", json::as_text);
        s.flag = json::as_flag(o.require("flag"));
        return s;
    });
}

}  // namespace

TEST(StrictJson, ReaderTable) {
    struct Case {
        const char* text;
        const char* error;  // substring of the error, or nullptr for success
    };
    // count refuses 1.0 and 1e2, whole as they are, because the spelling decides.
    // 18446744073709551616 is 2^64, one past the largest value. The byte rows are ordinary
    // literals, since a raw string would keep \xff as four characters.
    const Case cases[] = {
        {R"({"flag": true})", nullptr},
        {R"( {"flag": true, "unknownObj": {"a": [1, {"b": null}]}, "u2": [1.5e3], "u3": "x", "u4": -3, "u5": null} )", nullptr},
        {R"({"flag": true, "other": 1, "other": 2})", nullptr},  // repeated unknown key is harmless
        {R"({"flag": true, "note": null})", nullptr},
        {R"({})", "missing field `flag`"},
        {R"({"flag": null})", "invalid type: null, expected a boolean at `flag`"},
        {R"({"flag": true, "count": 1.0})", "floating point"},
        {R"({"flag": true, "count": 1e2})", "floating point"},
        {R"({"flag": true, "count": -1})", "invalid value: integer `-1`"},
        {R"({"flag": true, "count": 18446744073709551616})", "expected an unsigned 64-bit integer at `count`"},
        {R"({"flag": true, "count": "3"})", "invalid type: string \"3\""},
        {R"({"flag": true, "flag": false})", "duplicate field `flag`"},
        {R"({"flag": true} x)", "parse error at line 1"},
        {R"({"flag": true}{})", "parse error"},
        {R"([true])", "invalid type: sequence, expected a map"},
        {"{\"flag\": true, \"note\": \"\xff\"}", "UTF-8"},
        {"\xEF\xBB\xBF{\"flag\": true}", "byte-order mark"},
        {"", "parse error"},
    };
    for (const auto& c : cases) {
        auto r = read_sample(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.text << " -> " << (r.ok() ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
        }
    }
    auto ok = read_sample(R"({"flag": true, "count": 18446744073709551615, "note": "h\u00e9"})");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->count, UINT64_MAX);
    EXPECT_EQ(ok->note, "h\xC3\xA9");
}

TEST(StrictJson, NestedPathsAndDepthLimit) {
    auto r = json::read<int>(R"({"outer": {"list": [1, "x"]}})", [](const json::Field& root) {
        json::Object outer = json::as_object(json::Object(root).require("outer"));
        for (const auto& item : json::as_array(outer.require("list"))) json::as_count32(item);
        return 0;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid type: string \"x\", expected an unsigned 32-bit integer at `outer.list[1]`");

    std::string deep(200, '[');
    // The closing brackets make the text well formed, so its depth of 200 is the sole ground for
    // refusal; 100 levels stay under the limit.
    deep += std::string(200, ']');
    auto d = json::parse(deep);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().find("nesting deeper than 128"), std::string::npos);
    EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(JsonWriters, StatePrettyAndRequestSorted) {
    json::Ordered v;
    v["zeta"] = 1;
    v["alpha"] = nullptr;
    v["list"] = json::Ordered::array();
    v["map"] = json::Ordered::object();
    // Keys go in unsorted at both levels, so the two writers must differ: state_text keeps zeta
    // first and b before a, while request_body sorts within each object.
    v["nested"] = json::Ordered::array({json::Ordered{{"b", "\xC3\xA9"}, {"a", true}}});
    auto text = json::state_text(v);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\n  \"zeta\": 1,\n  \"alpha\": null,\n  \"list\": [],\n  \"map\": {},\n  \"nested\": [\n    {\n"
              "      \"b\": \"\xC3\xA9\",\n      \"a\": true\n    }\n  ]\n}");
    EXPECT_EQ(json::request_body(v), R"({"alpha":null,"list":[],"map":{},"nested":[{"a":true,"b":"é"}],"zeta":1})");

    json::Ordered bad = {{"name", "\xff"}};
    EXPECT_FALSE(json::state_text(bad).ok());
}

TEST(Rfc3339, WritesShortestExactFraction) {
    auto base = sys_days{2024y / March / 5} + 6h + 7min + 8s;
    EXPECT_EQ(util::format_rfc3339(base), "2024-03-05T06:07:08Z");
    EXPECT_EQ(util::format_rfc3339(base + 250ms), "2024-03-05T06:07:08.250Z");
    EXPECT_EQ(util::format_rfc3339(base + 1us), "2024-03-05T06:07:08.000001Z");
    EXPECT_EQ(util::format_rfc3339(base + 5ns), "2024-03-05T06:07:08.000000005Z");
    // Before 1970 the count is negative, so seconds must be rounded down: -1 ns is second -1 plus
    // 999999999 ns.
    EXPECT_EQ(util::format_rfc3339(util::TimePoint{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

TEST(Rfc3339, ReadsAnyOffsetAndRefusesTheRest) {
    auto base = util::TimePoint{sys_days{2024y / March / 5} + 6h + 7min + 8s};
    struct Case {
        const char* text;
        std::optional<util::TimePoint> want;
    };
    // The offset is subtracted to reach UTC: 08:07:08+02:00 is 06:07:08, and 23:37:08-06:30 passes
    // midnight into the next day. Digits after the ninth are cut off.
    const Case cases[] = {
        {"2024-03-05T06:07:08Z", base},
        {"2024-03-05t06:07:08z", base},
        {"2024-03-05T08:07:08+02:00", base},
        {"2024-03-04T23:37:08-06:30", base},
        {"2024-03-05T06:07:08.5Z", base + 500ms},
        {"2024-03-05T06:07:08.1234567891Z", base + 123456789ns},
        {"2024-03-05T06:07:08", std::nullopt},
        {"2024-03-05T06:07:08.Z", std::nullopt},
        {"2024-02-30T06:07:08Z", std::nullopt},
        {"2024-03-05T24:00:00Z", std::nullopt},
        {"2024-03-05T06:07:08+0200", std::nullopt},
        {"2024-03-05T06:07:08Z ", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},  // beyond what nanoseconds since 1970 can hold
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(util::parse_rfc3339(c.text), c.want) << c.text;
    auto now = util::now_utc();
    EXPECT_EQ(util::parse_rfc3339(util::format_rfc3339(now)), now);
}

TEST(Uuid, NewV4AndParse) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = util::new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        // Position 14 opens the third group and holds the version; position 19 opens the fourth,
        // where the variant bits 10 leave 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        EXPECT_EQ(util::parse_uuid(id), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);

    const std::string want = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const char* spelling : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                                 "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        EXPECT_EQ(util::parse_uuid(spelling), want) << spelling;
    }
    for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                            "0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e0"}) {
        EXPECT_EQ(util::parse_uuid(bad), std::nullopt) << bad;
    }
}

TEST(Utf8, ValidateLossyTrim) {
    EXPECT_TRUE(util::utf8::valid("plain \xC3\xA9 \xF0\x9F\x94\xA5"));
    // An overlong slash, the surrogate U+D800, a code point just past U+10FFFF, a sequence cut
    // short and a lone continuation byte.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        EXPECT_FALSE(util::utf8::valid(bad)) << bad;
    }
    // The cut-off pair E2 82 becomes one replacement character, not two. The literal is split
    // because b is a hex digit and would join the escape before it.
    EXPECT_EQ(util::utf8::lossy("a\xE2\x82" "b\xFF"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(util::utf8::trim("\t\xE3\x80\x80 x y\xC2\xA0\n"), "x y");
    EXPECT_EQ(util::utf8::trim("\xFF "), "\xFF");
    EXPECT_TRUE(util::utf8::is_blank(" \xE2\x80\xA8\r"));
    EXPECT_FALSE(util::utf8::is_blank(" \xE2\x80\x8B"));  // zero-width space is not white space
}

TEST(Utf8, LowerIsFullUnicodeAndAsciiLowerOnlyAsciiLetters) {
    EXPECT_EQ(util::utf8::lower("LOGO-1.SVG"), "logo-1.svg");
    EXPECT_EQ(util::utf8::lower("ÉCOLE Ω"), "école ω");
    EXPECT_EQ(util::utf8::lower("İ"), "i\u0307");  // full mapping, one character becomes two
    EXPECT_EQ(util::utf8::lower("BAD\xff"), "bad\uFFFD");
    std::string out = "Kept/";
    // Only the appended part is lowered, so the capital K already in out stays.
    util::utf8::append_lower(out, "ABC É");  // a non-ASCII byte after ASCII ones
    EXPECT_EQ(out, "Kept/abc é");
    EXPECT_EQ(util::utf8::ascii_lower("ÉCOLE Ab\xff"), "École ab\xff");
}

TEST(OsError, Form) {
    EXPECT_EQ(util::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(util::os_error_text(std::make_error_code(std::errc::permission_denied)),
              "Permission denied (os error 13)");
}
