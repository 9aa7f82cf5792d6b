// projects-state.json, the project queries and the window's rows.
#include <sys/stat.h>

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

TrackedProject read_tracked_project(const json::Field& f) {
    json::Object o(f);
    TrackedProject p;
    p.id = json::as_uuid(o.require("id"));
    p.title = json::as_text(o.require("title"));
    // Any text is read; the run and the queries check it is one safe component before use, so
    // one tampered entry does not make the whole file unreadable.
    p.folder = json::as_text(o.require("folder"));
    p.url = json::as_text(o.require("url"));
    for (const auto& item : json::as_array(o.require("files"))) p.files.push_back(read_tracked_file(item));
    if (auto m = o.get("missing"); m && !m->is_null()) p.missing = json::as_count(*m);
    return p;
}

}  // namespace

util::Result<ProjectsState> load_state() {
    auto dir = config::app_data_dir();
    if (!dir) return util::err(dir.error());
    fs::path path = *dir / STATE_FILE;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ProjectsState{};
    auto bytes = util::read_whole_file(path);
    if (!bytes) return util::err(bytes.error());
    auto state = json::read<ProjectsState>(*bytes, [](const json::Field& root) {
        json::Object o(root);
        ProjectsState s;
        s.device_id = o.optional("deviceId", json::as_uuid);
        if (auto list = o.get("projects"); list && !list->is_null())
            for (const auto& item : json::as_array(*list)) s.projects.push_back(read_tracked_project(item));
        return s;
    });
    if (!state) return util::err(fmt::format("Could not parse {}: {}", path.string(), state.error()));
    return std::move(state).value();
}

Ordered to_json(const ProjectsState& state) {
    Ordered list = Ordered::array();
    for (const auto& p : state.projects) {
        Ordered files = Ordered::array();
        for (const auto& f : p.files) {
            Ordered file = Ordered::object();
            file["id"] = f.id;
            file["path"] = f.path;
            if (f.adopted) file["adopted"] = true;
            files.push_back(std::move(file));
        }
        Ordered o = Ordered::object();
        o["id"] = p.id;
        o["title"] = p.title;
        o["folder"] = p.folder;
        o["url"] = p.url;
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
    auto dir = config::app_data_dir();
    if (!dir) return util::err(dir.error());
    return config::atomic_json_write(*dir / STATE_FILE, to_json(state), config::FolderFlush::ByScopeEnd);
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
    Ordered o = Ordered::object();
    o["id"] = view.id;
    o["title"] = view.title;
    o["folder"] = view.folder;
    o["url"] = view.url;
    o["fileCount"] = view.file_count;
    o["missing"] = view.missing;
    return o;
}

}  // namespace projects
