/*
 * Finds the home folder and derives the XDG base folders from it. The three XDG functions ask
 * home_dir first and return its error, so without a home folder they fail even when their variable
 * holds an absolute path. Nothing is cached but the test flag: each call reads the environment
 * again.
 */
#include "platform/home.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

const char* const kHomeUnavailable = "The home folder is unavailable.";

std::atomic<bool> g_home_unknown{false};

// A relative or empty value counts as unset: "data" in XDG_DATA_HOME still gives ~/.local/share.
std::filesystem::path xdg_or(const char* var, const std::filesystem::path& home, const char* fallback) {
    const char* v = std::getenv(var);
    if (v != nullptr) {
        std::filesystem::path p(v);
        if (p.is_absolute()) return p;
    }
    return home / fallback;
}

}  // namespace

util::Result<std::filesystem::path> home_dir() {
    if (g_home_unknown.load()) return util::err(kHomeUnavailable);
    const char* h = std::getenv("HOME");
    if (h != nullptr && *h != '\0') return std::filesystem::path(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it knows no limit; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry also returns 0, with found left null, so both are checked.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        // pw_dir points into buf, so the path is built before buf is freed.
        return std::filesystem::path(found->pw_dir);
    }
    return util::err(kHomeUnavailable);
}

util::Result<std::filesystem::path> xdg_data_home() {
    auto home = home_dir();
    if (!home) return util::err(home.error());
    return xdg_or("XDG_DATA_HOME", *home, ".local/share");
}

util::Result<std::filesystem::path> xdg_state_home() {
    auto home = home_dir();
    if (!home) return util::err(home.error());
    return xdg_or("XDG_STATE_HOME", *home, ".local/state");
}

util::Result<std::filesystem::path> xdg_config_home() {
    auto home = home_dir();
    if (!home) return util::err(home.error());
    return xdg_or("XDG_CONFIG_HOME", *home, ".config");
}

namespace test_hooks {

void set_home_unknown_for_tests(bool unknown) { g_home_unknown.store(unknown); }

}  // namespace test_hooks

}  // namespace platform
