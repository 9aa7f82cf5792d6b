#pragma once
// The plain-text report the page copies for a support request: gathered in one step, written by a
// pure function, and redacted as a whole so that no credential, URL query or long token run
// leaves the program in it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/scheduler.h"
#include "store/config.h"
#include "sync/deferred.h"
#include "util/result.h"
#include "util/time.h"

namespace diagnostics {

// Rows listed in each of the report's lists; the heads give the full counts.
inline constexpr std::size_t MAX_LISTED = 25;
// Log lines at the report's end.
inline constexpr std::size_t MAX_LOG_LINES = 200;

// What the report shows of the updater.
struct UpdateSummary {
    bool enabled = false;
    std::optional<std::string> available_version;
    std::optional<util::TimePoint> last_checked_at;
    std::optional<std::string> error;
};

// Everything the report needs, gathered before a line is written.
struct DiagnosticsInput {
    config::AppConfig config;
    bool connected = false;
    bool syncing = false;
    bool feed_available = true;
    std::optional<bool> launch_at_login;
    util::TimePoint generated_at{};
    std::string os;
    std::optional<std::filesystem::path> log_folder;
    std::vector<std::string> log_lines;
    scheduler::SchedulerStatus scheduler;
    std::vector<deferred::PendingWriteView> waiting_writes;
    UpdateSummary updates;
};

// RFC 3339 with "+00:00" and the fewest exact fraction digits; "never" when absent.
std::string when(const std::optional<util::TimePoint>& t);
// "in 12.3s" (milliseconds as seconds, one decimal); "none" when absent.
std::string in_ms(const std::optional<std::uint64_t>& ms);

// The report's text for the input, every line passed through logging::redact.
std::string render(const DiagnosticsInput& input);

// Reads config.json (its message when that fails), the connection, the log tail of `log_folder`,
// the system, the flags, the scheduler, the waiting writes and the updater, then the clock.
util::Result<DiagnosticsInput> gather(const std::optional<std::filesystem::path>& log_folder,
                                      std::optional<bool> launch_at_login);

// gather, then render.
util::Result<std::string> collect(const std::optional<std::filesystem::path>& log_folder,
                                  std::optional<bool> launch_at_login);

}  // namespace diagnostics
