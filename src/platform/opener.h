#pragma once
// Opening a web address, a file or a folder with the desktop's default handler, and showing a
// file in the file manager. Each call takes one address or path as a single argument; no shell
// and no command line is ever built from it.
//
// The process uses GIO's default handler; tests install an opener that records instead.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace platform {

// What the desktop does; each returns the system's error text on failure.
struct Opener {
    std::function<util::Status<>(const std::string& uri)> open_uri;
    // Shows the file selected in the file manager.
    std::function<util::Status<>(const std::filesystem::path& file)> reveal;
};

// GIO's default handler, and the file manager's ShowItems over D-Bus with the parent folder
// opened when no file manager answers.
Opener desktop_opener();

// Replaces the process's opener (tests); desktop_opener() restores it.
void use_opener(Opener opener);

// Opens an address ("https://...", "file://...") with its default handler.
util::Status<> open_uri(const std::string& uri);
// Opens a file or folder with its default handler. Paths need not be valid UTF-8.
util::Status<> open_path(const std::filesystem::path& path);
// Shows a file in the file manager, or opens its folder.
util::Status<> reveal(const std::filesystem::path& file);

// Shows `file` with `show_items` (given its file: URI; false when no file manager answered), else
// opens the folder it is in with `open_uri`.
util::Status<> reveal_with(const std::filesystem::path& file,
                           const std::function<bool(const std::string& uri)>& show_items,
                           const std::function<util::Status<>(const std::string& uri)>& open_uri);

// The file: URI of an absolute path, its bytes percent-encoded as needed.
util::Result<std::string> file_uri(const std::filesystem::path& path);

}  // namespace platform
