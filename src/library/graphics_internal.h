#pragma once
// Pieces shared by the graphics module's source files; not for other modules.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/graphics.h"
#include "util/files.h"
#include "util/result.h"
#include "util/utf8.h"

namespace graphics::detail {

inline constexpr std::string_view NO_FREE_NAME = "No free file name was found for this graphic.";

// Up to `limit` bytes from the descriptor (more are left unread), or the system error's text.
util::Result<std::string> read_up_to(int fd, std::uint64_t limit);

using util::utf8::append_lower;
using util::utf8::lower;

// The part of a relative path before its last "/", or nothing at the top level.
std::optional<std::string> parent_of(std::string_view rel);
// The part after the last "/" (all of it when there is none).
std::string_view file_name_of(std::string_view rel);

// The bytes of the file when it still hashes to `sha256`; nothing when it cannot be read (links
// not followed), is over the graphic limit, or changed.
std::optional<std::string> read_if_unchanged(const std::filesystem::path& path, std::string_view sha256);

// Why no new file can be placed at rel below root: a piece of the path is a symbolic link, or a
// folder of it exists as something else. Nothing when a placement can succeed.
std::optional<std::string> placement_blocked(const std::filesystem::path& root, std::string_view rel);

// A write in the last moments before a file was hashed may not show in its times (coarse
// file-system clocks, two saves within one tick): such a hash is not trusted at the next scan.
inline constexpr std::int64_t RACY_WINDOW_NS = 2'000'000'000;
// Whether a file modified at `mtime_ns` and hashed at `hashed_ns` (both wall-clock nanoseconds)
// must be hashed again.
constexpr bool written_too_recently(std::int64_t mtime_ns, std::int64_t hashed_ns) {
    return hashed_ns - mtime_ns < RACY_WINDOW_NS;
}

// The steps a run took since graphics-state.json was last saved, one JSON object a line: the
// state reset to a device id, a graphic settled, one dropped, a file held. load_shared_state
// applies them after the saved state; save_state folds them in and removes the file.
inline constexpr std::string_view JOURNAL_FILE = "graphics-state.journal";
inline constexpr config::JournaledState STATE_FILES{STATE_FILE, JOURNAL_FILE};

// A run's writer of the journal. Each note is flushed before it returns: the step it describes is
// recorded before the next one starts.
class StateJournal {
public:
    StateJournal() = default;
    StateJournal(const StateJournal&) = delete;
    StateJournal& operator=(const StateJournal&) = delete;

    // The run reset the loaded state (another device id, a missing folder): noted with the first
    // step, so that notes never land on tracking the run dropped.
    void reset_to(std::string device_id);
    util::Status<> item(const TrackedGraphic& t);
    util::Status<> drop(std::string_view id);
    // Several graphics dropped, noted in one write.
    util::Status<> drop(const std::vector<std::string>& ids);
    util::Status<> held(const HeldGraphic& h);
    // Whether this run wrote a note.
    bool noted() const { return noted_; }

private:
    util::Status<> append(const nlohmann::ordered_json& note);
    util::Status<> append_lines(std::string lines);
    std::optional<std::string> reset_;
    bool noted_ = false;
};

// Whether the stored state (load_shared_state) holds what `state` holds, in any order: a save
// would write nothing new (for config::JournaledState::save_due).
bool same_state(const std::shared_ptr<const GraphicsState>& stored, const GraphicsState& state);

// Forgets the inputs of the last graphics run that changed nothing: the next run goes through its
// passes.
void forget_quiet_run();
// Forgets the state file as last read or written: the next load reads the file.
void forget_cached_state();

// One scan of the graphics folder (see scan_folder), whose files become LocalSvg records only
// when asked for: a run that finds nothing changed needs only the generation.
class FolderScan {
public:
    explicit FolderScan(const std::filesystem::path& root);
    FolderScan(const FolderScan&) = delete;
    FolderScan& operator=(const FolderScan&) = delete;
    ~FolderScan();

    std::uint64_t generation() const { return generation_; }
    const std::vector<std::string>& too_large() const;
    std::vector<LocalSvg> files() const;  // in walk order

private:
    struct Walk;
    std::unique_ptr<Walk> walk_;
    std::uint64_t generation_ = 0;
};

// Result of placing a new file.
enum class Placed { Done, Exists };

// Writes bytes to a hidden temporary file in the target's folder, flushes it, and renames it to
// the target only when nothing exists there (RENAME_NOREPLACE). The target's folder is made when
// missing (the run makes it first, Run::make_folder, so its parent is flushed too); flushing it is
// the caller's, before the step is noted. Exists: something appeared at the target; the temporary
// file is gone either way.
util::Result<Placed> place_new_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace graphics::detail
