#pragma once
// Naming rules for synced files: how names from the service (graphic names, collection paths,
// project titles, project file names, machine names) become file and folder names here, and how
// local folders become collections again. A relative path is a text with "/" between its pieces;
// it becomes an operating-system path only through to_path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace graphics {

// Longest name a piece keeps, in characters and in bytes: the byte limit leaves room under the
// 255-byte file-name limit for a " (n)" number and an extension, also for CJK or emoji names.
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxNameBytes = 200;

// One path piece (never "/", never empty, never "." or "..") from a name: control characters and
// "*/:<>?\| become "_", white space is trimmed, trailing dots and spaces go, the name is cut to
// 120 characters and 200 bytes at a character boundary, a leading "." becomes "_" and reserved
// device names (CON, PRN, AUX, NUL, COM0-9, LPT0-9) get a leading "_". An empty result becomes
// the fallback. Ill-formed UTF-8 is replaced by U+FFFD first.
std::string safe_component(std::string_view name, std::string_view fallback);

// A collection ("a/b/c") as a relative folder path: every piece made safe with the fallback
// "Folder", empty pieces included, so the result has as many pieces as the collection.
std::string folder_path(std::string_view collection);

// Where an online graphic goes: "{name}.svg" at the top for the collection "My Uploads" (exact
// case), else under folder_path(collection). An empty name becomes "Untitled".
std::string desired_rel(std::string_view name, std::string_view collection);
template <class Graphic>
std::string desired_rel(const Graphic& graphic) {
    return desired_rel(graphic.name, graphic.collection);
}

// The collection of a local file from its folder (the part of its relative path before the last
// "/", absent at the top level): "My Uploads" without a folder, the collection the known map holds
// for the lower-cased folder, or the folder text itself.
std::string collection_for(const std::optional<std::string>& folder,
                           const std::map<std::string, std::string>& known);

// The last piece of a relative path without a final ".svg" (any ASCII case).
std::string stem_of(std::string_view path);

// root followed by each "/"-separated piece of the relative path. No check: pass only paths built
// by the functions above or checked with util::split_relative.
std::filesystem::path to_path(const std::filesystem::path& root, std::string_view path);

// The first name that is_free accepts among candidate(n) for n = first .. 9999, then among
// candidate(r) for random 64-bit r. Every name returned was checked; nothing when 1,000 random
// draws in a row are all taken.
std::optional<std::string> first_free_numbered(std::uint64_t first,
                                               const std::function<std::string(std::uint64_t)>& candidate,
                                               const std::function<bool(const std::string&)>& is_free);

// The n-th numbered form of a relative path: "{stem} ({n}){extension}" behind the folder prefix
// (everything up to the last "/"); the extension starts at the last "." of the last piece unless
// that is its first character. "Sign.svg" -> "Sign (2).svg", "Bench 1.5" -> "Bench 1 (2).5".
std::string numbered_name(std::string_view rel, std::uint64_t n);

}  // namespace graphics
