/*
 * Runs a vault's change of generation as a small state machine over approval requests and
 * per-account state, both guarded by mu_. A client posts a request, something outside approves it,
 * and its status then carries a grant; "begin" trades that grant for an open rotation, "fields"
 * stages replacements, and "commit" writes them into the synced records. A reset takes the shorter
 * way: one call checks the grant, nulls the sealed values and publishes the new generation. The
 * later rotation steps need the rotation's id and the secret whose hash came with the request.
 * Pulls learn of all this through a callback handed to the sync family.
 */
#include "testing/standin-backend/rotation_routes.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <tuple>

namespace kt::standin {

namespace {

using nlohmann::json;

// Two lowercase digits per byte, high half first, so the byte 0xAF becomes "af".
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xf]);
  }
  return out;
}

// The argument counts bytes, so the text is twice as long: random_hex(8) gives 16 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return hex(b.data(), b.size());
}

// Six digits with leading zeros, wrapping at a million: 1 gives "000001" and 1000000 gives
// "000000".
std::string fmt_code(std::uint64_t n) {
  char b[16];
  std::snprintf(b, sizeof b, "%06u", static_cast<unsigned>(n % 1000000));
  return b;
}

// The result is lowercase and compared as plain text, so a client has to send its secret_hash in
// lowercase for its secret to match later.
std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex(d, sizeof d);
}

// With null data the "data" key is left out of the body altogether rather than sent as null.
Reply ok_reply(json data = nullptr) {
  json body = {{"status", 0}};
  if (!data.is_null()) body["data"] = std::move(data);
  return Reply::json(200, body);
}

Reply refused(int status, const std::string& detail) {
  return Reply::json(status, {{"status", -1}, {"detail", detail}});
}

// A value counts as sealed by its prefix alone; rfind with position 0 tests just the start of the
// string. Inventory and reset both rest on this test, so a new sealed format must be added here or
// they will pass over its values.
bool sealed(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.rfind("vault:v2:", 0) == 0 || s.rfind("vault:AES256:", 0) == 0;
}

// Depth-first search for sealed strings. The path must come in as an array and is shared by the
// whole recursion: each level pushes its key or index and takes it off again afterwards. A
// callback that keeps the path must therefore copy it. For {"auth": {"pw": ["vault:v2:x"]}} the
// callback gets ["auth", "pw", 0].
void walk(const json& v, json& path, const std::function<void(const json& path, const std::string& value)>& f) {
  if (sealed(v)) {
    f(path, v.get<std::string>());
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      path.push_back(it.key());
      walk(*it, path, f);
      path.erase(path.size() - 1);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      path.push_back(i);
      walk(v[i], path, f);
      path.erase(path.size() - 1);
    }
  }
}

// Follows a path as walk builds it: strings step into objects, unsigned numbers into arrays.
// Membership and bounds are tested before each step, so a path that no longer fits gives nullptr
// and adds nothing to the document. An empty path gives the document itself. The pointer is valid
// as long as doc is and its containers are not changed.
json* at_path(json& doc, const json& path) {
  json* cur = &doc;
  for (const auto& seg : path) {
    if (seg.is_string() && cur->is_object() && cur->contains(seg.get<std::string>()))
      cur = &(*cur)[seg.get<std::string>()];
    else if (seg.is_number_unsigned() && cur->is_array() && seg.get<std::size_t>() < cur->size())
      cur = &(*cur)[seg.get<std::size_t>()];
    else
      return nullptr;
  }
  return cur;
}

// The stores searched for sealed values, by inventory and by reset alike. A store not named here
// is neither offered for re-encryption nor cleared.
constexpr const char* kStores[] = {"hosts", "identities", "groups", "snippets"};

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

RotationRoutes::RotationRoutes(Backend& backend, AuthRoutes& auth, SyncRoutes& sync)
    : backend_(backend), auth_(auth), sync_(sync) {
  approval_origin_ = "https://" + Backend::canonical_label() + "." + Backend::primary_domain();
  for (const char* s : {"requests", "begin", "inventory", "fields", "commit", "abort"}) {
    // Each handler captures its own string copy of the suffix, which tells the shared handle()
    // which step was called.
    std::string suffix = s;
    backend_.on("POST", std::string(kBase) + suffix, [this, suffix](const Request& r) { return handle(r, suffix); });
  }
  backend_.on("POST", kResetPath, [this](const Request& r) { return handle_reset(r); });
  // Wraps a method taking a request id as a control route. False from the method becomes 404, so
  // approving a request that is no longer pending gets the same answer as an unknown id.
  auto control = [this](bool (RotationRoutes::*m)(const std::string&)) {
    return [this, m](const Request& r) {
      auto b = r.json();
      if (!b.is_object() || !b.contains("request_id") || !b["request_id"].is_string())
        return Reply::json(400, {{"error", "request_id missing"}});
      return (this->*m)(b["request_id"].get<std::string>()) ? Reply::json(200, {{"ok", true}})
                                                            : Reply::json(404, {{"error", "no such request"}});
    };
  };
  backend_.on("POST", "/__standin/rotation/approve", control(&RotationRoutes::approve));
  backend_.on("POST", "/__standin/rotation/reject", control(&RotationRoutes::reject));
  backend_.on("POST", "/__standin/rotation/expire", control(&RotationRoutes::expire));
  backend_.on("GET", "/__standin/rotation/requests", [this](const Request&) {
    std::lock_guard lk(mu_);
    json out = json::array();
    for (const auto& [id, q] : requests_)
      out.push_back({{"request_id", id},
                     {"kind", q.kind},
                     {"state", q.state},
                     {"account", q.account},
                     {"latest", id == latest_}});
    return Reply::json(200, out);
  });
  // Adds the rotation keys to a pull. The lookup uses find, not operator[], so pulling creates no
  // state: an account without an entry gets its pull unchanged. Once it has one, it reports "idle"
  // or "rotating", with a null last_transition until a change has been applied.
  sync_.set_pull_extra([this](const std::string& account, json& pull) {
    std::lock_guard lk(mu_);
    auto it = accounts_.find(account);
    if (it == accounts_.end()) return;
    const auto& a = it->second;
    pull["retired_vault_ids"] = a.retired;
    json rot = {{"state", a.rotating ? "rotating" : "idle"}, {"rotated_at", 0}};
    rot["label"] = a.label ? json(*a.label) : json(nullptr);
    rot["last_transition"] = a.last_transition;
    pull["vault_rotation"] = rot;
  });
}

void RotationRoutes::set_approval_origin(std::string origin) {
  std::lock_guard lk(mu_);
  approval_origin_ = std::move(origin);
}

// Returns a copy, which later state changes do not reach. Before the first request latest_ is
// empty and matches no id, so the result is nullopt.
std::optional<RotationRoutes::ApprovalRequest> RotationRoutes::latest_request() const {
  std::lock_guard lk(mu_);
  auto it = requests_.find(latest_);
  if (it == requests_.end()) return std::nullopt;
  return it->second;
}

std::optional<RotationRoutes::ApprovalRequest> RotationRoutes::request(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  return it->second;
}

// Works on pending requests alone, so a second approval cannot replace a grant that was already
// handed out. The grant is made here and not earlier; status shows it from now on.
bool RotationRoutes::approve(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.state != "pending") return false;
  it->second.state = "approved";
  it->second.grant = "grant-" + random_hex(8);
  return true;
}

// Unlike approve, this takes a request in whatever state it is. Rejecting an approved one makes
// its grant useless, because begin and reset both look for the state "approved".
bool RotationRoutes::reject(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return false;
  it->second.state = "rejected";
  return true;
}

// Also valid after approval. A reset that names an expired request gets its own 409 answer instead
// of the general 403.
bool RotationRoutes::expire(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return false;
  it->second.state = "expired";
  return true;
}

// Changes what pulls report without opening a Rotation, so the account can still begin one of its
// own. Leaving the label out clears an earlier label. An unknown account gets an entry.
void RotationRoutes::set_rotating(const std::string& account, bool on, std::optional<std::string> label) {
  std::lock_guard lk(mu_);
  accounts_[account].rotating = on;
  accounts_[account].label = std::move(label);
}

void RotationRoutes::set_reset_requests_unknown(bool on) {
  std::lock_guard lk(mu_);
  reset_requests_unknown_ = on;
}

std::size_t RotationRoutes::commits() const {
  std::lock_guard lk(mu_);
  return commits_;
}

// The account comes from the session cookie. A missing cookie and an inactive session both give
// nullopt, which the handlers turn into 401.
std::optional<std::string> RotationRoutes::account_of(const Request& req) const {
  auto sid = req.cookie("session_id");
  if (!sid || !auth_.session_active(*sid)) return std::nullopt;
  return auth_.session_account(*sid);
}

// Each request gets its own two paths, with the id captured by the handler, so no path has to be
// parsed. Nothing here removes them: a cancelled or committed request still answers status.
void RotationRoutes::add_request_routes(const std::string& id) {
  for (const char* action : {"status", "cancel"}) {
    std::string a = action;
    backend_.on("POST", std::string(kBase) + "requests/" + id + "/" + a,
                [this, id, a](const Request& r) { return request_route(r, id, a); });
  }
}

// The checks run from session to ownership to secret. Another account's request gives the same 404
// as an unknown id, so the answer does not reveal that it exists.
Reply RotationRoutes::request_route(const Request& req, const std::string& id, const std::string& action) {
  auto account = account_of(req);
  if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
  auto body = req.json();
  std::lock_guard lk(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.account != *account) return refused(404, "request_not_found");
  auto& q = it->second;
  if (!body.is_object() || !body.contains("secret") || !body["secret"].is_string() ||
      sha256_hex(body["secret"].get<std::string>()) != q.secret_hash)
    return refused(403, "invalid_secret");
  // Cancelling is answered with success whatever the state, but a request that was rejected,
  // expired or committed keeps that state.
  if (action == "cancel") {
    if (q.state == "pending" || q.state == "approved") q.state = "cancelled";
    return ok_reply();
  }
  // The grant is shown just while the state is "approved"; rotation_id appears once begin has
  // stored it in the request.
  json data = {{"state", q.state}, {"blocking_devices", q.blocking_devices}};
  if (q.state == "approved") data["grant"] = q.grant;
  if (!q.rotation_id.empty()) data["rotation_id"] = q.rotation_id;
  return ok_reply(data);
}

// Lists each sealed value with the place it was found. The client sends store, entity_id and path
// back in "fields", with current_value as old_value, so the path form here must stay one that
// at_path can follow.
json RotationRoutes::inventory(const std::string& account) const {
  json out = json::array();
  for (const char* store : kStores)
    for (const auto& rec : sync_.records(account, store)) {
      json path = json::array();
      const std::string id = rec.value("id", std::string());
      walk(rec, path, [&](const json& p, const std::string& value) {
        out.push_back({{"store", store}, {"entity_id", id}, {"path", p}, {"current_value", value}});
      });
    }
  return out;
}

// Replaces vault_meta and keeps the document's other keys. Missing settings, or text that does not
// parse to an object, are replaced by a fresh object; the parse is told not to throw.
void RotationRoutes::publish_meta(const std::string& account, const json& meta) {
  auto doc_text = sync_.settings(account);
  json doc = doc_text ? json::parse(*doc_text, nullptr, false) : json::object();
  if (!doc.is_object()) doc = json::object();
  doc["vault_meta"] = meta;
  sync_.set_settings(account, doc.dump());
}

Reply RotationRoutes::handle(const Request& req, const std::string& suffix) {
  auto account = account_of(req);
  if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
  auto body = req.json();
  if (!body.is_object()) return refused(400, "bad_request");
  std::unique_lock lk(mu_);
  // Creates the account's entry if needed. The reference stays valid while mu_ is released below,
  // since adding to a std::map does not move its elements.
  auto& a = accounts_[*account];
  // Needs mu_ held, as it reads requests_. An unknown request and a missing or wrong secret all
  // give false.
  auto secret_ok = [&](const std::string& request_id) {
    auto it = requests_.find(request_id);
    return it != requests_.end() && body.contains("secret") && body["secret"].is_string() &&
           sha256_hex(body["secret"].get<std::string>()) == it->second.secret_hash;
  };

  if (suffix == "requests") {
    const std::string kind = body.value("kind", std::string("rotation"));
    if (kind == "reset" && reset_requests_unknown_) return Reply::json(400, {{"status", -1}});
    // The table's members: a label of at most 128 characters, the platform, the secret's
    // SHA-256 in hex and the new generation's value format.
    const bool well_formed = body.contains("label") && body["label"].is_string() &&
                             body["label"].get<std::string>().size() <= 128 && body.value("platform", json()) == "linux" &&
                             body.contains("secret_hash") && body["secret_hash"].is_string() &&
                             body["secret_hash"].get<std::string>().size() == 64 && body.contains("new_format") &&
                             body["new_format"].is_number_integer() &&
                             (body["new_format"] == 1 || body["new_format"] == 2);
    if (!well_formed) return refused(400, "bad_request");
    ApprovalRequest q;
    q.id = random_hex(16);
    q.account = *account;
    q.kind = kind;
    q.secret_hash = body["secret_hash"].get<std::string>();
    q.label = body.value("label", std::string());
    requests_[q.id] = q;
    latest_ = q.id;
    add_request_routes(q.id);
    // The pairing code is a running number, not a random one: the first request of a fresh server
    // shows "000001", the next "000002".
    json data = {{"request_id", q.id},
                 {"approval_url", approval_origin_ + "/terminal/vault/rotate/" + q.id},
                 {"pairing_code", fmt_code(++counter_)},
                 {"blocking_devices", q.blocking_devices}};
    return ok_reply(data);
  }
  if (suffix == "begin") {
    for (const char* k : {"grant", "old_vault_id", "new_vault_id", "new_verifier"})
      if (!body.contains(k) || !body[k].is_string()) return refused(400, "bad_request");
    if (!body.contains("verifier_v") || !body["verifier_v"].is_number_integer()) return refused(400, "bad_request");
    const std::string grant = body.value("grant", std::string());
    ApprovalRequest* q = nullptr;
    // The grant is matched against this account's approved requests, so another account's grant is
    // refused like an unknown one. The empty check keeps a request without a grant from matching
    // an empty text.
    for (auto& [id, r] : requests_)
      if (r.account == *account && r.state == "approved" && r.grant == grant && !grant.empty()) q = &r;
    if (!q) return refused(403, "invalid_grant");
    // The request stays "approved" while its rotation is open, so this check is what stops the
    // same grant from opening a second one.
    if (a.rotation) return refused(409, "rotation_in_progress");
    Rotation rot;
    rot.id = "rot-" + random_hex(8);
    rot.request_id = q->id;
    rot.old_vault_id = body.value("old_vault_id", std::string());
    json meta = {{"vault_id", body.value("new_vault_id", std::string())},
                 {"verifier", body.value("new_verifier", std::string())},
                 {"verifier_v", body.value("verifier_v", 1)}};
    // The presence of "kdf" decides the shape of the metadata. Without it there are three keys;
    // with it come format 2, the kdf value and the wrapped key, null if it was not sent.
    if (body.contains("kdf")) {
      meta["format"] = 2;
      meta["kdf"] = body["kdf"];
      meta["wrapped_dek"] = body.value("wrapped_dek", json());
    }
    rot.new_meta = meta;
    // Recorded in the request as well, so that its status can name the rotation.
    q->rotation_id = rot.id;
    a.rotation = rot;
    a.rotating = true;
    a.label = q->label;
    return ok_reply({{"rotation_id", rot.id}});
  }
  // The rotation steps name their rotation and carry the request's secret.
  if (!a.rotation || body.value("rotation_id", std::string()) != a.rotation->id)
    return refused(404, "rotation_not_found");
  if (!secret_ok(a.rotation->request_id)) return refused(403, "invalid_secret");
  auto& rot = *a.rotation;
  if (suffix == "inventory") {
    // rot refers into the guarded state and must not be used after this unlock; the answer needs
    // just the account name.
    lk.unlock();
    auto inv = inventory(*account);
    return ok_reply({{"inventory", inv}});
  }
  if (suffix == "fields") {
    if (!body.contains("items") || !body["items"].is_array()) return refused(400, "bad_request");
    const auto items = body["items"];
    lk.unlock();
    json results = json::array();
    std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> ok_items;
    // A compare before staging: old_value must equal the string now stored at that path. If the
    // record holds "vault:v2:a", an item with old_value "vault:v2:a" is staged and one with
    // "vault:v2:z" gets "conflict". Results come in the order of the items, and no record is
    // written yet.
    for (const auto& it : items) {
      auto rec = sync_.record(*account, it.value("store", std::string()), it.value("entity_id", std::string()));
      json* cur = rec ? at_path(*rec, it.value("path", json::array())) : nullptr;
      if (cur && cur->is_string() && *cur == it.value("old_value", json())) {
        results.push_back({{"result", "ok"}});
        ok_items.emplace_back(it["store"].get<std::string>(), it["entity_id"].get<std::string>(), it["path"].dump(),
                              it["old_value"].get<std::string>(), it.value("new_value", std::string()));
      } else {
        results.push_back({{"result", "conflict"}});
      }
    }
    lk.lock();
    // The lock was free during the checks, so an abort or commit may have ended the rotation
    // meanwhile; it is looked up again before staging. Staging the same field twice keeps the
    // later pair.
    if (a.rotation)
      for (auto& [s, e, p, o, n] : ok_items) a.rotation->staged[{s, e, p}] = {o, n};
    return ok_reply({{"results", results}});
  }
  if (suffix == "abort") {
    // The request id is read through rot, so this must come before the reset below, which destroys
    // what rot refers to.
    requests_[rot.request_id].state = "cancelled";
    a.rotation.reset();
    a.rotating = false;
    a.label.reset();
    return ok_reply();
  }
  if (suffix == "commit") {
    // Copied because the next line destroys the rotation, while its staged values and metadata are
    // still needed after the lock is released.
    Rotation done = rot;
    a.rotation.reset();
    a.rotating = false;
    a.retired.push_back(done.old_vault_id);
    a.last_transition = {{"kind", "rotation"},
                         {"label", requests_[done.request_id].label},
                         {"platform", "linux"},
                         {"at", now_s()},
                         {"vault_id", done.new_meta["vault_id"]}};
    a.label = requests_[done.request_id].label;
    requests_[done.request_id].state = "committed";
    ++commits_;
    lk.unlock();
    // Stays empty: a commit replaces values and clears none. The key matches the reset answer,
    // where it holds counts.
    json cleared = json::object();
    // Each staged value is compared once more with the one seen in "fields". If the field changed
    // since, or the record is gone, it is skipped without a word in the answer, so a newer edit is
    // not overwritten. The record is read anew for each field instead of being held across them.
    for (const auto& [k, v] : done.staged) {
      const auto& [store, entity, path] = k;
      auto rec = sync_.record(*account, store, entity);
      if (!rec) continue;
      if (json* cur = at_path(*rec, json::parse(path)); cur && *cur == v.first) {
        *cur = v.second;
        sync_.put_record(*account, store, *rec);
      }
    }
    // Comes after the records were rewritten, so the settings do not name the new generation
    // before its values have been put.
    publish_meta(*account, done.new_meta);
    // Written in the table's order, so a client that keeps the server's order can be told
    // from one that sorts.
    nlohmann::ordered_json reply = {{"status", 0}};
    // A plain json object sorts its keys and would write "data" before "status" and "cleared"
    // before "vault_meta"; assigning them one by one to an ordered_json keeps this order.
    reply["data"]["vault_meta"] = nlohmann::ordered_json(done.new_meta);
    reply["data"]["cleared"] = nlohmann::ordered_json(cleared);
    return Reply::text(200, reply.dump(), "application/json");
  }
  return refused(404, "unknown");
}

// Checks the approval under the lock, then clears the sealed values and publishes the new metadata
// after releasing it. The status codes differ by cause: 400 for a malformed body, 409 for an
// expired request, 403 for the other refusals.
Reply RotationRoutes::handle_reset(const Request& req) {
  auto account = account_of(req);
  if (!account) return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
  auto body = req.json();
  // The table's members, always sent: the new generation's id, verifier and its version, the
  // device's label and the platform.
  const auto text = [&](const char* k) { return body.contains(k) && body[k].is_string(); };
  if (!body.is_object() || !text("vault_id") || !text("verifier") || !text("label") ||
      !body.contains("verifier_v") || !body["verifier_v"].is_number_integer() ||
      body.value("platform", json()) != "linux")
    return Reply::json(400, {{"status", -1}});
  std::unique_lock lk(mu_);
  if (body.contains("request_id")) {
    auto it = requests_.find(body.value("request_id", std::string()));
    if (it != requests_.end() && it->second.state == "expired")
      return refused(409, "rotation_request_expired");
    if (it == requests_.end() || it->second.state != "approved" ||
        it->second.grant != body.value("grant", std::string()) || !body.contains("secret") ||
        sha256_hex(body.value("secret", std::string())) != it->second.secret_hash)
      return Reply::json(403, {{"status", -1}});
    // Leaving "approved" uses up the grant: repeating the same reset is refused with 403.
    it->second.state = "committed";
  } else if (!reset_requests_unknown_) {
    // A reset without a request id is refused with -27, unless the server plays a backend that
    // does not know reset requests; then it goes through without approval.
    return Reply::json(403, {{"status", -27}});
  }
  auto& a = accounts_[*account];
  // The id to retire is taken from the published settings, so this must happen before publish_meta
  // overwrites it. An account with no published vault retires nothing.
  if (auto doc = sync_.settings(*account)) {
    auto d = json::parse(*doc, nullptr, false);
    if (d.is_object() && d.contains("vault_meta") && d["vault_meta"].contains("vault_id"))
      a.retired.push_back(d["vault_meta"]["vault_id"].get<std::string>());
  }
  a.last_transition = {{"kind", "reset"},
                       {"label", body.value("label", std::string())},
                       {"platform", "linux"},
                       {"at", now_s()},
                       {"vault_id", body["vault_id"]}};
  ++commits_;
  lk.unlock();
  // Sealed values of the old generation cannot be read by anyone any more: they are cleared.
  json cleared = json::object();
  for (const char* store : kStores) {
    std::int64_t n = 0;
    for (auto rec : sync_.records(*account, store)) {
      json path = json::array();
      // Paths are collected first and the values nulled afterwards, so the record does not change
      // while walk is iterating over it.
      std::vector<json> paths;
      walk(rec, path, [&](const json& p, const std::string&) { paths.push_back(p); });
      if (paths.empty()) continue;
      for (const auto& p : paths)
        if (json* cur = at_path(rec, p)) *cur = nullptr;
      sync_.put_record(*account, store, rec);
      // Counts values, not records: two hosts with two and one sealed values give "hosts": 3. A
      // store with none reports 0.
      n += static_cast<std::int64_t>(paths.size());
    }
    cleared[store] = n;
  }
  json meta = {{"vault_id", body["vault_id"]},
               {"verifier", body.value("verifier", std::string())},
               {"verifier_v", body.value("verifier_v", 1)}};
  if (body.contains("kdf")) {
    meta["format"] = 2;
    meta["kdf"] = body["kdf"];
    meta["wrapped_dek"] = body.value("wrapped_dek", json());
  }
  publish_meta(*account, meta);
  return ok_reply({{"cleared", cleared}});
}

// Approval requests are not saved either, so an id or grant from an earlier run is unknown after a
// restart.
nlohmann::json RotationRoutes::save_state() const {
  std::lock_guard lk(mu_);
  nlohmann::json accounts = nlohmann::json::object();
  // An open rotation is not kept: it is aborted by the restart, as the app recovers from one.
  for (const auto& [account, a] : accounts_)
    accounts[account] = {{"retired", a.retired}, {"last_transition", a.last_transition}};
  return {{"accounts", accounts}, {"commits", commits_}, {"counter", counter_}};
}

// Accounts in the saved state overwrite their entries here and others stay. A value of the wrong
// type ends the loading with a message, and what was read before it is kept.
void RotationRoutes::load_state(const nlohmann::json& state) {
  if (!state.is_object()) return;
  std::lock_guard lk(mu_);
  try {
    // The object is held in a named variable because items() only refers to it; a temporary would
    // be gone before the loop body runs.
    for (const auto part = state.value("accounts", nlohmann::json::object()); const auto& [account, a] : part.items()) {
      auto& st = accounts_[account];
      st.retired = a.value("retired", nlohmann::json::array()).get<std::vector<std::string>>();
      st.last_transition = a.value("last_transition", nlohmann::json());
    }
    commits_ = state.value("commits", commits_);
    // Takes the larger number, so pairing codes do not go back: with 3 here and 7 saved, the next
    // code is "000008".
    counter_ = std::max(counter_, state.value("counter", counter_));
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "stand-in: kept vault changes partly unreadable: %s\n", e.what());
  }
}

}  // namespace kt::standin
