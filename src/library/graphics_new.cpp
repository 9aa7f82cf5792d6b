// The reconcile of new files: pass C (local files no tracked graphic accounts for: held, adopted
// or uploaded) and pass D (online graphics nothing accounts for: downloaded).
#include <fmt/format.h>

#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "library/graphics_passes.h"
#include "library/naming.h"

namespace graphics::detail {

using config::FontOperation;

namespace {

const HeldGraphic* find_held(const std::vector<HeldGraphic>& list, const LocalSvg& f) {
    for (const HeldGraphic& h : list)
        if (h.path == f.rel && h.sha256 == f.sha256) return &h;
    return nullptr;
}

}  // namespace

Stop Passes::end_c(const std::unordered_set<std::string>& done, Stop stop) {
    // Held entries whose file this pass had not come to yet stay held.
    for (const HeldGraphic& h : old_held)
        if (!done.contains(h.path)) state.held.push_back(h);
    state.items = new_items;
    return stop;
}

std::optional<Stop> Passes::pass_c() {
    for (const TrackedGraphic& t : deleted_here) run.outcome.skipped.push_back(t.id);
    std::unordered_set<std::string> tracked_ids;
    tracked_ids.reserve(new_items.size());
    for (const TrackedGraphic& t : new_items) tracked_ids.insert(t.id);
    old_held = std::move(state.held);
    state.held.clear();

    // The files this pass handles; a case twin of a file another graphic accounts for is one of
    // them, so that it gets a problem that says why instead of waiting for ever.
    std::vector<const LocalSvg*> todo;
    for (const LocalSvg& f : files) {
        auto c = claimed.find(lower(f.rel));
        if (c == claimed.end() || c->second != f.rel) todo.push_back(&f);
    }

    // Online graphics by content, in server order: the first match in server order is adopted.
    std::unordered_map<std::string_view, std::vector<const RemoteGraphic*>> online_by_sha;
    if (!todo.empty())
        for (const RemoteGraphic& r : online) online_by_sha[r.sha256].push_back(&r);

    bool plan_limited = false;
    std::unordered_set<std::string> done;
    const std::uint64_t m = todo.size();
    for (std::size_t i = 0; i < todo.size(); ++i) {
        if (run.halted) return end_c(done, *run.halted);
        const LocalSvg& f = *todo[i];
        if (progress) progress("graphics", i, m);
        const std::string key = lower(f.rel);
        if (const HeldGraphic* h = find_held(old_held, f)) {
            state.held.push_back(*h);
            done.insert(f.rel);
            continue;
        }
        if (claimed.contains(key) || run.taken.contains(key)) {
            run.fail(FontOperation::Upload, f.rel,
                     "Another graphic in this folder has the same name apart from letter case; rename one of them "
                     "to sync it.");
            done.insert(f.rel);
            continue;
        }
        const std::string col = collection_for(parent_of(f.rel), known_folders);

        const RemoteGraphic* match = nullptr;
        if (auto same = online_by_sha.find(f.sha256); same != online_by_sha.end()) {
            for (const RemoteGraphic* r : same->second) {
                if (r->collection == col && !tracked_ids.contains(r->id) && !adopted.contains(r->id)) {
                    match = r;
                    break;
                }
            }
        }
        if (match) {
            adopted.insert(match->id);
            run.taken.insert(key);
            new_items.push_back(TrackedGraphic{match->id, f.rel, f.sha256, match->name, match->collection});
            done.insert(f.rel);
            continue;
        }
        if (plan_limited) {
            done.insert(f.rel);
            continue;
        }
        std::optional<std::string> bytes = read_if_unchanged(f.path, f.sha256);
        if (!bytes) {
            done.insert(f.rel);
            continue;
        }
        const std::string size = std::to_string(bytes->size());
        auto uploaded = run.api().send_bytes<GraphicResponse>(
            api::Method::Post, api::paths::graphics(),
            {{"fileName", std::string(file_name_of(f.rel))},
             {"collection", col == TOP_COLLECTION ? std::string() : col},
             {"sha256", f.sha256},
             {"sizeBytes", size}},
            "image/svg+xml", std::move(*bytes));
        if (uploaded) {
            const RemoteGraphic& g = uploaded->graphic;
            ++run.outcome.report.uploaded;
            run.retryable_failures = 0;
            if (tracked_ids.contains(g.id) || adopted.contains(g.id)) {
                state.held.push_back(HeldGraphic{f.rel, f.sha256, "duplicate"});
                run.record_held(state.held.back());
            } else {
                adopted.insert(g.id);
                run.taken.insert(key);
                new_items.push_back(TrackedGraphic{g.id, f.rel, g.sha256, g.name, g.collection});
                run.record(new_items.back());
            }
            done.insert(f.rel);
            continue;
        }
        const error::AppError& e = uploaded.error();
        if (e.is_plan_limit()) {
            run.outcome.last_error = e.message;
            plan_limited = true;
        } else if (e.code == "verification_failed") {
            run.fail(FontOperation::Upload, f.rel, e.message);
            state.held.push_back(HeldGraphic{f.rel, f.sha256, e.message});
        } else if (auto stop = run.check(FontOperation::Upload, f.rel, e)) {
            return end_c(done, std::move(*stop));
        }
        done.insert(f.rel);
    }
    return std::nullopt;
}

std::optional<Stop> Passes::pass_d() {
    std::unordered_set<std::string> accounted;
    accounted.reserve(new_items.size() + skipped.size() + online.size());
    for (const TrackedGraphic& t : new_items) accounted.insert(t.id);
    for (const std::string& id : skipped) accounted.insert(id);
    for (const std::string& id : run.outcome.skipped) accounted.insert(id);
    std::vector<const RemoteGraphic*> fetch;
    for (const RemoteGraphic& r : online)
        if (accounted.insert(r.id).second) fetch.push_back(&r);
    const std::uint64_t k = fetch.size();
    // After a download, the next graphic downloads while this one is placed and recorded: one
    // waits on the network, the other on the disk. One request is in flight at a time, in the
    // listing's order, as without it; its path is chosen before its transfer, as without it.
    util::Background<api::Result<std::string>> ahead;
    std::optional<std::optional<std::string>> planned;  // the path of the graphic downloading ahead
    for (std::size_t i = 0; i < fetch.size(); ++i) {
        if (run.halted) {
            state.items = new_items;
            return *run.halted;
        }
        if (progress) progress("graphics", i, k);
        // A repeated id is listed once; the later listing of it wins, as for every lookup by id.
        const RemoteGraphic& remote = *online_by_id.at(fetch[i]->id);
        std::optional<std::string> rel = planned ? std::move(*planned) : run.new_path(remote);
        planned.reset();
        if (!rel) continue;
        api::Result<std::string> bytes = ahead.valid() ? ahead.get() : run.fetch(remote);
        if (bytes && i + 1 < fetch.size()) {
            const RemoteGraphic& next = *online_by_id.at(fetch[i + 1]->id);
            planned = run.new_path(next);
            if (*planned) ahead = run.fetch_ahead(next);
        }
        auto fetched = run.place_new(remote, std::move(*rel), std::move(bytes));
        if (!fetched) {
            state.items = new_items;
            return std::move(fetched).error();
        }
        if (*fetched) new_items.push_back(std::move(**fetched));
    }
    return std::nullopt;
}

}  // namespace graphics::detail
