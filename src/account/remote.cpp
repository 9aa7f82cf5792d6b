/*
 * Sends renames, sync resumption and font removals to the server and then mirrors the answer into
 * config.json. connection() takes one snapshot of configuration, token and device id, client_for
 * builds the client from it, and the later write goes through update_for_device against the
 * current configuration instead of that snapshot. Renaming and resuming share patch_device, while
 * removal reads its own reply. A failed request ends in request_failed, which gives the caller one
 * sentence.
 */
#include "account/remote.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "account/api.h"
#include "store/credentials.h"
#include "account/revoked.h"
#include "util/json.h"
#include "util/utf8.h"

namespace remote {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// is skipped, so the result is 1.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

util::Result<api::ApiClient> client_for(const Connection& c) {
    auto client = api::ApiClient::with_timeouts(c.config.server_url, c.token, api::SYNC_TIMEOUTS);
    if (!client) return util::err(std::move(client).error().message);
    return std::move(client).value();
}

// The message of a failed request; a 401 first disconnects the computer it was made for.
std::string request_failed(const Connection& c, const error::AppError& e) {
    // Passes the token the request was made with, not a freshly loaded one, because
    // disconnect_if_revoked compares it with the stored token to spare a newer connection.
    if (sync_engine::is_revoked_credential(e)) sync_engine::disconnect_if_revoked(c.device_id, c.token);
    return e.message;
}

// One configuration change, dropped when the computer was disconnected or paired anew meanwhile.
template <class F>
util::Status<> update_for_device(const std::string& device_id, F&& change) {
    auto changed = config::mutate_config([&](config::AppConfig& config) {
        // Compared inside the mutation, so the check and the change see the same configuration. A
        // missing or different id leaves it untouched and still counts as success.
        if (config.device_id == device_id) change(config);
    });
    if (!changed) return util::err(changed.error());
    return {};
}

}  // namespace

std::string name_too_long_message() {
    return fmt::format("Computer names can be up to {} characters.", MAX_DEVICE_NAME_CHARS);
}

util::Result<DevicePatchResponse> DevicePatchResponse::read(std::string_view body) {
    return util::json::read<DevicePatchResponse>(body, [](const util::json::Field& root) {
        util::json::Object o(root);
        util::json::Object device = util::json::as_object(o.require("device"));
        DevicePatchResponse r;
        r.device.name = util::json::as_text(device.require("name"));
        // An absent syncEnabled stays empty, and patch_device then leaves the pause state alone.
        r.device.sync_enabled = device.optional("syncEnabled", util::json::as_flag);
        return r;
    });
}

nlohmann::ordered_json to_json(const RemoveOutcome& outcome) {
    nlohmann::ordered_json j;
    j["pendingCleanup"] = outcome.pending_cleanup;
    j["message"] = outcome.message ? nlohmann::ordered_json(*outcome.message) : nlohmann::ordered_json(nullptr);
    return j;
}

util::Result<Connection> connection() {
    auto config = config::read_config();
    if (!config) return util::err(config.error());
    // Checked before the credential store is opened, so a computer without a device id never
    // causes a token lookup.
    if (!config->device_id) return util::err(std::string(NOT_CONNECTED));
    auto token = credentials::store::load();
    if (!token) return util::err(std::string(NOT_CONNECTED));
    // Copied out first, because the braces below are evaluated left to right and the configuration
    // is moved from before device_id is filled.
    std::string device_id = *config->device_id;
    return Connection{std::move(config).value(), std::move(*token), std::move(device_id)};
}

util::Result<std::string> patch_device(const nlohmann::json& body) {
    auto c = connection();
    if (!c) return util::err(c.error());
    auto client = client_for(*c);
    if (!client) return util::err(client.error());
    auto reply = client->patch<DevicePatchResponse>(api::paths::device(c->device_id), body);
    if (!reply) return util::err(request_failed(*c, reply.error()));

    const DevicePatchEntry& device = reply->device;
    auto stored = update_for_device(c->device_id, [&](config::AppConfig& config) {
        config.device_name = device.name;
        if (device.sync_enabled) {
            // The server's flag is the inverse of the stored one: true clears sync_paused and the
            // retry time, false sets sync_paused and keeps the retry time.
            config.sync_paused = !*device.sync_enabled;
            if (*device.sync_enabled) config.next_retry_at.reset();
        }
    });
    if (!stored) return util::err(stored.error());
    return device.name;
}

util::Result<std::string> rename_device(std::string_view name) {
    std::string_view trimmed = util::utf8::trim(name);
    if (trimmed.empty()) return util::err(std::string(BLANK_NAME));
    // Measured after trimming, so surrounding blanks do not count: 120 code points pass, 121 fail.
    if (code_points(trimmed) > MAX_DEVICE_NAME_CHARS) return util::err(name_too_long_message());
    return patch_device(nlohmann::json{{"deviceName", std::string(trimmed)}});
}

util::Status<> resume_sync() {
    auto patched = patch_device(nlohmann::json{{"syncEnabled", true}});
    if (!patched) return util::err(patched.error());
    return {};
}

util::Result<RemoveOutcome> remove_from_catalog(std::string_view sha256) {
    auto c = connection();
    if (!c) return util::err(c.error());
    // The server addresses fonts by its own id, so an unknown hash ends here without a request.
    auto id = c->config.remote_font_ids.find(std::string(sha256));
    if (id == c->config.remote_font_ids.end()) return util::err(std::string(NOT_IN_CATALOG));
    auto client = client_for(*c);
    if (!client) return util::err(client.error());

    RemoveOutcome outcome;
    auto reply = client->delete_json(api::paths::font(id->second));
    if (reply) {
        const auto& body = reply->json.root();
        bool cleanup_flag = false;
        if (body.is_object()) {
            auto flag = body.find("pendingCleanup");
            cleanup_flag = flag != body.end() && flag->is_boolean() && flag->get<bool>();
            auto message = body.find("message");
            if (message != body.end() && message->is_string()) outcome.message = message->get<std::string>();
        }
        // Either sign is enough: a 202 without a body is pending, and so is a 200 with
        // pendingCleanup true. A missing or non-boolean flag counts as false.
        outcome.pending_cleanup = reply->status == 202 || cleanup_flag;
    } else if (reply.error().http_status != 404) {  // 404: already gone, which is what was asked
        return util::err(request_failed(*c, reply.error()));
    }

    const std::string hash(sha256);
    auto stored = update_for_device(c->device_id, [&](config::AppConfig& config) {
        config.remote_font_ids.erase(hash);
        config.selected_local_font_hashes.erase(hash);
        config.excluded_local_font_hashes.insert(hash);
        // Lowers the count only if this hash was still listed: with two hashes and a count of 2 it
        // becomes 1, but a hash already gone leaves it at 2.
        if (config.remote_font_hashes.erase(hash) > 0 && config.remote_font_count > 0) --config.remote_font_count;
    });
    if (!stored) return util::err(stored.error());
    return outcome;
}

}  // namespace remote
