// cindral-desktop-refused-watcher: the real program (page, commands, setup) but for one thing:
// the system refuses the file watcher's thread, which comes right after the sync worker's. No
// condition from outside refuses that one thread and spares the worker's and the toolkit's, so
// the test program asks the thread seam for it.
#include "app/app.h"
#include "app/embedded.h"
#include "commands/frame.h"
#include "shell/run.h"
#include "util/threads.h"

int main(int argc, char** argv) {
    app::install_dispatcher(commands::dispatch);
    auto steps = app::production_steps();
    steps.start_file_watcher = [start = steps.start_file_watcher] {
        util::test_hooks::fail_thread_starts(1);
        return start();
    };
    shell::run(argc, argv, {
        .page = embedded::ui_files(),
        .dispatch = [](app::Call& call) { return app::dispatch(call); },
        .steps = std::move(steps),
    });
}
