// The scan of the graphics folder and its hash cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "util/hashing.h"
#include "util/time.h"
#include "util/utf8.h"
#include "util/walk.h"

namespace graphics {


namespace {

struct CachedHash {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;
    bool racy = false;  // hashed too soon after its last write to be trusted again
    std::string sha256;
};

// Lookups by std::string_view without making a string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The hashes of one scan: folder (absolute) -> file name -> hash. Never changed once published,
// so a scan reads it without a lock while another scan replaces it.
struct HashSnapshot {
    std::string root;
    std::uint64_t generation = 0;
    std::size_t count = 0;
    TextMap<TextMap<CachedHash>> folders;
};

struct ScanCache {
    std::mutex mutex;
    std::shared_ptr<const HashSnapshot> snapshot;
    // Absolute paths read again since the snapshot was made: their cached hashes are not trusted.
    std::unordered_set<std::string> distrusted;
    std::uint64_t last_generation = 0;
};

ScanCache& cache() {
    static auto* c = new ScanCache;
    return *c;
}

bool has_svg_extension(std::string_view name) {
    if (name.size() < 4) return false;
    std::string_view ext = name.substr(name.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 's' && (ext[2] | 0x20) == 'v' && (ext[3] | 0x20) == 'g';
}

std::int64_t now_ns() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return util::nanoseconds_of(t);
}

bool trusted(const CachedHash& c, const struct stat& st) {
    return !c.racy && c.size == static_cast<std::uint64_t>(st.st_size) &&
           c.mtime_ns == util::nanoseconds_of(st.st_mtim) && c.ctime_ns == util::nanoseconds_of(st.st_ctim) &&
           c.inode == st.st_ino;
}

}  // namespace

namespace detail {

// The walk of one scan: each file found is a reference to the cache entry that describes it,
// made into a LocalSvg only when the files are asked for.
struct FolderScan::Walk {
    struct Folder {
        std::string dir;  // absolute
        std::string rel;  // relative to the root, empty at the top
        const TextMap<CachedHash>* known = nullptr;  // its hashes in the old snapshot
    };
    struct Found {
        const Folder* folder;
        const std::pair<const std::string, CachedHash>* entry;  // name and hash
    };

    std::shared_ptr<const HashSnapshot> old;  // the cache as the scan began; hits point into it
    std::unordered_set<std::string> distrusted;
    std::deque<Folder> folders;
    std::vector<Found> found;
    std::deque<std::pair<const std::string, CachedHash>> fresh;  // hashed in this scan
    std::vector<std::string> too_large;
    std::size_t hits = 0;
    bool hashed = false;

    static std::string join(std::string_view a, std::string_view b) {
        std::string s;
        s.reserve(a.size() + 1 + b.size());
        s.append(a).push_back('/');
        s.append(b);
        return s;
    }

    // Names that start with "." or are not UTF-8 are left out, folders too; every entry is lstat-ed.
    std::optional<const Folder*> entry(const Folder* here, const util::WalkEntry& e) {
        const std::string_view name = e.name;
        if (name.front() == '.' || !util::utf8::valid(name)) return std::nullopt;
        struct stat own;
        if (!e.stat && ::fstatat(e.dir_fd, name.data(), &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        const struct stat& st = e.stat ? *e.stat : own;
        if (S_ISDIR(st.st_mode))
            return &enter(join(here->dir, name), here->rel.empty() ? std::string(name) : join(here->rel, name));
        if (!S_ISREG(st.st_mode) || !has_svg_extension(name)) return std::nullopt;
        // Of the watcher's temporary names, only a lock file ("~$...") can end in ".svg".
        if (name.starts_with("~$")) return std::nullopt;
        file(*here, name, st);
        return std::nullopt;
    }

    const Folder& enter(std::string dir, std::string rel) {
        Folder& f = folders.emplace_back(Folder{std::move(dir), std::move(rel)});
        if (old)
            if (auto it = old->folders.find(std::string_view(f.dir)); it != old->folders.end()) f.known = &it->second;
        return f;
    }

    void file(const Folder& here, std::string_view name, const struct stat& st) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size == 0) return;
        if (size > MAX_GRAPHIC_BYTES) {
            too_large.push_back(here.rel.empty() ? std::string(name) : join(here.rel, name));
            return;
        }
        if (here.known && (distrusted.empty() || !distrusted.contains(join(here.dir, name)))) {
            if (auto it = here.known->find(name); it != here.known->end() && trusted(it->second, st)) {
                ++hits;
                found.push_back(Found{&here, &*it});
                return;
            }
        }
        auto digest = util::sha256_file(join(here.dir, name), MAX_GRAPHIC_BYTES);
        if (!digest || digest->size == 0) return;
        hashed = true;
        const std::int64_t mtime_ns = util::nanoseconds_of(st.st_mtim);
        fresh.emplace_back(std::string(name),
                           CachedHash{size, mtime_ns, util::nanoseconds_of(st.st_ctim), static_cast<std::uint64_t>(st.st_ino),
                                      written_too_recently(mtime_ns, now_ns()), std::move(digest->sha256)});
        found.push_back(Found{&here, &fresh.back()});
    }

    // The cache entries of this scan's files, or nothing when they are exactly the old snapshot's.
    std::shared_ptr<HashSnapshot> changed_snapshot(const std::string& root) const {
        if (old && !hashed && hits == old->count && old->root == root) return nullptr;
        auto next = std::make_shared<HashSnapshot>();
        next->root = root;
        next->count = found.size();
        for (const Found& f : found) next->folders[f.folder->dir].emplace(f.entry->first, f.entry->second);
        return next;
    }
};

FolderScan::FolderScan(const std::filesystem::path& root) : walk_(std::make_unique<Walk>()) {
    util::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    std::string dir = root.string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    {
        std::lock_guard lock(cache().mutex);
        walk_->old = cache().snapshot;
        walk_->distrusted = cache().distrusted;
    }
    if (walk_->old) walk_->found.reserve(walk_->old->count);
    auto visit = [&](const Walk::Folder* here, const util::WalkEntry& e) { return walk_->entry(here, e); };
    util::walk_open_dir(std::move(fd), &walk_->enter(dir, std::string()), visit);
    std::shared_ptr<HashSnapshot> next = walk_->changed_snapshot(dir);

    std::lock_guard lock(cache().mutex);
    // Paths distrusted before this scan were hashed again by it (or are gone).
    for (const std::string& p : walk_->distrusted) cache().distrusted.erase(p);
    if (!next) {
        generation_ = walk_->old->generation;
        return;
    }
    next->generation = ++cache().last_generation;
    generation_ = next->generation;
    cache().snapshot = std::move(next);
}

FolderScan::~FolderScan() = default;

const std::vector<std::string>& FolderScan::too_large() const { return walk_->too_large; }

std::vector<LocalSvg> FolderScan::files() const {
    std::vector<LocalSvg> out;
    out.reserve(walk_->found.size());
    for (const Walk::Found& f : walk_->found) {
        const std::string& name = f.entry->first;
        out.push_back(LocalSvg{f.folder->rel.empty() ? name : Walk::join(f.folder->rel, name),
                               Walk::join(f.folder->dir, name), f.entry->second.sha256, f.entry->second.size});
    }
    return out;
}

}  // namespace detail

Scan scan_folder(const std::filesystem::path& root) {
    detail::FolderScan scan(root);
    return Scan{scan.files(), scan.too_large(), scan.generation()};
}

void reset_caches() {
    detail::forget_quiet_run();
    {
        std::lock_guard lock(cache().mutex);
        cache().snapshot.reset();
        cache().distrusted.clear();
    }
    detail::forget_cached_state();
}

std::size_t test_hooks::cached_hashes() {
    std::lock_guard lock(cache().mutex);
    return cache().snapshot ? cache().snapshot->count : 0;
}

std::optional<std::string> hash_now(const std::filesystem::path& path) {
    // A file read again is read for a reason: its cached hash is not trusted again either.
    {
        std::lock_guard lock(cache().mutex);
        cache().distrusted.insert(path.string());
    }
    auto digest = util::sha256_file(path, MAX_GRAPHIC_BYTES);
    if (!digest) return std::nullopt;
    return digest->sha256;
}

}  // namespace graphics
