// cindral-desktop: the program's entry.
#include "app/app.h"
#include "app/embedded.h"
#include "commands/frame.h"
#include "shell/run.h"

// Registers the command dispatcher first, because shell::run never returns and the page's calls
// reach app::dispatch from inside it.
int main(int argc, char** argv) {
    app::install_dispatcher(commands::dispatch);
    shell::run(argc, argv, {
        .page = embedded::ui_files(),
        .dispatch = [](app::Call& call) { return app::dispatch(call); },
        .steps = app::production_steps(),
    });
}
