// The login callback link as the browser hands it back: its parameters, what the login does
// with them, and the form of the link the log may hold. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/env/api_origin.hpp"

namespace kt {

struct CallbackParams {
  std::optional<std::string> code, state, provider, session_id, token, api_host;
  static std::optional<CallbackParams> parse(std::string_view link);
};

struct CallbackDecision {
  enum class Kind { Exchange, Restart, Drop };
  Kind kind = Kind::Drop;
  std::optional<std::string> origin;  // Exchange (optional) / Restart
  std::string reason;                 // Drop
  std::string debug() const;          // Exchange { origin: None }, Restart("..."), Drop("...")
};

CallbackDecision classify_callback(const CallbackParams& p, const std::optional<std::string>& expected_origin,
                                   ApiEnv env);

// The link with the values of token, code, session_id and state replaced by "REDACTED".
std::string redact_link(std::string_view link);

}  // namespace kt
