#include "app/services/vscode/cloud_vm_identity.hpp"

#include <libssh/libssh.h>

#include <mutex>

#include "app/utils/private_file.hpp"
#include "kt/utf8.hpp"

namespace kt::cloud_vm {
namespace {

std::mutex& make_lock() {
  static std::mutex m;
  return m;
}

struct KeyHolder {
  ssh_key key = nullptr;
  ~KeyHolder() { ssh_key_free(key); }
};

Result<std::string> public_line_of(ssh_key key, const std::string& comment) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return fail("public key export failed");
  std::string line = std::string("ssh-ed25519 ") + b64 + " " + comment;
  ssh_string_free_char(b64);
  return line;
}

// Both files, when the private key parses as Ed25519 and the public line belongs to it.
std::optional<CloudDeviceKey> load(const std::filesystem::path& priv, const std::filesystem::path& pub) {
  auto text = private_file::read_small(priv, 64 * 1024);
  auto line = private_file::read_small(pub, 64 * 1024);
  if (!text || !line) return std::nullopt;
  KeyHolder k;
  if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &k.key) != SSH_OK) return std::nullopt;
  if (ssh_key_type(k.key) != SSH_KEYTYPE_ED25519) return std::nullopt;
  std::string stored(utf8::trim(*line));
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(k.key, &b64) != SSH_OK || !b64) return std::nullopt;
  std::string expected = std::string("ssh-ed25519 ") + b64;
  ssh_string_free_char(b64);
  if (stored != expected && !stored.starts_with(expected + " ")) return std::nullopt;
  return CloudDeviceKey{*text, stored};
}

}  // namespace

Result<CloudDeviceKey> ensure_identity_with_comment(const std::filesystem::path& dir, const std::string& comment) {
  const auto priv = dir / "ssh_id_ed25519";
  const auto pub = dir / "ssh_id_ed25519.pub";
  std::lock_guard lock(make_lock());
  if (auto existing = load(priv, pub)) return *existing;

  TRY(private_file::create_private_dirs(dir));
  KeyHolder k;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &k.key) != SSH_OK) return fail("key generation failed");
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(k.key, nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64)
    return fail("private key export failed");
  std::string private_key = b64;
  ssh_string_free_char(b64);
  if (!private_key.ends_with('\n')) private_key += '\n';
  auto line = TRY(public_line_of(k.key, comment));
  TRY(private_file::write_atomic(priv, private_key, 0600));
  TRY(private_file::write_atomic(pub, line + "\n", 0644));
  return CloudDeviceKey{std::move(private_key), std::move(line)};
}

}  // namespace kt::cloud_vm
