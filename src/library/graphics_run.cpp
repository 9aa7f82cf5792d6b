// The frame of a graphics run: the library listing, the holding folder, the stop rules, and the
// helpers that fetch and place files.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "library/holding.h"
#include "library/naming.h"
#include "platform/folders.h"
#include "store/logging.h"
#include "sync/deferred.h"
#include "sync/watcher.h"
#include "util/files.h"
#include "util/hashing.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/time.h"
#include "util/utf8.h"

namespace graphics {

using config::FontOperation;

// ---- test seams

namespace {

// Mutable state behind the test hooks. The mutex guards the sleeper alone; the two counters are
// atomic, so a run can add to them without taking it.
struct Hooks {
    std::mutex mutex;
    test_hooks::Sleeper sleeper;
    std::atomic<std::uint64_t> folder_flushes{0};
    std::atomic<std::uint64_t> quiet_repeats{0};
};

Hooks& hooks() {
    // Allocated once and not destroyed, so a thread still running while the process exits finds a
    // live mutex.
    static auto* h = new Hooks;
    return *h;
}

void pause_for(std::chrono::milliseconds d) {
    test_hooks::Sleeper s;
    {
        // The sleeper is copied under the lock and called after it is released; a sleeper that
        // blocks, or that calls set_sleeper itself, would otherwise hold up or deadlock on this
        // mutex.
        std::lock_guard lock(hooks().mutex);
        s = hooks().sleeper;
    }
    if (s)
        s(d);
    else
        std::this_thread::sleep_for(d);
}

}  // namespace

void test_hooks::set_sleeper(Sleeper sleeper) {
    std::lock_guard lock(hooks().mutex);
    hooks().sleeper = std::move(sleeper);
}

std::uint64_t test_hooks::folder_flushes() { return hooks().folder_flushes.load(); }
std::uint64_t test_hooks::quiet_repeats() { return hooks().quiet_repeats.load(); }

// ---- stops and the run record

Stop Stop::later(std::string message) {
    Stop s;
    s.kind = Kind::Later;
    s.message = std::move(message);
    return s;
}

Stop Stop::fatal(error::AppError error) {
    Stop s;
    s.kind = Kind::Fatal;
    // The message is copied before the next line moves the error away.
    s.message = error.message;
    s.error = std::move(error);
    return s;
}

// The client is kept by address, so it has to outlive the run.
Run::Run(const api::ApiClient& api, std::filesystem::path root)
    : root(std::move(root)), api_(&api), journal_(std::make_shared<detail::StateJournal>()) {}

// Records a problem with one file and lets the run go on. `last_error` carries the path below the
// root, while the listed error carries just the file name.
void Run::fail(FontOperation op, std::string_view rel, std::string_view message) {
    outcome.last_error = fmt::format("{}: {}", rel, message);
    outcome.errors.push_back(
        config::FontError{op, std::string(detail::file_name_of(rel)), std::string(message), util::now_utc()});
    ++outcome.report.failed;
}

// Sorts a failed request into "end the run" (a stop) or "this item failed, go on" (nullopt, with
// the failure already recorded through `fail`). A 401 or a paused sync is fatal; a rate limit ends
// the run for later without counting against the file.
std::optional<Stop> Run::check(FontOperation op, std::string_view rel, const error::AppError& e) {
    if (e.origin == error::ErrorOrigin::Api && e.http_status == 401) return Stop::fatal(e);
    if (e.origin == error::ErrorOrigin::Api && e.is_sync_paused()) return Stop::fatal(e);
    if (e.is_rate_limited()) return Stop::later(std::string(BUSY));
    if (e.origin == error::ErrorOrigin::Network) {
        // Counts network failures in a row: the first and second are recorded against their files,
        // the third ends the run and is not recorded as a file's failure. Success in `checked` or
        // in pass C's upload sets the count back to 0.
        if (++retryable_failures >= 3) return Stop::later(e.message);
        fail(op, rel, e.message);
        return std::nullopt;
    }
    // The server was reached or the fault is not the network's, so the row of network failures is
    // broken.
    retryable_failures = 0;
    fail(op, rel, e.message);
    return std::nullopt;
}

api::Result<std::string> Run::fetch(const RemoteGraphic& remote) const {
    return api_->get_bytes(api::paths::graphic(remote.id), MAX_GRAPHIC_BYTES);
}

// The task holds `this` and `remote` by reference, so both must stay alive and in place until its
// result is taken; pass D passes elements of the listing, which outlives the passes. If no task
// could be started the result is not valid(), and pass D then calls `fetch` itself.
util::Background<api::Result<std::string>> Run::fetch_ahead(const RemoteGraphic& remote) const {
    return util::start_background_or_none([this, &remote] { return fetch(remote); });
}

// Accepts a body only if its SHA-256 is the one the listing gave. This is kept apart from `fetch`,
// which may run in the background, because it changes `retryable_failures`.
api::Result<std::string> Run::checked(const RemoteGraphic& remote, api::Result<std::string> bytes) {
    if (!bytes) return util::err(std::move(bytes).error());
    if (util::sha256_hex(*bytes) != remote.sha256) return util::err(error::AppError::local(std::string(CHECKSUM_MISMATCH)));
    retryable_failures = 0;
    return std::move(bytes).value();
}

// Writes a file below the root and notes that its folder still has to be flushed. The flush itself
// comes with the next `flush_folders`, so several writes to one folder can share it.
util::Status<> Run::write(std::string_view rel, std::string_view bytes) {
    auto target = util::contained_join(root, rel);
    if (!target) return util::err(target.error());
    auto written = deferred::write_atomically(*target, bytes, deferred::never_in_use);
    if (written) {
        unflushed.owe(target->parent_path());
        return {};
    }
    const deferred::WriteError& e = written.error();
    // A staged temporary file left by the failed write is removed; an error of that removal is
    // dropped, so that the caller hears of the write's own failure.
    if (e.staged) {
        std::error_code ec;
        std::filesystem::remove(*e.staged, ec);
    }
    return util::err(e.message);
}

// Whether a new file may take this path: not accounted for by a graphic, not seen by the scan, not
// on disk. The first two compare without letter case, so "Logo.svg" blocks "logo.svg" even where
// the file system would hold both.
bool Run::is_free(const std::string& rel) const {
    const std::string key = detail::lower(rel);
    if (taken.contains(key) || scanned_lower.contains(key)) return false;
    // lstat rather than stat, so that a link whose target is gone still counts as occupying the
    // name.
    struct stat st {};
    return ::lstat(to_path(root, rel).c_str(), &st) != 0;
}

// Notes a path as in use, and the spelling of each folder above it. "Icons/New/a.svg" adds "icons"
// -> "Icons" and "icons/new" -> "Icons/New"; the first spelling seen is kept.
void Run::note_path(std::string_view rel) {
    scanned_lower.insert(detail::lower(rel));
    for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
        std::string_view folder = rel.substr(0, slash);
        folder_case.try_emplace(detail::lower(folder), folder);
    }
}

// Turns a wanted path into a free one, reusing existing folders whatever their letter case, or
// gives nullopt when no numbered name is free. Nothing is reserved: the answer holds just until
// another file takes the name.
std::optional<std::string> Run::unique_rel(std::string_view rel) const {
    std::optional<std::string> dir = detail::parent_of(rel);
    if (dir) {
        // The deepest existing folder that matches in any letter case lends its spelling.
        std::vector<std::size_t> ends;
        // The end of each leading part of the folder path: "Icons/New" gives 5 and 9. They are
        // tried from the longest down.
        for (std::size_t i = 0; i < dir->size(); ++i)
            if ((*dir)[i] == '/') ends.push_back(i);
        ends.push_back(dir->size());
        for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
            auto hit = folder_case.find(detail::lower(std::string_view(*dir).substr(0, *end)));
            if (hit != folder_case.end()) {
                *dir = hit->second + dir->substr(*end);
                break;
            }
        }
    }
    const std::string stem = stem_of(rel);
    // Number 1 is the plain name, so the order tried is "logo.svg", "logo (2).svg", "logo
    // (3).svg".
    auto candidate = [&](std::uint64_t n) {
        std::string name = n == 1 ? fmt::format("{}.svg", stem) : fmt::format("{} ({}).svg", stem, n);
        return dir ? fmt::format("{}/{}", *dir, name) : name;
    };
    return first_free_numbered(1, candidate, [this](const std::string& c) { return is_free(c); });
}

// Chooses the path, fetches and places in one go. An empty value means the graphic was passed over
// with its problem recorded; an error means the whole run has to stop.
util::Result<std::optional<TrackedGraphic>, Stop> Run::fetch_new(const RemoteGraphic& remote) {
    std::optional<std::string> rel = new_path(remote);
    if (!rel) return std::optional<TrackedGraphic>();
    return place_new(remote, std::move(*rel), fetch(remote));
}

// Chooses where a graphic will go, before its transfer; on nullopt the failure is already
// recorded. The path is not reserved. Pass D plans the next graphic before the current one is
// placed, so two graphics with one name can both be given "logo.svg"; `place_new` then finds it
// occupied for the second and moves on to "logo (2).svg".
std::optional<std::string> Run::new_path(const RemoteGraphic& remote) {
    const std::string wanted = desired_rel(remote);
    std::optional<std::string> rel = unique_rel(wanted);
    // A placement that cannot succeed costs no transfer.
    if (!rel) {
        fail(FontOperation::Install, wanted, detail::NO_FREE_NAME);
        return std::nullopt;
    }
    if (auto blocked = detail::placement_blocked(root, *rel)) {
        fail(FontOperation::Install, *rel, *blocked);
        return std::nullopt;
    }
    return rel;
}

// Verifies a fetched body and puts it at `first`, or at a later free name, then journals it. It
// takes the failed transfer too, so that download errors pass through `check` in the listing's
// order even when the transfer ran ahead.
util::Result<std::optional<TrackedGraphic>, Stop> Run::place_new(const RemoteGraphic& remote, std::string first,
                                                                 api::Result<std::string> fetched) {
    auto bytes = checked(remote, std::move(fetched));
    if (!bytes) {
        if (auto stop = check(FontOperation::Install, first, bytes.error())) return util::err(*stop);
        return std::optional<TrackedGraphic>();
    }
    // Create-only: a file that appears at the chosen name meanwhile is never replaced; the next
    // free name is taken instead.
    const std::string wanted = desired_rel(remote);
    std::optional<std::string> rel = std::move(first);
    // Each lost race for a name costs one attempt; the bound keeps a folder that is being filled
    // at the same time from holding the run here for ever.
    for (int attempt = 0; rel && attempt < 100; ++attempt) {
        auto target = util::contained_join(root, *rel);
        if (!target) {
            fail(FontOperation::Install, *rel, target.error());
            return std::optional<TrackedGraphic>();
        }
        // Made on each attempt, since the folder may not exist yet and `unique_rel` can answer
        // with another spelling of it.
        if (auto made = make_folder(target->parent_path()); !made) {
            fail(FontOperation::Install, *rel, made.error());
            return std::optional<TrackedGraphic>();
        }
        auto placed = detail::place_new_file(*target, *bytes);
        if (!placed) {
            fail(FontOperation::Install, *rel, placed.error());
            return std::optional<TrackedGraphic>();
        }
        if (*placed == detail::Placed::Done) {
            // The folder's flush must be owed before `record` below, which flushes first and then
            // writes the journal entry.
            unflushed.owe(target->parent_path());
            // Claims the name for the rest of the run, and lends a newly made folder's spelling to
            // the graphics placed after it.
            taken.insert(detail::lower(*rel));
            note_path(*rel);
            ++outcome.report.downloaded;
            TrackedGraphic placed{remote.id, *rel, remote.sha256, remote.name, remote.collection};
            record(placed);
            return std::optional(std::move(placed));
        }
        // The name was occupied after all; `is_free` now finds that file on disk, so the search
        // gives another name.
        rel = unique_rel(wanted);
    }
    // Reached when no numbered name is free or all 100 attempts lost their name.
    fail(FontOperation::Install, wanted, detail::NO_FREE_NAME);
    return std::optional<TrackedGraphic>();
}

// Creates the folder and those above it that are missing. The parents of the new ones are owed a
// flush, as a new folder's entry lives in its parent.
util::Status<> Run::make_folder(const std::filesystem::path& folder) {
    auto made = util::create_folders(folder);
    if (!made) return util::err(made.error());
    unflushed.owe_parents(*made);
    return {};
}

void Run::flush_folders() { hooks().folder_flushes += config::flush_owed(unflushed); }

// Keeps the first journal failure as the reason to halt. The item in hand is still finished;
// passes C and D look at `halted` before they begin the next one, so no further files change
// without a record of them.
void Run::recorded(util::Status<> noted) {
    if (!noted && !halted)
        halted = Stop::later(fmt::format("Could not record the graphics sync's progress: {}", noted.error()));
}

// Folders are flushed before the entry is written: after a crash the journal must not name a file
// whose folder entry was lost, as that would look like a deletion by the user.
void Run::record(const TrackedGraphic& t) {
    flush_folders();
    recorded(journal_->item(t));
}

// Journals that these ids are no longer tracked, and tells the caller whether that was stored. The
// answer is read before `noted` is moved into `recorded`.
bool Run::record_drop(const std::vector<std::string>& ids) {
    flush_folders();
    auto noted = journal_->drop(ids);
    const bool ok = noted.ok();
    recorded(std::move(noted));
    return ok;
}

void Run::record_held(const HeldGraphic& h) {
    flush_folders();
    recorded(journal_->held(h));
}

// ---- the holding folder

namespace {

// The usual limit for one file name on Linux, counted in bytes and not in characters.
constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// The name cut to `limit` bytes at a character boundary, keeping a ".svg" ending (any case).
std::string fit_name(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return std::string(name);
    std::string_view ending;
    if (name.size() >= 4 && detail::lower(name.substr(name.size() - 4)) == ".svg") ending = name.substr(name.size() - 4);
    // For a 300-byte name ending in ".svg" and a limit of 255, 251 bytes remain for the front. A
    // limit shorter than the ending gives 0 instead of wrapping around.
    const std::size_t room = limit > ending.size() ? limit - ending.size() : 0;
    return fmt::format("{}{}", util::utf8::prefix(name.substr(0, name.size() - ending.size()), room), ending);
}

// The time of the move, a hyphen and the file's own name, cut to one file name's length.
std::string holding_entry_name(std::string_view rel) {
    // Bytes that are not valid UTF-8 are replaced first, since the cut in `fit_name` looks for
    // character boundaries.
    std::string name = util::utf8::lossy(detail::file_name_of(rel));
    if (name.empty()) name = "graphic.svg";
    std::time_t t = std::time(nullptr);
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    // The stamp is in UTC and takes 15 bytes, 16 with the hyphen, so a file name longer than 239
    // bytes is shortened.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return fit_name(fmt::format("{}-{}", stamp, name), MAX_FILE_NAME_BYTES);
}

// Renames from -> holding/name without replacing anything: " (n)" on a clash, with room made for
// it in a name of full length. The errno of the failure, 0 on success; `placed` names the entry made.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& holding, const std::string& name,
                      std::filesystem::path& placed) {
    for (std::uint64_t n = 1; n <= 10'000; ++n) {
        const std::size_t number = fmt::formatted_size(" ({})", n);
        // The suffix " (2)" takes 4 bytes, so a 255-byte name is cut to 251 before the number is
        // added.
        placed = holding / (n == 1 ? name : numbered_name(fit_name(name, MAX_FILE_NAME_BYTES - number), n));
        if (util::rename_noreplace(AT_FDCWD, from.c_str(), AT_FDCWD, placed.c_str()) == 0) return 0;
        // Just a clash leads to the next number. Other errors go back at once; EXDEV among them
        // tells `move_to_holding` to copy instead.
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// The copy fallback across file systems: the original goes only once the copy is complete and
// flushed under its final name; a failed copy leaves no partial entry and keeps the original.
util::Status<> copy_to_holding(const std::filesystem::path& from, const std::filesystem::path& holding,
                               const std::string& name, std::filesystem::path& placed) {
    // The copy is staged in the holding folder, so its final rename stays within one file system
    // and can refuse to replace an entry.
    const std::filesystem::path tmp = deferred::temporary_path_for(holding / name);
    {
        // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open
        // from waiting on a pipe that has no writer.
        util::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!in) return util::err(util::last_os_error_text());
        // One byte more than the limit is asked for, which tells a file of exactly the limit from
        // a larger one without reading all of it.
        auto bytes = detail::read_up_to(in.get(), MAX_GRAPHIC_BYTES + 1);
        if (!bytes) return util::err(bytes.error());
        if (bytes->size() > MAX_GRAPHIC_BYTES) return util::err(std::string(TOO_LARGE));
        util::WriteOptions options;
        options.temporary = tmp.filename().native();
        // Staging leaves the complete file under its temporary name; `rename_no_replace` below
        // gives it the final one, trying numbers on a clash.
        options.commit = util::Commit::Stage;
        options.mode = 0600;
        if (auto written = util::write_file(holding / name, *bytes, std::move(options)); !written)
            return util::err(written.error().text());
    }
    // The original is still untouched here, so on failure removing the temporary file undoes
    // everything.
    if (int e = rename_no_replace(tmp, holding, name, placed); e != 0) {
        ::unlink(tmp.c_str());
        return util::err(util::os_error_text(e));
    }
    if (::unlink(from.c_str()) != 0) {
        std::string e = util::last_os_error_text();
        // Both copies stay: the original is the user's, the entry is only a copy of it.
        return util::err(e);
    }
    return {};
}

}  // namespace

// Takes a file out of the graphics folder but keeps it in the holding folder for a time. It is
// renamed where possible and copied when the two folders are on different file systems.
util::Status<> Run::move_to_holding(std::string_view rel) {
    auto data = config::app_data_dir();
    if (!data) return util::err(data.error());
    const std::filesystem::path holding = *data / std::string(HOLDING_FOLDER);
    if (auto made = make_folder(holding); !made) return made;
    auto source = util::contained_join(root, rel);
    if (!source) return util::err(source.error());
    const std::string name = holding_entry_name(rel);
    // Told to the watcher before the move, so that the event it causes is not taken for a change
    // by the user.
    watcher::note_own_write(*source);
    std::filesystem::path placed;
    int e = rename_no_replace(*source, holding, name, placed);
    if (e == EXDEV) {
        if (auto copied = copy_to_holding(*source, holding, name, placed); !copied) return copied;
    } else if (e != 0) {
        return util::err(util::os_error_text(e));
    }
    // A rename keeps the file's own modification time; the 30 days count from the move.
    ::utimensat(AT_FDCWD, placed.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    // Both folders changed: one lost an entry, the other gained one. They are flushed before the
    // next journal entry is written.
    unflushed.owe(source->parent_path());
    unflushed.owe(holding);
    return {};
}

// Removes entries older than the holding time. Without a data folder it does nothing, so a sync is
// not stopped by it.
void prune_holding_folder(std::chrono::system_clock::time_point now) {
    auto data = config::app_data_dir();
    if (!data) return;
    prune_older_entries(*data / std::string(HOLDING_FOLDER), now - HOLDING_TIME, HeldFolders::Kept, "graphics");
}

// ---- the listing

namespace {

// Reads the whole library page by page as one snapshot. It fails rather than return a partial
// list, because a graphic absent from the list is treated as deleted online.
api::Result<Listing> list_once(const api::ApiClient& api) {
    auto first = api.get<GraphicsManifestResponse>(api::paths::graphics_page(std::nullopt));
    if (!first) return util::err(std::move(first).error());
    const std::string snapshot = first->snapshot;
    std::vector<RemoteGraphic> list = std::move(first->graphics);
    util::Sha256 digest;
    // The listing's digest is a hash over the pages' digests in order; it lets a later run see
    // that nothing changed without comparing records.
    digest.update(first->digest);
    std::optional<std::string> cursor = first->next_cursor;
    bool complete = first->complete;
    std::set<std::string> seen;
    // Pages may come short, but not without end: the cap's worth of full pages and a few more.
    constexpr std::size_t MAX_PAGES = MAX_LISTED_GRAPHICS / PAGE_SIZE + 10;
    // `pages` counts those already read, starting with the first one above.
    for (std::size_t pages = 1; cursor; ++pages) {
        // A cursor seen before would lead round the same pages without end.
        if (!seen.insert(*cursor).second || list.size() > MAX_LISTED_GRAPHICS)
            return util::err(error::AppError::local(std::string(PAGINATION_INCONSISTENT)));
        if (pages == MAX_PAGES) return util::err(error::AppError::local(std::string(LIBRARY_INCOMPLETE)));
        auto page = api.get<GraphicsManifestResponse>(api::paths::graphics_page(api::paths::Page{*cursor, snapshot}));
        if (!page) return util::err(std::move(page).error());
        // The library changed between two pages. The code set here is what `list_library` looks
        // for to start over from the first page.
        if (page->snapshot != snapshot)
            return util::err(error::AppError::local(std::string(LIBRARY_CHANGED)).with_code("catalog_changed"));
        for (RemoteGraphic& g : page->graphics) list.push_back(std::move(g));
        digest.update(page->digest);
        cursor = page->next_cursor;
        complete = page->complete;
    }
    // The last page read decides whether the listing is complete.
    if (!complete) return util::err(error::AppError::local(std::string(LIBRARY_INCOMPLETE)));
    return Listing{std::move(list), digest.hex()};
}

}  // namespace

// Lists the library, starting over while it changes underneath. There are up to four attempts with
// pauses of 0.5, 1 and 2 seconds between them; an empty value means it was still changing at the
// last one, and other errors return at once.
api::Result<std::optional<Listing>> list_library(const api::ApiClient& api) {
    using std::chrono::milliseconds;
    static constexpr milliseconds PAUSES[] = {milliseconds(500), milliseconds(1000), milliseconds(2000)};
    for (std::size_t attempt = 0;; ++attempt) {
        auto listed = list_once(api);
        if (listed) return std::optional(std::move(listed).value());
        if (listed.error().code != "catalog_changed") return util::err(std::move(listed).error());
        if (attempt == std::size(PAUSES)) return std::optional<Listing>();
        pause_for(PAUSES[attempt]);
    }
}

// ---- the run

namespace {

// The inputs of the last run that changed nothing: no request after the listing, no file touched,
// no new problem, the state as it was. The passes decide from these inputs alone (the scan's
// generation stands for its files, their hashes and unchanged times, the listing's digest for its
// records), so given them again they change nothing again: such a run skips them and only repeats
// their progress. Only what that repeat needs is kept, never the listing itself.

// The passes' progress steps, in order, as runs of (done, total) with done counting up by one.
struct StepRun {
    // The steps (0, 40), (1, 40), (2, 40) are kept as first 0, count 3, total 40.
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t total = 0;
};
using Steps = std::shared_ptr<const std::vector<StepRun>>;

void add_step(std::vector<StepRun>& steps, std::uint64_t done, std::uint64_t total) {
    // Extends the last run if this step is the next in its count: with first 0 and count 3, done
    // must be 3 and the total the same.
    if (!steps.empty() && steps.back().total == total && steps.back().first + steps.back().count == done)
        ++steps.back().count;
    else
        steps.push_back({done, 1, total});
}

struct QuietRun {
    std::string root;
    std::string device_id;
    // Compared by address. Holding the pointer also keeps the object alive, so a newer state
    // cannot be given the same address and pass for this one.
    std::shared_ptr<const GraphicsState> state;  // the very object: the state file is unchanged since
    std::uint64_t scan_generation = 0;
    std::vector<std::string> too_large;
    std::set<std::string> skipped_ids;
    std::string listing_digest;
    Steps progress;
    std::set<std::string> skipped_online;  // the run's outcome of that name
};

struct QuietRuns {
    std::mutex mutex;
    std::optional<QuietRun> last;
};

QuietRuns& quiet_runs() {
    static auto* q = new QuietRuns;
    return *q;
}

// Whether `inputs` are exactly the inputs of the last quiet run; then its passes' steps and its
// skipped ids found online.
bool repeat_of_quiet_run(const QuietRun& inputs, Steps& steps, std::set<std::string>& skipped_online) {
    std::lock_guard lock(quiet_runs().mutex);
    const std::optional<QuietRun>& last = quiet_runs().last;
    // A scan generation of 0 matches nothing, so such a run goes through the passes.
    if (!last || inputs.scan_generation == 0 || last->state != inputs.state ||
        last->scan_generation != inputs.scan_generation || last->root != inputs.root ||
        last->device_id != inputs.device_id || last->too_large != inputs.too_large ||
        last->skipped_ids != inputs.skipped_ids || last->listing_digest != inputs.listing_digest)
        return false;
    // Handed out as a shared pointer, so the steps stay valid for the caller even if the
    // remembered run is dropped meanwhile.
    steps = last->progress;
    skipped_online = last->skipped_online;
    return true;
}

void remember_quiet_run(QuietRun inputs) {
    std::lock_guard lock(quiet_runs().mutex);
    quiet_runs().last = std::move(inputs);
}

}  // namespace

void detail::forget_quiet_run() {
    std::lock_guard lock(quiet_runs().mutex);
    quiet_runs().last.reset();
}

// One whole sync: list, scan, skip the passes if nothing changed since a quiet run, otherwise
// reconcile and save. An error means the run failed as a whole; a run stopped for later still
// returns its outcome, marked incomplete.
util::Result<GraphicsOutcome, error::AppError> sync_graphics(api::ApiClient& api, const std::string& device_id,
                                                             const std::set<std::string>& skipped_ids,
                                                             const Progress& progress,
                                                             const std::set<std::string>& restored_ids) {
    auto folder = platform::graphics_dir();
    if (!folder) return util::err(error::AppError::local(folder.error()));
    const std::filesystem::path root = *folder;
    std::error_code ec;
    // Asked before the folder is created below; afterwards a missing folder could not be told from
    // an emptied one.
    const bool existed = std::filesystem::is_directory(root, ec);
    if (progress) progress("graphics", 0, 0);

    // The listing comes before local changes, so a failed or unsettled one leaves the files and
    // the state as they were.
    auto listed = list_library(api);
    if (!listed) return util::err(std::move(listed).error());
    if (!*listed) {
        logging::info("graphics", STILL_CHANGING);
        return GraphicsOutcome{};
    }
    std::vector<RemoteGraphic>& online = (*listed)->graphics;

    std::filesystem::create_directories(root, ec);
    if (ec || !std::filesystem::is_directory(root, ec))
        return util::err(error::AppError::local(
            fmt::format("Could not create {}: {}", root.string(), util::os_error_text(ec ? ec : std::make_error_code(std::errc::not_a_directory)))));
    prune_holding_folder(std::chrono::system_clock::now());

    auto loaded = load_shared_state();
    if (!loaded) return util::err(error::AppError::local(loaded.error()));
    const std::shared_ptr<const GraphicsState> on_disk = std::move(loaded).value();

    const detail::FolderScan scan(root);

    Run run(api, root);
    run.outcome.remote_count = online.size();
    // Set even when it stays empty; the code below dereferences it.
    run.outcome.skipped_online.emplace();
    run.outcome.complete = true;
    // Recorded in quiet repeats too, and before the counts are taken for comparison, so a file
    // that stays too large does not keep a run from being quiet.
    for (const std::string& rel : scan.too_large()) run.fail(FontOperation::Upload, rel, TOO_LARGE);

    QuietRun inputs{root.string(), device_id, on_disk, scan.generation(), scan.too_large(), skipped_ids,
                    (*listed)->digest, nullptr, {}};
    // Restored ids are taken out of config.json by the passes.
    if (Steps steps;
        existed && restored_ids.empty() && repeat_of_quiet_run(inputs, steps, *run.outcome.skipped_online)) {
        ++hooks().quiet_repeats;
        if (progress)
            for (const StepRun& r : *steps)
                for (std::uint64_t i = 0; i < r.count; ++i) progress("graphics", r.first + i, r.total);
        return std::move(run.outcome);
    }

    // The passes change a copy; `on_disk` stays as loaded, to be compared with it at the end.
    GraphicsState state = *on_disk;
    if (state.device_id != device_id) {
        // Tracking belongs to another device id. With the items forgotten, pass C adopts the files
        // here again by their content, without transferring those that match.
        state.items.clear();
        state.held.clear();
        state.device_id = device_id;
        run.journal().reset_to(device_id);
    }
    if (!existed && !state.items.empty()) {
        logging::warn("graphics", "The graphics folder was missing; restoring it from the library.");
        // Kept items would all look deleted by the user, and their ids would be skipped from then
        // on. Forgotten, they are downloaded by pass D.
        state.items.clear();
        state.held.clear();
        run.journal().reset_to(device_id);
    }
    // Tracked paths count as taken even while their file is missing, so that no download settles
    // on one.
    for (const TrackedGraphic& t : state.items) run.taken.insert(detail::lower(t.path));
    const std::vector<LocalSvg> files = scan.files();
    for (const LocalSvg& f : files) run.note_path(f.rel);
    // Files too large to sync still occupy their names.
    for (const std::string& rel : scan.too_large()) run.note_path(rel);

    const GraphicsReport report_before = run.outcome.report;
    const std::size_t errors_before = run.outcome.errors.size();
    const std::optional<std::string> last_error_before = run.outcome.last_error;
    auto steps = std::make_shared<std::vector<StepRun>>();
    // Passes each step on while also collecting it, so that a later quiet repeat can report the
    // same progress.
    const Progress recorded = [&](std::string_view stage, std::uint64_t done, std::uint64_t total) {
        add_step(*steps, done, total);
        if (progress) progress(stage, done, total);
    };
    // Dropped before the passes start, so that an early return below leaves no outdated run to be
    // repeated.
    detail::forget_quiet_run();
    std::optional<Stop> stop = sync_files(run, state, files, online, skipped_ids, recorded, restored_ids);
    // Of the skipped ids, those the library still lists: the sync run forgets the others.
    if (!skipped_ids.empty() || !run.outcome.skipped.empty()) {
        // Joins the ids skipped before this run with those it found deleted here.
        const std::set<std::string> found(run.outcome.skipped.begin(), run.outcome.skipped.end());
        for (const RemoteGraphic& g : online)
            if (skipped_ids.contains(g.id) || found.contains(g.id)) run.outcome.skipped_online->insert(g.id);
    }

    // The files' names are on disk before the state that tracks them.
    run.flush_folders();
    // A run that notes nothing folds a waiting journal, so that the runs after it find the cached
    // state and are known to be quiet (a change in order alone is saved too).
    const bool changed = state != *on_disk;
    const bool save =
        detail::STATE_FILES.save_due(changed, run.journal().noted(), load_shared_state, state, detail::same_state);
    if (save) {
        // Saved after a stop as well, so the work done up to it is kept.
        if (auto saved = save_state(state); !saved) return util::err(error::AppError::local(saved.error()));
    }
    // Quiet means a repeat would do nothing. A recorded failure, a transfer, a stop or a save each
    // rules it out; `existed` does so for a folder made just now.
    const bool quiet = existed && !stop && !changed && !save && run.outcome.report == report_before &&
                       run.outcome.errors.size() == errors_before && run.outcome.last_error == last_error_before &&
                       run.outcome.skipped.empty();
    if (quiet) {
        // `inputs` still points at the loaded state, which is the current one because nothing was
        // changed or saved.
        inputs.progress = std::move(steps);
        inputs.skipped_online = *run.outcome.skipped_online;
        remember_quiet_run(std::move(inputs));
    }
    if (!stop) return std::move(run.outcome);
    // A fatal stop gives up the outcome, but the state has already been saved above.
    if (stop->kind == Stop::Kind::Fatal) return util::err(std::move(stop->error));
    run.outcome.last_error = stop->message;
    run.outcome.complete = false;
    return std::move(run.outcome);
}

}  // namespace graphics
