#pragma once
// The page's commands: the table of names and arguments, and the one frame every command runs
// in. A handler does its work and hands back its result and its follow-up effects as data; the
// frame reads the arguments first, performs the effects only after the work succeeded and in
// their order, and turns every failure, an exception included, into one sentence for the page.
//
// Commands run on the command pool (app::run_task); sync_now, which waits for a whole sync run,
// gets a thread of its own so that it never holds up the others.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app.h"
#include "util/result.h"

namespace commands {

// Consecutive answered pairing polls whose status was retry. Reset by start_pairing; read before
// and stored after each poll_pairing.
inline std::atomic<std::uint32_t> PAIRING_POLL_FAILURES{0};

// ---- what a command hands back --------------------------------------------------------------

// Follow-up effects, performed by the frame after success, in the order given.
enum class Effect {
    Announce,                    // "state-changed" to the page and a tray refresh
    SyncManual,                  // a sync request with trigger manual
    SyncWatcher,                 // a sync request with trigger watcher
    FeedPoll,                    // a change-feed poll due at once
    DefaultLaunchAtLogin,        // switch launch at login on if the user never chose
};

struct Outcome {
    std::string result_json = "null";  // compact JSON
    std::vector<Effect> effects;
};

// The compact JSON text of a value; text that is not valid UTF-8 (file names are bytes on Linux)
// is written with U+FFFD instead of failing.
std::string json_text(const nlohmann::ordered_json& value);

// ---- what the commands reach beyond their own services ---------------------------------------

enum class SyncKind { Manual, Watcher };

// The scheduler, the window and the login item, as the commands use them. Tests install fakes.
struct Services {
    std::function<void()> announce;
    std::function<void(SyncKind)> request_sync;
    std::function<void()> request_poll;  // without throttling
    // Registers a manual sync request and returns the wait for its answer: the run's report as
    // JSON, or a message text ("The sync worker stopped." when the request goes unanswered).
    std::function<std::function<util::Result<std::string>()>()> request_sync_and_wait;
    std::function<bool()> launch_at_login_enabled;  // false when the query fails
    std::function<util::Status<>(bool enabled)> set_launch_at_login;
    std::function<void()> apply_default_launch_at_login;
};

// The scheduler, app::announce and the launch-at-login facility of this process.
Services production_services();
// Replaces the services (tests); production_services() restores them.
void install_services(Services services);
// The installed services (production ones unless replaced).
std::shared_ptr<const Services> services();

// ---- the table ------------------------------------------------------------------------------

enum class ArgType { Boolean, String, OptionalString };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// The arguments of one call, read and type-checked against the command's row.
class Args {
public:
    bool flag(std::string_view key) const;
    const std::string& text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;

private:
    friend util::Result<Args> read_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                        std::string_view args_json);
    std::map<std::string, std::variant<std::monostate, bool, std::string>, std::less<>> values_;
};

using Handler = std::function<util::Result<Outcome>(const Args&)>;

struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;
    Handler handler;
};

// Every command this build answers, in the page's order.
const std::vector<Command>& table();
// The row of `name` (whole text, case-sensitive), or nullptr.
const Command* find(std::string_view name);

// Reads the row's arguments from the call's JSON. Arguments that are not a JSON object count as
// an empty object; keys the row does not name are ignored. The first bad key, in the row's order,
// gives "invalid args `{key}` for command `{command}`: {reason}".
util::Result<Args> read_args(std::string_view command, const std::vector<ArgSpec>& specs, std::string_view args_json);

// ---- the frame ------------------------------------------------------------------------------

struct Answer {
    bool ok = false;
    std::string text;  // the result's JSON, or the one sentence of the rejection
    bool operator==(const Answer&) const = default;
};

// Runs one known command on this thread: arguments, work, effects, answer. Never throws.
Answer execute(const Command& command, std::string_view args_json);

// The shell's handler: false, having done nothing, for an unknown name; otherwise starts the
// command's task and returns at once.
bool dispatch(app::Call& call);

// The sentence for a command whose work ended with an exception:
// "The command {} stopped unexpectedly: {}".
std::string unexpected_failure(std::string_view command, std::string_view what);

// True when the text is exactly 64 characters, each 0-9, a-f or A-F.
bool valid_sha256(std::string_view text);

}  // namespace commands
