// SessionRequest: the context of one backend call of the signed-in account: its cookie, the
// session's regional origin (absent on the canonical origin) and the session generation at
// the moment the call was prepared. api_url moves a canonical endpoint URL onto the session's
// origin (or poisons it while that origin is untrusted); observe shows a reply to the expiry
// check, which turns an expired session into exactly one logout. A plain value; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_handle.hpp"

namespace kt {

// Stands in place of a URL that must not be sent; no client can build a request on it.
inline constexpr std::string_view kRegionalSessionPaused = "regional-session-paused:";

struct SessionRequest {
  std::optional<AppHandle> app_handle;
  std::string cookie;  // "session_id=" + id
  std::optional<std::string> api_origin;
  std::uint64_t generation = 0;

  static SessionRequest make(std::uint64_t generation, std::string_view session_id,
                             std::optional<AppHandle> handle);
  std::string api_url(std::string_view canonical_url) const;
  // Every reply whose body was read, before it is interpreted (session_expiry.cpp).
  void observe(std::uint16_t status, std::string_view body, bool is_login_probe) const;
};

// 401 with {"status": -5}, or (probe only) 200 with {"data": {"is_login": false}}.
bool session_expired(std::uint16_t status, std::string_view body, bool is_login_probe);

}  // namespace kt
