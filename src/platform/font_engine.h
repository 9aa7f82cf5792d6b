#pragma once
// The font libraries of the operating system: FreeType as the TrueType/OpenType parser (faces by
// index, raw name records) and fontconfig as the font engine (fallback names, load check).
//
// Fonts are read from memory or from an open file descriptor through pread(2): FreeType asks only
// for the tables it needs and nothing is mapped (a file truncated under a mapping would kill the
// process with SIGBUS).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace platform {

// Where a font's bytes come from: a buffer, or an open descriptor of `size` bytes (the caller's,
// never closed here).
struct FontSource {
    std::string_view bytes;  // used when fd < 0
    int fd = -1;
    std::uint64_t size = 0;

    static FontSource memory(std::string_view bytes) { return FontSource{bytes, -1, bytes.size()}; }
    static FontSource file(int fd, std::uint64_t size) { return FontSource{{}, fd, size}; }
};

// One record of a face's name table, its string as raw bytes (not decoded).
struct SfntName {
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    std::uint16_t language_id = 0;
    std::uint16_t name_id = 0;
    std::string bytes;
};

// The name records of face `index`, in table order; the parser's error text when the face does
// not open.
util::Result<std::vector<SfntName>> read_face_names(const FontSource& source, long index);

// The names the font engine (fontconfig) reports for face 0.
struct EngineNames {
    std::optional<std::string> family;
    std::optional<std::string> full_name;
    std::optional<std::string> postscript_name;
};
// The engine's error text when it cannot load the font.
util::Result<EngineNames> engine_font_names(const FontSource& source);

// Checks that face 0 of the file loads and that fontconfig can index it; registers nothing
// (fontconfig finds fonts in the user font folder on its own). Any failure:
// "Linux could not load {path}: {description}".
util::Status<> platform_register_font(const std::filesystem::path& path);
// The same check of `bytes`, which are (or are about to be) the file at `path`: no read of the file.
util::Status<> platform_register_font(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
