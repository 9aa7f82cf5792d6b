// Font identity, formats and the names inside a font file.
#include "sync/fonts.h"


#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/hashing.h"
#include "util/utf8.h"

namespace fonts {
namespace {

constexpr std::uint16_t US_ENGLISH = 1033;
constexpr std::size_t MAX_FACES = 256;

// UTF-16 big-endian to UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> decode_utf16be(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) {
        // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended and
        // flooding the upper bits.
        return static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                     static_cast<unsigned char>(bytes[i + 1]));
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The length is even, so a further unit exists exactly when i + 2 is below the size; a
            // high surrogate at the end fails the whole text.
            if (i + 2 >= bytes.size()) return std::nullopt;
            char32_t lo = unit(i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of i below skips the low half, which would otherwise be
            // rejected as unpaired.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        util::utf8::append(out, cp);
    }
    return out;
}

bool decodable(const platform::SfntName& r) {
    return r.platform_id == 0 || (r.platform_id == 3 && (r.encoding_id == 0 || r.encoding_id == 1));
}

// The usable, trimmed text of a record, or none.
std::optional<std::string> record_text(const platform::SfntName& r) {
    // Other platforms may use single-byte encodings, which would come out of the UTF-16 decoder as
    // wrong characters rather than as an error.
    if (!decodable(r)) return std::nullopt;
    auto text = decode_utf16be(r.bytes);
    if (!text) return std::nullopt;
    std::string_view trimmed = util::utf8::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// How many faces to try: a "ttcf" header's count (0 read as 1, at most 256), else 1.
std::size_t face_count(std::string_view header) {
    // The count occupies bytes 8 to 11, so a shorter header is treated as a single face before
    // those bytes are touched.
    if (header.size() < 12 || header.substr(0, 4) != "ttcf") return 1;
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
    std::uint32_t n = (b(8) << 24) | (b(9) << 16) | (b(10) << 8) | b(11);
    if (n == 0) return 1;
    // The cap bounds the loop in read_faces when a damaged header declares a huge count.
    return std::min<std::size_t>(n, MAX_FACES);
}

}  // namespace

std::string hash_bytes(std::string_view bytes) { return util::sha256_hex(bytes); }

std::optional<std::string> font_format_of_name(std::string_view name) {
    // As a path's extension: the text after the last ".", unless that dot starts the name.
    std::size_t dot = name.rfind('.');
    // The length test counts the dot: "a.TTF" has 5 - 1 = 4 and passes, "a.woff2" has 6 and fails,
    // and ".ttf" fails because its dot is at 0.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 4) return std::nullopt;
    std::string lower(name.substr(dot + 1));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "ttf" || lower == "otf" || lower == "ttc" || lower == "otc") return lower;
    return std::nullopt;
}

std::optional<std::string> font_format(const fs::path& path) { return font_format_of_name(path.filename().native()); }

std::optional<std::string> face_name(const std::vector<platform::SfntName>& records,
                                     std::initializer_list<std::uint16_t> name_ids) {
    // The order of ids outranks language: with {16, 1}, a usable id 16 record in any language wins
    // over a US English one of id 1.
    for (std::uint16_t id : name_ids) {
        std::optional<std::string> kept;
        for (const auto& r : records) {
            if (r.name_id != id) continue;
            auto text = record_text(r);
            if (!text) continue;
            if (r.language_id == US_ENGLISH) return text;
            // Only the first usable text is kept, while the loop goes on in case a US English
            // record follows.
            if (!kept) kept = std::move(text);
        }
        if (kept) return kept;
    }
    return std::nullopt;
}

std::vector<FaceInfo> read_faces(const platform::FontSource& source) {
    std::string header;
    if (source.fd < 0) {
        header = std::string(source.bytes.substr(0, 12));
    } else {
        char buf[12];
        ssize_t n;
        // pread leaves the descriptor's offset alone, and a call interrupted by a signal is
        // repeated.
        do {
            n = ::pread(source.fd, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        // On a failed or empty read the header stays empty, so face_count gives 1 and the first
        // face is still tried.
        if (n > 0) header.assign(buf, static_cast<std::size_t>(n));
    }
    std::vector<FaceInfo> faces;
    std::size_t count = face_count(header);
    for (std::size_t i = 0; i < count; ++i) {
        auto names = platform::read_face_names(source, static_cast<long>(i));
        // A face that cannot be read is skipped, so a position in the result need not equal the
        // face's index in the file.
        if (!names) continue;
        faces.push_back(FaceInfo{face_name(*names, {16, 1}), face_name(*names, {17, 2}),
                                 face_name(*names, {4}), face_name(*names, {6})});
    }
    return faces;
}

std::vector<FaceInfo> read_faces(std::string_view bytes) {
    return read_faces(platform::FontSource::memory(bytes));
}

std::string_view path_key_view(const fs::path& path, std::string& storage) {
    const std::string& s = path.native();
    // Plain when no component is empty, "." or "..", and there is no trailing separator.
    bool plain = !s.empty();
    std::size_t start = 0;
    // The bound includes s.size() so that a trailing separator shows up as an empty last part:
    // "a/" yields "a", then "" at start 2, and is not plain. For "/" alone both empty parts are
    // allowed.
    while (plain && start <= s.size()) {
        std::size_t end = s.find('/', start);
        if (end == std::string::npos) end = s.size();
        std::string_view part(s.data() + start, end - start);
        bool leading_root = start == 0 && end == 0;
        if ((part.empty() && !leading_root && !(end == s.size() && s.size() == 1)) || part == "." || part == "..")
            plain = false;
        start = end + 1;
    }
    // This view points into the path and the one below into storage, so the caller must keep both
    // alive and unchanged while using it.
    if (plain) return s;
    // Normalising keeps a trailing separator, as in "/a/./b/" to "/a/b/", so the loop strips it;
    // the size check leaves the root "/" whole.
    storage = path.lexically_normal().native();
    while (storage.size() > 1 && storage.back() == '/') storage.pop_back();
    return storage;
}

std::string path_key(const fs::path& path) {
    std::string storage;
    // The copy is needed because the view may point into the local storage, which ends with this
    // call.
    return std::string(path_key_view(path, storage));
}

}  // namespace fonts
