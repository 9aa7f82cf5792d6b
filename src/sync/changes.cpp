/*
 * Asks the server for changes once per call and turns every result into a PollOutcome. poll_once
 * reads configuration and token, requests what follows the stored cursor, judges the batch with
 * is_relevant and stores the new cursor. Failed requests and malformed cursors go through
 * poll_failed, which picks the wait by kind of error. Both update the atomics FEED_AVAILABLE and
 * POLL_FAILURES. Configuration changes check the device id again, since the connected device can
 * change while a request is under way.
 */
#include "sync/changes.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "account/api.h"
#include "account/revoked.h"
#include "store/credentials.h"
#include "store/logging.h"
#include "sync/adapters.h"
#include "util/json.h"
#include "util/uuid.h"

namespace json = util::json;
using namespace std::chrono_literals;

namespace changes {

namespace {

ChangeEntry read_entry(const json::Field& f) {
    json::Object o(f);
    ChangeEntry e;
    e.kind = json::as_text(o.require("kind"));
    e.id = json::as_text(o.require("id"));
    e.op = json::as_text(o.require("op"));
    e.sha256 = o.optional("sha256", json::as_text);
    return e;
}

bool adapter_available(std::string_view kind) {
    const adapters::Adapter* a = adapters::find(kind);
    return a != nullptr && a->available();
}

// Doubt counts as relevant: a font upsert without a hash, a delete whose id does not parse and an
// unknown op all ask for a sync. A needless sync costs less than a missed change.
bool change_relevant(const ChangeEntry& change, const config::AppConfig& config) {
    // For other kinds availability alone decides: "graphics" matters, "lightburn-art" and an
    // unknown kind do not.
    if (change.kind != "fonts") return adapter_available(change.kind);
    if (change.op == "upsert") return !change.sha256 || config.remote_font_hashes.count(*change.sha256) == 0;
    if (change.op == "delete") {
        auto id = util::parse_uuid(change.id);
        if (!id) return true;
        // The ids are the values of the entries, so this has to search them all. A delete of an id
        // not recorded here changes nothing on this computer.
        return std::any_of(config.remote_font_ids.begin(), config.remote_font_ids.end(),
                           [&](const auto& entry) { return entry.second == *id; });
    }
    return true;
}

PollOutcome wait(std::chrono::seconds delay) { return PollOutcome{delay, false, false}; }

}  // namespace

util::Result<ChangesResponse> ChangesResponse::read(std::string_view body) {
    return json::read<ChangesResponse>(body, [](const json::Field& root) {
        json::Object o(root);
        ChangesResponse r;
        r.cursor = json::as_text(o.require("cursor"));
        // Missing and null are treated alike for the list and both flags: the default of the
        // struct stays.
        if (auto list = o.get("changes"); list && !list->is_null()) {
            for (const auto& item : json::as_array(*list)) r.changes.push_back(read_entry(item));
        }
        if (auto v = o.get("resync"); v && !v->is_null()) r.resync = json::as_flag(*v);
        if (auto v = o.get("hasMore"); v && !v->is_null()) r.has_more = json::as_flag(*v);
        return r;
    });
}

bool valid_cursor(std::string_view cursor) {
    // The cursor is kept as text and not converted to a number, so even twenty nines pass without
    // overflow.
    return !cursor.empty() && cursor.size() <= 20 &&
           std::all_of(cursor.begin(), cursor.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_relevant(const ChangesResponse& reply, const config::AppConfig& config) {
    // These two cases hold for an empty batch too, so while the configuration says paused, each
    // successful poll asks for a sync.
    if (reply.resync || config.sync_paused) return true;
    return std::any_of(reply.changes.begin(), reply.changes.end(),
                       [&](const ChangeEntry& c) { return change_relevant(c, config); });
}

std::chrono::seconds failure_delay(std::uint32_t failures) {
    // One failure gives 30 s * 2 = 60 s, two give 120 s, and three would give 240 s but are cut to
    // 120 s. Limiting the exponent keeps the shift defined however high the count climbs.
    const std::uint32_t exponent = std::min<std::uint32_t>(failures, 8);
    return std::min(30s * (std::int64_t{1} << exponent), std::chrono::seconds(120));
}

PollOutcome poll_failed(std::string_view device_id, std::string_view token, const error::AppError& error) {
    logging::warn("changes", fmt::format("Change-feed poll failed: {}", error.message));
    if (error.origin == error::ErrorOrigin::Api && error.http_status == 401) {
        sync_engine::disconnect_if_revoked(device_id, token);
        return PollOutcome{30s, false, true};
    }
    if (error.is_sync_paused()) {
        // The window is told only when this call made the switch to paused. Another device id or a
        // configuration already paused yields false.
        auto saved = config::mutate_config([&](config::AppConfig& c) {
            if (c.device_id != device_id || c.sync_paused) return false;
            c.sync_paused = true;
            c.last_error.reset();
            return true;
        });
        return PollOutcome{60s, false, saved.ok() && *saved};
    }
    if (error.origin == error::ErrorOrigin::Api && error.http_status == 404) {
        FEED_AVAILABLE = false;
        return wait(900s);
    }
    if (error.is_rate_limited()) {
        if (!error.retry_after) return wait(60s);
        // A server asking for 5 s still gets 30 s, while 300 s is kept as asked.
        return wait(std::max(*error.retry_after, std::chrono::seconds(30)));
    }
    // Only failures that reach this point are counted. The cases above neither raise nor reset the
    // count.
    const std::uint32_t failures = ++POLL_FAILURES;
    return wait(failure_delay(failures));
}

PollOutcome poll_once() {
    auto loaded = config::read_config();
    if (!loaded) return wait(30s);
    const config::AppConfig& config = *loaded;
    auto token = credentials::store::load();
    if (!config.device_id || !token || !config.auto_sync) return wait(30s);
    const std::string device_id = *config.device_id;

    std::optional<std::string_view> since;
    // A stored cursor that is not valid is left out of the request. The view points into `loaded`,
    // which must outlive it.
    if (config.change_cursor && valid_cursor(*config.change_cursor)) since = *config.change_cursor;
    auto client = api::ApiClient::with_timeouts(config.server_url, *token, api::CHANGES_TIMEOUTS);
    if (!client) return poll_failed(device_id, *token, client.error());
    auto reply = client->get<ChangesResponse>(api::paths::changes(since));
    if (!reply) return poll_failed(device_id, *token, reply.error());
    if (!valid_cursor(reply->cursor)) {
        return poll_failed(device_id, *token, error::AppError::local(std::string(INVALID_CURSOR)));
    }
    // Comes after the cursor check, so a server that keeps sending bad cursors still meets growing
    // waits.
    POLL_FAILURES = 0;
    FEED_AVAILABLE = true;

    const bool relevant = is_relevant(*reply, config);
    if (relevant) {
        logging::info("changes", fmt::format("Change feed reports {} change(s){}; requesting a sync.",
                                             reply->changes.size(), reply->resync ? " (resync)" : ""));
    }
    // Failures to store the cursor are ignored: the same changes come back at the next poll.
    (void)config::mutate_config([&](config::AppConfig& c) {
        if (c.device_id != device_id) return;
        if (relevant) {
            // change_cursor stays as it was, so until a sync moves it the next poll asks from the
            // same place and sees this batch again.
            c.pending_change_cursor = reply->cursor;
        } else {
            c.change_cursor = reply->cursor;
        }
    });
    return PollOutcome{reply->has_more ? 3s : 30s, relevant, false};
}

}  // namespace changes
