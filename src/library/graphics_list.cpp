// The window's view of the graphics folder: the list with each graphic's status, the safe
// resolution of a graphic's file, the bounded preview, and the holding folder's count.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "library/naming.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/utf8.h"
#include "util/walk.h"

namespace graphics {

// Builds the rows the window shows for the graphics folder, and finds, previews and counts the
// files behind them. The list joins a fresh folder scan with the stored state: files on disk are
// matched by path against tracked and held graphics, then tracked paths not met on disk are added,
// and the rows are sorted by folder and name. A preview first resolves its path through the same
// check that hands out a graphic's file, then checks the opened descriptor again, since the file
// can change in between.
std::string_view status_text(GraphicStatus s) {
    switch (s) {
        case GraphicStatus::Synced: return "synced";
        case GraphicStatus::Changed: return "changed";
        case GraphicStatus::Held: return "held";
        case GraphicStatus::Waiting: return "waiting";
        case GraphicStatus::TooLarge: return "too_large";
        case GraphicStatus::NotHere: return "not_here";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new status lacks its case.
    return "waiting";
}

// An absent optional is written as null rather than left out, so a reader finds the same six keys
// in each row.
nlohmann::ordered_json to_json(const GraphicEntry& e) {
    using J = nlohmann::ordered_json;
    J out;
    out["path"] = e.path;
    out["name"] = e.name;
    out["folder"] = e.folder ? J(*e.folder) : J(nullptr);
    out["sizeBytes"] = e.size_bytes ? J(*e.size_bytes) : J(nullptr);
    out["status"] = std::string(status_text(e.status));
    out["reason"] = e.reason ? J(*e.reason) : J(nullptr);
    return out;
}

namespace {

// Uses lstat, so for a link it gives the link's own size, and nothing when the file has gone since
// the scan.
std::optional<std::uint64_t> size_of(const std::filesystem::path& root, std::string_view rel) {
    struct stat st {};
    if (::lstat(to_path(root, rel).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Positions of the tracked items by path, the first item of a path standing for all of them (as a
// search in file order would find it). Open addressing over one array: no allocation per item.
class TrackedIndex {
public:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    // The table is a power of two so that a mask can stand in for a remainder, and at least twice
    // the item count so that a probe meets an empty slot and ends. Nine items need 18, so the size
    // goes from 16 to 32.
    explicit TrackedIndex(const std::vector<TrackedGraphic>& items) : items_(items), first_(items.size()) {
        std::size_t size = 16;
        while (size < items.size() * 2) size <<= 1;
        slots_.assign(size, NONE);
        for (std::size_t i = 0; i < items.size(); ++i) {
            // A repeated path probes to the slot its first item took, so the slot keeps the lower
            // position and first_ points the later item back to it.
            std::size_t& slot = slots_[probe(items[i].path)];
            if (slot == NONE) slot = i;
            first_[i] = slot;
        }
    }

    // The first tracked item at `path`, or NONE.
    std::size_t find(std::string_view path) const { return slots_[probe(path)]; }
    // The first tracked item with the path of item `i`.
    std::size_t first_of(std::size_t i) const { return first_[i]; }

private:
    // Walks forward from the hashed slot, wrapping at the end, to the slot holding this path or
    // the empty one where it would go. Nothing is ever removed, so an empty slot proves the path
    // absent.
    std::size_t probe(std::string_view path) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = std::hash<std::string_view>{}(path) & mask;
        while (slots_[s] != NONE && items_[slots_[s]].path != path) s = (s + 1) & mask;
        return s;
    }

    // Held by reference, and the slots store positions into it: the vector must outlive the index
    // and stay unchanged.
    const std::vector<TrackedGraphic>& items_;
    std::vector<std::size_t> slots_;
    std::vector<std::size_t> first_;
};

// The rows by lower-cased folder, then lower-cased name, rows with equal keys kept in their order.
// Folders are few: their keys are made and ranked once each, the rows dealt into them in one pass,
// and only the names within a folder are compared.
std::vector<GraphicEntry> in_folder_order(std::vector<GraphicEntry> rows) {
    // The keys are views into the rows' own folder texts, so the rows may not be moved until the
    // map is no longer used.
    std::unordered_map<std::string_view, std::size_t> folder_ids;  // folder text -> distinct folder
    std::vector<std::string> folder_keys;
    std::vector<std::size_t> folder_of(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows at the top level get the empty key, which sorts ahead of the named folders.
        const std::string_view folder = rows[i].folder ? std::string_view(*rows[i].folder) : std::string_view();
        auto [it, added] = folder_ids.try_emplace(folder, folder_keys.size());
        if (added) folder_keys.push_back(detail::lower(folder));
        folder_of[i] = it->second;
    }
    // Folders whose texts lower-case alike share a rank, so their rows sort together by name.
    std::vector<std::size_t> by_key(folder_keys.size());
    for (std::size_t f = 0; f < by_key.size(); ++f) by_key[f] = f;
    std::sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) { return folder_keys[a] < folder_keys[b]; });
    std::vector<std::size_t> rank(folder_keys.size());
    std::size_t ranks = 0;
    for (std::size_t k = 0; k < by_key.size(); ++k) {
        // The rank rises only when the key differs from the one before: sorted keys "a", "a", "b"
        // get ranks 0, 0, 1.
        if (k > 0 && folder_keys[by_key[k]] != folder_keys[by_key[k - 1]]) ++ranks;
        rank[by_key[k]] = ranks;
    }
    // Turns the last rank into the number of ranks; with no rows it stays 0.
    if (!by_key.empty()) ++ranks;

    // Every row's lower-cased name in one buffer.
    std::string names;
    // One entry more than there are rows, so that the last name has an end offset too.
    std::vector<std::size_t> name_at(rows.size() + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        name_at[i] = names.size();
        detail::append_lower(names, rows[i].name);
    }
    name_at[rows.size()] = names.size();
    auto name = [&](std::size_t i) { return std::string_view(names).substr(name_at[i], name_at[i + 1] - name_at[i]); };

    // Dealt into their folders in row order, then each folder sorted by name.
    std::vector<std::size_t> start(ranks + 1, 0);
    // Counts go one place to the right, so that the running sum turns them into start positions.
    // Ranks with 2, 0 and 3 rows give 0, 2, 0, 3 and then 0, 2, 2, 5: rank 2 fills positions 2 to
    // 4.
    for (std::size_t i = 0; i < rows.size(); ++i) ++start[rank[folder_of[i]] + 1];
    for (std::size_t r = 0; r < ranks; ++r) start[r + 1] += start[r];
    std::vector<std::size_t> order(rows.size());
    // A separate copy serves as write cursors, because start is still needed as the bounds of each
    // sort.
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < rows.size(); ++i) order[next[rank[folder_of[i]]]++] = i;
    for (std::size_t r = 0; r < ranks; ++r)
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(start[r]), order.begin() + static_cast<std::ptrdiff_t>(start[r + 1]),
                  [&](std::size_t a, std::size_t b) {
                      const std::string_view na = name(a), nb = name(b);
                      // Falling back to the row position keeps equal names in their first order,
                      // which std::sort alone does not promise.
                      return na != nb ? na < nb : a < b;
                  });

    std::vector<GraphicEntry> out;
    out.reserve(rows.size());
    for (std::size_t i : order) out.push_back(std::move(rows[i]));
    return out;
}

}  // namespace

util::Result<std::vector<GraphicEntry>> list_graphics(const std::filesystem::path& root) {
    auto loaded = load_shared_state();
    if (!loaded) return util::err(loaded.error());
    // Refers into the object that loaded holds, as do the index and the held map below; loaded
    // must stay alive to the end.
    const GraphicsState& state = **loaded;
    Scan scan;
    struct stat st {};
    // With no root folder the scan stays empty, and the tracked graphics are listed as not here
    // instead of the call failing.
    if (::stat(root.c_str(), &st) == 0) scan = scan_folder(root);

    const TrackedIndex tracked(state.items);
    std::vector<bool> seen(state.items.size(), false);
    std::unordered_multimap<std::string_view, const HeldGraphic*> held;
    held.reserve(state.held.size());
    for (const HeldGraphic& h : state.held) held.emplace(h.path, &h);
    // A held graphic matches only with the same path and the same hash, so an edited file goes
    // back to waiting. Equal keys come out of the map in no useful order; the lowest address picks
    // the earliest entry of state.held.
    auto held_as = [&](const LocalSvg& f) -> const HeldGraphic* {
        auto [from, to] = held.equal_range(f.rel);
        const HeldGraphic* first = nullptr;
        for (auto it = from; it != to; ++it)
            if (it->second->sha256 == f.sha256 && (!first || it->second < first)) first = it->second;
        return first;
    };

    std::vector<GraphicEntry> rows;
    rows.reserve(scan.files.size() + scan.too_large.size() + state.items.size());
    for (const LocalSvg& f : scan.files) {
        GraphicEntry e{f.rel, stem_of(f.rel), detail::parent_of(f.rel), f.size, GraphicStatus::Waiting, std::nullopt};
        // Tracking is looked up first, so a path both tracked and held shows as synced or changed.
        if (std::size_t t = tracked.find(f.rel); t != TrackedIndex::NONE) {
            seen[t] = true;
            e.status = state.items[t].sha256 == f.sha256 ? GraphicStatus::Synced : GraphicStatus::Changed;
        } else if (const HeldGraphic* h = held_as(f)) {
            e.status = GraphicStatus::Held;
            e.reason = h->reason;
        }
        rows.push_back(std::move(e));
    }
    for (const std::string& rel : scan.too_large) {
        // Marked as seen although its status is too large, or the same path would get a second row
        // as not here.
        if (std::size_t t = tracked.find(rel); t != TrackedIndex::NONE) seen[t] = true;
        rows.push_back(GraphicEntry{rel, stem_of(rel), detail::parent_of(rel), size_of(root, rel), GraphicStatus::TooLarge,
                                    std::string(OVER_LIMIT_REASON)});
    }
    for (std::size_t i = 0; i < state.items.size(); ++i) {
        // The seen flag sits on the first item of a path, so later items with that path ask
        // through it. When the path is not on disk, each of its items gets a row.
        if (seen[tracked.first_of(i)]) continue;
        const TrackedGraphic& t = state.items[i];
        rows.push_back(GraphicEntry{t.path, t.name, detail::parent_of(t.path), std::nullopt, GraphicStatus::NotHere,
                                    std::nullopt});
    }
    return in_folder_order(std::move(rows));
}

// Resolves a relative path to the real file below root. The text is checked before the disk is
// touched, and the location is judged only after links are resolved.
util::Result<std::filesystem::path> graphic_file(const std::filesystem::path& root, std::string_view rel) {
    const std::string not_in(NOT_IN_FOLDER);
    if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string_view::npos ||
        rel.find('\0') != std::string_view::npos)
        return util::err(not_in);
    if (!util::split_relative(rel)) return util::err(not_in);
    const std::filesystem::path path = to_path(root, rel);
    const std::string_view name = detail::file_name_of(rel);
    // Needs at least one character before the extension, so a bare ".svg" is refused. Setting bit
    // 0x20 folds ASCII case: 'S' is 0x53 and becomes 0x73, 's'.
    if (name.size() <= 4 || name[name.size() - 4] != '.' || (name[name.size() - 3] | 0x20) != 's' ||
        (name[name.size() - 2] | 0x20) != 'v' || (name[name.size() - 1] | 0x20) != 'g')
        return util::err(not_in);
    std::error_code ec;
    const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
    if (ec) return util::err(std::string(NO_LONGER_IN_FOLDER));
    // canonical fails for a path that does not exist, hence the different message from a path that
    // was never acceptable.
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) return util::err(std::string(NO_LONGER_IN_FOLDER));
    struct stat st {};
    // Both sides are resolved, so a root that is itself reached through a link still compares
    // correctly, and a link leading out of it is refused.
    if (!util::is_inside(real_root, real) || ::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return util::err(not_in);
    return real;
}

// An error means the file could not be resolved or read; an empty optional means it was read or
// examined but has no preview to show, being too large, not a regular file or not UTF-8.
util::Result<std::optional<std::string>> graphic_preview(const std::filesystem::path& root, std::string_view rel) {
    auto path = graphic_file(root, rel);
    if (!path) return util::err(path.error());
    // Without following a link swapped in since, and without blocking on a FIFO.
    util::Fd f(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!f) return util::err(util::last_os_error_text());
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return util::err(util::last_os_error_text());
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MAX_PREVIEW_BYTES)
        return std::optional<std::string>();
    // At most one byte past the limit: a file that grew since fstat gives no preview.
    auto read = detail::read_up_to(f.get(), MAX_PREVIEW_BYTES + 1);
    if (!read) return util::err(read.error());
    std::string text = std::move(read).value();
    if (text.size() > MAX_PREVIEW_BYTES || !util::utf8::valid(text)) return std::optional<std::string>();
    return std::optional(std::move(text));
}

// Counts the regular files directly in the holding folder, without entering subfolders. A folder
// that cannot be opened counts as 0, the same as an empty one.
std::uint64_t removed_graphic_count() {
    auto data = config::app_data_dir();
    if (!data) return 0;
    const std::filesystem::path holding = *data / std::string(HOLDING_FOLDER);
    util::DirStream d(util::Fd(::open(holding.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!d) return 0;
    std::uint64_t count = 0;
    while (dirent* e = d.next()) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Looked up relative to the open folder, and links are not followed, so a link to a file
        // is not counted.
        if (::fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++count;
    }
    return count;
}

}  // namespace graphics
