#pragma once
// One sync run: admission through SYNCING, the back-off after a failed run, the pairing check,
// then the font phases (scan and upload, catalog, installs, removals), the graphics and saved-
// projects runs, the check-in and the end-of-run configuration update. Blocking; the caller's
// thread runs it and its requests one after the other, and hears about it through an observer.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "account/api.h"
#include "store/config.h"
#include "store/error.h"
#include "sync/gate.h"
#include "sync/library_runs.h"
#include "util/result.h"
#include "util/time.h"

namespace sync_engine {

template <class T>
using Result = util::Result<T, error::AppError>;

// Why a run was asked for.
enum class SyncTrigger : std::uint8_t { Auto = 0, Manual = 1, Tray = 2, Watcher = 3, Remote = 4 };
// "auto", "manual", "tray", "watcher", "remote".
std::string_view trigger_text(SyncTrigger trigger);

// The result of a run.
struct SyncReport {
    std::uint64_t scanned = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t installed = 0;
    std::uint64_t removed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    std::uint64_t waiting = 0;
    std::optional<graphics::GraphicsReport> graphics{};  // null when the graphics run did not run
    std::uint64_t projects_downloaded = 0;
    bool already_running = false;
    bool operator==(const SyncReport&) const = default;
};
// Every key always present, in the order above ("projectsDownloaded", "alreadyRunning").
nlohmann::ordered_json to_json(const SyncReport& report);

enum class FontStatus { Uploading, Uploaded, Failed, Waiting };
// "uploading", "uploaded", "failed", "waiting".
std::string_view font_status_text(FontStatus status);

// One font's upload state, for the window.
struct FontProgress {
    std::string sha256;
    std::string file_name;
    FontStatus status = FontStatus::Uploading;
    std::optional<std::string> message;              // for failed and waiting
    std::optional<std::uint64_t> resume_in_seconds;  // for waiting
    bool operator==(const FontProgress&) const = default;
};
// {"sha256", "fileName", "status", "message", "resumeInSeconds"}, null for absent values. File
// names that are not valid UTF-8 are written with U+FFFD.
nlohmann::ordered_json to_json(const FontProgress& progress);

// What a run tells its observer. The observer borrows the event for the duration of the call.
struct SyncEvent {
    struct Started {
        SyncTrigger trigger;
    };
    struct Progress {
        std::string_view phase;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
    };
    struct Font {
        const FontProgress& progress;
    };
    struct Finished {
        const Result<SyncReport>& result;
    };
    std::variant<Started, Progress, Font, Finished> value;
};

// Called synchronously on the run's thread; must return (it is never waited for otherwise).
using SyncObserver = std::function<void(const SyncEvent&)>;

// The one entry point of a run. Answers at once with alreadyRunning when SYNCING is taken (and
// sends nothing); otherwise sends Started, runs, records a failure or disconnects after a 401,
// clears SYNCING and sends Finished. Nothing thrown inside escapes: it becomes the run's error.
Result<SyncReport> run_sync_observed(SyncTrigger trigger, const SyncObserver& observer);

// The work of a run once admitted and paired: font phases, graphics, projects, finishing.
Result<SyncReport> sync_body(const config::AppConfig& config, const std::string& token,
                             const std::string& device_id, const SyncObserver& observer);

// ---- the back-off after a failed run

inline constexpr std::string_view NOT_CONNECTED = "Connect this computer to Cindral before syncing.";

// 60 s × min(2^min(n − 1, 16), 15) for the n-th failure in a row (n >= 1): 60, 120, 240, 480, 900.
std::chrono::seconds backoff_base(std::uint32_t failures);
// d plus r/10,000 of it (r from 0 to 999), rounded to the nanosecond.
std::chrono::nanoseconds with_jitter(std::chrono::nanoseconds d, std::uint32_t r);
// with_jitter with r from the installed jitter source (a fresh random UUID modulo 1000).
std::chrono::nanoseconds with_jitter(std::chrono::nanoseconds d);
// Records a failed run in config.json, only while `device_id` is the stored device id: the paused
// account waits 15 minutes; every other error counts one more failure and waits the back-off (at
// least the error's Retry-After) plus jitter. Counts on from UNSTORED_FAILURE's record; a record
// config.json does not take is kept there instead (failure_record.h).
util::Status<> record_failure(const std::string& device_id, const error::AppError& error, util::TimePoint now);

// ---- the per-run log of font outcomes

struct FontEvents {
    std::vector<config::FontError> problems;
    std::vector<std::pair<config::FontOperation, std::string>> successes;
    std::vector<std::pair<std::string, std::string>> install_failures;  // (catalog SHA-256, message)

    void ok(config::FontOperation operation, std::string file_name);
    void fail(config::FontOperation operation, std::string file_name, std::string message);
    void fail_install(const api::RemoteFont& font, std::string message);
};

// Flushes the events into config.json (only while `device_id` is stored) and empties them.
util::Status<> apply_events(const std::string& device_id, FontEvents& events);

// ---- pieces of the phases

// The per-file limit for a plan's maxFontFileBytes: that value when it lies between 1 and
// 52,428,799, else 50 MiB.
std::uint64_t font_limit(std::uint64_t max_font_file_bytes);
// ceil(limit / 1 MiB): the limit as the messages show it.
std::uint64_t limit_in_mb(std::uint64_t limit);

// Downloads one catalog font: its size checked against `limit` first, then at most sizeBytes + 1
// bytes read from its storage URL.
Result<std::string> download_font(const api::ApiClient& client, const api::RemoteFont& font, std::uint64_t limit);

// The check-in body: installedHashes, appVersion, fontResults (install failures of fonts not
// installed anyway, the first 2000, messages cut to 500 characters, invalid UTF-8 replaced).
nlohmann::json check_in_body(const std::vector<std::string>& installed_hashes,
                             const std::vector<std::pair<std::string, std::string>>& install_failures);

// The graphics and projects steps: a 404 (or a run not installed) is an empty complete outcome, a
// 401 or the paused account ends the run, any other error becomes an incomplete outcome with a
// last error.
Result<graphics::GraphicsOutcome> run_graphics(api::ApiClient& client, const config::AppConfig& config,
                                               const std::string& device_id, const Progress& progress);
Result<projects::ProjectsOutcome> run_projects(api::ApiClient& client, const std::string& server_url,
                                               const std::string& device_id, const Progress& progress);
// Inside the end-of-run update only.
void record_graphics(config::AppConfig& config, const graphics::GraphicsOutcome& outcome, util::TimePoint now);
void record_projects(config::AppConfig& config, const projects::ProjectsOutcome& outcome, util::TimePoint now);

// ---- seams for tests

namespace test_hooks {
using Clock = std::function<util::TimePoint()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
using Jitter = std::function<std::uint32_t()>;  // 0 to 999
// Each returns the previous one; an empty function restores the real one.
Clock set_clock(Clock clock);
Sleeper set_sleeper(Sleeper sleeper);
Jitter set_jitter(Jitter jitter);
}  // namespace test_hooks

}  // namespace sync_engine
