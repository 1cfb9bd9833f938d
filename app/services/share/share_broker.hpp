// ShareBroker: the client of the backend's share API under "/api/terminal/share/". It creates,
// lists and revokes live terminal shares; the stream itself goes from the page to the share
// service. Every request carries the session cookie and the KS- headers and has one overall
// time limit (15 s); failures become ShareBrokerError. Immutable after construction; calls may
// run at once from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/mesh/broker_base.hpp"
#include "app/services/share/share_records.hpp"
#include "kt/json.hpp"

namespace kt {

namespace http {
class Client;
struct Response;
}  // namespace http
struct SessionRequest;

struct ShareBrokerError {
  enum class Kind {
    NotAuthenticated,
    QuotaExceeded,
    RateLimited,
    NotFound,
    StoreUnavailable,
    Server,
    Network,
    Serialization,
  };
  Kind kind = Kind::Server;
  std::string text;         // Server, Network, Serialization
  std::uint32_t value = 0;  // QuotaExceeded: limit; RateLimited: seconds

  // The display text, which is also the message the page shows.
  std::string to_string() const;
  // The machine-readable code the share commands hand to the page.
  std::string_view code() const;
  bool operator==(const ShareBrokerError&) const = default;
};

template <typename T>
using ShareResult = std::expected<T, ShareBrokerError>;

// At most the first 8 bytes of a token, cut back to a whole UTF-8 character: what logs show.
std::string share_token_prefix(std::string_view token);

class ShareBroker {
 public:
  static constexpr std::chrono::milliseconds kRequestLimit{15000};

  // Logs the client id it sends (the device id). When no HTTP client can be made, init_error()
  // says why and the broker must not be used (start-up stops on it).
  explicit ShareBroker(BrokerBase base, std::chrono::milliseconds request_limit = kRequestLimit);
  const BrokerBase& base() const { return base_; }
  const std::optional<std::string>& init_error() const { return init_error_; }
  std::chrono::milliseconds request_limit() const { return request_limit_; }

  static ShareBrokerError map_http_error(std::uint16_t status, std::string_view body);

  ShareResult<share::CreateShareResponse> create(const share::CreateShareRequest& request) const;
  // The same with a session taken earlier, so the caller knows which account the share is for.
  ShareResult<share::CreateShareResponse> create_as(const SessionRequest& session,
                                                    const share::CreateShareRequest& request) const;
  ShareResult<std::vector<share::ShareSummary>> list() const;
  // A stop request ends the request in flight (the exit and update limits use it).
  ShareResult<void> revoke(const std::string& share_token, std::stop_token cancel = {}) const;
  // The same with a session taken earlier: an account change revokes with the session that
  // made the shares, whatever the account service holds by the time the request goes out.
  ShareResult<void> revoke_as(const SessionRequest& session, const std::string& share_token,
                              std::stop_token cancel = {}) const;

 private:
  ShareResult<json::Json> send(const std::string& method, std::string_view path,
                               const std::optional<std::string>& body, std::stop_token cancel) const;
  ShareResult<json::Json> send_with(const SessionRequest& session, const std::string& method, std::string_view path,
                                    const std::optional<std::string>& body, std::stop_token cancel) const;
  static ShareResult<json::Json> handle_response(const http::Response& resp, const SessionRequest& session);

  BrokerBase base_;
  std::chrono::milliseconds request_limit_;
  std::shared_ptr<http::Client> http_;
  std::optional<std::string> init_error_;
};

}  // namespace kt
