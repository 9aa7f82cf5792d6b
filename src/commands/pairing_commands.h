#pragma once
// Connecting this computer to the account and managing that connection, for the page:
// start_pairing, poll_pairing, open_url, rename_device and disconnect.
#include <string>
#include <string_view>

#include "commands/frame.h"
#include "util/result.h"

namespace commands {

inline constexpr std::string_view INVALID_URL = "Cindral refused to open an invalid URL.";
inline constexpr std::string_view INVALID_SERVER_URL = "The configured server URL is invalid.";
inline constexpr std::string_view UNTRUSTED_URL = "Cindral refused to open an untrusted URL.";

// Resets PAIRING_POLL_FAILURES (also when the request then fails), asks for a new connection
// request and answers its view, without the claim secret.
util::Result<Outcome> start_pairing();
// Claims the open request once and keeps PAIRING_POLL_FAILURES; an approval also applies the
// launch-at-login default, announces and makes a change-feed poll due.
util::Result<Outcome> poll_pairing();
// Opens `url` in the browser when it is on the configured server.
util::Result<Outcome> open_url(const std::string& url);
util::Result<Outcome> rename_device(const std::string& name);
util::Result<Outcome> disconnect();

// Whether `url` may be opened (api::check_on_site), with the refusal in the page's words.
util::Status<> validate_open_url(std::string_view server_url, std::string_view url);

}  // namespace commands
