#pragma once
// Connecting this computer with the user's account (a pairing request, claimed poll by poll until
// the website approves it) and disconnecting it again.
//
// The claim secret of an open request lives in the credential store, never in config.json. Every
// configuration change goes through config::mutate_config; no network or credential-store call is
// made while config::STATE_LOCK is held.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/config.h"
#include "store/error.h"
#include "util/result.h"
#include "util/time.h"

namespace pairing {

// Serialises every change that stores or removes a pending pairing together with its claim
// secret (start, clear, approval, forgetting the connection), so a request that ends while a new
// one starts never takes the new request's secret along. Taken before config::STATE_LOCK; held
// across the credential-store call of that change, never across a network call. Immortal.
class PendingLock {
public:
    void lock() {
        waiting_.fetch_add(1);
        mutex_.lock();
        waiting_.fetch_sub(1);
    }
    void unlock() { mutex_.unlock(); }
    // Threads blocked in lock() right now (tests).
    int waiting() const { return waiting_.load(); }

private:
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
};
extern PendingLock& PENDING_LOCK;

// What this computer reports as its platform.
inline constexpr std::string_view PLATFORM = "linux";

inline constexpr std::string_view NO_REQUEST = "Start a connection request first.";
inline constexpr std::string_view CODE_EXPIRED = "The connection code expired. Start again.";
inline constexpr std::string_view OFF_SITE_ADDRESS =
    "Cindral sent an approval address outside its own website, so the connection request was not started.";
inline constexpr std::string_view NO_CREDENTIAL =
    "Cindral approved the computer without issuing a credential. Start over with a new code.";

enum class PairingState { Waiting, Finalizing, Approved, Retry, Failed };
// "waiting", "finalizing", "approved", "retry", "failed".
std::string_view state_text(PairingState state);

// The answer of one poll, for the window.
struct PairingPoll {
    PairingState status = PairingState::Waiting;
    std::optional<std::string> message;
    std::optional<std::uint64_t> retry_after_ms;  // only with Retry

    static PairingPoll of(PairingState status) { return PairingPoll{status, std::nullopt, std::nullopt}; }
    static PairingPoll failed(std::string message);
    // Retry with the error's message after the back-off for this attempt (failures + 1).
    static PairingPoll retry(const error::AppError& error, std::uint32_t attempt);
    bool operator==(const PairingPoll&) const = default;
};

// {"status": ..., "message": string or null, "retryAfterMs": number or null}.
nlohmann::ordered_json to_json(const PairingPoll& poll);

// The wait before the next poll after `attempt` polls in a row answered retry: 2, 4, 8, 16, then
// 30 s; a server's Retry-After wins when it is longer.
std::uint64_t retry_delay_ms(std::uint32_t attempt, std::optional<std::chrono::seconds> retry_after);

// Asks the server for a new pairing request and stores it (replacing any earlier one): the claim
// secret in the credential store, the rest as config.json's pendingPairing. A request whose
// approval address is not on the server's site (api::check_on_site) fails with OFF_SITE_ADDRESS
// and stores nothing, so no such address reaches the browser or the window.
util::Result<config::PendingPairing, error::AppError> start_pairing();

// Claims the open request once. `failures` is the number of earlier polls of this request, in a
// row, that answered retry; `now` decides expiry. Errors (plain text) only when config.json cannot
// be read or written, the credential store cannot be opened to read the claim secret, or it
// refuses the token; the request then stays open.
util::Result<PairingPoll> poll_pairing_once(std::uint32_t failures, util::TimePoint now = util::now_utc());

// Removes the pending pairing when it is the one with this id, then its claim secret; under
// PENDING_LOCK.
util::Status<> clear_pending(std::string_view pairing_id);

// The result of a disconnect, for the window.
struct DisconnectOutcome {
    std::optional<std::string> warning;  // set when the server could not be told
    bool operator==(const DisconnectOutcome&) const = default;
};

// {"warning": string or null}.
nlohmann::ordered_json to_json(const DisconnectOutcome& outcome);

// Tells the server to forget this computer when it can, and always forgets the connection here:
// the token leaves the credential store and the connection fields of config.json are cleared.
// Errors only when config.json cannot be read or written.
util::Result<DisconnectOutcome> disconnect();

// Forgets the connection in config.json with this notice, only while the stored device id is
// `only_for_device` when one is given. A pending pairing removed with it takes its claim secret
// along (deleted after the lock is released). Returns whether config.json was cleared.
util::Result<bool> forget_connection(std::optional<std::string> notice,
                                     std::optional<std::string_view> only_for_device = std::nullopt);

}  // namespace pairing
