/*
 * Connects this computer to a Cindral account and disconnects it again. start_pairing asks the
 * server for a request and stores its details in the configuration and its claim secret in the
 * credential store; the caller then repeats poll_pairing_once, passing its own count of failures,
 * until the answer is approved or failed. Approval replaces the pending request with a token and a
 * device id, which disconnect later revokes and removes. The pending request and its secret live
 * in two stores, so they are changed together under PENDING_LOCK, which is not held during network
 * calls.
 */
#include "account/pairing.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <mutex>
#include <utility>

#include "account/api.h"
#include "store/credentials.h"
#include "store/logging.h"
#include "util/product.h"
#include "util/json.h"
#include "util/url.h"

namespace pairing {

// Allocated once and not freed, so the lock stays valid for a thread that still uses it while
// static objects are destroyed at exit.
PendingLock& PENDING_LOCK = *new PendingLock();

namespace {

constexpr std::string_view MODULE = "pairing";

// An empty optional becomes JSON null, so the key stays in the object instead of disappearing.
// Both branches name the JSON type because a conditional expression needs one common type.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A 202 claim reply: only {"status": "finalizing"} is told apart; anything else is still waiting.
PairingState not_yet_approved(const api::Reply& reply) {
    if (reply.truncated) return PairingState::Waiting;
    auto doc = util::json::parse(reply.body);
    if (!doc) return PairingState::Waiting;
    const auto& root = doc->root();
    // With "status" given twice it is unclear which value counts, so neither is used.
    if (!root.is_object() || doc->duplicated(root, "status")) return PairingState::Waiting;
    auto it = root.find("status");
    if (it != root.end() && it->is_string() && it->get_ref<const std::string&>() == "finalizing")
        return PairingState::Finalizing;
    return PairingState::Waiting;
}

// Stores the approved connection: token first (the computer is not connected before its device
// id is stored), then the configuration, then the claim secret goes.
util::Result<PairingPoll> store_approval(const api::PairingClaimResponse& reply) {
    // When this fails, the pending request and its secret are still in place, so a later poll can
    // send the claim again.
    if (auto saved = credentials::store::save(*reply.token); !saved) return util::err(saved.error());
    std::lock_guard lock(PENDING_LOCK);
    auto changed = config::mutate_config([&](config::AppConfig& c) {
        c.device_id = *reply.device_id;
        // Without entitlements in the reply, those already in the configuration stay.
        if (reply.entitlements) c.entitlements = *reply.entitlements;
        c.pending_pairing.reset();
        // From here on, traces of an earlier connection go; otherwise an old pause, retry time or
        // failure count would carry over to the new one.
        c.last_error.reset();
        c.connection_notice.reset();
        c.next_retry_at.reset();
        c.sync_failures = 0;
        c.sync_paused = false;
        c.recent_font_errors.clear();
    });
    if (!changed) return util::err(changed.error());
    credentials::store::delete_pairing_secret();
    logging::info(MODULE, "This computer was connected to Cindral.");
    return PairingPoll::of(PairingState::Approved);
}

// Clears the pending pairing, then answers failed with `message`.
util::Result<PairingPoll> fail_and_clear(std::string_view pairing_id, std::string message) {
    // clear_pending takes PENDING_LOCK itself, so it is called here without the lock. If clearing
    // fails, the caller gets the store's error instead of the failed state.
    if (auto cleared = clear_pending(pairing_id); !cleared) return util::err(cleared.error());
    return PairingPoll::failed(std::move(message));
}

}  // namespace

std::string_view state_text(PairingState state) {
    switch (state) {
        case PairingState::Waiting: return "waiting";
        case PairingState::Finalizing: return "finalizing";
        case PairingState::Approved: return "approved";
        case PairingState::Retry: return "retry";
        case PairingState::Failed: return "failed";
    }
    return "failed";
}

PairingPoll PairingPoll::failed(std::string message) {
    return PairingPoll{PairingState::Failed, std::move(message), std::nullopt};
}

PairingPoll PairingPoll::retry(const error::AppError& error, std::uint32_t attempt) {
    return PairingPoll{PairingState::Retry, error.message, retry_delay_ms(attempt, error.retry_after)};
}

// The wait doubles from 2 seconds up to 30: attempts 1 to 5 give 2, 4, 8, 16 and 30, and attempt 0
// counts as 1. The server's retry_after replaces it only when at least as long, and is not capped:
// at attempt 3, a value of 3 still gives 8000 ms, while 120 gives 120000 ms.
std::uint64_t retry_delay_ms(std::uint32_t attempt, std::optional<std::chrono::seconds> retry_after) {
    const std::uint32_t n = attempt == 0 ? 0 : attempt - 1;
    // Limiting the shift to 8 keeps it defined for huge attempt numbers; the result is far above
    // 30 by then anyway.
    const std::uint64_t base = std::min<std::uint64_t>(2ull << std::min<std::uint32_t>(n, 8), 30);
    std::uint64_t wait = base;
    // The sign is tested before the cast, since a negative count would turn into an enormous
    // unsigned wait.
    if (retry_after && retry_after->count() >= 0 && static_cast<std::uint64_t>(retry_after->count()) >= base)
        wait = static_cast<std::uint64_t>(retry_after->count());
    return wait * 1000;
}

nlohmann::ordered_json to_json(const PairingPoll& poll) {
    nlohmann::ordered_json j;
    j["status"] = std::string(state_text(poll.status));
    j["message"] = or_null(poll.message);
    j["retryAfterMs"] = or_null(poll.retry_after_ms);
    return j;
}

nlohmann::ordered_json to_json(const DisconnectOutcome& outcome) {
    nlohmann::ordered_json j;
    j["warning"] = or_null(outcome.warning);
    return j;
}

util::Result<config::PendingPairing, error::AppError> start_pairing() {
    auto config = config::read_config();
    if (!config) return util::err(error::AppError::local(config.error()));
    auto client = api::ApiClient::with_timeouts(config->server_url, std::nullopt, api::SYNC_TIMEOUTS);
    if (!client) return util::err(std::move(client).error());

    util::json::Value body = {{"appVersion", std::string(product::version())},
                              {"deviceName", config->device_name},
                              {"installationId", config->installation_id},
                              {"platform", std::string(PLATFORM)}};
    auto reply = client->post<api::PairingStartResponse>(api::paths::pairing_start(), body);
    if (!reply) return util::err(std::move(reply).error());
    // The window offers this address for opening by hand when the browser does not open it.
    if (!api::check_on_site(config->server_url, reply->verification_url)) {
        logging::warn(MODULE, fmt::format("Connection request refused: its approval address is not on the server's "
                                          "site: {}",
                                          util::url::loggable(reply->verification_url)));
        return util::err(error::AppError::local(std::string(OFF_SITE_ADDRESS)));
    }

    std::lock_guard lock(PENDING_LOCK);
    // The secret goes in before the request: poll_pairing_once reads both without the lock and
    // gives up a pending request that has no secret.
    if (auto saved = credentials::store::save_pairing_secret(reply->secret); !saved)
        return util::err(error::AppError::local(saved.error()));
    config::PendingPairing pending{reply->pairing_id, reply->code, reply->verification_url, reply->expires_at};
    auto stored = config::mutate_config([&](config::AppConfig& c) { c.pending_pairing = pending; });
    if (!stored) return util::err(error::AppError::local(stored.error()));
    logging::info(MODULE, "Connection request started.");
    return pending;
}

// An error result means a local store could not be read or written; what the server or the network
// answered comes back as a PairingPoll state.
util::Result<PairingPoll> poll_pairing_once(std::uint32_t failures, util::TimePoint now) {
    auto config = config::read_config();
    if (!config) return util::err(config.error());
    if (!config->pending_pairing) return PairingPoll::failed(std::string(NO_REQUEST));
    const config::PendingPairing pending = *config->pending_pairing;
    // `failures` counts the polls that failed before this one, so the first failure is attempt 1.
    // At the maximum it stays put, because wrapping to 0 would restart the short waits.
    const std::uint32_t attempt = failures == UINT32_MAX ? failures : failures + 1;

    // A request that expires exactly at `now` already counts as expired, and the server is not
    // asked.
    if (pending.expires_at <= now) return fail_and_clear(pending.pairing_id, std::string(CODE_EXPIRED));
    // A store that cannot be opened now (a locked keyring) says nothing about the secret.
    auto stored_secret = credentials::store::read_pairing_secret();
    if (!stored_secret) return util::err(stored_secret.error());
    const std::optional<std::string>& secret = *stored_secret;
    if (!secret) return fail_and_clear(pending.pairing_id, std::string(NO_REQUEST));

    auto client = api::ApiClient::with_timeouts(config->server_url, std::nullopt, api::SYNC_TIMEOUTS);
    if (!client) return PairingPoll::failed(client.error().message);
    util::json::Value body = {{"pairingId", pending.pairing_id}, {"secret", *secret}};
    // post_raw hands back the status itself, which is needed to tell 202 from other 2xx replies
    // and a final refusal from a passing one.
    auto sent = client->post_raw(api::paths::pairing_claim(), body);
    if (!sent) return PairingPoll::retry(sent.error(), attempt);
    const api::Reply& reply = *sent;

    // Must come before the success test: 202 is a 2xx status too, and its body would be read as a
    // claim.
    if (reply.status == 202) return PairingPoll::of(not_yet_approved(reply));
    if (!is_success(reply.status)) {
        auto refused = api::response_error(error::ErrorOrigin::Api, reply);
        // A passing refusal keeps the pending request for the next poll; a terminal one removes
        // it.
        if (!refused.is_terminal_for_pairing()) return PairingPoll::retry(refused, attempt);
        logging::warn(MODULE, fmt::format("Connection request failed: {}", refused.message));
        return fail_and_clear(pending.pairing_id, refused.message);
    }

    auto claim = reply.truncated ? util::Result<api::PairingClaimResponse>(util::err("truncated"))
                                 : api::PairingClaimResponse::read(reply.body);
    // A cut or unreadable reply decides nothing, so the request is kept and tried again.
    if (!claim) return PairingPoll::retry(error::AppError::network(std::string(api::UNREADABLE_REPLY)), attempt);
    if (claim->status != "approved") return PairingPoll::of(PairingState::Waiting);
    // store_approval dereferences both values and relies on this test.
    if (!claim->token || !claim->device_id) return fail_and_clear(pending.pairing_id, std::string(NO_CREDENTIAL));
    return store_approval(*claim);
}

util::Status<> clear_pending(std::string_view pairing_id) {
    std::lock_guard lock(PENDING_LOCK);
    auto removed = config::mutate_config([&](config::AppConfig& c) {
        // A poll works on a copy of the request during a slow network call, and start_pairing may
        // store a newer one meanwhile. Comparing ids under the lock leaves that newer request, and
        // its secret, alone.
        if (!c.pending_pairing || c.pending_pairing->pairing_id != pairing_id) return false;
        c.pending_pairing.reset();
        return true;
    });
    if (!removed) return util::err(removed.error());
    if (*removed) credentials::store::delete_pairing_secret();
    return {};
}

util::Result<bool> forget_connection(std::optional<std::string> notice, std::optional<std::string_view> only_for_device) {
    struct Cleared {
        bool connection = false;
        bool pending = false;
    };
    std::lock_guard lock(PENDING_LOCK);
    auto cleared = config::mutate_config([&](config::AppConfig& c) {
        // With no device id stored, or a different one, nothing is cleared and the result is
        // false. This keeps a late answer about an old device from removing a newer connection.
        if (only_for_device && c.device_id != *only_for_device) return Cleared{};
        // Noted before clear_connection changes the configuration, to decide below whether a claim
        // secret has to go as well.
        bool had_pending = c.pending_pairing.has_value();
        c.clear_connection(std::move(notice));
        return Cleared{true, had_pending};
    });
    if (!cleared) return util::err(cleared.error());
    // The request it belonged to is gone, so its claim secret is of no use any more.
    if (cleared->pending) credentials::store::delete_pairing_secret();
    return cleared->connection;
}

// The server is told first, while the token still exists to authorise the call. Its answer does
// not stop the local removal; a failure only becomes a warning. Without a stored device id there
// is nothing to tell.
util::Result<DisconnectOutcome> disconnect() {
    auto config = config::read_config();
    if (!config) return util::err(config.error());
    auto token = credentials::store::load();

    std::optional<std::string> not_told;  // why the server could not be told
    if (config->device_id) {
        if (!token) {
            not_told = "its credential was already missing";
        } else if (auto client = api::ApiClient::with_timeouts(config->server_url, token, api::DISCONNECT_TIMEOUTS);
                   !client) {
            not_told = client.error().message;
        } else if (auto deleted = client->delete_request(api::paths::device(*config->device_id)); !deleted) {
            const auto& e = deleted.error();
            // 401: the credential is already revoked; 404: the computer was already removed.
            bool already_gone = (e.http_status == 401 && e.origin == error::ErrorOrigin::Api) || e.http_status == 404;
            if (!already_gone) not_told = e.message;
        }
    }

    credentials::store::delete_token();
    // No device filter and no notice: whatever connection or pending request is stored goes, its
    // claim secret included.
    if (auto cleared = forget_connection(std::nullopt); !cleared) return util::err(cleared.error());

    DisconnectOutcome outcome;
    if (not_told) {
        outcome.warning = fmt::format(
            "This computer was disconnected here, but Cindral could not be told ({}). Remove it from Connected "
            "computers on the website to revoke it.",
            *not_told);
        logging::warn(MODULE, fmt::format("Disconnected locally; the server was not told: {}", *outcome.warning));
    } else {
        logging::info(MODULE, "This computer was disconnected.");
    }
    return outcome;
}

}  // namespace pairing
