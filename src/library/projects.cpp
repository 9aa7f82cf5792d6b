// The saved-projects run: list, holding folder, downloads, state.
#include "library/projects.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "library/holding.h"
#include "library/naming.h"
#include "sync/deferred.h"
#include "sync/fonts.h"
#include "sync/watcher.h"
#include "util/files.h"
#include "util/hashing.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/threads.h"
#include "util/time.h"
#include "util/utf8.h"

namespace projects {

namespace fs = std::filesystem;
namespace json = util::json;

// ---- replies

util::Result<ProjectsResponse> ProjectsResponse::read(std::string_view body) {
    return json::read<ProjectsResponse>(body, [](const json::Field& root) {
        ProjectsResponse r;
        for (const auto& item : json::as_array(json::Object(root).require("projects"))) {
            json::Object o(item);
            RemoteProject p;
            p.id = json::as_uuid(o.require("id"));
            p.slug = json::as_text(o.require("slug"));
            p.title = json::as_text(o.require("title"));
            for (const auto& f : json::as_array(o.require("files"))) {
                json::Object fo(f);
                RemoteProjectFile file;
                file.id = json::as_uuid(fo.require("id"));
                file.source = json::as_text(fo.require("source"));
                file.machine = fo.optional("machine", json::as_text);
                file.filename = json::as_text(fo.require("filename"));
                file.size_bytes = json::as_count(fo.require("sizeBytes"));
                p.files.push_back(std::move(file));
            }
            r.projects.push_back(std::move(p));
        }
        return r;
    });
}

// ---- small pure pieces

config::FontError project_error(std::string name, std::string message) {
    return config::FontError{config::FontOperation::Install, std::move(name), std::move(message), util::now_utc()};
}

std::string project_url(std::string_view server_url, std::string_view slug) {
    while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
    return fmt::format("{}/projects/{}", server_url, slug);
}

namespace {

// Characters XML 1.0 allows: tab, line feed, carriage return, U+0020-U+D7FF, U+E000-U+FFFD,
// U+10000-U+10FFFF. Input is made well-formed first, so surrogates cannot occur.
bool xml_allowed(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           c >= 0x10000;
}

}  // namespace

std::string link_file_text(std::string_view url) {
    std::string valid = util::utf8::lossy(url);
    std::string escaped;
    for (size_t i = 0; i < valid.size();) {
        unsigned char c = static_cast<unsigned char>(valid[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        if (cp == '&') escaped += "&amp;";
        else if (cp == '<') escaped += "&lt;";
        else if (cp == '>') escaped += "&gt;";
        else if (xml_allowed(cp)) escaped.append(valid, i, len);
        i += len;
    }
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>URL</key><string>{}</string></dict></plist>\n",
        escaped);
}

std::string file_rel(const RemoteProjectFile& file) {
    std::string name = graphics::safe_component(file.filename, "file");
    if (file.source != "ready") return name;
    return fmt::format("{}/{}/{}", READY_FOLDER, graphics::safe_component(file.machine.value_or(""), "Laser"), name);
}

// ---- the disk

namespace {

using util::Fd;

// The folder `name` inside `parent`, created when missing (and then `parent` owed to `made`, when
// given: a power cut that kept the note of a file but lost its new folder would leave the file
// counted as one the user deleted, never fetched again), opened without following a link: a link
// or a file in its place is refused, so nothing is ever written outside the project folder.
util::Result<Fd> open_child_dir(int parent, const std::string& name, util::OwedFlushes* made) {
    if (::mkdirat(parent, name.c_str(), 0777) == 0) {
        if (made) made->owe(parent);
    } else if (errno != EEXIST) {
        return util::err(util::last_os_error_text());
    }
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP || e == ENOTDIR) return util::err(fmt::format("\"{}\" is not a folder.", name));
        return util::err(util::os_error_text(e));
    }
    return Fd(fd);
}

// Each piece of the relative folder path below an open folder, created when missing.
util::Result<Fd> open_folder_chain_at(int root, const std::vector<std::string>& pieces, util::OwedFlushes* made) {
    Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!dir.ok()) return util::err(util::last_os_error_text());
    for (const auto& piece : pieces) {
        auto next = open_child_dir(dir.get(), piece, made);
        if (!next) return util::err(next.error());
        dir = std::move(next).value();
    }
    return dir;
}

// The projects folder (created with its parents; the user's choice of folder may be a link), then
// each piece of the relative folder path below it.
util::Result<Fd> open_folder_chain(const fs::path& root, const std::vector<std::string>& pieces,
                                   util::OwedFlushes* made) {
    auto made_root = util::create_folders(root);
    if (!made_root) return util::err(made_root.error());
    if (made) made->owe_parents(*made_root);
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return util::err(util::last_os_error_text());
    return open_folder_chain_at(dir.get(), pieces, made);
}

struct Placed {
    std::string name;  // the name actually taken in the folder
};

// Notes a name before the rename that may give it; its failure stops the placement.
using NoteName = std::function<util::Status<>(const std::string& name)>;

// Writes the bytes as a new file in the folder: into a hidden temporary file first, flushed, then
// renamed onto the first of `name`, "name (2)", ... under which nothing exists (or only onto
// `name` when numbered is false: then an existing entry means there is nothing to do, and the
// result is empty). Nothing that exists is ever replaced or written through. With `note`, each
// name is noted before its rename, and a name already taken is passed over unnoted.
util::Result<std::optional<Placed>> place_new(int dir, const std::string& name, std::string_view bytes,
                                              const fs::path& shown, bool numbered, const NoteName& note = {}) {
    const std::string temp = deferred::temporary_name_for(name);
    util::WriteOptions options;
    options.temporary = temp;
    options.commit = util::Commit::Stage;
    if (auto written = util::write_file(dir, name, bytes, std::move(options)); !written)
        return util::err(fmt::format("Could not write {}: {}", shown.string(), written.error().text()));
    auto fail = [&](std::string text) -> util::Result<std::optional<Placed>> {
        ::unlinkat(dir, temp.c_str(), 0);
        return util::err(fmt::format("Could not write {}: {}", shown.string(), text));
    };

    std::optional<std::string> os_failure;
    auto try_name = [&](const std::string& candidate) {
        if (note) {
            struct stat st {};
            if (::fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
            if (auto noted = note(candidate); !noted) {
                os_failure = noted.error();
                return true;
            }
        }
        watcher::note_own_write(shown.parent_path() / candidate);
        if (util::rename_noreplace(dir, temp.c_str(), dir, candidate.c_str()) == 0) return true;
        if (errno == EEXIST) return false;
        os_failure = util::last_os_error_text();
        return true;  // stop trying: a failure that another name will not mend
    };
    if (try_name(name)) {
        if (os_failure) return fail(*os_failure);
        return std::optional<Placed>(Placed{name});
    }
    if (!numbered) {
        ::unlinkat(dir, temp.c_str(), 0);
        return std::optional<Placed>();
    }
    auto chosen = graphics::first_free_numbered(
        2, [&](std::uint64_t n) { return graphics::numbered_name(name, n); }, try_name);
    if (os_failure) return fail(*os_failure);
    if (!chosen) return fail("no free file name");
    return std::optional<Placed>(Placed{*chosen});
}

enum class Entry { Missing, RegularFile, Other };

struct Found {
    Entry kind = Entry::Missing;
    std::uint64_t size = 0;
};

Found look(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) return {Entry::RegularFile, static_cast<std::uint64_t>(st.st_size)};
    return {Entry::Other, 0};
}

// Writes the link file unless something (of any kind) is already there.
util::Status<> ensure_link_file(const fs::path& projects_dir, const std::string& folder, const std::string& url,
                                util::OwedFlushes& made) {
    auto dir = open_folder_chain(projects_dir, {folder}, &made);
    if (!dir) return util::err(dir.error());
    struct stat st {};
    if (::fstatat(dir->get(), std::string(LINK_FILE).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
    auto placed = place_new(dir->get(), std::string(LINK_FILE), link_file_text(url),
                            projects_dir / folder / LINK_FILE, false);
    if (!placed) return util::err(placed.error());
    return {};
}

std::string holding_name(util::TimePoint now, const std::string& folder) {
    std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::string last = util::utf8::lossy(folder);
    if (last.empty()) last = "Project";
    return fmt::format("{:%Y-%m-%d %H%M%S} {}", fmt::gmtime(secs), last);
}

// The existing folder `name` inside `parent`, opened without following a link; never created.
Fd open_existing_dir(int parent, const std::string& name) {
    return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder of `folders` below `root`, opened without following links; never created.
Fd open_existing_chain(int root, const std::vector<std::string>& folders) {
    Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (const auto& piece : folders)
        if (dir.ok()) dir = open_existing_dir(dir.get(), piece);
    return dir;
}

// Removes the folders of `pieces` below `root` that are empty, deepest first; stops at the first
// that is not (or cannot be removed), so nothing with content in it is ever touched. The parent of
// each folder removed is owed to `changed`, when given, in place of the folder.
void remove_empty_folders(int root, const std::vector<std::string>& pieces, util::OwedFlushes* changed = nullptr) {
    for (size_t depth = pieces.size(); depth > 0; --depth) {
        Fd parent = open_existing_chain(root, {pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(depth - 1)});
        const std::string& name = pieces[depth - 1];
        struct stat st {};
        if (!parent.ok() || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0)
            return;
        if (changed) {
            changed->forget(util::FolderId{st.st_dev, st.st_ino});
            changed->owe(parent.get());
        }
    }
}

std::string move_failure(const std::string& folder, const std::string& why) {
    return fmt::format("Could not move the {} folder to Removed projects (is a file in it open?): {}", folder, why);
}

struct HoldingEntry {
    Fd holding;
    Fd entry;
    std::string name;
};

// A new entry of the holding folder: the first free of "{time} {folder}", "{time} {folder} (2)", ...
// The folders it made it in are owed to `changed`.
util::Result<HoldingEntry> new_holding_entry(const std::string& folder, util::TimePoint now,
                                             util::OwedFlushes& changed) {
    auto data = config::app_data_dir();
    if (!data) return util::err(data.error());
    auto holding = open_folder_chain(*data, {std::string(HOLDING_FOLDER)}, &changed);
    if (!holding) return util::err(holding.error());
    std::string base = holding_name(now, folder);
    std::optional<std::string> failure;
    auto try_name = [&](const std::string& candidate) {
        if (::mkdirat(holding->get(), candidate.c_str(), 0777) == 0) return true;
        if (errno == EEXIST) return false;
        failure = util::last_os_error_text();
        return true;
    };
    std::optional<std::string> name =
        try_name(base) ? std::optional<std::string>(base)
                       : graphics::first_free_numbered(
                             2, [&](std::uint64_t n) { return fmt::format("{} ({})", base, n); }, try_name);
    if (failure || !name) return util::err(move_failure(folder, failure.value_or("no free name")));
    changed.owe(holding->get());
    Fd entry = open_existing_dir(holding->get(), *name);
    if (!entry.ok()) return util::err(move_failure(folder, util::last_os_error_text()));
    return HoldingEntry{std::move(holding).value(), std::move(entry), *name};
}

// Moves what the program placed in a project folder (the tracked files it wrote, not those it
// adopted, and its link file, each where it is as a regular file, reached without following links)
// into a new entry of the holding folder, each at the same place below it. Anything else stays
// where it is; the project folder and the folders below it go only when that leaves them empty.
// False when the project folder is gone or is not a real folder (then none of the program's files
// are in it). Every folder this changed, on either side, is owed to `changed`.
util::Result<bool> move_to_holding(const fs::path& projects_dir, const TrackedProject& project, util::TimePoint now,
                                   util::OwedFlushes& changed) {
    const std::string& folder = project.folder;
    Fd projects_fd(::open(projects_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd project_fd = projects_fd.ok() ? open_existing_dir(projects_fd.get(), folder) : Fd();
    if (!project_fd.ok()) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
        return util::err(move_failure(folder, util::last_os_error_text()));
    }
    struct stat project_st {};
    (void)::fstat(project_fd.get(), &project_st);

    std::vector<std::vector<std::string>> placed;  // the pieces of each written path, then the link file
    for (const auto& f : project.files)
        if (!f.adopted)
            if (auto pieces = util::split_relative(f.path)) placed.push_back(std::move(*pieces));
    placed.push_back({std::string(LINK_FILE)});

    std::optional<HoldingEntry> held;  // made when the first file is found
    size_t moved = 0;
    for (const auto& pieces : placed) {
        std::vector<std::string> folders(pieces.begin(), pieces.end() - 1);
        Fd from = open_existing_chain(project_fd.get(), folders);
        struct stat st {};
        if (!from.ok() || ::fstatat(from.get(), pieces.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (!held) {
            auto made = new_holding_entry(folder, now, changed);
            if (!made) return util::err(made.error());
            held = std::move(made).value();
        }
        fs::path shown = projects_dir / folder;
        for (const auto& piece : pieces) shown /= piece;
        watcher::note_own_write(shown);
        auto to = open_folder_chain_at(held->entry.get(), folders, &changed);
        if (to && util::rename_noreplace(from.get(), pieces.back().c_str(), to->get(), pieces.back().c_str()) == 0) {
            changed.owe(from.get());
            changed.owe(to->get());
            ++moved;
            continue;
        }
        std::string why = to ? util::last_os_error_text() : to.error();
        // What was moved stays held (the next run moves the rest); an entry left empty goes.
        for (const auto& p : placed) remove_empty_folders(held->entry.get(), {p.begin(), p.end() - 1});
        if (moved == 0) ::unlinkat(held->holding.get(), held->name.c_str(), AT_REMOVEDIR);
        return util::err(move_failure(folder, why));
    }
    for (const auto& pieces : placed)
        remove_empty_folders(project_fd.get(), {pieces.begin(), pieces.end() - 1}, &changed);
    watcher::note_own_write(projects_dir / folder);
    if (::unlinkat(projects_fd.get(), folder.c_str(), AT_REMOVEDIR) == 0) {  // only when nothing else is in it
        changed.forget(util::FolderId{project_st.st_dev, project_st.st_ino});
        changed.owe(projects_fd.get());
    }
    return true;
}

}  // namespace

void prune_holding_folder(const fs::path& holding, std::chrono::system_clock::time_point now) {
    graphics::prune_older_entries(holding, now - HOLDING_KEEP, graphics::HeldFolders::Deleted, "projects");
}

// ---- the run

namespace {

// A file download: the address from the API, then the bytes from storage without the token.
api::Result<std::string> fetch_file(const api::ApiClient& client, const RemoteProjectFile& file) {
    auto address = client.get<api::DownloadResponse>(
        api::paths::project_file(file.id, file.source == "ready" ? "ready" : "design"));
    if (!address) return util::err(std::move(address).error());
    api::Request request;
    request.method = api::Method::Get;
    request.url = address->download_url;
    auto sent = client.http().send(request, MAX_FILE_BYTES);
    if (!sent) {
        const api::SendFailure& f = sent.error();
        if (!f.head) return util::err(error::AppError::from_transport(f.failure));
        if (f.head->status < 200 || f.head->status > 299)
            return util::err(api::response_error(error::ErrorOrigin::Transfer, *f.head));
        error::TransportFailure read = f.failure;
        read.kind = error::TransportKind::Other;
        return util::err(
            error::AppError::network("The download was interrupted: " + error::AppError::from_transport(read).message));
    }
    if (sent->status < 200 || sent->status > 299)
        return util::err(api::response_error(error::ErrorOrigin::Transfer, *sent));
    if (sent->truncated) return util::err(error::AppError::local(std::string(TOO_LARGE)));
    return std::move(sent->body);
}

std::string bad_folder_message(const std::string& folder) {
    return fmt::format("The folder name \"{}\" in {} is not a single safe folder name; this project is left alone.",
                       util::utf8::lossy(folder), STATE_FILE);
}

// What one run carries from file to file.
struct Run {
    api::ApiClient& client;
    const std::string& device_id;
    fs::path folder;
    const sync_engine::Progress& progress;
    const std::vector<RemoteProject>& remote;
    const ProjectsState& state;
    ProjectsOutcome outcome;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    int network_failures = 0;
    bool noted = false;  // a file was noted in the journal
    // The next file's download, started while this one is placed: the file's id and its bytes.
    std::string ahead_id;
    util::Background<api::Result<std::string>> ahead;
    // Folders changed since the last note (a folder made, a project's files moved out): each is
    // flushed once before the next note, and before the state is saved.
    util::OwedFlushes unflushed;
};

enum class Next { Go, StopEarly };

// The folder a project of the list that is not tracked yet takes: its safe title, numbered past
// the folders taken; nothing when no number is free.
std::optional<std::string> new_folder_name(const std::vector<TrackedProject>& projects, const RemoteProject& rp) {
    std::set<std::string> taken;
    for (const auto& t : projects) taken.insert(util::utf8::lower(t.folder));
    std::string base = graphics::safe_component(rp.title, "Project");
    if (!taken.count(util::utf8::lower(base))) return base;
    return graphics::first_free_numbered(
        2, [&](std::uint64_t n) { return graphics::numbered_name(base, n); },
        [&](const std::string& c) { return !taken.count(util::utf8::lower(c)); });
}

// Where a file of a project goes: its path in the project folder, that path's pieces, and the
// target below the projects folder (refused when a piece on disk is a link).
struct FilePlace {
    std::string rel;
    std::vector<std::string> pieces;
    fs::path target;
};

util::Result<FilePlace> place_of(const fs::path& root, const std::string& project_folder,
                                 const RemoteProjectFile& file) {
    FilePlace place;
    place.rel = file_rel(file);
    auto pieces = util::split_relative(place.rel);
    if (!pieces || pieces->empty()) return util::err(fmt::format("{} is not a safe file name.", place.rel));
    place.pieces = std::move(*pieces);
    std::string parent_rel = project_folder;
    for (size_t i = 0; i + 1 < place.pieces.size(); ++i) parent_rel += "/" + place.pieces[i];
    auto parent = util::contained_join(root, parent_rel);
    if (!parent) return util::err(parent.error());
    place.target = *parent / place.pieces.back();
    return place;
}

bool is_tracked(const TrackedProject& project, const std::string& file_id) {
    return std::any_of(project.files.begin(), project.files.end(),
                       [&](const TrackedFile& t) { return t.id == file_id; });
}

// A regular file of the very size already at the target is taken as the file.
bool already_there(const fs::path& target, const RemoteProjectFile& file) {
    Found found = look(target);
    return found.kind == Entry::RegularFile && found.size == file.size_bytes;
}

// Starts the download of the first file from (p, f) on that this run will fetch as things stand,
// so that it arrives while the run writes what comes before it. One request is in flight at a
// time, in the list's order, as without it; a file found otherwise at its turn is fetched then.
void download_from(Run& run, std::size_t p, std::size_t f) {
    for (std::size_t i = p; i < run.remote.size(); ++i) {
        const RemoteProject& rp = run.remote[i];
        auto tracked = std::find_if(run.state.projects.begin(), run.state.projects.end(),
                                    [&](const TrackedProject& t) { return t.id == rp.id; });
        const bool known = tracked != run.state.projects.end();
        std::optional<std::string> folder = known ? tracked->folder : new_folder_name(run.state.projects, rp);
        if (!folder || !util::is_safe_component(*folder)) continue;
        for (std::size_t j = i == p ? f : 0; j < rp.files.size(); ++j) {
            const RemoteProjectFile& file = rp.files[j];
            if (file.size_bytes > MAX_FILE_BYTES || (known && is_tracked(*tracked, file.id))) continue;
            auto place = place_of(run.folder, *folder, file);
            if (!place || already_there(place->target, file)) continue;
            run.ahead_id = file.id;
            run.ahead = util::start_background_or_none([&client = run.client, &file] { return fetch_file(client, file); });
            return;
        }
    }
}

// One file (the f-th) of a tracked project (the p-th of the list; step 5 of a project). An error
// here is a 401 or "sync_paused": the whole run ends with it.
util::Result<Next, error::AppError> sync_file(Run& run, TrackedProject& project, std::size_t p, std::size_t f) {
    const RemoteProjectFile& file = run.remote[p].files[f];
    ++run.done;
    if (run.progress) run.progress("projects", run.done, run.total);
    if (is_tracked(project, file.id)) return Next::Go;

    auto write_failure = [&](std::string message) {
        ++project.missing;
        run.outcome.errors.push_back(project_error(file.filename, std::move(message)));
    };
    // The project folder and every folder below it must be real folders, never links; whatever
    // is at the target itself is looked at without following it.
    auto place = place_of(run.folder, project.folder, file);
    if (!place) {
        write_failure(place.error());
        return Next::Go;
    }
    const fs::path& target = place->target;
    if (already_there(target, file)) {
        project.files.push_back({file.id, place->rel, true});
        return Next::Go;
    }

    auto fetched = [&]() -> api::Result<std::string> {
        if (file.size_bytes > MAX_FILE_BYTES) return util::err(error::AppError::local(std::string(TOO_LARGE)));
        if (run.ahead.valid() && run.ahead_id == file.id) return run.ahead.get();
        // A download ahead for a file found otherwise at its turn ends first: one request at a time.
        run.ahead = {};
        return fetch_file(run.client, file);
    };
    api::Result<std::string> body = fetched();
    if (!body) {
        const error::AppError& e = body.error();
        if (e.origin == error::ErrorOrigin::Api && (e.http_status == 401 || e.code == "sync_paused"))
            return util::err(e);
        if (e.http_status == 404) return Next::Go;
        ++project.missing;
        run.outcome.last_error = fmt::format("{}: {}", file.filename, e.message);
        run.outcome.errors.push_back(project_error(file.filename, e.message));
        if (e.is_rate_limited()) return Next::StopEarly;
        if (e.origin == error::ErrorOrigin::Network && ++run.network_failures >= 3) return Next::StopEarly;
        return Next::Go;
    }
    run.network_failures = 0;
    download_from(run, p, f + 1);

    std::vector<std::string> folders{project.folder};
    folders.insert(folders.end(), place->pieces.begin(), place->pieces.end() - 1);
    auto dir = open_folder_chain(run.folder, folders, &run.unflushed);
    if (!dir) {
        write_failure(fmt::format("Could not write {}: {}", target.string(), dir.error()));
        return Next::Go;
    }
    const std::string& rel = place->rel;
    const size_t slash = rel.rfind('/');
    auto rel_of = [&](const std::string& name) {
        return slash == std::string::npos ? name : rel.substr(0, slash + 1) + name;
    };
    // A file that cannot be recorded is the last the run writes: each one more is one more a stop
    // could leave to be taken for the user's own.
    auto unrecorded = [&](const std::string& why) {
        run.outcome.last_error = fmt::format("Could not record the projects sync's progress: {}", why);
        return Next::StopEarly;
    };
    // Each name is noted before the rename that may give it, and the name taken after: a stop
    // between the two leaves a file the next run knows as the program's by its name and the bytes
    // written (the listing's size may differ), never a file of the user's of the same size.
    std::optional<std::string> placing_failure;
    const std::string sha256 = util::sha256_hex(*body);
    auto note_name = [&](const std::string& name) {
        auto noted =
            note_placing(run.device_id, project, {project.id, file.id, rel_of(name), body->size(), sha256});
        if (!noted) placing_failure = noted.error();
        else run.noted = true;
        return noted;
    };
    auto placed = place_new(dir->get(), place->pieces.back(), *body, target, true, note_name);
    if (placing_failure) return unrecorded(*placing_failure);
    if (!placed) {
        write_failure(placed.error());
        return Next::Go;
    }
    project.files.push_back({file.id, rel_of((*placed)->name)});
    ++run.outcome.downloaded;
    // The name is on disk before the record of it, and the record before the next file: a stop at
    // any point never leaves a written file to be taken for the user's own at the next run. The
    // folder is flushed through the descriptor it was reached by, never by its path again, and so
    // is each folder that gained a folder of this run's making: the note never outlives them.
    run.unflushed.owe(dir->get());
    config::flush_owed(run.unflushed);
    if (auto noted = note_written(run.device_id, project, project.files.back()); !noted) return unrecorded(noted.error());
    run.noted = true;
    return Next::Go;
}

// Files about to take their names when a run stopped, with no note of the name taken: a regular
// file at its path holding the very bytes written took it and is the program's, never the user's
// to adopt; else the rename never came, and what is there is the user's. A note without the
// bytes' hash (an older version's) cannot tell them apart, so it takes nothing.
void settle_placing(ProjectsState& state, const fs::path& root) {
    for (const PlacingFile& f : state.placing) {
        auto project = std::find_if(state.projects.begin(), state.projects.end(),
                                    [&](const TrackedProject& t) { return t.id == f.project_id; });
        if (project == state.projects.end() || !util::is_safe_component(project->folder) || is_tracked(*project, f.id))
            continue;
        auto target = util::contained_join(root, project->folder + "/" + f.path);
        if (!f.sha256 || !target) continue;
        auto holding = fonts::holding_at(*target, *f.sha256, f.size_bytes);
        if (holding && *holding == fonts::Holding::Recorded) project->files.push_back({f.id, f.path});
    }
    state.placing.clear();
}

}  // namespace

util::Result<ProjectsOutcome, error::AppError> sync_projects(api::ApiClient& client, const std::string& device_id,
                                                             const std::string& server_url, const fs::path& folder,
                                                             const sync_engine::Progress& progress) {
    // 1. The list.
    auto listed = client.get<ProjectsResponse>(api::paths::projects());
    if (!listed) return util::err(std::move(listed).error());
    const std::vector<RemoteProject>& remote = listed->projects;

    // 2-3. The state, forgotten for another pairing (what is on disk is adopted again below).
    auto loaded = load_state();
    if (!loaded) return util::err(error::AppError::local(loaded.error()));
    ProjectsState state = std::move(loaded).value();
    const ProjectsState on_disk = state;
    if (state.device_id != device_id) {
        state.projects.clear();
        state.placing.clear();
        state.device_id = device_id;
    }
    settle_placing(state, folder);

    Run run{client, device_id, folder, progress, remote, state, {}, 0, 0, 0, false, {}, {}, {}};
    std::set<std::string> online;
    for (const auto& p : remote) online.insert(p.id);

    // 4. Projects no longer online go to the holding folder.
    util::TimePoint now = util::now_utc();
    std::vector<TrackedProject> kept;
    for (auto& p : state.projects) {
        if (online.count(p.id)) {
            kept.push_back(std::move(p));
            continue;
        }
        if (!util::is_safe_component(p.folder)) {
            std::string message = bad_folder_message(p.folder);
            run.outcome.last_error = message;
            run.outcome.errors.push_back(project_error(p.folder, message));
            kept.push_back(std::move(p));
            continue;
        }
        auto moved = move_to_holding(folder, p, now, run.unflushed);
        if (!moved) {
            run.outcome.last_error = moved.error();
            run.outcome.errors.push_back(project_error(p.folder, moved.error()));
            kept.push_back(std::move(p));
            continue;
        }
        ++run.outcome.removed;
    }
    state.projects = std::move(kept);
    // What the removals moved, and the folders they changed, are on the disk before the state that
    // no longer tracks their projects: each folder once, however many files left it.
    config::flush_owed(run.unflushed);

    // 5. Prune the holding folder.
    if (auto data = config::app_data_dir())
        prune_holding_folder(*data / HOLDING_FOLDER, std::chrono::system_clock::now());

    // 6-7. Every project of the list, in the server's order.
    for (const auto& p : remote) run.total += p.files.size();
    download_from(run, 0, 0);
    bool stopped = false;
    for (std::size_t p = 0; p < remote.size() && !stopped; ++p) {
        const RemoteProject& rp = remote[p];
        auto it = std::find_if(state.projects.begin(), state.projects.end(),
                               [&](const TrackedProject& t) { return t.id == rp.id; });
        if (it == state.projects.end()) {
            std::optional<std::string> name = new_folder_name(state.projects, rp);
            if (!name) {
                run.done += rp.files.size();
                if (progress) progress("projects", run.done, run.total);
                run.outcome.errors.push_back(
                    project_error(graphics::safe_component(rp.title, "Project"), "No free folder name for this project."));
                continue;
            }
            state.projects.push_back({rp.id, rp.title, *name, "", {}, 0});
            it = state.projects.end() - 1;
        }
        TrackedProject& project = *it;
        project.title = rp.title;
        project.url = project_url(server_url, rp.slug);

        if (!util::is_safe_component(project.folder)) {
            run.outcome.errors.push_back(project_error(project.folder, bad_folder_message(project.folder)));
            run.done += rp.files.size();
            if (progress) progress("projects", run.done, run.total);
            continue;
        }
        if (auto link = ensure_link_file(folder, project.folder, project.url, run.unflushed); !link)
            run.outcome.errors.push_back(project_error(project.folder, link.error()));
        project.missing = 0;

        for (std::size_t f = 0; f < rp.files.size(); ++f) {
            auto next = sync_file(run, project, p, f);
            if (!next) return util::err(std::move(next).error());
            if (*next == Next::StopEarly) {
                stopped = true;
                break;
            }
        }
    }
    run.outcome.complete = !stopped;

    // 8. The server's order, projects no longer online last; then save.
    std::map<std::string, size_t> position;
    for (size_t i = 0; i < remote.size(); ++i) position.emplace(remote[i].id, i);
    std::stable_sort(state.projects.begin(), state.projects.end(), [&](const TrackedProject& a, const TrackedProject& b) {
        auto pa = position.find(a.id), pb = position.find(b.id);
        size_t ia = pa == position.end() ? remote.size() : pa->second;
        size_t ib = pb == position.end() ? remote.size() : pb->second;
        return ia < ib;
    });
    if (STATE_FILES.save_due(state != on_disk, run.noted, load_state, state))
        if (auto saved = save_state(state); !saved) return util::err(error::AppError::local(saved.error()));

    // 9. The outcome.
    if (!run.outcome.last_error && !run.outcome.errors.empty()) {
        const auto& last = run.outcome.errors.back();
        run.outcome.last_error = fmt::format("{}: {}", last.file_name, last.message);
    }
    run.outcome.remote_count = remote.size();
    return std::move(run.outcome);
}

}  // namespace projects
