// The watcher thread: recursive watches of our own on inotify, and the loop that turns their
// events into summaries for the callback.
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/inotify.h"
#include "store/logging.h"
#include "sync/adapters.h"
#include "sync/watcher.h"

namespace fs = std::filesystem;

namespace watcher {

std::vector<WatchedAdapter> current_adapters() {
    std::vector<WatchedAdapter> out;
    for (const adapters::Adapter* a : adapters::all()) {
        if (!a->available()) continue;
        out.push_back({std::string(a->kind()), a->watch_paths(), [a](const fs::path& p) { return a->is_relevant_path(p); }});
    }
    return out;
}

struct Watcher::Impl {
    Callback callback;
    Options options;
    platform::Inotify notifier;
    std::map<int, fs::path> dir_of;   // watch descriptor -> folder
    std::map<fs::path, int> wd_of;    // folder -> watch descriptor
    std::set<fs::path> roots;         // roots watched now
    std::set<fs::path> lost;          // roots whose folder went away; looked for more often
    MonoTime last_check{};
    MonoTime last_look{};
    bool limit_reported = false;
    std::uint64_t overflows = 0;

    std::vector<WatchedAdapter> adapters() const {
        return options.adapters ? options.adapters() : current_adapters();
    }

    void report_limit(const fs::path& folder) {
        if (limit_reported) return;
        limit_reported = true;
        auto limit = platform::inotify_watch_limit();
        logging::warn("watcher",
                      fmt::format("The limit of file watches (fs.inotify.max_user_watches = {}) is reached; changes in "
                                  "{} and the folders below it are not seen. Raise the limit to watch them.",
                                  limit ? std::to_string(*limit) : std::string("unknown"), folder.string()));
    }

    // Watches one folder. False when it could not be watched.
    bool watch_one(const fs::path& folder, bool follow = false) {
        auto wd = notifier.add_watch(folder, follow);
        if (!wd) {
            if (wd.error() == ENOSPC) report_limit(folder);
            return false;
        }
        // The same folder reached under a new name (moved within the tree) keeps its descriptor.
        if (auto old = dir_of.find(*wd); old != dir_of.end()) wd_of.erase(old->second);
        dir_of[*wd] = folder;
        wd_of[folder] = *wd;
        return true;
    }

    // Watches `top` and every folder below it (symbolic links below it are not followed; a root
    // may be one, as the user chose it); adds the files found below it to `found` when given.
    // False when `top` itself could not be watched.
    bool watch_tree(const fs::path& top, std::vector<fs::path>* found, bool is_root = false) {
        if (!watch_one(top, is_root)) return false;
        std::error_code ec;
        fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code st_ec;
            const auto status = it->symlink_status(st_ec);
            if (st_ec) continue;
            if (fs::is_directory(status)) {
                if (!watch_one(it->path())) it.disable_recursion_pending();
            } else if (found != nullptr) {
                found->push_back(it->path());
            }
        }
        return true;
    }

    // Stops watching `top` and everything below it.
    void unwatch_tree(const fs::path& top) {
        for (auto it = wd_of.begin(); it != wd_of.end();) {
            if (lies_under(it->first, top)) {
                notifier.remove_watch(it->second);
                dir_of.erase(it->second);
                it = wd_of.erase(it);
            } else {
                ++it;
            }
        }
    }

    void lose_root(const fs::path& root) {
        roots.erase(root);
        lost.insert(root);
    }

    // Roots of available adapters that exist and are not watched yet join the watched set; the
    // kinds of the adapters that gained one.
    std::set<std::string> watch_missing() {
        std::set<std::string> kinds;
        for (const WatchedAdapter& adapter : adapters()) {
            for (const fs::path& root : adapter.roots) {
                if (roots.count(root) > 0) continue;
                std::error_code ec;
                if (!fs::is_directory(fs::status(root, ec))) continue;
                if (!watch_tree(root, nullptr, true)) continue;
                roots.insert(root);
                lost.erase(root);
                kinds.insert(adapter.kind);
            }
        }
        return kinds;
    }

    void handle(const std::vector<platform::InotifyEvent>& events) {
        std::vector<fs::path> paths;
        std::vector<fs::path> rescan;
        bool overflow = false;
        for (const platform::InotifyEvent& e : events) {
            if ((e.mask & IN_Q_OVERFLOW) != 0) {
                overflow = true;
                continue;
            }
            auto dir = dir_of.find(e.wd);
            if (dir == dir_of.end()) continue;  // a watch already given up
            const fs::path folder = dir->second;
            const bool is_root = e.name.empty() && roots.count(folder) > 0;
            if ((e.mask & IN_IGNORED) != 0) {
                wd_of.erase(folder);
                dir_of.erase(dir);
                if (is_root) lose_root(folder);
                continue;
            }
            if (e.name.empty()) {
                // The watched folder itself went away. Below a root, its parent reports it too.
                if (is_root && (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                    rescan.push_back(folder);
                    unwatch_tree(folder);
                    lose_root(folder);
                }
                continue;
            }
            const fs::path path = folder / e.name;
            paths.push_back(path);
            if ((e.mask & IN_ISDIR) == 0) continue;
            if ((e.mask & (IN_CREATE | IN_MOVED_TO)) != 0) watch_tree(path, &paths);
            if ((e.mask & IN_MOVED_FROM) != 0) unwatch_tree(path);
        }
        if (overflow) {
            // Events were lost: every root counts as changed, and folders made meanwhile get watched.
            ++overflows;
            // A root deleted meanwhile may have lost its own events too: it is looked for again.
            for (const fs::path& root : std::set<fs::path>(roots)) {
                rescan.push_back(root);
                if (!watch_tree(root, nullptr, true)) {
                    unwatch_tree(root);
                    lose_root(root);
                }
            }
        }
        if (paths.empty() && rescan.empty()) return;
        // A burst names the same paths many times over.
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        const auto list = adapters();
        const MonoTime now = std::chrono::steady_clock::now();
        ChangeSummary summary = summarize(paths, list, now, false);
        ChangeSummary whole = summarize(rescan, list, now, true);
        summary.pending_targets.merge(whole.pending_targets);
        summary.kinds.merge(whole.kinds);
        deliver(std::move(summary));
    }

    void deliver(ChangeSummary summary) {
        if (summary.empty()) return;
        // The callback belongs to the shell; nothing it throws may end the watcher thread.
        logging::run_guarded("watcher callback", [&] { callback(std::move(summary)); });
    }

    // Regular root checks every root_check_every; while a root is lost, a look for it every
    // lost_root_check_every (without asking the adapters, which may read the configuration).
    void root_check_if_due() {
        const MonoTime now = std::chrono::steady_clock::now();
        bool due = now - last_check >= options.root_check_every;
        if (!due && !lost.empty() && now - last_look >= options.lost_root_check_every) {
            last_look = now;
            due = std::any_of(lost.begin(), lost.end(), [](const fs::path& root) {
                std::error_code ec;
                return fs::is_directory(fs::status(root, ec));
            });
        }
        if (!due) return;
        last_check = last_look = now;
        std::set<std::string> kinds = watch_missing();
        if (!kinds.empty()) deliver(ChangeSummary{{}, std::move(kinds)});
    }

    std::chrono::milliseconds next_wait() const {
        using std::chrono::duration_cast;
        using ms = std::chrono::milliseconds;
        const MonoTime now = std::chrono::steady_clock::now();
        ms wait = options.root_check_every - duration_cast<ms>(now - last_check);
        if (!lost.empty()) wait = std::min(wait, options.lost_root_check_every - duration_cast<ms>(now - last_look));
        return std::max(wait, ms(0));
    }
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

util::Result<std::unique_ptr<Watcher>> Watcher::create(Callback callback, Options options) {
    auto notifier = platform::Inotify::open();
    if (!notifier) return util::err(notifier.error());
    auto impl = std::make_unique<Impl>(Impl{std::move(callback), std::move(options), std::move(notifier).value(), {}, {}, {}, {}});
    impl->last_check = impl->last_look = std::chrono::steady_clock::now();
    (void)impl->watch_missing();  // the roots found at start need no callback
    return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

void Watcher::pass(std::chrono::milliseconds max_wait) {
    auto events = impl_->notifier.wait(max_wait);
    if (!events) {
        std::fprintf(stderr, "File watcher error: %s\n", events.error().c_str());
    } else if (!events->empty()) {
        impl_->handle(*events);
    }
    impl_->root_check_if_due();
}

std::chrono::milliseconds Watcher::next_wait() const { return impl_->next_wait(); }

std::set<fs::path> Watcher::watched_roots() const { return impl_->roots; }
std::size_t Watcher::watch_count() const { return impl_->wd_of.size(); }
std::uint64_t Watcher::rescans() const { return impl_->overflows; }

namespace {
std::atomic<bool>& stopping() {
    static constinit std::atomic<bool> stop{false};
    return stop;
}
}  // namespace

void test_hooks::stop_thread() { stopping().store(true); }

void start(Callback callback, const ThreadStarter& start_thread) {
    stopping().store(false);
    start_thread([callback = std::move(callback)]() mutable {
        auto created = Watcher::create(std::move(callback), Watcher::Options{});
        if (!created) {
            std::fprintf(stderr, "Cindral file watcher is unavailable: %s\n", created.error().c_str());
            return;
        }
        // Lives as long as the process: the thread is never joined (tests alone stop it).
        std::unique_ptr<Watcher> w = std::move(*created);
        while (!stopping().load()) w->pass(w->next_wait());
    });
}

}  // namespace watcher
