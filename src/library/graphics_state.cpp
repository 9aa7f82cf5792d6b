// graphics-state.json and the cache of its last read or write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "util/os_error.h"
#include "util/time.h"

namespace graphics {

namespace json = util::json;

namespace {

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
           c.mtime_ns == util::nanoseconds_of(st.st_mtim) &&
           c.inode == st.st_ino;
}

void remember(const std::filesystem::path& path, const struct stat& st, std::shared_ptr<const GraphicsState> state) {
    std::lock_guard lock(state_cache().mutex);
    StateCache& c = state_cache();
    c.state = std::move(state);
    c.path = path.string();
    c.size = static_cast<std::uint64_t>(st.st_size);
    c.mtime_ns = util::nanoseconds_of(st.st_mtim);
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

void detail::forget_cached_state() {
    std::lock_guard lock(state_cache().mutex);
    state_cache().state.reset();
}

}  // namespace graphics
