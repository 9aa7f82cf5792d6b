// The retry pass of pending writes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "store/logging.h"
#include "sync/adapters.h"
#include "sync/deferred.h"
#include "sync/fonts.h"

namespace fs = std::filesystem;

namespace deferred {

std::chrono::seconds retry_delay(std::uint32_t attempts) {
    const std::uint32_t exponent = std::min<std::uint32_t>(attempts, 16);
    const std::int64_t wait = std::int64_t{5} << exponent;
    return std::chrono::seconds(std::min<std::int64_t>(wait, 120));
}

namespace {

// The outcome of trying one due entry.
enum class Tried { Completed, Missing, Failed };

bool metadata_readable(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A waiting font is recorded as installed before it takes its name, as a sync run's placement is,
// so a kill between the rename and the adapter's completion never leaves it unrecorded.
util::Status<> note_font_placement(const PendingWrite& entry, const fs::path& destination) {
    if (!entry.item_id) return {};
    return config::note_managed_font(config::ManagedFont{*entry.item_id, entry.sha256, entry.file_name, destination,
                                                         entry.size_bytes, util::now_utc()});
}

// Takes back the note of a placement that did not happen: kept, it would name someone else's file
// as installed by the program, to be removed as ours later.
util::Status<> drop_font_note(const PendingWrite& entry, const fs::path& destination) {
    if (!entry.item_id) return {};
    auto installed = config::load_manifest();
    if (!installed) return util::err(std::move(installed).error());
    std::erase_if(*installed, [&](const config::ManagedFont& m) {
        return m.sha256 == entry.sha256 && m.path == destination;
    });
    return config::save_manifest(*installed);
}

// A font install only ever writes where nothing was, create-only as the sync's placement does: a
// file there now, or one that appears before the rename, was put there by someone else and is
// kept. Only a regular file with the very bytes of the font is taken as the font.
Tried place_waiting_font(const PendingWrite& entry, const Replace& replace, std::string& failure) {
    auto taken = [&] {
        logging::warn("deferred", fmt::format("{} was not placed: another file appeared at {} while it waited; "
                                              "the next sync decides again.",
                                              entry.file_name, replace.destination.string()));
        // The staged file is our own hidden copy; nothing refers to it any more.
        (void)::unlink(replace.staged.c_str());
        return Tried::Missing;
    };
    auto holding = fonts::holding_at(replace.destination, entry.sha256, entry.size_bytes);
    if (!holding) {
        failure = std::move(holding).error();
        return Tried::Failed;
    }
    if (*holding == fonts::Holding::Other) return taken();
    if (auto noted = note_font_placement(entry, replace.destination); !noted) {
        failure = noted.error();
        return Tried::Failed;
    }
    if (*holding == fonts::Holding::Recorded) {
        (void)::unlink(replace.staged.c_str());
        return Tried::Completed;
    }
    auto moved = move_into_place_new(replace.staged, replace.destination);
    if (!moved) {
        failure = moved.error().message;
        return Tried::Failed;
    }
    if (*moved) return Tried::Completed;
    // A file appeared since the check: the note stands only if it is the very font.
    auto appeared = fonts::holding_at(replace.destination, entry.sha256, entry.size_bytes);
    if (appeared && *appeared == fonts::Holding::Recorded) {
        (void)::unlink(replace.staged.c_str());
        return Tried::Completed;
    }
    if (auto dropped = drop_font_note(entry, replace.destination); !dropped) {
        failure = dropped.error();
        return Tried::Failed;
    }
    if (!appeared) {
        failure = std::move(appeared).error();
        return Tried::Failed;
    }
    return taken();
}

// A font removal waited while the file was in use; meanwhile the user may have put a file of
// their own under that name. Only the recorded bytes are deleted: any other file is kept (true)
// and the removal completes without it. `failure` is set when the file cannot be read.
bool removal_kept(const PendingWrite& entry, const fs::path& path, std::string& failure) {
    if (entry.adapter != "fonts") return false;
    auto holding = fonts::holding_at(path, entry.sha256, entry.size_bytes);
    if (!holding) {
        failure = std::move(holding).error();
        return false;
    }
    if (*holding != fonts::Holding::Other) return false;
    logging::warn("deferred", fmt::format("{} was not removed: {} no longer holds the font Cindral installed, so "
                                          "it is kept as the user's own.",
                                          entry.file_name, path.string()));
    return true;
}

Tried try_entry(PendingWrite& entry, const std::optional<RetryAdapter>& adapter, std::string& failure) {
    const InUseTest in_use = adapter && adapter->is_locked ? adapter->is_locked : InUseTest(never_in_use);
    if (const auto* replace = std::get_if<Replace>(&entry.operation)) {
        if (!metadata_readable(replace->staged)) return Tried::Missing;
        if (entry.adapter == "fonts") {
            if (Tried placed = place_waiting_font(entry, *replace, failure); placed != Tried::Completed) return placed;
        } else if (auto moved = move_into_place(replace->staged, replace->destination, in_use); !moved) {
            failure = moved.error().message;
            return Tried::Failed;
        }
    } else if (const fs::path& path = std::get<Remove>(entry.operation).path; !removal_kept(entry, path, failure)) {
        if (!failure.empty()) return Tried::Failed;
        // A file already gone counts as removed.
        if (auto removed = remove_file(path, in_use); !removed) {
            failure = removed.error().message;
            return Tried::Failed;
        }
    }
    if (adapter && adapter->complete_deferred) {
        if (auto done = adapter->complete_deferred(entry); !done) {
            failure = done.error();
            return Tried::Failed;
        }
    }
    return Tried::Completed;
}

}  // namespace

util::Result<RetryReport> retry_due_with(util::TimePoint now, const std::set<fs::path>& changed,
                                         const AdapterLookup& lookup) {
    auto loaded = load_pending();
    if (!loaded) return util::err(loaded.error());
    std::vector<PendingWrite> list = std::move(loaded).value();
    RetryReport report;
    if (list.empty()) return report;

    std::vector<PendingWrite> kept;
    for (PendingWrite& entry : list) {
        const bool due = entry.next_attempt_at <= now || changed.count(entry.target()) > 0;
        if (!due) {
            kept.push_back(std::move(entry));
            continue;
        }
        std::optional<RetryAdapter> adapter = lookup ? lookup(entry.adapter) : std::nullopt;
        std::string failure;
        switch (try_entry(entry, adapter, failure)) {
            case Tried::Completed:
                report.completed.push_back(std::move(entry));
                break;
            case Tried::Missing:
                report.missing.push_back(std::move(entry));
                break;
            case Tried::Failed:
                if (entry.attempts < std::numeric_limits<std::uint32_t>::max()) ++entry.attempts;
                entry.next_attempt_at = now + retry_delay(entry.attempts);
                entry.message = std::move(failure);
                kept.push_back(std::move(entry));
                break;
        }
    }
    if (auto saved = save_pending(kept); !saved) return util::err(saved.error());
    report.remaining = kept.size();
    return report;
}

AdapterLookup adapter_lookup() {
    return [](std::string_view kind) -> std::optional<RetryAdapter> {
        const adapters::Adapter* a = adapters::find(kind);
        if (a == nullptr) return std::nullopt;
        return RetryAdapter{[a](const fs::path& p) { return a->is_locked(p); },
                            [a](const PendingWrite& w) { return a->complete_deferred(w); }};
    };
}

util::Result<RetryReport> retry_due(util::TimePoint now, const std::set<fs::path>& changed) {
    return retry_due_with(now, changed, adapter_lookup());
}

}  // namespace deferred
