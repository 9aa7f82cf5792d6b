// The reconcile of tracked graphics: passes A (the file is at its tracked place) and B (it is not),
// and the frame of sync_files.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "library/graphics_passes.h"
#include "library/naming.h"
#include "store/logging.h"
#include "sync/watcher.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/paths.h"

namespace graphics {

using config::FontOperation;

namespace detail {

void Passes::set_up() {
    online_by_id.reserve(online.size());
    local_by_path.reserve(files.size());
    claimed.reserve(files.size());
    run.taken.reserve(files.size() + online.size());
    std::unordered_set<std::string_view> collections;
    for (const RemoteGraphic& g : online) {
        online_by_id[g.id] = &g;
        // One entry per collection: the same collection always gives the same key and value.
        if (g.collection != TOP_COLLECTION && collections.insert(g.collection).second)
            known_folders[lower(folder_path(g.collection))] = g.collection;
    }
    for (const LocalSvg& f : files) local_by_path[f.rel] = &f;

    // Refuse what a damaged or tampered state file could make dangerous: a path that would leave
    // the graphics folder, and two items on one path or with one id (one graphic's bytes would be
    // sent as another's).
    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> paths;
    ids.reserve(state.items.size());
    paths.reserve(state.items.size());
    tracked.reserve(state.items.size());
    new_items.reserve(state.items.size());
    for (TrackedGraphic& t : state.items) {
        if (!util::split_relative(t.path)) {
            run.fail(FontOperation::Install, t.path,
                     "This graphic's stored place is not a path inside the graphics folder; it is no longer tracked.");
            continue;
        }
        if (!ids.insert(t.id).second || !paths.insert(lower(t.path)).second) {
            logging::warn("graphics", fmt::format("graphics-state.json tracks {} twice; the second entry is dropped.",
                                                  t.path));
            continue;
        }
        tracked.push_back(std::move(t));
    }
    state.items.clear();
}

std::vector<TrackedGraphic> Passes::keep_items(std::vector<TrackedGraphic> unsettled) {
    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> paths;
    for (const TrackedGraphic& t : new_items) {
        ids.insert(t.id);
        paths.insert(lower(t.path));
    }
    state.items = new_items;
    std::vector<TrackedGraphic> dropped;
    for (TrackedGraphic& t : unsettled) {
        if (!ids.insert(t.id).second || !paths.insert(lower(t.path)).second)
            dropped.push_back(std::move(t));
        else
            state.items.push_back(std::move(t));
    }
    return dropped;
}

bool Passes::remove_deleted_online(const TrackedGraphic& t, const LocalSvg& f) {
    const std::string key = lower(t.path);
    run.taken.erase(key);
    if (f.sha256 != t.sha256) {
        // Edited here: pass C uploads it as a new graphic.
        claimed.erase(key);
        return false;
    }
    // An edit made since the scan is left for the next run, which uploads it.
    if (hash_now(f.path) != f.sha256) return false;
    auto moved = run.move_to_holding(t.path);
    if (moved) {
        ++run.outcome.report.removed;
        run.record_drop({t.id});
        return false;
    }
    // Still tracked, so that the next run tries the move again: an untracked file would be
    // uploaded, undoing the deletion.
    run.fail(FontOperation::Remove, t.path, moved.error());
    run.taken.insert(key);
    return true;
}

std::optional<Stop> Passes::conflict(const TrackedGraphic& t, const RemoteGraphic& r) {
    const std::string key = lower(t.path);
    claimed.erase(key);
    run.taken.erase(key);
    auto fetched = run.fetch_new(r);
    if (!fetched) return std::move(fetched).error();
    if (*fetched) new_items.push_back(std::move(**fetched));
    return std::nullopt;
}

util::Result<bool, Stop> Passes::settle_content(TrackedGraphic& t, const LocalSvg& f, const RemoteGraphic& r) {
    // Equal bytes on both sides are in step whatever was recorded last (a replacement sent just
    // before a stop, or the same edit made on both sides).
    if (f.sha256 == r.sha256) {
        t.sha256 = r.sha256;
        return true;
    }
    const bool here_changed = f.sha256 != t.sha256;
    const bool online_changed = r.sha256 != t.sha256;
    if (here_changed && online_changed) {
        if (auto stop = conflict(t, r)) return util::err(std::move(*stop));
        return false;
    }
    if (online_changed) {
        auto bytes = run.download(r);
        if (!bytes) {
            if (auto stop = run.check(FontOperation::Install, t.path, bytes.error())) return util::err(std::move(*stop));
            return true;
        }
        // The user may have edited the file since the scan: never overwrite that edit; the next
        // run sees both sides changed and keeps both.
        if (hash_now(f.path) != f.sha256) return true;
        if (auto written = run.write(t.path, *bytes); written) {
            t.sha256 = r.sha256;
            ++run.outcome.report.updated;
            run.record(t);
        } else {
            run.fail(FontOperation::Install, t.path, written.error());
        }
        return true;
    }
    std::optional<std::string> bytes = read_if_unchanged(f.path, f.sha256);
    if (!bytes) return true;
    const std::string size = std::to_string(bytes->size());
    auto replaced = run.api().send_bytes<GraphicResponse>(
        api::Method::Put, api::paths::graphic(t.id), {{"baseSha256", t.sha256}, {"sha256", f.sha256}, {"sizeBytes", size}},
        "image/svg+xml", std::move(*bytes));
    if (replaced) {
        run.retryable_failures = 0;
        ++run.outcome.report.uploaded;
        t.sha256 = replaced->graphic.sha256;
        run.record(t);
        return true;
    }
    const error::AppError& e = replaced.error();
    if (e.code == "graphic_conflict" || e.http_status == 404) {
        if (auto stop = conflict(t, r)) return util::err(std::move(*stop));
        return false;
    }
    if (e.code == "verification_failed" || e.is_plan_limit()) {
        run.fail(FontOperation::Upload, t.path, e.message);
        return true;
    }
    if (auto stop = run.check(FontOperation::Upload, t.path, e)) return util::err(std::move(*stop));
    return true;
}

void Passes::follow_rename(TrackedGraphic& t, const RemoteGraphic& r) {
    if (r.name == t.name && r.collection == t.collection) return;
    const std::string wanted = desired_rel(r);
    bool moved = false;
    if (lower(wanted) != lower(t.path)) {
        run.taken.erase(lower(t.path));
        std::optional<std::string> message;
        std::optional<std::string> target = run.unique_rel(wanted);
        if (!target) {
            message = std::string(NO_FREE_NAME);
        } else {
            auto from = util::contained_join(run.root, t.path);
            auto to = util::contained_join(run.root, *target);
            util::Status<> made;
            if (!from) {
                message = from.error();
            } else if (!to) {
                message = to.error();
            } else if (made = run.make_folder(to->parent_path()); !made) {
                message = made.error();
            } else {
                watcher::note_own_write(*from);
                watcher::note_own_write(*to);
                if (util::rename_noreplace(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str()) != 0)
                    message = fmt::format("Could not move {} to {}: {}", t.path, *target, util::last_os_error_text());
                else
                    for (const auto* moved : {&*from, &*to}) run.unflushed.owe(moved->parent_path());
            }
        }
        moved = !message;
        if (!message) {
            claimed[lower(*target)] = *target;
            run.note_path(*target);
            t.path = *target;
            ++run.outcome.report.moved;
        } else {
            run.fail(FontOperation::Install, t.path, *message);
        }
        run.taken.insert(lower(t.path));
    }
    // Also after a failed move, so that later runs do not try it again.
    t.name = r.name;
    t.collection = r.collection;
    if (moved) run.record(t);
}

Stop Passes::end_a(std::size_t i, Stop stop) {
    std::vector<TrackedGraphic> unsettled(tracked.begin() + static_cast<std::ptrdiff_t>(i), tracked.end());
    unsettled.insert(unsettled.end(), missing.begin(), missing.end());
    keep_items(std::move(unsettled));
    return stop;
}

std::optional<Stop> Passes::pass_a() {
    const std::uint64_t n = tracked.size();
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        if (run.halted) return end_a(i, *run.halted);
        if (progress) progress("graphics", i, n);
        const TrackedGraphic& t = tracked[i];  // changed in place only once it is settled
        auto local = local_by_path.find(t.path);
        if (local == local_by_path.end()) {
            missing.push_back(t);
            continue;
        }
        const LocalSvg& f = *local->second;
        claimed[lower(t.path)] = t.path;
        auto remote = online_by_id.find(t.id);
        if (remote == online_by_id.end()) {
            if (remove_deleted_online(t, f)) new_items.push_back(t);
            continue;
        }
        const RemoteGraphic& r = *remote->second;
        TrackedGraphic& item = tracked[i];
        auto settled = settle_content(item, f, r);
        if (!settled) return end_a(i, std::move(settled).error());
        if (!*settled) continue;
        if (run.halted) return end_a(i, *run.halted);
        follow_rename(item, r);
        new_items.push_back(std::move(item));
    }
    return std::nullopt;
}

namespace {

std::vector<std::string> ids_of(const std::vector<TrackedGraphic>& items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const TrackedGraphic& t : items) ids.push_back(t.id);
    return ids;
}

}  // namespace

bool Passes::note_skipped(const std::vector<TrackedGraphic>& deleted, bool restore_used) {
    std::set<std::string> ids;
    for (const TrackedGraphic& t : deleted)
        if (!skipped.contains(t.id)) ids.insert(t.id);
    const bool clear = restore_used && !restored.empty();
    auto stored = [&] {
        for (const TrackedGraphic& t : deleted) run.outcome.stored_skips.insert(t.id);
        return true;
    };
    if (ids.empty() && !clear) return stored();
    auto noted = config::mutate_config([&](config::AppConfig& c) {
        if (c.device_id != state.device_id) return;
        c.skipped_graphic_ids.insert(ids.begin(), ids.end());
        // Only the ids this run was given: a restore made meanwhile waits for the next run.
        if (clear)
            for (const std::string& id : restored) c.restored_graphic_ids.erase(id);
    });
    if (noted) return stored();
    for (const TrackedGraphic& t : deleted)
        run.fail(FontOperation::Remove, t.path,
                 fmt::format("Could not remember that this graphic was deleted here: {}", noted.error()));
    // Nothing is fetched while config.json still holds the restore: a graphic asked back, fetched,
    // then deleted here before a later run takes the restore out would be fetched once more.
    if (clear && !run.halted)
        run.halted = Stop::later(fmt::format("Could not record the graphics sync's progress: {}", noted.error()));
    return false;
}

void Passes::forget_deleted_here() {
    // The graphics asked back are forgotten before the restore is taken out of config.json: a stop
    // in between leaves it for the next run, which then finds them untracked and fetches them.
    const bool restore_used = restored_here.empty() || run.record_drop(ids_of(restored_here));
    if (deleted_here.empty() && restored.empty()) return;
    if (!note_skipped(deleted_here, restore_used)) {
        // Still tracked, so that the next run tries again: untracked, it would be downloaded.
        for (TrackedGraphic& t : deleted_here) {
            run.taken.insert(lower(t.path));
            new_items.push_back(std::move(t));
        }
        deleted_here.clear();
        return;
    }
    if (!deleted_here.empty()) run.record_drop(ids_of(deleted_here));
}

Stop Passes::end_b(std::size_t j, Stop stop) {
    std::vector<TrackedGraphic> unsettled(missing.begin() + static_cast<std::ptrdiff_t>(j), missing.end());
    unsettled.insert(unsettled.end(), deleted_here.begin(), deleted_here.end());
    // The graphics asked back stay tracked, the restore kept for the next run; one whose path a
    // moved file now holds is forgotten, which is what the restore asked for.
    unsettled.insert(unsettled.end(), restored_here.begin(), restored_here.end());
    // A graphic deleted here whose path a moved file now holds cannot stay tracked; its skip is
    // stored instead, so that it is not downloaded again.
    std::vector<TrackedGraphic> forgotten;
    for (TrackedGraphic& d : keep_items(std::move(unsettled)))
        if (std::any_of(deleted_here.begin(), deleted_here.end(), [&](const TrackedGraphic& t) { return t.id == d.id; })) {
            run.outcome.skipped.push_back(d.id);
            forgotten.push_back(std::move(d));
        }
    note_skipped(forgotten);
    return stop;
}

std::optional<Stop> Passes::pass_b() {
    for (std::size_t j = 0; j < missing.size(); ++j) {
        if (run.halted) return end_b(j, *run.halted);
        TrackedGraphic t = missing[j];
        run.taken.erase(lower(t.path));
        if (!online_by_id.contains(t.id)) continue;  // gone on both sides
        const LocalSvg* found = nullptr;
        if (files_by_sha.empty())
            for (const LocalSvg& c : files) files_by_sha[c.sha256].push_back(&c);
        auto same = files_by_sha.find(t.sha256);
        for (const LocalSvg* c : same != files_by_sha.end() ? same->second : std::vector<const LocalSvg*>{}) {
            const std::string key = lower(c->rel);
            if (claimed.contains(key) || run.taken.contains(key)) continue;
            found = c;
            break;
        }
        if (!found) {
            // Deleted here: remembered as skipped; the online graphic stays. Asked back since a
            // stop left it tracked (its skip stored, not yet its drop): forgotten, so downloaded.
            if (restored.contains(t.id) && !skipped.contains(t.id))
                restored_here.push_back(std::move(t));
            else
                deleted_here.push_back(std::move(t));
            continue;
        }
        claimed[lower(found->rel)] = found->rel;
        nlohmann::json body = {{"collection", collection_for(parent_of(found->rel), known_folders)},
                               {"name", stem_of(found->rel)}};
        auto renamed = run.api().patch<GraphicResponse>(api::paths::graphic(t.id), body);
        if (renamed) {
            t.path = found->rel;
            t.name = renamed->graphic.name;
            t.collection = renamed->graphic.collection;
            run.taken.insert(lower(t.path));
            ++run.outcome.report.moved;
            run.record(t);
            new_items.push_back(std::move(t));
            continue;
        }
        if (renamed.error().http_status == 404) continue;
        if (auto stop = run.check(FontOperation::Upload, found->rel, renamed.error())) return end_b(j, std::move(*stop));
        new_items.push_back(std::move(t));
    }
    forget_deleted_here();
    return std::nullopt;
}

}  // namespace detail

std::optional<Stop> sync_files(Run& run, GraphicsState& state, const std::vector<LocalSvg>& files,
                               const std::vector<RemoteGraphic>& online, const std::set<std::string>& skipped,
                               const Progress& progress, const std::set<std::string>& restored) {
    detail::Passes p(run, state, files, online, skipped, restored, progress);
    p.set_up();
    const std::uint64_t removed_before = run.outcome.report.removed;
    if (auto stop = p.pass_a()) return stop;
    if (online.empty() && run.outcome.report.removed > removed_before)
        logging::warn("graphics", fmt::format("The online graphics library is empty; {} unchanged graphics were moved to "
                                              "Removed graphics.",
                                              run.outcome.report.removed - removed_before));
    if (auto stop = p.pass_b()) return stop;
    if (auto stop = p.pass_c()) return stop;
    if (auto stop = p.pass_d()) return stop;
    state.items = std::move(p.new_items);
    return std::nullopt;
}

}  // namespace graphics
