#pragma once
// The application snapshot: the one state document the page paints from. Building it has two
// steps: gathering (disk, credential store, process flags, with the two small repairs of
// config.json) and a pure assembly of what was gathered.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/frame.h"
#include "store/config.h"
#include "sync/deferred.h"
#include "sync/fonts.h"
#include "util/result.h"
#include "util/time.h"

namespace commands {

// What the page sees of an open connection request. The claim secret is kept in the credential
// store and has no field here, so no view can carry it.
struct PendingPairingView {
    std::string pairing_id;
    std::string code;
    std::string verification_url;
    util::TimePoint expires_at{};

    static PendingPairingView of(const config::PendingPairing& pending);
    bool operator==(const PendingPairingView&) const = default;
};
// {"pairingId", "code", "verificationUrl", "expiresAt"}.
nlohmann::ordered_json to_json(const PendingPairingView& view);

// The document, field order = key order.
struct AppSnapshot {
    bool connected = false;
    std::string device_name;
    std::string platform;
    std::string app_version;
    std::string server_url;
    bool auto_sync = false;
    bool sync_all_fonts = false;
    bool launch_at_login = false;  // filled by the command after the build
    bool syncing = false;
    bool sync_paused = false;
    std::optional<std::string> connection_notice;
    std::optional<util::TimePoint> last_sync_at;
    std::optional<std::string> last_error;
    std::uint32_t sync_failures = 0;
    std::optional<util::TimePoint> retry_at;
    std::vector<config::FontError> recent_errors;
    std::vector<deferred::PendingWriteView> pending_writes;
    bool change_feed_available = true;
    std::uint64_t remote_font_count = 0;
    std::uint64_t local_font_count = 0;
    std::uint64_t managed_font_count = 0;
    std::vector<fonts::ManagedFontView> managed_fonts;
    config::FontEntitlements entitlements;
    std::vector<config::SyncAdapter> adapters;
    std::vector<fonts::LocalFont> local_fonts;
    std::optional<PendingPairingView> pending_pairing;
    bool sync_graphics = false;
    std::optional<std::string> graphics_folder;
    std::uint64_t remote_graphic_count = 0;
    std::uint64_t skipped_graphic_count = 0;
    std::uint64_t removed_graphic_count = 0;
    bool sync_projects = false;
    std::optional<std::string> projects_folder;
    std::uint64_t saved_project_count = 0;
};

// Every key always present, null for absent values; paths not valid UTF-8 carry U+FFFD.
nlohmann::ordered_json to_json(const AppSnapshot& snapshot);

// What the gathering step read.
struct Gathered {
    fonts::ScannedFonts local_fonts;  // scan order, shared with the scan cache; flags not yet set
    config::AppConfig config;                   // after the repairs, with an unstored failure over it
    std::vector<config::ManagedFont> manifest;
    std::vector<fonts::ManagedFontView> managed_fonts;
    std::vector<deferred::PendingWriteView> pending_writes;  // empty when the file is unreadable
    bool token_stored = false;
    bool syncing = false;
    bool feed_available = true;
    std::optional<std::filesystem::path> graphics_folder;
    std::optional<std::filesystem::path> projects_folder;
    std::uint64_t removed_graphic_count = 0;
};

// The repair of a build, applied to `config`: the selected, favourite and excluded font sets keep
// only hashes of fonts present in the user font folder. (An expired pending pairing leaves through
// pairing::clear_pending.)
void repair_config(config::AppConfig& config, const std::set<std::string>& present);

// The three problem lists (fonts, graphics, projects) joined, newest first by time; equal times
// keep the joined order.
std::vector<config::FontError> recent_errors(const config::AppConfig& config);

// Reads everything the snapshot shows, repairing config.json on the way. Blocking.
util::Result<Gathered> gather(util::TimePoint now);
// The document from what was gathered; launchAtLogin false. Pure.
AppSnapshot assemble(const Gathered& gathered);
// gather + assemble.
util::Result<AppSnapshot> build_snapshot(util::TimePoint now = util::now_utc());

// The command: the build, then the login item's state.
util::Result<Outcome> app_snapshot();

}  // namespace commands
