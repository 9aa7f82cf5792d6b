// The fake service's saved projects. Routes run under the service's lock.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "fake_server/impl.h"

namespace fake {

using json = nlohmann::ordered_json;

// Answers the listing of saved projects and the download address of one file, and lets a test
// replace or remove a project while the service runs. The routes only read the projects and run
// with the service's lock held. update_project and remove_project take that same lock themselves,
// so a route must not call them. Both keep the stored bytes under "projects/" plus the file id,
// the key that the download route turns into a URL, and both append a change to the feed.
void Cindral::Impl::add_project_routes() {
    using A = Route::Auth;
    auto api = [this](std::string method, std::string pattern, A auth, Handler fn) {
        add_api_route(std::move(method), std::move(pattern), auth, std::move(fn));
    };
    const std::string ID = ID_PATTERN;

    // Saved projects.
    api("GET", "/projects", A::TokenActive, [](Impl& s, Call& c) {
        json list = json::array();
        for (const auto& p : s.projects) {
            json files = json::array();
            // A set listed_size replaces the real byte count: with listed_size 10 and 3 stored
            // bytes the listing says 10.
            for (const auto& f : p.files)
                files.push_back({{"id", f.id},
                                 {"source", f.source},
                                 {"machine", f.machine ? json(*f.machine) : json(nullptr)},
                                 {"filename", f.filename},
                                 {"sizeBytes", f.listed_size ? *f.listed_size : f.bytes.size()}});
            list.push_back({{"id", p.id}, {"slug", p.slug}, {"title", p.title}, {"files", std::move(files)}});
        }
        return json_answer(200, {{"projects", std::move(list)}});
    });
    api("GET", "/projects/files/" + ID, A::TokenActive, [](Impl& s, Call& c) {
        auto source = c.req.query_value("source");
        // A missing source is an empty optional, which equals neither word, so it gets the 400
        // too.
        if (source != "ready" && source != "design") return error_answer(400, "source must be ready or design.", "bad_request");
        for (const auto& p : s.projects)
            for (const auto& f : p.files)
                if (f.id == c.match[1].str()) return json_answer(200, {{"downloadUrl", s.blob_url("projects/" + f.id)}});
        return error_answer(404, "This file is not in your projects.", "not_found");
    });
}

bool Cindral::update_project(std::string_view id, std::string title, std::vector<ProjectFile> files) {
    std::lock_guard lock(impl_->mu);
    auto& s = *impl_;
    auto it = std::find_if(s.projects.begin(), s.projects.end(), [&](const Project& p) { return p.id == id; });
    if (it == s.projects.end()) return false;
    // Ids are filled in before the files are moved into the project, so each blob key matches the
    // id that is listed later.
    for (auto& f : files) {
        if (f.id.empty()) f.id = new_uuid();
        s.blobs["projects/" + f.id] = f.bytes;
    }
    it->title = std::move(title);
    it->files = std::move(files);
    s.append_change("projects", it->id, "upsert");
    return true;
}

bool Cindral::remove_project(std::string_view id) {
    std::lock_guard lock(impl_->mu);
    auto& s = *impl_;
    auto it = std::find_if(s.projects.begin(), s.projects.end(), [&](const Project& p) { return p.id == id; });
    if (it == s.projects.end()) return false;
    for (const auto& f : it->files) s.blobs.erase("projects/" + f.id);
    // The id is copied because erase() destroys the project that holds it.
    std::string gone = it->id;
    s.projects.erase(it);
    s.append_change("projects", gone, "delete");
    return true;
}

}  // namespace fake
