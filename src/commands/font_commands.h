#pragma once
// The Fonts view's commands: which local fonts go to the online catalog, syncAllFonts,
// favourites, and removing a font from the catalog. They change config.json or ask the server,
// then leave the file work to the next sync run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/frame.h"
#include "store/config.h"
#include "util/result.h"

namespace commands {

inline constexpr std::string_view INVALID_FONT = "Cindral refused an invalid font.";
inline constexpr std::string_view INVALID_FAVORITE = "Cindral refused an invalid font favorite.";
inline constexpr std::string_view INVALID_SELECTION = "Cindral refused an invalid font selection.";
inline constexpr std::string_view FONT_GONE = "That local font is no longer available. Scan again and retry.";

struct FontSelectionResult {
    std::size_t selected_count = 0;
    std::uint64_t max_fonts = 0;
    bool operator==(const FontSelectionResult&) const = default;
};

// "Your {tier} plan can keep up to {maxFonts} fonts in Cindral. Uncheck another pending font or
// remove one from your online catalog first."
std::string plan_limit_message(const config::FontEntitlements& entitlements);

// The change of one tick or untick, applied to `config` (which the caller saves even when the
// tick is refused: lifting an exclusion stays). A font in the catalog is left as it is.
util::Result<FontSelectionResult> apply_font_selection(config::AppConfig& config, const std::string& sha256,
                                                       bool selected);

// Succeeds when a font with exactly this hash is in the user font folder (fonts the program
// installed do not count); else the scan's message or FONT_GONE.
util::Status<> ensure_local_font(std::string_view sha256);

util::Result<Outcome> set_font_sync_selection(const std::string& sha256, bool selected);
util::Result<Outcome> set_sync_all_fonts(bool enabled);
util::Result<Outcome> set_font_favorite(const std::string& sha256, bool favorite);
util::Result<Outcome> remove_font_from_catalog(const std::string& sha256);

}  // namespace commands
