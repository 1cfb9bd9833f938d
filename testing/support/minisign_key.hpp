// MinisignKey: a key pair made by the `minisign` tool in a private directory, and signatures
// made with it, in the forms the updater reads: base64 of the public key file and base64 of a
// .minisig file. Used by tests only.
#pragma once

#include <string>

#include "testing/support/temp_dir.hpp"

namespace kt::testing {

class MinisignKey {
 public:
  MinisignKey();
  // Base64 of the public key file (the updater's key setting).
  std::string pubkey_setting() const;
  // Base64 of the signature file of `data`; legacy: the older non-prehashed form.
  std::string sign(const std::string& data, bool legacy = false) const;

 private:
  TempDir dir_;
};

std::string base64(const std::string& bytes);
std::string read_file_text_from_base64(const std::string& b64);

}  // namespace kt::testing
