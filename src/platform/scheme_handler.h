#pragma once
// Our URL scheme's handler: a per-user desktop entry whose MimeType names
// x-scheme-handler/<scheme>, made the default handler with xdg-mime. Links then reach the
// program as an argument of a new launch (handed to the running instance).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform::scheme_handler {

// What a finished command gave.
struct CommandOutput {
    int status = 0;   // exit status; 128 + signal when a signal ended it
    std::string out;  // standard output (at most 64 KiB kept)
};

// Runs `argv` (argv[0] looked up in PATH) with an argument vector, never through a shell;
// standard input and error are /dev/null. A command still running after `timeout` is killed.
// Error: a sentence when it cannot be started or was killed.
util::Result<CommandOutput> run_command(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The entry's text: Exec runs exactly `program` with the link ("%u"), MimeType names the scheme.
std::string entry_text(const std::filesystem::path& program, std::string_view scheme);

struct Registration {
    std::filesystem::path program;
    std::string scheme;
    std::filesystem::path data_home;                     // $XDG_DATA_HOME or ~/.local/share
    std::filesystem::path config_home;                   // $XDG_CONFIG_HOME or ~/.config
    std::vector<std::string> desktops;                   // $XDG_CURRENT_DESKTOP, lower-cased
    std::vector<std::filesystem::path> system_data_dirs;  // $XDG_DATA_DIRS or /usr/local/share:/usr/share
    // Runs xdg-mime; `run_command` in production.
    std::function<util::Result<CommandOutput>(const std::vector<std::string>&)> run;
};

// The folders of a registration from the environment (data home and system data folders).
util::Result<Registration> registration_for(const std::filesystem::path& program, std::string_view scheme);

struct Registered {
    bool system_entry = false;  // an entry of that name is installed system-wide: left to it
    bool wrote_entry = false;   // the per-user entry was missing or different
    bool set_default = false;   // xdg-mime named another handler (or none) and was told ours
};

// The handler the user's own lists name first for `mime`, read as xdg-mime reads them: in
// config_home, "{desktop}-mimeapps.list" for each desktop, then "mimeapps.list"; the first list
// with a default for the type decides. None when no list names one.
std::optional<std::string> user_default(const Registration& registration, std::string_view mime);

// Idempotent: writes the entry only when its content differs, asks xdg-mime to make it the
// default only when the current default is another, and does nothing at all when a system-wide
// entry of that name exists. An unchanged entry that the user's own lists already name as the
// default runs no command (xdg-mime is a script of many processes, and this runs at every start).
// Error: a sentence naming the step that failed.
util::Result<Registered> register_handler(const Registration& registration);

}  // namespace platform::scheme_handler
