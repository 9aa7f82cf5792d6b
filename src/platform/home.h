#pragma once
// The user's home folder and the XDG base folders derived from it.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace platform {

// $HOME when set and not empty (used as given), else the password database's entry.
util::Result<std::filesystem::path> home_dir();

// $XDG_DATA_HOME when absolute, else the home folder's ".local/share".
util::Result<std::filesystem::path> xdg_data_home();
// $XDG_STATE_HOME when absolute, else the home folder's ".local/state".
util::Result<std::filesystem::path> xdg_state_home();
// $XDG_CONFIG_HOME when absolute, else the home folder's ".config".
util::Result<std::filesystem::path> xdg_config_home();

namespace test_hooks {
// Makes home_dir() answer as if the platform could not tell the home folder (true), or
// restores the real lookup (false).
void set_home_unknown_for_tests(bool unknown);
}  // namespace test_hooks

}  // namespace platform
