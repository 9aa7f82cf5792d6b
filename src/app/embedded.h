#pragma once
// The page files compiled into the program, each one Brotli stream, looked up by path.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace embedded {

struct File {
    std::string_view path;        // "/index.html"
    const unsigned char* data;    // one Brotli stream
    std::size_t compressed_size;
    std::size_t size;             // length of the original file
};
using Table = std::span<const File>;

// The files of ui/, compressed at build time.
Table ui_files();

// The entry whose path equals `path` exactly, or nullptr.
const File* find(Table table, std::string_view path);

// Decompresses one entry; fails unless the stream is complete and gives exactly `size` bytes.
util::Result<std::string> decode(const File& file);

// Content type for a page file, from its extension.
std::string_view content_type(std::string_view path);

}  // namespace embedded
