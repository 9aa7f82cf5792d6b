// A flush that fails for one file name alone, as a failing disk under the data folder would.
#pragma once

#include <cerrno>
#include <filesystem>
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

}  // namespace test_support
