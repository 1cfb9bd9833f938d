/*
 * Builds the admitted key list in two passes: device keys go straight into the result, platform
 * keys are gathered aside until the opt-out is known.
 */
#include "mesh_platform_admission/admission.hpp"

#include "kt/utf8.hpp"

namespace mesh_platform_admission {

AdmissionResult resolve(const std::vector<DeviceEntry>& devices, const std::vector<std::string>& platform_keys,
                        const std::string& self_host_id) {
  AdmissionResult r;
  bool opted_out = false;
  for (const auto& d : devices) {
    auto key = kt::utf8::trim(d.pubkey);
    if (!key.empty()) r.keys.emplace_back(key);
    // The flag counts even when this entry's key is blank, and one opted-out entry among
    // duplicates is enough.
    if (d.host_id == self_host_id) {
      r.self_listed = true;
      opted_out = opted_out || d.platform_opt_out;
    }
  }
  // Taken before platform keys are appended, so it also marks where they start in the list.
  r.device_key_count = r.keys.size();
  std::vector<std::string> platform;
  for (const auto& k : platform_keys) {
    auto key = kt::utf8::trim(k);
    if (!key.empty()) platform.emplace_back(key);
  }
  if (opted_out) {
    r.suppressed_platform_key_count = platform.size();
    r.platform_suppressed = true;
  } else {
    r.platform_key_count = platform.size();
    r.keys.insert(r.keys.end(), platform.begin(), platform.end());
  }
  return r;
}

}  // namespace mesh_platform_admission
