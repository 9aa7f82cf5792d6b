// The install: the sync gate, the streamed download with progress events, the signature check,
// the replacement of the program file and the restart in place.
#include <fmt/format.h>

#include "app/app.h"
#include "app/updater.h"
#include "app/updater_http.h"
#include "platform/replace_file.h"
#include "store/logging.h"
#include "sync/gate.h"

namespace updater {

namespace {

void log_line(logging::Level level, std::string_view text) {
    logging::log_target(level, logging::target_of("updater"), text);
}

std::string install_failure(std::string_view reason) {
    return fmt::format("The update could not be installed: {}", reason);
}

// Tries the gate every pause until the deadline.
std::optional<sync_engine::SyncGate> wait_for_gate(const Environment& env) {
    const auto deadline = env.now() + env.limits.gate_wait;
    for (;;) {
        if (auto gate = sync_engine::SyncGate::try_take()) return gate;
        if (env.now() >= deadline) return std::nullopt;
        env.sleep(env.limits.gate_pause);
    }
}

// Downloads the package into `file`, announcing each piece. The failure text is the reason only.
util::Status<std::string> download(const Update& update, const Environment& env, platform::ReplacementFile& file) {
    ProgressPayload progress;
    http::Get get;
    get.url = update.url;
    get.accept = "application/octet-stream";
    get.total = env.limits.download_timeout;
    get.connect = env.limits.connect_timeout;
    get.low_speed_bytes = env.limits.low_speed_bytes;
    get.low_speed_time = env.limits.low_speed_time;
    get.on_head = [&](const http::Head& head) -> util::Status<std::string> {
        if (head.status < 200 || head.status >= 300)
            return util::err(fmt::format("`Download request failed with status: {}`", http::status_text(head.status)));
        if (head.content_length && *head.content_length > env.limits.max_package)
            return util::err(std::string("The update package is larger than the supported size."));
        progress.total = head.content_length;
        return {};
    };
    get.on_piece = [&](std::string_view piece) -> util::Status<std::string> {
        progress.downloaded += piece.size();
        if (progress.downloaded > env.limits.max_package)
            return util::err(std::string("The update package is larger than the supported size."));
        app::emit("update-progress", progress.to_json());
        return file.write(piece);
    };
    auto head = http::get(get);
    if (!head) return util::err(head.error());
    return {};
}

}  // namespace

std::optional<std::string> install_inner(const Update& update) {
    const Environment& env = environment();
    auto gate = wait_for_gate(env);
    if (!gate) return std::string(SYNC_STILL_RUNNING);
    log_line(logging::Level::Info, fmt::format("Installing update {}.", update.version));

    auto key = parse_public_key(env.public_key);
    if (!key) return install_failure(key.error());
    // The temporary file sits beside the program, so the final rename cannot cross file systems;
    // it is removed on every failure when `file` goes out of scope.
    auto file = platform::ReplacementFile::create(env.program_file());
    if (!file) return install_failure(file.error());
    if (auto done = download(update, env, *file); !done) return install_failure(done.error());
    log_line(logging::Level::Info, "Update downloaded; installing.");
    if (auto verified = verify_file(file->fd(), file->size(), update.signature, *key); !verified)
        return install_failure(verified.error());
    if (auto replaced = file->commit(); !replaced) return install_failure(replaced.error());
    log_line(logging::Level::Info, "Update installed; restarting.");

    // The gate stays taken through the exec, so no sync starts that the restart would cut off.
    auto failed = env.restart();
    if (!failed) {
        gate->keep();
        return std::nullopt;
    }
    return fmt::format("The update was installed, but Cindral could not restart: {}. Quit and open it again.",
                       *failed);
}

util::Status<std::string> install() {
    Update update;
    {
        std::lock_guard lock(STATE.lock);
        State& s = STATE.state;
        if (!s.enabled) return util::err(std::string(NOT_ENABLED));
        if (s.installing) return util::err(std::string(ALREADY_INSTALLING));
        if (!s.update) return util::err(std::string(NOTHING_TO_INSTALL));
        update = *s.update;
        s.installing = true;
        s.error.reset();
    }
    announce();

    std::optional<std::string> failure;
    try {
        failure = install_inner(update);
    } catch (const std::exception& e) {
        failure = install_failure(e.what());
    }
    if (!failure) return {};  // restarted (only a test's stand-in comes back)

    {
        std::lock_guard lock(STATE.lock);
        STATE.state.installing = false;
        log_line(logging::Level::Error, fmt::format("Update install failed: {}", *failure));
        STATE.state.error = *failure;
    }
    announce();
    return util::err(std::move(*failure));
}

}  // namespace updater
