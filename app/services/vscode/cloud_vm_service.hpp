// CloudVMService: the desktop side of the account's hosted VMs on the maker's web origin: the
// list with the account's limit, renaming a VM, and SSH access (this device's cloud-VM key
// registered for a VM, with the VM's address, login and host-key identity). Every call builds a
// fresh backend client carrying the session cookie; nothing is cached. Calls block their thread.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/env/qm_http_client.hpp"
#include "app/services/vscode/cloud_vm_identity.hpp"
#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt {

class AuthService;
class AppPaths;

struct CloudVM {
  std::optional<std::string> provider, vm_id;
  std::string vm_name;
  std::optional<std::string> display_name, region, size, os_image, public_ip, private_ip;
  std::string status;
  std::optional<std::string> ssh_username, domain, created_at;

  // Members in their declared order.
  nlohmann::ordered_json to_json() const;
  // The object form (unknown keys ignored, a repeated known key refused) or the 13-value array.
  static Result<CloudVM> from_json(const nlohmann::json& v, const json::RepeatedKeys* repeats = nullptr);
};

struct VMListResult {
  std::vector<CloudVM> instances;
  std::int64_t max_instances = 0;
  nlohmann::ordered_json to_json() const;
};

struct VmKeyRegistration {
  std::string vm_name;
  std::string ssh_username;
  std::string public_ip;
  std::string fingerprint;
  std::string result;
};

struct CloudVmSshAccess {
  std::string vm_name, host_key_identity, ssh_private_key, ssh_public_key, ssh_username, public_ip;
  nlohmann::ordered_json to_json() const;
};

namespace cloud_vm {
inline constexpr const char* kListPath = "/api/skerrow/vm/status";
// The most the VM list may hold: a handful of records of short fields; the other calls answer
// one record each, within the client's own 64 KiB.
inline constexpr std::size_t kMaxListBytes = 256 * 1024;
inline constexpr const char* kRenamePath = "/api/skerrow/vm/set_display_name";
inline constexpr const char* kRegisterPath = "/api/skerrow/vm/ssh_authorized_keys";

std::string device_label(const std::optional<std::string>& host_name);
std::optional<std::string> machine_host_name();
std::string key_prefix(const std::string& public_line);
std::optional<std::string> server_detail(const std::optional<std::string>& body);
Result<VmKeyRegistration> parse_registration(const nlohmann::json& reply);
std::string vm_host_key_identity(const CloudVM& vm);
}  // namespace cloud_vm

struct CloudVmOptions {
  // The maker's public web origin; the cookie goes nowhere but an https origin.
  std::string origin;
  std::function<Result<cloud_vm::CloudDeviceKey>(const std::filesystem::path&, const std::string&)> device_key =
      cloud_vm::ensure_identity_with_comment;
  std::function<std::optional<std::string>()> host_name = cloud_vm::machine_host_name;
};

class CloudVMService {
 public:
  CloudVMService(std::shared_ptr<AuthService> auth, std::shared_ptr<AppPaths> paths, CloudVmOptions options);

  Result<QMHttpClientOptions> client_opts() const;
  Result<VMListResult> list_vms() const;
  Result<std::string> set_display_name(const std::string& vm_name, const std::string& display_name) const;
  Result<CloudVmSshAccess> ssh_access(const std::optional<std::string>& vm_name) const;
  Result<VmKeyRegistration> register_public_key(const std::optional<std::string>& vm_name,
                                                const std::string& public_line, const std::string& label) const;

 private:
  std::string url(const char* path) const { return o_.origin + path; }

  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<AppPaths> paths_;
  CloudVmOptions o_;
};

}  // namespace kt
