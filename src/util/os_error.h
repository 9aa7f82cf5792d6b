#pragma once
// Texts of operating-system errors in the one form the program shows them:
// "{description} (os error {number})", for example "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace util {

std::string os_error_text(int errnum);
// For std::filesystem and other std::error_code results (system or generic category).
std::string os_error_text(const std::error_code& ec);
// For the current errno; read it right after the failing call.
std::string last_os_error_text();

}  // namespace util
