#pragma once
// UTF-8 text helpers. Texts are std::string holding UTF-8 bytes; these check and repair them.
#include <string>
#include <string_view>

namespace util::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid(std::string_view bytes);

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void append(std::string& out, char32_t cp);

// The bytes with every ill-formed sequence replaced by U+FFFD (one per maximal bad subpart).
std::string lossy(std::string_view bytes);

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);

// The text without leading and trailing Unicode white space. Ill-formed bytes are not space.
std::string_view trim(std::string_view text);

// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

// Full Unicode lower case in the root locale (ICU), ill-formed bytes first replaced as by lossy:
// the one form in which names are compared. ASCII text takes a fast path of the same result.
std::string lower(std::string_view text);
// Appends lower(text) to `out`, without a string of its own for ASCII text.
void append_lower(std::string& out, std::string_view text);
// Only the letters A to Z lower-cased; every other byte kept.
std::string ascii_lower(std::string text);

// The longest start of the text of at most `max_bytes` bytes that splits no character (of
// well-formed UTF-8 text).
std::string_view prefix(std::string_view text, std::size_t max_bytes);

}  // namespace util::utf8
