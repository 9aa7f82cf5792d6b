#pragma once
// The Graphics and Saved projects views' commands and their two switches: the switches and the
// restore of skipped graphics change config.json and leave the work to the next sync run; the
// others read what the runs keep, or hand a folder or one graphic to the desktop. Every path
// from the page is resolved inside the graphics folder by graphics::graphic_file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/frame.h"
#include "util/result.h"

namespace commands {

// Creates `folder` with its missing parents, then opens it with the default handler. The texts
// are the sentences' beginnings, followed by the system's error text:
// "{create_failure}{error}" / "{open_failure}{error}". A folder created stays when opening fails.
util::Status<> create_and_open(const std::filesystem::path& folder, std::string_view create_failure,
                               std::string_view open_failure);

// Shows a file selected in the file manager; "Could not show the graphic: {}" when it cannot.
util::Status<> reveal_in_file_manager(const std::filesystem::path& file);

util::Result<Outcome> set_graphics_sync(bool enabled);
util::Result<Outcome> restore_skipped_graphics();
util::Result<Outcome> open_graphics_folder();
util::Result<Outcome> list_graphics();
util::Result<Outcome> graphic_preview(const std::string& path);
util::Result<Outcome> open_graphic(const std::string& path);
util::Result<Outcome> reveal_graphic(const std::string& path);
util::Result<Outcome> open_removed_graphics();

util::Result<Outcome> set_projects_sync(bool enabled);
util::Result<Outcome> list_projects();
util::Result<Outcome> open_projects_folder(const std::optional<std::string>& id);
util::Result<Outcome> open_removed_projects();

}  // namespace commands
