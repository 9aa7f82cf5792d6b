#pragma once
// The working sets and passes of one graphics sync; shared by the run's source files.
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/graphics.h"

namespace graphics::detail {

// The working sets of one sync_files call and its four passes. Each pass returns a stop, after
// which `finish_early` has put every tracking back into the state.
struct Passes {
    Passes(Run& run, GraphicsState& state, const std::vector<LocalSvg>& files, const std::vector<RemoteGraphic>& online,
           const std::set<std::string>& skipped, const std::set<std::string>& restored, const Progress& progress)
        : run(run), state(state), files(files), online(online), skipped(skipped), restored(restored),
          progress(progress) {}

    Run& run;
    GraphicsState& state;
    const std::vector<LocalSvg>& files;
    const std::vector<RemoteGraphic>& online;
    const std::set<std::string>& skipped;
    const std::set<std::string>& restored;  // config.json's restoredGraphicIds as the sync run began
    const Progress& progress;

    std::unordered_map<std::string, const RemoteGraphic*> online_by_id;
    std::unordered_map<std::string, const LocalSvg*> local_by_path;
    // Scanned files by content, in scan order (made when pass B first looks for a moved file).
    std::unordered_map<std::string_view, std::vector<const LocalSvg*>> files_by_sha;
    std::map<std::string, std::string> known_folders;
    // Lower-cased path -> the exact path of the file a tracked graphic accounts for.
    std::unordered_map<std::string, std::string> claimed;
    std::vector<TrackedGraphic> tracked;  // the state's items, taken out
    std::vector<TrackedGraphic> new_items;
    std::vector<TrackedGraphic> missing;
    std::vector<TrackedGraphic> deleted_here;  // found deleted locally by pass B
    // Found missing by pass B after the user asked them back: forgotten, so that pass D fetches them.
    std::vector<TrackedGraphic> restored_here;
    std::unordered_set<std::string> adopted;
    std::vector<HeldGraphic> old_held;

    void set_up();
    std::optional<Stop> pass_a();
    std::optional<Stop> pass_b();
    std::optional<Stop> pass_c();
    std::optional<Stop> pass_d();

    // Pass A: moves a file to the holding folder after its graphic was deleted online. Whether
    // the item stays tracked (the move failed).
    bool remove_deleted_online(const TrackedGraphic& t, const LocalSvg& f);
    std::optional<Stop> conflict(const TrackedGraphic& t, const RemoteGraphic& r);
    // Pass A's content step on the item in place: a stop (the item then unchanged), or whether
    // the item stays tracked (false: a conflict dropped it).
    util::Result<bool, Stop> settle_content(TrackedGraphic& t, const LocalSvg& f, const RemoteGraphic& r);
    void follow_rename(TrackedGraphic& t, const RemoteGraphic& r);
    // The state's items after an early end: the settled ones, then the unsettled ones that do not
    // collide with them by id or by path. Returns the colliding ones.
    std::vector<TrackedGraphic> keep_items(std::vector<TrackedGraphic> unsettled);
    // Pass B: adds the ids of graphics deleted here to config.json's skipped ids (one change, made
    // only while the stored device id is the run's) before the state forgets them, so that a run
    // stopped or failed after this step does not download them again. With `restore_used`, the
    // same change takes the restored ids the run was given out of config.json. Whether the change
    // is stored (on failure each graphic is recorded as failed; a restore not used up halts the
    // passes, so that nothing is fetched while config.json still holds it).
    bool note_skipped(const std::vector<TrackedGraphic>& deleted, bool restore_used = false);
    // Pass B's end: the graphics asked back dropped in the journal; then the graphics deleted
    // here, their skip stored, dropped too; those whose skip could not be stored stay tracked.
    void forget_deleted_here();
    // The early ends of passes A and B at their i-th item; of pass C with the files it has done.
    Stop end_a(std::size_t i, Stop stop);
    Stop end_b(std::size_t j, Stop stop);
    Stop end_c(const std::unordered_set<std::string>& done, Stop stop);
};

}  // namespace graphics::detail
