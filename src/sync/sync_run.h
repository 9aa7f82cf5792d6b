#pragma once
// Inside of the sync run, shared by its phase files; not for other modules.
#include <optional>
#include <string>
#include <vector>

#include "account/revoked.h"
#include "sync/adapters.h"
#include "sync/deferred.h"
#include "sync/sync.h"

namespace sync_engine {

// The current time and a pause, through the test seams.
util::TimePoint now();
void sleep_for(std::chrono::milliseconds d);

// Hands events to the run's observer; whatever the observer throws stays with it.
class Emitter {
public:
    explicit Emitter(const SyncObserver& observer) : observer_(&observer) {}
    void send(const SyncEvent& event) const;
    void progress(std::string_view phase, std::uint64_t done, std::uint64_t total) const;
    void font(const FontProgress& progress) const;

private:
    const SyncObserver* observer_;
};

// The catalog as read in this run.
struct Catalog {
    std::vector<api::RemoteFont> fonts;
    config::FontEntitlements entitlements;
};

// What the phases of one run share.
struct RunState {
    RunState(const config::AppConfig& c, const std::string& device, api::ApiClient& api, const SyncObserver& observer)
        : config(c), device_id(device), client(api), emit(observer) {}

    const config::AppConfig& config;
    const std::string& device_id;
    api::ApiClient& client;
    Emitter emit;
    SyncReport report;
    FontEvents events;
    std::optional<std::string> notice;
    std::vector<deferred::PendingWrite> pending;
    Catalog catalog;
    std::optional<graphics::GraphicsOutcome> graphics_outcome;
    std::optional<projects::ProjectsOutcome> projects_outcome;
    std::optional<std::string> pending_cursor_at_start;
};

// How a phase ends: go on, end the run with this report (a catalog that keeps changing), or fail.
enum class Next { Continue, EndWithReport };

// Scanning and uploading, then the flush of the font events (and the stop error).
util::Status<error::AppError> upload_phase(RunState& run);
// Checking, downloading, removing and the queueing of the run's deferred writes.
Result<Next> catalog_phase(RunState& run);
// Graphics and saved projects, when switched on.
util::Status<error::AppError> library_phase(RunState& run);
// The check-in, the flush of the font events and the end-of-run update.
util::Status<error::AppError> finish_phase(RunState& run);

// A plain message text of a lower layer, as an error of the run.
inline error::AppError local(std::string message) { return error::AppError::local(std::move(message)); }

}  // namespace sync_engine
