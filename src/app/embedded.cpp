/*
 * Turns a path into page content: find picks the table entry, decode unpacks it into a new string,
 * and content_type works from the path alone. Nothing is cached, so each decode decompresses
 * again.
 */
#include "app/embedded.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace embedded {

const File* find(Table table, std::string_view path) {
    auto it = std::find_if(table.begin(), table.end(), [&](const File& f) { return f.path == path; });
    // Points into the table's own storage, so it is valid only while those entries live.
    return it == table.end() ? nullptr : &*it;
}

util::Result<std::string> decode(const File& file) {
    // One byte of room beyond the expected size, so a longer stream is caught instead of cut.
    std::string out(file.size + 1, '\0');
    // Holds the room on entry and the bytes written on return: with size 10, an 11-byte result
    // still succeeds and fails the size check below, while a longer one fails by status.
    std::size_t decoded = out.size();
    auto status = BrotliDecoderDecompress(file.compressed_size, file.data, &decoded,
                                          reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS)
        return util::err("The embedded file " + std::string(file.path) + " is damaged.");
    if (decoded != file.size)
        return util::err("The embedded file " + std::string(file.path) +
                         " does not have its recorded size.");
    out.resize(decoded);
    return out;
}

std::string_view content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> types{{
        {".html", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
    }};
    // The match is case-sensitive, so "/A.PNG" gets the fallback type.
    for (auto [ext, type] : types)
        if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
    return "application/octet-stream";
}

}  // namespace embedded
