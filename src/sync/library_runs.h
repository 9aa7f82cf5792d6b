#pragma once
// The graphics and saved-projects runs as the sync run sees them. Both live in the library layer,
// above this one, so the sync run cannot call them directly: the application (and tests) install
// them here at start-up. Their outcome records are declared here because the sync run records
// them in config.json and in its report.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/api.h"
#include "store/config.h"
#include "store/error.h"
#include "util/result.h"

namespace graphics {

// The counters of one graphics run.
struct GraphicsReport {
    std::uint64_t uploaded = 0;    // new graphics uploaded and changed graphics replaced online
    std::uint64_t downloaded = 0;  // online graphics written as new local files
    std::uint64_t updated = 0;     // tracked files overwritten with a changed online version
    std::uint64_t moved = 0;       // local moves after a rename online, and renames sent online
    std::uint64_t removed = 0;     // local files moved to "Removed graphics"
    std::uint64_t failed = 0;      // per-file failures recorded
    bool operator==(const GraphicsReport&) const = default;
};

// {"uploaded", "downloaded", "updated", "moved", "removed", "failed"} in this order.
nlohmann::ordered_json to_json(const GraphicsReport& report);

// What one graphics run hands back to the sync run (not serialised).
struct GraphicsOutcome {
    std::optional<std::uint64_t> remote_count{};   // absent when the library was not read
    std::vector<config::FontError> errors{};       // per-file failures, in order
    std::vector<std::string> skipped{};            // graphic ids found deleted locally in this run
    // Of `skipped`, those config.json already held or the run stored itself: the end-of-run update
    // does not add them again, so that a restore made while the run went on stands.
    std::set<std::string> stored_skips{};
    std::optional<std::string> last_error{};       // the last failure, plan-limit message or early-end reason
    GraphicsReport report{};
    // Of the skipped ids (those given to the run and those it found), the ones the library lists;
    // absent when the library was not read.
    std::optional<std::set<std::string>> skipped_online{};
    bool complete = false;                       // went through all its passes
    bool operator==(const GraphicsOutcome&) const = default;
};

}  // namespace graphics

namespace projects {

// What one saved-projects run hands back to the sync run (not serialised).
struct ProjectsOutcome {
    std::optional<std::uint64_t> remote_count;  // projects in the server's list; absent when no run took place
    std::vector<config::FontError> errors{};      // one per failed file or project folder
    std::optional<std::string> last_error{};      // text of the last failure
    std::uint64_t downloaded = 0;               // files written in this run
    std::uint64_t removed = 0;                  // tracked projects dropped because they left the account
    bool complete = false;                      // false when the run stopped early
    bool operator==(const ProjectsOutcome&) const = default;
};

}  // namespace projects

namespace sync_engine {

// A run's progress: the stage text and its counts; the sync run turns it into a Progress event.
using Progress = std::function<void(std::string_view stage, std::uint64_t done, std::uint64_t total)>;

struct LibraryRuns {
    // graphics::sync_graphics(client, device id, the configuration's skippedGraphicIds, progress,
    // its restoredGraphicIds)
    std::function<util::Result<graphics::GraphicsOutcome, error::AppError>(
        api::ApiClient&, const std::string& device_id, const std::set<std::string>& skipped_ids, const Progress&,
        const std::set<std::string>& restored_ids)>
        sync_graphics{};
    // projects::sync_projects(client, device id, the configured serverUrl, projects folder, progress)
    std::function<util::Result<projects::ProjectsOutcome, error::AppError>(
        api::ApiClient&, const std::string& device_id, const std::string& server_url,
        const std::filesystem::path& folder, const Progress&)>
        sync_projects{};
};

// Installs the runs every later sync uses (the application at start-up, tests as they need).
// A run that is not installed counts as one the server does not offer (like an HTTP 404).
void install_library_runs(LibraryRuns runs);
// The runs installed now (a copy).
LibraryRuns installed_library_runs();

}  // namespace sync_engine
