#include "app/deep_link.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/builtin.h"
#include "platform/scheme_handler.h"
#include "store/logging.h"
#include "util/threads.h"
#include "util/url.h"
#include "util/uuid.h"

namespace app {

namespace {

constexpr std::string_view PAIRING_HOST = "pairing-complete";
constexpr std::string_view PAIRING_KEY = "pairingId";
// The registration draws nothing, and on a first start xdg-mime (a script of many processes)
// would compete with the window for the processor: it waits until the window is up.
constexpr std::chrono::seconds REGISTER_AFTER{5};

// The host as the link writes it: the URL reader lower-cases hosts, but this one is compared
// exactly, as a host of a scheme of our own is not a DNS name.
std::optional<std::string_view> host_as_written(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto port = authority.rfind(':');
    auto bracket = authority.rfind(']');
    if (port != std::string_view::npos && (bracket == std::string_view::npos || port > bracket))
        authority = authority.substr(0, port);
    return authority;
}

bool starts_with_scheme(std::string_view text) {
    const std::string_view scheme = builtin::DEEP_LINK_SCHEME;
    if (text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> pairing_return_id(std::string_view url) {
    auto parsed = util::url::parse(url);
    if (!parsed) return std::nullopt;
    if (parsed->scheme != builtin::DEEP_LINK_SCHEME) return std::nullopt;
    if (host_as_written(url) != std::optional<std::string_view>(PAIRING_HOST)) return std::nullopt;
    // Only the first pair of that name counts; later ones are never looked at.
    for (const auto& [key, value] : parsed->query_pairs())
        if (key == PAIRING_KEY) return util::parse_uuid(value);
    return std::nullopt;
}

bool pairing_return_matches(std::string_view id, const std::optional<config::PendingPairing>& pending,
                            util::TimePoint now) {
    if (!pending) return false;
    // The stored id is canonical already; compare canonical forms anyway.
    auto stored = util::parse_uuid(pending->pairing_id);
    return stored && *stored == id && now < pending->expires_at;
}

void handle_pairing_return(std::string_view url) {
    auto id = pairing_return_id(url);
    if (!id) return;
    auto config = config::read_config();
    if (!config) return;
    if (!pairing_return_matches(*id, config->pending_pairing, util::now_utc())) return;
    show_main_window();
    emit("pairing-returned", nlohmann::json(*id).dump());
}

void on_open_url(const std::vector<std::string>& urls) {
    for (const auto& url : urls) handle_pairing_return(url);
}

std::vector<std::string> links_in(const std::vector<std::string>& args) {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (starts_with_scheme(args[i])) links.push_back(args[i]);
    return links;
}

void register_scheme_handler_in_background() {
    const auto program = program_file();
    if (program.empty()) return;
    auto work = [program] {
        std::this_thread::sleep_for(REGISTER_AFTER);
        logging::run_guarded("app", [&] {
            auto registration = platform::scheme_handler::registration_for(program, builtin::DEEP_LINK_SCHEME);
            if (!registration) {
                logging::warn("app", fmt::format("Could not register the link handler: {}", registration.error()));
                return;
            }
            auto done = platform::scheme_handler::register_handler(*registration);
            if (!done) logging::warn("app", fmt::format("Could not register the link handler: {}", done.error()));
            else if (done->system_entry) logging::info("app", "The link handler is installed system-wide.");
            else if (done->wrote_entry || done->set_default) logging::info("app", "Registered the link handler.");
        });
    };
    try {
        util::start_detached(work);
    } catch (const std::system_error& e) {
        logging::warn("app", fmt::format("Could not register the link handler: {}", e.what()));
    }
}

}  // namespace app
