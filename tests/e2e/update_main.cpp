// cindral-desktop-update-e2e: the real program (page, commands, setup) built for the update test.
// Test-only differences, both from the environment of the test:
//  - CINDRAL_E2E_UPDATER_KEY: the updater's signing key (the shipped program's key is compiled in);
//  - CINDRAL_E2E_INSTALL=1: once set up, send the page's own commands "check_for_updates" and then
//    "install_update" ("Install and restart") through the command handler the window's bridge
//    uses; the restarted program finds CINDRAL_E2E_INSTALL=done and leaves it.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <cstring>

#include "app/app.h"
#include "app/embedded.h"
#include "app/updater.h"
#include "commands/frame.h"
#include "shell/run.h"

int main(int argc, char** argv) {
    app::install_dispatcher(commands::dispatch);
    auto steps = app::production_steps();
    steps.start_updater = [] {
        auto env = updater::production_environment();
        if (const char* key = std::getenv("CINDRAL_E2E_UPDATER_KEY")) env.public_key = key;
        updater::use_environment(std::move(env));
        updater::init();
        const char* install = std::getenv("CINDRAL_E2E_INSTALL");
        if (!install || std::strcmp(install, "1") != 0) return;
        ::setenv("CINDRAL_E2E_INSTALL", "done", 1);
        auto send = [](std::string command, std::function<void(std::string)> then) {
            auto* call = new app::Call{std::move(command), "{}", std::move(then),
                                       [](std::string sentence) { std::fprintf(stderr, "%s\n", sentence.c_str()); }};
            if (!app::dispatch(*call)) std::fprintf(stderr, "Command %s not found\n", call->command.c_str());
        };
        send("check_for_updates", [send](std::string) { send("install_update", [](std::string) {}); });
    };
    shell::run(argc, argv, {
        .page = embedded::ui_files(),
        .dispatch = [](app::Call& call) { return app::dispatch(call); },
        .steps = std::move(steps),
    });
}
