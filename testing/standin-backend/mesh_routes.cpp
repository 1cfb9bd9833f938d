/*
 * Serves the service side of a mesh enrolment over HTTP for tests, keeping everything in memory. A
 * device posts an enrolment request, sends a network proof signed with its SSH key, waits for a
 * decision made on a web page or a control route, and then redeems the request, which creates a
 * device record and a listed entry. Heartbeats, validation and revocation then work on those
 * records and entries. Routes for a single enrolment or device are registered once its id is
 * known. One mutex guards the shared maps, and methods that lock it themselves are called outside
 * the locked blocks.
 */
#include "testing/standin-backend/mesh_routes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <ctime>

#include <memory>

namespace kt::standin {

namespace {

// Strict decoder for padded base64 in one piece: empty input, a length that is not a multiple of
// four, or a foreign character gives nullopt.
std::optional<std::string> unbase64(const std::string& in) {
  if (in.empty() || in.size() % 4) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. "QQ==" decodes to n =
  // 3 with pad = 2, which leaves the single byte "A".
  std::size_t pad = in.size() - in.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The 32 key bytes of an "ssh-ed25519 <blob> [comment]" line.
std::optional<std::string> ed25519_raw(const std::string& line) {
  auto sp = line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  // With no second space the line has no comment, and the blob runs to the end of the line.
  auto end = line.find(' ', sp + 1);
  auto blob = unbase64(line.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1));
  // The blob is a 4-byte length, the 11-character type name, another 4-byte length and the 32-byte
  // key, 51 bytes in all. The key therefore starts at 4 + 11 + 4 = 19.
  if (!blob || blob->size() != 4 + 11 + 4 + 32 || blob->substr(4, 11) != "ssh-ed25519") return std::nullopt;
  return blob->substr(19);
}

// Checks an Ed25519 signature over the exact bytes of text. A malformed key line, bad base64 or a
// wrong signature length ends in false just like a mismatch, so callers have one failure case to
// handle.
bool verify(const std::string& pubkey_line, const std::string& text, const std::string& sig_b64) {
  auto raw = ed25519_raw(pubkey_line);
  auto sig = unbase64(sig_b64);
  if (!raw || !sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                  raw->size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument must stay null: Ed25519 does its own hashing, and OpenSSL rejects a
  // separate digest for it.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because failure can be 0 or a negative number, and a negative number would
  // count as true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

// Gives 64 lowercase digits. The case matters, because the heartbeat text that a device signs
// contains this string.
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

// The argument counts raw bytes, so the result is twice as long: random_hex(16) gives 32
// characters.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Accepts lowercase digits only, so "1f" gives the byte 1 * 16 + 15 = 31 while "1F" gives nullopt.
// An empty string is valid and gives an empty result.
std::optional<std::string> unhex(const std::string& h) {
  if (h.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int a = v(h[i]), b = v(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

std::string to_hex(const unsigned char* p, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

// X25519: the public point of a secret, or the shared secret with a peer's point.
std::optional<std::string> x25519(const std::string& secret, const std::optional<std::string>& peer) {
  // OpenSSL returns null here unless the secret is exactly 32 bytes long.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  if (!k) return std::nullopt;
  unsigned char out[32];
  // Goes in as the capacity of out and comes back as the number of bytes written.
  std::size_t len = 32;
  bool good;
  if (!peer) {
    good = EVP_PKEY_get_raw_public_key(k, out, &len) == 1;
  } else {
    EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(peer->data()), peer->size());
    // A peer point of the wrong length leaves p null, then ctx null, and the chain below stops at
    // its first test. Both free functions accept null, so the cleanup needs no branches.
    EVP_PKEY_CTX* ctx = p ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
    good = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, p) == 1 &&
           EVP_PKEY_derive(ctx, out, &len) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(p);
  }
  EVP_PKEY_free(k);
  if (!good) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

// Gives the form OpenSSH prints: the SHA-256 of the decoded blob in base64 without padding. The
// type name and the comment of the line do not affect it, and a line that cannot be decoded gives
// "SHA256:?" instead of an error.
std::string ssh_fingerprint(const std::string& line) {
  auto sp = line.find(' ');
  if (sp == std::string::npos) return "SHA256:?";
  auto end = line.find(' ', sp + 1);
  auto blob = unbase64(line.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1));
  if (!blob) return "SHA256:?";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob->data()), blob->size(), d);
  // 32 digest bytes encode to 44 characters plus a terminating NUL, so 48 is enough room. n leaves
  // out the NUL, and dropping the one "=" leaves 43 characters.
  std::string b64(48, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), d, SHA256_DIGEST_LENGTH);
  b64.resize(static_cast<std::size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// Success replies for devices share this envelope with status 0 and the payload under "data".
// Error replies and the control routes build their own bodies.
Reply ok(nlohmann::json data) {
  return Reply::json(200, {{"status", 0}, {"message", "ok"}, {"data", std::move(data)}});
}

}  // namespace

// Registers the routes whose paths are fixed; those with an id in the path follow later. The
// handlers capture this, so the object must live as long as the backend can call them.
MeshRoutes::MeshRoutes(Backend& backend, AuthRoutes& auth) : backend_(backend), auth_(auth) {
  backend_.on("POST", kHeartbeatPath, [this](const Request& r) { return heartbeat(r); });
  backend_.on("GET", kPubkeysPath, [this](const Request& r) { return pubkeys(r); });
  backend_.on("GET", "/api/terminal/mesh/enrollment/security-events", [this](const Request& r) {
    auto account = account_of(r);
    if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
    // Query values are stored as strings and without percent-decoding: "?cursor=5&limit=10"
    // becomes {"cursor":"5","limit":"10"}. A part without "=" is dropped, and a repeated name
    // keeps its last value.
    nlohmann::json q = nlohmann::json::object();
    auto qpos = r.target.find('?');
    std::string query = qpos == std::string::npos ? std::string() : r.target.substr(qpos + 1);
    // The bound is <= so that a trailing "&" is handled: for "a=1&" the second round starts at 4,
    // the length of the query, reads an empty part and leaves through the break.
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
    // An account with no events set gets a well-formed empty answer rather than an error.
    return ok(it == events_.end() ? nlohmann::json{{"events", nlohmann::json::array()}, {"cursor", 0}} : it->second);
  });
  backend_.on("POST", "/api/terminal/mesh/enrollment/security-events/ack", [this](const Request& r) {
    auto account = account_of(r);
    if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
    std::lock_guard lk(mu_);
    // The acknowledgement is only recorded; the events set for the account stay and are served
    // again on the next query.
    event_acks_.push_back(r.json());
    return ok(nlohmann::json{{"acknowledged", true}});
  });
  backend_.on("GET", "/mesh/devices", [this](const Request&) { return devices_page(); });
  login_server_ = "https://control." + Backend::primary_domain();
  backend_.on("GET", "/api/terminal/mesh/enrollment/configuration", [this](const Request& r) {
    auto account = account_of(r);
    if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
    std::lock_guard lk(mu_);
    return ok(nlohmann::json{{"account", *account}, {"login_server", login_server_}});
  });
  backend_.on("POST", "/api/terminal/mesh/enrollment/requests", [this](const Request& r) { return create_enrollment(r); });
  backend_.on("GET", "/api/terminal/mesh/devices", [this](const Request& r) {
    auto account = account_of(r);
    if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
    std::lock_guard lk(mu_);
    auto it = listed_.find(*account);
    nlohmann::json list = nlohmann::json::array();
    // Looked up with find so that a read does not create an entry; an account without devices gets
    // an empty array.
    if (it != listed_.end())
      for (const auto& d : it->second) list.push_back(d);
    return ok(nlohmann::json{{"devices", list}});
  });
  backend_.on("GET", "/api/terminal/mesh/status", [this](const Request& r) {
    if (!account_of(r)) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
    std::lock_guard lk(mu_);
    return ok(nlohmann::json{{"healthy", true}, {"login_server", login_server_}, {"feature_enabled", true},
                             {"headscale_error", nullptr}});
  });
  // An object without an id yields "", which matches no enrolment because their ids start with
  // "enr_", so the caller gets a 404.
  auto id_of = [](const Request& r) { return r.json().value("id", std::string()); };
  // The control routes set the state whatever it was before, so a test can turn a refusal into an
  // approval. The web page allows that only while the request is pending.
  backend_.on("POST", "/__standin/mesh/approve", [this, id_of](const Request& r) {
    return approve(id_of(r)) ? Reply::json(200, nlohmann::json::object()) : Reply::json(404, {{"error", "no such"}});
  });
  backend_.on("POST", "/__standin/mesh/refuse", [this, id_of](const Request& r) {
    return refuse(id_of(r)) ? Reply::json(200, nlohmann::json::object()) : Reply::json(404, {{"error", "no such"}});
  });
  backend_.on("GET", "/__standin/mesh/enrollments", [this](const Request&) {
    nlohmann::json out = nlohmann::json::array();
    // enrollments() locks and returns a copy, so the loop runs without the mutex.
    for (const auto& e : enrollments())
      out.push_back({{"id", e.id}, {"account", e.account}, {"label", e.label}, {"state", e.state},
                     {"proof_ok", e.proof_ok}, {"redeemed", e.redeemed}});
    return Reply::json(200, out);
  });
  backend_.on("POST", "/__standin/mesh/devices", [this](const Request& r) {
    auto j = r.json();
    if (!j.is_object()) return Reply::json(400, {{"error", "object expected"}});
    std::string account = j.value("account", std::string());
    // Removed because the rest of the object becomes the listed device as it stands.
    j.erase("account");
    add_listed_device(account, j);
    return Reply::json(200, nlohmann::json::object());
  });
  backend_.on("GET", "/__standin/mesh/revoked", [this](const Request&) { return Reply::json(200, revoked()); });
}

// Overrides the host in approval URLs of enrolments created from now on. An empty string turns the
// override off again.
void MeshRoutes::set_approval_host(std::string host) {
  std::lock_guard lk(mu_);
  approval_host_ = std::move(host);
}

void MeshRoutes::set_login_server(std::string url) {
  std::lock_guard lk(mu_);
  login_server_ = std::move(url);
}

std::string MeshRoutes::default_web_host() { return Backend::canonical_label() + "." + Backend::primary_domain(); }

std::vector<MeshRoutes::Enrollment> MeshRoutes::enrollments() const {
  std::lock_guard lk(mu_);
  std::vector<Enrollment> out;
  for (const auto& [id, e] : enrollments_) out.push_back(e);
  return out;
}

// Changes the state only. The device record appears when the device redeems, which also needs an
// accepted proof. Returns false just for an unknown id.
bool MeshRoutes::approve(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = enrollments_.find(id);
  if (it == enrollments_.end()) return false;
  it->second.state = "approved";
  return true;
}

// Blocks later redemption, as that requires "approved". A device that has already been redeemed
// keeps its record and its listing.
bool MeshRoutes::refuse(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = enrollments_.find(id);
  if (it == enrollments_.end()) return false;
  it->second.state = "denied";
  return true;
}

// Adds to the listing only, without a public key. The validate route of such a device answers 404
// until enroll_device or a redemption supplies a record, while the revoke route works at once.
void MeshRoutes::add_listed_device(const std::string& account, nlohmann::json device) {
  // Every member the service writes, the optional ones as null.
  nlohmann::json d = {{"id", ""},         {"name", ""},           {"tailnet_ip", ""}, {"tailnet_ip_v6", nullptr},
                      {"platform", "linux-x64"}, {"client_version", "1.0.0"}, {"registered_at", 0},
                      {"last_seen", 0},   {"online", false},      {"pubkey_sha256", nullptr}};
  // Members from the caller win over the defaults, and names not among the defaults are kept as
  // well.
  for (auto& [k, v] : device.items()) d[k] = v;
  // Throws if the caller gave an id that is not a string, and does so before anything is stored.
  const std::string id = d["id"];
  {
    std::lock_guard lk(mu_);
    listed_[account].push_back(d);
  }
  install_device_routes(id);
}

std::vector<std::string> MeshRoutes::revoked() const {
  std::lock_guard lk(mu_);
  return revoked_;
}

// The handlers look the id up on each request, so the routes may exist before the device does:
// create_enrollment installs them early, and validate answers 404 until redemption.
void MeshRoutes::install_device_routes(const std::string& id) {
  backend_.on("POST", "/api/terminal/mesh/enrollment/devices/" + id + "/validate", [this, id](const Request& r) {
    auto account = account_of(r);
    if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
    auto b = r.json();
    std::lock_guard lk(mu_);
    auto it = devices_.find(id);
    // A device of another account gets the same answer as an unknown one, so the reply does not
    // reveal that the id exists.
    if (it == devices_.end() || it->second.account != *account) return Reply::json(404, {{"error", "not_found"}});
    // Tested before the signature, so a revoked device learns of its revocation even if its
    // signature does not verify.
    if (it->second.revoked) return Reply::json(403, {{"error", "forbidden"}, {"detail", "device_revoked"}});
    // The device must sign these bytes exactly: label, account and id, joined by newlines with
    // none at the end.
    const std::string text = std::string(kValidateLabel) + "\n" + *account + "\n" + id;
    if (!b.is_object() || !b.contains("signature") || !b["signature"].is_string() ||
        !verify(it->second.pubkey, text, b["signature"]))
      return Reply::json(403, {{"error", "invalid_signature"}});
    return ok(nlohmann::json{{"valid", true}});
  });
  backend_.on("POST", "/api/terminal/mesh/devices/" + id + "/revoke", [this, id](const Request& r) {
    auto account = account_of(r);
    if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
    std::lock_guard lk(mu_);
    auto& list = listed_[*account];
    auto before = list.size();
    std::erase_if(list, [&](const nlohmann::json& d) { return d["id"] == id; });
    // An unchanged size means the id was not listed for this account. A second revocation
    // therefore gets a 404 and adds nothing to revoked_.
    if (list.size() == before) return Reply::json(404, {{"error", "not_found"}});
    revoked_.push_back(id);
    // The record is marked and not erased, so that heartbeat and validate can still answer
    // device_revoked. A device that was only listed has no record, hence the find.
    if (auto dev = devices_.find(id); dev != devices_.end()) dev->second.revoked = true;
    return ok(nlohmann::json{{"revoked", true}});
  });
}

// Builds the enrolment, stores it, registers its routes and returns the values the device needs
// for its proof. The network secret stays here; the device receives the matching public point as
// network_challenge.
Reply MeshRoutes::create_enrollment(const Request& req) {
  auto account = account_of(req);
  if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
  auto b = req.json();
  for (const char* k : {"auth_id", "host_id", "label", "platform", "ssh_public_key"})
    if (!b.is_object() || !b.contains(k) || !b[k].is_string()) return Reply::json(400, {{"error", "bad_request"}});
  Enrollment e;
  e.id = "enr_" + random_hex(16);
  e.account = *account;
  // 32 hex characters, which keeps the two slices for the pairing code in range.
  e.challenge = random_hex(16);
  e.auth_id = b["auth_id"];
  e.label = b["label"];
  e.host_id = b["host_id"];
  e.ssh_public_key = b["ssh_public_key"];
  e.node_key = "nodekey:" + random_hex(32);
  // The value is always present, since random_hex produces an even number of lowercase digits. It
  // yields the 32 raw bytes that X25519 needs.
  e.network_secret = *unhex(random_hex(32));
  const std::string point = x25519(e.network_secret, std::nullopt).value_or(std::string(32, '\0'));
  // The stand-in daemon's registration key is its machine public key in hex.
  std::string web_host = req.host.empty() ? default_web_host() : req.host;
  {
    // The host for the approval URL is the override if set, else the host of the request, else the
    // default.
    std::lock_guard lk(mu_);
    if (!approval_host_.empty()) web_host = approval_host_;
  }
  // A challenge that begins "3fa91c07" gives the pairing code "3fa9-1c07". The approval page cuts
  // the same slices, so the user can compare the two; change both together.
  nlohmann::json data = {
      {"id", e.id},
      {"account", e.account},
      {"challenge", e.challenge},
      {"pairing_code", e.challenge.substr(0, 4) + "-" + e.challenge.substr(4, 4)},
      {"fingerprint", ssh_fingerprint(e.ssh_public_key)},
      {"approval_url", "https://" + web_host + "/mesh/enroll/" + e.id},
      {"network", {{"machineKey", "mkey:" + e.auth_id}, {"nodeKey", e.node_key}}},
      {"network_challenge", to_hex(reinterpret_cast<const unsigned char*>(point.data()), point.size())},
      {"auth_id", e.auth_id}};
  const std::string id = e.id;
  {
    // Must come before the routes are registered, because enrollment_op uses at(), which throws
    // for an id that is not stored.
    std::lock_guard lk(mu_);
    enrollments_[id] = e;
  }
  // Each handler keeps its own copy of id and op, as it runs long after this loop has ended.
  for (const char* name : {"status", "proof", "redeem"})
    backend_.on("POST", "/api/terminal/mesh/enrollment/requests/" + id + "/" + name,
                [this, id, op = std::string(name)](const Request& r) { return enrollment_op(id, op, r); });
  expect_cancellation(id);
  install_device_routes(id);
  install_approval_page(id);
  return ok(data);
}

// Handles the three signed steps of one enrolment. proof verifies its own text and returns early;
// status and redeem share the signature check further down.
Reply MeshRoutes::enrollment_op(const std::string& id, const std::string& op, const Request& req) {
  auto b = req.json();
  if (!b.is_object() || !b.contains("signature") || !b["signature"].is_string())
    return Reply::json(400, {{"error", "bad_request"}});
  // Held to the end, so two redeem requests at once cannot both find redeemed unset.
  std::lock_guard lk(mu_);
  auto& e = enrollments_.at(id);
  if (op == "proof") {
    if (!b.contains("network_proof") || !b["network_proof"].is_string()) return Reply::json(400, {{"error", "bad"}});
    // auth_id is the device's X25519 public key in hex. Text that is not hex, or not 32 bytes
    // long, leaves shared empty and ends in invalid_proof.
    auto machine = unhex(e.auth_id);
    // The device reaches the same secret from its own private key and the network_challenge point.
    auto shared = machine ? x25519(e.network_secret, *machine) : std::nullopt;
    // Seven parts joined by newlines: label, account, id, challenge, auth_id, the "mkey:" form of
    // auth_id and the node key. Both sides must build them in this order, or the MAC differs.
    std::string binding = std::string(kBindingLabel);
    for (const std::string* f : {&e.account, &e.id, &e.challenge, &e.auth_id}) binding += "\n" + *f;
    binding += "\nmkey:" + e.auth_id + "\n" + e.node_key;
    unsigned char mac[32];
    unsigned int mac_len = 32;
    bool good = false;
    if (shared) {
      HMAC(EVP_sha256(), shared->data(), static_cast<int>(shared->size()),
           reinterpret_cast<const unsigned char*>(binding.data()), binding.size(), mac, &mac_len);
      const std::string want = to_hex(mac, mac_len);
      // The MAC shows that the device holds the private key behind auth_id. The SSH signature
      // covers the binding and the MAC together, which ties both keys to this one enrolment.
      good = b["network_proof"] == want && verify(e.ssh_public_key, binding + "\n" + want, b["signature"]);
    }
    if (!good) return Reply::json(403, {{"error", "invalid_proof"}});
    // Independent of the decision: proof and approval may come in either order, and redeem asks
    // for both.
    e.proof_ok = true;
    return ok(nlohmann::json{{"accepted", true}});
  }
  const std::string text = std::string(kRedeemLabel) + "\n" + e.account + "\n" + e.id + "\n" + e.challenge;
  if (!verify(e.ssh_public_key, text, b["signature"])) return Reply::json(403, {{"error", "invalid_signature"}});
  // Answered before the approval test, so a device can poll in any state.
  if (op == "status") return ok(nlohmann::json{{"state", e.state}});
  if (e.state != "approved" || !e.proof_ok) return Reply::json(409, {{"error", "not_approved"}});
  // A repeated redeem skips this block and returns the same device_id, so a device that lost the
  // first reply can retry without getting a second row.
  if (!e.redeemed) {
    e.redeemed = true;
    // The device takes over the id of the enrolment, so the device routes installed at creation
    // fit it. Having no last counter means its first heartbeat may carry any counter.
    devices_[e.id] = Device{e.account, e.ssh_public_key, std::nullopt, false};
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    listed_[e.account].push_back({{"id", e.id},
                                  {"name", e.label},
                                  {"tailnet_ip", "100.64.0.7"},
                                  {"tailnet_ip_v6", nullptr},
                                  {"platform", "linux-x64"},
                                  {"client_version", "1.0.0"},
                                  {"registered_at", now},
                                  {"last_seen", now},
                                  {"online", true},
                                  {"pubkey_sha256", ssh_fingerprint(e.ssh_public_key)}});
  }
  return ok(nlohmann::json{{"device_id", e.id}});
}

// Sets the whole "data" payload, cursor included, and replaces what the account had before.
void MeshRoutes::set_security_events(const std::string& account, nlohmann::json data) {
  std::lock_guard lk(mu_);
  events_[account] = std::move(data);
}

// Queries of all accounts in order of arrival; the account is not stored with them.
std::vector<nlohmann::json> MeshRoutes::security_event_queries() const {
  std::lock_guard lk(mu_);
  return event_queries_;
}

std::vector<nlohmann::json> MeshRoutes::security_event_acks() const {
  std::lock_guard lk(mu_);
  return event_acks_;
}

// Empty if the cookie is missing or its session is not active, which callers turn into a 401. It
// is called before mu_ is taken, so auth_ is not entered with the mutex held.
std::optional<std::string> MeshRoutes::account_of(const Request& req) const {
  auto sid = req.cookie("session_id");
  if (!sid || !auth_.session_active(*sid)) return std::nullopt;
  return auth_.session_account(*sid);
}

// Creates a record directly, skipping enrolment. It adds no listing and no routes. Using an
// existing id again starts it afresh, with revocation and counter cleared.
void MeshRoutes::enroll_device(const std::string& account, const std::string& device_id,
                               const std::string& pubkey_line) {
  std::lock_guard lk(mu_);
  devices_[device_id] = Device{account, pubkey_line, std::nullopt, false};
}

// Marks the record only. Unlike the revoke route, it leaves the listing and revoked_ as they are.
void MeshRoutes::revoke_device(const std::string& device_id) {
  std::lock_guard lk(mu_);
  devices_[device_id].revoked = true;
}

// Replaces both lists of the account. The pair holds device keys first and platform keys second,
// the order that pubkeys and save_state read.
void MeshRoutes::set_pubkeys(const std::string& account, std::vector<std::string> device_keys,
                             std::vector<std::string> platform_keys) {
  std::lock_guard lk(mu_);
  keys_[account] = {std::move(device_keys), std::move(platform_keys)};
}

// The handler reads the flag from the map on each request, so a later call with the same id
// changes the answer of the route already in place.
void MeshRoutes::expect_cancellation(const std::string& id, bool accept) {
  {
    std::lock_guard lk(mu_);
    cancel_accept_[id] = accept;
  }
  backend_.on("POST", "/api/terminal/mesh/enrollment/requests/" + id + "/cancel", [this, id](const Request& r) {
    auto body = r.json();
    std::lock_guard lk(mu_);
    // A body that is not an object is replaced so that the id can be set on it. The id from the
    // path overrides one sent by the client.
    if (!body.is_object()) body = nlohmann::json::object();
    body["id"] = id;
    // Recorded before the flag is tested, so a test also sees attempts that were answered with
    // 503.
    cancellations_.push_back(body);
    if (!cancel_accept_[id]) return Reply::json(503, {{"error", "unavailable"}});
    return ok(nlohmann::json{{"cancelled", true}});
  });
}

Reply MeshRoutes::heartbeat(const Request& req) {
  auto account = account_of(req);
  if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
  auto b = req.json();
  // On a non-const object, [] adds a null for a missing member, and null fails each type test.
  // Missing and mistyped members thus both give 400, as does a negative or fractional counter.
  if (!b.is_object() || !b["counter"].is_number_unsigned() || !b["device_id"].is_string() ||
      !b["platform_opt_out"].is_boolean() || !b["serving"].is_boolean() || !b["signature"].is_string())
    return Reply::json(400, {{"error", "bad_request"}});
  Heartbeat h{*account, b["device_id"], b["counter"], b["platform_opt_out"], b["serving"], false};
  std::lock_guard lk(mu_);
  auto it = devices_.find(h.device_id);
  // One answer for an unknown device, a device of another account, a bad signature and an old
  // counter. Only revocation replaces it.
  Reply refused = Reply::json(403, {{"error", "invalid_signature"}});
  if (it != devices_.end() && it->second.account == *account) {
    auto& dev = it->second;
    // Written by hand because the hash depends on each byte:
    // {"platform_opt_out":false,"serving":true}, in this key order and without spaces.
    const std::string state = std::string(R"({"platform_opt_out":)") + (h.platform_opt_out ? "true" : "false") +
                              R"(,"serving":)" + (h.serving ? "true" : "false") + "}";
    // The signed text is label, account, device id, decimal counter and "heartbeat:" plus the hash
    // of the state, joined by newlines.
    const std::string text = std::string(kDeviceLabel) + "\n" + *account + "\n" + h.device_id + "\n" +
                             std::to_string(h.counter) + "\nheartbeat:" + sha256_hex(state);
    if (dev.revoked) {
      refused = Reply::json(403, {{"error", "forbidden"}, {"detail", "device_revoked"}});
    } else if (verify(dev.pubkey, text, b["signature"]) && (!dev.last_counter || h.counter > *dev.last_counter)) {
      dev.last_counter = h.counter;
      h.accepted = true;
    }
  }
  // Refused heartbeats are kept too, with accepted false. Requests without a session or with a
  // malformed body returned earlier and leave no trace.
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
  // An account without keys gets two empty arrays, not an error.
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

// Writes the form that load_state reads. Recorded heartbeats, cancellations and security events
// are left out as well.
nlohmann::json MeshRoutes::save_state() const {
  std::lock_guard lk(mu_);
  nlohmann::json devices = nlohmann::json::object();
  // A device without a heartbeat so far gets a null counter, which load_state reads back as no
  // counter because it takes unsigned numbers only.
  for (const auto& [id, d] : devices_)
    devices[id] = {{"account", d.account},
                   {"pubkey", d.pubkey},
                   {"last_counter", d.last_counter ? nlohmann::json(*d.last_counter) : nlohmann::json()},
                   {"revoked", d.revoked}};
  nlohmann::json keys = nlohmann::json::object();
  for (const auto& [account, k] : keys_) keys[account] = {{"pubkeys", k.first}, {"platform_pubkeys", k.second}};
  // A pending enrolment is not kept: its browser page and its device both start again.
  return {{"devices", devices}, {"keys", keys}, {"listed", listed_}, {"revoked", revoked_}};
}

// Devices and keys overwrite entries of the same name and revoked_ is replaced, but listed entries
// are appended. Loading the same state twice would double the rows, so call it on a fresh object.
void MeshRoutes::load_state(const nlohmann::json& state) {
  if (!state.is_object()) return;
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    // The first unreadable value ends the loading: what was read before it stays, the sections
    // after it are skipped, and routes are still installed for the ids gathered so far.
    try {
      // items() refers to the object it is called on, so the temporary from value() needs a name
      // that lives as long as the loop.
      for (const auto part = state.value("devices", nlohmann::json::object()); const auto& [id, d] : part.items()) {
        Device dev;
        // Account and pubkey are required and throw if absent, while counter and revocation have
        // fallbacks. The record is stored only once complete, so a half-read device never enters
        // the map.
        dev.account = d.at("account");
        dev.pubkey = d.at("pubkey");
        if (d.contains("last_counter") && d["last_counter"].is_number_unsigned()) dev.last_counter = d["last_counter"];
        dev.revoked = d.value("revoked", false);
        devices_[id] = std::move(dev);
      }
      for (const auto part = state.value("keys", nlohmann::json::object()); const auto& [account, k] : part.items())
        keys_[account] = {k.value("pubkeys", nlohmann::json::array()).get<std::vector<std::string>>(),
                          k.value("platform_pubkeys", nlohmann::json::array()).get<std::vector<std::string>>()};
      for (const auto part = state.value("listed", nlohmann::json::object()); const auto& [account, list] : part.items())
        for (const auto& d : list) {
          listed_[account].push_back(d);
          // An entry without a string id is still listed but gets no routes, as the id is part of
          // their paths.
          if (d.contains("id") && d["id"].is_string()) ids.push_back(d["id"]);
        }
      revoked_ = state.value("revoked", nlohmann::json::array()).get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception& e) {
      std::fprintf(stderr, "stand-in: kept mesh devices partly unreadable: %s\n", e.what());
    }
  }
  // Done after the lock is released, as in add_listed_device.
  for (const auto& id : ids) install_device_routes(id);
}

namespace {

// Escapes the title but inserts body as it is, so callers must escape each value they put into it.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         " (stand-in)</title></head><body><h1>" + html_escape(title) + "</h1>\n" + body + "</body></html>";
}

// A state other than the two decided ones reads as waiting.
std::string state_words(const std::string& state) {
  if (state == "approved") return "Approved: the device joins the mesh. You can go back to KesTerminal.";
  if (state == "denied") return "Refused: the device does not join the mesh.";
  return "Waiting for your decision.";
}

}  // namespace

// Registers the page and its two buttons for one enrolment. Each handler holds its own copy of
// show, which reads the current state whenever it runs.
void MeshRoutes::install_approval_page(const std::string& id) {
  const std::string path = "/mesh/enroll/" + id;
  // Takes mu_ itself, so a handler must have released the lock before calling it. An empty note
  // adds no paragraph.
  auto show = [this, id](const std::string& note) {
    std::lock_guard lk(mu_);
    auto it = enrollments_.find(id);
    if (it == enrollments_.end()) return Reply::text(404, page("Unknown request", "<p>No such request.</p>"), "text/html");
    const Enrollment& e = it->second;
    std::string body = "<p>This is the test stand-in of the mesh service. A device asks to join your mesh:</p><dl>"
                       "<dt>Device</dt><dd>" + html_escape(e.label) + "</dd>"
                       "<dt>Pairing code</dt><dd>" + html_escape(e.challenge.substr(0, 4) + "-" + e.challenge.substr(4, 4)) + "</dd>"
                       "<dt>SSH fingerprint</dt><dd>" + html_escape(ssh_fingerprint(e.ssh_public_key)) + "</dd></dl>\n"
                       "<p>Compare them with what KesTerminal shows before approving.</p>\n";
    if (!note.empty()) body += "<p><strong>" + html_escape(note) + "</strong></p>\n";
    body += "<p class=\"state\">" + html_escape(state_words(e.state)) + "</p>\n";
    // The buttons disappear once a decision is made; the page then shows the outcome alone.
    if (e.state == "pending")
      body += "<form method=\"post\" action=\"/mesh/enroll/" + html_escape(id) + "/approve\"><button type=\"submit\">Approve</button></form>\n"
              "<form method=\"post\" action=\"/mesh/enroll/" + html_escape(id) + "/refuse\"><button type=\"submit\">Refuse</button></form>\n";
    body += "<p><a href=\"/mesh/devices\">Mesh devices</a></p>\n";
    return Reply::text(200, page("Approve a mesh device", body), "text/html; charset=utf-8");
  };
  backend_.on("GET", path, [show](const Request&) { return show(""); });
  for (const bool yes : {true, false})
    backend_.on("POST", path + (yes ? "/approve" : "/refuse"), [this, id, yes, show](const Request&) {
      // Read in a block of its own, because approve, refuse and show each lock mu_ again.
      bool pending = false;
      {
        std::lock_guard lk(mu_);
        auto it = enrollments_.find(id);
        pending = it != enrollments_.end() && it->second.state == "pending";
      }
      // Decided once: a second click (or a reload) does not turn a refusal into an approval.
      if (!pending) return show("This request was already decided.");
      if (yes) approve(id);
      else refuse(id);
      // Renders the page anew, so the reply to the click already shows the decision.
      return show("");
    });
}

// Builds one page for all accounts, with the account as the last column. Members missing from a
// listed device appear blank, and a missing online flag reads as offline.
Reply MeshRoutes::devices_page() const {
  std::lock_guard lk(mu_);
  std::string rows;
  for (const auto& [account, list] : listed_)
    for (const auto& d : list)
      rows += "<tr><td>" + html_escape(d.value("name", "")) + "</td><td>" + html_escape(d.value("tailnet_ip", "")) +
              "</td><td>" + html_escape(d.value("platform", "")) + "</td><td>" +
              (d.value("online", false) ? "online" : "offline") + "</td><td>" + html_escape(account) + "</td></tr>\n";
  // Links each undecided enrolment to its approval page; the section is left out when there are
  // none.
  std::string pending;
  for (const auto& [id, e] : enrollments_)
    if (e.state == "pending")
      pending += "<li><a href=\"/mesh/enroll/" + html_escape(id) + "\">" + html_escape(e.label) + "</a> waits for approval</li>\n";
  std::string body = "<p>This is the test stand-in of the mesh service.</p>\n";
  if (!pending.empty()) body += "<h2>Waiting for approval</h2><ul>\n" + pending + "</ul>\n";
  body += rows.empty() ? "<p>No devices yet.</p>\n"
                       : "<table><tr><th>Name</th><th>Mesh address</th><th>Platform</th><th>State</th><th>Account</th></tr>\n" +
                             rows + "</table>\n";
  return Reply::text(200, page("Mesh devices", body), "text/html; charset=utf-8");
}

}  // namespace kt::standin
