#pragma once
// The two-way sync of the graphics folder with the online graphics library, and the window's view
// of that folder.
//
// A graphic is an SVG file, identified online by a UUID and here by its path relative to the
// graphics folder ("/" between pieces). Its content identity on both sides is the SHA-256 of its
// bytes. graphics-state.json remembers which online graphic each local file is in step with.
//
// One run (sync_graphics) reads the whole library as one snapshot, scans the folder, then settles
// every graphic in four passes (sync_files): A tracked files at their place, B tracked files that
// moved or went away, C untracked files (held, adopted or uploaded), D online graphics nothing
// accounts for (downloaded). The run's rules for a user's files:
//  - a file is only ever replaced by a rename over it, never rewritten in place, and only after its
//    bytes were hashed again and found as scanned (an edit during the run is left for the next run);
//  - new files are placed create-only: a file that appears at the chosen name is never replaced;
//  - a file whose graphic was deleted online goes to the holding folder "Removed graphics"
//    (never a plain delete), with its modification time set to the move, kept 30 days;
//  - stored relative paths pass the path-containment helper before any move, write or delete;
//  - each step the service accepted and each file placed or moved is noted in
//    graphics-state.journal, after the folders it changed are flushed, before the next step: a
//    stop at any moment leaves the state the next run needs.
//
// The run goes on the calling thread, the sync run's; the saved-projects run may go on beside it
// on a thread of its own (src/sync/sync_library.cpp). The online-only pass downloads the next
// graphic on a thread of its own (Run::fetch_ahead) while one is placed and recorded. No lock is
// held across a step; the state, scan and quiet-run caches take leaf mutexes for one lookup or
// replacement. The state file has one writer: the graphics run, which runs only inside a sync run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "account/api.h"
#include "store/config.h"
#include "store/error.h"
#include "sync/library_runs.h"
#include "util/files.h"
#include "util/json.h"
#include "util/result.h"
#include "util/threads.h"

namespace graphics {

inline constexpr std::uint64_t MAX_GRAPHIC_BYTES = 10'000'000;
inline constexpr std::size_t PAGE_SIZE = 500;
inline constexpr std::size_t MAX_LISTED_GRAPHICS = 100'000;
inline constexpr std::string_view TOP_COLLECTION = "My Uploads";
inline constexpr std::string_view HOLDING_FOLDER = "Removed graphics";
inline constexpr std::string_view STATE_FILE = "graphics-state.json";
inline constexpr std::chrono::seconds HOLDING_TIME{2'592'000};  // 30 days
inline constexpr std::uint64_t MAX_PREVIEW_BYTES = 3'000'000;

inline constexpr std::string_view PAGINATION_INCONSISTENT =
    "Graphics library pagination is inconsistent. Retry synchronization.";
inline constexpr std::string_view LIBRARY_CHANGED = "Graphics library changed. Retry.";
inline constexpr std::string_view LIBRARY_INCOMPLETE =
    "The server returned an incomplete graphics library. Nothing was removed.";
inline constexpr std::string_view STILL_CHANGING = "Graphics library is still changing; catching up shortly.";
inline constexpr std::string_view BUSY = "Cindral is busy. Graphics will finish syncing shortly.";
inline constexpr std::string_view TOO_LARGE = "is larger than the 10 MB graphic limit.";
inline constexpr std::string_view CHECKSUM_MISMATCH = "The downloaded graphic did not match its checksum.";
inline constexpr std::string_view NOT_IN_FOLDER = "That graphic is not in the graphics folder.";
inline constexpr std::string_view NO_LONGER_IN_FOLDER = "That graphic is no longer in the graphics folder.";
inline constexpr std::string_view OVER_LIMIT_REASON = "Over the 10 MB limit for one graphic.";

// ---- reply records

// One graphic of the online library.
struct RemoteGraphic {
    std::string id;          // UUID, lower-case hyphenated
    std::string sha256;      // 64 lower-case hex digits
    std::string name;        // without extension
    std::string collection;  // "/"-separated; "My Uploads" is the top level
    bool operator==(const RemoteGraphic&) const = default;
    // Throws util::json::ReadError (use inside util::json::read).
    static RemoteGraphic from_json(const util::json::Field& f);
};

// One page of the library listing.
struct GraphicsManifestResponse {
    std::vector<RemoteGraphic> graphics;
    std::optional<std::string> next_cursor;
    std::string snapshot;
    bool complete = false;
    std::string digest;  // SHA-256 of the records as read, every field in order (64 hex digits)
    static util::Result<GraphicsManifestResponse> read(std::string_view body);
};

// The reply to an upload, a replacement and a rename: the graphic as the server now holds it.
struct GraphicResponse {
    RemoteGraphic graphic;
    static util::Result<GraphicResponse> read(std::string_view body);
};

// ---- graphics-state.json

// A graphic known to be in step on this computer.
struct TrackedGraphic {
    std::string id;
    std::string path;    // relative to the graphics folder
    std::string sha256;  // content last synced, equal on both sides then
    std::string name;
    std::string collection;
    bool operator==(const TrackedGraphic&) const = default;
};

// A local file held back from upload while it stays unchanged at this path.
struct HeldGraphic {
    std::string path;
    std::string sha256;
    std::string reason;  // "duplicate" or the server's verification message
    bool operator==(const HeldGraphic&) const = default;
};

struct GraphicsState {
    std::optional<std::string> device_id;
    std::vector<TrackedGraphic> items;
    std::vector<HeldGraphic> held;
    bool operator==(const GraphicsState&) const = default;
};

// The state file's text and back (keys in fixed order, null for absent).
util::Result<std::string> state_to_text(const GraphicsState& state);
util::Result<GraphicsState> state_from_text(std::string_view text);

// graphics-state.json in the data folder; a missing file is the empty state. Errors: the data
// folder's message, the system error's text, or "Could not parse {}: {}". The state last read or
// written is kept in memory and reused while the file's size, time and inode are unchanged.
util::Result<GraphicsState> load_state();
// The same without a copy: the cached state itself, shared and never changed. While the file stays
// as it was read or written, every call returns the same object.
util::Result<std::shared_ptr<const GraphicsState>> load_shared_state();
util::Status<> save_state(const GraphicsState& state);

// ---- the folder scan

struct LocalSvg {
    std::string rel;             // "/"-separated, valid UTF-8
    std::string path;  // absolute (root / rel)
    std::string sha256;
    std::uint64_t size = 0;
};

struct Scan {
    std::vector<LocalSvg> files;         // in walk order
    std::vector<std::string> too_large;  // over MAX_GRAPHIC_BYTES
    // The hash cache's generation that holds exactly these files, unchanged since they were
    // hashed (0 when the folder could not be read). Two scans with one generation found the same.
    std::uint64_t generation = 0;
};

// Every regular, non-empty, non-hidden, non-temporary *.svg below root (links never followed),
// hashed. Hashes are reused while a file's size, modification and change times and inode are
// unchanged, unless the file was modified less than 2 s before it was hashed (such a file is hashed
// again at the next scan). Never fails: what cannot be read is left out.
Scan scan_folder(const std::filesystem::path& root);
// Forgets every cached hash and the cached state file (tests).
void reset_caches();

// The SHA-256 of the file as it is now, read again without the cache (at most MAX_GRAPHIC_BYTES).
std::optional<std::string> hash_now(const std::filesystem::path& path);

// ---- the run

// What ends the passes early.
struct Stop {
    enum class Kind { Later, Fatal };
    Kind kind = Kind::Later;
    std::string message;    // Later: the reason, the outcome's last error
    error::AppError error;  // Fatal: the error the run ends with
    static Stop later(std::string message);
    static Stop fatal(error::AppError error);
};

using Progress = sync_engine::Progress;

namespace detail {
class StateJournal;
}

// The record of one graphics run: its outcome, the folder, the client, and the paths in use.
class Run {
public:
    Run(const api::ApiClient& api, std::filesystem::path root);

    GraphicsOutcome outcome;
    std::filesystem::path root;
    // Lower-cased relative paths that belong to graphics of this run (tracked or just written).
    std::unordered_set<std::string> taken;
    // Lower-cased relative paths of every scanned file: a chosen name never lands beside a case
    // twin.
    std::unordered_set<std::string> scanned_lower;
    // Lower-cased folder path -> the folder as it is spelled here: a file placed in a collection
    // goes into the existing folder of that name in any letter case, never into a twin folder.
    std::unordered_map<std::string, std::string> folder_case;
    std::uint32_t retryable_failures = 0;
    // Folders changed since the last recorded step; flushed before the next record.
    util::OwedFlushes unflushed;
    // Set when a step could not be recorded: the passes take no further step.
    std::optional<Stop> halted;

    // Records a scanned or placed file's path and its folders.
    void note_path(std::string_view rel);

    // Records a per-file failure.
    void fail(config::FontOperation op, std::string_view rel, std::string_view message);
    // Decides what an API failure means: a stop, or a recorded failure and go on.
    std::optional<Stop> check(config::FontOperation op, std::string_view rel, const error::AppError& e);
    // The content of an online graphic as the service sends it, unchecked. It touches nothing of
    // the run, so it may run on a thread of its own.
    api::Result<std::string> fetch(const RemoteGraphic& remote) const;
    // A fetch on a thread of its own; not valid when the system refuses one.
    util::Background<api::Result<std::string>> fetch_ahead(const RemoteGraphic& remote) const;
    // Fetched bytes checked against the graphic's sha256.
    api::Result<std::string> checked(const RemoteGraphic& remote, api::Result<std::string> bytes);
    // The content of an online graphic, checked against its sha256.
    api::Result<std::string> download(const RemoteGraphic& remote) { return checked(remote, fetch(remote)); }
    // Replaces the tracked file at rel with bytes (atomic rename over it); the failure's message.
    util::Status<> write(std::string_view rel, std::string_view bytes);
    // Downloads an online graphic to a new file on a free path; nothing when the failure is
    // already recorded. A path whose folder is a link or a file fails before any download.
    util::Result<std::optional<TrackedGraphic>, Stop> fetch_new(const RemoteGraphic& remote);
    // fetch_new's steps: the free path a new graphic takes (nothing, the failure recorded, when it
    // cannot be placed), then its fetched bytes placed at that path or the next free one.
    std::optional<std::string> new_path(const RemoteGraphic& remote);
    util::Result<std::optional<TrackedGraphic>, Stop> place_new(const RemoteGraphic& remote, std::string rel,
                                                                api::Result<std::string> fetched);
    // A free relative path for rel: rel itself, "stem (n).svg" for n = 2..9999, then random
    // numbers until one is free; nothing when no free name was found (never an unchecked one).
    std::optional<std::string> unique_rel(std::string_view rel) const;
    // Moves the file at rel into the holding folder; the failure's text.
    util::Status<> move_to_holding(std::string_view rel);
    // Makes the folder with its missing parents; the parent of each folder made joins `unflushed`,
    // so that the new folder outlasts a power cut that the next record outlasts. The failure's text.
    util::Status<> make_folder(const std::filesystem::path& folder);
    // Flushes each folder of `unflushed` once (failures ignored: the files are already in place).
    void flush_folders();
    // Record a step the service accepted or a file placed or moved (a graphic settled or dropped,
    // a file held) in the journal, after the folders it changed are flushed, before the next step.
    void record(const TrackedGraphic& t);
    // Whether the drops are noted.
    bool record_drop(const std::vector<std::string>& ids);
    void record_held(const HeldGraphic& h);
    detail::StateJournal& journal() { return *journal_; }

    const api::ApiClient& api() const { return *api_; }

private:
    bool is_free(const std::string& rel) const;
    void recorded(util::Status<> noted);
    const api::ApiClient* api_;
    std::shared_ptr<detail::StateJournal> journal_;
};

// The whole online library, read as one snapshot.
struct Listing {
    std::vector<RemoteGraphic> graphics;
    // Of the pages' digests, in order: equal digests mean the same records in the same order.
    std::string digest;
};

// Reads the whole online library (all pages, one snapshot, with the retries of a changing
// library). Nothing when it kept changing on every attempt.
api::Result<std::optional<Listing>> list_library(const api::ApiClient& api);

// The four passes over the tracked, local and online graphics. The state is changed in place and
// holds every tracking whether the passes went through or stopped early.
// `restored` are ids the user asked back: one still tracked with its file gone here is forgotten
// instead of skipped, and the passes take them out of config.json's restoredGraphicIds.
std::optional<Stop> sync_files(Run& run, GraphicsState& state, const std::vector<LocalSvg>& files,
                               const std::vector<RemoteGraphic>& online, const std::set<std::string>& skipped,
                               const Progress& progress, const std::set<std::string>& restored);

// One graphics run: the signature of sync_engine::LibraryRuns::sync_graphics.
util::Result<GraphicsOutcome, error::AppError> sync_graphics(api::ApiClient& api, const std::string& device_id,
                                                             const std::set<std::string>& skipped_ids,
                                                             const Progress& progress,
                                                             const std::set<std::string>& restored_ids = {});

// Deletes the files of the holding folder whose modification time is older than 30 days before
// `now`. Failures are ignored; a holding folder that is a link or a file is left alone, with a
// warning in the log.
void prune_holding_folder(std::chrono::system_clock::time_point now);

// Test seams: the pause between listing attempts, and counts the tests read.
namespace test_hooks {
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Replaces the sleeper (nullptr restores the real one).
void set_sleeper(Sleeper sleeper);
// The folder flushes graphics runs made since the program started.
std::uint64_t folder_flushes();
// The graphics runs that found the inputs of the last quiet run and skipped their passes.
std::uint64_t quiet_repeats();
// The number of files the scan's hash cache holds.
std::size_t cached_hashes();
}  // namespace test_hooks

// ---- the window's list and preview

enum class GraphicStatus { Synced, Changed, Held, Waiting, TooLarge, NotHere };
std::string_view status_text(GraphicStatus s);  // "synced", "changed", "held", "waiting", "too_large", "not_here"

struct GraphicEntry {
    std::string path;
    std::string name;
    std::optional<std::string> folder;
    std::optional<std::uint64_t> size_bytes;
    GraphicStatus status = GraphicStatus::Waiting;
    std::optional<std::string> reason;
    bool operator==(const GraphicEntry&) const = default;
};

// {"path", "name", "folder", "sizeBytes", "status", "reason"} in this order, null for absent.
nlohmann::ordered_json to_json(const GraphicEntry& entry);

util::Result<std::vector<GraphicEntry>> list_graphics(const std::filesystem::path& root);
// The real file of a graphic inside the graphics folder (canonical), or one of the two sentences.
util::Result<std::filesystem::path> graphic_file(const std::filesystem::path& root, std::string_view rel);
// The SVG text of a graphic; nothing when it is over 3,000,000 bytes, not a regular file or not
// UTF-8.
util::Result<std::optional<std::string>> graphic_preview(const std::filesystem::path& root, std::string_view rel);
// The plain files waiting in "Removed graphics".
std::uint64_t removed_graphic_count();

}  // namespace graphics
