/*
 * Fills the operation tables behind five immutable adapters and hands them out by name or in a
 * fixed order. Fonts are the one kind with a working scan, plan, apply and completion. The plan
 * sorts catalog and manifest by hash, and apply places or deletes one file. A file in use comes
 * back as a pending write, whose later completion font_complete_deferred records in the manifest.
 * Graphics add a watched folder and a path filter, and for every kind but fonts apply returns an
 * error. The adapters hold no mutable state.
 */
#include "sync/adapters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/folders.h"
#include "platform/font_engine.h"
#include "sync/fonts.h"
#include "util/files.h"
#include "util/time.h"
#include "util/utf8.h"

namespace adapters {

namespace {

namespace fs = std::filesystem;

// Stored in the adapter field of each pending font write. It equals the kind of FONTS_ADAPTER, so
// find() on a stored record leads back to the adapter that can complete it.
constexpr std::string_view WAITING_KIND = "fonts";

// Shared by the adapters that only name a kind.
std::vector<fs::path> no_paths() { return {}; }
// Stands in for two operations of the same type: as the relevance test it means no path matters,
// as the lock test that no file is reported in use.
bool never(const fs::path&) { return false; }
util::Result<std::vector<LocalItem>> no_items() { return std::vector<LocalItem>{}; }
Plan empty_plan(const std::set<std::string>&, const std::vector<api::RemoteFont>&,
                const std::vector<config::ManagedFont>&) {
    return {};
}
// Success rather than an error: the kinds using this never return a Deferred from apply, so there
// is nothing of theirs to finish.
util::Status<> nothing_to_complete(const deferred::PendingWrite&) { return {}; }

// ---- fonts

std::vector<fs::path> font_watch_paths() {
    auto dir = platform::user_font_dir();
    if (!dir) return {};
    return {*dir};
}

bool font_relevant(const fs::path& path) { return fonts::font_format(path).has_value(); }

// One item per scanned font, in the scan's order. Items with equal hashes are not merged here;
// font_plan gets a set of hashes, where they no longer matter.
util::Result<std::vector<LocalItem>> font_scan() {
    auto scanned = fonts::scan_fonts(true);
    if (!scanned) return util::err(scanned.error());
    std::vector<LocalItem> items;
    items.reserve(scanned->size());
    for (const auto& font : *scanned) items.push_back(LocalItem{font.sha256, font.path});
    return items;
}

// Matches by sha256 alone. With A local, A and B in the catalog, and A and C installed, A goes to
// present and keep, C to remove, and B becomes a candidate for install. An empty catalog puts
// every installed font in remove, so a catalog that failed to load must not be passed as an empty
// one.
Plan font_plan(const std::set<std::string>& local_hashes, const std::vector<api::RemoteFont>& catalog,
               const std::vector<config::ManagedFont>& installed) {
    Plan plan;
    std::set<std::string> catalog_hashes;
    for (const auto& font : catalog) catalog_hashes.insert(font.sha256);
    std::vector<api::RemoteFont> candidates;
    for (const auto& font : catalog) {
        if (local_hashes.count(font.sha256)) plan.present.push_back(font);
        else candidates.push_back(font);
    }
    for (const auto& font : installed) {
        // Local files play no part here. A managed font whose file has vanished stays in keep,
        // while its catalog entry becomes an install candidate above.
        if (catalog_hashes.count(font.sha256)) plan.keep.push_back(font);
        else plan.remove.push_back(font);
    }
    // Only read the system folders when something is missing here.
    if (!candidates.empty()) skip_system_provided(std::move(candidates), fonts::system_font_file_names(), plan);
    return plan;
}

// The user font folder without a trailing separator, for comparing parents.
std::optional<fs::path> user_font_folder() {
    auto dir = platform::user_font_dir();
    if (!dir) return std::nullopt;
    // Each pass drops one empty last component, so "/a/fonts/" becomes "/a/fonts". The
    // has_relative_path test ends the loop at "/", whose filename is empty and whose parent is
    // itself.
    fs::path p = *dir;
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p;
}

// A create-only placement never meets an existing destination, so it has no lock test to ask.
util::Result<Applied> font_install(const Adapter&, const Install& action) {
    auto outcome = fonts::install_remote_font_with(action.font, action.bytes, action.verified);
    if (!outcome) return util::err(outcome.error());
    if (auto* installed = std::get_if<fonts::InstalledAt>(&*outcome)) return Applied{Installed{installed->path}};
    // The destination comes with the outcome: a long name's staged file carries only part of it.
    const auto& busy = std::get<fonts::DestinationInUse>(*outcome);
    // The catalog id travels along as item_id, because completion needs it to build the manifest
    // entry. The staged file must stay on the disk until then, as the record holds its path and
    // not its bytes.
    return Applied{Deferred{deferred::PendingWrite::new_write(
        std::string(WAITING_KIND), deferred::Replace{busy.staged, busy.destination}, action.font.id,
        action.font.sha256, action.font.file_name, action.font.size_bytes, busy.message, util::now_utc())}};
}

// Hands this adapter's own lock test to deferred::remove_file. For FONTS that test is `never`, so
// a lock shows only through the error of the deletion itself.
util::Result<Applied> font_remove(const Adapter& self, const Remove& action) {
    const auto& font = action.font;
    auto folder = user_font_folder();
    // Only files directly in the user font folder are ours to delete. Compared lexically (a
    // trailing or doubled "/" is the same folder), and never through "..", which could pass a link.
    auto directly_in_folder = [&] {
        for (const auto& part : font.path)
            if (part == "..") return false;
        // Without has_filename, "/a/fonts/" would pass, since its parent is the folder itself. A
        // file in a subfolder, such as "/a/fonts/sub/x.ttf", fails the comparison.
        return font.path.has_filename() && fonts::path_key(font.path.parent_path()) == fonts::path_key(*folder);
    };
    // The folder is tested first because the lambda dereferences it. When it is unknown, every
    // removal is refused.
    if (!folder || !directly_in_folder())
        return util::err(fmt::format("Cindral refused to remove an unmanaged path: {}", font.path.string()));
    auto in_use = [&self](const fs::path& p) { return self.is_locked(p); };
    auto removed = deferred::remove_file(font.path, in_use);
    // A file that was already gone also ends here, with deleted false, so a repeated removal
    // succeeds.
    if (removed) return Applied{Removed{*removed}};
    const auto& e = removed.error();
    // Only a lock is worth waiting for. Any other error is final and leaves nothing to queue.
    if (!e.is_locked()) return util::err(e.message);
    return Applied{Deferred{deferred::PendingWrite::new_write(std::string(WAITING_KIND), deferred::Remove{font.path},
                                                              font.font_id, font.sha256, font.file_name,
                                                              font.size_bytes, e.message, util::now_utc())}};
}

// Action has two alternatives, so what is not an Install is a Remove. A third one would make
// std::get throw until it gets a branch here.
util::Result<Applied> font_apply(const Adapter& self, const Action& action) {
    if (auto* install = std::get_if<Install>(&action)) return font_install(self, *install);
    return font_remove(self, std::get<Remove>(action));
}

// Saves the list once the font folder's change at `changed` (a font placed or removed) is on the
// disk: a power cut would otherwise keep the list and undo the change.
util::Status<> save_manifest_after(const fs::path& changed, const std::vector<config::ManagedFont>& entries) {
    util::OwedFlushes folder;
    folder.owe(changed.parent_path());
    config::flush_owed(folder);
    return config::save_manifest(entries);
}

// Expects the waiting move or deletion to have been carried out already; this step registers the
// font and updates the manifest. The manifest is loaded first, so an unreadable one ends the work
// before anything is touched.
util::Status<> font_complete_deferred(const deferred::PendingWrite& write) {
    auto manifest = config::load_manifest();
    if (!manifest) return util::err(manifest.error());
    auto& entries = *manifest;
    if (auto* remove = std::get_if<deferred::Remove>(&write.operation)) {
        // Matched by path, not by hash: an entry for the same bytes at another path stays.
        std::erase_if(entries, [&](const config::ManagedFont& f) { return f.path == remove->path; });
        return save_manifest_after(remove->path, entries);
    }
    const auto& replace = std::get<deferred::Replace>(write.operation);
    // A font the platform will not register is deleted again and gets no manifest entry. The
    // result of that deletion is ignored so that the registration error is the one reported.
    if (auto loads = platform::platform_register_font(replace.destination); !loads) {
        std::error_code ignored;
        fs::remove(replace.destination, ignored);
        return util::err(loads.error());
    }
    // Without a catalog id no manifest entry can be built. The font stays placed and registered,
    // and the manifest is not saved.
    if (!write.item_id) return {};
    // Entries with this hash go before the new one is added, so completing the same write twice
    // leaves one entry.
    std::erase_if(entries, [&](const config::ManagedFont& f) { return f.sha256 == write.sha256; });
    entries.push_back(config::ManagedFont{*write.item_id, write.sha256, write.file_name, replace.destination,
                                          write.size_bytes, util::now_utc()});
    return save_manifest_after(replace.destination, entries);
}

// ---- graphics and saved projects

std::vector<fs::path> graphics_watch_paths() {
    // The setting is read at each call, so a change shows at the next one. An unreadable
    // configuration counts as switched off.
    auto config = config::read_config();
    if (!config || !config->sync_graphics) return {};
    auto dir = platform::graphics_dir();
    if (!dir) return {};
    return {*dir};
}

bool graphics_relevant(const fs::path& path) {
    // Folders are collections of the library: a path without an extension counts.
    std::string ext = path.extension().string();
    if (ext.empty()) return true;
    // The size includes the dot: ".svg" has 4 characters, while ".svgz" has 5 and is refused. The
    // check also keeps the indexes below in range.
    if (ext.size() != 4) return false;
    // The casts matter because tolower is undefined for negative char values, which bytes of
    // non-ASCII names can be.
    return std::tolower(static_cast<unsigned char>(ext[1])) == 's' &&
           std::tolower(static_cast<unsigned char>(ext[2])) == 'v' &&
           std::tolower(static_cast<unsigned char>(ext[3])) == 'g';
}

util::Result<Applied> graphics_apply(const Adapter&, const Action&) { return util::err(std::string(GRAPHICS_APPLY)); }
util::Result<Applied> projects_apply(const Adapter&, const Action&) { return util::err(std::string(PROJECTS_APPLY)); }
// The kind comes from self, so one function serves both unavailable adapters, for example
// "lightburn-art sync is not available yet."
util::Result<Applied> unavailable_apply(const Adapter& self, const Action&) {
    return util::err(fmt::format("{} sync is not available yet.", self.kind()));
}

// Filled by position, in the order Operations declares. The second and third entries have the same
// type, so swapping them would still compile.
constexpr Operations FONT_OPS{font_watch_paths, font_relevant, never, font_scan,
                              font_plan,        font_apply,    font_complete_deferred};
constexpr Operations GRAPHICS_OPS{graphics_watch_paths, graphics_relevant, never, no_items,
                                  empty_plan,           graphics_apply,    nothing_to_complete};
constexpr Operations PROJECTS_OPS{no_paths, never, never, no_items, empty_plan, projects_apply, nothing_to_complete};
constexpr Operations UNAVAILABLE_OPS{no_paths,   never, never, no_items, empty_plan, unavailable_apply,
                                     nothing_to_complete};

constexpr Adapter FONTS_ADAPTER{"fonts", true, FONT_OPS};
// Available is true although apply only returns an error: the flag makes the change feed count
// changes of this kind as relevant.
constexpr Adapter GRAPHICS_ADAPTER{"graphics", true, GRAPHICS_OPS};
constexpr Adapter PROJECTS_ADAPTER{"projects", true, PROJECTS_OPS};
constexpr Adapter LIGHTBURN_MATERIALS_ADAPTER{"lightburn-materials", false, UNAVAILABLE_OPS};
constexpr Adapter LIGHTBURN_ART_ADAPTER{"lightburn-art", false, UNAVAILABLE_OPS};

// The array size is also written in the header, so a new adapter needs both changed.
constexpr std::array<const Adapter*, 5> ALL{&FONTS_ADAPTER, &GRAPHICS_ADAPTER, &PROJECTS_ADAPTER,
                                            &LIGHTBURN_MATERIALS_ADAPTER, &LIGHTBURN_ART_ADAPTER};

}  // namespace

// These bind to constexpr objects and need no run-time initialisation, so static initialisers
// elsewhere may use them.
const Adapter& FONTS = FONTS_ADAPTER;
const Adapter& GRAPHICS = GRAPHICS_ADAPTER;
const Adapter& PROJECTS = PROJECTS_ADAPTER;
const Adapter& LIGHTBURN_MATERIALS = LIGHTBURN_MATERIALS_ADAPTER;
const Adapter& LIGHTBURN_ART = LIGHTBURN_ART_ADAPTER;

const std::array<const Adapter*, 5>& all() { return ALL; }

const Adapter* find(std::string_view kind) {
    for (const Adapter* a : ALL)
        if (a->kind() == kind) return a;
    return nullptr;
}

void skip_system_provided(std::vector<api::RemoteFont> candidates, const std::set<std::string>& system_names,
                          Plan& plan) {
    for (auto& font : candidates) {
        // Only the candidate's name is lowered here, so system_names must already be in lower case
        // for a match.
        const std::string name = util::utf8::ascii_lower(fonts::safe_file_name(font.file_name, font.sha256));
        // The name decides, not the content: a system font of the same name with other bytes still
        // counts as present.
        if (system_names.count(name)) plan.present.push_back(std::move(font));
        else plan.install.push_back(std::move(font));
    }
}

}  // namespace adapters
