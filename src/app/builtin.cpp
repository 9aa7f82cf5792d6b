/*
 * Hands out the version and the updater key, and stops the build when CINDRAL_VERSION is not three
 * runs of digits joined by dots.
 */
#include "app/builtin.h"

#include "util/product.h"

namespace builtin {

namespace {
// The version must be a plain semantic version "major.minor.patch".
constexpr bool is_semver(std::string_view v) {
    int parts = 0;
    std::size_t digits = 0;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    // Dots are counted, so "1.2.3" ends with parts 2 and digits 1, while "1.2." fails with digits
    // 0.
    return digits > 0 && parts == 2;
}
static_assert(is_semver(CINDRAL_VERSION), "the project version must be major.minor.patch");
}  // namespace

std::string_view version() { return product::version(); }
std::string_view updater_public_key() { return CINDRAL_UPDATER_PUBLIC_KEY; }

}  // namespace builtin
