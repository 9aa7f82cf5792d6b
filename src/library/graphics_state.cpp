// graphics-state.json, the reply records of the graphics endpoints, and the folder scan.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "util/hashing.h"
#include "util/os_error.h"
#include "util/uuid.h"
#include "util/utf8.h"

namespace graphics {

namespace json = util::json;

namespace {

bool is_sha256_hex(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string read_sha256(const json::Field& f) {
    std::string s = json::as_text(f);
    if (!is_sha256_hex(s)) f.fail("expected 64 lower-case hex digits");
    return s;
}

TrackedGraphic read_tracked(const json::Field& f) {
    json::Object o = json::as_object(f);
    TrackedGraphic t;
    t.id = json::as_uuid(o.require("id"));
    t.path = json::as_text(o.require("path"));
    t.sha256 = json::as_text(o.require("sha256"));
    t.name = json::as_text(o.require("name"));
    t.collection = json::as_text(o.require("collection"));
    return t;
}

HeldGraphic read_held(const json::Field& f) {
    json::Object o = json::as_object(f);
    HeldGraphic h;
    h.path = json::as_text(o.require("path"));
    h.sha256 = json::as_text(o.require("sha256"));
    h.reason = json::as_text(o.require("reason"));
    return h;
}

util::Result<std::filesystem::path> state_path() {
    auto dir = config::app_data_dir();
    if (!dir) return util::err(dir.error());
    return *dir / std::string(STATE_FILE);
}

}  // namespace

RemoteGraphic RemoteGraphic::from_json(const json::Field& f) {
    json::Object o = json::as_object(f);
    RemoteGraphic r;
    r.id = json::as_uuid(o.require("id"));
    r.sha256 = read_sha256(o.require("sha256"));
    r.name = json::as_text(o.require("name"));
    r.collection = json::as_text(o.require("collection"));
    return r;
}

namespace {

// A UUID already spelled as parse_uuid spells it (lower-case, hyphenated) is kept without a copy.
bool canonical_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> take_uuid(std::string& v) {
    if (canonical_uuid(v)) return std::move(v);
    return util::parse_uuid(v);
}

// Reads a listing page straight into records, event by event, under the rules of util::json::read:
// no byte-order mark, at most kMaxDepth levels, a known key given twice refused, unknown keys
// skipped whatever their value, each known value of exactly its type.
class PageReader {
public:
    using Json = nlohmann::json;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit PageReader(GraphicsManifestResponse& out) : out_(out) {}

    bool null() { return scalar("null"); }
    bool boolean(bool v) {
        if (skipping() || where_ != Where::RootValue || key_ != RootKey::Complete) return scalar(v ? "boolean `true`" : "boolean `false`");
        out_.complete = v;
        return root_value_done();
    }
    bool number_integer(number_integer_t v) { return scalar(fmt::format("integer `{}`", v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(fmt::format("integer `{}`", v)); }
    bool number_float(number_float_t, const string_t& text) { return scalar(fmt::format("floating point `{}`", text)); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool string(string_t& v) {
        if (skipping()) return true;
        if (where_ == Where::RootValue) {
            if (key_ == RootKey::Snapshot) {
                out_.snapshot = std::move(v);
                return root_value_done();
            }
            if (key_ == RootKey::NextCursor) {
                auto id = take_uuid(v);
                if (!id) return fail(fmt::format("invalid UUID string {} at `nextCursor`", Json(v).dump()));
                out_.next_cursor = std::move(*id);
                return root_value_done();
            }
        }
        if (where_ == Where::GraphicValue && field_ != Field::Other) {
            switch (field_) {
                case Field::Id: {
                    auto id = take_uuid(v);
                    if (!id) return fail(fmt::format("invalid UUID string {} at `{}`", Json(v).dump(), field_path()));
                    graphic_.id = std::move(*id);
                    break;
                }
                case Field::Sha256:
                    if (!is_sha256_hex(v)) return fail(fmt::format("expected 64 lower-case hex digits at `{}`", field_path()));
                    graphic_.sha256 = std::move(v);
                    break;
                case Field::Name: graphic_.name = std::move(v); break;
                case Field::Collection: graphic_.collection = std::move(v); break;
                case Field::Other: break;
            }
            where_ = Where::Graphic;
            return true;
        }
        return scalar("string");
    }

    bool start_object(std::size_t) {
        if (!open()) return false;
        if (skipping()) return true;
        switch (where_) {
            case Where::Start: where_ = Where::Root; return true;
            case Where::Graphics:
                graphic_ = RemoteGraphic{};
                fields_seen_ = 0;
                where_ = Where::Graphic;
                return true;
            default: return container("map");
        }
    }
    bool start_array(std::size_t) {
        if (!open()) return false;
        if (skipping()) return true;
        if (where_ == Where::RootValue && key_ == RootKey::Graphics) {
            where_ = Where::Graphics;
            out_.graphics.reserve(PAGE_SIZE);
            return true;
        }
        return container("sequence");
    }
    bool key(string_t& k) {
        if (skipping()) return true;
        if (where_ == Where::Root) {
            static constexpr std::pair<std::string_view, RootKey> KEYS[] = {{"graphics", RootKey::Graphics},
                                                                            {"nextCursor", RootKey::NextCursor},
                                                                            {"snapshot", RootKey::Snapshot},
                                                                            {"complete", RootKey::Complete}};
            key_ = RootKey::Other;
            for (const auto& [name, which] : KEYS)
                if (k == name) key_ = which;
            if (key_ != RootKey::Other && !first_time(root_seen_, static_cast<unsigned>(key_)))
                return fail(fmt::format("duplicate field `{}`", k));
            where_ = Where::RootValue;
            return true;
        }
        // Where::Graphic
        static constexpr std::pair<std::string_view, Field> FIELDS[] = {
            {"id", Field::Id}, {"sha256", Field::Sha256}, {"name", Field::Name}, {"collection", Field::Collection}};
        field_ = Field::Other;
        for (const auto& [name, which] : FIELDS)
            if (k == name) field_ = which;
        if (field_ != Field::Other && !first_time(fields_seen_, static_cast<unsigned>(field_)))
            return fail(fmt::format("duplicate field `{}` at `graphics[{}]`", k, out_.graphics.size()));
        key_text_ = std::move(k);
        where_ = Where::GraphicValue;
        return true;
    }
    bool end_object() {
        --depth_;
        if (skip_from_ > 0) return end_skipped();
        if (where_ == Where::Graphic) {
            for (auto [which, name] : {std::pair{Field::Id, "id"}, {Field::Sha256, "sha256"}, {Field::Name, "name"},
                                       {Field::Collection, "collection"}})
                if (!(fields_seen_ & (1u << static_cast<unsigned>(which))))
                    return fail(fmt::format("missing field `{}` at `graphics[{}]`", name, out_.graphics.size()));
            out_.graphics.push_back(std::move(graphic_));
            where_ = Where::Graphics;
            return true;
        }
        // Where::Root
        for (auto [which, name] : {std::pair{RootKey::Graphics, "graphics"}, {RootKey::Snapshot, "snapshot"},
                                   {RootKey::Complete, "complete"}})
            if (!(root_seen_ & (1u << static_cast<unsigned>(which))))
                return fail(fmt::format("missing field `{}`", name));
        where_ = Where::Done;
        return true;
    }
    bool end_array() {
        --depth_;
        if (skip_from_ > 0) return end_skipped();
        return root_value_done();  // the end of "graphics"
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
            what.erase(0, close + 2);
        return fail(what);
    }

    const std::string& error() const { return error_; }

private:
    enum class Where { Start, Root, RootValue, Graphics, Graphic, GraphicValue, Done };
    enum class RootKey : unsigned { Graphics, NextCursor, Snapshot, Complete, Other };
    enum class Field : unsigned { Id, Sha256, Name, Collection, Other };

    static bool first_time(unsigned& seen, unsigned bit) {
        if (seen & (1u << bit)) return false;
        seen |= 1u << bit;
        return true;
    }
    bool skipping() const { return skip_from_ > 0; }
    std::string field_path() const { return fmt::format("graphics[{}].{}", out_.graphics.size(), key_text_); }
    std::string value_path() const {
        switch (where_) {
            case Where::RootValue:
                return std::string(key_ == RootKey::Graphics ? "graphics" : key_ == RootKey::Snapshot ? "snapshot"
                                                            : key_ == RootKey::NextCursor ? "nextCursor"
                                                                                          : "complete");
            case Where::Graphics: return fmt::format("graphics[{}]", out_.graphics.size());
            case Where::GraphicValue: return field_path();
            default: return std::string();
        }
    }
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    bool wrong_type(std::string_view what) {
        std::string_view expected;
        switch (where_) {
            case Where::Start: expected = "a map"; break;
            case Where::Graphics: expected = "a map"; break;
            case Where::GraphicValue: expected = "a string"; break;
            default:
                expected = key_ == RootKey::Graphics ? "a sequence" : key_ == RootKey::Complete ? "a boolean" : "a string";
        }
        const std::string path = value_path();
        return fail(path.empty() ? fmt::format("invalid type: {}, expected {}", what, expected)
                                 : fmt::format("invalid type: {}, expected {} at `{}`", what, expected, path));
    }
    // A scalar outside a skipped value: fine for an unknown key or a null cursor, else a wrong type.
    bool scalar(std::string_view what) {
        if (skipping()) return true;
        if (where_ == Where::RootValue && key_ == RootKey::Other) return root_value_done();
        if (where_ == Where::RootValue && key_ == RootKey::NextCursor && what == "null") return root_value_done();
        if (where_ == Where::GraphicValue && field_ == Field::Other) {
            where_ = Where::Graphic;
            return true;
        }
        return wrong_type(what);
    }
    // A container where a known value is expected is its wrong type; under an unknown key it is skipped.
    bool container(std::string_view what) {
        if ((where_ == Where::RootValue && key_ == RootKey::Other) ||
            (where_ == Where::GraphicValue && field_ == Field::Other)) {
            skip_from_ = depth_;
            return true;
        }
        return wrong_type(what);
    }
    bool end_skipped() {
        if (depth_ >= skip_from_) return true;
        skip_from_ = 0;
        if (where_ == Where::GraphicValue)
            where_ = Where::Graphic;
        else
            where_ = Where::Root;
        return true;
    }
    bool root_value_done() {
        where_ = Where::Root;
        return true;
    }
    bool open() {
        if (depth_ >= util::json::kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", util::json::kMaxDepth));
        ++depth_;
        return true;
    }

    GraphicsManifestResponse& out_;
    Where where_ = Where::Start;
    RootKey key_ = RootKey::Other;
    Field field_ = Field::Other;
    std::string key_text_;
    unsigned root_seen_ = 0;
    unsigned fields_seen_ = 0;
    RemoteGraphic graphic_;
    std::size_t depth_ = 0;
    std::size_t skip_from_ = 0;  // the depth of the skipped container, 0 when none
    std::string error_;
};

}  // namespace

util::Result<GraphicsManifestResponse> GraphicsManifestResponse::read(std::string_view body) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        return util::err(std::string("parse error at line 1, column 1: unexpected byte-order mark"));
    GraphicsManifestResponse r;
    PageReader reader(r);
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true))
        return util::err(reader.error().empty() ? std::string("invalid JSON") : reader.error());
    return r;
}

util::Result<GraphicResponse> GraphicResponse::read(std::string_view body) {
    return json::read<GraphicResponse>(body, [](const json::Field& root) {
        json::Object o = json::as_object(root);
        return GraphicResponse{RemoteGraphic::from_json(o.require("graphic"))};
    });
}

// ---- the state file

util::Result<std::string> state_to_text(const GraphicsState& state) {
    json::Ordered items = json::Ordered::array();
    for (const TrackedGraphic& t : state.items)
        items.push_back(json::Ordered{{"id", t.id},
                                      {"path", t.path},
                                      {"sha256", t.sha256},
                                      {"name", t.name},
                                      {"collection", t.collection}});
    json::Ordered held = json::Ordered::array();
    for (const HeldGraphic& h : state.held)
        held.push_back(json::Ordered{{"path", h.path}, {"sha256", h.sha256}, {"reason", h.reason}});
    json::Ordered root;
    root["deviceId"] = state.device_id ? json::Ordered(*state.device_id) : json::Ordered(nullptr);
    root["items"] = std::move(items);
    root["held"] = std::move(held);
    return json::state_text(root);
}

util::Result<GraphicsState> state_from_text(std::string_view text) {
    return json::read<GraphicsState>(text, [](const json::Field& root) {
        json::Object o = json::as_object(root);
        GraphicsState s;
        s.device_id = o.optional("deviceId", json::as_uuid);
        if (auto items = o.get("items"); items && !items->is_null())
            for (const json::Field& f : json::as_array(*items)) s.items.push_back(read_tracked(f));
        if (auto held = o.get("held"); held && !held->is_null())
            for (const json::Field& f : json::as_array(*held)) s.held.push_back(read_held(f));
        return s;
    });
}

namespace {

// The state as last read or written, with the identity of the file it came from: a run reads
// the file it wrote itself in the previous run, and a large state is not parsed again.
struct StateCache {
    std::mutex mutex;
    std::shared_ptr<const GraphicsState> state;
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
};

StateCache& state_cache() {
    static auto* c = new StateCache;
    return *c;
}

bool same_file(const StateCache& c, const std::filesystem::path& path, const struct stat& st) {
    return c.state && c.path == path.string() && c.size == static_cast<std::uint64_t>(st.st_size) &&
           c.mtime_ns == static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec &&
           c.inode == st.st_ino;
}

void remember(const std::filesystem::path& path, const struct stat& st, std::shared_ptr<const GraphicsState> state) {
    std::lock_guard lock(state_cache().mutex);
    StateCache& c = state_cache();
    c.state = std::move(state);
    c.path = path.string();
    c.size = static_cast<std::uint64_t>(st.st_size);
    c.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    c.inode = st.st_ino;
}

}  // namespace

util::Result<std::shared_ptr<const GraphicsState>> load_shared_state() {
    auto path = state_path();
    if (!path) return util::err(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::make_shared<const GraphicsState>();
    detail::Fd f(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return util::err(util::last_os_error_text());
    if (::fstat(f.fd, &st) != 0) return util::err(util::last_os_error_text());
    {
        std::lock_guard lock(state_cache().mutex);
        if (same_file(state_cache(), *path, st)) return state_cache().state;
    }
    auto text = detail::read_up_to(f.fd, UINT64_MAX);
    if (!text) return util::err(text.error());
    auto state = state_from_text(*text);
    if (!state) return util::err(fmt::format("Could not parse {}: {}", path->string(), state.error()));
    auto shared = std::make_shared<const GraphicsState>(std::move(state).value());
    remember(*path, st, shared);
    return shared;
}

util::Result<GraphicsState> load_state() {
    auto shared = load_shared_state();
    if (!shared) return util::err(shared.error());
    return GraphicsState(**shared);
}

util::Status<> save_state(const GraphicsState& state) {
    auto path = state_path();
    if (!path) return util::err(path.error());
    auto text = state_to_text(state);
    if (!text) return util::err(text.error());
    // The run flushes the graphics folders before this, so the state never runs ahead of them.
    if (auto written = config::atomic_write_text(*path, *text, config::FolderFlush::ByScopeEnd); !written)
        return written;
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) remember(*path, st, std::make_shared<const GraphicsState>(state));
    return {};
}

// ---- the scan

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

std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

bool trusted(const CachedHash& c, const struct stat& st) {
    return !c.racy && c.size == static_cast<std::uint64_t>(st.st_size) && c.mtime_ns == ns_of(st.st_mtim) &&
           c.ctime_ns == ns_of(st.st_ctim) && c.inode == st.st_ino;
}

}  // namespace

namespace detail {

// The walk of one scan: each file found is a reference to the cache entry that describes it,
// made into a LocalSvg only when the files are asked for.
struct FolderScan::Walk {
    struct Folder {
        std::string dir;  // absolute
        std::string rel;  // relative to the root, empty at the top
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

    // Depth-first below `dir_fd` (owned here), links never followed.
    void folder(int dir_fd, std::string dir, std::string rel) {
        DIR* d = ::fdopendir(dir_fd);
        if (!d) {
            ::close(dir_fd);
            return;
        }
        const Folder& here = folders.emplace_back(Folder{std::move(dir), std::move(rel)});
        const TextMap<CachedHash>* known = nullptr;
        if (old)
            if (auto it = old->folders.find(std::string_view(here.dir)); it != old->folders.end()) known = &it->second;
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name.front() == '.' || !util::utf8::valid(name)) continue;  // also "." and ".."
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) folder(sub, join(here.dir, name), here.rel.empty() ? std::string(name) : join(here.rel, name));
                continue;
            }
            if (!S_ISREG(st.st_mode) || !has_svg_extension(name)) continue;
            // Of the watcher's temporary names, only a lock file ("~$...") can end in ".svg".
            if (name.starts_with("~$")) continue;
            file(here, name, st, known);
        }
        ::closedir(d);
    }

    void file(const Folder& here, std::string_view name, const struct stat& st, const TextMap<CachedHash>* known) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size == 0) return;
        if (size > MAX_GRAPHIC_BYTES) {
            too_large.push_back(here.rel.empty() ? std::string(name) : join(here.rel, name));
            return;
        }
        if (known && (distrusted.empty() || !distrusted.contains(join(here.dir, name)))) {
            if (auto it = known->find(name); it != known->end() && trusted(it->second, st)) {
                ++hits;
                found.push_back(Found{&here, &*it});
                return;
            }
        }
        auto digest = util::sha256_file(join(here.dir, name), MAX_GRAPHIC_BYTES);
        if (!digest || digest->size == 0) return;
        hashed = true;
        fresh.emplace_back(std::string(name),
                           CachedHash{size, ns_of(st.st_mtim), ns_of(st.st_ctim), static_cast<std::uint64_t>(st.st_ino),
                                      written_too_recently(ns_of(st.st_mtim), now_ns()), std::move(digest->sha256)});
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
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::string dir = root.string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    {
        std::lock_guard lock(cache().mutex);
        walk_->old = cache().snapshot;
        walk_->distrusted = cache().distrusted;
    }
    if (walk_->old) walk_->found.reserve(walk_->old->count);
    walk_->folder(fd, dir, std::string());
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
    std::lock_guard lock(state_cache().mutex);
    state_cache().state.reset();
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
