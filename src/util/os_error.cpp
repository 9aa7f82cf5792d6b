#include "util/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace util {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not live in buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error_text(ec.value());
    }
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace util
