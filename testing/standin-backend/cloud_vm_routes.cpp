/*
 * Serves an account's VM list, VM renames and SSH key registrations from in-memory data kept per
 * account. Each handler first turns the session cookie into an account through account_of, and
 * only then takes mu_ to read or change that account's World. The setters and readers meant for
 * tests work on the same map under the same mutex and hand out copies, so no caller keeps a
 * reference past the lock.
 */
#include "testing/standin-backend/cloud_vm_routes.hpp"

namespace kt::standin {
namespace {

using nlohmann::json;

Reply expired() { return Reply::json(401, {{"status", -5}, {"message", "session expired"}}); }

// A missing key and a value that is not a string both come back as an empty string, so a caller
// that must tell them apart has to check the type itself.
std::string text(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The handlers hold this, so the object must stay at its address for as long as the backend can
// call them.
CloudVmRoutes::CloudVmRoutes(Backend& backend, AuthRoutes& auth) : auth_(auth) {
  backend.on("GET", kListPath, [this](const Request& r) { return list(r); });
  backend.on("POST", kRenamePath, [this](const Request& r) { return rename(r); });
  backend.on("POST", kKeysPath, [this](const Request& r) { return register_key(r); });
}

void CloudVmRoutes::set_vms(const std::string& account, std::vector<json> vms) {
  std::lock_guard lk(mu_);
  worlds_[account].vms = std::move(vms);
}

std::vector<json> CloudVmRoutes::vms(const std::string& account) const {
  std::lock_guard lk(mu_);
  auto it = worlds_.find(account);
  return it == worlds_.end() ? std::vector<json>{} : it->second.vms;
}

void CloudVmRoutes::set_max_instances(const std::string& account, std::int64_t max) {
  std::lock_guard lk(mu_);
  worlds_[account].max = max;
}

std::vector<json> CloudVmRoutes::registered_keys(const std::string& account) const {
  std::lock_guard lk(mu_);
  auto it = worlds_.find(account);
  return it == worlds_.end() ? std::vector<json>{} : it->second.keys;
}

// An active session that names an empty account counts as no session, so no World is ever created
// under an empty name here.
std::optional<std::string> CloudVmRoutes::account_of(const Request& r) const {
  auto sid = r.cookie("session_id");
  if (!sid || !auth_.session_active(*sid)) return std::nullopt;
  auto account = auth_.session_account(*sid);
  if (!account || account->empty()) return std::nullopt;
  return account;
}

Reply CloudVmRoutes::list(const Request& r) {
  auto account = account_of(r);
  if (!account) return expired();
  std::lock_guard lk(mu_);
  // An account that no test has set up gets a fresh World at this point, so it sees an empty list
  // and a limit of 1.
  auto& w = worlds_[*account];
  return Reply::json(200, {{"instances", w.vms}, {"max_instances", w.max}});
}

Reply CloudVmRoutes::rename(const Request& r) {
  auto account = account_of(r);
  if (!account) return expired();
  json body = r.json();
  if (!body.is_object()) return Reply::json(400, {{"detail", "body is not a JSON object"}});
  // Only the type is checked, so empty strings pass. The array order picks the message: a body of
  // {} is told that display_name is required.
  for (const char* k : {"display_name", "vm_name"})
    if (!body.contains(k) || !body[k].is_string()) return Reply::json(400, {{"detail", std::string(k) + " is required"}});
  const std::string name = text(body, "vm_name"), display = text(body, "display_name");
  std::lock_guard lk(mu_);
  for (auto& vm : worlds_[*account].vms) {
    if (text(vm, "vm_name") != name) continue;
    vm["display_name"] = display;
    return Reply::json(200, {{"status", "success"}, {"display_name", display}});
  }
  return Reply::json(200, {{"status", "error"}, {"detail", "VM not found"}});
}

Reply CloudVmRoutes::register_key(const Request& r) {
  auto account = account_of(r);
  if (!account) return expired();
  json body = r.json();
  if (!body.is_object() || text(body, "public_key").empty())
    return Reply::json(400, {{"detail", "public_key is required"}});
  if (!body.contains("label") || !body["label"].is_string()) return Reply::json(400, {{"detail", "label is required"}});
  std::lock_guard lk(mu_);
  auto& w = worlds_[*account];
  const json* vm = nullptr;
  const std::string wanted = text(body, "vm_name");
  // An absent, empty or non-string vm_name selects the first VM. With no match vm stays null, and
  // the 404 leaves before any key is recorded.
  for (const auto& v : w.vms)
    if (wanted.empty() || text(v, "vm_name") == wanted) {
      vm = &v;
      break;
    }
  if (!vm) return Reply::json(404, {{"detail", "no such VM"}});
  w.keys.push_back(body);
  return Reply::json(200, {{"status", "success"},
                           {"vm_name", text(*vm, "vm_name")},
                           {"ssh_username", text(*vm, "ssh_username")},
                           {"public_ip", text(*vm, "public_ip")},
                           {"fingerprint", "SHA256:standin"},
                           {"result", "added"}});
}

}  // namespace kt::standin
