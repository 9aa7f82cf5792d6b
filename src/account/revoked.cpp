#include "account/revoked.h"

#include <optional>

#include "store/credentials.h"
#include "store/logging.h"
#include "account/pairing.h"

namespace sync_engine {

bool is_revoked_credential(const error::AppError& error) {
    return error.origin == error::ErrorOrigin::Api && error.http_status == 401;
}

void disconnect_if_revoked(std::string_view device_id, std::string_view token_used) {
    // A 401 about a credential this computer no longer holds must not end a newer connection.
    auto stored = credentials::store::load();
    if (!stored || *stored != token_used) return;
    credentials::store::delete_token();
    logging::warn("sync", "The server rejected this computer's credential; disconnecting.");
    (void)pairing::forget_connection(std::string(REVOKED_NOTICE), device_id);
}

}  // namespace sync_engine
