#pragma once
// Reading a whole small file (state files): the bytes, or the operating system's error text;
// writing all of a buffer to a descriptor.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// At most `limit` bytes are read (a caller that must notice growth asks for one byte more than it
// expects). Opened without blocking, so a FIFO in place of a file cannot hang the reader.
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::uint64_t limit = UINT64_MAX);

// Writes all of `bytes` to `fd`, going on after EINTR and short writes; false with errno set.
bool write_all(int fd, std::string_view bytes);

// A rename that never replaces: RENAME_NOREPLACE, or a hard link and an unlink where the file
// system has no such flag. -1 with errno EEXIST when something is at the destination.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// Whether a failed fsync only means this file system cannot flush (so there is nothing to wait
// for), rather than that the data may not have reached the disk.
bool flush_unsupported(int err);

}  // namespace util
