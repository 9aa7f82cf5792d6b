/*
 * Builds the paths of the user's folders and of the logs from the environment. Where a folder has
 * an override variable, that is asked first and the home or XDG look-up runs only without it, so
 * an override works even when the home folder is unknown.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/home.h"
#include "util/product.h"
#include "util/utf8.h"

namespace platform {
namespace {

// The variable's value when it is set and valid UTF-8; otherwise it counts as unset.
std::optional<std::filesystem::path> env_folder(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !util::utf8::valid(v)) return std::nullopt;
    return std::filesystem::path(v);
}

// With HOME=/home/u and no override, "Cindral" gives /home/u/Cindral. An override set to nothing
// still counts as set and gives an empty path.
util::Result<std::filesystem::path> env_or_home(const char* name, const char* in_home) {
    if (auto v = env_folder(name)) return *v;
    auto home = home_dir();
    if (!home) return util::err("The home folder is unavailable.");
    return *home / in_home;
}

}  // namespace

util::Result<std::filesystem::path> graphics_dir() { return env_or_home("CDV_GRAPHICS_DIR", "Cindral"); }

util::Result<std::filesystem::path> projects_dir() { return env_or_home("CDV_PROJECTS_DIR", "Cindral Projects"); }

util::Result<std::filesystem::path> user_font_dir() {
    if (auto v = env_folder("CDV_USER_FONT_DIR")) return *v;
    auto data = xdg_data_home();
    // Replaces the look-up's own error with one about fonts; logs_dir passes its error on
    // unchanged.
    if (!data) return util::err("The user font directory is unavailable.");
    return *data / "fonts";
}

std::vector<std::filesystem::path> system_font_dirs() { return {"/usr/share/fonts", "/usr/local/share/fonts"}; }

util::Result<std::filesystem::path> logs_dir() {
    auto state = xdg_state_home();
    if (!state) return util::err(state.error());
    return *state / product::IDENTIFIER / "logs";
}

}  // namespace platform
