#pragma once
// The device token and the pairing claim secret, kept only in the Secret Service (attributes
// service = "com.cindral.desktop", account = "device-token" / "pairing-secret"). The token has an
// in-process cache so the tray, housekeeping and snapshots can ask for it freely.
//
// The computer counts as paired when config.json holds a deviceId and load() returns a token.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.h"
#include "util/result.h"

namespace credentials::store {

inline constexpr std::string_view TOKEN_ACCOUNT = "device-token";
inline constexpr std::string_view PAIRING_SECRET_ACCOUNT = "pairing-secret";

using StoreError = platform::secret_store::Error;
using StoreFault = platform::secret_store::Fault;

// What the logic needs of a credential store, on the items of one service by account. A fault
// Unavailable means the store could not be opened (unreachable or locked); the token cache does
// not remember such an answer.
struct Operations {
    std::function<util::Result<std::optional<std::string>, StoreError>(std::string_view account)> read;
    std::function<util::Status<StoreError>(std::string_view account, std::string_view secret)> write;
    std::function<util::Status<StoreError>(std::string_view account)> remove;
};

// The Secret Service, items under the given service attribute.
Operations keyring_operations(std::string service);
// A store in this process's memory, for tests of modules that need a paired computer.
Operations memory_operations();

// The in-memory copy of the token item. generation counts saves and deletes, so a load that read
// the store before one of them finished does not write its older answer over theirs.
struct TokenCache {
    std::mutex mutex;
    bool loaded = false;
    std::optional<std::string> token;
    std::uint64_t generation = 0;
};
// The process's cache; immortal. Never held during a store call, and no lock is taken under it.
extern TokenCache& TOKEN_CACHE;

// The device token, or none when there is none or the store cannot be used. Never fails. The
// first answer from a store that could be opened is cached for the life of the process (or until
// save or delete_token); an unreachable or locked store is asked again next time.
std::optional<std::string> load();
// "Credential store is unavailable: {}" or "Could not save the computer credential: {}".
util::Status<> save(std::string_view token);
// Deletes the item (failures ignored); afterwards load() answers none.
void delete_token();

// The claim secret of an open pairing request; no cache. Same messages as save().
util::Status<> save_pairing_secret(std::string_view secret);
std::optional<std::string> load_pairing_secret();
// The same, telling a store that could not be opened (a locked keyring) from a missing secret:
// "Credential store is unavailable: {}".
util::Result<std::optional<std::string>> read_pairing_secret();
void delete_pairing_secret();

// Tests: the operations every call above uses from now on (the keyring of "com.cindral.desktop"
// by default), and TOKEN_CACHE back to "not loaded".
void use_operations(Operations operations);
void reset_cache_for_tests();

}  // namespace credentials::store
