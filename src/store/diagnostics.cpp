/*
 * Both public functions end in describe, so a missing name gets the same wording whichever file
 * was asked.
 */
#include "store/diagnostics.h"

#include <optional>

#include <fmt/format.h>

#include "platform/os_release.h"
#include "util/utf8.h"

namespace diagnostics {
namespace {

std::string describe(const std::optional<std::string>& name) {
    std::string version = "unknown version";
    if (name && util::utf8::valid(*name) && !util::utf8::is_blank(*name)) version = util::utf8::trim(*name);
    return fmt::format("Linux {} ({})", version, platform::build_architecture());
}

}  // namespace

std::string os_description_from(const std::filesystem::path& os_release) {
    return describe(platform::os_release_name(os_release));
}

std::string os_description() {
    auto name = platform::os_release_name(platform::OS_RELEASE_PATH);
    // The second file is asked only when the first gives no name; a blank or ill-formed name ends
    // as "unknown version".
    if (!name) name = platform::os_release_name(platform::OS_RELEASE_FALLBACK_PATH);
    return describe(name);
}

}  // namespace diagnostics
