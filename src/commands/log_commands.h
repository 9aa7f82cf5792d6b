#pragma once
// The support controls of the settings view: the diagnostics report for the clipboard and the
// log folder in the file manager.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "commands/frame.h"
#include "util/result.h"

namespace commands {

inline constexpr std::string_view NO_LOG_FOLDER = "The log folder is not available.";

// Where the shell writes its log files: platform::logs_dir(), none when there is no home folder.
// Tests replace it; an empty function restores the shell's folder.
void use_log_folder(std::function<std::optional<std::filesystem::path>()> folder);
std::optional<std::filesystem::path> log_folder();

util::Result<Outcome> diagnostics_text();
util::Result<Outcome> open_logs_folder();

}  // namespace commands
