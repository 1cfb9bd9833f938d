// The per-user SSH access policy of the mesh SSH server: which of the account's devices may open
// sessions to this device, as an on/off switch and an allow-list of key fingerprints. Its strict
// JSON form (every key required, unknown keys refused), the checks a policy must pass before it
// is stored or applied, and the file users/<key>/mesh-ssh-access.json that holds it. Pure
// functions and blocking file operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/models/mesh_rows.hpp"
#include "kt/json.hpp"
#include "kt/result.hpp"
#include "mesh_ssh/ssh_key.hpp"

namespace kt {

struct MeshSshAccessPolicy {
  std::string owner_tolven_id;
  std::uint64_t revision = 0;
  bool enabled = false;
  std::vector<MeshSshAccessDevice> allowed_devices;

  bool operator==(const MeshSshAccessPolicy&) const = default;
};

inline constexpr std::uint64_t kMaxPolicyRevision = 9007199254740991ull;  // 2^53 - 1
inline constexpr std::size_t kMaxPolicyFileBytes = 1048576;

json::OrderedJson to_ordered_json(const MeshSshAccessPolicy& p);
Result<MeshSshAccessDevice> read_access_device(const json::Json& v);
Result<MeshSshAccessPolicy> read_access_policy(const json::Json& v);

// The policy's fingerprints in device order, or the first fault in words.
Result<std::vector<mesh_ssh::KeyFingerprint>> validate_ssh_access_policy(const MeshSshAccessPolicy& p);

// A missing file is the owner's default policy (revision 0, disabled, no devices).
Result<MeshSshAccessPolicy> read_ssh_access_policy(const std::filesystem::path& file, const std::string& owner);
// {"version":1,"policy":...} through a 0600 temporary file, fsync, rename.
Status write_ssh_access_policy(const std::filesystem::path& file, const MeshSshAccessPolicy& p);

}  // namespace kt
