/*
 * Builds the support report in two stages: `gather` copies state from the configuration, the log
 * and the running services into one DiagnosticsInput, and `render` turns that into text, adding
 * only the product name and version. An unreadable configuration is the one error `gather`
 * returns; other absent values appear as words such as "none" or "unavailable", or as an empty
 * list. `collect` joins the two and passes that error on.
 */
#include "commands/diagnostics_report.h"

#include <fmt/format.h>

#include "commands/update_commands.h"
#include "store/credentials.h"
#include "store/diagnostics.h"
#include "store/logging.h"
#include "sync/changes.h"
#include "sync/failure_record.h"
#include "sync/gate.h"
#include "util/product.h"

namespace diagnostics {

// Swaps the final "Z" for a numeric offset of the same meaning: 12:00:00Z becomes 12:00:00+00:00.
// The pop relies on the formatter ending its text in that one letter.
std::string when(const std::optional<util::TimePoint>& t) {
    if (!t) return "never";
    std::string text = util::format_rfc3339(*t);
    text.pop_back();  // the "Z"
    return text + "+00:00";
}

std::string in_ms(const std::optional<std::uint64_t>& ms) {
    if (!ms) return "none";
    // Dividing as a double keeps the tenths: 12345 ms gives "in 12.3s". Zero gives "in 0.0s",
    // which stays distinct from an absent time.
    return fmt::format("in {:.1f}s", static_cast<double>(*ms) / 1000.0);
}

namespace {

std::string_view yes_no(bool b) { return b ? "yes" : "no"; }

// Only an absent value reads "none"; a present but empty text is printed as it is.
std::string or_none(const std::optional<std::string>& text) { return text ? *text : "none"; }

}  // namespace

std::string render(const DiagnosticsInput& in) {
    const config::AppConfig& c = in.config;
    std::string out;
    auto line = [&out](std::string text) {
        out += text;
        out += '\n';
    };
    // The leading newline puts a blank line before each section.
    auto head = [&line](std::string text) { line("\n" + text); };

    line(fmt::format("{} {}", product::NAME, product::version()));
    line(fmt::format("Generated: {}", when(in.generated_at)));
    line(fmt::format("OS: {}", in.os));
    line(fmt::format("Server: {}", c.server_url));
    line(fmt::format("Device: {} ({})", c.device_id.value_or("not connected"), c.device_name));
    line(fmt::format("Installation: {}", c.installation_id));
    line(fmt::format("Connected: {}   Syncing now: {}   Auto-sync: {}   Paused from website: {}", yes_no(in.connected),
                     yes_no(in.syncing), yes_no(c.auto_sync), yes_no(c.sync_paused)));
    // Has three outcomes: an absent value means the setting could not be told, which must not read
    // as "no".
    line(fmt::format("Launch at login: {}", in.launch_at_login ? yes_no(*in.launch_at_login) : "unknown"));

    head("== Sync ==");
    line(fmt::format("Last successful sync: {}", when(c.last_sync_at)));
    line(fmt::format("Last error: {}", or_none(c.last_error)));
    line(fmt::format("Consecutive failures: {}   Next automatic retry: {}", c.sync_failures, when(c.next_retry_at)));
    line(fmt::format("Change feed: {}   Cursor: {}   Pending cursor: {}",
                     in.feed_available ? "available" : "unavailable (15-minute fallback)", or_none(c.change_cursor),
                     or_none(c.pending_change_cursor)));
    line(fmt::format("Catalog fonts: {}   Selected for upload: {}", c.remote_font_count,
                     c.selected_local_font_hashes.size()));
    if (c.connection_notice) line(fmt::format("Connection notice: {}", *c.connection_notice));

    head("== Scheduler ==");
    if (const auto& p = in.scheduler.pending)
        line(fmt::format("Pending sync: {} due in {:.1f}s ({} waiting)", p->trigger,
                         static_cast<double>(p->due_in_ms) / 1000.0, p->waiters));
    else
        line("Pending sync: none");
    line(fmt::format("Next change-feed poll: {}   Next write retry: {}", in_ms(in.scheduler.next_poll_in_ms),
                     in_ms(in.scheduler.next_writes_in_ms)));

    head(fmt::format("== Waiting writes ({}) ==", in.waiting_writes.size()));
    // Takes rows from the front of the list: of 40 waiting writes, the first 25 are printed under
    // a head that says 40.
    for (std::size_t i = 0; i < in.waiting_writes.size() && i < MAX_LISTED; ++i) {
        const auto& w = in.waiting_writes[i];
        line(fmt::format("- {} {} since {} (attempt {}): {}", w.operation, w.file_name, when(w.waiting_since),
                         w.attempts, w.message));
    }

    head(fmt::format("== Recent font problems ({}) ==", c.recent_font_errors.size()));
    for (std::size_t i = 0; i < c.recent_font_errors.size() && i < MAX_LISTED; ++i) {
        const auto& e = c.recent_font_errors[i];
        line(fmt::format("- {} {} {}: {}", when(e.occurred_at), config::operation_display_name(e.operation), e.file_name,
                         e.message));
    }

    head("== Updates ==");
    const UpdateSummary& u = in.updates;
    line(fmt::format("Enabled: {}   Available: {}   Last checked: {}   Error: {}", yes_no(u.enabled),
                     u.available_version.value_or("no"), when(u.last_checked_at), or_none(u.error)));

    // The count is of the lines actually held, which may be fewer than the limit asked for in
    // `gather`.
    head(fmt::format("== Log (last {} lines of {}) ==", in.log_lines.size(),
                     in.log_folder ? in.log_folder->string() : std::string("unavailable")));
    for (const auto& l : in.log_lines) line(l);

    // Redacted whole: the report goes into support requests and must carry no secret.
    return logging::redact(out);
}

util::Result<DiagnosticsInput> gather(const std::optional<std::filesystem::path>& log_folder,
                                      std::optional<bool> launch_at_login) {
    DiagnosticsInput in;
    // Comes first because it is the one step whose failure ends the gathering, before the log or
    // the credential store is touched.
    auto config = sync_engine::read_effective_config();
    if (!config) return util::err(config.error());
    in.config = std::move(config).value();
    // The token itself goes no further than this test.
    in.connected = in.config.device_id && credentials::store::load().has_value();
    in.launch_at_login = launch_at_login;
    in.log_folder = log_folder;
    // Without a folder the list stays empty, and the report's log head reads "last 0 lines of
    // unavailable".
    if (log_folder) in.log_lines = logging::tail_lines(*log_folder, logging::LOG_STEM, MAX_LOG_LINES);
    in.os = diagnostics::os_description();
    // The flags, the scheduler and the waiting writes are read one after another with no common
    // lock, so the report can mix moments: a sync may end between two of these reads.
    in.syncing = sync_engine::SYNCING.load();
    in.feed_available = changes::FEED_AVAILABLE.load();
    in.scheduler = scheduler::SCHEDULER.describe();
    // A list that can't be loaded leaves `waiting_writes` empty and the report goes on, so its
    // head then shows 0.
    if (auto pending = deferred::load_pending(); pending) in.waiting_writes = deferred::pending_views(std::move(pending).value());
    in.updates = commands::updater_port()->summary();
    in.generated_at = util::now_utc();
    return in;
}

util::Result<std::string> collect(const std::optional<std::filesystem::path>& log_folder,
                                  std::optional<bool> launch_at_login) {
    auto in = gather(log_folder, launch_at_login);
    if (!in) return util::err(in.error());
    return render(*in);
}

}  // namespace diagnostics
