#pragma once
// The updater's one HTTP GET on libcurl: https only, redirects included, certificates checked
// (SSL_CERT_FILE names the CA bundle when set), the body handed over piece by piece.
// Not api::HttpClient: that one allows http, keeps whole bodies in memory and has no
// slow-transfer limit, all three wrong for a package download.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace updater::http {

struct Head {
    long status = 0;
    std::optional<std::uint64_t> content_length;  // present and a whole number
};

struct Get {
    std::string url;
    std::string accept;
    std::chrono::milliseconds total{0};
    std::chrono::milliseconds connect{0};
    long low_speed_bytes = 0;  // 0: no slow-transfer limit
    std::chrono::seconds low_speed_time{0};
    // Called once the final reply's head has arrived, before its body; an error text stops.
    std::function<util::Status<std::string>(const Head&)> on_head;
    // Called for every piece of the final reply's body; an error text stops.
    std::function<util::Status<std::string>(std::string_view)> on_piece;
};

// The final reply's head, or the failure text (a callback's own text when one stopped it).
util::Result<Head> get(const Get& request);

// "404 Not Found": the status and its standard reason phrase (the number alone when unknown).
std::string status_text(long status);

}  // namespace updater::http
