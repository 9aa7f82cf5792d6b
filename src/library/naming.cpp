/*
 * Turns online names and collections into relative paths that file systems accept, and turns such
 * paths back into names and collections. Names pass through safe_component, which cleans one path
 * piece at a time; folder_path and desired_rel join the pieces with "/". In the other direction,
 * stem_of and collection_for recover the name and collection from a file's place, the latter
 * through a map because cleaning loses characters. When a path is taken, first_free_numbered tries
 * candidates, for which numbered_name gives the form. The functions share no state.
 */
#include "library/naming.h"

#include <fmt/format.h>

#include <vector>

#include "util/utf8.h"
#include "util/uuid.h"

namespace graphics {

namespace {

// Decodes well-formed UTF-8 into code points.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte alone gives the length, which is why the input must be well-formed. For C3
        // A9 the length is 2, C3 leaves 3, and 3 << 6 | 0x29 gives U+00E9.
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

size_t utf8_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

bool is_replaced(char32_t c) {
    // Control characters, DEL and the range up to U+009F are replaced, along with the characters
    // Windows forbids in file names. Replacing "/" also keeps a name within one path piece.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            return false;
    }
}

void strip_trailing_dots_and_spaces(std::vector<char32_t>& cps) {
    while (!cps.empty() && (cps.back() == '.' || cps.back() == ' ')) cps.pop_back();
}

bool is_reserved_device_name(std::string_view text) {
    // Windows reserves these names whatever the extension, so only the text before the first "."
    // counts: "con.svg" is reserved, "icon.svg" is not.
    std::string head(text.substr(0, text.find('.')));
    for (char& c : head)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
    // The size check limits this to one digit: "COM1" matches, "COM10" does not.
    return head.size() == 4 && (head.compare(0, 3, "COM") == 0 || head.compare(0, 3, "LPT") == 0) &&
           head[3] >= '0' && head[3] <= '9';
}

// Steps that also apply to the fallback: a leading "." and reserved device names.
std::string finish(std::string text) {
    if (!text.empty() && text.front() == '.') text.front() = '_';
    if (is_reserved_device_name(text)) text.insert(text.begin(), '_');
    return text;
}

}  // namespace

// The order matters: lossy comes first because decode needs well-formed input, and finish comes
// last because trimming or cutting can expose a reserved name.
std::string safe_component(std::string_view name, std::string_view fallback) {
    std::vector<char32_t> cps = decode(util::utf8::lossy(name));
    // This runs before the trimming, so a leading tab becomes "_" and is kept, while a leading
    // space is dropped.
    for (char32_t& c : cps)
        if (is_replaced(c)) c = '_';
    size_t begin = 0;
    while (begin < cps.size() && util::utf8::is_space(cps[begin])) ++begin;
    size_t end = cps.size();
    while (end > begin && util::utf8::is_space(cps[end - 1])) --end;
    cps = std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                                cps.begin() + static_cast<std::ptrdiff_t>(end));
    // Windows drops trailing dots and spaces, so they go here, mixed or not: "Logo. ." becomes
    // "Logo".
    strip_trailing_dots_and_spaces(cps);
    if (cps.empty()) {
        std::string fb(fallback);
        // The fallbacks are short fixed words; an empty one would still make no empty piece.
        return finish(fb.empty() ? std::string("_") : fb);
    }
    std::string out;
    size_t chars = 0;
    for (char32_t c : cps) {
        // Both limits are tested before the append, so the cut falls between code points and never
        // inside one.
        if (chars == kMaxNameChars || out.size() + utf8_length(c) > kMaxNameBytes) break;
        util::utf8::append(out, c);
        ++chars;
    }
    if (chars < cps.size()) {
        // A cut can leave a trailing "." or " " again; strip once more so no piece ends in one.
        std::vector<char32_t> cut = decode(out);
        strip_trailing_dots_and_spaces(cut);
        // Reached when the part that was kept held only dots and spaces.
        if (cut.empty()) return finish(std::string(fallback.empty() ? "_" : fallback));
        out.clear();
        for (char32_t c : cut) util::utf8::append(out, c);
    }
    return finish(std::move(out));
}

// Each piece is cleaned on its own, and an empty one becomes "Folder": "A//B" gives "A/Folder/B",
// and an empty collection gives "Folder".
std::string folder_path(std::string_view collection) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t slash = collection.find('/', start);
        std::string_view piece = collection.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!out.empty() || start > 0) out += '/';
        out += safe_component(piece, "Folder");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string desired_rel(std::string_view name, std::string_view collection) {
    std::string file = safe_component(name, "Untitled") + ".svg";
    // This collection has no folder: its files lie directly in the root, and collection_for maps a
    // missing folder back to it.
    if (collection == "My Uploads") return file;
    return folder_path(collection) + "/" + file;
}

std::string collection_for(const std::optional<std::string>& folder,
                           const std::map<std::string, std::string>& known) {
    if (!folder) return "My Uploads";
    // The keys of `known` must be lower-cased folder paths. A collection "A:B" lives in folder
    // "A_B"; the map restores "A:B", where the bare folder name would give a different collection.
    auto hit = known.find(util::utf8::lower(*folder));
    return hit != known.end() ? hit->second : *folder;
}

std::string stem_of(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.size() >= 4) {
        std::string_view ext = last.substr(last.size() - 4);
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        // Only a final ".svg" in either case is removed: "a.b.SVG" gives "a.b", and "a.png" stays
        // whole.
        if (ext[0] == '.' && lower(ext[1]) == 's' && lower(ext[2]) == 'v' && lower(ext[3]) == 'g')
            return std::string(last.substr(0, last.size() - 4));
    }
    return std::string(last);
}

std::filesystem::path to_path(const std::filesystem::path& root, std::string_view path) {
    std::filesystem::path out = root;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        // Empty pieces are skipped, so a leading or doubled "/" adds nothing: "/a//b" gives
        // root/a/b.
        if (slash > start) out /= std::string(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::optional<std::string> first_free_numbered(std::uint64_t first,
                                               const std::function<std::string(std::uint64_t)>& candidate,
                                               const std::function<bool(const std::string&)>& is_free) {
    // Numbers up to 9999 are tried in order; after that, random ones avoid a longer search.
    // nullopt means that 1000 draws also found nothing free.
    for (std::uint64_t n = first; n <= 9999; ++n) {
        std::string name = candidate(n);
        if (is_free(name)) return name;
    }
    for (int draw = 0; draw < 1000; ++draw) {
        // The last eight bytes of a random UUID, read big-endian.
        std::string hex;
        for (char c : util::new_uuid_v4())
            if (c != '-') hex += c;
        // Without dashes a UUID has 32 hex digits; the last 16 fill exactly 64 bits, so stoull
        // cannot overflow.
        std::uint64_t r = std::stoull(hex.substr(hex.size() - 16), nullptr, 16);
        std::string name = candidate(r);
        if (is_free(name)) return name;
    }
    return std::nullopt;
}

std::string numbered_name(std::string_view rel, std::uint64_t n) {
    size_t slash = rel.rfind('/');
    std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash + 1);
    std::string_view rest = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    size_t dot = rest.rfind('.');
    std::string_view stem = rest, ext;
    // The dot is sought after the last "/", so dots in folder names do not count. "Icons/logo.svg"
    // with 2 gives "Icons/logo (2).svg"; a leading dot starts no extension, so ".svg" gives ".svg
    // (2)".
    if (dot != std::string_view::npos && dot != 0) {
        stem = rest.substr(0, dot);
        ext = rest.substr(dot);
    }
    return fmt::format("{}{} ({}){}", prefix, stem, n, ext);
}

}  // namespace graphics
