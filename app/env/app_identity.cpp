#include "app/env/app_identity.hpp"

#include <openssl/rand.h>

#include <chrono>

#include <fmt/format.h>

#include "kt/runtime/clock.hpp"

namespace kt {

std::string get_app_version() { return std::string(kAppVersion); }

std::string get_user_agent() {
  return fmt::format("KestruneVoice/{} {}/2.0 {}/{}", kAppVersion, kShellProduct, kBuildOs, kBuildArch);
}

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The OS random source is gone; fall back to the clock so ids stay distinct.
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(t >> ((i % 8) * 8)) ^ static_cast<unsigned char>(i * 37);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string unix_seconds_text() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock().wall_now().time_since_epoch()).count();
  return std::to_string(secs);
}

namespace http_client {

http::RequestBuilder authenticated_request(http::RequestBuilder b, std::string_view cookie, std::string_view client_id) {
  b.header("Cookie", cookie)
      .header("KS-AppId", kAppIdentifier)
      .header("KS-Client-Id", client_id)
      .header("KS-Version", kAppVersion)
      .header("KS-Channel", kAppChannel)
      .header("KS-Request-Id", new_uuid_v4())
      .header("KS-Timestamp", unix_seconds_text())
      .header("KS-Vault-Capabilities", kVaultCapabilities)
      .header("KS-Vault-Formats", kVaultFormats);
  return b;
}

}  // namespace http_client
}  // namespace kt
