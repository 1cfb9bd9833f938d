/*
 * Plays the server side of moving an account's command texts from plain to sealed values. An
 * operation is opened by "begin", works through "inventory" and "fields", and ends with "commit"
 * or "abort"; "status" can be asked at any time. Policies and operations live here under mu_,
 * while the hosts and snippets being rewritten belong to SyncRoutes. The same policy is also added
 * to that family's pull results, so a commit shows up there too.
 */
#include "testing/standin-backend/coverage_routes.hpp"

#include <openssl/sha.h>

#include <cstdio>

namespace kt::standin {
namespace {

using nlohmann::json;

// Gives 64 lowercase hex digits. Hashes sent by clients are compared with it as text, so uppercase
// digits would not match.
std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

Reply failure(int status, const std::string& reason) {
  return Reply::json(status, {{"status", -1}, {"detail", reason}});
}

Reply success(json data) { return Reply::json(200, {{"status", 0}, {"data", std::move(data)}}); }

// Only the prefix is looked at, so "vault:v2:" with nothing after it already counts as sealed.
bool sealed(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.rfind("vault:v2:", 0) == 0 || s.rfind("vault:AES256:", 0) == 0;
}

// Empty strings do not count as plain commands, so a blank command neither appears in the
// inventory nor blocks a commit.
bool plain_command(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty() && !sealed(v); }

// The value must be a string, which callers ensure through plain_command. old_hash lets "fields"
// notice that a record has changed since it was listed.
json item(const std::string& store, const json& record, json path, const json& value, bool clear) {
  json it = {{"store", store},
             {"entity_id", record["id"]},
             {"path", std::move(path)},
             {"current_value", value},
             {"old_hash", sha256_hex(value.get<std::string>())}};
  if (clear) it["clear_scalar"] = true;
  return it;
}

}  // namespace

json CoverageRoutes::disabled_policy() { return {{"revision", 0}, {"enabled", json::array()}, {"state", "disabled"}}; }
json CoverageRoutes::active_policy() {
  return {{"revision", 1}, {"enabled", json::array({"commands-e2ee-1"})}, {"state", "active"}};
}

CoverageRoutes::CoverageRoutes(Backend& backend, AuthRoutes& auth, SyncRoutes& sync) : auth_(auth), sync_(sync) {
  for (const char* action : {"status", "begin", "inventory", "fields", "commit", "abort"})
    backend.on("POST", std::string(kPrefix) + action, [this, a = std::string(action)](const Request& r) {
      // The action runs to its end before the cut is considered, so its effects stay even if the
      // client gets half a reply. handle() takes mu_ itself, so the lock below may only be taken
      // after it returns.
      Reply reply = handle(a, r);
      {
        std::lock_guard lk(mu_);
        // Erasing makes the cut work once. As cut_ is a set, arming the same action twice before a
        // request still cuts one reply.
        if (cut_.erase(a) == 0) return reply;
      }
      // Half of the body goes out under the full length: of 41 bytes, 20 are sent while 41 are
      // announced.
      return Reply::cut(reply.status, reply.body.substr(0, reply.body.size() / 2), reply.body.size(), true);
    });
  sync_.set_pull_decorator(
      [this](const std::string& account, json& pull) { pull["vault_coverage"] = policy(account); });
}

void CoverageRoutes::set_policy(const std::string& account, json policy) {
  std::lock_guard lk(mu_);
  worlds_[account].policy = std::move(policy);
}

// An account without a World reports the same disabled policy that a new World starts with, so
// creating one changes nothing a client can see.
json CoverageRoutes::policy(const std::string& account) const {
  std::lock_guard lk(mu_);
  auto it = worlds_.find(account);
  return it == worlds_.end() ? disabled_policy() : it->second.policy;
}

void CoverageRoutes::set_devices_ready(bool ready) {
  std::lock_guard lk(mu_);
  ready_ = ready;
}

std::optional<json> CoverageRoutes::operation(const std::string& account) const {
  std::lock_guard lk(mu_);
  auto it = worlds_.find(account);
  return it == worlds_.end() ? std::nullopt : it->second.op;
}

// This is how a test leaves an operation in "committing": handle() sets and clears that state
// under one lock, so it is never seen from outside.
void CoverageRoutes::set_operation(const std::string& account, std::optional<json> op) {
  std::lock_guard lk(mu_);
  worlds_[account].op = std::move(op);
}

std::vector<json> CoverageRoutes::fields_received() const {
  std::lock_guard lk(mu_);
  return fields_;
}

void CoverageRoutes::cut_next_reply(const std::string& action) {
  std::lock_guard lk(mu_);
  cut_.insert(action);
}

// Plain command texts still to seal, and host scalars that their list already holds.
json CoverageRoutes::inventory(const std::string& account) const {
  json out = json::array();
  for (const auto& h : sync_.records(account, "hosts")) {
    // Without a usable "extra" the list counts as empty. If startup_commands is present but not an
    // array, the scalar is still listed, without clear_scalar, and the list is skipped.
    const json list = h.contains("extra") && h["extra"].is_object() && h["extra"].contains("startup_commands")
                          ? h["extra"]["startup_commands"]
                          : json::array();
    const json scalar = h.value("startup_command", json());
    if (plain_command(scalar))
      out.push_back(item("hosts", h, {"startup_command"}, scalar, list.is_array() && !list.empty()));
    if (!list.is_array()) continue;
    // A host with the scalar "ls" and the list [{"command":"ls"}] yields two items: path
    // ["startup_command"] with clear_scalar, then ["extra","startup_commands",0,"command"].
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].is_object() && plain_command(list[i].value("command", json())))
        out.push_back(item("hosts", h, {"extra", "startup_commands", i, "command"}, list[i]["command"], false));
  }
  for (const auto& s : sync_.records(account, "snippets"))
    if (plain_command(s.value("command", json()))) out.push_back(item("snippets", s, {"command"}, s["command"], false));
  return out;
}

Reply CoverageRoutes::handle(const std::string& action, const Request& req) {
  auto sid = req.cookie("session_id");
  auto account = sid ? auth_.session_account(*sid) : std::nullopt;
  if (!account || !auth_.session_active(*sid))
    return Reply::json(401, {{"status", -5}, {"message", "session expired"}});
  const json body = req.json();
  if (!body.is_object()) return failure(400, "vault_coverage_invalid_shape");
  std::unique_lock lk(mu_);
  // The reference stays valid while lk is released further down, because inserting into a std::map
  // moves no element and nothing erases from worlds_.
  auto& w = worlds_[*account];
  const bool active = w.policy.value("state", std::string()) == "active";
  // Answered before any proof is asked for, so a client that lost a reply can look up the open
  // operation. The secret_hash is left out of the answer.
  if (action == "status") {
    json data = {{"vault_coverage", w.policy},
                 {"readiness",
                  {{"ready", ready_},
                   {"window_passed", ready_},
                   {"observation_ends_at", 0},
                   {"blocking_devices", json::array()}}},
                 {"operation",
                  w.op ? json{{"operation_id", (*w.op)["operation_id"]}, {"state", (*w.op)["state"]}} : json(nullptr)}};
    return success(std::move(data));
  }
  if (action == "begin") {
    if (active) return failure(409, "vault_coverage_already_enabled");
    // Repeating a "begin" whose reply was lost also ends here, even with the same operation_id.
    if (w.op) return failure(409, "vault_coverage_busy");
    // vault_id is present, a text or null.
    const bool vault_id = body.contains("vault_id") && (body["vault_id"].is_string() || body["vault_id"].is_null());
    // Absent keys read as null and so fail these checks; confirm must be the boolean true, not the
    // text "true".
    if (!vault_id || !body.value("operation_id", json()).is_string() ||
        !body.value("secret_hash", json()).is_string() ||
        body.value("capability", json()) != "commands-e2ee-1" || body.value("confirm", json()) != true)
      return failure(400, "vault_coverage_invalid_shape");
    if (!ready_) return failure(409, "vault_coverage_devices_not_ready");
    w.op = json{{"operation_id", body["operation_id"]}, {"state", "staging"}, {"secret_hash", body["secret_hash"]}};
    return success({{"operation_id", body["operation_id"]}});
  }
  // The other actions name the operation and prove they started it.
  if (!w.op || body.value("operation_id", json()) != (*w.op)["operation_id"])
    return failure(404, "coverage_operation_not_found");
  // "begin" stored only the hash; the caller proves it opened the operation by sending the text
  // that hashes to it.
  const json secret = body.value("secret", json());
  if (!secret.is_string() || sha256_hex(secret.get<std::string>()) != (*w.op)["secret_hash"])
    return failure(403, "invalid_initiator_proof");
  if (action == "abort") {
    if ((*w.op)["state"] == "committing") return failure(409, "vault_coverage_commit_irreversible");
    w.op.reset();
    return success(nullptr);
  }
  lk.unlock();
  const json inv = inventory(*account);
  lk.lock();
  if (action == "inventory") return success({{"inventory", inv}});
  if (action == "fields") {
    const json items = body.value("items", json());
    if (!items.is_array() || items.size() > 100) return failure(400, "vault_coverage_invalid_shape");
    // Items take effect one at a time. If the second of three fails, the first stays written, the
    // second is in fields_ although refused, and the third is not looked at.
    for (const auto& it : items) {
      fields_.push_back(it);
      const std::string store = it.value("store", std::string());
      const std::string id = it.value("entity_id", std::string());
      auto rec = sync_.record(*account, store, id);
      if (!rec) return failure(409, "vault_coverage_field_conflict");
      // The path ["extra","startup_commands",1,"command"] becomes
      // /extra/startup_commands/1/command.
      json::json_pointer ptr;
      for (const auto& seg : it["path"])
        ptr /= seg.is_string() ? seg.get<std::string>() : std::to_string(seg.get<std::size_t>());
      // contains() has to come first, since operator[] on a mutable value would create the missing
      // member instead of reporting a conflict.
      if (!rec->contains(ptr) || !(*rec)[ptr].is_string() ||
          sha256_hex((*rec)[ptr].get<std::string>()) != it.value("old_hash", std::string()))
        return failure(409, "vault_coverage_field_conflict");
      // Null, or no new_value at all, clears the field; anything else must carry a sealed prefix.
      const json nv = it.value("new_value", json());
      if (!nv.is_null() && !sealed(nv)) return failure(409, "vault_coverage_ciphertext_required");
      (*rec)[ptr] = nv;
      sync_.put_record(*account, store, *rec);
    }
    return success(nullptr);
  }
  if (action == "commit") {
    // An account with no plain commands can commit straight after "begin", without sending any
    // fields.
    if (!inv.empty()) return failure(409, "vault_coverage_incomplete");
    (*w.op)["state"] = "committing";
    // Copied because the reply still needs the id after the operation is reset.
    const json op_id = (*w.op)["operation_id"];
    w.policy = active_policy();
    w.op.reset();
    return success({{"operation_id", op_id}, {"vault_coverage", w.policy}});
  }
  return failure(404, "coverage_operation_not_found");
}

}  // namespace kt::standin
