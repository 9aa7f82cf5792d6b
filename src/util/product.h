#pragma once
// The product's name, version and identifiers: the one place they are written.
#include <string_view>

namespace product {

inline constexpr std::string_view NAME = "Cindral Desktop";
// Set by the build from the project version.
std::string_view version();
// Credential-store service and application identifier.
inline constexpr std::string_view IDENTIFIER = "com.cindral.desktop";
// Name of the data folder inside the user's data home.
inline constexpr std::string_view DATA_FOLDER = "com.Cindral.CDV-Desktop";
// Built-in server URL; config.json's serverUrl is what the program uses.
std::string_view builtin_server_url();

}  // namespace product
