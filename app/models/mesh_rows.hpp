// What the mesh reads of the host table hands on: a device key for the mesh SSH server's
// platform admission (DeviceEntry), and a device offered in the SSH access policy
// (MeshSshAccessDevice, camelCase JSON in declaration order). Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

namespace kt {

// The mesh facts of a published device host, as keys of the host's `extra` map. write_into
// sets each present value (replacing what was there) in declaration order and leaves every
// other key, absent members' keys included, as it was.
struct MeshHostExtra {
  std::optional<std::string> mesh_device_id;
  std::optional<std::string> mesh_pubkey;
  std::optional<std::string> mesh_owner_tolven;
  std::optional<std::string> mesh_os;
  std::optional<std::string> mesh_hostname;
  std::optional<bool> mesh_accepting_incoming;
  std::optional<bool> mesh_serving;
  std::optional<std::int64_t> mesh_serving_ts;
  std::optional<std::string> mesh_machine_key_sha256;

  void write_into(std::map<std::string, json::Json>& extra) const;
};

}  // namespace kt
