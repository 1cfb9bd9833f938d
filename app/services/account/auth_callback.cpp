/*
 * Turns a login callback link into a decision: exchange the credentials, restart the login at a
 * regional origin, or drop the link. CallbackParams::parse extracts the parameters, and
 * classify_callback weighs them against the origin the caller expects, if there is one. No state
 * is kept between calls, so the caller must supply that expected origin each time.
 */
#include "app/services/account/auth_callback.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/utils/url.hpp"

namespace kt {

// ---- redaction ------------------------------------------------------------------------------

std::string redact_link(std::string_view link) {
  static constexpr std::string_view kSecret[] = {"token", "code", "session_id", "state"};
  return url::redact_query(link, kSecret, true);
}

// ---- parsing and classification ---------------------------------------------------------------

std::optional<CallbackParams> CallbackParams::parse(std::string_view link) {
  auto u = url::parse(link);
  if (!u) return std::nullopt;
  CallbackParams p;
  // A link that parses but has no query yields all-empty parameters, not nullopt;
  // classify_callback then drops it.
  if (!u->query) return p;
  auto pairs = url::form_decode(*u->query);
  auto first = [&](std::string_view name) -> std::optional<std::string> {
    // The first pair with a matching name decides, even when empty: "code=&code=abc" gives no
    // code.
    for (const auto& [k, v] : pairs)
      if (k == name) return v.empty() ? std::nullopt : std::optional<std::string>(v);
    return std::nullopt;
  };
  p.code = first("code");
  p.state = first("state");
  p.provider = first("provider");
  p.session_id = first("session_id");
  p.token = first("token");
  p.api_host = first("api_host");
  return p;
}

std::string CallbackDecision::debug() const {
  auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(); };
  switch (kind) {
    case Kind::Exchange:
      return fmt::format("Exchange {{ origin: {} }}", origin ? "Some(" + quoted(*origin) + ")" : "None");
    case Kind::Restart: return fmt::format("Restart({})", quoted(origin.value_or("")));
    case Kind::Drop: return fmt::format("Drop({})", quoted(reason));
  }
  return {};
}

CallbackDecision classify_callback(const CallbackParams& p, const std::optional<std::string>& expected, ApiEnv env) {
  using K = CallbackDecision::Kind;
  auto drop = [](std::string why) { return CallbackDecision{K::Drop, std::nullopt, std::move(why)}; };
  if (!p.api_host) {
    // Once an origin is expected, a link that names no api_host is dropped even if it carries a
    // token.
    if (expected) return drop("host_mismatch");
    if (p.code || p.session_id || p.token) return CallbackDecision{K::Exchange, std::nullopt, {}};
    return drop("no_credentials");
  }
  auto o = regional_origin(*p.api_host, env);
  if (!o) return drop("untrusted_api_host");
  if (p.token && !p.code && !p.session_id) {
    // A lone token for a valid region with nothing expected is not exchanged; the decision carries
    // the origin to restart with.
    if (!expected) return CallbackDecision{K::Restart, o, {}};
    if (*expected == *o) return CallbackDecision{K::Exchange, o, {}};
    return drop("host_mismatch");
  }
  // Reached when api_host comes with a code or session_id, even beside a token, or with no
  // credential.
  return drop("api_host_without_token");
}

}  // namespace kt
