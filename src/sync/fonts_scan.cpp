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
#include "util/files.h"
#include "util/hashing.h"
#include "util/os_error.h"
#include "util/utf8.h"
#include "util/walk.h"

namespace fonts {

// ---- the cache ------------------------------------------------------------------------------

namespace {

// Lookups by std::string_view without making a string.
struct TextHash {
    using is_transparent = void;
    // A stored std::string converts to a view here, so a key and a view of the same text hash
    // alike. Lookup by view also needs the transparent std::equal_to<> in TextMap.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// "dir" and "name" of a path_key (no trailing separator; the top folder "/" keeps its separator).
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
    // "/fonts/a.ttf" gives "/fonts" and "a.ttf"; "/a.ttf" gives "/" and "a.ttf", since a slash at
    // 0 still keeps one character. Both results are views into key, so the string behind it must
    // outlive them.
    std::size_t slash = key.rfind('/');
    if (slash == std::string_view::npos) return {{}, key};
    return {key.substr(0, slash == 0 ? 1 : slash), key.substr(slash + 1)};
}

// True for what lies below root at any depth, not for root itself. The separator test keeps
// "/fonts2/a.ttf" from counting as under "/fonts".
bool under(std::string_view key, std::string_view root) {
    // The general test would fail here: in "/a.ttf" the character after the root "/" is 'a', not
    // another separator.
    if (root == "/") return key.size() > 1 && key.front() == '/';
    return key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/';
}

// Size and modification time together stand for the content; no bytes are compared. An unknown
// time on either side means no match.
bool matches(const CachedFile& entry, std::uint64_t size, const std::optional<ModifiedTime>& modified) {
    // A file whose time is unknown is read every time.
    return modified && entry.size == size && entry.modified && *entry.modified == *modified;
}

}  // namespace

// What one scan knew of a root. It is filled before publish and shared as const after that, so
// readers need no lock. The two levels let a scan look a folder up once and then search by file
// name alone.
struct FileCache::Snapshot {
    using Names = FileCache::TextMap<CachedFont>;
    // Total over all folders. The next scan compares it with the entries it met again to notice
    // files that are gone.
    std::size_t count = 0;
    FileCache::TextMap<Names> folders;  // folder (path_key) -> file name -> entry

    // The pointer leads into this snapshot and is good only as long as the snapshot is held. Null
    // means the folder or the name is unknown.
    const CachedFont* find(std::string_view key) const {
        auto [dir, name] = split_key(key);
        auto folder = folders.find(dir);
        if (folder == folders.end()) return nullptr;
        auto it = folder->second.find(name);
        return it == folder->second.end() ? nullptr : &it->second;
    }
};

// Runs f with mutex_ held. An exception from f goes no further: it marks the cache broken, and
// later calls return without running f. Callers then keep their empty defaults, so find answers
// null and files are read afresh instead of the scan failing.
template <class F>
void FileCache::guarded(F&& f) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
        f();
    } catch (...) {
        // Whatever the maps hold now may be half changed: stop using them.
        broken_ = true;
    }
}

// Answers null on a miss and on a broken cache alike. The entry is a shared pointer, so it stays
// valid after the lock is released, even if the cache drops it.
CachedFont FileCache::find(std::string_view key) {
    CachedFont found;
    guarded([&] {
        // Loose entries go first: they come from reads outside a folder scan and may supersede
        // what a snapshot holds for the same key.
        if (auto it = loose_.find(key); it != loose_.end()) {
            found = it->second;
            return;
        }
        // Roots can nest, so a miss in one snapshot goes on to the next one that covers the key.
        for (const auto& [root, snapshot] : snapshots_)
            if (under(key, root))
                if (const CachedFont* entry = snapshot->find(key)) {
                    found = *entry;
                    return;
                }
    });
    return found;
}

// Replaces an earlier loose entry for the key but leaves snapshots alone; the next scan of the
// folder that finds a change merges it.
void FileCache::insert(std::string key, CachedFont entry) {
    guarded([&] { loose_.insert_or_assign(std::move(key), std::move(entry)); });
}

// Hands out shared ownership, so a scan can read the snapshot without the lock while another
// thread publishes a newer one for the same root.
std::shared_ptr<const FileCache::Snapshot> FileCache::snapshot(std::string_view root) {
    std::shared_ptr<const Snapshot> found;
    guarded([&] {
        if (auto it = snapshots_.find(root); it != snapshots_.end()) found = it->second;
    });
    return found;
}

// Copies the keys and shares the entries. The same list goes back to publish, which uses it to
// tell what the scan had seen.
FileCache::Loose FileCache::loose_under(std::string_view root) {
    Loose found;
    guarded([&] {
        for (const auto& [key, entry] : loose_)
            if (under(key, root)) found.emplace_back(key, entry);
    });
    return found;
}

// Installs the snapshot and drops the loose entries it accounts for under one lock, so no lookup
// falls between the two steps. An entry is dropped only if it is still the very object the scan
// took; one inserted for the same key meanwhile stays for the next scan.
void FileCache::publish(std::string_view root, std::shared_ptr<const Snapshot> next, const Loose& taken) {
    guarded([&] {
        snapshots_.insert_or_assign(std::string(root), std::move(next));
        for (const auto& [key, entry] : taken)
            if (auto it = loose_.find(key); it != loose_.end() && it->second == entry) loose_.erase(it);
    });
}

// Locks directly, because guarded does nothing once broken_ is set and could not clear it.
void FileCache::reset_for_tests() {
    std::lock_guard lock(mutex_);
    broken_ = false;
    snapshots_.clear();
    loose_.clear();
}

// A file held both loose and in a snapshot counts twice.
std::size_t FileCache::size_for_tests() {
    std::lock_guard lock(mutex_);
    std::size_t n = loose_.size();
    for (const auto& [root, snapshot] : snapshots_) n += snapshot->count;
    return n;
}

bool FileCache::broken() {
    std::lock_guard lock(mutex_);
    return broken_;
}

// Takes the real failure path through guarded; the cache then stays off until reset_for_tests.
void FileCache::break_for_tests() {
    guarded([] { throw std::runtime_error("broken on purpose"); });
}

// ---- inspection -----------------------------------------------------------------------------

namespace {

// The font whose bytes `source` holds (their hash `sha256`, `size` bytes), named `name` at `path`.
util::Result<LocalFont> describe(const fs::path& path, const std::string& name, std::string format,
                                 const platform::FontSource& source, std::string sha256, std::uint64_t size) {
    // Names come from the font's own faces when they can be read, else from the platform's engine.
    // Hash and size are taken as given, so the caller must pass those of the bytes in source.
    LocalFont font;
    font.path = path;
    font.file_name = name;
    std::vector<FaceInfo> faces = read_faces(source);
    if (!faces.empty()) {
        // The first face names the whole file; further faces of a collection add only their family
        // names.
        const FaceInfo& first = faces.front();
        font.family_name = first.family;
        font.style_name = first.style;
        font.full_name = first.full_name;
        font.postscript_name = first.postscript_name;
        for (const auto& face : faces) {
            // Keeps the order of first appearance: faces of families A, B, A give A, B.
            if (face.family && std::find(font.family_names.begin(), font.family_names.end(), *face.family) ==
                                   font.family_names.end())
                font.family_names.push_back(*face.family);
        }
        font.face_count = faces.size();
    } else {
        // Asked only when no face could be read. If the engine fails too, the file is refused as a
        // font.
        auto engine = platform::engine_font_names(source);
        if (!engine)
            return util::err(fmt::format("Could not parse {} as a font: {}", path.string(), engine.error()));
        // Blank text becomes no name, so that sorting and display fall back to the file name
        // instead of an empty one.
        auto not_blank = [](std::optional<std::string> s) {
            return s && !util::utf8::is_blank(*s) ? s : std::nullopt;
        };
        font.family_name = not_blank(engine->family);
        font.full_name = not_blank(engine->full_name);
        font.postscript_name = engine->postscript_name;
        font.face_count = 1;
    }
    // Matters for the engine's names: when faces were read, the loop above has already listed the
    // first one's family.
    if (font.family_names.empty() && font.family_name) font.family_names.push_back(*font.family_name);
    font.format = std::move(format);
    font.sha256 = std::move(sha256);
    font.size_bytes = size;
    return font;
}

// The file is opened once, and type check, hash and parsing all use that descriptor. They describe
// the same file even if the path is replaced meanwhile. Unlike holding_at, this follows a link.
util::Result<LocalFont> inspect_uncached(const fs::path& path) {
    auto cannot_read = [&](const std::string& why) {
        return util::err(fmt::format("Could not read {}: {}", path.string(), why));
    };
    util::Fd file;
    do {
        // O_NONBLOCK: a FIFO named like a font must not hang the scan.
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    } while (!file && errno == EINTR);
    if (!file) return cannot_read(util::last_os_error_text());
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return cannot_read(util::last_os_error_text());
    // Opening a folder read-only succeeds, so it has to be told apart here; the message is the one
    // a read would give.
    if (S_ISDIR(st.st_mode)) return cannot_read(util::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return cannot_read("not a regular file");

    const std::string name = path.filename().native();
    if (!util::utf8::valid(name)) return util::err("Font filename is not valid UTF-8.");
    auto format = font_format(path);
    if (!format) return util::err("Unsupported font format.");

    // The identity is the hash of every byte read; the parser then reads only the tables it needs
    // (from the page cache, since the hash has just read them).
    auto digest = util::sha256_descriptor(file.get(), path, std::numeric_limits<std::uint64_t>::max());
    if (!digest) return util::err(std::move(digest).error());
    // The size is the number of bytes hashed, not st_size, so size and hash agree even if the file
    // grew after fstat. The descriptor stays open until describe returns.
    return describe(path, name, std::move(*format), platform::FontSource::file(file.get(), digest->size),
                    std::move(digest->sha256), digest->size);
}

std::optional<ModifiedTime> modified_of(const struct stat& st) {
    return ModifiedTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Sorts stably by the lower-cased family name, else the file name, byte by byte.
template <class T, class Name>
void sort_by_name(std::vector<T>& items, Name name_of) {
    // Each key is computed once, not at every comparison. Indices are sorted first and the items
    // moved afterwards: names "b", "A" give keys "b", "a" and order 1, 0, hence "A", "b".
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(lower_text(name_of(item)));
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    // Each index occurs once in order, so no item is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

CachedFont make_entry(std::uint64_t size, const std::optional<ModifiedTime>& modified, LocalFont font) {
    auto entry = std::make_shared<CachedFile>();
    entry->size = size;
    entry->modified = modified;
    entry->sort_key = lower_text(font.family_name ? *font.family_name : font.file_name);
    // Moved only now, because sort_key is made from the names in it.
    entry->font = std::move(font);
    return entry;
}

}  // namespace

// Size and time should come from a stat made before the call. If the file is rewritten between
// that stat and the read, the entry carries the old time, the next stat does not match it, and the
// file is read again.
util::Result<LocalFont> inspect_font_cached(const fs::path& path, std::uint64_t size,
                                            const std::optional<ModifiedTime>& modified) {
    std::string key = path_key(path);
    CachedFont entry = FILE_CACHE.find(key);
    if (!entry || !matches(*entry, size, modified)) {
        auto font = inspect_uncached(path);
        // Failures are not cached, so the next call tries the file again.
        if (!font) return util::err(std::move(font).error());
        // The cache keeps paths in key form, which scan_fonts_in relies on when it files entries
        // by folder; the caller gets its own spelling back below.
        font->path = key;
        entry = make_entry(size, modified, std::move(*font));
        FILE_CACHE.insert(std::move(key), entry);
    }
    // A copy, since the cached entry is shared and must not take this caller's path.
    LocalFont font = entry->font;
    font.path = path;
    return font;
}

void remember_written_font(const fs::path& path, std::string_view bytes, std::string_view sha256,
                           const ModifiedTime& modified) {
    const std::string name = path.filename().native();
    auto format = font_format(path);
    // Left to the scan, which reports these itself.
    if (!util::utf8::valid(name) || !format) return;
    // Parses the bytes in memory and takes the given hash without computing it, so the file is not
    // opened. Size and time must be those of the finished file, or the next scan finds no match
    // and reads it anyway.
    auto font = describe(path, name, std::move(*format), platform::FontSource::memory(bytes), std::string(sha256),
                         bytes.size());
    if (!font) return;
    std::string key = path_key(path);
    font->path = key;
    FILE_CACHE.insert(std::move(key), make_entry(bytes.size(), modified, std::move(*font)));
}

util::Result<ScannedFonts> scan_fonts(bool include_managed) {
    auto folder = platform::user_font_dir();
    if (!folder) return util::err(folder.error());
    return scan_fonts_in(*folder, include_managed);
}

// Walks the folder, reuses a cached entry where size and time still match and inspects the other
// fonts, then publishes a new snapshot if something changed. The list is sorted and thinned only
// after that.
util::Result<ScannedFonts> scan_fonts_in(const fs::path& folder, bool include_managed) {
    struct stat root_stat {};
    // A folder that cannot be reached gives an empty list, not an error, and leaves manifest and
    // cache untouched.
    if (::stat(folder.c_str(), &root_stat) != 0) return ScannedFonts{};

    auto manifest = config::load_manifest();
    if (!manifest) return util::err(manifest.error());
    using Names = std::unordered_set<std::string, TextHash, std::equal_to<>>;
    // By folder, then name, as the walk meets them: each folder is looked up once, never a file's path.
    TextMap<Names> managed;
    if (!include_managed)
        for (const auto& m : *manifest) {
            // Needs a name of its own: dir and name are views into it.
            std::string key = path_key(m.path);
            auto [dir, name] = split_key(key);
            managed[std::string(dir)].emplace(name);
        }

    // Paths below are named in path_key form from here, which is also the form the cache keeps.
    const std::string root = path_key(folder);
    // Held to the end of the scan, because the folder lookups and the entries they return point
    // into it.
    const auto old = FILE_CACHE.snapshot(root);
    // The waiting map stores addresses of this list's elements, so the list must not change while
    // the map is in use.
    const FileCache::Loose loose = FILE_CACHE.loose_under(root);
    TextMap<TextMap<const CachedFont*>> waiting;
    for (const auto& [key, entry] : loose) {
        auto [dir, name] = split_key(key);
        waiting[std::string(dir)].emplace(name, &entry);
    }

    // Sized like the last scan, so a large folder does not grow the list step by step.
    static std::atomic<std::size_t> last_count{0};
    std::vector<CachedFont> found;
    found.reserve(last_count.load());
    std::vector<CachedFont> kept;  // entries of files that are still there but not listed
    // With 5 old entries and only 4 met again, one file is gone, and the snapshot is rebuilt even
    // if no other file changed.
    std::size_t old_seen = 0;      // entries of the old snapshot met again
    // Loose entries must be merged into a snapshot, so having some counts as a change even when
    // every file matches.
    bool changed = !loose.empty();

    // The lookups for the folder being walked, made once on entering it; each file then costs only
    // searches by name. A null pointer means nothing is known for that folder.
    struct Folder {
        std::string dir;
        const FileCache::Snapshot::Names* old = nullptr;
        const TextMap<const CachedFont*>* waiting = nullptr;
        const Names* managed = nullptr;
    };
    std::optional<Folder> here;
    auto enter = [&](const std::string& dir) {
        here.emplace(Folder{dir});
        if (old)
            if (auto it = old->folders.find(dir); it != old->folders.end()) here->old = &it->second;
        if (auto it = waiting.find(dir); it != waiting.end()) here->waiting = &it->second;
        if (auto it = managed.find(dir); it != managed.end()) here->managed = &it->second;
    };
    auto cached = [&](std::string_view name) -> const CachedFont* {
        // A hit here skips the count of old entries even if the old snapshot has the name too.
        // That is harmless: a loose entry has already set changed.
        if (here->waiting)
            if (auto it = here->waiting->find(name); it != here->waiting->end()) return it->second;
        if (here->old)
            if (auto it = here->old->find(name); it != here->old->end()) {
                ++old_seen;
                return &it->second;
            }
        return nullptr;
    };
    // A folder answers with its path in key form, for the walk to go into; a file answers nullopt
    // in every case.
    auto visit = [&](const fs::path& dir, const util::WalkEntry& e) -> std::optional<fs::path> {
        if (e.is_dir) return dir / e.name;
        const std::string_view name = e.name;
        if (!font_format_of_name(name)) return std::nullopt;
        // Coming back to a folder after one of its sub-folders just repeats the lookups.
        if (!here || here->dir != dir.native()) enter(dir.native());
        const CachedFont* entry = cached(name);
        // A file left out, or one that cannot be read now, keeps its entry for the next scan.
        if (here->managed && here->managed->contains(name)) {
            // Without this, a rebuilt snapshot would lose the entry, and a later scan that
            // includes managed fonts would read and hash the file again.
            if (entry) kept.push_back(*entry);
            return std::nullopt;
        }
        struct stat st {};
        if (e.stat) {
            st = *e.stat;
        } else if (::fstatat(e.dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (entry) kept.push_back(*entry);
            return std::nullopt;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const auto modified = modified_of(st);
        // The usual case for an unchanged folder: the file is not even opened.
        if (entry && matches(**entry, size, modified)) {
            found.push_back(*entry);
            return std::nullopt;
        }
        if (entry) changed = true;  // its old entry goes
        // This text becomes the font's path and later its place in the snapshot, so it must have
        // exact key form. "/fonts" needs a separator added before the name; "/" already ends in
        // one.
        std::string text;
        text.reserve(here->dir.size() + 1 + name.size());
        text += here->dir;
        if (text.back() != '/') text += '/';
        text += name;
        auto font = inspect_uncached(fs::path(std::move(text)));
        // A file that cannot be read or parsed is left out without failing the scan. It gets no
        // entry, so the next scan tries it again.
        if (!font) return std::nullopt;
        found.push_back(make_entry(size, modified, std::move(*font)));
        changed = true;
        return std::nullopt;
    };
    // Folders are named in key form.
    util::walk(folder, fs::path(root), visit);
    last_count.store(found.size());

    // Only a scan that found a change replaces the snapshot; the others leave it as it is.
    if (changed || old_seen != (old ? old->count : 0)) {
        auto next = std::make_shared<FileCache::Snapshot>();
        auto add = [&](const CachedFont& e) {
            auto [dir, name] = split_key(e->font.path.native());
            auto it = next->folders.find(dir);
            // The folder is searched by view first; a string is made only for a new one.
            if (it == next->folders.end()) it = next->folders.emplace(std::string(dir), FileCache::Snapshot::Names{}).first;
            // The first entry for a name wins, and listed files are added before kept ones.
            // Counting only real insertions keeps count equal to what the next scan can meet.
            if (it->second.emplace(std::string(name), e).second) ++next->count;
        };
        for (const auto& e : found) add(e);
        for (const auto& e : kept) add(e);
        FILE_CACHE.publish(root, std::move(next), loose);
    }

    // Sorting also brings copies of a font with the same family name near each other; std::unique
    // compares neighbours only and keeps the first. The snapshot was built before this, so each
    // copy keeps its cache entry.
    std::stable_sort(found.begin(), found.end(),
                     [](const CachedFont& a, const CachedFont& b) { return a->sort_key < b->sort_key; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const CachedFont& a, const CachedFont& b) { return a->font.sha256 == b->font.sha256; }),
                found.end());
    return ScannedFonts(std::move(found));
}

// Gives one row for each installed font, whether or not its file can be read. Hash, size and file
// name come from the manifest; only the family and style names come from the file.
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
            // The stat comes first and its values are passed on, so an unchanged file is answered
            // from the cache.
            auto inspected = inspect_font_cached(m.path, static_cast<std::uint64_t>(st.st_size), modified_of(st));
            if (inspected) font = std::move(*inspected);
        }
        if (font) {
            row.family_name = font->family_name;
            row.style_name = font->style_name;
            row.family_names = font->family_names;
        } else {
            // Also set when the file is there but cannot be read or parsed as a font.
            row.missing = true;
        }
        rows.push_back(std::move(row));
    }
    // The explicit return type avoids copying each name. The references are used up while the keys
    // are made, before any row moves.
    sort_by_name(rows, [](const ManagedFontView& r) -> const std::string& {
        return r.family_name ? *r.family_name : r.file_name;
    });
    return rows;
}

// ---- JSON forms for the window --------------------------------------------------------------

namespace {
// An absent name becomes null, so the key is present in the object either way.
nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// The ordered type writes the keys in the order they are set here. The font's path is not passed
// on.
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
