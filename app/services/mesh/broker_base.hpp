// What the mesh and share brokers share: the base URL of their API, the account service and
// the path registry, the device id they send as their client id, and the pieces of their one
// request path (the request head, and what a refusal's body says). Pure helpers; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/env/http_client.hpp"
#include "app/env/session_request.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"

namespace kt {

class AuthService;
class AppPaths;

struct BrokerBase {
  std::string base_url;
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<AppPaths> paths;
  std::string client_id;
};

// The most a broker reply may hold (a device or share list at most).
inline constexpr std::size_t kMaxBrokerReplyBytes = 1024 * 1024;
// The tree a reply within that bound may build: a megabyte of empty objects would take some
// 35 MiB.
inline constexpr std::size_t kMaxBrokerReplyTree = 8 * 1024 * 1024;
// A request on the session's origin with the head every broker call carries, in this order:
// Cookie, Content-Type (only with a body), KS-AppId, KS-Client-Id, KS-Version, KS-Channel and a
// fresh KS-Request-Id; the body, when there is one; replies bounded by kMaxBrokerReplyBytes.
http::RequestBuilder broker_request(std::shared_ptr<http::Client> client, const SessionRequest& session,
                                    std::string_view client_id, std::string method, const std::string& url,
                                    const std::optional<std::string>& body);

// A non-negative JSON integer member of an object, taken modulo 2^32.
std::optional<std::uint32_t> low32_member(const json::Json& o, const char* key);

// A refusal's body described without repeating it: "json_array", "json_object", "json_scalar"
// or "non_json".
const char* body_shape(const json::Json& parsed_or_discarded);

// Why a reply gave no data: its body did not arrive whole (Network), its status was not a
// success (Http: the broker maps status and body itself), the envelope did not decode
// (Serialization), or it decoded without data (Server, with its message).
struct EnvelopeFault {
  enum class Kind { Network, Http, Serialization, Server };
  Kind kind;
  std::string detail;
};

// A reply read as every broker reads one: the whole body, the session shown the reply, then the
// envelope {status, message, data}. `Status` is the integer type the broker's envelope declares
// for its status; with `message_is_text`, a message that is present must be text.
template <class Status>
std::expected<json::Json, EnvelopeFault> read_envelope(const http::Response& resp, const SessionRequest* session,
                                                       bool message_is_text) {
  using K = EnvelopeFault::Kind;
  auto fault = [](K k, std::string d) { return std::unexpected(EnvelopeFault{k, std::move(d)}); };
  if (resp.body_state != http::BodyState::Complete) return fault(K::Network, resp.body_error);
  if (session) session->observe(resp.status, resp.body, false);
  if (!resp.ok()) return fault(K::Http, {});
  auto env = json::parse_within(resp.body, {.max_tree_bytes = kMaxBrokerReplyTree});
  if (!env) return fault(K::Serialization, env.error().message);
  if (!env->is_object()) return fault(K::Serialization, json::invalid_type(*env, "struct Envelope"));
  if (auto st = env->find("status"); st != env->end())
    if (auto v = json::decode<Status>(*st); !v) return fault(K::Serialization, v.error().message);
  std::optional<std::string> message;
  if (auto m = env->find("message"); m != env->end() && !m->is_null()) {
    if (m->is_string())
      message = m->template get<std::string>();
    else if (message_is_text)
      return fault(K::Serialization, json::invalid_type(*m, "a string"));
  }
  if (auto data = env->find("data"); data != env->end() && !data->is_null()) return std::move(*data);
  return fault(K::Server, message.value_or("envelope.data missing"));
}

// A fault as the broker's own error: `map_http` judges a refusal by its status and body,
// `make` builds the error of a kind from its detail.
template <class Kind, class Make, class MapHttp>
auto envelope_error(EnvelopeFault fault, const http::Response& resp, Make make, MapHttp map_http) {
  switch (fault.kind) {
    case EnvelopeFault::Kind::Http: return map_http(resp.status, resp.body);
    case EnvelopeFault::Kind::Network: return make(Kind::Network, std::move(fault.detail));
    case EnvelopeFault::Kind::Serialization: return make(Kind::Serialization, std::move(fault.detail));
    case EnvelopeFault::Kind::Server: break;
  }
  return make(Kind::Server, std::move(fault.detail));
}

}  // namespace kt
