/*
 * Turns a command name and a JSON argument text into one answer. dispatch looks the name up in a
 * static table and hands a task to the pool; in that task execute reads the arguments with
 * read_args, calls the row's handler and then performs the effects it handed back, after which the
 * task resolves or rejects the call. The services that perform reaches are shared by all threads
 * behind a mutex and handed out as a shared_ptr, so a replacement leaves a set already in use
 * alive. Each row's argument list must name the keys its lambda asks for, with matching types.
 */
#include "commands/frame.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/call_args.h"
#include "commands/font_commands.h"
#include "commands/graphics_commands.h"
#include "commands/log_commands.h"
#include "commands/update_commands.h"
#include "commands/pairing_commands.h"
#include "commands/snapshot.h"
#include "commands/sync_commands.h"
#include "store/logging.h"

namespace commands {

std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string unexpected_failure(std::string_view command, std::string_view what) {
    return fmt::format("The command {} stopped unexpectedly: {}", command, what);
}

// Checks the form only and changes nothing: upper and lower case both pass, so two accepted texts
// can differ and still spell the same hash.
bool valid_sha256(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        // Written as plain ranges because std::isxdigit must not be given a negative char, which a
        // byte above 127 can be.
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// ---- services -------------------------------------------------------------------------------

namespace {
// Allocated once and never deleted, so a pool thread still running while the process exits does
// not meet a destroyed mutex.
std::mutex& services_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
// Hold services_mutex for as long as the returned reference is used. The pointer is null until the
// first install_services or services call.
std::shared_ptr<const Services>& installed_services() {
    static auto* s = new std::shared_ptr<const Services>();
    return *s;
}
}  // namespace

void install_services(Services s) {
    // Built before the lock is taken, so the lock covers only the exchange of the pointer.
    auto next = std::make_shared<const Services>(std::move(s));
    std::lock_guard lock(services_mutex());
    installed_services() = std::move(next);
}

std::shared_ptr<const Services> services() {
    std::lock_guard lock(services_mutex());
    auto& s = installed_services();
    // Made on first use and under the lock, so two threads arriving together get the same set. The
    // mutex is not recursive: production_services must not call services itself.
    if (!s) s = std::make_shared<const Services>(production_services());
    return s;
}

// ---- arguments ------------------------------------------------------------------------------

namespace {

// What a JSON value is, in the words of the argument reader: `boolean `true``, `string "x"`, ...
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case nlohmann::json::value_t::number_integer:
        // dump prints the digits of signed and unsigned numbers alike, so no C++ integer type has
        // to be chosen here.
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::string:
            return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "unknown value";
    }
}

// An optional string is also described as "a string", since its null has been accepted before a
// type is compared.
std::string_view expected(ArgType type) { return type == ArgType::Boolean ? "a boolean" : "a string"; }

}  // namespace

// For set_font_favorite with {"sha256":"ab","favorite":1}, sha256 is stored as text, then favorite
// ends the read with "invalid type: integer `1`, expected a boolean". Only types are compared
// here; whether "ab" is a usable hash is left to the handler.
util::Result<Args> read_args(std::string_view command, const std::vector<ArgSpec>& specs, std::string_view args_json) {
    nlohmann::json object = nlohmann::json::object();
    // The false turns parse exceptions off: broken text yields a discarded value, which is not an
    // object, so `object` stays empty. A command without arguments then still runs, while one with
    // a required key reports it missing.
    if (auto parsed = nlohmann::json::parse(args_json, nullptr, false); parsed.is_object()) object = std::move(parsed);

    Args args;
    for (const ArgSpec& spec : specs) {
        auto it = object.find(std::string(spec.key));
        // Absent and null mean the same for an optional key. A null for a required key goes on to
        // the type check and fails there as "invalid type: null, expected a string".
        if (spec.type == ArgType::OptionalString) {
            if (it == object.end() || it->is_null()) {
                args.values_[std::string(spec.key)] = std::monostate{};
                continue;
            }
        } else if (it == object.end()) {
            return util::err(app::invalid_args(spec.key, command,
                                               fmt::format("command {} missing required key {}", command, spec.key)));
        }
        // Nothing is converted: the string "true" or the number 1 is not taken as a boolean.
        const bool fits = spec.type == ArgType::Boolean ? it->is_boolean() : it->is_string();
        if (!fits)
            return util::err(app::invalid_args(
                spec.key, command, fmt::format("invalid type: {}, expected {}", describe(*it), expected(spec.type))));
        if (spec.type == ArgType::Boolean) args.values_[std::string(spec.key)] = it->get<bool>();
        else args.values_[std::string(spec.key)] = it->get<std::string>();
    }
    return args;
}

// The key must be one the row declares as Boolean: the lookup is dereferenced without a test for
// absence, and std::get throws on another type.
bool Args::flag(std::string_view key) const { return std::get<bool>(values_.find(key)->second); }

// Same precondition as flag, for a String key. The reference points into this Args, which execute
// keeps alive until the handler has returned.
const std::string& Args::text(std::string_view key) const { return std::get<std::string>(values_.find(key)->second); }

std::optional<std::string> Args::optional_text(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end() || std::holds_alternative<std::monostate>(it->second)) return std::nullopt;
    return std::get<std::string>(it->second);
}

// ---- the table ------------------------------------------------------------------------------

const std::vector<Command>& table() {
    using A = ArgType;
    // Built on the first call and never freed, so a pointer to a row stays valid for the whole
    // process; the tasks started by dispatch depend on that.
    static const auto* rows = new std::vector<Command>{
        {"app_snapshot", {}, [](const Args&) { return app_snapshot(); }},
        {"start_pairing", {}, [](const Args&) { return start_pairing(); }},
        {"poll_pairing", {}, [](const Args&) { return poll_pairing(); }},
        {"open_url", {{"url", A::String}}, [](const Args& a) { return open_url(a.text("url")); }},
        {"sync_now", {}, [](const Args&) { return sync_now(); }},
        {"update_preferences", {{"autoSync", A::Boolean}},
         [](const Args& a) { return update_preferences(a.flag("autoSync")); }},
        {"set_launch_at_login", {{"enabled", A::Boolean}},
         [](const Args& a) { return set_launch_at_login(a.flag("enabled")); }},
        {"set_font_sync_selection", {{"sha256", A::String}, {"selected", A::Boolean}},
         [](const Args& a) { return set_font_sync_selection(a.text("sha256"), a.flag("selected")); }},
        {"set_sync_all_fonts", {{"enabled", A::Boolean}},
         [](const Args& a) { return set_sync_all_fonts(a.flag("enabled")); }},
        {"set_font_favorite", {{"sha256", A::String}, {"favorite", A::Boolean}},
         [](const Args& a) { return set_font_favorite(a.text("sha256"), a.flag("favorite")); }},
        {"remove_font_from_catalog", {{"sha256", A::String}},
         [](const Args& a) { return remove_font_from_catalog(a.text("sha256")); }},
        {"set_graphics_sync", {{"enabled", A::Boolean}},
         [](const Args& a) { return set_graphics_sync(a.flag("enabled")); }},
        {"restore_skipped_graphics", {}, [](const Args&) { return restore_skipped_graphics(); }},
        {"open_graphics_folder", {}, [](const Args&) { return open_graphics_folder(); }},
        {"list_graphics", {}, [](const Args&) { return list_graphics(); }},
        {"graphic_preview", {{"path", A::String}}, [](const Args& a) { return graphic_preview(a.text("path")); }},
        {"open_graphic", {{"path", A::String}}, [](const Args& a) { return open_graphic(a.text("path")); }},
        {"reveal_graphic", {{"path", A::String}}, [](const Args& a) { return reveal_graphic(a.text("path")); }},
        {"open_removed_graphics", {}, [](const Args&) { return open_removed_graphics(); }},
        {"set_projects_sync", {{"enabled", A::Boolean}},
         [](const Args& a) { return set_projects_sync(a.flag("enabled")); }},
        {"list_projects", {}, [](const Args&) { return list_projects(); }},
        {"open_projects_folder", {{"id", A::OptionalString}},
         [](const Args& a) { return open_projects_folder(a.optional_text("id")); }},
        {"open_removed_projects", {}, [](const Args&) { return open_removed_projects(); }},
        {"rename_device", {{"name", A::String}}, [](const Args& a) { return rename_device(a.text("name")); }},
        {"resume_sync", {}, [](const Args&) { return resume_sync(); }},
        {"diagnostics_text", {}, [](const Args&) { return diagnostics_text(); }},
        {"open_logs_folder", {}, [](const Args&) { return open_logs_folder(); }},
        {"update_status", {}, [](const Args&) { return update_status(); }},
        {"check_for_updates", {}, [](const Args&) { return check_for_updates(); }},
        {"install_update", {}, [](const Args&) { return install_update(); }},
        {"disconnect", {}, [](const Args&) { return disconnect(); }},
    };
    return *rows;
}

// The scan stops at the first match, so a second row with the same name would not be reached.
const Command* find(std::string_view name) {
    for (const Command& c : table())
        if (c.name == name) return &c;
    return nullptr;
}

// ---- the frame ------------------------------------------------------------------------------

namespace {

void perform(Effect effect) {
    // The local shared_ptr keeps the set alive while the effect runs, even if install_services
    // replaces it meanwhile. Each function is tested before its call because an empty
    // std::function throws.
    auto services_now = services();
    const Services& s = *services_now;
    switch (effect) {
        case Effect::Announce: if (s.announce) s.announce(); break;
        case Effect::SyncManual: if (s.request_sync) s.request_sync(SyncKind::Manual); break;
        case Effect::SyncWatcher: if (s.request_sync) s.request_sync(SyncKind::Watcher); break;
        case Effect::FeedPoll: if (s.request_poll) s.request_poll(); break;
        case Effect::DefaultLaunchAtLogin:
            if (s.apply_default_launch_at_login) s.apply_default_launch_at_login();
            break;
    }
}

}  // namespace

Answer execute(const Command& command, std::string_view args_json) {
    auto args = read_args(command.name, command.args, args_json);
    // Bad arguments end the call before the handler has run, so nothing has been changed yet.
    if (!args) return {false, args.error()};

    // Only a starting value: the handler's result or one of the catch blocks replaces it.
    util::Result<Outcome> outcome = util::err(std::string());
    try {
        outcome = command.handler(*args);
    } catch (const std::exception& e) {
        outcome = util::err(unexpected_failure(command.name, e.what()));
        // Exceptions are logged as well as answered; an error the handler returns itself goes to
        // the page without a log line here.
        logging::error("commands", outcome.error());
    } catch (...) {
        outcome = util::err(unexpected_failure(command.name, "unknown error"));
        logging::error("commands", outcome.error());
    }
    // The effects travel inside the successful Outcome, so a failed command has none to perform.
    if (!outcome) return {false, outcome.error()};
    // Effects run after success, in order; one that fails is logged and the rest still run.
    for (Effect effect : outcome->effects) {
        // The command's work is already done at this point, so a failing effect does not turn the
        // answer into a rejection.
        try {
            perform(effect);
        } catch (const std::exception& e) {
            logging::warn("commands", fmt::format("A follow-up of {} failed: {}", command.name, e.what()));
        } catch (...) {
            logging::warn("commands", fmt::format("A follow-up of {} failed.", command.name));
        }
    }
    return {true, std::move(outcome->result_json)};
}

bool dispatch(app::Call& call) {
    const Command* command = find(call.command);
    if (!command) return false;
    // The call is copied because the task may run after dispatch has returned and the caller's
    // object is gone; the row needs only its pointer.
    auto task = [command, call = call] {
        Answer answer = execute(*command, call.args_json);
        try {
            if (answer.ok) call.resolve(std::move(answer.text));
            else call.reject(std::move(answer.text));
        } catch (const std::exception& e) {
            // The answer was the only way to reach the page, so a failed delivery can only be
            // logged.
            logging::error("commands", fmt::format("The answer of {} could not be delivered: {}", command->name, e.what()));
        }
    };
    // The pool starts a thread when none is free, so a command that waits for a sync run or an
    // update holds up no other.
    app::run_task(std::move(task));
    return true;
}

}  // namespace commands
