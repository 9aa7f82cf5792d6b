// Finishing a run: the check-in, the flush of the font outcomes and the one configuration change
// that stores what the run learned and clears the failure state.
#include <nlohmann/json.hpp>

#include <unordered_set>

#include "sync/failure_record.h"
#include "sync/fonts.h"
#include "sync/sync_run.h"
#include "util/product.h"
#include "util/utf8.h"

namespace sync_engine {

namespace {

constexpr std::size_t MAX_FONT_RESULTS = 2000;
constexpr std::size_t MAX_MESSAGE_CHARACTERS = 500;

// The first `count` characters of valid UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

void end_of_run_update(const RunState& run, config::AppConfig& c, util::TimePoint at) {
    if (c.device_id != run.device_id) return;
    std::set<std::string> catalog_hashes;
    for (const auto& font : run.catalog.fonts) catalog_hashes.insert(font.sha256);
    // A font removed from the catalog online is not uploaded again by the all-fonts mode.
    if (c.sync_all_fonts)
        for (const auto& hash : c.remote_font_hashes)
            if (!catalog_hashes.count(hash)) c.excluded_local_font_hashes.insert(hash);
    c.remote_font_count = run.catalog.fonts.size();
    c.remote_font_ids.clear();
    for (const auto& font : run.catalog.fonts) c.remote_font_ids[font.sha256] = font.id;
    c.remote_font_hashes = std::move(catalog_hashes);
    c.entitlements = run.catalog.entitlements;
    if (run.graphics_outcome) record_graphics(c, *run.graphics_outcome, at);
    if (run.projects_outcome) record_projects(c, *run.projects_outcome, at);
    c.last_sync_at = at;
    // Notices can carry paths, which need not be UTF-8; config.json must stay writable.
    c.last_error = run.notice ? std::optional(util::utf8::lossy(*run.notice)) : std::nullopt;
    c.sync_failures = 0;
    c.next_retry_at.reset();
    c.sync_paused = false;
    c.connection_notice.reset();
    // The change feed's batch counts as seen only when nothing was cut short and no newer batch
    // arrived during the run.
    bool complete = (!run.graphics_outcome || run.graphics_outcome->complete) &&
                    (!run.projects_outcome || run.projects_outcome->complete);
    if (complete && run.pending_cursor_at_start && c.pending_change_cursor == run.pending_cursor_at_start) {
        c.change_cursor = c.pending_change_cursor;
        c.pending_change_cursor.reset();
    }
}

}  // namespace

nlohmann::json check_in_body(const std::vector<std::string>& installed_hashes,
                             const std::vector<std::pair<std::string, std::string>>& install_failures) {
    std::unordered_set<std::string> installed(installed_hashes.begin(), installed_hashes.end());
    nlohmann::json results = nlohmann::json::array();
    for (const auto& [sha256, message] : install_failures) {
        if (results.size() == MAX_FONT_RESULTS) break;
        if (installed.count(sha256)) continue;
        // Messages carry file names and paths, which need not be UTF-8.
        results.push_back({{"message", first_characters(util::utf8::lossy(message), MAX_MESSAGE_CHARACTERS)},
                           {"sha256", sha256},
                           {"status", "error"}});
    }
    return nlohmann::json{{"appVersion", product::version()},
                          {"fontResults", std::move(results)},
                          {"installedHashes", installed_hashes}};
}

util::Status<error::AppError> finish_phase(RunState& run) {
    run.emit.progress("finishing", 0, 0);
    auto listed = fonts::scan_fonts(true);
    if (!listed) return util::err(local(listed.error()));
    std::vector<std::string> hashes;
    hashes.reserve(listed->size());
    for (const auto& font : *listed) hashes.push_back(font.sha256);

    auto checked_in =
        run.client.post<api::AnyJson>(api::paths::check_in(), check_in_body(hashes, run.events.install_failures));
    if (!checked_in) return util::err(std::move(checked_in).error());

    if (auto flushed = apply_events(run.device_id, run.events); !flushed) return util::err(local(flushed.error()));
    const auto at = now();
    auto updated = config::mutate_config([&](config::AppConfig& c) { end_of_run_update(run, c, at); });
    if (!updated) return util::err(local(updated.error()));
    UNSTORED_FAILURE.forget();
    return {};
}

}  // namespace sync_engine
