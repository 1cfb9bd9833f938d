#include "mesh_ssh/identity.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kt/utf8.hpp"
#include "logger_qm.hpp"
#include "mesh_ssh/wire_reader.hpp"

namespace fs = std::filesystem;

namespace mesh_ssh {
namespace {

constexpr const char* kPrivName = "ssh_id_ed25519";
constexpr const char* kPubName = "ssh_id_ed25519.pub";
constexpr const char* kArmourBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr const char* kArmourEnd = "-----END OPENSSH PRIVATE KEY-----";

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<std::string, std::error_code> read_text(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string trimmed(std::string_view s) { return std::string(kt::utf8::trim(s)); }

// ---- the OpenSSH private-key container (unencrypted, one Ed25519 key) ----

void put_u32(std::string& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
}
void put_str(std::string& b, std::string_view s) {
  put_u32(b, static_cast<std::uint32_t>(s.size()));
  b += s;
}

std::string pub_blob(std::string_view pub32) {
  std::string blob;
  put_str(blob, "ssh-ed25519");
  put_str(blob, pub32);
  return blob;
}

std::string encode_private(std::string_view seed32, std::string_view pub32, std::string_view comment) {
  std::uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  std::string priv;
  put_u32(priv, check);
  put_u32(priv, check);
  put_str(priv, "ssh-ed25519");
  put_str(priv, pub32);
  put_str(priv, std::string(seed32) + std::string(pub32));
  put_str(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

  std::string blob("openssh-key-v1", 14);
  blob += '\0';
  put_str(blob, "none");
  put_str(blob, "none");
  put_str(blob, "");
  put_u32(blob, 1);
  put_str(blob, pub_blob(pub32));
  put_str(blob, priv);

  std::string b64 = base64(blob.data(), blob.size());
  std::string out = std::string(kArmourBegin) + "\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += std::string(kArmourEnd) + "\n";
  return out;
}

struct Ed25519Private {
  std::string seed;  // 32 bytes
  std::string pub;   // 32 bytes
  std::string comment;
};

std::optional<Ed25519Private> decode_private(std::string_view text) {
  auto begin = text.find(kArmourBegin);
  auto end = text.find(kArmourEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
  std::string b64;
  for (char c : text.substr(begin + std::strlen(kArmourBegin), end - begin - std::strlen(kArmourBegin)))
    if (c != '\n' && c != '\r' && c != ' ') b64 += c;
  auto blob = unbase64(b64);
  if (!blob || blob->size() < 15 || blob->compare(0, 15, std::string("openssh-key-v1\0", 15)) != 0) return std::nullopt;
  WireReader r{std::string_view(*blob).substr(15)};
  if (r.str() != "none" || r.str() != "none") return std::nullopt;
  r.str();
  if (r.u32() != 1) return std::nullopt;
  r.str();
  WireReader p{r.str()};
  if (!r.ok) return std::nullopt;
  if (p.u32() != p.u32() || p.str() != "ssh-ed25519") return std::nullopt;
  auto pub = p.str();
  auto priv = p.str();
  auto comment = p.str();
  if (!p.ok || pub.size() != 32 || priv.size() != 64) return std::nullopt;
  return Ed25519Private{std::string(priv.substr(0, 32)), std::string(pub), std::string(comment)};
}

std::string public_line(std::string_view pub32, std::string_view comment) {
  auto blob = pub_blob(pub32);
  return "ssh-ed25519 " + base64(blob.data(), blob.size()) + " " + std::string(comment);
}

std::expected<void, std::error_code> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

// The mesh key lives in a directory only its user can enter.
std::expected<void, std::error_code> create_private_dir(const fs::path& dir) {
  if (auto r = create_dirs(dir); !r) return r;
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

IdResult<MeshIdentity> write_pair(const fs::path& dir, const Ed25519Private& key, bool write_private) {
  MeshIdentity id;
  id.private_openssh = encode_private(key.seed, key.pub, key.comment);
  id.public_openssh = public_line(key.pub, key.comment);
  if (write_private) {
    if (auto r = write_atomic(dir / kPrivName, id.private_openssh, 0600); !r)
      return std::unexpected(MeshIdentityError::io(r.error()));
  }
  if (auto r = write_atomic(dir / kPubName, id.public_openssh, 0644); !r)
    return std::unexpected(MeshIdentityError::io(r.error()));
  return id;
}

std::string lower_hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::optional<std::string> decode_hex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  auto h = lower_hex(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  // A leftover (or planted) temporary name is removed, never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  if (::fchmod(fd, mode) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    off += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a crash leaves the old file or the whole new one.
  if (::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  if (int dfd =
          ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

IdResult<MeshIdentity> ensure_identity(const fs::path& dir) {
  return ensure_identity_with_comment(dir, kMeshKeyComment);
}

IdResult<MeshIdentity> ensure_identity_with_comment(const fs::path& dir, std::string_view comment) {
  const fs::path priv_path = dir / kPrivName;
  const fs::path pub_path = dir / kPubName;
  const bool have_priv = path_exists(priv_path);
  bool pub_unreadable = false;
  if (have_priv && path_exists(pub_path)) {
    LOG_INFO("[MeshIdentity] loading existing identity priv:{}", priv_path.string());
    auto priv = read_text(priv_path);
    if (!priv) return std::unexpected(MeshIdentityError::io(priv.error()));
    auto pub = read_text(pub_path);
    if (!pub) return std::unexpected(MeshIdentityError::io(pub.error()));
    MeshIdentity id{*priv, trimmed(*pub)};
    auto key = id.host_key();
    if (!key) return std::unexpected(key.error());
    if (auto pub_key = parse_public_line(id.public_openssh)) {
      ssh_key half = nullptr;
      if (ssh_pki_export_privkey_to_pubkey(key->get(), &half) != SSH_OK)
        return std::unexpected(MeshIdentityError::ssh_key("cannot derive the public key"));
      SshKey half_owner(half);
      if (sha256_fingerprint(half) != sha256_fingerprint(pub_key->get()))
        return std::unexpected(MeshIdentityError::ssh_key("private and public key files hold different keys"));
      return id;
    } else {
      // The public file is derived from the private one: an empty or torn one (a crash while it
      // was written) is rebuilt below, never a reason to give up the identity.
      LOG_WARN("[MeshIdentity] public key file unreadable, rebuilding it err:{}", pub_key.error().message);
      pub_unreadable = true;
    }
  }

  if (have_priv) {
    // Only the private file: keep the key and rebuild the public line from it.
    auto priv = read_text(priv_path);
    if (!priv) return std::unexpected(MeshIdentityError::io(priv.error()));
    if (auto key = decode_private(*priv)) {
      LOG_INFO("[MeshIdentity] rebuilding public key from priv:{}", priv_path.string());
      auto id = write_pair(dir, *key, false);
      if (id) id->private_openssh = *priv;
      return id;
    }
    // A key that serves as the host key is never replaced by a fresh one.
    if (pub_unreadable) return std::unexpected(MeshIdentityError::ssh_key("cannot rebuild the public key"));
  }

  LOG_INFO("[MeshIdentity] generating fresh identity in {}", dir.string());
  if (auto r = create_private_dir(dir); !r) return std::unexpected(MeshIdentityError::io(r.error()));
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey) return std::unexpected(MeshIdentityError::ssh_key("Ed25519 key generation failed"));
  Ed25519Private key;
  key.seed.resize(32);
  key.pub.resize(32);
  std::size_t sl = 32, pl = 32;
  bool ok = EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(key.seed.data()), &sl) == 1 &&
            EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(key.pub.data()), &pl) == 1;
  EVP_PKEY_free(pkey);
  if (!ok) return std::unexpected(MeshIdentityError::ssh_key("Ed25519 key export failed"));
  key.comment = std::string(comment);
  return write_pair(dir, key, true);
}

std::optional<std::string> MeshIdentity::fingerprint() const {
  auto f = line_fingerprint(public_openssh);
  if (!f) return std::nullopt;
  return f->text();
}

IdResult<SshKey> MeshIdentity::host_key() const {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(private_openssh.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || !key)
    return std::unexpected(MeshIdentityError::ssh_key("invalid OpenSSH private key"));
  return SshKey(key);
}

IdResult<std::string> MeshIdentity::enrollment_signature(std::string_view message) const {
  if (auto key = host_key(); !key) return std::unexpected(key.error());
  auto raw = decode_private(private_openssh);
  if (!raw) return std::unexpected(MeshIdentityError::ssh_key("not an Ed25519 private key"));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(raw->seed.data()), 32);
  if (!pkey) return std::unexpected(MeshIdentityError::ssh_key("Ed25519 key import failed"));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t sig_len = sizeof sig;
  bool ok =
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok || sig_len != 64) return std::unexpected(MeshIdentityError::ssh_key("Ed25519 signing failed"));
  return base64(sig, sig_len);
}

IdResult<NetworkEnrollmentProof> MeshIdentity::network_enrollment_proof(std::string_view machine_private_key,
                                                                        const nlohmann::json& e) const {
  auto bad = [] { return std::unexpected(MeshIdentityError::ssh_key(std::string(kInvalidBinding))); };
  if (machine_private_key.size() <= 7 || !machine_private_key.starts_with("privkey:")) return bad();
  auto secret_hex = machine_private_key.substr(8);
  if (secret_hex.size() != 64) return bad();
  auto secret = decode_hex(secret_hex);
  if (!secret) return bad();

  EVP_PKEY* machine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                   reinterpret_cast<const unsigned char*>(secret->data()), 32);
  if (!machine) return bad();
  unsigned char mpub[32];
  std::size_t mpub_len = sizeof mpub;
  if (EVP_PKEY_get_raw_public_key(machine, mpub, &mpub_len) != 1) {
    EVP_PKEY_free(machine);
    return bad();
  }
  const std::string machine_key = "mkey:" + lower_hex(mpub, 32);

  auto str_at = [&](const nlohmann::json& obj, const char* k) -> const std::string* {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(k);
    return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const nlohmann::json empty = nlohmann::json::object();
  const auto& network = e.is_object() && e.contains("network") ? e.at("network") : empty;
  const std::string* mk = str_at(network, "machineKey");
  const std::string* nk = str_at(network, "nodeKey");
  const std::string* account = str_at(e, "account");
  const std::string* id = str_at(e, "id");
  const std::string* challenge = str_at(e, "challenge");
  const std::string* auth_id = str_at(e, "auth_id");
  const std::string* nc = str_at(e, "network_challenge");
  bool shape = mk && *mk == machine_key && nk && nk->size() > 7 && nk->starts_with("nodekey:") &&
               nk->size() == 8 + 64 && decode_hex(std::string_view(*nk).substr(8)) && account && id && challenge &&
               auth_id && nc && nc->size() == 64;
  std::optional<std::string> point = shape ? decode_hex(*nc) : std::nullopt;
  if (!point) {
    EVP_PKEY_free(machine);
    return bad();
  }
  std::string binding = std::string(kNetworkBindingLabel);
  for (const std::string* f : {account, id, challenge, auth_id, &machine_key, nk}) binding += "\n" + *f;

  EVP_PKEY* peer =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(point->data()), 32);
  unsigned char shared[32];
  std::size_t shared_len = sizeof shared;
  EVP_PKEY_CTX* dctx = peer ? EVP_PKEY_CTX_new(machine, nullptr) : nullptr;
  bool ok = dctx && EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer(dctx, peer) == 1 &&
            EVP_PKEY_derive(dctx, shared, &shared_len) == 1 && shared_len == 32;
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(machine);
  if (ok) {
    unsigned char acc = 0;
    for (unsigned char c : shared) acc |= c;
    ok = acc != 0;
  }
  if (!ok) return bad();

  unsigned char mac[32];
  unsigned int mac_len = sizeof mac;
  HMAC(EVP_sha256(), shared, 32, reinterpret_cast<const unsigned char*>(binding.data()), binding.size(), mac, &mac_len);
  NetworkEnrollmentProof proof;
  proof.mac = lower_hex(mac, mac_len);
  auto sig = enrollment_signature(binding + "\n" + proof.mac);
  if (!sig) return std::unexpected(sig.error());
  proof.signature = *sig;
  return proof;
}

IdResult<std::string> ensure_host_id(const fs::path& dir) {
  const fs::path p = dir / "host_id";
  if (path_exists(p)) {
    auto text = read_text(p);
    if (!text) return std::unexpected(MeshIdentityError::io(text.error()));
    auto t = trimmed(*text);
    if (!t.empty()) return t;
  }
  if (auto r = create_dirs(dir); !r) return std::unexpected(MeshIdentityError::io(r.error()));
  std::string id = new_uuid_v4();
  if (auto r = write_atomic(p, id, 0644); !r) return std::unexpected(MeshIdentityError::io(r.error()));
  LOG_INFO("[MeshIdentity] generated host_id:{}", id);
  return id;
}

IdResult<void> delete_identity(const fs::path& dir) {
  for (const char* name : {kPrivName, kPubName, "host_id", "display_label", "authorized_pubkeys"}) {
    const fs::path p = dir / name;
    if (!path_exists(p)) continue;
    if (::unlink(p.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(MeshIdentityError::io(last_error()));
    }
    LOG_INFO("[MeshIdentity] removed {}", p.string());
  }
  return {};
}

DisplayLabelRead read_display_label(const fs::path& dir) {
  auto text = read_text(dir / "display_label");
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    LOG_WARN("[MeshIdentity] read_display_label io_error err:{} — treating as ReadError", text.error().message());
    return {DisplayLabelState::ReadError, {}};
  }
  auto t = trimmed(*text);
  if (t.empty()) return {};
  return {DisplayLabelState::Present, t};
}

void write_display_label(const fs::path& dir, std::string_view label) {
  auto t = trimmed(label);
  if (t.empty()) return;
  if (auto r = create_dirs(dir); !r) {
    LOG_WARN("[MeshIdentity] write_display_label create_dir_all failed err:{}", r.error().message());
    return;
  }
  if (auto r = write_atomic(dir / "display_label", t, 0644); !r)
    LOG_WARN("[MeshIdentity] write_display_label failed err:{}", r.error().message());
}

std::expected<bool, std::error_code> read_platform_opt_out(const fs::path& dir) {
  auto text = read_text(dir / "platform_opt_out");
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(text.error());
  }
  return !trimmed(*text).empty();
}

std::expected<void, std::error_code> write_platform_opt_out(const fs::path& dir, bool opted_out) {
  if (opted_out) {
    if (auto r = create_dirs(dir); !r) return r;
    return write_atomic(dir / "platform_opt_out", "1\n", 0644);
  }
  if (::unlink((dir / "platform_opt_out").c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

std::optional<std::vector<std::string>> read_authorized_pubkeys_mirror(const fs::path& dir, std::string_view owner) {
  auto text = read_text(dir / "authorized_pubkeys");
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory)
      LOG_WARN("[MeshIdentity] read_authorized_pubkeys_mirror io_error err:{}", text.error().message());
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text->size()) {
    auto nl = text->find('\n', start);
    std::string line = text->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.empty() || trimmed(lines[0]) != "#owner:" + std::string(owner)) return std::nullopt;
  std::vector<std::string> keys;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto t = trimmed(lines[i]);
    if (!t.empty() && t[0] != '#') keys.push_back(t);
  }
  return keys;
}

void write_authorized_pubkeys_mirror(const fs::path& dir, std::string_view owner,
                                     const std::vector<std::string>& keys) {
  std::string text = "#owner:" + std::string(owner) + "\n";
  for (const auto& k : keys) text += k + "\n";
  if (auto cur = read_text(dir / "authorized_pubkeys"); cur && *cur == text) return;
  if (auto r = create_dirs(dir); !r) {
    LOG_WARN("[MeshIdentity] write_authorized_pubkeys_mirror create_dir_all failed err:{}", r.error().message());
    return;
  }
  if (auto r = write_atomic(dir / "authorized_pubkeys", text, 0644); !r)
    LOG_WARN("[MeshIdentity] write_authorized_pubkeys_mirror failed err:{}", r.error().message());
}

}  // namespace mesh_ssh
