// cindral-desktop-e2e (and cindral-desktop-probe): the real shell serving a test page, with a
// dispatcher that knows three test commands and prints what the page reports on standard output.
#include <cstdio>
#include <string>

#include "app/app.h"
#include "app/embedded.h"
#include "shell/run.h"

// The page this program serves: the bridge check, or (built a second time) the lockdown probe.
#ifndef E2E_PAGE_FILES
#define E2E_PAGE_FILES e2e_page_files
#endif

namespace embedded {
Table E2E_PAGE_FILES();
}

namespace {

bool dispatch(app::Call& call) {
    if (call.command == "e2e_report") {
        app::run_task([call] {
            std::printf("REPORT %s\n", call.args_json.c_str());
            std::fflush(stdout);
            call.resolve("null");
        });
        return true;
    }
    if (call.command == "e2e_echo") {
        app::run_task([call] { call.resolve(call.args_json); });
        return true;
    }
    if (call.command == "e2e_emit") {
        app::run_task([call] {
            // Text that would break out of a script if it were spliced into one.
            app::emit("e2e-event", R"({"text":"');alert(1);//</script>\u2028 \"x\"","n":[1,2]})");
            call.resolve("true");
        });
        return true;
    }
    return app::dispatch(call);
}

}  // namespace

int main(int argc, char** argv) {
    shell::run(argc, argv, {
        .page = embedded::E2E_PAGE_FILES(),
        .dispatch = dispatch,
        .steps = app::production_steps(),
        .console_to_stdout = true,
    });
}
