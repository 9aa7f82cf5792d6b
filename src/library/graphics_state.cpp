// graphics-state.json and the cache of its last read or write.
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/time.h"

namespace graphics {

namespace json = util::json;

namespace {

// Both the state file and the journal's "item" lines are read through here, so a change to these
// fields changes both formats. tracked_value writes the same five keys.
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

json::Ordered tracked_value(const TrackedGraphic& t) {
    return json::Ordered{
        {"id", t.id}, {"path", t.path}, {"sha256", t.sha256}, {"name", t.name}, {"collection", t.collection}};
}

json::Ordered held_value(const HeldGraphic& h) {
    return json::Ordered{{"path", h.path}, {"sha256", h.sha256}, {"reason", h.reason}};
}

// The lists start as explicit arrays because a default-constructed JSON value is null: an empty
// state has to be written with [] for both. An unset device id is written as null and its key is
// kept.
json::Ordered state_value(const GraphicsState& state) {
    json::Ordered items = json::Ordered::array();
    for (const TrackedGraphic& t : state.items) items.push_back(tracked_value(t));
    json::Ordered held = json::Ordered::array();
    for (const HeldGraphic& h : state.held) held.push_back(held_value(h));
    json::Ordered root;
    root["deviceId"] = state.device_id ? json::Ordered(*state.device_id) : json::Ordered(nullptr);
    root["items"] = std::move(items);
    root["held"] = std::move(held);
    return root;
}

// The state file: the state and the mark of the journal it folded in.
using Saved = config::Stored<std::shared_ptr<const GraphicsState>>;

util::Result<config::Stored<GraphicsState>> read_state_file(std::string_view text) {
    return detail::STATE_FILES.read_text<GraphicsState>(text, [](const json::Field& root) {
        json::Object o = json::as_object(root);
        GraphicsState s;
        s.device_id = o.optional("deviceId", json::as_uuid);
        // A missing list and a null one both leave the vector empty, while one entry that does not
        // read fails the whole file. The journal is more lenient: there a bad line is dropped
        // alone.
        if (auto items = o.get("items"); items && !items->is_null())
            for (const json::Field& f : json::as_array(*items)) s.items.push_back(read_tracked(f));
        if (auto held = o.get("held"); held && !held->is_null())
            for (const json::Field& f : json::as_array(*held)) s.held.push_back(read_held(f));
        return s;
    });
}

}  // namespace

util::Result<std::string> state_to_text(const GraphicsState& state) { return json::state_text(state_value(state)); }

// Gives the state in the text alone: the journal mark read with it is discarded and no notes are
// applied.
util::Result<GraphicsState> state_from_text(std::string_view text) {
    auto read = read_state_file(text);
    if (!read) return util::err(std::move(read).error());
    return std::move(read->state);
}

namespace {

// The state as last read or written, with the identity of the file it came from: a run reads
// the file it wrote itself in the previous run, and a large state is not parsed again.
struct StateCache {
    // Guards all the fields below. They describe one file together, so they have to be read and
    // replaced under a single lock.
    std::mutex mutex;
    // A null state pointer means nothing is cached; same_file tests it before it looks at the
    // other fields.
    Saved saved;
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
};

// Allocated once and not destroyed, so the cache and its mutex stay usable while other static
// objects are being torn down at exit.
StateCache& state_cache() {
    static auto* c = new StateCache;
    return *c;
}

// The caller must hold the cache's mutex. The path is compared too, so a changed state path misses
// the cache. A file rewritten at the same length, say 900 bytes both times, still misses if its
// modification time or inode differs.
bool same_file(const StateCache& c, const std::filesystem::path& path, const struct stat& st) {
    return c.saved.state && c.path == path.string() && c.size == static_cast<std::uint64_t>(st.st_size) &&
           c.mtime_ns == util::nanoseconds_of(st.st_mtim) &&
           c.inode == st.st_ino;
}

// st must describe the very file that saved was read from or written to; a mismatched pair would
// make later loads return the wrong state. It takes the mutex itself, so it must not be called
// with that lock held.
void remember(const std::filesystem::path& path, const struct stat& st, Saved saved) {
    std::lock_guard lock(state_cache().mutex);
    StateCache& c = state_cache();
    c.saved = std::move(saved);
    c.path = path.string();
    c.size = static_cast<std::uint64_t>(st.st_size);
    c.mtime_ns = util::nanoseconds_of(st.st_mtim);
    c.inode = st.st_ino;
}

// The saved state alone, cached.
util::Result<Saved> load_saved_state() {
    auto path = detail::STATE_FILES.state_path();
    if (!path) return util::err(path.error());
    struct stat st {};
    // With no file to stat, the result is an empty state and no mark. The pointer is still set,
    // because load_shared_state dereferences it without a check.
    if (::stat(path->c_str(), &st) != 0) return Saved{std::make_shared<const GraphicsState>(), std::nullopt};
    util::Fd f(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return util::err(util::last_os_error_text());
    // Stats the open descriptor again, since the path may have been replaced after the first stat.
    // The identity used for the cache then belongs to the file whose bytes are read below.
    if (::fstat(f.get(), &st) != 0) return util::err(util::last_os_error_text());
    {
        // The lock covers the comparison and a copy of the shared pointer and mark, not the
        // reading and parsing. Two threads that miss together may both parse the file, and the
        // later remember() stays in the cache.
        std::lock_guard lock(state_cache().mutex);
        if (same_file(state_cache(), *path, st)) return state_cache().saved;
    }
    auto text = detail::read_up_to(f.get(), UINT64_MAX);
    if (!text) return util::err(text.error());
    auto read = read_state_file(*text);
    if (!read) return util::err(fmt::format("Could not parse {}: {}", path->string(), read.error()));
    Saved saved{std::make_shared<const GraphicsState>(std::move(read->state)), std::move(read->mark)};
    remember(*path, st, saved);
    return saved;
}

// One line of the journal: the state was reset to a device id, a graphic settled (it replaces any
// item of its id or its path), one dropped, or a file held.
struct Note {
    // read_note sets exactly one of the four. Replay::apply relies on this: its last branch
    // dereferences held without testing it.
    std::optional<std::string> reset;
    std::optional<TrackedGraphic> item;
    std::optional<std::string> drop;
    std::optional<HeldGraphic> held;
};

// The first key found decides the kind, in the order item, drop, held. A line with none of them
// must carry deviceId, or it does not read and apply() skips it.
Note read_note(const json::Field& root) {
    json::Object o = json::as_object(root);
    Note n;
    if (auto f = o.get("item"))
        n.item = read_tracked(*f);
    else if (auto f = o.get("drop"))
        n.drop = json::as_uuid(*f);
    else if (auto f = o.get("held"))
        n.held = read_held(*f);
    else
        n.reset = json::as_uuid(o.require("deviceId"));
    return n;
}

// Applies the journal's lines after the saved state, each line on its own; one that does not read
// (cut short by a stop or a power cut) is passed over. Linear in items and notes.
class Replay {
public:
    // Items go into slots and not into state_.items, which stays empty until finish(). Both maps
    // hold slot numbers, and paths are keyed by detail::lower, so every later lookup or erase by
    // path must go through it too.
    explicit Replay(const GraphicsState& saved) : items_(saved.items.begin(), saved.items.end()) {
        state_.device_id = saved.device_id;
        state_.held = saved.held;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            by_id_.emplace(items_[i]->id, i);
            by_path_.emplace(detail::lower(items_[i]->path), i);
        }
    }

    void apply(std::string_view line) {
        auto note = json::read<Note>(line, read_note);
        if (!note) return;
        // A reset discards everything gathered so far, the saved state's items and held files
        // included, so only lines after it count.
        if (note->reset) {
            state_.device_id = note->reset;
            state_.held.clear();
            items_.clear();
            by_id_.clear();
            by_path_.clear();
        } else if (note->item) {
            // Suppose slot 0 has id A at path p, and slot 1 has id B at path q. A note for id A at
            // path q empties slot 0 by its id and slot 1 by its path, then goes into slot 2,
            // leaving one item. The path is looked up after the first forget(), so an item
            // matching on both counts is not found twice.
            std::string key = detail::lower(note->item->path);
            if (auto hit = by_id_.find(note->item->id); hit != by_id_.end()) forget(hit->second);
            if (auto hit = by_path_.find(key); hit != by_path_.end()) forget(hit->second);
            // Both maps take the slot number before push_back adds the slot, and the id is read
            // before the item is moved from.
            by_id_[note->item->id] = items_.size();
            by_path_[std::move(key)] = items_.size();
            items_.push_back(std::move(note->item));
        } else if (note->drop) {
            // Dropping an id that is not tracked changes nothing, so a repeated drop has no
            // further effect.
            if (auto hit = by_id_.find(*note->drop); hit != by_id_.end()) forget(hit->second);
        } else {
            // Held files are matched on the exact path, unlike items, and the newest note for a
            // path replaces the earlier one at the end of the list.
            std::erase_if(state_.held, [&](const HeldGraphic& h) { return h.path == note->held->path; });
            state_.held.push_back(std::move(*note->held));
        }
    }

    // Consumes the replay: the items left are moved out in slot order, so one that was replaced
    // comes out at its later position.
    GraphicsState finish() && {
        for (auto& t : items_)
            if (t) state_.items.push_back(std::move(*t));
        return std::move(state_);
    }

private:
    // The slot is emptied, not erased from the vector, because erasing would shift the later slots
    // and make the numbers in both maps wrong. The index is passed by value since callers take it
    // from a map node that is erased here, and the keys must be removed before reset() destroys
    // the item they come from.
    void forget(std::size_t i) {
        if (!items_[i]) return;
        by_id_.erase(items_[i]->id);
        by_path_.erase(detail::lower(items_[i]->path));
        items_[i].reset();
    }

    GraphicsState state_;
    std::vector<std::optional<TrackedGraphic>> items_;
    std::unordered_map<std::string, std::size_t> by_id_, by_path_;
};

}  // namespace

util::Result<std::shared_ptr<const GraphicsState>> load_shared_state() {
    auto saved = load_saved_state();
    if (!saved) return util::err(std::move(saved).error());
    // The notes of a run that was stopped before it saved the state; without any, the saved state
    // is shared as it is.
    std::optional<Replay> replay;
    // The replay is built at the first line delivered, so the saved items are copied only when
    // there are notes to apply. The merged result is not put in the cache, which keeps matching
    // the file alone.
    auto read = detail::STATE_FILES.replay(*saved, [&](std::string_view line) {
        if (!replay) replay.emplace(*saved->state);
        replay->apply(line);
    });
    if (!read) return util::err(read.error());
    if (!replay) return std::move(saved->state);
    return std::make_shared<const GraphicsState>(std::move(*replay).finish());
}

// Copies the shared state so that the caller can change it without touching the cached one.
util::Result<GraphicsState> load_state() {
    auto shared = load_shared_state();
    if (!shared) return util::err(shared.error());
    return GraphicsState(**shared);
}

util::Status<> save_state(const GraphicsState& state) {
    auto path = detail::STATE_FILES.state_path();
    if (!path) return util::err(path.error());
    // The run flushes the graphics folders before this, so the state never runs ahead of them.
    auto written = detail::STATE_FILES.save(state_value(state), config::FolderFlush::ByScopeEnd);
    if (!written) return util::err(std::move(written).error());
    struct stat st {};
    // The file is already written here, so a failed stat is not reported; the cache just keeps its
    // previous entry. On success the new mark is stored beside a copy of the state, because the
    // next load hands both to the replay.
    if (::stat(path->c_str(), &st) == 0)
        remember(*path, st, Saved{std::make_shared<const GraphicsState>(state), std::move(*written)});
    return {};
}

namespace {

// The same elements in any order: a run and a replay of its notes order the items apart, and
// nothing reads meaning into the order.
template <class T, class Key>
bool same_in_any_order(const std::vector<T>& a, const std::vector<T>& b, Key key) {
    if (a.size() != b.size()) return false;
    auto sorted = [&](const std::vector<T>& v) {
        std::vector<const T*> out;
        out.reserve(v.size());
        for (const T& x : v) out.push_back(&x);
        std::sort(out.begin(), out.end(), [&](const T* l, const T* r) { return key(*l) < key(*r); });
        return out;
    };
    const auto sa = sorted(a), sb = sorted(b);
    return std::equal(sa.begin(), sa.end(), sb.begin(), [](const T* l, const T* r) { return *l == *r; });
}

}  // namespace

// stored must not be null. Items are paired by id and held files by path, and then all their
// fields have to match.
bool detail::same_state(const std::shared_ptr<const GraphicsState>& stored, const GraphicsState& state) {
    const GraphicsState& s = *stored;
    return s.device_id == state.device_id &&
           same_in_any_order(s.items, state.items, [](const TrackedGraphic& t) -> const std::string& { return t.id; }) &&
           same_in_any_order(s.held, state.held, [](const HeldGraphic& h) -> const std::string& { return h.path; });
}

// ---- the journal

void detail::StateJournal::reset_to(std::string device_id) { reset_ = std::move(device_id); }

util::Status<> detail::StateJournal::item(const TrackedGraphic& t) { return append({{"item", tracked_value(t)}}); }

util::Status<> detail::StateJournal::drop(std::string_view id) { return drop(std::vector{std::string(id)}); }

// Builds one line for each id and hands them over in a single append. With an empty list, a
// pending reset is still written.
util::Status<> detail::StateJournal::drop(const std::vector<std::string>& ids) {
    std::string lines;
    for (const std::string& id : ids) lines += json::request_body(json::Ordered{{"drop", id}}) + '\n';
    return append_lines(std::move(lines));
}

util::Status<> detail::StateJournal::held(const HeldGraphic& h) { return append({{"held", held_value(h)}}); }

util::Status<> detail::StateJournal::append(const json::Ordered& note) {
    return append_lines(json::request_body(note) + '\n');
}

util::Status<> detail::StateJournal::append_lines(std::string lines) {
    // A pending reset goes in front of the first notes written after it, in the same call. With
    // device id d1 and one item, the text is the deviceId line followed by the item line; in the
    // other order, replay would clear the item.
    if (reset_) lines.insert(0, json::request_body(json::Ordered{{"deviceId", *reset_}}) + '\n');
    // Returning here leaves reset_ set, so after a failed write the next append carries the reset
    // again.
    if (auto noted = STATE_FILES.note(lines); !noted) return noted;
    noted_ = true;
    reset_.reset();
    return {};
}

void detail::forget_cached_state() {
    std::lock_guard lock(state_cache().mutex);
    // Clearing the state pointer is enough: same_file then fails whatever path, size and time
    // remain, and the next load reads the file. States already handed out live on through their
    // own shared pointers.
    state_cache().saved = {};
}

}  // namespace graphics
