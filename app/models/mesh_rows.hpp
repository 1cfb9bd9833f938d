// What the mesh reads of the host table hands on: a device key for the mesh SSH server's
// platform admission (DeviceEntry), and a device offered in the SSH access policy
// (MeshSshAccessDevice, camelCase JSON in declaration order). Plain values.
#pragma once

#include <string>

#include "kt/json.hpp"

namespace kt {

namespace mesh_platform_admission {

struct DeviceEntry {
  std::string host_id;
  std::string pubkey;  // the OpenSSH public-key line as stored
  bool platform_opt_out = false;

  bool operator==(const DeviceEntry&) const = default;
};

}  // namespace mesh_platform_admission

struct MeshSshAccessDevice {
  std::string host_id;
  std::string label;
  std::string address;
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the key blob's digest

  bool operator==(const MeshSshAccessDevice&) const = default;
};

json::OrderedJson to_ordered_json(const MeshSshAccessDevice& d);

// The OpenSSH SHA-256 fingerprint of a public-key line ("ssh-ed25519 AAAA... comment"), or
// nothing when the line does not parse as one.
std::optional<std::string> openssh_fingerprint(std::string_view line);

}  // namespace kt
