#pragma once
// Diagnostics: the description of the operating system for the start-up log line and the report.
#include <filesystem>
#include <string>

namespace diagnostics {

// "Linux {} ({})": the os-release name (/etc/os-release, else /usr/lib/os-release), trimmed, or
// "unknown version" when there is none or it is not valid UTF-8; then the build's architecture.
// For example "Linux Debian GNU/Linux 12 (bookworm) (x86_64)". Never fails.
std::string os_description();
// The same from one given os-release file.
std::string os_description_from(const std::filesystem::path& os_release);

}  // namespace diagnostics
