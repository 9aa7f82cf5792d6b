/*
 * Builds the state document in stages: gather reads disk, credential store and process flags into
 * a Gathered, assemble turns that into an AppSnapshot, and to_json writes it with its keys in a
 * fixed order. gather also writes: it drops the hashes of absent fonts from the config and clears
 * an expired pairing request. The font scan has to come first, because the repair needs its
 * hashes, and the later steps work on the repaired config. app_snapshot runs all of this and adds
 * the login item's state, which comes from the services.
 */
#include "commands/snapshot.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "account/pairing.h"
#include "library/graphics.h"
#include "platform/folders.h"
#include "store/credentials.h"
#include "sync/changes.h"
#include "sync/failure_record.h"
#include "sync/gate.h"
#include "util/product.h"
#include "util/utf8.h"

namespace commands {

using Ordered = nlohmann::ordered_json;

namespace {

// Absent becomes null, so the key stays in the document. Both arms are wrapped in Ordered because
// the conditional needs one common type.
Ordered optional_text(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); }
Ordered optional_time(const std::optional<util::TimePoint>& t) {
    return t ? Ordered(util::format_rfc3339(*t)) : Ordered(nullptr);
}

Ordered to_json(const config::FontError& e) {
    Ordered o = Ordered::object();
    o["operation"] = std::string(config::operation_text(e.operation));
    o["fileName"] = e.file_name;
    o["message"] = e.message;
    o["occurredAt"] = util::format_rfc3339(e.occurred_at);
    return o;
}

Ordered to_json(const config::FontEntitlements& e) {
    Ordered o = Ordered::object();
    o["tier"] = e.tier;
    o["maxFonts"] = e.max_fonts;
    o["maxDesktopDevices"] = e.max_desktop_devices;
    o["maxFontFileBytes"] = e.max_font_file_bytes;
    o["storageMB"] = e.storage_mb;
    return o;
}

Ordered to_json(const config::SyncAdapter& a) {
    Ordered o = Ordered::object();
    o["kind"] = a.kind;
    o["available"] = a.available;
    o["reasonUnavailable"] = optional_text(a.reason_unavailable);
    return o;
}

// An empty list gives [], not null. The config rows use the to_json overloads above, which must
// stay declared before this template to be found; rows of types from other namespaces get theirs
// by argument-dependent lookup.
template <class T>
Ordered array_of(const std::vector<T>& rows) {
    Ordered a = Ordered::array();
    for (const auto& row : rows) a.push_back(to_json(row));
    return a;
}

// Linux file names are bytes; the page gets text.
std::optional<std::string> path_text(const std::optional<std::filesystem::path>& p) {
    if (!p) return std::nullopt;
    return util::utf8::lossy(p->string());
}

}  // namespace

PendingPairingView PendingPairingView::of(const config::PendingPairing& pending) {
    return PendingPairingView{pending.pairing_id, pending.code, pending.verification_url, pending.expires_at};
}

Ordered to_json(const PendingPairingView& view) {
    Ordered o = Ordered::object();
    o["pairingId"] = view.pairing_id;
    o["code"] = view.code;
    o["verificationUrl"] = view.verification_url;
    o["expiresAt"] = util::format_rfc3339(view.expires_at);
    return o;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// text. A new field needs the same place here and in AppSnapshot.
Ordered to_json(const AppSnapshot& s) {
    Ordered o = Ordered::object();
    o["connected"] = s.connected;
    o["deviceName"] = s.device_name;
    o["platform"] = s.platform;
    o["appVersion"] = s.app_version;
    o["serverUrl"] = s.server_url;
    o["autoSync"] = s.auto_sync;
    o["syncAllFonts"] = s.sync_all_fonts;
    o["launchAtLogin"] = s.launch_at_login;
    o["syncing"] = s.syncing;
    o["syncPaused"] = s.sync_paused;
    o["connectionNotice"] = optional_text(s.connection_notice);
    o["lastSyncAt"] = optional_time(s.last_sync_at);
    o["lastError"] = optional_text(s.last_error);
    o["syncFailures"] = s.sync_failures;
    o["retryAt"] = optional_time(s.retry_at);
    o["recentErrors"] = array_of(s.recent_errors);
    o["pendingWrites"] = array_of(s.pending_writes);
    o["changeFeedAvailable"] = s.change_feed_available;
    o["remoteFontCount"] = s.remote_font_count;
    o["localFontCount"] = s.local_font_count;
    o["managedFontCount"] = s.managed_font_count;
    o["managedFonts"] = array_of(s.managed_fonts);
    o["entitlements"] = to_json(s.entitlements);
    o["adapters"] = array_of(s.adapters);
    o["localFonts"] = array_of(s.local_fonts);
    o["pendingPairing"] = s.pending_pairing ? to_json(*s.pending_pairing) : Ordered(nullptr);
    o["syncGraphics"] = s.sync_graphics;
    o["graphicsFolder"] = optional_text(s.graphics_folder);
    o["remoteGraphicCount"] = s.remote_graphic_count;
    o["skippedGraphicCount"] = s.skipped_graphic_count;
    o["removedGraphicCount"] = s.removed_graphic_count;
    o["syncProjects"] = s.sync_projects;
    o["projectsFolder"] = optional_text(s.projects_folder);
    o["savedProjectCount"] = s.saved_project_count;
    return o;
}

// With selected hashes {a, b} and `present` {b}, only b stays selected. An empty `present` empties
// all three sets, which is why gather calls this only after a scan that succeeded.
void repair_config(config::AppConfig& config, const std::set<std::string>& present) {
    for (auto* set : {&config.selected_local_font_hashes, &config.favorite_local_font_hashes,
                      &config.excluded_local_font_hashes})
        std::erase_if(*set, [&](const std::string& h) { return !present.contains(h); });
}

// Font errors at 10:00 and 12:00 and a graphic error at 12:00 come out as font 12:00, graphic
// 12:00, font 10:00: the stable sort keeps fonts before graphics before projects at equal times.
std::vector<config::FontError> recent_errors(const config::AppConfig& config) {
    std::vector<config::FontError> all;
    all.reserve(config.recent_font_errors.size() + config.recent_graphic_errors.size() +
                config.recent_project_errors.size());
    for (const auto* list : {&config.recent_font_errors, &config.recent_graphic_errors, &config.recent_project_errors})
        all.insert(all.end(), list->begin(), list->end());
    // By the parsed time, never by its text: "…12:00:00.5Z" is later than "…12:00:00Z".
    std::stable_sort(all.begin(), all.end(),
                     [](const config::FontError& a, const config::FontError& b) { return a.occurred_at > b.occurred_at; });
    return all;
}

// A failed scan, config change, clearing of an expired request or manifest read ends the build
// with its message. The waiting writes and the two folders are optional: without them their fields
// keep the empty defaults.
util::Result<Gathered> gather(util::TimePoint now) {
    Gathered g;
    // Fonts the program installed are not local fonts here (the scan leaves them out).
    auto scanned = fonts::scan_fonts(false);
    if (!scanned) return util::err(scanned.error());
    g.local_fonts = std::move(*scanned);
    // A set, so two files with the same hash count once, and a selection survives while either of
    // them is there.
    std::set<std::string> present;
    for (const auto& f : g.local_fonts) present.insert(f.sha256);

    // The repair runs inside the config change and the lambda returns a copy of the result, so
    // g.config is the state this change left and no second read can differ from it.
    auto repaired = config::mutate_config([&](config::AppConfig& c) {
        repair_config(c, present);
        return c;
    });
    if (!repaired) return util::err(repaired.error());
    g.config = std::move(*repaired);
    // This comes after mutate_config, so the overlay changes only the copy in g.config and is not
    // part of what the repair stores.
    sync_engine::UNSTORED_FAILURE.overlay(g.config);
    // A request expires at exactly its expiresAt; it leaves with its claim secret, and one
    // started meanwhile keeps its own.
    if (g.config.pending_pairing && g.config.pending_pairing->expires_at <= now) {
        if (auto cleared = pairing::clear_pending(g.config.pending_pairing->pairing_id); !cleared)
            return util::err(cleared.error());
        // The copy was taken before the clearing, so the request has to be dropped from it as
        // well. A request started in between is not in this copy and shows from the next build on.
        g.config.pending_pairing.reset();
    }

    auto manifest = config::load_manifest();
    if (!manifest) return util::err(manifest.error());
    g.manifest = std::move(*manifest);

    g.token_stored = credentials::store::load().has_value();
    g.syncing = sync_engine::SYNCING.load();
    // An unreadable list of waiting writes shows as none; the rest of the snapshot still matters.
    if (auto pending = deferred::load_pending()) g.pending_writes = deferred::pending_views(std::move(*pending));
    g.feed_available = changes::FEED_AVAILABLE.load();
    // Needs both the manifest and the repaired config, so it stays below the steps that fill them.
    g.managed_fonts = fonts::managed_font_views(g.manifest, g.config.remote_font_hashes);
    if (auto dir = platform::graphics_dir()) g.graphics_folder = *dir;
    g.removed_graphic_count = graphics::removed_graphic_count();
    if (auto dir = platform::projects_dir()) g.projects_folder = *dir;
    return g;
}

AppSnapshot assemble(const Gathered& g) {
    const config::AppConfig& c = g.config;
    AppSnapshot s;
    // Both halves are required: a device id without a stored token, or a token without a device
    // id, shows as not connected.
    s.connected = c.device_id.has_value() && g.token_stored;
    s.device_name = c.device_name;
    s.platform = std::string(pairing::PLATFORM);
    s.app_version = std::string(product::version());
    s.server_url = c.server_url;
    s.auto_sync = c.auto_sync;
    s.sync_all_fonts = c.sync_all_fonts;
    s.launch_at_login = false;
    s.syncing = g.syncing;
    s.sync_paused = c.sync_paused;
    s.connection_notice = c.connection_notice;
    s.last_sync_at = c.last_sync_at;
    s.last_error = c.last_error;
    s.sync_failures = c.sync_failures;
    s.retry_at = c.next_retry_at;
    s.recent_errors = recent_errors(c);
    s.pending_writes = g.pending_writes;
    s.change_feed_available = g.feed_available;
    s.remote_font_count = c.remote_font_count;
    s.local_font_count = g.local_fonts.size();
    s.managed_font_count = g.manifest.size();
    s.managed_fonts = g.managed_fonts;
    s.entitlements = c.entitlements;
    s.adapters = c.adapters;
    // The flags below are written on copies, because the rows in `g` are shared with the scan
    // cache and hold no flags.
    s.local_fonts = g.local_fonts.copies();
    for (auto& f : s.local_fonts) {
        f.in_cdv = c.remote_font_hashes.contains(f.sha256);
        // A font whose hash is among the remote ones counts as selected whatever wants_upload
        // says; wants_upload decides only for the others. This reads in_cdv, so the line above
        // must run first.
        f.selected_for_sync = f.in_cdv || c.wants_upload(f.sha256);
        f.favorite = c.favorite_local_font_hashes.contains(f.sha256);
    }
    if (c.pending_pairing) s.pending_pairing = PendingPairingView::of(*c.pending_pairing);
    s.sync_graphics = c.sync_graphics;
    s.graphics_folder = path_text(g.graphics_folder);
    s.remote_graphic_count = c.remote_graphic_count;
    s.skipped_graphic_count = c.skipped_graphic_ids.size();
    s.removed_graphic_count = g.removed_graphic_count;
    s.sync_projects = c.sync_projects;
    s.projects_folder = path_text(g.projects_folder);
    s.saved_project_count = c.saved_project_count;
    return s;
}

util::Result<AppSnapshot> build_snapshot(util::TimePoint now) {
    auto gathered = gather(now);
    if (!gathered) return util::err(gathered.error());
    return assemble(*gathered);
}

util::Result<Outcome> app_snapshot() {
    auto snapshot = build_snapshot();
    if (!snapshot) return util::err(snapshot.error());
    auto s = services();
    // Asked only after a build that succeeded. The test for an unset service comes first, so an
    // empty function is not called and the switch shows as off.
    snapshot->launch_at_login = s->launch_at_login_enabled && s->launch_at_login_enabled();
    return Outcome{json_text(to_json(*snapshot)), {}};
}

}  // namespace commands
