#pragma once
// The change feed: one poll asks the server what changed in the account since the last cursor
// this computer handled, decides whether any of it matters here, keeps the new cursor and tells
// the sync worker when to poll again and whether to ask for a sync.
//
// The cursor of a relevant batch waits in pendingChangeCursor until a sync has seen it through;
// that of an irrelevant batch becomes changeCursor at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/config.h"
#include "store/error.h"
#include "util/result.h"

namespace changes {

// One change of the account.
struct ChangeEntry {
    std::string kind;  // "fonts", "graphics", ...
    std::string id;
    std::string op;    // "upsert", "delete", ...
    std::optional<std::string> sha256;  // a null counts as none
    bool operator==(const ChangeEntry&) const = default;
};

// The reply of GET /api/sync/v1/changes.
struct ChangesResponse {
    std::string cursor;
    std::vector<ChangeEntry> changes;
    bool resync = false;
    bool has_more = false;
    // Strict reading: cursor, and kind/id/op of every change, are required; a key twice is refused.
    static util::Result<ChangesResponse> read(std::string_view body);
};

// Whether the server offers the feed: true at start, false after a 404, true again after a good poll.
inline std::atomic<bool> FEED_AVAILABLE{true};
// Consecutive polls that failed for a plain reason; reset by a good poll.
inline std::atomic<std::uint32_t> POLL_FAILURES{0};

// What the worker does after a poll.
struct PollOutcome {
    std::chrono::seconds delay{30};  // until the next poll
    bool sync_requested = false;     // ask for a sync with trigger remote
    bool announce = false;           // the window shows something that changed
    bool operator==(const PollOutcome&) const = default;
};

inline constexpr std::string_view INVALID_CURSOR = "Invalid change cursor.";

// 1 to 20 ASCII digits.
bool valid_cursor(std::string_view cursor);

// Whether a batch matters to this computer, judged on `config`.
bool is_relevant(const ChangesResponse& reply, const config::AppConfig& config);

// The wait after `failures` plain failures in a row: 60 s, then 120 s.
std::chrono::seconds failure_delay(std::uint32_t failures);

// One poll. Blocking; run by the sync worker. Never fails: every failure becomes an outcome.
PollOutcome poll_once();

// The failure rules of a poll made for `device_id` with `token`.
PollOutcome poll_failed(std::string_view device_id, std::string_view token, const error::AppError& error);

}  // namespace changes
