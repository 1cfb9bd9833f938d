/*
 * Keeps the list of active terminal shares and answers their creation, listing and revocation for
 * the signed-in account. Creating one builds its tokens and addresses from the two configured
 * bases and stores the request whole, from which listings are later drawn. Revoking removes the
 * share, remembers its token and tells one listener, which a control route can point at a local
 * share service. The state is guarded by mu_, and the listener is called after that lock is
 * released.
 */
#include "testing/standin-backend/share_routes.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace kt::standin {

namespace {

Reply ok(nlohmann::json data) {
  return Reply::json(200, {{"status", 0}, {"message", "ok"}, {"data", std::move(data)}});
}

Reply signed_out() { return Reply::json(401, {{"status", -5}, {"message", "session expired"}}); }

// The argument counts digits, not bytes: random_hex(22) gives 22 characters. The generator is one
// per thread, so it needs no lock.
std::string random_hex(std::size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += hex[rng() & 15];
  return out;
}

// An empty list passes, so a share may name no addresses or suffixes.
bool text_list(const nlohmann::json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

// Every key of a create request, each of its type.
bool create_request(const nlohmann::json& b) {
  // Each key is tested for presence before its type. The sizes must be unsigned numbers, so a
  // negative or fractional cols is refused while 0 passes.
  return b.is_object() && b.contains("session_label") && b["session_label"].is_string() &&
         b.contains("host_label") && b["host_label"].is_string() && b.contains("password") &&
         b["password"].is_string() && b.contains("allowed_emails") && text_list(b["allowed_emails"]) &&
         b.contains("allowed_email_suffixes") && text_list(b["allowed_email_suffixes"]) &&
         b.contains("allow_input") && b["allow_input"].is_boolean() && b.contains("cols") &&
         b["cols"].is_number_unsigned() && b.contains("rows") && b["rows"].is_number_unsigned();
}

// What a listing shows. The publisher token and the publishing address are left out; the client
// receives them once, in the answer to create.
nlohmann::json summary(const ShareRoutes::Share& s) {
  return {{"share_token", s.share_token},
          {"share_url", s.share_url},
          {"session_label", s.request.value("session_label", "")},
          {"host_label", s.request.value("host_label", "")},
          {"allow_input", s.request.value("allow_input", false)},
          {"created_at", s.created_at},
          {"publisher_online", s.publisher_online}};
}

}  // namespace

ShareRoutes::ShareRoutes(Backend& backend, AuthRoutes& auth)
    : backend_(backend),
      auth_(auth),
      ws_base_("wss://share." + Backend::primary_domain()),
      viewer_base_("https://share." + Backend::primary_domain()) {
  backend_.on("POST", kCreatePath, [this](const Request& r) { return create(r); });
  backend_.on("POST", "/__standin/share/service", [this](const Request& r) {
    const auto b = r.json();
    // The null default makes a missing key fail the type test just as a wrongly typed one does, so
    // both end in the same 400.
    if (!b.is_object() || !b.value("ws_base", nlohmann::json()).is_string() ||
        !b.value("viewer_base", nlohmann::json()).is_string() || !b.value("control_port", nlohmann::json()).is_number_unsigned())
      return Reply::json(400, {{"error", "bad_request"}});
    set_ws_base(b["ws_base"]);
    set_viewer_base(b["viewer_base"]);
    const int port = b["control_port"];
    if (port <= 0 || port > 65535) return Reply::json(400, {{"error", "bad_request"}});
    // Replaces an earlier listener. The port is captured by value and a new client made for each
    // call; the result is ignored, so a service that cannot be reached does not change the answer
    // to the revoke.
    on_revoke([port](const std::string& token) {
      httplib::Client c("127.0.0.1", port);
      c.set_connection_timeout(2);
      (void)c.Post("/cmd", "revoke " + token, "text/plain");
    });
    return Reply::json(200, nlohmann::json::object());
  });
  backend_.on("GET", kListPath, [this](const Request& r) { return list(r); });
  backend_.on("POST", kRevokePath, [this](const Request& r) { return revoke(r); });
}

// Affects shares created from now on; existing ones keep the address that was composed for them at
// creation. The viewer base works the same way.
void ShareRoutes::set_ws_base(std::string base) {
  std::lock_guard lk(mu_);
  ws_base_ = std::move(base);
}

void ShareRoutes::set_viewer_base(std::string base) {
  std::lock_guard lk(mu_);
  viewer_base_ = std::move(base);
}

// Checked at creation, so lowering it below the present number ends no share but blocks new ones.
void ShareRoutes::set_quota(std::size_t active_limit) {
  std::lock_guard lk(mu_);
  quota_ = active_limit;
}

// A token that matches no share is ignored.
void ShareRoutes::set_publisher_online(const std::string& share_token, bool online) {
  std::lock_guard lk(mu_);
  for (auto& s : shares_)
    if (s.share_token == share_token) s.publisher_online = online;
}

// Holds one listener at a time; an empty function turns the notice off.
void ShareRoutes::on_revoke(std::function<void(const std::string&)> listener) {
  std::lock_guard lk(mu_);
  on_revoke_ = std::move(listener);
}

std::vector<ShareRoutes::Share> ShareRoutes::shares() const {
  std::lock_guard lk(mu_);
  return shares_;
}

std::vector<std::string> ShareRoutes::revoked() const {
  std::lock_guard lk(mu_);
  return revoked_;
}

std::optional<std::string> ShareRoutes::account_of(const Request& req) const {
  auto sid = req.cookie("session_id");
  if (!sid || !auth_.session_active(*sid)) return std::nullopt;
  return auth_.session_account(*sid);
}

Reply ShareRoutes::create(const Request& req) {
  auto account = account_of(req);
  if (!account) return signed_out();
  auto body = req.json();
  if (!create_request(body)) return Reply::json(400, {{"error", "bad_request"}});
  std::lock_guard lk(mu_);
  std::size_t active = 0;
  // Counts this account's shares alone. Revoked ones have been erased from the list, so they free
  // their place: with a limit of 2, a third share gets 409 until one is revoked.
  for (const auto& s : shares_) active += s.account == *account;
  if (active >= quota_) return Reply::json(409, {{"error", "share_quota_exceeded"}, {"limit", quota_}});
  Share s;
  s.account = *account;
  // The running number keeps tokens distinct even if the random parts were equal; the first share
  // of a fresh server starts with "sh1".
  s.share_token = "sh" + std::to_string(++next_) + random_hex(22);
  s.share_url = viewer_base_ + "/s/" + s.share_token;
  s.publisher_token = "pt-" + random_hex(32);
  s.ws_url = ws_base_ + "/publish/" + s.share_token;
  s.request = body;
  // Milliseconds since the epoch, unlike the rotation family's "at", which is in seconds.
  s.created_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  shares_.push_back(s);
  return ok({{"share_token", s.share_token},
             {"share_url", s.share_url},
             {"publisher_token", s.publisher_token},
             {"ws_url", s.ws_url}});
}

Reply ShareRoutes::list(const Request& req) {
  auto account = account_of(req);
  if (!account) return signed_out();
  std::lock_guard lk(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : shares_)
    if (s.account == *account) out.push_back(summary(s));
  return ok({{"shares", out}});
}

// A token of another account gets the same 404 as an unknown one, and so does a second revoke of
// the same share.
Reply ShareRoutes::revoke(const Request& req) {
  auto account = account_of(req);
  if (!account) return signed_out();
  auto body = req.json();
  if (!body.is_object() || !body.contains("share_token") || !body["share_token"].is_string())
    return Reply::json(400, {{"error", "bad_request"}});
  const std::string token = body["share_token"];
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(shares_.begin(), shares_.end(),
                           [&](const Share& s) { return s.share_token == token && s.account == *account; });
    if (it == shares_.end()) return Reply::json(404, {{"error", "share_not_found"}});
    shares_.erase(it);
    revoked_.push_back(token);
    // Copied under the lock and called after the block ends. The listener may wait on the network
    // or call back into this class, and mu_ is not recursive, so calling it while locked could
    // block other requests or deadlock.
    listener = on_revoke_;
  }
  if (listener) listener(token);
  return ok({{"revoked", true}});
}

// The quota, the two bases, the listener and each share's online flag are not part of the saved
// state.
nlohmann::json ShareRoutes::save_state() const {
  std::lock_guard lk(mu_);
  nlohmann::json shares = nlohmann::json::array();
  for (const auto& s : shares_)
    shares.push_back({{"account", s.account},
                      {"share_token", s.share_token},
                      {"share_url", s.share_url},
                      {"publisher_token", s.publisher_token},
                      {"ws_url", s.ws_url},
                      {"request", s.request},
                      {"created_at", s.created_at}});
  return {{"shares", shares}, {"revoked", revoked_}, {"next", next_}};
}

void ShareRoutes::load_state(const nlohmann::json& state) {
  if (!state.is_object()) return;
  std::lock_guard lk(mu_);
  // Account and token are required, the other members have defaults. An entry lacking either
  // throws, which ends the loading: shares read before it stay, while the revoked list and the
  // counter are left as they were.
  try {
    for (const auto& j : state.value("shares", nlohmann::json::array())) {
      Share s;
      s.account = j.at("account");
      s.share_token = j.at("share_token");
      s.share_url = j.value("share_url", "");
      s.publisher_token = j.value("publisher_token", "");
      s.ws_url = j.value("ws_url", "");
      s.request = j.value("request", nlohmann::json::object());
      s.created_at = j.value("created_at", std::int64_t{0});
      shares_.push_back(std::move(s));  // no publisher is online after a restart
    }
    revoked_ = state.value("revoked", nlohmann::json::array()).get<std::vector<std::string>>();
    // Never lowers the counter, so a new token does not reuse the number of a kept share.
    next_ = std::max(next_, state.value("next", next_));
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "stand-in: kept shares partly unreadable: %s\n", e.what());
  }
}

}  // namespace kt::standin
