// The commands' services in the running program: the scheduler, the window and the login item.
#include "app/launch_at_login.h"
#include "commands/frame.h"
#include "commands/sync_commands.h"

namespace commands {

Services production_services() {
    Services s;
    s.announce = [] { app::emit("state-changed", "null"); };
    s.request_sync = [](SyncKind) {};
    s.request_poll = [] {};
    s.request_sync_and_wait = [] {
        return std::function<util::Result<std::string>()>(
            [] { return util::Result<std::string>(util::err(std::string(WORKER_STOPPED))); });
    };
    s.launch_at_login_enabled = [] { return app::launch_at_login_enabled(); };
    s.set_launch_at_login = [](bool enabled) { return app::set_launch_at_login(enabled); };
    s.apply_default_launch_at_login = [] { app::apply_default_launch_at_login(); };
    return s;
}

}  // namespace commands
