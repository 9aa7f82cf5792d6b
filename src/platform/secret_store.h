#pragma once
// Items of the Secret Service (gnome-keyring, KWallet, ...) addressed by the attributes
// service and account. Calls block on D-Bus; none of them prompts the user: a locked keyring
// is reported as unavailable instead of asking for its password from a background thread.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace platform::secret_store {

enum class Fault {
    Unavailable,  // the service cannot be reached, or the keyring holding the item is locked
    Failed,       // the service answered but the operation failed
};

struct Error {
    Fault fault;
    std::string message;
};

// The secret's bytes, none when no item exists.
util::Result<std::optional<std::string>, Error> lookup(std::string_view service, std::string_view account);
// Replaces the secret of the existing item (there is at most one), else adds an item to the
// default keyring.
util::Status<Error> store(std::string_view service, std::string_view account, std::string_view label,
                          std::string_view secret);
// Deletes every item with these attributes; no item is no error.
util::Status<Error> remove(std::string_view service, std::string_view account);

}  // namespace platform::secret_store
