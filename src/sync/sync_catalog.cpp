// Checking, downloading and removing: the whole catalog is read as one snapshot, the fonts adapter
// plans against it, missing fonts are installed and fonts that left it are removed when the
// program installed them. Files in use become deferred writes, queued at the end of the phase.
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "store/logging.h"
#include "sync/fonts.h"
#include "sync/sync_run.h"
#include "util/files.h"
#include "util/threads.h"

namespace sync_engine {

namespace {

using config::FontOperation;

constexpr std::size_t MAX_CATALOG_FONTS = 50000;
constexpr int CATALOG_ATTEMPTS = 5;
constexpr std::string_view CATALOG_CHANGED = "catalog_changed";

bool catalog_changed(const error::AppError& e) { return e.code && *e.code == CATALOG_CHANGED; }

// One attempt at reading every page under the first page's snapshot.
Result<Catalog> read_catalog_once(const api::ApiClient& client) {
    auto page = client.get<api::FontManifestResponse>(api::paths::fonts_page(std::nullopt));
    if (!page) return util::err(std::move(page).error());
    Catalog catalog{std::move(page->fonts), page->entitlements};
    const std::string snapshot = page->snapshot;
    std::optional<std::string> next = page->next_cursor;
    bool complete = page->complete;
    std::unordered_set<std::string> seen;
    // Pages may come short, but not without end: the cap's worth of full pages and a few more.
    constexpr std::size_t MAX_PAGES = MAX_CATALOG_FONTS / 500 + 10;
    constexpr std::string_view INCOMPLETE_CATALOG =
        "The server returned an incomplete font catalog. No fonts were removed.";
    for (std::size_t pages = 1; next; ++pages) {
        if (!seen.insert(*next).second || catalog.fonts.size() > MAX_CATALOG_FONTS)
            return util::err(local("Font catalog pagination is inconsistent. Retry synchronization."));
        if (pages == MAX_PAGES) return util::err(local(std::string(INCOMPLETE_CATALOG)));
        auto following = client.get<api::FontManifestResponse>(api::paths::fonts_page(api::paths::Page{*next, snapshot}));
        if (!following) return util::err(std::move(following).error());
        if (following->snapshot != snapshot) {
            auto e = local("Font catalog changed during synchronization. Retry.");
            e.code = std::string(CATALOG_CHANGED);
            return util::err(std::move(e));
        }
        for (auto& font : following->fonts) catalog.fonts.push_back(std::move(font));
        next = following->next_cursor;
        complete = following->complete;
    }
    if (!complete) return util::err(local(std::string(INCOMPLETE_CATALOG)));
    return catalog;
}

// The catalog, retried while another computer changes it; nothing when it kept changing.
Result<std::optional<Catalog>> read_catalog(const api::ApiClient& client) {
    std::chrono::milliseconds pause(500);
    for (int attempt = 1;; ++attempt) {
        auto catalog = read_catalog_once(client);
        if (catalog) return std::optional<Catalog>(std::move(catalog).value());
        if (!catalog_changed(catalog.error())) return util::err(std::move(catalog).error());
        if (attempt == CATALOG_ATTEMPTS) return std::optional<Catalog>();
        sleep_for(pause);
        pause *= 2;
    }
}

// Queues the run's deferred writes, then flushes the font events; the first failure wins.
util::Status<error::AppError> queue_and_flush(RunState& run) {
    if (auto queued = deferred::enqueue(std::move(run.pending)); !queued) return util::err(local(queued.error()));
    run.pending.clear();
    if (auto flushed = apply_events(run.device_id, run.events); !flushed) return util::err(local(flushed.error()));
    return {};
}

// The manifest as the phase changes it: each placement is noted in the journal before it is made,
// and the whole list is saved at most once, at the end of the phase (or when the phase stops
// early), when config::JournaledState::save_due says so.
struct ManifestDraft {
    std::vector<config::ManagedFont> loaded;
    std::vector<config::ManagedFont> entries;
    std::optional<std::string> note_failure;
    bool noted = false;  // the journal holds notes this list may not: saving folds them away
    std::optional<config::ManagedFont> last_noted;

    util::Status<> save_if_changed() {
        if (config::MANIFEST_FILES.save_due(entries != loaded, noted, config::load_manifest, entries))
            if (auto saved = config::save_manifest(entries); !saved) return saved;
        loaded = entries;
        noted = false;
        return {};
    }
};

// An error that ends the run in the middle of a phase: the files already staged for deferred
// writes are queued first (as far as that still works), so no staged file is left on disk that no
// entry names. The run ends with the original error.
error::AppError end_mid_phase(RunState& run, error::AppError e) {
    (void)queue_and_flush(run);
    return e;
}

}  // namespace

Result<std::string> download_font(const api::ApiClient& client, const api::RemoteFont& font, std::uint64_t limit) {
    if (font.size_bytes == 0 || font.size_bytes > limit)
        return util::err(local(
            fmt::format("Remote font exceeds the supported size limit of {} MB.", limit_in_mb(limit))));
    auto link = client.get<api::DownloadResponse>(api::paths::font_download(font.id));
    if (!link) return util::err(std::move(link).error());
    api::Request get;
    get.method = api::Method::Get;
    get.url = link->download_url;
    auto reply = client.http().send(get, static_cast<std::size_t>(font.size_bytes) + 1);
    if (!reply) {
        const auto& failure = reply.error();
        // Headers arrived, the body did not: the transfer broke off.
        if (failure.head && failure.head->status >= 200 && failure.head->status <= 299)
            return util::err(error::AppError::network(
                fmt::format("The font download was interrupted: {}", failure.failure.description)));
        return util::err(error::AppError::from_transport(failure.failure));
    }
    if (reply->status < 200 || reply->status > 299)
        return util::err(api::response_error(error::ErrorOrigin::Transfer, *reply));
    return std::move(reply->body);
}

namespace {

// A downloaded font, and whether its bytes were found to be the catalog's where they arrived.
struct Downloaded {
    Result<std::string> bytes;
    bool verified = false;
};

Downloaded download_checked(const api::ApiClient& client, const api::RemoteFont& font, std::uint64_t limit) {
    Downloaded d{download_font(client, font, limit)};
    d.verified = d.bytes && fonts::intact(font, *d.bytes);
    return d;
}

// The plan's fonts, downloaded in order on a thread of their own up to two ahead of the one being
// placed, each checked against the catalog where it arrives: one waits on the network, the other
// on the disk. One request is in flight at a time, in the plan's order, as without it. After a
// failed download nothing more is asked until the loop asks for the next font, so a stop the
// failure calls for sends nothing more. Without a thread, each font downloads in its turn.
class Downloads {
public:
    Downloads(const api::ApiClient& client, const std::vector<api::RemoteFont>& fonts, std::uint64_t limit)
        : client_(client), fonts_(fonts), limit_(limit) {
        if (!fonts.empty()) thread_ = util::start_thread_or_none([this] { download_all(); });
    }
    ~Downloads() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // Font i's download, for i = 0, 1, 2, ... in turn.
    Downloaded take(std::size_t i) {
        if (!thread_.joinable()) return download_checked(client_, fonts_[i], limit_);
        std::unique_lock lock(mutex_);
        if (ready_.empty() && held_) {
            held_ = false;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return !ready_.empty(); });
        Downloaded d = std::move(ready_.front());
        ready_.pop_front();
        taken_ = i + 1;
        changed_.notify_all();
        return d;
    }

private:
    static constexpr std::size_t AHEAD = 2;

    void download_all() {
        std::unique_lock lock(mutex_);
        for (std::size_t next = 0;;) {
            changed_.wait(lock, [&] { return stopping_ || next == fonts_.size() || (!held_ && next < taken_ + AHEAD); });
            if (stopping_ || next == fonts_.size()) return;
            const api::RemoteFont& font = fonts_[next++];
            lock.unlock();
            Downloaded d = download_checked(client_, font, limit_);
            lock.lock();
            held_ = !d.bytes;
            ready_.push_back(std::move(d));
            changed_.notify_all();
        }
    }

    const api::ApiClient& client_;
    const std::vector<api::RemoteFont>& fonts_;
    const std::uint64_t limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Downloaded> ready_;  // the fonts after the last one taken, in order
    std::size_t taken_ = 0;         // fonts taken so far
    bool held_ = false;             // the last download failed: nothing more until the next is asked for
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

Result<Next> catalog_phase(RunState& run) {
    run.emit.progress("checking", 0, 0);
    auto read = read_catalog(run.client);
    if (!read) return util::err(std::move(read).error());
    if (!*read) {
        // The report keeps what the upload phase counted; nothing else has run.
        logging::info("sync", "Font catalog is still changing on another computer; catching up shortly.");
        return Next::EndWithReport;
    }
    run.catalog = std::move(**read);

    auto items = adapters::FONTS.scan();
    if (!items) return util::err(local(items.error()));
    std::set<std::string> local_hashes;
    for (const auto& item : *items) local_hashes.insert(item.sha256);
    auto loaded = config::load_manifest();
    if (!loaded) return util::err(local(loaded.error()));
    ManifestDraft draft{*loaded, std::move(loaded).value(), std::nullopt, false, std::nullopt};
    std::vector<config::ManagedFont>& manifest = draft.entries;

    // One walk of the system font folders for the plan and every install, and each placement
    // noted before it is made, so a kill never leaves a placed font unrecorded.
    fonts::PlacementRun placements([&](const api::RemoteFont& font, const std::filesystem::path& destination) {
        config::ManagedFont entry{font.id, font.sha256, font.file_name, destination, font.size_bytes, now()};
        auto noted = config::note_managed_font(entry);
        if (noted) {
            draft.noted = true;
            draft.last_noted = std::move(entry);
        } else {
            draft.note_failure = noted.error();
        }
        return noted;
    });

    adapters::Plan plan = adapters::FONTS.plan(local_hashes, run.catalog.fonts, manifest);
    for (const auto& font : plan.present) run.events.ok(FontOperation::Install, font.file_name);

    // The fonts folder, once a font took or left a name in it: flushed once, before the saved list
    // relies on it. A power cut would otherwise keep the list and lose a removal (the font back,
    // no longer managed, installed for good) or a placement.
    util::OwedFlushes font_folder;
    auto save_draft = [&] {
        config::flush_owed(font_folder);
        return draft.save_if_changed();
    };

    // Downloading.
    const std::uint64_t limit = font_limit(run.catalog.entitlements.max_font_file_bytes);
    std::optional<error::AppError> stop;
    int network_failures = 0;
    Downloads downloads(run.client, plan.install, limit);
    for (std::size_t i = 0; i < plan.install.size(); ++i) {
        const api::RemoteFont& font = plan.install[i];
        run.emit.progress("downloading", i, plan.install.size());
        Downloaded got = downloads.take(i);
        auto& bytes = got.bytes;
        if (!bytes) {
            const error::AppError& e = bytes.error();
            if (is_revoked_credential(e) || e.is_sync_paused() || e.is_rate_limited()) {
                stop = e;
                break;
            }
            run.notice = fmt::format("{}: {}", font.file_name, e.message);
            run.events.fail_install(font, e.message);
            ++run.report.skipped;
            ++run.report.failed;
            network_failures = e.origin == error::ErrorOrigin::Network ? network_failures + 1 : 0;
            if (network_failures == 3) {
                stop = e;
                break;
            }
            continue;
        }
        network_failures = 0;
        auto applied = adapters::FONTS.apply(adapters::Install{font, *bytes, got.verified});
        // A placement that could not be recorded ends the run as a failed save does.
        if (draft.note_failure) return util::err(end_mid_phase(run, local(*draft.note_failure)));
        if (!applied) {
            run.notice = fmt::format("{}: {}", font.file_name, applied.error());
            run.events.fail_install(font, applied.error());
            ++run.report.skipped;
            ++run.report.failed;
        } else if (auto* installed = std::get_if<adapters::Installed>(&*applied)) {
            font_folder.owe(installed->path.parent_path());
            run.events.ok(FontOperation::Install, font.file_name);
            std::erase_if(manifest, [&](const config::ManagedFont& m) { return m.sha256 == font.sha256; });
            // The entry as noted, so the journal alone can give the list.
            const bool as_noted = draft.last_noted && draft.last_noted->sha256 == font.sha256 &&
                                  draft.last_noted->path == installed->path;
            manifest.push_back(as_noted ? *draft.last_noted
                                        : config::ManagedFont{font.id, font.sha256, font.file_name, installed->path,
                                                              font.size_bytes, now()});
            ++run.report.installed;
        } else {
            run.pending.push_back(std::get<adapters::Deferred>(std::move(*applied)).write);
        }
    }
    if (stop) {
        if (auto saved = save_draft(); !saved) return util::err(end_mid_phase(run, local(saved.error())));
        if (auto done = queue_and_flush(run); !done) return util::err(std::move(done).error());
        return util::err(std::move(*stop));
    }

    // Removing.
    std::vector<config::ManagedFont> gone;
    for (std::size_t i = 0; i < plan.remove.size(); ++i) {
        const config::ManagedFont& font = plan.remove[i];
        run.emit.progress("removing", i, plan.remove.size());
        // The user may have put a file of their own under this name since: only the recorded
        // bytes are the program's to delete.
        auto holding = fonts::holding_at(font.path, font.sha256, font.size_bytes);
        if (!holding) {
            run.notice = holding.error();
            run.events.fail(FontOperation::Remove, font.file_name, holding.error());
            ++run.report.failed;
            continue;
        }
        if (*holding == fonts::Holding::Other) {
            logging::warn("sync", fmt::format("{} left the catalog but was not removed: {} no longer holds the font "
                                              "Cindral installed, so it is kept as the user's own.",
                                              font.file_name, font.path.string()));
            gone.push_back(font);
            continue;
        }
        auto applied = adapters::FONTS.apply(adapters::Remove{font});
        if (!applied) {
            run.notice = applied.error();
            run.events.fail(FontOperation::Remove, font.file_name, applied.error());
            ++run.report.failed;
        } else if (auto* removed = std::get_if<adapters::Removed>(&*applied)) {
            run.events.ok(FontOperation::Remove, font.file_name);
            if (removed->deleted) {
                font_folder.owe(font.path.parent_path());
                ++run.report.removed;
            }
            gone.push_back(font);
        } else {
            run.pending.push_back(std::get<adapters::Deferred>(std::move(*applied)).write);
        }
    }
    if (!gone.empty()) {
        std::erase_if(manifest, [&](const config::ManagedFont& m) {
            return std::find(gone.begin(), gone.end(), m) != gone.end();
        });
    }
    if (auto saved = save_draft(); !saved) return util::err(end_mid_phase(run, local(saved.error())));

    run.report.waiting = run.pending.size();
    if (auto queued = deferred::enqueue(std::move(run.pending)); !queued) return util::err(local(queued.error()));
    run.pending.clear();
    return Next::Continue;
}

}  // namespace sync_engine
