// The device key this machine registers for SSH access to the account's cloud VMs: one Ed25519
// pair kept as "ssh_id_ed25519" (OpenSSH private key, 0600) and "ssh_id_ed25519.pub" in a
// directory, loaded when both files are present and usable, else made once and written through
// temporary files. Blocking file work; thread-safe (one make at a time in the process).
#pragma once

#include <filesystem>
#include <string>

#include "kt/result.hpp"

namespace kt::cloud_vm {

struct CloudDeviceKey {
  std::string private_key;  // OpenSSH private key format
  std::string public_line;  // "ssh-ed25519 AAAA… comment"
};

Result<CloudDeviceKey> ensure_identity_with_comment(const std::filesystem::path& dir, const std::string& comment);

}  // namespace kt::cloud_vm
