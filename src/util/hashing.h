#pragma once
// SHA-256 of bytes and of files. Files are read in bounded chunks with read(2), never mapped: a
// file truncated under a mapping would kill the process with SIGBUS.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Streaming SHA-256: feed bytes with update(), then read the digest once with hex().
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(const void* data, std::size_t size);
    // 64 lower-case hex digits. Finishes the digest: later update() calls start a new one.
    std::string hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

struct FileDigest {
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;  // bytes actually read
    bool operator==(const FileDigest&) const = default;
};

// Hashes the file at `path` as it is read. Refuses a file larger than max_bytes (checked before
// reading and again while reading, since the file may grow), and anything but a regular file.
Result<FileDigest, std::string> sha256_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The same for a descriptor the caller opened, read from offset 0 with pread(2) (the descriptor's
// position is left alone); `path` only names the file in messages.
Result<FileDigest, std::string> sha256_descriptor(int fd, const std::filesystem::path& path,
                                                  std::uint64_t max_bytes);

}  // namespace util
