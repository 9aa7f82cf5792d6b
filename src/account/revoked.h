#pragma once
// The sync engine. For now: what every request made with the device token does when the server
// answers 401 (the credential was revoked, or the computer was removed on the website).
//
// The namespace is sync_engine, not sync: POSIX declares a global function sync() in <unistd.h>,
// and a namespace of the same name cannot coexist with it.
#include <string>
#include <string_view>

#include "store/error.h"

namespace sync_engine {

inline constexpr std::string_view REVOKED_NOTICE =
    "This computer was disconnected from Cindral. Reconnect it to resume syncing.";

// An HTTP 401 from the sync API: the device token is no longer accepted.
bool is_revoked_credential(const error::AppError& error);

// Disconnects this computer after a 401 to a request made with `token_used` for `device_id`, but
// only while that token is still the stored one; config.json is cleared (with REVOKED_NOTICE)
// only while `device_id` is still the stored device id. Reports nothing: the caller reports the
// 401 itself.
void disconnect_if_revoked(std::string_view device_id, std::string_view token_used);

}  // namespace sync_engine
