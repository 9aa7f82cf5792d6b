// The frame of a sync run: admission, the pairing check, the failure record and its back-off, the
// per-run font outcomes, and the records that leave the run.
#include "sync/sync.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "account/revoked.h"
#include "store/credentials.h"
#include "store/logging.h"
#include "sync/failure_record.h"
#include "sync/sync_run.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace sync_engine {

using json = nlohmann::ordered_json;

// ---- records

std::string_view trigger_text(SyncTrigger trigger) {
    switch (trigger) {
        case SyncTrigger::Auto: return "auto";
        case SyncTrigger::Manual: return "manual";
        case SyncTrigger::Tray: return "tray";
        case SyncTrigger::Watcher: return "watcher";
        case SyncTrigger::Remote: return "remote";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new enumerator is left out.
    return "auto";
}

json to_json(const SyncReport& r) {
    return json{{"scanned", r.scanned},
                {"uploaded", r.uploaded},
                {"installed", r.installed},
                {"removed", r.removed},
                {"skipped", r.skipped},
                {"failed", r.failed},
                {"waiting", r.waiting},
                {"graphics", r.graphics ? graphics::to_json(*r.graphics) : json(nullptr)},
                {"projectsDownloaded", r.projects_downloaded},
                {"alreadyRunning", r.already_running}};
}

std::string_view font_status_text(FontStatus status) {
    switch (status) {
        case FontStatus::Uploading: return "uploading";
        case FontStatus::Uploaded: return "uploaded";
        case FontStatus::Failed: return "failed";
        case FontStatus::Waiting: return "waiting";
    }
    return "uploading";
}

json to_json(const FontProgress& p) {
    // File name and message go through lossy because nlohmann's dump throws on invalid UTF-8 by
    // default. The hash and the status text are passed as they are.
    return json{{"sha256", p.sha256},
                {"fileName", util::utf8::lossy(p.file_name)},
                {"status", font_status_text(p.status)},
                {"message", p.message ? json(util::utf8::lossy(*p.message)) : json(nullptr)},
                {"resumeInSeconds", p.resume_in_seconds ? json(*p.resume_in_seconds) : json(nullptr)}};
}

// ---- seams

namespace {

// Replaceable time, sleep and jitter sources, guarded by one mutex. An empty function means the
// real source is used, which is the state at start-up.
struct Seams {
    std::mutex mutex;
    test_hooks::Clock clock;
    test_hooks::Sleeper sleeper;
    test_hooks::Jitter jitter;
};
Seams& seams() {
    // Left undestroyed on purpose of lifetime: a thread still asking for the time at exit finds a
    // valid mutex.
    static auto* s = new Seams;
    return *s;
}

template <class F>
F swap_seam(F Seams::*member, F next) {
    // Exchange under one lock, so two concurrent swaps cannot both get the same previous function
    // back.
    std::lock_guard lock(seams().mutex);
    F previous = std::move(seams().*member);
    seams().*member = std::move(next);
    return previous;
}

template <class F>
F get_seam(F Seams::*member) {
    // Returns a copy, so the caller runs the hook after the lock is gone. A hook that itself swaps
    // a seam would otherwise deadlock, and a long sleeper would block every other seam.
    std::lock_guard lock(seams().mutex);
    return seams().*member;
}

// A fresh random UUID's 16 bytes as one big-endian number, modulo 1000.
std::uint32_t uuid_jitter() {
    std::string text = util::new_uuid_v4();
    std::uint32_t r = 0;
    for (char c : text) {
        if (c == '-') continue;
        // Expects lowercase hex digits: '7' gives 7 and 'a' gives 10.
        int digit = (c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10;
        // Reducing at each digit gives the same remainder as reducing the whole 128-bit number,
        // and keeps r below 1000 so the product cannot overflow. The digits 3, e, 8 take r through
        // 3 and 62 to 1000, which becomes 0.
        r = (r * 16 + static_cast<std::uint32_t>(digit)) % 1000;
    }
    return r;
}

}  // namespace

namespace test_hooks {
Clock set_clock(Clock clock) { return swap_seam(&Seams::clock, std::move(clock)); }
Sleeper set_sleeper(Sleeper sleeper) { return swap_seam(&Seams::sleeper, std::move(sleeper)); }
Jitter set_jitter(Jitter jitter) { return swap_seam(&Seams::jitter, std::move(jitter)); }
}  // namespace test_hooks

util::TimePoint now() {
    auto clock = get_seam(&Seams::clock);
    return clock ? clock() : util::now_utc();
}

void sleep_for(std::chrono::milliseconds d) {
    auto sleeper = get_seam(&Seams::sleeper);
    if (sleeper) sleeper(d);
    else std::this_thread::sleep_for(d);
}

// ---- back-off

std::chrono::seconds backoff_base(std::uint32_t failures) {
    // Zero failures are treated like one, which avoids unsigned wrap-around in the subtraction.
    // The cap of 16 keeps the shift within 64 bits however high the count goes.
    std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
    // Five failures give exponent 4 and 16, cut to 15, so the wait stays at 900 s from there on.
    std::uint64_t factor = std::min<std::uint64_t>(std::uint64_t{1} << exponent, 15);
    return std::chrono::seconds(60 * factor);
}

std::chrono::nanoseconds with_jitter(std::chrono::nanoseconds d, std::uint32_t r) {
    double seconds = std::chrono::duration<double>(d).count();
    // The modulo keeps the extra below a tenth of d even if an installed jitter source returns
    // more than 999. With d = 60 s and r = 500 the extra is 0.05 × 60 = 3 s, so the result is 63
    // s.
    double extra = (static_cast<double>(r % 1000) / 10000.0) * seconds;
    return d + std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(extra * 1e9)));
}

std::chrono::nanoseconds with_jitter(std::chrono::nanoseconds d) {
    auto jitter = get_seam(&Seams::jitter);
    return with_jitter(d, jitter ? jitter() : uuid_jitter());
}

util::Status<> record_failure(const std::string& device_id, const error::AppError& error, util::TimePoint at) {
    // Drawn before the lock: the jitter source may be slow or a test's.
    const std::uint32_t r = [] {
        auto jitter = get_seam(&Seams::jitter);
        return jitter ? jitter() : uuid_jitter();
    }();
    // Filled only when the update below runs to its end, which is how the code after it tells a
    // recorded failure from one that belongs to another pairing.
    std::optional<FailureRecord> made;
    auto saved = config::mutate_config([&](config::AppConfig& c) {
        // The computer may have been disconnected or paired anew during the run; the old pairing's
        // failure must not delay the new one.
        if (c.device_id != device_id) return;
        // The count goes on from a failure the disk did not take.
        UNSTORED_FAILURE.overlay(c);
        if (error.is_sync_paused()) {
            // A pause leaves sync_failures alone, so it does not lengthen later back-offs, and its
            // fixed wait gets no jitter.
            c.sync_paused = true;
            c.last_error.reset();
            c.next_retry_at = at + std::chrono::minutes(15);
        } else {
            c.last_error = util::utf8::lossy(error.message);
            // Stops at the maximum, since wrapping to 0 would bring the shortest wait back.
            if (c.sync_failures < std::numeric_limits<std::uint32_t>::max()) ++c.sync_failures;
            std::chrono::seconds delay = backoff_base(c.sync_failures);
            // Retry-After can only lengthen the wait. A third failure gives 240 s; a Retry-After
            // of 600 s raises that to 600 s, and jitter is added on top, so the retry does not
            // come before the requested time.
            if (error.retry_after && *error.retry_after > delay) delay = *error.retry_after;
            c.next_retry_at = at + with_jitter(delay, r);
        }
        // Copied after every field is set, so the same record can be kept in memory if the save
        // then fails.
        made = FailureRecord::of(c);
    });
    if (!made) return saved;
    if (saved) {
        // The stored configuration now includes what was overlaid, so the copy in memory is no
        // longer needed.
        UNSTORED_FAILURE.forget();
    } else {
        UNSTORED_FAILURE.keep(device_id, *made);
        logging::warn("sync", fmt::format("The failed sync is kept in memory until its record can be saved: {}",
                                          saved.error()));
    }
    return saved;
}

// ---- font outcomes

void FontEvents::ok(config::FontOperation operation, std::string file_name) {
    successes.emplace_back(operation, std::move(file_name));
}

void FontEvents::fail(config::FontOperation operation, std::string file_name, std::string message) {
    // Messages carry paths, which need not be UTF-8; config.json must stay writable.
    problems.push_back(config::FontError{operation, util::utf8::lossy(file_name), util::utf8::lossy(message), now()});
}

void FontEvents::fail_install(const api::RemoteFont& font, std::string message) {
    // The message is copied here and moved on the next line, so this order matters. This list
    // keeps the raw text under the catalog hash, while fail stores a UTF-8 version under the file
    // name.
    install_failures.emplace_back(font.sha256, message);
    fail(config::FontOperation::Install, font.file_name, std::move(message));
}

util::Status<> apply_events(const std::string& device_id, FontEvents& events) {
    FontEvents taken = std::move(events);
    // A moved-from vector has no guaranteed content, so the events are reset explicitly. This
    // empties install_failures too, although only problems and successes are merged below: code
    // that needs those must read them before this call.
    events = FontEvents{};
    const auto at = now();
    return config::mutate_config([&](config::AppConfig& c) {
        if (c.device_id != device_id) return;
        config::merge_font_errors(c.recent_font_errors, taken.successes, std::move(taken.problems), at);
    });
}

std::uint64_t font_limit(std::uint64_t max_font_file_bytes) {
    // A limit of 0 and one at or above the default both fall through to the default, so a plan can
    // lower the limit but not raise it.
    if (max_font_file_bytes >= 1 && max_font_file_bytes < config::DEFAULT_MAX_FONT_FILE_BYTES) return max_font_file_bytes;
    return config::DEFAULT_MAX_FONT_FILE_BYTES;
}

// Adding one byte less than a MiB rounds up: 1,048,577 bytes show as 2, and 52,428,800 as exactly
// 50.
std::uint64_t limit_in_mb(std::uint64_t limit) { return (limit + 1048575) / 1048576; }

// ---- the run

void Emitter::send(const SyncEvent& event) const {
    // Both a null pointer and an empty std::function mean that nobody listens.
    if (!observer_ || !*observer_) return;
    // The observer's failures are its own: the run goes on whatever it does.
    try {
        (*observer_)(event);
    } catch (...) {
    }
}

void Emitter::progress(std::string_view phase, std::uint64_t done, std::uint64_t total) const {
    // The event holds only a view of the phase text, so an observer that wants it after the call
    // has to copy it.
    send(SyncEvent{SyncEvent::Progress{phase, done, total}});
}

void Emitter::font(const FontProgress& progress) const { send(SyncEvent{SyncEvent::Font{progress}}); }

namespace {

// What a failed run shows: a failure earlier in the run (its notice, which a finished run would
// show) comes first, as the later one often only follows from it (a disk that took no state file
// takes no config.json either). The run's own error still decides what is done next: a revoked
// credential, a paused account, a Retry-After.
error::AppError first_failure(error::AppError e, const std::optional<std::string>& notice) {
    // These two errors pass unchanged, as their own text matters more than an earlier notice.
    if (!notice || is_revoked_credential(e) || e.is_sync_paused()) return e;
    logging::warn("sync", fmt::format("The sync then failed: {}", e.message));
    // Only the text is replaced; the code and Retry-After stay for the caller's handling. The
    // later error's text would be lost here, hence the log line before.
    e.message = *notice;
    return e;
}

}  // namespace

Result<SyncReport> sync_body(const config::AppConfig& config, const std::string& token,
                             const std::string& device_id, const SyncObserver& observer) {
    auto client = api::ApiClient::with_timeouts(config.server_url, token, api::SYNC_TIMEOUTS);
    if (!client) return util::err(std::move(client).error());
    RunState run(config, device_id, *client, observer);
    run.pending_cursor_at_start = config.pending_change_cursor;

    // Runs the phases in order and stops at the first error. Gathering them in one lambda gives
    // every failure a single exit, where an earlier notice can take its place.
    auto phases = [&run]() -> util::Status<error::AppError> {
        if (auto uploaded = upload_phase(run); !uploaded) return uploaded;
        auto checked = catalog_phase(run);
        if (!checked) return util::err(std::move(checked).error());
        // An early end that counts as success: the library and finishing phases are skipped and
        // the report so far is returned.
        if (*checked == Next::EndWithReport) return {};
        if (auto library = library_phase(run); !library) return library;
        return finish_phase(run);
    };
    if (auto ended = phases(); !ended) return util::err(first_failure(std::move(ended).error(), run.notice));
    return run.report;
}

namespace {

error::AppError internal_error(std::string_view what) {
    return error::AppError::local(fmt::format("The sync stopped because of an internal error: {}", what));
}

// Steps 3 to 7 of a run: everything between Started and Finished that may fail.
Result<SyncReport> admitted_run(SyncTrigger trigger, const SyncObserver& observer) {
    // The state files saved during the run are durable when it ends.
    config::FolderFlushes flushes;
    // These triggers wipe the back-off before the configuration is read below, so the run starts
    // from a zero count and a failure in it is counted as the first.
    if (trigger == SyncTrigger::Manual || trigger == SyncTrigger::Tray) {
        auto reset = config::mutate_config([](config::AppConfig& c) {
            c.sync_failures = 0;
            c.next_retry_at.reset();
        });
        if (!reset) return util::err(error::AppError::local(reset.error()));
        // The record in memory must lose its back-off as well, or record_failure would overlay it
        // and count on from the old failures.
        UNSTORED_FAILURE.clear_back_off();
    }
    auto config = config::read_config();
    if (!config) return util::err(error::AppError::local(config.error()));
    auto token = config->device_id ? credentials::store::load() : std::nullopt;
    if (!config->device_id || !token) {
        // Returned before the failure handling below, so an unpaired computer builds up no
        // back-off.
        auto e = error::AppError::local(std::string(NOT_CONNECTED));
        e.code = "not_connected";
        return util::err(std::move(e));
    }
    const std::string device_id = *config->device_id;

    Result<SyncReport> result = util::err(internal_error("no result"));
    // Caught here and not only in run_sync_observed, so that an exception becomes an error which
    // still reaches record_failure.
    try {
        result = sync_body(*config, *token, device_id, observer);
    } catch (const std::exception& e) {
        result = util::err(internal_error(e.what()));
    } catch (...) {
        result = util::err(internal_error("unknown exception"));
    }
    if (!result) {
        const auto& e = result.error();
        // A revoked credential ends the pairing instead of scheduling a retry. The token used by
        // this run is passed along with the device id, so the check concerns that credential.
        if (is_revoked_credential(e)) disconnect_if_revoked(device_id, *token);
        else (void)record_failure(device_id, e, now());
    }
    return result;
}

}  // namespace

Result<SyncReport> run_sync_observed(SyncTrigger trigger, const SyncObserver& observer) {
    auto gate = SyncGate::try_take();
    if (!gate) {
        SyncReport report;
        // Returned as a success, not an error, and before the emitter exists, so the observer
        // hears nothing.
        report.already_running = true;
        return report;
    }
    Emitter emit(observer);
    emit.send(SyncEvent{SyncEvent::Started{trigger}});
    Result<SyncReport> result = util::err(internal_error("no result"));
    // Covers what the inner handler does not, such as a throw while reading the configuration or
    // recording a failure. Without it Finished would not be sent.
    try {
        result = admitted_run(trigger, observer);
    } catch (const std::exception& e) {
        result = util::err(internal_error(e.what()));
    } catch (...) {
        result = util::err(internal_error("unknown exception"));
    }
    // Released before Finished goes out, so an observer that asks for another run from that event
    // finds the flag free.
    gate->release();
    emit.send(SyncEvent{SyncEvent::Finished{result}});
    return result;
}

}  // namespace sync_engine
