/*
 * Decides which changed paths are worth a sync. Writers record a path through `note_own_write`
 * just before touching it, and `summarize` later drops changes to that path while the record is
 * fresh. `summarize` takes each path per adapter through a fixed order: under a root, pending
 * target, temporary name, own write, then the adapter's relevance test. The records sit in one
 * process-wide map behind a mutex, so writers and the watcher thread may use it at the same time.
 */
#include "sync/watcher.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string_view>

#include "sync/deferred.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace watcher {

// ---- own writes ------------------------------------------------------------------------------

namespace {

struct OwnWrites {
    std::mutex mutex;
    std::map<fs::path, MonoTime> entries;
};

OwnWrites& own_writes() {
    static auto* register_ = new OwnWrites;  // never destroyed: any thread may record until exit
    return *register_;
}

// Age of a record at `now`; a record from the future counts as age 0.
MonoTime::duration age(MonoTime recorded, MonoTime now) {
    // Another thread can record a write after the caller took its `now`, so `recorded` may be the
    // later of the two.
    return recorded > now ? MonoTime::duration::zero() : now - recorded;
}

}  // namespace

void OwnWriteRegister::note(const fs::path& path, MonoTime at) {
    OwnWrites& w = own_writes();
    std::lock_guard lock(w.mutex);
    // Expired entries are dropped only here, so the map stays bounded by recent writes, while
    // `size` may still count old ones until the next note.
    std::erase_if(w.entries, [&](const auto& e) { return age(e.second, at) >= OWN_WRITE_WINDOW; });
    w.entries[path] = at;
}

bool OwnWriteRegister::recent(const fs::path& path, MonoTime now) const {
    OwnWrites& w = own_writes();
    std::lock_guard lock(w.mutex);
    auto it = w.entries.find(path);
    // The entry stays after a match, because one write can raise several events. A record made at
    // 0 s hides its path at 9.9 s but no longer at 10 s.
    return it != w.entries.end() && age(it->second, now) < OWN_WRITE_WINDOW;
}

std::size_t OwnWriteRegister::size() const {
    OwnWrites& w = own_writes();
    std::lock_guard lock(w.mutex);
    return w.entries.size();
}

void OwnWriteRegister::reset_for_tests() {
    OwnWrites& w = own_writes();
    std::lock_guard lock(w.mutex);
    w.entries.clear();
}

void note_own_write(const fs::path& path) { note_own_write_at(path, std::chrono::steady_clock::now()); }

void note_own_write_at(const fs::path& path, MonoTime at) { OWN_WRITES.note(path, at); }

// ---- temporary names -------------------------------------------------------------------------

bool is_temporary_path(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || !util::utf8::valid(name)) return true;
    if (name.starts_with('.') || name.starts_with("~$") || name.ends_with('~')) return true;
    std::string lower = name;
    // Folds only A to Z, so the bytes of multi-byte UTF-8 characters stay as they are; "Font.TMP"
    // becomes "font.tmp" and matches.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    static constexpr std::array<std::string_view, 8> kSuffixes = {
        ".tmp", ".temp", ".part", ".partial", ".crdownload", ".download", ".swp", ".bak"};
    return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](std::string_view s) { return lower.ends_with(s); });
}

// ---- summaries -------------------------------------------------------------------------------

bool lies_under(const fs::path& path, const fs::path& root) {
    if (root.empty()) return false;
    auto p = path.begin();
    // Comparing whole components keeps "/a/fonts2" out of root "/a/fonts", which a plain string
    // prefix would let in.
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A trailing separator gives an empty last component; it does not make the root narrower.
        if (r->empty() && std::next(r) == root.end()) return true;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

ChangeSummary summarize(const std::vector<fs::path>& paths, const std::vector<WatchedAdapter>& adapters, MonoTime now,
                        bool rescan) {
    ChangeSummary summary;
    for (const WatchedAdapter& adapter : adapters) {
        auto first_root = [&](const fs::path& p) {
            return std::find_if(adapter.roots.begin(), adapter.roots.end(),
                                [&](const fs::path& root) { return lies_under(p, root); });
        };
        // A rescan path stands for a whole root with unknown changes inside, so the kind is added
        // without asking `is_relevant`.
        if (rescan && std::any_of(paths.begin(), paths.end(),
                                  [&](const fs::path& p) { return first_root(p) != adapter.roots.end(); })) {
            summary.kinds.insert(adapter.kind);
        }
        for (const fs::path& p : paths) {
            if (first_root(p) == adapter.roots.end()) continue;
            // Before the filters: a pending target counts even when hidden or just written by us.
            if (deferred::is_pending_target(p)) summary.pending_targets.insert(p);
            if (is_temporary_path(p)) continue;
            if (OWN_WRITES.recent(p, now)) continue;
            // An empty `is_relevant` must not be called, as std::function would throw.
            if (adapter.is_relevant && adapter.is_relevant(p)) summary.kinds.insert(adapter.kind);
        }
    }
    return summary;
}

}  // namespace watcher
