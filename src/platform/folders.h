#pragma once
// Where the user's synced material and the program's logs live on Linux. Nothing here creates or
// checks a folder.
#include <filesystem>
#include <vector>

#include "util/result.h"

namespace platform {

// CDV_GRAPHICS_DIR when set to valid UTF-8 (used as given, also relative or empty), else the home
// folder's "Cindral"; "The home folder is unavailable." without a home folder.
util::Result<std::filesystem::path> graphics_dir();
// CDV_PROJECTS_DIR likewise, else the home folder's "Cindral Projects".
util::Result<std::filesystem::path> projects_dir();
// CDV_USER_FONT_DIR likewise, else $XDG_DATA_HOME/fonts (when absolute) or ~/.local/share/fonts;
// "The user font directory is unavailable." without a home folder.
util::Result<std::filesystem::path> user_font_dir();
// The folders whose fonts the program never installs over: /usr/share/fonts and
// /usr/local/share/fonts, whether or not they exist. Fonts lie in sub-folders there, so callers
// walk them recursively.
std::vector<std::filesystem::path> system_font_dirs();
// The per-user log folder: $XDG_STATE_HOME (when absolute) or ~/.local/state, then
// "com.cindral.desktop/logs".
util::Result<std::filesystem::path> logs_dir();

}  // namespace platform
