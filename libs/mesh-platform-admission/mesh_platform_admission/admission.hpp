// Which public keys the mesh SSH server admits: the account's device keys in order, then the
// platform keys unless this device opted out. Pure; keys are neither parsed nor de-duplicated.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mesh_platform_admission {

struct DeviceEntry {
  std::string host_id;
  std::string pubkey;
  bool platform_opt_out = false;
};

struct AdmissionResult {
  std::vector<std::string> keys;
  std::size_t device_key_count = 0;
  std::size_t platform_key_count = 0;
  std::size_t suppressed_platform_key_count = 0;
  bool platform_suppressed = false;
  bool self_listed = false;
};

AdmissionResult resolve(const std::vector<DeviceEntry>& devices, const std::vector<std::string>& platform_keys,
                        const std::string& self_host_id);

}  // namespace mesh_platform_admission
