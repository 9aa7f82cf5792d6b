#pragma once
// UUID texts: always kept as 36 lower-case characters, 8-4-4-4-12 hexadecimal digits with hyphens.
// Sorting these texts byte by byte sorts the UUIDs.
#include <optional>
#include <string>
#include <string_view>

namespace util {

// A new random (version 4) UUID from the kernel's random source.
std::string new_uuid_v4();

// Reads a UUID in any standard spelling (hyphenated, 32 digits without hyphens, in braces, or
// prefixed "urn:uuid:"; either letter case) and returns its lower-case hyphenated text.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace util
