/*
 * Checks, repairs, trims, cuts and lower-cases byte strings as UTF-8. One strict decoder judges
 * what is well formed: validation, repair and trimming step through the text by the length it
 * reports, so they agree on where an ill-formed run ends. Lower-casing of non-ASCII text goes
 * through the repair before ICU sees it. Nothing is kept between calls; trimmed and cut texts are
 * views into the caller's bytes and live no longer than those.
 */
#include "util/utf8.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace util::utf8 {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one code point at `i`; on an ill-formed sequence returns kBad and sets `len` to the
// length of its maximal subpart (at least 1), as the Unicode standard's replacement practice asks.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    // The caller must pass `i` below s.size(); only the bytes after this one are checked against
    // the end.
    std::uint8_t b0 = byte(i);
    len = 1;
    if (b0 < 0x80) return b0;
    int need;
    char32_t cp;
    // Bounds for the second byte, narrowed below: after E0 a byte under A0 would be overlong,
    // after ED one over 9F a surrogate, after F0 one under 90 overlong, after F4 one over 8F past
    // U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return kBad;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return kBad;
        std::uint8_t b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kBad;
        cp = (cp << 6) | (b & 0x3F);
        // Counts accepted bytes only, so the byte that failed is decoded afresh: E2 82 41 gives
        // kBad with `len` 2, and 41 is then read as "A".
        len = k + 1;
    }
    return cp;
}

}  // namespace

bool valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        if (decode(bytes, i, len) == kBad) return false;
        i += len;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len;
        if (decode(bytes, i, len) == kBad) {
            // Three bytes may stand for a single bad one, so the result can outgrow the
            // reservation.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(i, len));
        }
        i += len;
    }
    return out;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len;
        char32_t c = decode(text, start, len);
        if (c == kBad || !is_space(c)) break;
        start += len;
    }
    // Walk forwards to find where the trailing run of space begins: UTF-8 is not safely
    // decodable backwards once ill-formed bytes are allowed.
    std::size_t end = start, i = start;
    while (i < text.size()) {
        std::size_t len;
        char32_t c = decode(text, i, len);
        i += len;
        // Ill-formed bytes count as text here. For "a b " the end moves to 1, then 3, and the last
        // space leaves it there.
        if (c == kBad || !is_space(c)) end = i;
    }
    return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string_view prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. For 61 C3 A9 and a limit of 2 it moves back to 1.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void append_lower(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Drops the letters appended so far but keeps what `out` held before, because ICU
            // converts the whole text: a letter's lower case can depend on its neighbours.
            out.resize(start);
            const std::string valid = lossy(text);
            icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
            u.toLower(icu::Locale::getRoot());
            u.toUTF8String(out);
            return;
        }
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
}

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_lower(out, text);
    return out;
}

}  // namespace util::utf8
