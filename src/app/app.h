#pragma once
// Start-up and application wiring: the decisions the window shell acts on, the setup steps in
// their fixed order, the command bridge's calls and the way the process ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace app {

// ---- Decisions ----------------------------------------------------------------------------

// Whether an argument equals "--hidden" exactly (byte for byte; the program path counts too).
bool has_hidden_flag(const std::vector<std::string>& args);

// Whether the window is shown at start: hidden only for "--hidden" on a paired computer
// (a device id stored and a device token in the credential store). The store is asked only
// when the answer depends on it.
bool show_window_at_start(const std::vector<std::string>& args, bool device_id_stored,
                          const std::function<bool()>& token_stored);

// Whether a second launch with these arguments brings the window forward.
bool second_launch_shows_window(const std::vector<std::string>& args);

// Where the single-instance lock and socket live: $XDG_RUNTIME_DIR when it is an absolute
// folder, else the data folder.
util::Result<std::filesystem::path> instance_dir();

// ---- The shell, as the core sees it -------------------------------------------------------

// Operations of the window shell. Each may be called from any thread; the shell carries them
// out on the main thread and never reports a failure.
struct Shell {
    std::function<void()> show_main_window;                           // show, unminimize, focus
    std::function<void(std::string event, std::string payload_json)> emit;  // to the page
};
// Installed once by the shell before setup runs.
void install_shell(Shell shell);

// Brings the window "main" forward; nothing before the shell exists. Any thread.
void show_main_window();
// Sends an event with a JSON payload to the page. Any thread.
void emit(std::string_view event, std::string payload_json);

// Recomputes the tray from the configuration and the sync state. Does nothing until the tray
// installs its refresh. Any thread.
void update_tray();
void install_tray_refresh(std::function<void()> refresh);
// Tells the page and the tray that something they show changed: "state-changed" (null), then a
// tray refresh. Any thread.
void announce();

// ---- Start-up ---------------------------------------------------------------------------------

// The work of each setup step; tests replace entries, production uses `production_steps()`.
struct SetupSteps {
    // Per-user log folder; none skips logging without a message.
    std::function<std::optional<std::filesystem::path>()> log_dir;
    // Starts the log file and the fatal-error hook in that folder.
    std::function<util::Status<std::string>(const std::filesystem::path&)> start_logging;
    std::function<void(const std::string&)> log_info;
    std::function<std::string()> os_description;
    // Reads config.json (creating it with defaults); answers whether a device id is stored.
    std::function<util::Result<bool>()> read_config;
    std::function<bool()> token_stored;
    std::function<void(const std::string&)> print_error;  // standard error
    // Enables the updater and starts its check thread (updater::init). Unset: skipped.
    std::function<void()> start_updater;
    // The sync worker and the file watcher; an error (a thread that could not be started) ends
    // setup. Unset: not started (tests of the other steps).
    std::function<util::Status<std::string>()> start_sync_worker;
    std::function<util::Status<std::string>()> start_file_watcher;
    // Step 7: the links this launch was started with. Step 8: later links arrive through
    // on_second_instance; this makes our scheme's handler known to the desktop (in the
    // background). Step 9: the tray; its error ends setup. Each may be left empty.
    std::function<void(const std::vector<std::string>& args)> open_launch_links;
    std::function<void()> register_deep_links;
    std::function<util::Status<std::string>()> build_tray;
    // Whether the desktop shows tray icons; without them "--hidden" shows the window anyway.
    std::function<bool()> tray_host_present;
};
SetupSteps production_steps();

// What setup decided.
struct SetupOutcome {
    bool logging = false;      // the log file was started
    bool show_window = false;  // the window was brought forward
};

// Why setup failed: the text for `setup_failure_message`, and whether the sync worker had been
// started. Syncs and the watcher then run, so the start ends at once rather than behind a dialog
// that says it failed.
struct SetupFailure {
    std::string text;
    bool background_started = false;
};

// The setup hook: logging, the start line, the updater, config.json, the sync worker and file
// watcher, the links of this launch, the tray, and the window decision. Runs on the main thread
// once the window exists (hidden).
util::Result<SetupOutcome, SetupFailure> setup(const std::vector<std::string>& args, const SetupSteps& steps);

// "Failed to setup app: error encountered during setup hook: {}".
std::string setup_failure_message(std::string_view error);
// Reports a start whose setup failed: the message on standard error and, when logging runs, as a
// "panic: {}" line in the log. Returns the message.
std::string report_setup_failure(std::string_view error);
// Ends a start whose setup failed: reported as above, exit status 101.
[[noreturn]] void fail_setup(std::string_view error);
// "Cindral Desktop failed to start: {}".
std::string start_failure_message(std::string_view error);
// The start-up log line.
std::string start_line(std::string_view os_description);
// What standard error says when the log file cannot be started in `folder`; the start goes on.
std::string logging_failure_message(const std::filesystem::path& folder, std::string_view error);
// What a launch that handed its arguments to the running instance prints on standard output:
// "Cindral Desktop is already running; its window was brought forward." when that launch brings
// the window forward; nothing for a "--hidden" start at login, nor for links, which the running
// instance weighs itself.
std::optional<std::string> handed_over_line(const std::vector<std::string>& args);

// A second launch handed over its arguments; runs on the single-instance thread.
void on_second_instance(const std::vector<std::string>& args, const std::string& working_dir);
// The window gained focus.
void on_focus_gained();

// ---- Command bridge -----------------------------------------------------------------------

// One call from the page. Exactly one of resolve and reject is used, once, from any thread.
struct Call {
    std::string command;
    std::string args_json;  // a JSON object
    std::function<void(std::string result_json)> resolve;
    std::function<void(std::string sentence)> reject;
};

// Installs the command handler (the commands layer sits above this one, so the program's entry
// hands it in). Called once, before the window exists.
void install_dispatcher(std::function<bool(Call&)> handler);
// The command handler: false, having done nothing, when the name is unknown or no handler is
// installed; otherwise it starts the command's task and returns at once.
bool dispatch(Call& call);

// "Command {} not found", with the name as sent.
std::string command_not_found(std::string_view command);

// Runs `task` on the command pool; a task's exception is caught at its frame. The pool starts a
// thread whenever no idle one can take a task at once, so no task waits for another (up to
// TASK_THREADS_CEILING threads, which only a runaway page reaches; beyond it tasks queue), and a
// thread idle for TASK_THREAD_IDLE ends.
void run_task(std::function<void()> task);
inline constexpr std::size_t TASK_THREADS_CEILING = 64;
inline constexpr std::chrono::milliseconds TASK_THREAD_IDLE{30'000};

struct TaskPoolStatus {
    std::size_t threads = 0;
    std::size_t idle = 0;    // waiting for a task
    std::size_t queued = 0;  // tasks no thread took yet
};

// The pool behind run_task. It must outlive its threads (the program's one is never destroyed);
// a thread ends after `idle_for` without a task.
class TaskPool {
public:
    TaskPool(std::size_t ceiling, std::chrono::milliseconds idle_for);
    void push(std::function<void()> task);
    TaskPoolStatus status();

private:
    void work();
    const std::size_t ceiling_;
    const std::chrono::milliseconds idle_for_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// ---- Ending -------------------------------------------------------------------------------

// Flushes the log and standard streams, then ends at once without running destructors, so no
// background thread can meet destroyed process-wide state.
[[noreturn]] void exit_process(int status);

// The program's arguments as it was started (program path first), and the program file, for a
// restart.
void remember_arguments(std::vector<std::string> args);
// Replaces this process with a fresh start of the program file found at start, so a restart
// after an update runs the new program (exec in place: same process, the single-instance lock
// released by the exec itself). Returns the error text only when exec fails.
std::string restart();
// The program file found at start (empty before remember_arguments or when unknown).
std::filesystem::path program_file();

}  // namespace app
