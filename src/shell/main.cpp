// cindral-desktop: the program's entry.
#include "app/app.h"
#include "app/embedded.h"
#include "app/updater.h"
#include "commands/frame.h"
#include "commands/update_commands.h"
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
    // The update commands and the report reach the updater through their port.
    commands::install_updater_port({
        [] { return updater::status().to_json(); },
        [] { return updater::check().to_json(); },
        [] { return updater::install(); },
        [] {
            auto s = updater::status();
            std::optional<std::string> version;
            if (s.available) version = s.available->version;
            return diagnostics::UpdateSummary{s.enabled, version, s.last_checked_at, s.error};
        },
    });
    shell::run(argc, argv, {
        .page = embedded::ui_files(),
        .dispatch = [](app::Call& call) { return app::dispatch(call); },
        .steps = app::production_steps(),
    });
}
