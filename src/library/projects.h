#pragma once
// Saved projects: the one-way download of the account's saved projects into one folder each
// under the projects folder (design files at the top, ready-to-run files under "Ready to run/
// <machine>", and the link file "Open on Cindral.webloc"), the bookkeeping in projects-state.json,
// and the queries of the window's saved-projects list.
//
// Nothing is uploaded and nothing the user changed is fetched again. Every folder name from the
// state file and every name from the service passes the naming rules and the path-containment
// helper before it touches the disk; downloads never replace anything (create-only placement).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/api.h"
#include "store/config.h"
#include "store/error.h"
#include "sync/library_runs.h"
#include "util/result.h"

namespace projects {

inline constexpr std::string_view STATE_FILE = "projects-state.json";
// Beside the state: one line per file a run wrote, or was about to place, since the state was
// last saved.
inline constexpr std::string_view JOURNAL_FILE = "projects-state.journal";
inline constexpr config::JournaledState STATE_FILES{STATE_FILE, JOURNAL_FILE};
inline constexpr std::string_view HOLDING_FOLDER = "Removed projects";
inline constexpr std::string_view LINK_FILE = "Open on Cindral.webloc";
inline constexpr std::string_view READY_FOLDER = "Ready to run";
inline constexpr std::string_view NOT_HERE = "That project is not on this computer.";
inline constexpr std::string_view TOO_LARGE = "This file is larger than the supported size.";
inline constexpr std::uint64_t MAX_FILE_BYTES = 50'000'000;
// Entries of the holding folder older than this are deleted by every run.
inline constexpr std::chrono::seconds HOLDING_KEEP{2'592'000};

// ---- projects-state.json

struct TrackedFile {
    std::string id;    // the file's id online
    std::string path;  // where it was put, relative to the project folder, "/" between pieces
    // Found already there (by size) rather than written: the user's own file, which stays where it
    // is when the project leaves. Stored only when true; older files read as written.
    bool adopted = false;
    bool operator==(const TrackedFile&) const = default;
};

struct TrackedProject {
    std::string id;
    std::string title;
    std::string folder;  // one component directly inside the projects folder; never changes
    std::string url;
    std::vector<TrackedFile> files;
    std::uint64_t missing = 0;  // files that failed to arrive in the last run through this project
    bool operator==(const TrackedProject&) const = default;
};

// A file about to take its name in a project folder: noted before the rename that may give it
// the name, so that a stop before the name taken is noted never leaves the program's file to be
// taken for the user's own, nor the user's file for the program's.
struct PlacingFile {
    std::string project_id;
    std::string id;    // the file's id online
    std::string path;  // the name it may take, relative to the project folder
    std::uint64_t size_bytes = 0;  // of the bytes written
    // SHA-256 of the bytes written; absent in a note of an older version, which settles nothing.
    std::optional<std::string> sha256;
    bool operator==(const PlacingFile&) const = default;
};

struct ProjectsState {
    std::optional<std::string> device_id;
    std::vector<TrackedProject> projects;
    // From the journal alone, never saved: files about to take their names with no note of the
    // name taken after. The run settles them before anything else.
    std::vector<PlacingFile> placing;
    bool operator==(const ProjectsState&) const = default;
};

// The state in the data folder: the empty state when there is no file; the data folder's own
// message, the system's read error, or "Could not parse {path}: {error}". The files noted in the
// journal since the last save follow the saved state (a line that does not read is passed over);
// a file noted as about to be placed and not noted as written after is in `placing`.
util::Result<ProjectsState> load_state();
// Writes the whole state through the atomic JSON writer (keys in fixed order), then forgets the
// noted files.
util::Status<> save_state(const ProjectsState& state);
// Notes in the journal that the run of `device_id` wrote `file` for `project`: one appended line,
// flushed before this returns, so a kill or a power cut before the state is saved leaves it
// recorded as written (never mistaken for the user's own file, never fetched again).
util::Status<> note_written(const std::string& device_id, const TrackedProject& project, const TrackedFile& file);
// Notes in the journal that the run of `device_id` is about to give `file` of `project` its name
// (the file's path) by a rename: one appended line, flushed before this returns. The note of
// the name taken (note_written) follows the rename.
util::Status<> note_placing(const std::string& device_id, const TrackedProject& project, const PlacingFile& file);
// The state as written to the file, less the mark of the journal it folds in, which the save adds.
nlohmann::ordered_json to_json(const ProjectsState& state);

// The folder of the tracked project with this id (whether or not it exists), or the failure of
// load_state, or NOT_HERE when no tracked project has the id or its stored folder name is not
// one safe component.
util::Result<std::filesystem::path> project_folder(const std::filesystem::path& projects_dir, std::string_view id);

// ---- the window's rows

struct ProjectView {
    std::string id;
    std::string title;
    std::string folder;
    std::string url;
    std::uint64_t file_count = 0;
    std::uint64_t missing = 0;
    bool operator==(const ProjectView&) const = default;
};

std::vector<ProjectView> project_views(const std::vector<TrackedProject>& tracked);
// {"id", "title", "folder", "url", "fileCount", "missing"} in this order.
nlohmann::ordered_json to_json(const ProjectView& view);

// ---- replies of the service

struct RemoteProjectFile {
    std::string id;
    std::string source;  // "ready" for a ready-to-run file; anything else is a design file
    std::optional<std::string> machine;
    std::string filename;
    std::uint64_t size_bytes = 0;
    bool operator==(const RemoteProjectFile&) const = default;
};

struct RemoteProject {
    std::string id;
    std::string slug;
    std::string title;
    std::vector<RemoteProjectFile> files;
    bool operator==(const RemoteProject&) const = default;
};

struct ProjectsResponse {
    std::vector<RemoteProject> projects;
    static util::Result<ProjectsResponse> read(std::string_view body);
};

// ---- the run

// The error entry of one failure: operation install, the name, the message, the time now.
config::FontError project_error(std::string name, std::string message);

// The page address of a project: the server address without trailing "/", "/projects/", slug.
std::string project_url(std::string_view server_url, std::string_view slug);

// The text of the link file for an address: an XML property list with the one key URL. "&", "<"
// and ">" are escaped and characters XML 1.0 cannot hold are dropped.
std::string link_file_text(std::string_view url);

// Where a file of a project goes, relative to its folder: the safe file name alone for a design
// file, "Ready to run/<safe machine>/<safe file name>" for a ready one.
std::string file_rel(const RemoteProjectFile& file);

// One whole run: list, move what the program placed for each project gone online (the tracked
// files it wrote and the link file; the user's own files, those adopted included, stay, and so
// does a folder that is not left empty) to the holding folder, prune it, download what is new,
// save the state. Progress reports ("projects", done, total) in files.
util::Result<ProjectsOutcome, error::AppError> sync_projects(api::ApiClient& client, const std::string& device_id,
                                                             const std::string& server_url,
                                                             const std::filesystem::path& folder,
                                                             const sync_engine::Progress& progress);

// Deletes, with everything in them, the entries of the holding folder whose modification time is
// more than HOLDING_KEEP before now. Failures are passed over.
void prune_holding_folder(const std::filesystem::path& holding, std::chrono::system_clock::time_point now);

}  // namespace projects
