#include "commands/graphics_commands.h"

#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "library/graphics.h"
#include "library/projects.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "store/config.h"
#include "util/os_error.h"
#include "util/paths.h"

namespace commands {

namespace {

namespace fs = std::filesystem;

util::Result<Outcome> answer_null(const util::Status<>& done) {
    if (!done) return util::err(done.error());
    return Outcome{"null", {}};
}

// One switch of config.json; saved only when it changes (mutate_config compares).
util::Result<Outcome> set_switch(bool config::AppConfig::*field, bool enabled) {
    auto saved = config::mutate_config([&](config::AppConfig& c) { c.*field = enabled; });
    if (!saved) return util::err(saved.error());
    Outcome outcome{enabled ? "true" : "false", {Effect::Announce}};
    if (enabled) outcome.effects.push_back(Effect::SyncManual);
    return outcome;
}

// A holding folder of the data folder, created and opened.
util::Result<Outcome> open_holding(std::string_view name) {
    auto data = config::app_data_dir();
    if (!data) return util::err(data.error());
    return answer_null(create_and_open(*data / std::string(name), fmt::format("Could not create the {} folder: ", name),
                                       fmt::format("Could not open the {} folder: ", name)));
}

}  // namespace

util::Status<> create_and_open(const fs::path& folder, std::string_view create_failure, std::string_view open_failure) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories reports an existing folder reached through a link as no error, and a
    // regular file in the way as an error; either way the answer is the system's own.
    if (ec) return util::err(fmt::format("{}{}", create_failure, util::os_error_text(ec)));
    if (auto opened = platform::open_path(folder); !opened)
        return util::err(fmt::format("{}{}", open_failure, opened.error()));
    return {};
}

util::Status<> reveal_in_file_manager(const fs::path& file) {
    if (auto shown = platform::reveal(file); !shown)
        return util::err(fmt::format("Could not show the graphic: {}", shown.error()));
    return {};
}

// ---- graphics -------------------------------------------------------------------------------

util::Result<Outcome> set_graphics_sync(bool enabled) { return set_switch(&config::AppConfig::sync_graphics, enabled); }

util::Result<Outcome> restore_skipped_graphics() {
    // The ids go on as restored: a stop may have left one still tracked as deleted here, which
    // the next graphics run then forgets and downloads instead of skipping it again.
    auto cleared = config::mutate_config([](config::AppConfig& c) {
        std::set<std::string> ids = std::exchange(c.skipped_graphic_ids, {});
        c.restored_graphic_ids.insert(ids.begin(), ids.end());
        return static_cast<std::uint64_t>(ids.size());
    });
    if (!cleared) return util::err(cleared.error());
    // Announced and synced also when nothing was skipped: the page asked for a fresh look.
    return Outcome{std::to_string(*cleared), {Effect::Announce, Effect::SyncManual}};
}

util::Result<Outcome> open_graphics_folder() {
    auto dir = platform::graphics_dir();
    if (!dir) return util::err(dir.error());
    return answer_null(create_and_open(*dir, "Could not create the graphics folder: ", "Could not open the graphics folder: "));
}

util::Result<Outcome> list_graphics() {
    auto dir = platform::graphics_dir();
    if (!dir) return util::err(dir.error());
    auto rows = graphics::list_graphics(*dir);
    if (!rows) return util::err(rows.error());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : *rows) list.push_back(graphics::to_json(row));
    return Outcome{json_text(list), {}};
}

util::Result<Outcome> graphic_preview(const std::string& path) {
    auto dir = platform::graphics_dir();
    if (!dir) return util::err(dir.error());
    auto text = graphics::graphic_preview(*dir, path);
    if (!text) return util::err(text.error());
    if (!*text) return Outcome{"null", {}};
    return Outcome{json_text(**text), {}};
}

util::Result<Outcome> open_graphic(const std::string& path) {
    auto dir = platform::graphics_dir();
    if (!dir) return util::err(dir.error());
    auto file = graphics::graphic_file(*dir, path);
    if (!file) return util::err(file.error());
    // The resolved file reaches the opener as one file: URI; an .svg opens in its default
    // application, which is what the user asked for.
    if (auto opened = platform::open_path(*file); !opened)
        return util::err(fmt::format("Could not open the graphic: {}", opened.error()));
    return Outcome{"null", {}};
}

util::Result<Outcome> reveal_graphic(const std::string& path) {
    auto dir = platform::graphics_dir();
    if (!dir) return util::err(dir.error());
    auto file = graphics::graphic_file(*dir, path);
    if (!file) return util::err(file.error());
    return answer_null(reveal_in_file_manager(*file));
}

util::Result<Outcome> open_removed_graphics() { return open_holding(graphics::HOLDING_FOLDER); }

// ---- saved projects -------------------------------------------------------------------------

util::Result<Outcome> set_projects_sync(bool enabled) { return set_switch(&config::AppConfig::sync_projects, enabled); }

util::Result<Outcome> list_projects() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // An unreadable state file shows as no projects rather than an error toast.
    if (auto state = projects::load_state(); state)
        for (const auto& view : projects::project_views(state->projects)) list.push_back(projects::to_json(view));
    return Outcome{json_text(list), {}};
}

util::Result<Outcome> open_projects_folder(const std::optional<std::string>& id) {
    auto dir = platform::projects_dir();
    if (!dir) return util::err(dir.error());
    fs::path target = *dir;
    if (id) {
        auto folder = projects::project_folder(*dir, *id);
        if (!folder) return util::err(folder.error());
        // The stored name is one safe component; it must also not be a link leading elsewhere.
        if (!util::contained_child(*dir, folder->filename().string()))
            return util::err(std::string(projects::NOT_HERE));
        target = std::move(folder).value();
    }
    return answer_null(create_and_open(target, "Could not create the projects folder: ", "Could not open the folder: "));
}

util::Result<Outcome> open_removed_projects() { return open_holding(projects::HOLDING_FOLDER); }

}  // namespace commands
