#pragma once
// The operating system's font engine (FreeType, as fontconfig uses it): a load check for a font
// file the program placed in the user font folder.
#include <filesystem>

#include "util/result.h"

namespace platform {

// Checks that face 0 of the file loads and that fontconfig can index it; registers nothing
// (fontconfig finds fonts in the user font folder on its own). Any failure:
// "Linux could not load {path}: {description}".
util::Status<> platform_register_font(const std::filesystem::path& path);

}  // namespace platform
