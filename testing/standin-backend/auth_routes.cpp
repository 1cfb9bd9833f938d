/*
 * Plays a sign-in service for tests: the constructor registers HTTP handlers on a backend, and
 * they share accounts, sessions, codes and tokens kept in memory under mu_. A login start hands
 * out a temporary session cookie and a link to the sign-in page; choosing an account there
 * redirects to the app's deep link with a one-time code, and exchanging that code makes the
 * session a signed-in one. Such a session can then mint kvt tokens, which the tool_cli route
 * checks. The public methods let a test skip steps, expire or revoke things, or change what the
 * routes answer. Accounts, sessions, kvt tokens and the id counter can be saved and loaded again.
 */
#include "testing/standin-backend/auth_routes.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kt::standin {
namespace {

// One form per account: a button that signs in as it.
std::string sign_in_page(const std::string& state, const std::vector<Account>& accounts) {
  // Works on a copy, so that offering the demo account does not register it; /login_sso/continue
  // does that once it is chosen.
  std::vector<Account> shown = accounts;
  bool demo = false;
  for (const auto& a : shown) demo = demo || a.email == AuthRoutes::kDemoAccount.email;
  if (!demo) shown.push_back(AuthRoutes::kDemoAccount);
  std::string forms;
  for (const auto& a : shown) {
    const bool is_demo = a.email == AuthRoutes::kDemoAccount.email;
    // The state from the query goes into the form unchanged in meaning but escaped, so that quotes
    // or angle brackets in it cannot break the markup.
    forms += "<form method=\"get\" action=\"/login_sso/continue\">"
             "<input type=\"hidden\" name=\"state\" value=\"" + html_escape(state) + "\">"
             "<input type=\"hidden\" name=\"email\" value=\"" + html_escape(a.email) + "\">"
             "<button type=\"submit\">" + (is_demo ? std::string("Sign in with the demo account") : "Sign in as " + html_escape(a.name)) +
             "</button> <small>" + html_escape(a.email) + "</small></form>\n";
  }
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in (stand-in)</title></head><body>"
         "<h1>Sign in</h1><p>This is the test stand-in of the sign-in service. Choose an account; the browser "
         "then hands the sign-in back to KesTerminal.</p>\n" + forms + "</body></html>";
}

using nlohmann::json;

// Base64 with '-' and '_' and no '=' padding, so the text can stand in a URL. Three bytes give
// four characters; one left over gives two and two left over give three. The single byte 0xFF
// becomes v = 0xFF0000, whose top six-bit groups are 63 and 48: "_w".
std::string base64url(const unsigned char* p, std::size_t n) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (n - i == 1) {
    unsigned v = unsigned(p[i]) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

// The answer for a session that has expired, and on the minting and benefits routes also for a
// missing or unknown one.
Reply unauthorized() { return Reply::json(401, {{"status", -5}, {"message", "session expired"}}); }

}  // namespace

std::string AuthRoutes::canonical_host(Env env) {
  return Backend::canonical_label() + "." + (env == Env::Prod ? Backend::primary_domain() : Backend::sibling_domain());
}

std::string AuthRoutes::canonical_origin(Env env) { return "https://" + canonical_host(env); }

// The S256 form of PKCE: the SHA-256 digest of the verifier in unpadded base64url. 32 bytes make
// ten full groups and two bytes over, so 40 + 3 = 43 characters.
std::string AuthRoutes::pkce_challenge(const std::string& verifier) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return base64url(digest, len);
}

// The code must be percent-encoded because issue_code puts '/' and '+' into it, and a bare '+' in
// a query is commonly read as a space.
std::string AuthRoutes::callback_link(const std::string& code, const std::string& state) {
  return "kestruneterminal://auth/callback?code=" + percent_encode(code) + "&state=" + percent_encode(state);
}

void AuthRoutes::set_page_origin(std::string origin) {
  std::lock_guard lk(mu_);
  page_origin_ = std::move(origin);
}

// Both revisions must exist before a directory is built, since default_directory reads them with
// at(), which throws on a missing key. The handlers capture this, so the object must stay at its
// address while the backend can call them.
AuthRoutes::AuthRoutes(Backend& backend) {
  revisions_[Env::Prod] = 1;
  revisions_[Env::Dev] = 1;
  install(backend);
}

// Encoding n bytes gives at least n characters, so the cut leaves exactly n: 8 bytes encode to 11
// characters, of which 8 are kept.
std::string AuthRoutes::random_text(std::size_t n) const {
  std::vector<unsigned char> bytes(n);
  RAND_bytes(bytes.data(), static_cast<int>(n));
  return base64url(bytes.data(), n).substr(0, n);
}

// Duplicates are not checked; the lookups return the first match, so the account added earlier
// wins.
void AuthRoutes::add_account(Account a) {
  std::lock_guard lk(mu_);
  accounts_.push_back(std::move(a));
}

// Takes no lock itself: callers hold mu_. The result is a copy, so it stays valid when accounts_
// grows.
std::optional<Account> AuthRoutes::account_by_email(const std::string& email) const {
  for (const auto& a : accounts_)
    if (a.email == email) return a;
  return std::nullopt;
}

std::optional<Account> AuthRoutes::account_by_id(const std::string& id) const {
  for (const auto& a : accounts_)
    if (a.tolven_id == id) return a;
  return std::nullopt;
}

// Callers hold mu_. An empty tolven_id marks the temporary session of a login start, which does
// not count as signed in. The counter, shared with codes and SSO tokens, keeps ids distinct
// whatever the random part is.
std::string AuthRoutes::new_session(const std::string& tolven_id) {
  std::string id = "sess" + std::to_string(++counter_) + random_text(16);
  sessions_[id] = Session{tolven_id, true};
  return id;
}

// An unknown email still gets a code, but with an empty account id; exchanging it succeeds and
// leaves a session that is not signed in.
std::string AuthRoutes::issue_code(const std::string& email) {
  std::lock_guard lk(mu_);
  auto a = account_by_email(email);
  std::string code = "code/" + std::to_string(++counter_) + "+" + random_text(12);
  codes_[code] = a ? a->tolven_id : std::string();
  return code;
}

// The token is tied to the host that must redeem it. With a challenge the exchange also demands
// the matching code_verifier; without one it asks for none.
std::string AuthRoutes::issue_sso_token(const std::string& email, const std::string& host,
                                        std::optional<std::string> code_challenge) {
  std::lock_guard lk(mu_);
  auto a = account_by_email(email);
  std::string token = "sso" + std::to_string(++counter_) + random_text(20);
  sso_tokens_[token] = SsoToken{a ? a->tolven_id : std::string(), host, std::move(code_challenge)};
  return token;
}

// An unknown email gets the id "unknown", which is not empty, so the session counts as signed in
// although no account stands behind it: is_login then omits the email and name.
std::string AuthRoutes::create_session(const std::string& email) {
  std::lock_guard lk(mu_);
  auto a = account_by_email(email);
  return new_session(a ? a->tolven_id : std::string("unknown"));
}

// The entry is kept, not erased, because /api/is_login tells the two apart: an expired session
// answers 401, an absent one answers 200 with is_login false.
void AuthRoutes::expire_session(const std::string& id) {
  std::lock_guard lk(mu_);
  sessions_[id].active = false;
}

bool AuthRoutes::session_active(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && it->second.active && !it->second.tolven_id.empty();
}

// Ignores the active flag, so an expired session still names its account. A temporary session
// gives an empty string, an unknown id nullopt.
std::optional<std::string> AuthRoutes::session_account(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.tolven_id;
}

// The challenge last seen by the /login_sso page; a later visit without one leaves it in place.
std::optional<std::string> AuthRoutes::last_code_challenge() const {
  std::lock_guard lk(mu_);
  return last_challenge_;
}

// The token stays in kvt_tokens_; /api/tool_cli/me refuses it because it checks this set as well.
void AuthRoutes::revoke_kvt(const std::string& token) {
  std::lock_guard lk(mu_);
  revoked_kvt_.insert(token);
}

void AuthRoutes::set_fresh_login_required(bool on) {
  std::lock_guard lk(mu_);
  fresh_login_required_ = on;
}

std::size_t AuthRoutes::kvt_minted() const {
  std::lock_guard lk(mu_);
  return minted_;
}

std::size_t AuthRoutes::passes_issued() const {
  std::lock_guard lk(mu_);
  return passes_;
}

// While off, the pass route answers 503, the same as for a request without a session cookie.
void AuthRoutes::set_pass_available(bool on) {
  std::lock_guard lk(mu_);
  pass_available_ = on;
}

// Callers hold mu_. Built-in regions get one host, their label under the environment's domain;
// those from add_region bring their own hosts and are marked sso_only.
json AuthRoutes::default_directory(Env env) const {
  const std::string domain = env == Env::Prod ? Backend::primary_domain() : Backend::sibling_domain();
  json regions = json::array();
  for (const auto& label : Backend::builtin_region_labels())
    regions.push_back({{"code", label},
                       {"sso_only", false},
                       {"login_path", "/login_sso"},
                       {"hosts", json::array({label + "." + domain})}});
  if (auto it = extra_regions_.find(env); it != extra_regions_.end())
    for (const auto& [code, hosts] : it->second)
      regions.push_back({{"code", code}, {"sso_only", true}, {"login_path", "/login_sso"}, {"hosts", hosts}});
  return {{"schema_version", 1}, {"environment", env == Env::Prod ? "prod" : "dev"}, {"revision", revisions_.at(env)},
          {"ttl_seconds", 300},  {"canonical_origin", canonical_origin(env)},        {"regions", regions}};
}

json AuthRoutes::directory(Env env) const {
  std::lock_guard lk(mu_);
  if (auto it = directories_.find(env); it != directories_.end()) return it->second;
  return default_directory(env);
}

// Replaces the whole built document for this environment, so regions added by add_region no longer
// show in it.
void AuthRoutes::set_directory(Env env, json document) {
  std::lock_guard lk(mu_);
  directories_[env] = std::move(document);
}

// The revision rises with each added region, from 1 to 2 for the first, so that a client can tell
// the directory changed.
void AuthRoutes::add_region(Env env, const std::string& code, std::vector<std::string> hosts) {
  std::lock_guard lk(mu_);
  extra_regions_[env].emplace_back(code, std::move(hosts));
  ++revisions_[env];
}

// The local lambdas are captured by value in the handlers, because the handlers run after this
// function has returned.
void AuthRoutes::install(Backend& b) {
  b.on("GET", "/api/region-directory", [this](const Request& r) {
    if (r.host == canonical_host(Env::Prod)) return Reply::json(200, directory(Env::Prod));
    if (r.host == canonical_host(Env::Dev)) return Reply::json(200, directory(Env::Dev));
    return Reply::json(404, {{"message", "no directory on this host"}});
  });

  b.on("POST", "/api/native-waf/pass", [this](const Request& r) {
    std::lock_guard lk(mu_);
    if (!pass_available_ || !r.cookie("session_id")) return Reply::json(503, {{"message", "pass unavailable"}});
    ++passes_;
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The modulo keeps at most ten digits, so the padding count cannot go below zero; 42 would
    // become "0000000042". The token is then 10 + 1 + 43 = 54 characters long.
    std::string digits = std::to_string(secs % 10000000000LL);
    digits.insert(0, 10 - digits.size(), '0');
    return Reply::json(200, {{"data", {{"token", digits + "-" + random_text(43)}}}});
  });

  auto login_start = [this](const std::string& provider) {
    std::lock_guard lk(mu_);
    std::string temp = new_session("");
    return Reply::json(200, {{"status", 0},
                             {"redirect_url", page_origin_ + "/login_sso?provider=" + provider + "&state=" + random_text(8)}})
        .with_header("Set-Cookie", "session_id=" + temp + "; Path=/; HttpOnly; Secure");
  };
  b.on("GET", "/api/app_login",
       [login_start](const Request& r) { return login_start(r.param("provider").value_or("")); });
  b.on("GET", "/api/login", [login_start](const Request&) { return login_start("azure"); });

  auto code_exchange = [this](const Request& r) -> Reply {
    std::lock_guard lk(mu_);
    auto code = r.param("code");
    auto it = code ? codes_.find(*code) : codes_.end();
    if (it == codes_.end()) return Reply::json(400, {{"status", -1}, {"message", "invalid code"}});
    std::string tolven = it->second;
    // Erased before the account is looked at, so a code works once even when the answer is a
    // region redirect, which opens no session here.
    codes_.erase(it);
    auto acct = account_by_id(tolven);
    if (acct && acct->region_host)
      return Reply::json(200, {{"status", "region_redirect"},
                               {"redirect_url", "https://" + *acct->region_host + "/api/regional_login"}});
    // The temporary session of the login start becomes the signed-in one.
    if (auto temp = r.cookie("session_id"); temp && sessions_.count(*temp) && sessions_[*temp].tolven_id.empty()) {
      // The session keeps its id, so no new cookie is needed: the one set at login start now names
      // a signed-in session.
      sessions_[*temp].tolven_id = tolven;
      return Reply::json(200, {{"status", 0}, {"data", json::object()}});
    }
    // Reached when the cookie is missing, unknown, or belongs to a session that already has an
    // account; that session is left as it was.
    std::string id = new_session(tolven);
    return Reply::json(200, {{"status", 0}, {"data", json::object()}})
        .with_header("Set-Cookie", "session_id=" + id + "; Path=/; HttpOnly; Secure");
  };
  auto token_exchange = [this](const Request& r) -> Reply {
    std::lock_guard lk(mu_);
    auto token = r.param("token");
    auto it = token ? sso_tokens_.find(*token) : sso_tokens_.end();
    if (it == sso_tokens_.end()) return Reply::json(400, {{"status", -1}, {"message", "invalid token"}});
    if (it->second.host != r.host) return Reply::json(400, {{"status", -1}, {"message", "token of another host"}});
    if (it->second.challenge) {
      auto verifier = r.param("code_verifier");
      if (!verifier || pkce_challenge(*verifier) != *it->second.challenge)
        return Reply::json(400, {{"status", -1}, {"message", "code_verifier mismatch"}});
    }
    // Copied out first because erase invalidates the iterator. The token is spent only here, so a
    // wrong host or verifier leaves it usable for another try.
    std::string tolven = it->second.tolven_id;
    sso_tokens_.erase(it);
    std::string id = new_session(tolven);
    return Reply::json(200, {{"status", 0}})
        .with_header("Set-Cookie", "session_id=" + id + "; Path=/; HttpOnly; Secure");
  };
  b.on("GET", "/api/app_auth", code_exchange);
  b.on("GET", "/api/auth", [code_exchange, token_exchange](const Request& r) {
    return r.param("token") ? token_exchange(r) : code_exchange(r);
  });

  // The provider's page, played here: every known account and the demo account can sign in;
  // the choice returns to the app through its deep link, as the real service's page does.
  b.on("GET", "/login_sso", [this](const Request& r) {
    std::lock_guard lk(mu_);
    if (auto c = r.param("code_challenge")) last_challenge_ = *c;
    return Reply::text(200, sign_in_page(r.param("state").value_or(""), accounts_), "text/html; charset=utf-8");
  });
  b.on("GET", "/login_sso/continue", [this](const Request& r) {
    const std::string email = r.param("email").value_or("");
    {
      // The inner block ends the lock before issue_code, which takes mu_ itself.
      std::lock_guard lk(mu_);
      if (email == kDemoAccount.email && !account_by_email(email)) accounts_.push_back(kDemoAccount);
      if (!account_by_email(email)) return Reply::text(404, "No such account on this stand-in.", "text/plain");
    }
    return Reply::redirect(302, callback_link(issue_code(email), r.param("state").value_or("")));
  });

  b.on("GET", "/api/is_login", [this](const Request& r) {
    std::lock_guard lk(mu_);
    auto sid = r.cookie("session_id");
    auto it = sid ? sessions_.find(*sid) : sessions_.end();
    // No cookie, an unknown id and a temporary session all mean "not logged in", with status 200;
    // only a session that had an account and expired gets the 401 below.
    if (it == sessions_.end() || it->second.tolven_id.empty())
      return Reply::json(200, {{"data", {{"is_login", false}}}});
    if (!it->second.active) return unauthorized();
    auto a = account_by_id(it->second.tolven_id);
    json data = {{"is_login", true}, {"tolven_id", it->second.tolven_id}};
    if (a) {
      data["tolven_email"] = a->email;
      data["tolven_name"] = a->name;
    }
    return Reply::json(200, {{"data", data}});
  });

  b.on("POST", "/api/kestrune_desktop/token/create", [this](const Request& r) {
    std::lock_guard lk(mu_);
    auto sid = r.cookie("session_id");
    auto it = sid ? sessions_.find(*sid) : sessions_.end();
    if (it == sessions_.end() || !it->second.active || it->second.tolven_id.empty()) return unauthorized();
    if (fresh_login_required_) return Reply::json(403, {{"detail", "fresh_browser_authentication_required"}});
    // The mint names whether it wants a new token: {"force_new": false} from this client.
    if (const auto body = r.json(); !body.is_object() || !body.contains("force_new") || !body["force_new"].is_boolean())
      return Reply::json(400, {{"detail", "force_new is required"}});
    ++minted_;
    std::string token = "kvt-" + std::to_string(minted_) + "-" + random_text(24);
    // The token remembers the session that minted it, but /api/tool_cli/me does not consult that
    // session: expiring it does not end the token, revoke_kvt does.
    kvt_tokens_[token] = *sid;
    return Reply::json(200, {{"data", {{"kvtToken", token}}}});
  });

  b.on("GET", "/api/tool_cli/me", [this](const Request& r) {
    std::lock_guard lk(mu_);
    auto auth = r.header("Authorization").value_or("");
    // 7 is the length of "Bearer ". A missing header or another scheme leaves an empty string,
    // which matches no minted token.
    std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
    if (!kvt_tokens_.count(token) || revoked_kvt_.count(token)) return Reply::json(401, {{"message", "invalid token"}});
    return Reply::json(200, {{"data", {{"ok", true}}}});
  });

  b.on("GET", "/api/talkwave/benefits", [this](const Request& r) {
    std::lock_guard lk(mu_);
    auto sid = r.cookie("session_id");
    auto it = sid ? sessions_.find(*sid) : sessions_.end();
    if (it == sessions_.end() || !it->second.active) return unauthorized();
    auto a = account_by_id(it->second.tolven_id);
    // A session without a known account gets a balance of 0 and the "free" membership instead of
    // an error.
    return Reply::json(
        200,
        {{"data", {{"credit", {{"balance", a ? a->credits : 0}}}, {"membership_type", a ? a->membership : "free"}}}});
  });
}

// Unredeemed codes and SSO tokens, directories, switches and the minted and pass counts are not
// kept, so they start afresh after a restart.
nlohmann::json AuthRoutes::save_state() const {
  std::lock_guard lk(mu_);
  nlohmann::json accounts = nlohmann::json::array();
  for (const auto& a : accounts_)
    accounts.push_back({{"tolven_id", a.tolven_id},
                        {"email", a.email},
                        {"name", a.name},
                        {"region_host", a.region_host ? nlohmann::json(*a.region_host) : nlohmann::json()},
                        {"credits", a.credits},
                        {"membership", a.membership}});
  nlohmann::json sessions = nlohmann::json::object();
  // A login start's temporary session means nothing after a restart.
  for (const auto& [id, s] : sessions_)
    if (!s.tolven_id.empty()) sessions[id] = {{"tolven_id", s.tolven_id}, {"active", s.active}};
  return {{"accounts", accounts},
          {"sessions", sessions},
          {"kvt_tokens", kvt_tokens_},
          {"revoked_kvt", revoked_kvt_},
          {"counter", counter_}};
}

// Merges into what is already there, so accounts that should win must be added before this call.
// Anything but a JSON object is ignored.
void AuthRoutes::load_state(const nlohmann::json& state) {
  if (!state.is_object()) return;
  std::lock_guard lk(mu_);
  try {
    for (const auto& a : state.value("accounts", nlohmann::json::array())) {
      Account acct;
      acct.tolven_id = a.at("tolven_id");
      acct.email = a.at("email");
      acct.name = a.value("name", "");
      if (a.contains("region_host") && a["region_host"].is_string()) acct.region_host = a["region_host"];
      acct.credits = a.value("credits", std::int64_t{100});
      acct.membership = a.value("membership", "free");
      // Accounts named on the command line win over the kept copy.
      if (!account_by_email(acct.email)) accounts_.push_back(std::move(acct));
    }
    // part must be a named variable: items() only refers to its object, and a temporary from
    // value() could be gone before the loop runs.
    for (const auto part = state.value("sessions", nlohmann::json::object()); const auto& [id, s] : part.items())
      sessions_[id] = Session{s.at("tolven_id"), s.value("active", true)};
    for (const auto part = state.value("kvt_tokens", nlohmann::json::object()); const auto& [token, sid] : part.items())
      kvt_tokens_[token] = sid.get<std::string>();
    for (const auto& t : state.value("revoked_kvt", nlohmann::json::array())) revoked_kvt_.insert(t.get<std::string>());
    // The counter never moves back, so new ids do not repeat the numbers of kept sessions: with 3
    // here and 10 saved, the next is 11.
    counter_ = std::max(counter_, state.value("counter", std::uint64_t{0}));
  } catch (const nlohmann::json::exception& e) {
    // Entries read before the bad one stay loaded; everything after it, including the counter, is
    // skipped.
    std::fprintf(stderr, "stand-in: kept accounts partly unreadable: %s\n", e.what());
  }
}

}  // namespace kt::standin
