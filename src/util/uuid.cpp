/*
 * Makes random UUIDs and reads given ones, both by way of sixteen bytes and one formatter, so
 * either source yields the same spelling. Reading strips an outer wrapper and then takes digits in
 * pairs; it checks the shape, not the version or variant bits.
 */
#include "util/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string to_text(const std::array<std::uint8_t, 16>& b) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0xF];
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
    // asks only for the rest.
    while (got < b.size()) {
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No randomness at all: nothing sensible can go on without unique ids.
            throw std::runtime_error("The system's random source is unavailable.");
        }
        got += static_cast<std::size_t>(n);
    }
    // Sets the version (high half of byte 6) to 4 and the variant (top two bits of byte 8) to
    // binary 10: A7 becomes 47, C5 becomes 85.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return to_text(b);
}

std::optional<std::string> parse_uuid(std::string_view s) {
    if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) {
        s.remove_prefix(9);
    } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, 36);
    }
    bool hyphenated = s.size() == 36;
    if (!hyphenated && s.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (s[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Every group has an even number of digits, so a pair never straddles a hyphen's place; a
        // hyphen anywhere else fails as a digit.
        int hi = hex_value(s[i]), lo = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
        if (hi < 0 || lo < 0 || n >= 16) return std::nullopt;
        b[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    if (n != 16) return std::nullopt;
    return to_text(b);
}

}  // namespace util
