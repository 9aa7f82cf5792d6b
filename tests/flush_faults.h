// A flush that fails for one file name alone, as a failing disk under the data folder would; a
// process that dies between a state file's rename and its journal's removal.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace test_support {

// For config::test_hooks::set_flush_for_tests: the flush of a file named `Name` fails with EIO,
// every other flush succeeds without reaching the disk.
template <const std::string_view& Name>
int refuse_flush_of(int fd) {
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && file.filename() == Name) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// The state file (a name in the data folder) kill_after_rename waits for.
inline std::string KILL_AFTER_RENAME_OF;

// For config::test_hooks::set_flush_for_tests in a child process: the first flush after a
// temporary file of the state file KILL_AFTER_RENAME_OF ("<stem>.<uuid>.tmp", flushed before its
// rename) has taken the state's name kills the process (SIGKILL); the state's folder flush comes
// first, so its journal is still there. Every flush succeeds without reaching the disk.
inline int kill_after_rename(int fd) {
    static std::mutex mutex;
    static std::filesystem::path target;
    static ino_t staged = 0;
    std::lock_guard lock(mutex);
    struct stat st {};
    if (staged != 0 && ::stat(target.c_str(), &st) == 0 && st.st_ino == staged) ::raise(SIGKILL);
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    const std::string name = file.filename().string();
    const std::string stem = std::filesystem::path(KILL_AFTER_RENAME_OF).stem().string() + ".";
    if (!ec && name.starts_with(stem) && name.ends_with(".tmp") && ::fstat(fd, &st) == 0) {
        target = file.parent_path() / KILL_AFTER_RENAME_OF;
        staged = st.st_ino;
    }
    return 0;
}

}  // namespace test_support
