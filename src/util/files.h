#pragma once
// Reading a whole small file (state files): the bytes, or the operating system's error text.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace util {

Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace util
