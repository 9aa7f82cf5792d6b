// The strict URL reader: what it accepts, what it refuses before a browser could rewrite it,
// and the path-segment encoder used for server ids.
#include <gtest/gtest.h>

#include "account/api.h"
#include "util/url.h"

using util::url::parse;

// Checks the URL reader, the origin comparison, the form of an address used in log lines and the
// encoder for path segments, mostly through tables of text and expected result. parse() either
// gives the separate parts or refuses the whole text; same_origin() works on two parsed addresses,
// while loggable() takes raw text and answers with a fixed phrase when it cannot be read. The last
// test also goes through the API path builders, to show that they encode the ids they are given.
TEST(UrlParse, ReadsEveryPart) {
    auto u = parse("HTTPS://user:pw@Cindral.EXAMPLE:8443/a/B?x=1&y=a%20b+c&flag#Frag");
    ASSERT_TRUE(u.ok()) << u.error();
    // Scheme and host come back in lower case, while path, query and fragment keep their case.
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->user, "user:pw");
    EXPECT_EQ(u->host, "cindral.example");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/a/B");
    EXPECT_EQ(u->fragment, "Frag");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // In the query both %20 and + become a space, and a name without = gets an empty value. A name
    // that is absent gives no value at all, so the two can be told apart.
    EXPECT_EQ(u->query_pairs(), (Pairs{{"x", "1"}, {"y", "a b c"}, {"flag", ""}}));
    EXPECT_EQ(u->query_value("y"), "a b c");
    EXPECT_EQ(u->query_value("z"), std::nullopt);
}

TEST(UrlParse, DefaultPortsAreNoPortAndAnEmptyWebPathIsRoot) {
    struct Case {
        const char* text;
        // Unset both when the text names no port and when it names the scheme's own default. The
        // effective port falls back to that default and stays unset for schemes without one.
        std::optional<std::uint16_t> port;
        std::optional<std::uint16_t> effective;
        const char* path;
    };
    // Port 443 is dropped for https but kept for http, whose default is 80. A colon with nothing
    // after it counts as no port, and without // the whole rest of the text is the path.
    for (const Case& c : std::vector<Case>{{"https://h", std::nullopt, 443, "/"},
                                           {"https://h:443/", std::nullopt, 443, "/"},
                                           {"http://h:80/p", std::nullopt, 80, "/p"},
                                           {"http://h:443/p", 443, 443, "/p"},
                                           {"https://h:/p", std::nullopt, 443, "/p"},
                                           {"https://[::1]:8080/", 8080, 8080, "/"},
                                           {"cindral://pairing/return?id=1", std::nullopt, std::nullopt, "/return"},
                                           {"file:///etc/passwd", std::nullopt, std::nullopt, "/etc/passwd"},
                                           {"javascript:alert(1)", std::nullopt, std::nullopt, "alert(1)"}}) {
        SCOPED_TRACE(c.text);
        auto u = parse(c.text);
        ASSERT_TRUE(u.ok()) << u.error();
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->port_or_default(), c.effective);
        EXPECT_EQ(u->path, c.path);
    }
}

TEST(UrlParse, RefusesWhatABrowserWouldRewrite) {
    // The ports fail in different ways: 65536 is one more than 16 bits can hold, 12a is not a
    // number, and 0000080000 is 80000 after its zeros. A percent sign needs two hex digits, so %4
    // and %zz are refused.
    for (const char* text : {"", "/pair", "cindral.example/pair", "://x", "1http://x", "https://cindral.example\\@evil",
                             "https://cindral.example/a b", " https://cindral.example/", "https://cindral.example/\t",
                             "https://cindral.example/\x7f", "https://cindral.example/%zz", "https://cindral.example/%4",
                             "https:cindral.example", "https:///path", "https://", "http://h:65536/", "http://h:12a/",
                             "http://h:0000080000/", "https://cindr\xc3\xa4l.example/", "https://ex ample/",
                             "https://:443/", "https://h_o%st/", "https://[zz]/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text).ok());
    }
}

TEST(UrlOrigin, ComparesSchemeHostAndEffectivePort) {
    // Both results are used without a check, so each address given here has to be one that parse()
    // accepts.
    auto same = [](const char* a, const char* b) { return util::url::same_origin(*parse(a), *parse(b)); };
    EXPECT_TRUE(same("https://cindral.example/x?q#f", "https://CINDRAL.example"));
    EXPECT_TRUE(same("https://cindral.example:443/", "https://cindral.example"));
    EXPECT_TRUE(same("https://a@cindral.example/", "https://cindral.example"));
    EXPECT_FALSE(same("http://cindral.example/", "https://cindral.example"));
    EXPECT_FALSE(same("https://cindral.example:8443/", "https://cindral.example"));
    // Everything before the @ is the user part, so the host here is evil.example. The next line
    // shows that a shared beginning of the host name is not enough either.
    EXPECT_FALSE(same("https://cindral.example@evil.example/", "https://cindral.example"));
    EXPECT_FALSE(same("https://cindral.example.evil.example/", "https://cindral.example"));
}

// What a log line may show of an address: no user part, query or fragment, and nothing that
// could start a line of its own.
TEST(UrlLoggable, KeepsOnlySchemeHostPortAndPath) {
    const std::string unreadable(util::url::UNREADABLE_ADDRESS);
    // A default port disappears and an empty path becomes /. The bytes C3 A9 are written as
    // %C3%A9, and %0A stays in its encoded form, so neither can break the line. A raw line break,
    // space or backslash makes the text unreadable, and then none of it is shown.
    for (const auto& [text, logged] : std::vector<std::pair<std::string, std::string>>{
             {"https://user:pw@cindral.example/a/b", "https://cindral.example/a/b"},
             {"https://cindral.example:8443/blob?sig=s3cret&exp=1#frag", "https://cindral.example:8443/blob"},
             {"HTTP://Cindral.Example:80", "http://cindral.example/"},
             {"http://[::1]:8080/p#f", "http://[::1]:8080/p"},
             {"https://cindral.example/caf\xc3\xa9", "https://cindral.example/caf%C3%A9"},
             {"https://cindral.example/a%0Ab", "https://cindral.example/a%0Ab"},
             {"javascript:alert(1)", "javascript:alert(1)"},
             {"https://cindral.example/x\n2026-01-01T00:00:00Z INFO forged", unreadable},
             {"https://cindral.example/x\r", unreadable},
             {"https://cindral.example\\@evil.example/", unreadable},
             {"https://user:pw@cindral.example/a b", unreadable},
             {"/desktop/connect?code=1", unreadable},
             {"", unreadable}}) {
        EXPECT_EQ(util::url::loggable(text), logged) << text;
    }
}

TEST(UrlSegment, KeepsAnIdInsideItsSegment) {
    EXPECT_EQ(util::url::encode_path_segment("0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11"),
              "0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11");
    // The slashes, the question mark and the hash are encoded, so the id cannot end its segment.
    // The dots stay as they are here, because they are only part of a longer segment.
    EXPECT_EQ(util::url::encode_path_segment("../devices/x?y#z"), "..%2Fdevices%2Fx%3Fy%23z");
    // A segment that is exactly .. or . has its dots encoded, unlike dots within a longer id.
    EXPECT_EQ(util::url::encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(util::url::encode_path_segment("."), "%2E");
    // A space becomes %20, not +, and the byte FF is encoded by itself although it is not valid
    // UTF-8.
    EXPECT_EQ(util::url::encode_path_segment("a b\xff"), "a%20b%FF");
    EXPECT_EQ(api::paths::font("../../devices/me"), "/api/sync/v1/fonts/..%2F..%2Fdevices%2Fme");
    EXPECT_EQ(api::paths::font(".."), "/api/sync/v1/fonts/%2E%2E");
    // Only the id is encoded; the slash before download belongs to the route and stays.
    EXPECT_EQ(api::paths::font_download("a/b"), "/api/sync/v1/fonts/a%2Fb/download");
}
