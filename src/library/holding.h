#pragma once
// The holding folders in the data folder ("Removed graphics", "Removed projects"), where what left
// the online library waits a while before it is deleted.
#include <chrono>
#include <filesystem>
#include <string_view>

namespace graphics {

enum class HeldFolders { Kept, Deleted };

// Deletes the entries of `holding` whose modification time is earlier than `limit`: files and
// links (never what a link points to), and folders with everything in them when `folders` is
// Deleted. The holding folder itself is opened without following a link; when it is a link or not
// a folder, nothing is deleted and one warning goes to the log under `log_module`. Every other
// failure (no such folder, an unreadable entry, a failed deletion) is passed over silently.
void prune_older_entries(const std::filesystem::path& holding, std::chrono::system_clock::time_point limit,
                         HeldFolders folders, std::string_view log_module);

}  // namespace graphics
