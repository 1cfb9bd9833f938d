/*
 * Formats the version, User-Agent and timestamp texts, and stamps them with the session cookie and
 * client id onto a request under construction.
 */
#include "app/env/app_identity.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/utils/uuid.hpp"
#include "kt/runtime/clock.hpp"

namespace kt {

std::string get_app_version() { return std::string(kAppVersion); }

std::string get_user_agent() {
  return fmt::format("KestruneVoice/{} {}/2.0 {}/{}", kAppVersion, kShellProduct, kBuildOs, kBuildArch);
}

std::string unix_seconds_text() {
  // Read from the process clock rather than the system one directly; the cast drops the fraction,
  // so 12.9 seconds gives "12".
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock().wall_now().time_since_epoch()).count();
  return std::to_string(secs);
}

namespace http_client {

// The builder is taken by value, so callers must go on with the returned one.
http::RequestBuilder authenticated_request(http::RequestBuilder b, std::string_view cookie,
                                           std::string_view client_id) {
  b.header("Cookie", cookie)
      .header("KS-AppId", kAppIdentifier)
      .header("KS-Client-Id", client_id)
      .header("KS-Version", kAppVersion)
      .header("KS-Channel", kAppChannel)
      .header("KS-Request-Id", uuid::v4())
      .header("KS-Timestamp", unix_seconds_text())
      .header("KS-Vault-Capabilities", kVaultCapabilities)
      .header("KS-Vault-Formats", kVaultFormats);
  return b;
}

}  // namespace http_client
}  // namespace kt
