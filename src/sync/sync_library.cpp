// The graphics and saved-projects steps of a run: the installed runs are called, their failures
// turned into the run's terms, and their outcomes recorded in the end-of-run update.
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/folders.h"
#include "store/logging.h"
#include "sync/sync_run.h"
#include "util/threads.h"

namespace sync_engine {

namespace {

bool not_offered(const error::AppError& e) { return e.http_status == 404; }
bool ends_run(const error::AppError& e) { return is_revoked_credential(e) || e.is_sync_paused(); }

graphics::GraphicsOutcome empty_graphics() {
    graphics::GraphicsOutcome outcome;
    outcome.complete = true;
    return outcome;
}

projects::ProjectsOutcome empty_projects() {
    projects::ProjectsOutcome outcome;
    outcome.complete = true;
    return outcome;
}

Result<projects::ProjectsOutcome> projects_failed(const error::AppError& e) {
    if (ends_run(e)) return util::err(e);
    if (not_offered(e)) return empty_projects();
    logging::warn("sync", fmt::format("Saved projects sync failed: {}", e.message));
    projects::ProjectsOutcome outcome;
    outcome.last_error = fmt::format("Saved projects: {}", e.message);
    return outcome;
}

// The progress of a step running on a thread of its own, kept until the run's thread asks for it,
// then handed over as it comes until the step ends: the observer hears each step on the run's
// thread, one step after the other, as when the steps ran in turn.
class Relay {
public:
    Progress progress() {
        return [this](std::string_view stage, std::uint64_t done, std::uint64_t total) {
            std::lock_guard lock(mutex_);
            steps_.push_back({std::string(stage), done, total});
            changed_.notify_all();
        };
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    // Passes on the kept steps and those still to come, returning once end() is called and all
    // are passed.
    void hand_over(const Progress& to) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return ended_ || !steps_.empty(); });
            if (steps_.empty()) return;
            Step step = std::move(steps_.front());
            steps_.pop_front();
            lock.unlock();
            to(step.stage, step.done, step.total);
            lock.lock();
        }
    }

private:
    struct Step {
        std::string stage;
        std::uint64_t done;
        std::uint64_t total;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> steps_;
    bool ended_ = false;
};

}  // namespace

Result<graphics::GraphicsOutcome> run_graphics(api::ApiClient& client, const config::AppConfig& config,
                                               const std::string& device_id, const Progress& progress) {
    auto runs = installed_library_runs();
    if (!runs.sync_graphics) return empty_graphics();
    auto outcome =
        runs.sync_graphics(client, device_id, config.skipped_graphic_ids, progress, config.restored_graphic_ids);
    if (outcome) return outcome;
    const error::AppError& e = outcome.error();
    if (ends_run(e)) return outcome;
    if (not_offered(e)) return empty_graphics();
    logging::warn("sync", fmt::format("Graphics sync failed: {}", e.message));
    graphics::GraphicsOutcome failed;
    failed.last_error = fmt::format("Graphics: {}", e.message);
    return failed;
}

Result<projects::ProjectsOutcome> run_projects(api::ApiClient& client, const std::string& server_url,
                                               const std::string& device_id, const Progress& progress) {
    progress("projects", 0, 0);
    auto runs = installed_library_runs();
    if (!runs.sync_projects) return empty_projects();
    auto folder = platform::projects_dir();
    if (!folder) return projects_failed(local(folder.error()));
    Progress counted = [&progress](std::string_view, std::uint64_t done, std::uint64_t total) {
        progress("projects", done, total);
    };
    auto outcome = runs.sync_projects(client, device_id, server_url, *folder, counted);
    if (outcome) return outcome;
    return projects_failed(outcome.error());
}

void record_graphics(config::AppConfig& c, const graphics::GraphicsOutcome& outcome, util::TimePoint at) {
    if (outcome.remote_count) c.remote_graphic_count = *outcome.remote_count;
    for (const auto& id : outcome.skipped)
        if (!outcome.stored_skips.contains(id)) c.skipped_graphic_ids.insert(id);
    if (outcome.skipped_online)
        std::erase_if(c.skipped_graphic_ids, [&](const std::string& id) { return !outcome.skipped_online->count(id); });
    if (outcome.remote_count && outcome.complete) c.recent_graphic_errors = outcome.errors;
    else config::merge_font_errors(c.recent_graphic_errors, {}, outcome.errors, at);
}

void record_projects(config::AppConfig& c, const projects::ProjectsOutcome& outcome, util::TimePoint at) {
    if (outcome.remote_count) c.saved_project_count = *outcome.remote_count;
    if (outcome.remote_count && outcome.complete) c.recent_project_errors = outcome.errors;
    else config::merge_font_errors(c.recent_project_errors, {}, outcome.errors, at);
}

util::Status<error::AppError> library_phase(RunState& run) {
    Progress progress = [&run](std::string_view stage, std::uint64_t done, std::uint64_t total) {
        run.emit.progress(stage, done, total);
    };
    // A run that ends here still writes the font outcomes it gathered.
    auto end_with = [&run](error::AppError e) -> util::Status<error::AppError> {
        if (auto flushed = apply_events(run.device_id, run.events); !flushed) return util::err(local(flushed.error()));
        return util::err(std::move(e));
    };
    // The saved projects download beside the graphics sync, on a client of their own (libcurl's
    // shared connection cache is not safe for transfers on two threads at once): while one run
    // waits on the network or a flush, the other goes on. Their outcomes are taken as before,
    // graphics first. Without a thread or a client they run in turn.
    Relay relay;
    std::optional<api::ApiClient> own_client;
    if (run.config.sync_graphics && run.config.sync_projects)
        if (auto made = api::ApiClient::with_timeouts(run.client.base_url(), run.client.token(), run.client.http().timeouts()))
            own_client = std::move(made).value();
    util::Background<Result<projects::ProjectsOutcome>> projects_beside;
    if (own_client)
        projects_beside = util::start_background_or_none([&run, &relay, &client = *own_client, to = relay.progress()] {
            struct Ended {
                Relay& relay;
                ~Ended() { relay.end(); }
            } ended{relay};
            // The folders this run owes a flush are flushed when it ends, before its outcome is
            // taken.
            config::FolderFlushes flushes;
            return run_projects(client, run.config.server_url, run.device_id, to);
        });
    if (run.config.sync_graphics) {
        auto outcome = run_graphics(run.client, run.config, run.device_id, progress);
        if (!outcome) return end_with(std::move(outcome).error());
        run.report.graphics = outcome->report;
        if (!run.notice) run.notice = outcome->last_error;
        run.graphics_outcome = std::move(outcome).value();
    }
    if (run.config.sync_projects) {
        auto taken = [&] {
            if (!projects_beside.valid()) return run_projects(run.client, run.config.server_url, run.device_id, progress);
            relay.hand_over(progress);
            return projects_beside.get();
        };
        auto outcome = taken();
        if (!outcome) return end_with(std::move(outcome).error());
        run.report.projects_downloaded = outcome->downloaded;
        if (!run.notice) run.notice = outcome->last_error;
        run.projects_outcome = std::move(outcome).value();
    }
    return {};
}

}  // namespace sync_engine
