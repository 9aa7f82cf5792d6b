/*
 * Carries out the font commands: each changes the stored configuration or the online catalog, then
 * returns JSON text with a list of effects. No sync or announcement is started here; the effects
 * name what is to follow, and a failed command returns an error without them. Commands on one font
 * check the hash's form before anything else, and those that change local choices also need the
 * font to be present on this computer.
 */
#include "commands/font_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/remote.h"
#include "sync/fonts.h"

namespace commands {

std::string plan_limit_message(const config::FontEntitlements& e) {
    return fmt::format(
        "Your {} plan can keep up to {} fonts in Cindral. Uncheck another pending font or remove one from your "
        "online catalog first.",
        e.tier, e.max_fonts);
}

// Works on the configuration passed in and saves nothing itself. A font already in the catalog
// changes nothing, whichever way it is ticked, but the current counts are still returned.
util::Result<FontSelectionResult> apply_font_selection(config::AppConfig& c, const std::string& sha256,
                                                       bool selected) {
    if (!c.remote_font_hashes.contains(sha256)) {
        if (selected) {
            c.excluded_local_font_hashes.erase(sha256);
            std::uint64_t pending = 0;
            // Selected fonts already in the catalog are skipped, as `remote_font_count` covers
            // them and they would be counted twice.
            for (const auto& h : c.selected_local_font_hashes)
                if (!c.remote_font_hashes.contains(h)) ++pending;
            // A font already wanted for upload passes without the limit check and is not added to
            // the selection.
            if (!c.wants_upload(sha256)) {
                // The new font needs a free place: with a limit of 10 and 7 in the catalog, 2
                // pending ones leave room (9), but 3 do not (10).
                if (pending + c.remote_font_count >= c.entitlements.max_fonts)
                    return util::err(plan_limit_message(c.entitlements));
                c.selected_local_font_hashes.insert(sha256);
            }
        } else {
            c.selected_local_font_hashes.erase(sha256);
            // While all fonts are synced, leaving the selection is not enough to hold a font back,
            // so the refusal is recorded as an exclusion.
            if (c.sync_all_fonts) c.excluded_local_font_hashes.insert(sha256);
        }
    }
    return FontSelectionResult{c.selected_local_font_hashes.size(), c.entitlements.max_fonts};
}

// Matches by content hash, so a renamed font file still counts as present. A failed scan returns
// its own error, not the message for a missing font.
util::Status<> ensure_local_font(std::string_view sha256) {
    auto scanned = fonts::scan_fonts(false);
    if (!scanned) return util::err(scanned.error());
    for (const auto& f : *scanned)
        if (f.sha256 == sha256) return {};
    return util::err(std::string(FONT_GONE));
}

util::Result<Outcome> set_font_sync_selection(const std::string& sha256, bool selected) {
    if (!valid_sha256(sha256)) return util::err(std::string(INVALID_SELECTION));
    if (auto here = ensure_local_font(sha256); !here) return util::err(here.error());
    // A refused tick still saves the lifted exclusion, so the refusal travels as the change's value.
    auto changed = config::mutate_config([&](config::AppConfig& c) { return apply_font_selection(c, sha256, selected); });
    // There are two layers of failure: the outer one means the configuration change itself failed,
    // the inner one carries the plan-limit refusal.
    if (!changed) return util::err(changed.error());
    if (!*changed) return util::err(changed->error());
    nlohmann::ordered_json result = {{"selectedCount", (*changed)->selected_count}, {"maxFonts", (*changed)->max_fonts}};
    return Outcome{json_text(result), {Effect::SyncWatcher}};
}

util::Result<Outcome> set_font_favorite(const std::string& sha256, bool favorite) {
    if (!valid_sha256(sha256)) return util::err(std::string(INVALID_FAVORITE));
    if (auto here = ensure_local_font(sha256); !here) return util::err(here.error());
    auto count = config::mutate_config([&](config::AppConfig& c) {
        if (favorite) c.favorite_local_font_hashes.insert(sha256);
        else c.favorite_local_font_hashes.erase(sha256);
        // Counted inside the change, so the number belongs to this very update. Repeating the same
        // choice leaves the set and the count as they were.
        return c.favorite_local_font_hashes.size();
    });
    if (!count) return util::err(count.error());
    return Outcome{json_text(nlohmann::ordered_json{{"favorite", favorite}, {"favoriteCount", *count}}), {}};
}

util::Result<Outcome> set_sync_all_fonts(bool enabled) {
    // Only the switch changes; single selections and exclusions are kept for when it is turned
    // back.
    auto saved = config::mutate_config([&](config::AppConfig& c) { c.sync_all_fonts = enabled; });
    if (!saved) return util::err(saved.error());
    Outcome outcome{json_text(nlohmann::ordered_json{{"syncAllFonts", enabled}}), {Effect::Announce}};
    if (enabled) outcome.effects.push_back(Effect::SyncManual);
    return outcome;
}

util::Result<Outcome> remove_font_from_catalog(const std::string& sha256) {
    if (!valid_sha256(sha256)) return util::err(std::string(INVALID_FONT));
    // No local check comes first, since a font in the catalog need not exist on this computer.
    auto removed = remote::remove_from_catalog(sha256);
    if (!removed) return util::err(removed.error());
    return Outcome{json_text(remote::to_json(*removed)), {Effect::Announce, Effect::SyncManual}};
}

}  // namespace commands
