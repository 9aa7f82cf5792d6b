/*
 * Keeps one process-wide set of library runs behind a mutex, installed whole and handed out by
 * copy, and turns a graphics run's counters into ordered JSON.
 */
#include "sync/library_runs.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace graphics {

nlohmann::ordered_json to_json(const GraphicsReport& report) {
    return nlohmann::ordered_json{{"uploaded", report.uploaded}, {"downloaded", report.downloaded},
                                  {"updated", report.updated},   {"moved", report.moved},
                                  {"removed", report.removed},   {"failed", report.failed}};
}

}  // namespace graphics

namespace sync_engine {

namespace {
struct Installed {
    std::mutex mutex;
    LibraryRuns runs;
};
Installed& installed() {
    // Allocated once and left undestroyed, so calls during static destruction still find a live
    // mutex.
    static auto* state = new Installed;
    return *state;
}
}  // namespace

void install_library_runs(LibraryRuns runs) {
    std::lock_guard lock(installed().mutex);
    installed().runs = std::move(runs);
}

LibraryRuns installed_library_runs() {
    std::lock_guard lock(installed().mutex);
    return installed().runs;
}

}  // namespace sync_engine
