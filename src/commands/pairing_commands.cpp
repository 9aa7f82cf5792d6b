/*
 * Turns the page's requests about the account connection into calls on the pairing, remote and
 * platform code, and wraps a success as an Outcome: the answer's text and the effects that follow
 * from it. A failure leaves as a message with no effects. start_pairing and poll_pairing share
 * PAIRING_POLL_FAILURES, a count of Retry answers that the first zeroes and the second hands to
 * pairing::poll_pairing_once and then updates.
 */
#include "commands/pairing_commands.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/api.h"
#include "account/pairing.h"
#include "account/remote.h"
#include "commands/snapshot.h"
#include "platform/opener.h"
#include "store/config.h"
#include "store/logging.h"
#include "util/url.h"

namespace commands {

util::Result<Outcome> start_pairing() {
    PAIRING_POLL_FAILURES.store(0);
    auto started = pairing::start_pairing();
    if (!started) return util::err(started.error().message);
    return Outcome{json_text(to_json(PendingPairingView::of(*started))), {}};
}

util::Result<Outcome> poll_pairing() {
    const std::uint32_t failures = PAIRING_POLL_FAILURES.load();
    auto poll = pairing::poll_pairing_once(failures);
    // An error returns before the store below, so the count stays as it was.
    if (!poll) return util::err(poll.error());
    const bool retry = poll->status == pairing::PairingState::Retry;
    // The count stops at its maximum: 3 becomes 4, but 4294967295 stays, since adding one would
    // wrap it to 0. A status other than Retry stores 0.
    const std::uint32_t next = failures == std::numeric_limits<std::uint32_t>::max() ? failures : failures + 1;
    PAIRING_POLL_FAILURES.store(retry ? next : 0);

    Outcome outcome{json_text(pairing::to_json(*poll)), {}};
    if (poll->status == pairing::PairingState::Approved)
        outcome.effects = {Effect::DefaultLaunchAtLogin, Effect::Announce, Effect::FeedPoll};
    return outcome;
}

util::Status<> validate_open_url(std::string_view server_url, std::string_view url) {
    auto on_site = api::check_on_site(server_url, url);
    if (on_site) return {};
    switch (on_site.error()) {
        case api::OffSite::InvalidUrl: return util::err(std::string(INVALID_URL));
        case api::OffSite::InvalidServerUrl: return util::err(std::string(INVALID_SERVER_URL));
        case api::OffSite::OtherOrigin: break;
    }
    return util::err(std::string(UNTRUSTED_URL));
}

util::Result<Outcome> open_url(const std::string& url) {
    auto config = config::read_config();
    if (!config) return util::err(config.error());
    // Checked against the server URL as read for this call, and before open_uri, so a refused URL
    // is not handed to the system.
    if (auto allowed = validate_open_url(config->server_url, url); !allowed) return util::err(allowed.error());
    if (auto opened = platform::open_uri(url); !opened) {
        // The page puts a plain sentence in its place; the system's own words are for the log.
        logging::warn("commands",
                      fmt::format("Could not open {} in the browser: {}", util::url::loggable(url), opened.error()));
        return util::err(opened.error());
    }
    return Outcome{};
}

util::Result<Outcome> rename_device(const std::string& name) {
    auto stored = remote::rename_device(name);
    if (!stored) return util::err(stored.error());
    // Answers the value remote::rename_device returned, not the argument.
    return Outcome{json_text(nlohmann::ordered_json(*stored)), {Effect::Announce}};
}

util::Result<Outcome> disconnect() {
    auto outcome = pairing::disconnect();
    if (!outcome) return util::err(outcome.error());
    return Outcome{json_text(pairing::to_json(*outcome)), {Effect::Announce}};
}

}  // namespace commands
