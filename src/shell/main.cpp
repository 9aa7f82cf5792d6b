// cindral-desktop: the program's entry.
#include "app/app.h"
#include "app/embedded.h"
#include "app/updater.h"
#include "commands/frame.h"
#include "commands/update_commands.h"
#include "shell/run.h"

int main(int argc, char** argv) {
    app::install_dispatcher(commands::dispatch);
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
