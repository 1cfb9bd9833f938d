// The account route family of the stand-in: region directory, native WAF pass, login start,
// code and token exchange, is_login, AI-services token mint and probe, credits. It keeps a small
// in-memory world (accounts, sessions, codes, tokens) that tests drive through the methods
// below, playing the browser's part of a login. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/standin-backend/backend.hpp"

namespace kt::standin {

struct Account {
  std::string tolven_id;
  std::string email;
  std::string name;
  // Set for an account that lives in a region: the code exchange redirects there.
  std::optional<std::string> region_host;
  std::int64_t credits = 100;
  std::string membership = "free";
};

enum class Env { Prod, Dev };

class AuthRoutes {
 public:
  // The account the sign-in page always offers, so that a person trying the app can finish
  // signing in; it exists once it is first chosen.
  static inline const Account kDemoAccount{"u-demo", "demo@kestrune.example", "Demo User", std::nullopt, 100, "free"};

  explicit AuthRoutes(Backend& backend);

  // The link the sign-in page returns to the app with: the code and the page's state, each
  // percent-encoded as a browser keeps them.
  static std::string callback_link(const std::string& code, const std::string& state);
  // Where the login start sends the browser: by default the canonical origin (a relative
  // address); set, an absolute one a browser on this machine reaches, e.g. https://localhost:port.
  void set_page_origin(std::string origin);

  void add_account(Account a);
  // What a provider login in the browser leaves in the callback link.
  std::string issue_code(const std::string& email);
  // A single-sign-on token issued by `host` (canonical or regional); with a challenge the
  // exchange must present the matching PKCE verifier.
  std::string issue_sso_token(const std::string& email, const std::string& host,
                              std::optional<std::string> code_challenge = std::nullopt);
  // A signed-in session id for the account.
  std::string create_session(const std::string& email);
  // From now on the session answers 401 {"status":-5}.
  void expire_session(const std::string& session_id);
  bool session_active(const std::string& session_id) const;
  std::optional<std::string> session_account(const std::string& session_id) const;  // tolven_id

  // The latest code challenge that a regional login page was opened with.
  std::optional<std::string> last_code_challenge() const;

  // AI-services tokens.
  void revoke_kvt(const std::string& token);
  void set_fresh_login_required(bool on);
  std::size_t kvt_minted() const;

  // Region directory: the document served for an environment. Defaults list the four
  // built-in hosts of the environment, one per region, revision 1, ttl 300.
  nlohmann::json directory(Env env) const;
  void set_directory(Env env, nlohmann::json document);
  // Adds a region with these hosts to the default document (and bumps the revision).
  void add_region(Env env, const std::string& code, std::vector<std::string> hosts);

  std::size_t passes_issued() const;
  // Whether the pass endpoint answers (a refusal is 503 without a token).
  void set_pass_available(bool on);

  // The world kept from one run to the next (StateFile): accounts, sessions and AI-services tokens.
  nlohmann::json save_state() const;
  void load_state(const nlohmann::json& state);

  static std::string canonical_host(Env env);
  static std::string canonical_origin(Env env);
  static std::string pkce_challenge(const std::string& verifier);

 private:
  struct Session {
    std::string tolven_id;  // empty: a temporary session of a login start
    bool active = true;
  };
  std::optional<Account> account_by_email(const std::string& email) const;
  std::optional<Account> account_by_id(const std::string& id) const;
  std::string new_session(const std::string& tolven_id);
  std::string random_text(std::size_t n) const;
  nlohmann::json default_directory(Env env) const;
  void install(Backend& b);

  mutable std::mutex mu_;
  std::vector<Account> accounts_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::string> codes_;  // code -> tolven_id
  struct SsoToken {
    std::string tolven_id, host;
    std::optional<std::string> challenge;
  };
  std::map<std::string, SsoToken> sso_tokens_;
  std::map<std::string, std::string> kvt_tokens_;  // token -> session id
  std::set<std::string> revoked_kvt_;
  std::optional<std::string> last_challenge_;
  std::map<Env, nlohmann::json> directories_;
  std::map<Env, std::vector<std::pair<std::string, std::vector<std::string>>>> extra_regions_;
  std::map<Env, std::uint64_t> revisions_;
  std::string page_origin_;
  bool fresh_login_required_ = false;
  bool pass_available_ = true;
  std::size_t passes_ = 0;
  std::size_t minted_ = 0;
  mutable std::uint64_t counter_ = 0;
};

}  // namespace kt::standin
