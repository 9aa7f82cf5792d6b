#pragma once
// The operating system's own name for itself, from os-release(5).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* OS_RELEASE_PATH = "/etc/os-release";
inline constexpr const char* OS_RELEASE_FALLBACK_PATH = "/usr/lib/os-release";

// PRETTY_NAME when present and not empty, else NAME and VERSION_ID joined by a blank (whichever
// are present); none when the file cannot be read or names neither. The bytes are as written.
std::optional<std::string> os_release_name(const std::filesystem::path& path);

// The processor architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view build_architecture();

}  // namespace platform
