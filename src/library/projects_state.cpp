// projects-state.json with its journal, the project queries and the window's rows.
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "library/projects.h"
#include "util/files.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/uuid.h"

namespace projects {

namespace fs = std::filesystem;
namespace json = util::json;
using json::Ordered;

namespace {

TrackedFile read_tracked_file(const json::Field& f) {
    json::Object o(f);
    TrackedFile t;
    t.id = json::as_uuid(o.require("id"));
    t.path = json::as_text(o.require("path"));
    if (auto adopted = o.get("adopted"); adopted && !adopted->is_null()) t.adopted = json::as_flag(*adopted);
    return t;
}

Ordered file_value(const TrackedFile& f) {
    Ordered o{{"id", f.id}, {"path", f.path}};
    if (f.adopted) o["adopted"] = true;
    return o;
}

// A project's own fields, which the state file and the journal's notes share; its files and
// missing count are the state file's alone.
TrackedProject read_project_fields(const json::Object& o) {
    TrackedProject p;
    p.id = json::as_uuid(o.require("id"));
    p.title = json::as_text(o.require("title"));
    // Any text is read; the run and the queries check it is one safe component before use, so
    // one tampered entry does not make the whole file unreadable.
    p.folder = json::as_text(o.require("folder"));
    p.url = json::as_text(o.require("url"));
    return p;
}

// Also the start of a project's row in the window (ProjectView), which has the same four.
template <class Project>
Ordered project_fields_value(const Project& p) {
    return Ordered{{"id", p.id}, {"title", p.title}, {"folder", p.folder}, {"url", p.url}};
}

TrackedProject read_tracked_project(const json::Field& f) {
    json::Object o(f);
    TrackedProject p = read_project_fields(o);
    for (const auto& item : json::as_array(o.require("files"))) p.files.push_back(read_tracked_file(item));
    if (auto m = o.get("missing"); m && !m->is_null()) p.missing = json::as_count(*m);
    return p;
}

// The placing line's file: its id, the name it may take, the size and SHA-256 of the bytes written.
Ordered placing_value(const PlacingFile& f) {
    Ordered o{{"id", f.id}, {"path", f.path}, {"sizeBytes", f.size_bytes}};
    if (f.sha256) o["sha256"] = *f.sha256;
    return o;
}

// One line of the journal: a file of a project, by the run of a device, written ("file") or about
// to take its name ("placing").
struct Note {
    std::string device_id;
    TrackedProject project;  // without files
    std::optional<TrackedFile> file;
    std::optional<PlacingFile> placing;
};

Note read_note(const json::Field& root) {
    json::Object o(root);
    Note n;
    n.device_id = json::as_uuid(o.require("deviceId"));
    n.project = read_project_fields(json::Object(o.require("project")));
    n.file = o.optional("file", read_tracked_file);
    n.placing = o.optional("placing", [&](const json::Field& f) {
        json::Object po(f);
        return PlacingFile{n.project.id, json::as_uuid(po.require("id")), json::as_text(po.require("path")),
                           json::as_count(po.require("sizeBytes")), po.optional("sha256", json::as_text)};
    });
    if (n.file.has_value() == n.placing.has_value()) root.fail("a note holds one of `file` and `placing`");
    return n;
}

// What the run that noted it had in memory: tracking of another device forgotten, the project
// made when it was new, the file tracked once; a file placed waits for its written note.
void apply_note(ProjectsState& state, Note note) {
    if (state.device_id != note.device_id) {
        state.device_id = note.device_id;
        state.projects.clear();
        state.placing.clear();
    }
    auto p = std::find_if(state.projects.begin(), state.projects.end(),
                          [&](const TrackedProject& t) { return t.id == note.project.id; });
    if (p == state.projects.end()) p = state.projects.insert(state.projects.end(), std::move(note.project));
    const std::string& file_id = note.file ? note.file->id : note.placing->id;
    std::erase_if(state.placing,
                  [&](const PlacingFile& f) { return f.project_id == p->id && f.id == file_id; });
    if (note.placing) state.placing.push_back(std::move(*note.placing));
    else if (std::none_of(p->files.begin(), p->files.end(), [&](const TrackedFile& f) { return f.id == file_id; }))
        p->files.push_back(std::move(*note.file));
}

// A line that does not read (torn by a power cut or a full disk) is passed over.
util::Status<> apply_journal(config::Stored<ProjectsState>& stored) {
    return STATE_FILES.replay(stored, [&](std::string_view line) {
        if (auto note = json::read<Note>(line, read_note)) apply_note(stored.state, std::move(note).value());
    });
}

}  // namespace

util::Result<ProjectsState> load_state() {
    auto path = STATE_FILES.state_path();
    if (!path) return util::err(path.error());
    config::Stored<ProjectsState> stored;
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
        auto bytes = util::read_whole_file(*path);
        if (!bytes) return util::err(bytes.error());
        auto saved = STATE_FILES.read_text<ProjectsState>(*bytes, [](const json::Field& root) {
            json::Object o(root);
            ProjectsState s;
            s.device_id = o.optional("deviceId", json::as_uuid);
            if (auto list = o.get("projects"); list && !list->is_null())
                for (const auto& item : json::as_array(*list)) s.projects.push_back(read_tracked_project(item));
            return s;
        });
        if (!saved) return util::err(fmt::format("Could not parse {}: {}", path->string(), saved.error()));
        stored = std::move(saved).value();
    }
    if (auto noted = apply_journal(stored); !noted) return util::err(noted.error());
    return std::move(stored.state);
}

Ordered to_json(const ProjectsState& state) {
    Ordered list = Ordered::array();
    for (const auto& p : state.projects) {
        Ordered files = Ordered::array();
        for (const auto& f : p.files) files.push_back(file_value(f));
        Ordered o = project_fields_value(p);
        o["files"] = std::move(files);
        o["missing"] = p.missing;
        list.push_back(std::move(o));
    }
    Ordered root = Ordered::object();
    root["deviceId"] = state.device_id ? Ordered(*state.device_id) : Ordered(nullptr);
    root["projects"] = std::move(list);
    return root;
}

util::Status<> save_state(const ProjectsState& state) {
    // The saved state holds every noted file it should; a journal left behind would bring back
    // projects this save dropped.
    auto saved = STATE_FILES.save(to_json(state), config::FolderFlush::ByScopeEnd);
    if (!saved) return util::err(std::move(saved).error());
    return {};
}

namespace {

// Appends the note of one file of `project`, under `kind`.
util::Status<> append_note(const std::string& device_id, const TrackedProject& project, std::string_view kind,
                           Ordered file) {
    Ordered note = Ordered::object();
    note["deviceId"] = device_id;
    note["project"] = project_fields_value(project);
    note[std::string(kind)] = std::move(file);
    return STATE_FILES.note(json::request_body(note) + '\n');
}

}  // namespace

util::Status<> note_written(const std::string& device_id, const TrackedProject& project, const TrackedFile& file) {
    return append_note(device_id, project, "file", file_value(file));
}

util::Status<> note_placing(const std::string& device_id, const TrackedProject& project, const PlacingFile& file) {
    return append_note(device_id, project, "placing", placing_value(file));
}

util::Result<fs::path> project_folder(const fs::path& projects_dir, std::string_view id) {
    auto state = load_state();
    if (!state) return util::err(state.error());
    std::string wanted = util::parse_uuid(id).value_or(std::string(id));
    for (const auto& p : state->projects) {
        if (p.id != wanted) continue;
        // A stored name that is not one safe component never names a place on disk.
        if (!util::is_safe_component(p.folder)) break;
        return projects_dir / p.folder;
    }
    return util::err(std::string(NOT_HERE));
}

std::vector<ProjectView> project_views(const std::vector<TrackedProject>& tracked) {
    std::vector<ProjectView> rows;
    rows.reserve(tracked.size());
    for (const auto& p : tracked) rows.push_back({p.id, p.title, p.folder, p.url, p.files.size(), p.missing});
    return rows;
}

Ordered to_json(const ProjectView& view) {
    Ordered o = project_fields_value(view);
    o["fileCount"] = view.file_count;
    o["missing"] = view.missing;
    return o;
}

}  // namespace projects
