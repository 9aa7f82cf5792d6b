// cindral-desktop: the program's entry.
#include "app/app.h"
#include "app/embedded.h"
#include "commands/frame.h"
#include "library/graphics.h"
#include "library/projects.h"
#include "shell/run.h"

int main(int argc, char** argv) {
    app::install_dispatcher(commands::dispatch);
    {
        // The saved-projects run, reached by the sync run below it.
        auto runs = sync_engine::installed_library_runs();
        runs.sync_projects = projects::sync_projects;
        // The graphics run likewise.
        runs.sync_graphics = graphics::sync_graphics;
        sync_engine::install_library_runs(std::move(runs));
    }
    shell::run(argc, argv, {
        .page = embedded::ui_files(),
        .dispatch = [](app::Call& call) { return app::dispatch(call); },
        .steps = app::production_steps(),
    });
}
