#pragma once
// Desktop Entry files of our own: the Exec line quoted by the Desktop Entry rules, parsed back as
// a launcher would, and the per-user autostart entry that starts the program at login.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace platform::desktop_entry {

// The file name of our entries ("com.cindral.desktop.desktop").
std::string file_name();

// The value of an Exec key that runs exactly `args` (program path first): each argument quoted
// when it holds a reserved character, "%" doubled, then escaped as a string value (so a
// backslash inside quotes is written as four, a dollar sign as "\\$").
std::string exec_value(const std::vector<std::string>& args);

// The arguments a launcher runs for an Exec value: the string-value escapes undone, "%%" made
// "%", then the quoting undone. A field code (%f, %u, ...) is kept as it stands. Error: a
// sentence for an unterminated quote, a reserved character outside quotes, or a bad escape.
util::Result<std::vector<std::string>> parse_exec_value(std::string_view value);

// The [Desktop Entry] group's keys of a file's text, values still escaped; a key given twice
// keeps the first. Error when the text has no [Desktop Entry] group.
struct Entry {
    std::vector<std::pair<std::string, std::string>> keys;
    std::optional<std::string> get(std::string_view key) const;
};
util::Result<Entry> parse(std::string_view text);

// The autostart entry's text for a program path: Type=Application, Name, Exec with the path
// and "--hidden", X-GNOME-Autostart-enabled=true.
std::string autostart_text(const std::filesystem::path& program);

// $XDG_CONFIG_HOME/autostart (when absolute) or ~/.config/autostart, then file_name().
util::Result<std::filesystem::path> autostart_path();

// Writes `text` to `file` unless it already holds exactly that: a temporary file beside it
// (mode 0600), flushed, renamed over it; the folder is created when missing. Error: a sentence
// naming the file and the cause.
util::Status<std::string> write_if_changed(const std::filesystem::path& file, std::string_view text);

// Removes `file`; a file that is already gone is success.
util::Status<std::string> remove(const std::filesystem::path& file);

// Whether `file` is an autostart entry that a session would start: readable, with a
// [Desktop Entry] group and an Exec key, and neither Hidden=true nor
// X-GNOME-Autostart-enabled=false. A missing file is false; an unreadable one is an error.
util::Result<bool> autostart_enabled(const std::filesystem::path& file);

}  // namespace platform::desktop_entry
