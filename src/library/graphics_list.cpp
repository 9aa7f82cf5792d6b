// The window's view of the graphics folder: the list with each graphic's status, the safe
// resolution of a graphic's file, the bounded preview, and the holding folder's count.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "library/naming.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace graphics {

std::string_view status_text(GraphicStatus s) {
    switch (s) {
        case GraphicStatus::Synced: return "synced";
        case GraphicStatus::Changed: return "changed";
        case GraphicStatus::Held: return "held";
        case GraphicStatus::Waiting: return "waiting";
        case GraphicStatus::TooLarge: return "too_large";
        case GraphicStatus::NotHere: return "not_here";
    }
    return "waiting";
}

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

std::optional<std::uint64_t> size_of(const std::filesystem::path& root, std::string_view rel) {
    struct stat st {};
    if (::lstat(to_path(root, rel).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

util::Result<std::vector<GraphicEntry>> list_graphics(const std::filesystem::path& root) {
    auto loaded = load_shared_state();
    if (!loaded) return util::err(loaded.error());
    const GraphicsState& state = **loaded;
    Scan scan;
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) scan = scan_folder(root);

    // The first entry of a path wins, as a search in file order would find it.
    std::unordered_map<std::string_view, const TrackedGraphic*> tracked;
    tracked.reserve(state.items.size());
    for (const TrackedGraphic& t : state.items) tracked.try_emplace(t.path, &t);
    std::unordered_multimap<std::string_view, const HeldGraphic*> held;
    held.reserve(state.held.size());
    for (const HeldGraphic& h : state.held) held.emplace(h.path, &h);
    auto held_as = [&](const LocalSvg& f) -> const HeldGraphic* {
        auto [from, to] = held.equal_range(f.rel);
        const HeldGraphic* first = nullptr;
        for (auto it = from; it != to; ++it)
            if (it->second->sha256 == f.sha256 && (!first || it->second < first)) first = it->second;
        return first;
    };

    std::vector<GraphicEntry> rows;
    rows.reserve(scan.files.size() + scan.too_large.size() + state.items.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(scan.files.size() + scan.too_large.size());
    for (const LocalSvg& f : scan.files) {
        seen.insert(f.rel);
        GraphicEntry e{f.rel, stem_of(f.rel), detail::parent_of(f.rel), f.size, GraphicStatus::Waiting, std::nullopt};
        if (auto t = tracked.find(f.rel); t != tracked.end()) {
            e.status = t->second->sha256 == f.sha256 ? GraphicStatus::Synced : GraphicStatus::Changed;
        } else if (const HeldGraphic* h = held_as(f)) {
            e.status = GraphicStatus::Held;
            e.reason = h->reason;
        }
        rows.push_back(std::move(e));
    }
    for (const std::string& rel : scan.too_large) {
        seen.insert(rel);
        rows.push_back(GraphicEntry{rel, stem_of(rel), detail::parent_of(rel), size_of(root, rel), GraphicStatus::TooLarge,
                                    std::string(OVER_LIMIT_REASON)});
    }
    for (const TrackedGraphic& t : state.items) {
        if (seen.contains(t.path)) continue;
        rows.push_back(GraphicEntry{t.path, t.name, detail::parent_of(t.path), std::nullopt, GraphicStatus::NotHere,
                                    std::nullopt});
    }
    struct Key {
        std::string folder;
        std::string name;
    };
    std::vector<std::pair<Key, GraphicEntry>> keyed;
    keyed.reserve(rows.size());
    for (GraphicEntry& e : rows)
        keyed.push_back({Key{detail::lower(e.folder.value_or("")), detail::lower(e.name)}, std::move(e)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.folder != b.first.folder) return a.first.folder < b.first.folder;
        return a.first.name < b.first.name;
    });
    std::vector<GraphicEntry> out;
    out.reserve(keyed.size());
    for (auto& [k, e] : keyed) out.push_back(std::move(e));
    return out;
}

util::Result<std::filesystem::path> graphic_file(const std::filesystem::path& root, std::string_view rel) {
    const std::string not_in(NOT_IN_FOLDER);
    if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string_view::npos ||
        rel.find('\0') != std::string_view::npos)
        return util::err(not_in);
    if (!util::split_relative(rel)) return util::err(not_in);
    const std::filesystem::path path = to_path(root, rel);
    const std::string_view name = detail::file_name_of(rel);
    if (name.size() <= 4 || name[name.size() - 4] != '.' || (name[name.size() - 3] | 0x20) != 's' ||
        (name[name.size() - 2] | 0x20) != 'v' || (name[name.size() - 1] | 0x20) != 'g')
        return util::err(not_in);
    std::error_code ec;
    const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
    if (ec) return util::err(std::string(NO_LONGER_IN_FOLDER));
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) return util::err(std::string(NO_LONGER_IN_FOLDER));
    struct stat st {};
    if (!util::is_inside(real_root, real) || ::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return util::err(not_in);
    return real;
}

util::Result<std::optional<std::string>> graphic_preview(const std::filesystem::path& root, std::string_view rel) {
    auto path = graphic_file(root, rel);
    if (!path) return util::err(path.error());
    // Without following a link swapped in since, and without blocking on a FIFO.
    detail::Fd f(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (f.fd < 0) return util::err(util::last_os_error_text());
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return util::err(util::last_os_error_text());
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MAX_PREVIEW_BYTES)
        return std::optional<std::string>();
    // At most one byte past the limit: a file that grew since fstat gives no preview.
    auto read = detail::read_up_to(f.fd, MAX_PREVIEW_BYTES + 1);
    if (!read) return util::err(read.error());
    std::string text = std::move(read).value();
    if (text.size() > MAX_PREVIEW_BYTES || !util::utf8::valid(text)) return std::optional<std::string>();
    return std::optional(std::move(text));
}

std::uint64_t removed_graphic_count() {
    auto data = config::app_data_dir();
    if (!data) return 0;
    const std::filesystem::path holding = *data / std::string(HOLDING_FOLDER);
    DIR* d = ::opendir(holding.c_str());
    if (!d) return 0;
    std::uint64_t count = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++count;
    }
    ::closedir(d);
    return count;
}

}  // namespace graphics
