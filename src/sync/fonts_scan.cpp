// Listing and inspecting the font files of the user font folder, with the process-wide cache, and
// the window's rows for installed fonts.
#include "sync/fonts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "sync/fonts_walk.h"
#include "util/hashing.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace fonts {

// ---- the cache ------------------------------------------------------------------------------

template <class F>
void FileCache::guarded(F&& f) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
        f();
    } catch (...) {
        // Whatever the map holds now may be half changed: stop using it.
        broken_ = true;
    }
}

std::uint64_t FileCache::begin_scan() {
    std::lock_guard lock(mutex_);
    return ++scans_;
}

bool FileCache::lookup_into(std::string_view key, std::uint64_t size, const std::optional<ModifiedTime>& modified,
                            std::uint64_t scan, LocalFont& out) {
    bool hit = false;
    guarded([&] {
        if (!map_ || map_->empty()) return;
        auto it = map_->find(key);
        if (it == map_->end()) return;
        CachedFile& entry = it->second;
        entry.seen_by_scan = std::max(entry.seen_by_scan, scan);
        // A file whose time is unknown is read every time.
        if (modified && entry.size == size && entry.modified && *entry.modified == *modified) {
            out = entry.font;
            hit = true;
        }
    });
    return hit;
}

std::optional<LocalFont> FileCache::lookup(std::string_view key, std::uint64_t size,
                                           const std::optional<ModifiedTime>& modified, std::uint64_t scan) {
    LocalFont font;
    if (!lookup_into(key, size, modified, scan, font)) return std::nullopt;
    return font;
}

void FileCache::insert(std::string_view key, CachedFile entry, std::uint64_t scan) {
    entry.font.path.clear();
    entry.seen_by_scan = scan;
    guarded([&] {
        if (!map_) map_.emplace();
        auto it = map_->find(key);
        if (it == map_->end()) {
            map_->emplace(std::string(key), std::move(entry));
        } else {
            entry.seen_by_scan = std::max(entry.seen_by_scan, it->second.seen_by_scan);
            it->second = std::move(entry);
        }
    });
}

void FileCache::touch(std::string_view key, std::uint64_t scan) {
    guarded([&] {
        if (!map_) return;
        auto it = map_->find(key);
        if (it != map_->end()) it->second.seen_by_scan = std::max(it->second.seen_by_scan, scan);
    });
}

void FileCache::prune(const fs::path& folder, std::uint64_t scan) {
    std::string prefix = path_key(folder);
    if (prefix != "/") prefix += '/';
    guarded([&] {
        if (!map_) return;
        for (auto it = map_->begin(); it != map_->end();) {
            bool under = it->first.size() > prefix.size() && it->first.compare(0, prefix.size(), prefix) == 0;
            if (under && it->second.seen_by_scan < scan) {
                it = map_->erase(it);
            } else {
                ++it;
            }
        }
    });
}

void FileCache::reset_for_tests() {
    std::lock_guard lock(mutex_);
    broken_ = false;
    map_.reset();
}

std::size_t FileCache::size_for_tests() {
    std::lock_guard lock(mutex_);
    return map_ ? map_->size() : 0;
}

bool FileCache::broken() {
    std::lock_guard lock(mutex_);
    return broken_;
}

void FileCache::break_for_tests() {
    guarded([] { throw std::runtime_error("broken on purpose"); });
}

// ---- inspection -----------------------------------------------------------------------------

namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The font whose bytes `source` holds (their hash `sha256`, `size` bytes), named `name` at `path`.
util::Result<LocalFont> describe(const fs::path& path, const std::string& name, std::string format,
                                 const platform::FontSource& source, std::string sha256, std::uint64_t size) {
    LocalFont font;
    font.path = path;
    font.file_name = name;
    std::vector<FaceInfo> faces = read_faces(source);
    if (!faces.empty()) {
        const FaceInfo& first = faces.front();
        font.family_name = first.family;
        font.style_name = first.style;
        font.full_name = first.full_name;
        font.postscript_name = first.postscript_name;
        for (const auto& face : faces) {
            if (face.family && std::find(font.family_names.begin(), font.family_names.end(), *face.family) ==
                                   font.family_names.end())
                font.family_names.push_back(*face.family);
        }
        font.face_count = faces.size();
    } else {
        auto engine = platform::engine_font_names(source);
        if (!engine)
            return util::err(fmt::format("Could not parse {} as a font: {}", path.string(), engine.error()));
        auto not_blank = [](std::optional<std::string> s) {
            return s && !util::utf8::is_blank(*s) ? s : std::nullopt;
        };
        font.family_name = not_blank(engine->family);
        font.full_name = not_blank(engine->full_name);
        font.postscript_name = engine->postscript_name;
        font.face_count = 1;
    }
    if (font.family_names.empty() && font.family_name) font.family_names.push_back(*font.family_name);
    font.format = std::move(format);
    font.sha256 = std::move(sha256);
    font.size_bytes = size;
    return font;
}

util::Result<LocalFont> inspect_uncached(const fs::path& path) {
    auto cannot_read = [&](const std::string& why) {
        return util::err(fmt::format("Could not read {}: {}", path.string(), why));
    };
    Descriptor file;
    do {
        // O_NONBLOCK: a FIFO named like a font must not hang the scan.
        file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) return cannot_read(util::last_os_error_text());
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return cannot_read(util::last_os_error_text());
    if (S_ISDIR(st.st_mode)) return cannot_read(util::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return cannot_read("not a regular file");

    const std::string name = path.filename().native();
    if (!util::utf8::valid(name)) return util::err("Font filename is not valid UTF-8.");
    auto format = font_format(path);
    if (!format) return util::err("Unsupported font format.");

    // The identity is the hash of every byte read; the parser then reads only the tables it needs
    // (from the page cache, since the hash has just read them).
    auto digest = util::sha256_descriptor(file.fd, path, std::numeric_limits<std::uint64_t>::max());
    if (!digest) return util::err(std::move(digest).error());
    return describe(path, name, std::move(*format), platform::FontSource::file(file.fd, digest->size),
                    std::move(digest->sha256), digest->size);
}

std::optional<ModifiedTime> modified_of(const struct stat& st) {
    return ModifiedTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Sorts stably by the lower-cased family name, else the file name, byte by byte.
template <class T, class Name>
void sort_by_name(std::vector<T>& items, Name name_of) {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(lower_text(name_of(item)));
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

// The inspection behind both entry points: `out` receives the font; `key` is path_key(path) and
// may view `path`, which is moved into `out` only once the key is no longer needed; `scan` is the
// scan's number (0 outside a scan).
util::Status<> inspect_keyed(fs::path&& path, std::string_view key, std::uint64_t size,
                             const std::optional<ModifiedTime>& modified, std::uint64_t scan, LocalFont& out) {
    if (FILE_CACHE.lookup_into(key, size, modified, scan, out)) {
        out.path = std::move(path);
        return {};
    }
    auto font = inspect_uncached(path);
    if (!font) return util::err(std::move(font).error());
    FILE_CACHE.insert(key, CachedFile{size, modified, *font, scan}, scan);
    out = std::move(*font);
    return {};
}

}  // namespace

util::Result<LocalFont> inspect_font_cached(const fs::path& path, std::uint64_t size,
                                            const std::optional<ModifiedTime>& modified) {
    std::string storage;
    LocalFont font;
    auto inspected = inspect_keyed(fs::path(path), path_key_view(path, storage), size, modified, 0, font);
    if (!inspected) return util::err(std::move(inspected).error());
    return font;
}

void remember_written_font(const fs::path& path, std::string_view bytes, std::string_view sha256,
                           const ModifiedTime& modified) {
    const std::string name = path.filename().native();
    auto format = font_format(path);
    // Left to the scan, which reports these itself.
    if (!util::utf8::valid(name) || !format) return;
    auto font = describe(path, name, std::move(*format), platform::FontSource::memory(bytes), std::string(sha256),
                         bytes.size());
    if (!font) return;
    std::string storage;
    FILE_CACHE.insert(path_key_view(path, storage), CachedFile{bytes.size(), modified, std::move(*font)});
}

util::Result<std::vector<LocalFont>> scan_fonts(bool include_managed) {
    auto folder = platform::user_font_dir();
    if (!folder) return util::err(folder.error());
    return scan_fonts_in(*folder, include_managed);
}

util::Result<std::vector<LocalFont>> scan_fonts_in(const fs::path& folder, bool include_managed) {
    std::vector<LocalFont> found;
    struct stat root {};
    if (::stat(folder.c_str(), &root) != 0) return found;

    auto manifest = config::load_manifest();
    if (!manifest) return util::err(manifest.error());
    std::unordered_set<std::string> managed;
    for (const auto& m : *manifest) managed.insert(path_key(m.path));

    // Sized like the last scan, so a large folder does not grow the list step by step.
    static std::atomic<std::size_t> last_count{0};
    found.reserve(last_count.load());
    const std::uint64_t scan = FILE_CACHE.begin_scan();
    auto visit = [&](const fs::path& dir, std::string_view name, int dir_fd, bool is_dir, const struct stat* known) {
        if (is_dir || !font_format_of_name(name)) return;
        // One parse of the whole text is cheaper than copying the folder's parsed path and appending.
        std::string text;
        text.reserve(dir.native().size() + 1 + name.size());
        text += dir.native();
        if (!text.empty() && text.back() != '/') text += '/';
        text += name;
        fs::path path(std::move(text));
        std::string storage;
        std::string_view key = path_key_view(path, storage);
        // Every font path counts as seen, also one left out below, so the prune keeps its entry.
        if (!include_managed && managed.count(std::string(key))) return FILE_CACHE.touch(key, scan);
        struct stat st {};
        if (known) {
            st = *known;
        } else if (::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {  // d_name: ends in NUL
            return FILE_CACHE.touch(key, scan);
        }
        LocalFont& font = found.emplace_back();
        if (!inspect_keyed(std::move(path), key, static_cast<std::uint64_t>(st.st_size), modified_of(st), scan, font))
            found.pop_back();
    };
    detail::walk(folder, visit);
    last_count.store(found.size());

    FILE_CACHE.prune(folder, scan);
    sort_by_name(found, [](const LocalFont& f) -> const std::string& { return f.family_name ? *f.family_name : f.file_name; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const LocalFont& a, const LocalFont& b) { return a.sha256 == b.sha256; }),
                found.end());
    return found;
}

std::vector<ManagedFontView> managed_font_views(const std::vector<config::ManagedFont>& installed,
                                                const std::set<std::string>& catalog_hashes) {
    std::vector<ManagedFontView> rows;
    rows.reserve(installed.size());
    for (const auto& m : installed) {
        ManagedFontView row;
        row.font_id = m.font_id;
        row.sha256 = m.sha256;
        row.file_name = m.file_name;
        row.size_bytes = m.size_bytes;
        row.installed_at = m.installed_at;
        row.in_catalog = catalog_hashes.count(m.sha256) > 0;
        struct stat st {};
        std::optional<LocalFont> font;
        if (::stat(m.path.c_str(), &st) == 0) {
            auto inspected = inspect_font_cached(m.path, static_cast<std::uint64_t>(st.st_size), modified_of(st));
            if (inspected) font = std::move(*inspected);
        }
        if (font) {
            row.family_name = font->family_name;
            row.style_name = font->style_name;
            row.family_names = font->family_names;
        } else {
            row.missing = true;
        }
        rows.push_back(std::move(row));
    }
    sort_by_name(rows, [](const ManagedFontView& r) -> const std::string& {
        return r.family_name ? *r.family_name : r.file_name;
    });
    return rows;
}

// ---- JSON forms for the window --------------------------------------------------------------

namespace {
nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const LocalFont& f) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["fileName"] = f.file_name;
    j["familyName"] = optional_text(f.family_name);
    j["styleName"] = optional_text(f.style_name);
    j["fullName"] = optional_text(f.full_name);
    j["postscriptName"] = optional_text(f.postscript_name);
    j["familyNames"] = f.family_names;
    j["faceCount"] = f.face_count;
    j["format"] = f.format;
    j["sizeBytes"] = f.size_bytes;
    j["sha256"] = f.sha256;
    j["selectedForSync"] = f.selected_for_sync;
    j["inCdv"] = f.in_cdv;
    j["favorite"] = f.favorite;
    return j;
}

nlohmann::ordered_json to_json(const ManagedFontView& v) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["fontId"] = v.font_id;
    j["sha256"] = v.sha256;
    j["fileName"] = v.file_name;
    j["familyName"] = optional_text(v.family_name);
    j["styleName"] = optional_text(v.style_name);
    j["familyNames"] = v.family_names;
    j["sizeBytes"] = v.size_bytes;
    j["installedAt"] = util::format_rfc3339(v.installed_at);
    j["missing"] = v.missing;
    j["inCatalog"] = v.in_catalog;
    return j;
}

}  // namespace fonts
