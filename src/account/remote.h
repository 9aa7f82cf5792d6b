#pragma once
// Changes made directly on the server while the computer is connected, outside a sync run:
// renaming the computer, resuming syncing after the website paused it, and removing one font
// from the online catalog. Each makes one request with the device token, copies the answer into
// config.json (only while the device id is still the one the request was made for) and returns
// one result or one sentence for the user.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "store/config.h"
#include "util/result.h"

namespace remote {

inline constexpr std::size_t MAX_DEVICE_NAME_CHARS = 120;
inline constexpr std::string_view NOT_CONNECTED = "Connect this computer to Cindral first.";
inline constexpr std::string_view BLANK_NAME = "Enter a name for this computer.";
inline constexpr std::string_view NOT_IN_CATALOG = "That font is not in your catalog. Sync, then try again.";
// "Computer names can be up to 120 characters."
std::string name_too_long_message();

// The device as the server now holds it.
struct DevicePatchEntry {
    std::string name;
    std::optional<bool> sync_enabled;
};

// Reply of PATCH /api/sync/v1/devices/{deviceId}.
struct DevicePatchResponse {
    DevicePatchEntry device;
    static util::Result<DevicePatchResponse> read(std::string_view body);
};

// The result of a catalog removal, for the window.
struct RemoveOutcome {
    bool pending_cleanup = false;        // accepted; the server finishes it later
    std::optional<std::string> message;  // from the server, for the user
    bool operator==(const RemoveOutcome&) const = default;
};

// {"pendingCleanup": boolean, "message": string or null}.
nlohmann::ordered_json to_json(const RemoveOutcome& outcome);

struct Connection {
    config::AppConfig config;
    std::string token;
    std::string device_id;
};

// The configuration, the device token and the device id, or NOT_CONNECTED.
util::Result<Connection> connection();

// PATCH of the device record with `body`; returns the name the server answered.
util::Result<std::string> patch_device(const nlohmann::json& body);
// Trims the name, checks it, and stores the name the server answered, which is returned.
util::Result<std::string> rename_device(std::string_view name);
util::Status<> resume_sync();
util::Result<RemoveOutcome> remove_from_catalog(std::string_view sha256);

}  // namespace remote
