// The share route family of the stand-in (/api/terminal/share/...): create, list and revoke of
// live terminal shares per signed-in account, with the service's refusals (401 without a
// session, 400 for a body that is not a create request, 409 past the active-share quota, 404
// for a token the account does not hold). The WebSocket address each share names is a
// setting, so a test can point it at its own share-service stand-in; a revocation is reported
// to whoever listens (that stand-in tells the publisher and the viewers). A program that runs
// the share-service stand-in beside it names it with
//   POST /__standin/share/service {"ws_base", "viewer_base", "control_port"}
// (revocations then go to that stand-in's control port). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"

namespace kt::standin {

class ShareRoutes {
 public:
  static constexpr const char* kCreatePath = "/api/terminal/share/create";
  static constexpr const char* kListPath = "/api/terminal/share/list";
  static constexpr const char* kRevokePath = "/api/terminal/share/revoke";

  ShareRoutes(Backend& backend, AuthRoutes& auth);

  struct Share {
    std::string account;
    std::string share_token;
    std::string share_url;
    std::string publisher_token;
    std::string ws_url;
    nlohmann::json request;  // the create body as it arrived
    std::int64_t created_at = 0;
    bool publisher_online = false;
  };

  // The base of every new share's ws_url ("wss://host[:port]"); the share adds "/publish/<token>".
  void set_ws_base(std::string base);
  // The base of every new share's viewer link (default "https://share.<primary domain>"); the
  // share adds "/s/<token>".
  void set_viewer_base(std::string base);
  void set_quota(std::size_t active_limit);
  void set_publisher_online(const std::string& share_token, bool online);
  // Called with the token of every share revoked through the API (outside the lock).
  void on_revoke(std::function<void(const std::string& share_token)> listener);

  std::vector<Share> shares() const;  // active ones, in creation order
  std::vector<std::string> revoked() const;

  // The world kept from one run to the next (StateFile): the active shares and the revoked tokens.
  nlohmann::json save_state() const;
  void load_state(const nlohmann::json& state);


 private:
  Reply create(const Request& req);
  Reply list(const Request& req);
  Reply revoke(const Request& req);
  std::optional<std::string> account_of(const Request& req) const;

  Backend& backend_;
  AuthRoutes& auth_;
  mutable std::mutex mu_;
  std::string ws_base_;
  std::string viewer_base_;
  std::size_t quota_ = 5;
  std::uint64_t next_ = 0;
  std::vector<Share> shares_;
  std::vector<std::string> revoked_;
  std::function<void(const std::string&)> on_revoke_;
};

}  // namespace kt::standin
