/*
 * Answers the two support commands, which both start from log_folder: it asks a replaceable
 * function first and the platform second. That function is shared state behind a mutex, while the
 * launch-at-login value for the report comes from the common services.
 */
#include "commands/log_commands.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/diagnostics_report.h"
#include "commands/graphics_commands.h"
#include "platform/folders.h"

namespace commands {

namespace {

using Folder = std::function<std::optional<std::filesystem::path>()>;

std::mutex& folder_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
Folder& installed_folder() {
    static auto* f = new Folder();
    return *f;
}

}  // namespace

void use_log_folder(Folder folder) {
    std::lock_guard lock(folder_mutex());
    installed_folder() = std::move(folder);
}

std::optional<std::filesystem::path> log_folder() {
    // Copied under the lock and called after its release, so a slow function blocks nobody and may
    // itself call use_log_folder without a deadlock.
    Folder folder;
    {
        std::lock_guard lock(folder_mutex());
        folder = installed_folder();
    }
    if (folder) return folder();
    auto dir = platform::logs_dir();
    // The platform's error text is dropped here; open_logs_folder answers with NO_LOG_FOLDER
    // instead.
    if (!dir) return std::nullopt;
    return std::move(dir).value();
}

util::Result<Outcome> diagnostics_text() {
    auto s = services();
    std::optional<bool> login;
    // Without an installed query `login` stays empty, which keeps "not known" apart from false.
    if (s->launch_at_login_enabled) login = s->launch_at_login_enabled();
    auto report = diagnostics::collect(log_folder(), login);
    if (!report) return util::err(report.error());
    return Outcome{json_text(*report), {}};
}

util::Result<Outcome> open_logs_folder() {
    auto folder = log_folder();
    if (!folder) return util::err(std::string(NO_LOG_FOLDER));
    if (auto opened = create_and_open(*folder, "Could not create the log folder: ", "Could not open the log folder: ");
        !opened)
        return util::err(opened.error());
    return Outcome{"null", {}};
}

}  // namespace commands
