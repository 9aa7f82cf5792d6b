#include "app/app.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/builtin.h"
#include "app/deep_link.h"
#include "app/scheduler.h"
#include "app/tray.h"
#include "app/updater.h"
#include "app/worker.h"
#include "store/config.h"
#include "store/credentials.h"
#include "store/diagnostics.h"
#include "store/logging.h"
#include "platform/folders.h"
#include "platform/scheme_handler.h"
#include "platform/single_instance.h"
#include "platform/status_notifier.h"
#include "util/product.h"
#include "util/threads.h"

namespace app {

bool has_hidden_flag(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--hidden") return true;
    return false;
}

bool show_window_at_start(const std::vector<std::string>& args, bool device_id_stored,
                          const std::function<bool()>& token_stored) {
    if (!has_hidden_flag(args)) return true;
    if (!device_id_stored) return true;
    return !token_stored();
}

bool second_launch_shows_window(const std::vector<std::string>& args) { return !has_hidden_flag(args); }

util::Result<std::filesystem::path> instance_dir() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        std::filesystem::path p(run);
        std::error_code ec;
        if (p.is_absolute() && std::filesystem::is_directory(p, ec)) return p;
    }
    return config::app_data_dir();
}

// ---- The shell ------------------------------------------------------------------------------

namespace {
// Set once before any thread of the program starts; never destroyed.
Shell& installed_shell() {
    static Shell* shell = new Shell();
    return *shell;
}
}  // namespace

void install_shell(Shell shell) { installed_shell() = std::move(shell); }

void show_main_window() {
    if (installed_shell().show_main_window) installed_shell().show_main_window();
}

void emit(std::string_view event, std::string payload_json) {
    if (installed_shell().emit) installed_shell().emit(std::string(event), std::move(payload_json));
}

namespace {
std::mutex& tray_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::function<void()>& tray_refresh() {
    static auto* f = new std::function<void()>();
    return *f;
}
}  // namespace

void install_tray_refresh(std::function<void()> refresh) {
    std::lock_guard lock(tray_mutex());
    tray_refresh() = std::move(refresh);
}

void update_tray() {
    std::function<void()> refresh;
    {
        std::lock_guard lock(tray_mutex());
        refresh = tray_refresh();
    }
    if (refresh) refresh();
}

void announce() {
    emit("state-changed", "null");
    update_tray();
}

// ---- Start-up -------------------------------------------------------------------------------

std::string setup_failure_message(std::string_view error) {
    return fmt::format("Failed to setup app: error encountered during setup hook: {}", error);
}

std::string report_setup_failure(std::string_view error) {
    std::string message = setup_failure_message(error);
    std::fprintf(stderr, "%s\n", message.c_str());
    logging::log_target(logging::Level::Error, logging::target_of("logging"), "panic: " + message);
    return message;
}

void fail_setup(std::string_view error) {
    report_setup_failure(error);
    exit_process(101);
}

std::string start_failure_message(std::string_view error) {
    return fmt::format("{} failed to start: {}", product::NAME, error);
}

std::string logging_failure_message(const std::filesystem::path& folder, std::string_view error) {
    return fmt::format("Could not start logging in {}: {}. {} goes on without a log file; to keep one, make that "
                       "folder writable and start the program again.",
                       folder.string(), error, product::NAME);
}

std::optional<std::string> handed_over_line(const std::vector<std::string>& args) {
    // A launch with links hands them over: whether they bring the window forward is the running
    // instance's decision.
    if (!links_in(args).empty() || !second_launch_shows_window(args)) return std::nullopt;
    return fmt::format("{} is already running; its window was brought forward.", product::NAME);
}

std::string start_line(std::string_view os_description) {
    return fmt::format("{} {} starting on {}.", product::NAME, builtin::version(), os_description);
}

SetupSteps production_steps() {
    SetupSteps s;
    s.log_dir = []() -> std::optional<std::filesystem::path> {
        auto dir = platform::logs_dir();
        if (!dir) return std::nullopt;
        return *dir;
    };
    s.start_logging = [](const std::filesystem::path& dir) -> util::Status<std::string> {
        auto facility = logging::plugin(dir);
        if (!facility) return util::err(facility.error());
        logging::set_facility(*facility);
        logging::install_panic_hook();
        return {};
    };
    s.log_info = [](const std::string& line) { logging::info("app", line); };
    s.os_description = [] { return diagnostics::os_description(); };
    s.read_config = []() -> util::Result<bool> {
        auto config = config::read_config();
        if (!config) return util::err(config.error());
        return config->device_id.has_value();
    };
    s.token_stored = [] { return credentials::store::load().has_value(); };
    s.print_error = [](const std::string& line) { std::cerr << line << std::endl; };
    s.start_sync_worker = [] { return start_sync_worker(); };
    s.start_file_watcher = [] { return start_file_watcher(); };
    s.start_updater = [] {
        updater::init();
        // The tray's update item shows the updater's status and runs its action.
        install_tray_updater(
            []() -> std::optional<TrayUpdater> {
                auto status = updater::status();
                if (!status.enabled) return std::nullopt;
                std::optional<std::string> version;
                if (status.available) version = status.available->version;
                return TrayUpdater{status.checking, status.installing, version, updater::tray_label(status)};
            },
            [] { updater::tray_action(); });
    };
    s.open_launch_links = [](const std::vector<std::string>& args) { on_open_url(links_in(args)); };
    s.register_deep_links = [] { register_scheme_handler_in_background(); };
    s.build_tray = [] { return build_tray(); };
    s.tray_host_present = [] { return platform::status_notifier_host_present(); };
    return s;
}

util::Result<SetupOutcome, SetupFailure> setup(const std::vector<std::string>& args, const SetupSteps& steps) {
    SetupOutcome outcome;

    // 1. Logging: a folder that cannot be had skips it silently; a failing start is reported.
    if (auto dir = steps.log_dir()) {
        auto started = steps.start_logging(*dir);
        if (started) outcome.logging = true;
        else steps.print_error(logging_failure_message(*dir, started.error()));
    }

    // 2. The start line (the description runs a system query, so only when it is logged).
    if (outcome.logging && logging::enabled(logging::Level::Info, logging::target_of("app")))
        steps.log_info(start_line(steps.os_description()));

    // 3. Updater: stays disabled (and says so in the log) while the built-in key is blank.
    if (steps.start_updater) steps.start_updater();

    // 4. Configuration.
    auto config = steps.read_config();
    if (!config) return util::err(SetupFailure{config.error()});
    const bool device_id_stored = *config;

    // 5. Sync worker, then 6. the file watcher.
    bool background = false;
    for (const auto* start : {&steps.start_sync_worker, &steps.start_file_watcher}) {
        if (!*start) continue;
        if (auto started = (*start)(); !started) return util::err(SetupFailure{started.error(), background});
        background = true;
    }
    // 7. Links of this launch, each to handle_pairing_return.
    if (steps.open_launch_links) steps.open_launch_links(args);
    // 8. Later links come with later launches (on_second_instance); the desktop learns that our
    //    scheme's links go to this program.
    if (steps.register_deep_links) steps.register_deep_links();
    // 9. The tray.
    if (steps.build_tray) {
        if (auto built = steps.build_tray(); !built) return util::err(SetupFailure{built.error(), background});
    }

    // 10. The window. The program is never invisible: without a tray on this desktop a hidden
    //     start shows the window after all.
    bool show = show_window_at_start(args, device_id_stored, steps.token_stored);
    if (!show && steps.tray_host_present && !steps.tray_host_present()) {
        show = true;
        if (outcome.logging && steps.log_info) steps.log_info(NO_TRAY_LINE);
    }
    if (show) {
        outcome.show_window = true;
        show_main_window();
    }
    return outcome;
}

void on_second_instance(const std::vector<std::string>& args, const std::string&) {
    // A launch that carries links of our scheme is their delivery: only a matching link brings
    // the window forward.
    if (auto links = links_in(args); !links.empty()) {
        on_open_url(links);
        return;
    }
    if (second_launch_shows_window(args)) show_main_window();
}

void on_focus_gained() { scheduler::SCHEDULER.request_poll(true); }

// ---- Command bridge -------------------------------------------------------------------------

namespace {
// The command handler, handed in by the program's entry (the one place that knows every layer).
std::function<bool(Call&)>& dispatcher() {
    static auto* d = new std::function<bool(Call&)>();  // immortal
    return *d;
}
}  // namespace

void install_dispatcher(std::function<bool(Call&)> handler) { dispatcher() = std::move(handler); }

bool dispatch(Call& call) {
    const auto& d = dispatcher();
    return d ? d(call) : false;
}

std::string command_not_found(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

TaskPool::TaskPool(std::size_t ceiling, std::chrono::milliseconds idle_for)
    : ceiling_(ceiling), idle_for_(idle_for) {}

void TaskPool::push(std::function<void()> task) {
    bool grow = false;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // Every idle thread may already be promised to an earlier task still in the queue.
        if (idle_ < tasks_.size() && threads_ < ceiling_) {
            ++threads_;
            grow = true;
        }
    }
    if (grow) {
        try {
            util::start_detached([this] { work(); });
        } catch (const std::system_error& e) {
            // The task stays queued for a thread that exists or a later start.
            {
                std::lock_guard lock(mutex_);
                --threads_;
            }
            logging::error("app", fmt::format("Could not start a command thread: {}", e.what()));
        }
    }
    ready_.notify_one();
}

TaskPoolStatus TaskPool::status() {
    std::lock_guard lock(mutex_);
    return {threads_, idle_, tasks_.size()};
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool got = ready_.wait_for(lock, idle_for_, [this] { return !tasks_.empty(); });
        --idle_;
        if (!got) {
            // Decided under the lock a push takes, so no pushed task counts on this thread.
            --threads_;
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::cerr << "A command task failed: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "A command task failed." << std::endl;
        }
        task = nullptr;  // its captures go before the thread counts as idle
        lock.lock();
    }
}

void run_task(std::function<void()> task) {
    static auto* pool = new TaskPool(TASK_THREADS_CEILING, TASK_THREAD_IDLE);  // immortal
    pool->push(std::move(task));
}

// ---- Ending ---------------------------------------------------------------------------------

void exit_process(int status) {
    // Log records are written straight to the file, so only the standard streams need a flush.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

namespace {
struct Start {
    std::vector<std::string> args;
    std::filesystem::path program;  // the program file as found at start
};
Start& start_state() {
    static auto* start = new Start();
    return *start;
}
}  // namespace

void remember_arguments(std::vector<std::string> args) {
    start_state() = Start{std::move(args), platform::running_program()};
}

std::filesystem::path program_file() { return start_state().program; }

std::string restart() {
    std::fflush(stdout);
    std::fflush(stderr);
    // The file found at start, not the image running now: after an update that is the new program.
    auto done = platform::exec_self(start_state().program, start_state().args);
    return done ? std::string() : done.error();
}

}  // namespace app
