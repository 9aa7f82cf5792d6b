#pragma once
// The application's fixed configuration: identity, the window, the page's security policy and
// the settings of the deep-link and updater facilities. Compiled in; nothing changes it at run time.
#include <string_view>

#include "util/product.h"

namespace builtin {

// Name and version as the window, tray and start-up line show them.
inline constexpr std::string_view PRODUCT_NAME = "Cindral";
std::string_view version();
inline constexpr std::string_view IDENTIFIER = product::IDENTIFIER;
inline constexpr std::string_view PACKAGE_NAME = "cdv-desktop";

struct WindowSettings {
    std::string_view label;
    std::string_view page;  // path key of the embedded page
    std::string_view title;
    int width, height;          // inner size
    int min_width, min_height;  // smallest inner size
    bool centred;
    bool visible_when_created;
};
inline constexpr WindowSettings MAIN_WINDOW{
    .label = "main",
    .page = "/index.html",
    .title = "Cindral",
    .width = 1120,
    .height = 760,
    .min_width = 760,
    .min_height = 620,
    .centred = true,
    .visible_when_created = false,
};

// The scheme the page is served under; never the deep-link scheme, so a link from the browser
// can never load into the window.
inline constexpr std::string_view PAGE_SCHEME = "cindral-app";
inline constexpr std::string_view PAGE_HOST = "main";
// Deep links of the pairing return.
inline constexpr std::string_view DEEP_LINK_SCHEME = "cindral";

// The page loads only its own files, may show data-URL images and inline styles, runs no inline
// script and opens no connection: commands travel through the script bridge, not the network.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Name of the page's global bridge object (invoke, listen).
inline constexpr std::string_view BRIDGE_OBJECT = "cindral";

// Base64 public key for update signatures, supplied with each build; blank disables the updater.
std::string_view updater_public_key();

// The page's own URL: "cindral-app://main/index.html".
inline constexpr std::string_view PAGE_URL = "cindral-app://main/index.html";

}  // namespace builtin
