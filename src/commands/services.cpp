// The commands' services in the running program: the scheduler, the window and the login item.
#include <memory>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/launch_at_login.h"
#include "app/scheduler.h"
#include "commands/frame.h"
#include "commands/sync_commands.h"

namespace commands {

namespace {

sync_engine::SyncTrigger trigger_of(SyncKind kind) {
    return kind == SyncKind::Manual ? sync_engine::SyncTrigger::Manual : sync_engine::SyncTrigger::Watcher;
}

// Waits for the run that serves a registered request: its report as JSON or its message.
util::Result<std::string> await_run(scheduler::ReplyReceiver& receiver) {
    auto result = receiver.recv();
    if (!result) return util::err(std::string(WORKER_STOPPED));
    if (!*result) return util::err(result->error().message);
    return json_text(sync_engine::to_json(result->value()));
}

}  // namespace

Services production_services() {
    Services s;
    s.announce = [] { app::announce(); };
    s.request_sync = [](SyncKind kind) { scheduler::SCHEDULER.request_sync(trigger_of(kind)); };
    s.request_poll = [] { scheduler::SCHEDULER.request_poll(false); };
    s.request_sync_and_wait = [] {
        auto receiver = std::make_shared<scheduler::ReplyReceiver>(
            scheduler::SCHEDULER.request_sync_and_wait(sync_engine::SyncTrigger::Manual));
        return std::function<util::Result<std::string>()>([receiver] { return await_run(*receiver); });
    };
    s.launch_at_login_enabled = [] { return app::launch_at_login_enabled(); };
    s.set_launch_at_login = [](bool enabled) { return app::set_launch_at_login(enabled); };
    s.apply_default_launch_at_login = [] { app::apply_default_launch_at_login(); };
    return s;
}

}  // namespace commands
