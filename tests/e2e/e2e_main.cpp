// cindral-desktop-e2e: the real shell serving the bridge check page, with a dispatcher that
// knows three test commands and prints what the page reports on standard output.
#include <cstdio>
#include <string>

#include "app/app.h"
#include "app/embedded.h"
#include "shell/run.h"

namespace embedded {
Table e2e_page_files();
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
        .page = embedded::e2e_page_files(),
        .dispatch = dispatch,
        .steps = app::production_steps(),
        .console_to_stdout = true,
    });
}
