#pragma once
// The record of failed runs (lastError, syncFailures, nextRetryAt, syncPaused) as the program
// shows it and backs off by. A failed run whose record config.json does not take (a read-only or
// full disk) keeps it here, so the tray, the window, the diagnostics report and the back-off still
// see the failure; it goes as soon as a run's record is stored again.
#include <cstdint>
#include <optional>
#include <string>

#include "store/config.h"
#include "util/result.h"
#include "util/time.h"

namespace sync_engine {

// config.json's fields of the failure record.
struct FailureRecord {
    std::optional<std::string> last_error;
    std::uint32_t sync_failures = 0;
    std::optional<util::TimePoint> next_retry_at;
    bool sync_paused = false;

    static FailureRecord of(const config::AppConfig& config);
    // Puts these fields over `config`'s.
    void put_on(config::AppConfig& config) const;
};

// The one record a failed run could not store, for the device it ran for. Process-wide: the state
// behind this handle is never destroyed; its mutex is a leaf held for one operation.
class UnstoredFailure {
public:
    // Keeps `record` for `device_id`, replacing what was kept.
    void keep(const std::string& device_id, const FailureRecord& record) const;
    // Puts the kept record over `config`'s while `config` names the same device.
    void overlay(config::AppConfig& config) const;
    // A run the user asked for starts without the back-off: the count and the retry time go, the
    // message stays (as in config.json).
    void clear_back_off() const;
    // A run's record was stored (and tests start afresh).
    void forget() const;
};
inline constinit UnstoredFailure UNSTORED_FAILURE{};

// config.json with the unstored failure over it: what shows the sync's state and decides the
// back-off reads this.
util::Result<config::AppConfig> read_effective_config();

}  // namespace sync_engine
