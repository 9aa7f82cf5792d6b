#pragma once
// A small strict reader of absolute URLs: scheme, host, port, path, query pairs and fragment.
//
// Stricter than a browser on purpose: what it refuses, nothing downstream has to second-guess.
//  - no control character, space or backslash anywhere (a browser would strip or rewrite them,
//    which is how "https://good\@evil" reaches evil);
//  - a scheme is required ("/path" and "example.com" are refused);
//  - http and https need "//" and a host; hosts are ASCII letters, digits, "-", ".", "_", "~"
//    (or a bracketed IPv6 literal), lower-cased;
//  - ports are decimal, at most 65535; the scheme's default port is stored as no port;
//  - every "%" starts two hexadecimal digits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace util::url {

struct Url {
    std::string scheme;                 // lower-cased, without ":"
    std::optional<std::string> user;    // user name and password as written, before "@"
    std::string host;                   // lower-cased; empty when the URL has none
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;                   // as written ("/" for an empty http(s) path)
    std::optional<std::string> query;   // as written, without "?"
    std::optional<std::string> fragment;  // as written, without "#"

    // The query split at "&" and "=", each part percent-decoded with "+" as a space, in order.
    std::vector<std::pair<std::string, std::string>> query_pairs() const;
    // The first value of `key` in the query.
    std::optional<std::string> query_value(std::string_view key) const;
    // The port, else the scheme's default (443 for https, 80 for http), else none.
    std::optional<std::uint16_t> port_or_default() const;
    // http or https.
    bool is_web() const;
};

// 443 for https, 80 for http, none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL by the rules above; the error names what was wrong.
util::Result<Url> parse(std::string_view text);

// Decodes "%XX" escapes (and "+" as a space when `plus_is_space`); none for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// Encodes `text` as one path segment: everything but ASCII letters, digits and "-._~" becomes
// "%XX", so "/" and ".." cannot reach another path.
std::string encode_path_segment(std::string_view text);

// Whether two URLs name the same origin: scheme, host and port (default ports filled in).
bool same_origin(const Url& a, const Url& b);

// What a log line shows of an address in place of one that does not parse.
inline constexpr std::string_view UNREADABLE_ADDRESS = "<invalid URL>";

// `text` for a log line: scheme, host, port and path only, never the user part, query or fragment
// (where passwords, signatures and cursors travel); bytes outside ASCII are percent-encoded. Text
// that does not parse (a control character, say) becomes UNREADABLE_ADDRESS, so an address a
// server handed out cannot write lines of its own into the log.
std::string loggable(std::string_view text);

}  // namespace util::url
