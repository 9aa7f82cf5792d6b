/*
 * Splits an absolute URL into its parts and builds decoding, origin comparison and log text on
 * them. parse first scans the whole text for refused characters and malformed escapes, then cuts
 * the scheme off the front, the fragment and query off the back, and the authority out of what
 * remains. Path, query and fragment stay percent-encoded until a caller decodes them, while scheme
 * and host are stored in lower case so that same_origin can compare them directly.
 */
#include "util/url.h"

#include <fmt/format.h>

namespace util::url {

namespace {

// Plain ASCII comparisons do not depend on the locale, and bytes from 0x80 up match none of these
// tests.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Meaningful only after is_hex has accepted c: 'F' becomes 'f' - 'a' + 10 = 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// c is unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; 0xE9 gives "%E9".
void append_escape(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

// A host name of ASCII letters, digits and "-._~", or an IPv6 literal in brackets.
bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2))
            if (!is_hex(c) && c != ':' && c != '.') return false;
        return true;
    }
    for (char c : host)
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    return true;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return std::nullopt;
}

bool Url::is_web() const { return scheme == "http" || scheme == "https"; }

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

// Decodes in one pass and does not look at its own output again, so "%2541" becomes "%41" and not
// "A". The result can hold any byte, including NUL and "/".
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return std::nullopt;
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!query) return pairs;
    // Splitting comes before decoding, so an escaped "%26" stays part of its value. Empty parts,
    // as in "a=1&&b=2", add no pair; "a=b=c" splits at the first "=" into "a" and "b=c", and "a"
    // alone gets an empty value.
    std::string_view rest = *query;
    while (true) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        if (!part.empty()) {
            auto eq = part.find('=');
            std::string_view key = part.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            // parse() checked every escape, so decoding cannot fail here.
            pairs.emplace_back(percent_decode(key, true).value_or(std::string(key)),
                               percent_decode(value, true).value_or(std::string(value)));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return pairs;
}

// Compares decoded keys, and the first pair wins when a key repeats. A key without a value gives
// an empty string, not nullopt.
std::optional<std::string> Url::query_value(std::string_view key) const {
    for (auto& [k, v] : query_pairs())
        if (k == key) return v;
    return std::nullopt;
}

util::Result<Url> parse(std::string_view text) {
    // The bytes are read as unsigned because a signed char from 0x80 up would be negative and pass
    // for a control character.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return util::err("it holds a control character");
        if (c == ' ') return util::err("it holds a space");
        if (c == '\\') return util::err("it holds a backslash");
    }
    // Every escape must be "%" and two hexadecimal digits.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))
            return util::err("it holds a malformed percent escape");
        i += 2;
    }

    Url url;
    // The first ":" ends the scheme, so "localhost:8080" parses as scheme "localhost" with path
    // "8080"; is_web tells such a result from a web address.
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
        return util::err("it has no scheme");
    for (char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return util::err("it has no scheme");
        url.scheme += lower(c);
    }
    std::string_view rest = text.substr(colon + 1);

    // Fragment, then query, from the end.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    // With the fragment already removed, a "?" inside it cannot start a query. A bare "?" gives an
    // empty query, which differs from no query.
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        std::size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            url.user = std::string(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        std::string_view port;
        // The port follows the last ":" that is not inside an IPv6 literal.
        auto last_colon = authority.rfind(':');
        auto bracket = authority.rfind(']');
        // In "[::1]:8080" the last ":" is at 5, after the bracket at 4, so a port follows. In
        // "[::1]" it is at 2, inside the literal, so there is none.
        if (last_colon != std::string_view::npos && (bracket == std::string_view::npos || last_colon > bracket)) {
            host = authority.substr(0, last_colon);
            port = authority.substr(last_colon + 1);
        }
        if (!host.empty()) {
            if (!valid_host(host)) return util::err("its host is not a valid host name");
            for (char c : host) url.host += lower(c);
        }
        if (!port.empty()) {
            // Limiting the length first keeps value at 99999 or less, so the sum cannot overflow
            // before the range test. Leading zeros count towards the five.
            if (port.size() > 5) return util::err("its port is out of range");
            unsigned value = 0;
            for (char c : port) {
                if (!is_digit(c)) return util::err("its port is not a number");
                value = value * 10 + static_cast<unsigned>(c - '0');
            }
            if (value > 65535) return util::err("its port is out of range");
            // A default port is dropped: 443 is not stored for https but is for http. Other
            // schemes have no default, so their port is kept.
            if (default_port(url.scheme) != std::optional<std::uint16_t>(static_cast<std::uint16_t>(value)))
                url.port = static_cast<std::uint16_t>(value);
        }
        if (url.host.empty() && (url.port || url.user)) return util::err("it has a port or user but no host");
    } else if (url.is_web()) {
        return util::err("it has no host");
    }
    if (url.is_web() && url.host.empty()) return util::err("it has no host");
    url.path = (url.is_web() && rest.empty()) ? std::string(1, '/') : std::string(rest);
    return url;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes. "/" becomes "%2F", which
// keeps the text a single segment.
std::string encode_path_segment(std::string_view text) {
    // "." and ".." are path steps, not names.
    if (text == ".") return std::string("%2E");
    if (text == "..") return std::string("%2E%2E");
    std::string out;
    for (unsigned char c : text) {
        if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

bool same_origin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

std::string loggable(std::string_view text) {
    auto url = parse(text);
    if (!url) return std::string(UNREADABLE_ADDRESS);
    std::string out = url->scheme + ":";
    if (!url->host.empty()) {
        out += "//" + url->host;
        if (url->port) out += fmt::format(":{}", *url->port);
    }
    // parse() let no ASCII control through; the rest could still read as a line break somewhere.
    for (unsigned char c : url->path) {
        // "%" is below 0x80, so escapes already in the path are copied and not escaped twice.
        if (c < 0x80) out += static_cast<char>(c);
        else append_escape(out, c);
    }
    return out;
}

}  // namespace util::url
