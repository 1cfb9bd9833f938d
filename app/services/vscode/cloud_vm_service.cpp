#include "app/services/vscode/cloud_vm_service.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <limits>

#include "app/env/app_paths.hpp"
#include "app/services/account/auth_service.hpp"
#include "kt/json_budget.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using Json = nlohmann::json;

constexpr const char* kFields[] = {"provider",     "vm_id",    "vm_name",   "display_name", "region",
                                   "size",         "os_image", "public_ip", "private_ip",   "status",
                                   "ssh_username", "domain",   "created_at"};

std::optional<std::string>* optional_field(CloudVM& vm, std::size_t i) {
  switch (i) {
    case 0: return &vm.provider;
    case 1: return &vm.vm_id;
    case 3: return &vm.display_name;
    case 4: return &vm.region;
    case 5: return &vm.size;
    case 6: return &vm.os_image;
    case 7: return &vm.public_ip;
    case 8: return &vm.private_ip;
    case 10: return &vm.ssh_username;
    case 11: return &vm.domain;
    case 12: return &vm.created_at;
    default: return nullptr;
  }
}

Status read_field(CloudVM& vm, std::size_t i, const Json& v) {
  std::string_view key = kFields[i];
  if (auto* opt = optional_field(vm, i)) {
    if (v.is_null()) return ok();
    if (!v.is_string()) return failf("invalid type for `{}`", key);
    *opt = v.get<std::string>();
    return ok();
  }
  if (!v.is_string()) return failf("invalid type for `{}`", key);
  (i == 2 ? vm.vm_name : vm.status) = v.get<std::string>();
  return ok();
}

// The reply body as JSON with the repeats of each object noted, worded as the client words it.
struct ParsedBody {
  kt::json::RepeatedKeys repeats;
  Json value;
};
Result<std::unique_ptr<ParsedBody>> parse_body(const QMHttpClient& client) {
  auto data = client.data();
  if (!data) return fail("No data available");
  auto out = std::make_unique<ParsedBody>();
  auto v =
      kt::json::parse_within(*data, {.max_tree_bytes = kt::json::small_reply_tree_limit(client.options().body_limit)},
                             {.note_repeats = &out->repeats});
  if (!v) return failf("JSON parse failed: {}", v.error().message);
  out->value = std::move(*v);
  return out;
}

std::int64_t max_instances_of(const Json& root) {
  auto m = root.find("max_instances");
  if (m == root.end()) return 0;
  if (m->is_number_unsigned())
    return m->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(m->get<std::uint64_t>());
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return 0;
}

std::optional<std::string> text_member(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json CloudVM::to_json() const {
  CloudVM copy = *this;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (auto* opt = optional_field(copy, i))
      out[kFields[i]] = opt_json(*opt);
    else
      out[kFields[i]] = i == 2 ? vm_name : status;
  }
  return out;
}

Result<CloudVM> CloudVM::from_json(const Json& v, const kt::json::RepeatedKeys* repeats) {
  CloudVM vm;
  if (v.is_array()) {
    if (v.size() != std::size(kFields)) return failf("invalid length {}, expected 13 values", v.size());
    for (std::size_t i = 0; i < v.size(); ++i) TRY(read_field(vm, i, v[i]));
    return vm;
  }
  if (!v.is_object()) return fail("expected a VM record");
  bool seen_name = false, seen_status = false;
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    auto it = v.find(kFields[i]);
    if (it == v.end()) continue;
    if (repeats && repeats->repeated(v, kFields[i])) return failf("duplicate field `{}`", kFields[i]);
    TRY(read_field(vm, i, *it));
    seen_name = seen_name || i == 2;
    seen_status = seen_status || i == 9;
  }
  if (!seen_name) return fail("missing field `vm_name`");
  if (!seen_status) return fail("missing field `status`");
  return vm;
}

nlohmann::ordered_json VMListResult::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& vm : instances) list.push_back(vm.to_json());
  return {{"instances", std::move(list)}, {"max_instances", max_instances}};
}

nlohmann::ordered_json CloudVmSshAccess::to_json() const {
  return {{"vm_name", vm_name},
          {"host_key_identity", host_key_identity},
          {"ssh_private_key", ssh_private_key},
          {"ssh_public_key", ssh_public_key},
          {"ssh_username", ssh_username},
          {"public_ip", public_ip}};
}

namespace cloud_vm {

std::optional<std::string> machine_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::string device_label(const std::optional<std::string>& host_name) {
  if (host_name && utf8::is_valid(*host_name)) {
    auto trimmed = utf8::trim(*host_name);
    if (!trimmed.empty()) return "KesTerminal-" + std::string(trimmed);
  }
  return "KesTerminal-linux";
}

std::string key_prefix(const std::string& public_line) { return std::string(utf8::cut_at_boundary(public_line, 24)); }

std::optional<std::string> server_detail(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  static constexpr std::string_view kDetail[] = {"detail"};
  auto v = kt::json::parse_within(
      *body, {.max_tree_bytes = kt::json::small_reply_tree_limit(kMaxListBytes), .top_members = kDetail});
  if (!v) return std::nullopt;
  auto d = text_member(*v, "detail");
  if (!d || d->empty()) return std::nullopt;
  return d;
}

Result<VmKeyRegistration> parse_registration(const Json& reply) {
  if (text_member(reply, "status") == std::optional<std::string>("success")) {
    auto ip = text_member(reply, "public_ip");
    if (!ip || ip->empty()) return fail("SSH key registration returned no public_ip");
    VmKeyRegistration r;
    r.public_ip = *ip;
    r.vm_name = text_member(reply, "vm_name").value_or("");
    r.ssh_username = text_member(reply, "ssh_username").value_or("");
    if (r.ssh_username.empty()) r.ssh_username = "work";
    r.fingerprint = text_member(reply, "fingerprint").value_or("");
    r.result = text_member(reply, "result").value_or("");
    return r;
  }
  std::string reason = "unknown error";
  if (reply.is_object() && reply.contains("detail"))
    reason = text_member(reply, "detail").value_or("unknown error");
  else if (auto m = text_member(reply, "message"))
    reason = *m;
  return failf("SSH key registration failed: {}", reason);
}

std::string vm_host_key_identity(const CloudVM& vm) {
  const std::string name = Json(vm.vm_name).dump();
  auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (!present(vm.vm_id) && !present(vm.created_at)) return "vm:" + name;
  Json parts = Json::array({opt_json(vm.provider), present(vm.vm_id) ? Json(*vm.vm_id) : Json(nullptr),
                            present(vm.created_at) ? Json(*vm.created_at) : Json(nullptr)});
  const std::string text = parts.dump();
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return "vm:" + name + "@" + hex;
}

}  // namespace cloud_vm

CloudVMService::CloudVMService(std::shared_ptr<AuthService> auth, std::shared_ptr<AppPaths> paths,
                               CloudVmOptions options)
    : auth_(std::move(auth)), paths_(std::move(paths)), o_(std::move(options)) {}

Result<QMHttpClientOptions> CloudVMService::client_opts() const {
  auto ctx = auth_ ? auth_->request_context() : std::nullopt;
  if (!ctx) return fail("Not logged in");
  // The cookie is the account's session: it never travels in the clear.
  if (!o_.origin.starts_with("https://")) return fail("Not logged in");
  QMHttpClientOptions o;
  o.headers = std::map<std::string, std::string>{{"Cookie", ctx->cookie}};
  o.session = std::move(*ctx);
  // These endpoints live on the fixed web origin, not on the session's regional API origin.
  o.session->api_origin.reset();
  o.timeout_ms = 15000;
  o.max_retries = 0;
  o.retry_delay_ms = 500;
  o.app_headers = true;
  return o;
}

Result<VMListResult> CloudVMService::list_vms() const {
  auto options = TRY(client_opts());
  options.body_limit = cloud_vm::kMaxListBytes;
  QMHttpClient client(std::move(options));
  LOG_INFO("[CloudVM] Fetching VM list");
  if (auto r = client.get(url(cloud_vm::kListPath)); !r) {
    LOG_WARN("[CloudVM] VM list request failed error:{}", r.error().to_string());
    return failf("VM list request failed: {}", r.error().to_string());
  }
  if (!client.ok()) {
    LOG_WARN("[CloudVM] VM list API status:{}", client.status());
    return failf("VM list API returned {}", client.status());
  }
  auto body = parse_body(client);
  if (!body) {
    LOG_WARN("[CloudVM] VM list parse failed error:{}", body.error().message);
    return std::unexpected(body.error());
  }
  const Json& root = (*body)->value;
  VMListResult res;
  if (root.is_object()) {
    if (auto list = root.find("instances"); list != root.end() && list->is_array()) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        auto vm = CloudVM::from_json((*list)[i], &(*body)->repeats);
        // One record the client cannot read must not hide the account's other VMs.
        if (!vm) {
          LOG_WARN("[CloudVM] VM list entry skipped index:{} error:{}", i, vm.error().message);
          continue;
        }
        res.instances.push_back(std::move(*vm));
      }
    }
    res.max_instances = max_instances_of(root);
  }
  LOG_INFO("[CloudVM] Fetched count:{} max:{}", res.instances.size(), res.max_instances);
  return res;
}

Result<std::string> CloudVMService::set_display_name(const std::string& vm_name,
                                                     const std::string& display_name) const {
  QMHttpClient client(TRY(client_opts()));
  LOG_INFO("[CloudVM] Setting display name vm_name:{} display_name:{}", vm_name, display_name);
  const std::string body = Json{{"display_name", display_name}, {"vm_name", vm_name}}.dump();
  if (auto r = client.post(url(cloud_vm::kRenamePath), body, "application/Json"); !r) {
    LOG_WARN("[CloudVM] Set display name request failed error:{}", r.error().to_string());
    return failf("Set display name failed: {}", r.error().to_string());
  }
  if (!client.ok()) {
    LOG_WARN("[CloudVM] Set display name API status:{}", client.status());
    return failf("Set display name API returned {}", client.status());
  }
  auto reply = client.data_as_json();
  if (!reply) {
    LOG_WARN("[CloudVM] Set display name parse failed error:{}", reply.error().message);
    return std::unexpected(reply.error());
  }
  if (text_member(*reply, "status") != std::optional<std::string>("success")) {
    std::string reason = text_member(*reply, "detail").value_or("unknown error");
    LOG_WARN("[CloudVM] Set display name failed reason:{}", reason);
    return failf("Set display name failed: {}", reason);
  }
  std::string name = text_member(*reply, "display_name").value_or(display_name);
  LOG_INFO("[CloudVM] Display name updated vm_name:{} display_name:{}", vm_name, name);
  return name;
}

Result<VmKeyRegistration> CloudVMService::register_public_key(const std::optional<std::string>& vm_name,
                                                              const std::string& public_line,
                                                              const std::string& label) const {
  QMHttpClient client(TRY(client_opts()));
  LOG_INFO("[CloudVM] Registering device key vm_name:{} label:{} pubkey_prefix:{}", vm_name.value_or("default"), label,
           cloud_vm::key_prefix(public_line));
  Json body = {{"label", label}, {"public_key", public_line}};
  if (vm_name) body["vm_name"] = *vm_name;
  if (auto r = client.post(url(cloud_vm::kRegisterPath), body.dump(), "application/Json"); !r) {
    std::string detail = cloud_vm::server_detail(client.data()).value_or(r.error().message);
    LOG_WARN("[CloudVM] Device key registration failed status:{} error:{}", client.status(), detail);
    return failf("SSH key registration failed: {}", detail);
  }
  if (!client.ok()) {
    LOG_WARN("[CloudVM] Device key registration API status:{}", client.status());
    return failf("SSH key registration API returned {}", client.status());
  }
  auto reply = client.data_as_json();
  if (!reply) {
    LOG_WARN("[CloudVM] Device key registration parse failed error:{}", reply.error().message);
    return std::unexpected(reply.error());
  }
  auto reg = cloud_vm::parse_registration(*reply);
  if (!reg) {
    LOG_WARN("[CloudVM] Device key registration refused reason:{}", reg.error().message);
    return reg;
  }
  LOG_INFO("[CloudVM] Device key registered vm_name:{} user:{} ip:{} fingerprint:{} result:{}", reg->vm_name,
           reg->ssh_username, reg->public_ip, reg->fingerprint, reg->result);
  return reg;
}

Result<CloudVmSshAccess> CloudVMService::ssh_access(const std::optional<std::string>& vm_name) const {
  // Signed out: no key is made for an account that is not there.
  TRY(client_opts());
  auto key = o_.device_key(paths_->cloud_vm_identity_dir(), "kestrune-cloud-vm");
  if (!key) {
    LOG_WARN("[CloudVM] Device key unavailable error:{}", key.error().message);
    return failf("Device key unavailable: {}", key.error().message);
  }
  auto reg = TRY(register_public_key(vm_name, key->public_line, cloud_vm::device_label(o_.host_name())));
  auto list = TRY(list_vms());
  const CloudVM* vm = nullptr;
  for (const auto& v : list.instances)
    if (v.vm_name == reg.vm_name) vm = &v;
  if (!vm) return fail("VM disappeared while resolving SSH access; retry");
  if (vm->status != "running" || vm->public_ip != std::optional<std::string>(reg.public_ip))
    return fail("VM changed while resolving SSH access; retry");
  CloudVmSshAccess a;
  a.vm_name = reg.vm_name;
  a.host_key_identity = cloud_vm::vm_host_key_identity(*vm);
  a.ssh_private_key = key->private_key;
  a.ssh_public_key = key->public_line;
  a.ssh_username = reg.ssh_username;
  a.public_ip = reg.public_ip;
  return a;
}

}  // namespace kt
