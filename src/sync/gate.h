#pragma once
// The one flag that admits a sync run, a deferred-write retry pass or an update install, one at a
// time, and the guard that holds it.
#include <atomic>
#include <optional>

namespace sync_engine {

// True while a run, a retry pass or an update install is in progress. Taken only by
// compare-and-set from false to true; read without taking it by the tray, the snapshot and the
// diagnostics report.
inline std::atomic<bool> SYNCING{false};

// Holds SYNCING while it exists; dropping it clears the flag. Move-only.
class SyncGate {
public:
    // A gate when the flag was free, nothing when another holder has it. Never waits.
    static std::optional<SyncGate> try_take() {
        bool expected = false;
        if (!SYNCING.compare_exchange_strong(expected, true)) return std::nullopt;
        return SyncGate();
    }
    SyncGate(SyncGate&& other) noexcept : held_(other.held_) { other.held_ = false; }
    SyncGate& operator=(SyncGate&&) = delete;
    SyncGate(const SyncGate&) = delete;
    ~SyncGate() { release(); }
    // Clears the flag now (once); the destructor then does nothing.
    void release() {
        if (held_) SYNCING.store(false);
        held_ = false;
    }
    // Keeps the flag taken for good: for an exec that replaces the process.
    void keep() { held_ = false; }

private:
    SyncGate() = default;
    bool held_ = true;
};

}  // namespace sync_engine
