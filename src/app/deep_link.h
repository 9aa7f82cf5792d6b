#pragma once
// Links of the program's own scheme. The browser hands back "cindral://pairing-complete?pairingId=<id>"
// when the user approved a pairing on the website; when it names the pairing this computer is
// waiting for, the window comes forward and the page polls at once. A link carries no credential
// and changes nothing; anything that does not match is dropped silently (and never logged: the
// query is the link's whole content).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/config.h"
#include "util/time.h"

namespace app {

// The pairing id of a pairing return link, in lower-case hyphenated form: scheme "cindral" (any
// letter case), host exactly "pairing-complete", the first query pair named exactly "pairingId"
// (form-decoded) read as a UUID in any standard spelling. None for anything else.
std::optional<std::string> pairing_return_id(std::string_view url);

// Whether that id is the pending pairing's and the request has not expired (now strictly
// before expiresAt).
bool pairing_return_matches(std::string_view id, const std::optional<config::PendingPairing>& pending,
                            util::TimePoint now);

// One link: when it matches the pending pairing, brings the window forward and sends
// "pairing-returned" with the id. Otherwise nothing at all. Any thread.
void handle_pairing_return(std::string_view url);
// A delivery of links, each handled in order.
void on_open_url(const std::vector<std::string>& urls);

// The arguments of a launch that are links of our scheme (the program path, first, never is).
std::vector<std::string> links_in(const std::vector<std::string>& args);

// Makes this program the desktop's handler of our scheme (per-user desktop entry and xdg-mime),
// on a thread of its own, 5 s after it is called, once the window is up; what it changed or why
// it failed goes to the log.
void register_scheme_handler_in_background();

}  // namespace app
