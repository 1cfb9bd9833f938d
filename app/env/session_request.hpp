// SessionRequest: the context of one backend call of the signed-in account: its cookie, the
// session's regional origin (absent on the canonical origin) and the session generation at
// the moment the call was prepared. api_url moves a canonical endpoint URL onto the session's
// origin (or poisons it while that origin is untrusted); observe shows a reply to the observer its
// owner supplied (the expiry check, which turns an expired session into exactly one logout).
// A plain value; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

// Stands in place of a URL that must not be sent; no client can build a request on it.
inline constexpr std::string_view kRegionalSessionPaused = "regional-session-paused:";

struct SessionRequest;
// Sees every reply whose body was read, before it is interpreted.
using SessionReplyObserver =
    std::function<void(const SessionRequest&, std::uint16_t status, std::string_view body, bool is_login_probe)>;

struct SessionRequest {
  SessionReplyObserver on_reply;
  std::string cookie;  // "session_id=" + id
  std::optional<std::string> api_origin;
  std::uint64_t generation = 0;

  static SessionRequest make(std::uint64_t generation, std::string_view session_id, SessionReplyObserver on_reply);
  std::string api_url(std::string_view canonical_url) const;
  void observe(std::uint16_t status, std::string_view body, bool is_login_probe) const;
};

// 401 with {"status": -5}, or (probe only) 200 with {"data": {"is_login": false}}, read by the
// strict JSON reader: a body it refuses (a key given twice, trailing bytes) is never an expiry.
bool session_expired(std::uint16_t status, std::string_view body, bool is_login_probe);

}  // namespace kt
