/*
 * Keeps one process-wide failure record in memory and lays it over the configuration read from
 * disk. Each method locks the same mutex for its whole body, so a record and its device id change
 * together. read_effective_config reads first and overlays second, outside any lock held during
 * the read.
 */
#include "sync/failure_record.h"

#include <mutex>

namespace sync_engine {

namespace {

struct Kept {
    std::mutex mutex;
    std::optional<std::string> device_id;
    FailureRecord record;
};

Kept& kept() {
    // Allocated once on first use and left allocated, so threads still running at exit find a live
    // mutex.
    static auto* k = new Kept;
    return *k;
}

}  // namespace

FailureRecord FailureRecord::of(const config::AppConfig& c) {
    return FailureRecord{c.last_error, c.sync_failures, c.next_retry_at, c.sync_paused};
}

void FailureRecord::put_on(config::AppConfig& c) const {
    c.last_error = last_error;
    c.sync_failures = sync_failures;
    c.next_retry_at = next_retry_at;
    c.sync_paused = sync_paused;
}

void UnstoredFailure::keep(const std::string& device_id, const FailureRecord& record) const {
    std::lock_guard lock(kept().mutex);
    kept().device_id = device_id;
    kept().record = record;
}

void UnstoredFailure::overlay(config::AppConfig& c) const {
    std::lock_guard lock(kept().mutex);
    // A disconnect or a new pairing leaves the record behind with its device.
    if (!kept().device_id || c.device_id != kept().device_id) return;
    kept().record.put_on(c);
}

void UnstoredFailure::clear_back_off() const {
    std::lock_guard lock(kept().mutex);
    // The device id stays, so overlay still applies the message and the paused flag.
    kept().record.sync_failures = 0;
    kept().record.next_retry_at.reset();
}

void UnstoredFailure::forget() const {
    std::lock_guard lock(kept().mutex);
    kept().device_id.reset();
    kept().record = {};
}

util::Result<config::AppConfig> read_effective_config() {
    auto config = config::read_config();
    // A failed read is returned as it is, with nothing laid over it.
    if (config) UNSTORED_FAILURE.overlay(*config);
    return config;
}

}  // namespace sync_engine
