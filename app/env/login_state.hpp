// The login-state reply of GET /api/is_login, read whole by the strict reader. Its envelope is
// well formed when "status" is absent or the integer 0, "data" (when present) is an object,
// "is_login" is absent or a boolean and each account field is absent, null or text. Anything
// else is the reply's fault, in words; only a well-formed reply says anything about the
// session, for the expiry test and the probe alike. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kt/result.hpp"

namespace kt {

struct LoginState {
  bool has_data = false;
  std::optional<bool> is_login;  // absent: the reply did not say
  std::string tolven_id, email, user_name;
};
// The most a login state's reply may hold, as its client reads it.
inline constexpr std::size_t kMaxLoginStateBytes = 64 * 1024;
Result<LoginState> read_login_state(std::string_view body);

}  // namespace kt
