#include "testing/standin-backend/mesh_routes.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace kt::standin {

namespace {

std::optional<std::string> unbase64(const std::string& in) {
  if (in.empty() || in.size() % 4) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = in.size() - in.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The 32 key bytes of an "ssh-ed25519 <blob> [comment]" line.
std::optional<std::string> ed25519_raw(const std::string& line) {
  auto sp = line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  auto end = line.find(' ', sp + 1);
  auto blob = unbase64(line.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1));
  if (!blob || blob->size() != 4 + 11 + 4 + 32 || blob->substr(4, 11) != "ssh-ed25519") return std::nullopt;
  return blob->substr(19);
}

bool verify(const std::string& pubkey_line, const std::string& text, const std::string& sig_b64) {
  auto raw = ed25519_raw(pubkey_line);
  auto sig = unbase64(sig_b64);
  if (!raw || !sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                  raw->size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Reply ok(nlohmann::json data) {
  return Reply::json(200, {{"status", 0}, {"message", "ok"}, {"data", std::move(data)}});
}

}  // namespace

MeshRoutes::MeshRoutes(Backend& backend, AuthRoutes& auth) : backend_(backend), auth_(auth) {
  backend_.on("POST", kHeartbeatPath, [this](const Request& r) { return heartbeat(r); });
  backend_.on("GET", kPubkeysPath, [this](const Request& r) { return pubkeys(r); });
  backend_.on("GET", "/api/terminal/mesh/enrollment/security-events", [this](const Request& r) {
    auto account = account_of(r);
    if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
    nlohmann::json q = nlohmann::json::object();
    auto qpos = r.target.find('?');
    std::string query = qpos == std::string::npos ? std::string() : r.target.substr(qpos + 1);
    for (std::size_t start = 0; start <= query.size() && !query.empty();) {
      auto amp = query.find('&', start);
      std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      auto eq = pair.find('=');
      if (eq != std::string::npos) q[pair.substr(0, eq)] = pair.substr(eq + 1);
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    std::lock_guard lk(mu_);
    event_queries_.push_back(q);
    auto it = events_.find(*account);
    return ok(it == events_.end() ? nlohmann::json{{"events", nlohmann::json::array()}, {"cursor", 0}} : it->second);
  });
  backend_.on("POST", "/api/terminal/mesh/enrollment/security-events/ack", [this](const Request& r) {
    auto account = account_of(r);
    if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
    std::lock_guard lk(mu_);
    event_acks_.push_back(r.json());
    return ok(nlohmann::json{{"acknowledged", true}});
  });
}

void MeshRoutes::set_security_events(const std::string& account, nlohmann::json data) {
  std::lock_guard lk(mu_);
  events_[account] = std::move(data);
}

std::vector<nlohmann::json> MeshRoutes::security_event_queries() const {
  std::lock_guard lk(mu_);
  return event_queries_;
}

std::vector<nlohmann::json> MeshRoutes::security_event_acks() const {
  std::lock_guard lk(mu_);
  return event_acks_;
}

std::optional<std::string> MeshRoutes::account_of(const Request& req) const {
  auto sid = req.cookie("session_id");
  if (!sid || !auth_.session_active(*sid)) return std::nullopt;
  return auth_.session_account(*sid);
}

void MeshRoutes::enroll_device(const std::string& account, const std::string& device_id,
                               const std::string& pubkey_line) {
  std::lock_guard lk(mu_);
  devices_[device_id] = Device{account, pubkey_line, std::nullopt, false};
}

void MeshRoutes::revoke_device(const std::string& device_id) {
  std::lock_guard lk(mu_);
  devices_[device_id].revoked = true;
}

void MeshRoutes::set_pubkeys(const std::string& account, std::vector<std::string> device_keys,
                             std::vector<std::string> platform_keys) {
  std::lock_guard lk(mu_);
  keys_[account] = {std::move(device_keys), std::move(platform_keys)};
}

void MeshRoutes::expect_cancellation(const std::string& id, bool accept) {
  {
    std::lock_guard lk(mu_);
    cancel_accept_[id] = accept;
  }
  backend_.on("POST", "/api/terminal/mesh/enrollment/requests/" + id + "/cancel", [this, id](const Request& r) {
    auto body = r.json();
    std::lock_guard lk(mu_);
    if (!body.is_object()) body = nlohmann::json::object();
    body["id"] = id;
    cancellations_.push_back(body);
    if (!cancel_accept_[id]) return Reply::json(503, {{"error", "unavailable"}});
    return ok(nlohmann::json{{"cancelled", true}});
  });
}

Reply MeshRoutes::heartbeat(const Request& req) {
  auto account = account_of(req);
  if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
  auto b = req.json();
  if (!b.is_object() || !b["counter"].is_number_unsigned() || !b["device_id"].is_string() ||
      !b["platform_opt_out"].is_boolean() || !b["serving"].is_boolean() || !b["signature"].is_string())
    return Reply::json(400, {{"error", "bad_request"}});
  Heartbeat h{*account, b["device_id"], b["counter"], b["platform_opt_out"], b["serving"], false};
  std::lock_guard lk(mu_);
  auto it = devices_.find(h.device_id);
  Reply refused = Reply::json(403, {{"error", "invalid_signature"}});
  if (it != devices_.end() && it->second.account == *account) {
    auto& dev = it->second;
    const std::string state = std::string(R"({"platform_opt_out":)") + (h.platform_opt_out ? "true" : "false") +
                              R"(,"serving":)" + (h.serving ? "true" : "false") + "}";
    const std::string text = std::string(kDeviceLabel) + "\n" + *account + "\n" + h.device_id + "\n" +
                             std::to_string(h.counter) + "\nheartbeat:" + sha256_hex(state);
    if (dev.revoked) {
      refused = Reply::json(403, {{"error", "forbidden"}, {"detail", "device_revoked"}});
    } else if (verify(dev.pubkey, text, b["signature"]) && (!dev.last_counter || h.counter > *dev.last_counter)) {
      dev.last_counter = h.counter;
      h.accepted = true;
    }
  }
  heartbeats_.push_back(h);
  if (!h.accepted) return refused;
  return ok(nlohmann::json{{"ok", true}});
}

Reply MeshRoutes::pubkeys(const Request& req) {
  auto account = account_of(req);
  if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
  std::lock_guard lk(mu_);
  nlohmann::json dev = nlohmann::json::array(), plat = nlohmann::json::array();
  auto it = keys_.find(*account);
  if (it != keys_.end()) {
    for (const auto& k : it->second.first) dev.push_back({{"mesh_pubkey", k}});
    for (const auto& k : it->second.second) plat.push_back({{"mesh_pubkey", k}});
  }
  return ok(nlohmann::json{{"pubkeys", dev}, {"platform_pubkeys", plat}});
}

std::vector<MeshRoutes::Heartbeat> MeshRoutes::heartbeats() const {
  std::lock_guard lk(mu_);
  return heartbeats_;
}

std::vector<nlohmann::json> MeshRoutes::cancellations() const {
  std::lock_guard lk(mu_);
  return cancellations_;
}

}  // namespace kt::standin
