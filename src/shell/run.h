#pragma once
// The program's run: single instance, the window, the setup hook, the event loop.
#include "app/app.h"
#include "app/embedded.h"
#include "shell/bridge.h"

namespace shell {

struct RunOptions {
    embedded::Table page;  // the files served under our scheme
    Dispatcher dispatch;   // the command handler
    app::SetupSteps steps;
    bool console_to_stdout = false;  // the page's console messages on standard output (tests)
};

// Does not return: the process ends through app::exit_process.
[[noreturn]] void run(int argc, char** argv, RunOptions options);

}  // namespace shell
