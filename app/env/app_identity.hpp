// How the application identifies itself to its backend: the version, the User-Agent text and
// the "KS-" identity headers, and `http_client::authenticated_request`, which adds the session
// cookie and the full identity set to a request being built. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "app/env/http_client.hpp"
#include "kt_version.hpp"

namespace kt {

inline constexpr std::string_view kAppVersion = kt::build::kVersion;
inline constexpr std::string_view kAppIdentifier = "{7C3F9B52-E8D1-4A06-B7E4-5D2C91F0A3B8}";
inline constexpr std::string_view kAppChannel = "linux";
inline constexpr std::string_view kVaultCapabilities = "commands-e2ee-1";
inline constexpr std::string_view kVaultFormats = "1,2";
inline constexpr std::string_view kBuildOs = "linux";
inline constexpr std::string_view kBuildArch = "x86_64";
// The second User-Agent token names the desktop shell.
inline constexpr std::string_view kShellProduct = "KesTerminalShell";

std::string get_app_version();
// "KestruneVoice/<version> KesTerminalShell/2.0 linux/x86_64"
std::string get_user_agent();
// Whole seconds since the Unix epoch on the process clock, in decimal.
std::string unix_seconds_text();

namespace http_client {
// Appends Cookie, KS-AppId, KS-Client-Id, KS-Version, KS-Channel, KS-Request-Id (new per call),
// KS-Timestamp, KS-Vault-Capabilities and KS-Vault-Formats, in that order.
http::RequestBuilder authenticated_request(http::RequestBuilder builder, std::string_view cookie,
                                           std::string_view client_id);
}  // namespace http_client

}  // namespace kt
