#include "mesh_ssh/identity.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace mesh_ssh {
namespace {

namespace fs = std::filesystem;
using kt::testing::read_file;
using kt::testing::TempDir;
using kt::testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(MeshIdentity, FreshPairHasItsModesAndLoadsBackUnchanged) {
  TempDir t;
  const auto dir = t / "mesh-state";
  auto id = ensure_identity(dir);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "ssh_id_ed25519"), 0600u);
  EXPECT_EQ(mode_of(dir / "ssh_id_ed25519.pub"), 0644u);
  EXPECT_FALSE(fs::exists(dir / "ssh_id_ed25519.tmp"));
  EXPECT_TRUE(id->public_openssh.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  EXPECT_TRUE(id->public_openssh.ends_with(" kestrune-mesh"));
  EXPECT_EQ(read_file(dir / "ssh_id_ed25519.pub"), id->public_openssh) << "no line feed at the end";
  EXPECT_TRUE(id->private_openssh.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  auto fp = id->fingerprint();
  ASSERT_TRUE(fp);
  EXPECT_TRUE(fp->starts_with("SHA256:"));
  EXPECT_EQ(fp->size(), 7u + 43u);

  write_file(dir / "ssh_id_ed25519.pub", id->public_openssh + "  \n");
  auto again = ensure_identity(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_openssh, id->private_openssh);
  EXPECT_EQ(again->public_openssh, id->public_openssh);
}

TEST(MeshIdentity, AMissingEmptyOrTornPublicFileIsRebuiltFromThePrivateKey) {
  // A crash while the public file was written leaves it empty or cut short; the device keeps
  // its identity either way, and later loads read the rebuilt file.
  const std::optional<std::string> damaged[] = {std::nullopt, "", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI", "\n"};
  for (const auto& pub : damaged) {
    TempDir t;
    auto id = ensure_identity_with_comment(t.path(), "kestrune-cloud-vm");
    ASSERT_TRUE(id);
    if (pub)
      write_file(t / "ssh_id_ed25519.pub", *pub);
    else
      fs::remove(t / "ssh_id_ed25519.pub");
    for (int load = 0; load < 2; ++load) {
      auto again = ensure_identity_with_comment(t.path(), "other");
      ASSERT_TRUE(again) << pub.value_or("(missing)") << ": " << again.error().to_string();
      EXPECT_EQ(again->private_openssh, id->private_openssh);
      EXPECT_EQ(again->public_openssh, id->public_openssh);
    }
    EXPECT_EQ(read_file(t / "ssh_id_ed25519.pub"), id->public_openssh);
    EXPECT_EQ(read_file(t / "ssh_id_ed25519"), id->private_openssh);
  }
}

TEST(MeshIdentity, MismatchedPairIsRefusedAndLeftAlone) {
  TempDir a, b;
  auto one = ensure_identity(a.path());
  auto two = ensure_identity(b.path());
  ASSERT_TRUE(one && two);
  write_file(a / "ssh_id_ed25519.pub", two->public_openssh);
  auto r = ensure_identity(a.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ssh-key: private and public key files hold different keys");
  EXPECT_EQ(read_file(a / "ssh_id_ed25519"), one->private_openssh);
}

TEST(MeshIdentity, PrivateKeyNeverFollowsAPlantedLink) {
  TempDir t;
  write_file(t / "victim", "keep");
  fs::create_symlink(t / "victim", t / "ssh_id_ed25519.tmp");
  ASSERT_TRUE(ensure_identity(t.path()));
  EXPECT_EQ(read_file(t / "victim"), "keep");
}

TEST(MeshIdentity, SignatureIsRawEd25519OverTheMessage) {
  TempDir t;
  auto id = ensure_identity(t.path());
  ASSERT_TRUE(id);
  auto sig = id->enrollment_signature("cancel:abc");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 88u);
  // Verify with the public half from the key line.
  auto blob = unbase64(id->public_openssh.substr(12, id->public_openssh.find(' ', 12) - 12));
  ASSERT_TRUE(blob);
  std::string pub = blob->substr(blob->size() - 32);
  auto raw = unbase64(*sig);
  EVP_PKEY* k =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k), 1);
  std::string msg = "cancel:abc";
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
}

TEST(MeshIdentity, HostIdLabelOptOutAndMirror) {
  TempDir t;
  const auto dir = t / "state";
  auto hid = ensure_host_id(dir);
  ASSERT_TRUE(hid);
  EXPECT_EQ(hid->size(), 36u);
  EXPECT_EQ((*hid)[14], '4');
  EXPECT_EQ(*ensure_host_id(dir), *hid);
  write_file(dir / "host_id", "  fixed-id \n");
  EXPECT_EQ(*ensure_host_id(dir), "fixed-id");
  write_file(dir / "host_id", " \n");
  EXPECT_NE(*ensure_host_id(dir), "");

  EXPECT_EQ(read_display_label(dir).state, DisplayLabelState::Missing);
  write_display_label(dir, "  Work laptop ");
  write_display_label(dir, "   ");
  auto label = read_display_label(dir);
  EXPECT_EQ(label.state, DisplayLabelState::Present);
  EXPECT_EQ(label.label, "Work laptop");

  EXPECT_FALSE(*read_platform_opt_out(dir));
  ASSERT_TRUE(write_platform_opt_out(dir, true));
  EXPECT_EQ(read_file(dir / "platform_opt_out"), "1\n");
  write_file(dir / "platform_opt_out", "0");
  EXPECT_TRUE(*read_platform_opt_out(dir)) << "any non-blank content counts";
  ASSERT_TRUE(write_platform_opt_out(dir, false));
  ASSERT_TRUE(write_platform_opt_out(dir, false));
  EXPECT_FALSE(*read_platform_opt_out(dir));

  write_authorized_pubkeys_mirror(dir, "u1", {"ssh-ed25519 A a", "ssh-ed25519 B"});
  EXPECT_EQ(read_file(dir / "authorized_pubkeys"), "#owner:u1\nssh-ed25519 A a\nssh-ed25519 B\n");
  EXPECT_EQ(read_authorized_pubkeys_mirror(dir, "u2"), std::nullopt);
  write_file(dir / "authorized_pubkeys", "#owner:u1\r\n# note\r\n\r\n  ssh-ed25519 C \r\n");
  EXPECT_EQ(read_authorized_pubkeys_mirror(dir, "u1"), (std::vector<std::string>{"ssh-ed25519 C"}));

  ASSERT_TRUE(write_platform_opt_out(dir, true));
  ASSERT_TRUE(delete_identity(dir));
  EXPECT_FALSE(fs::exists(dir / "host_id"));
  EXPECT_FALSE(fs::exists(dir / "display_label"));
  EXPECT_TRUE(fs::exists(dir / "platform_opt_out"));
  kt::testing::LogCapture logs;
  EXPECT_TRUE(delete_identity(t / "absent"));
  EXPECT_EQ(logs.count("[MeshIdentity]"), 0u);
}

// X25519 public key of a secret, as lowercase hex.
std::string x25519_public_hex(const std::string& secret32) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(secret32.data()), 32);
  unsigned char pub[32];
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &n);
  EVP_PKEY_free(k);
  std::string hex;
  for (unsigned char c : pub) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST(MeshIdentity, NetworkProofBindsTheMachineKeyAndRefusesBadInput) {
  TempDir t;
  auto id = ensure_identity(t.path());
  ASSERT_TRUE(id);
  const std::string machine_secret(32, '\x11'), peer_secret(32, '\x22');
  const std::string hex_secret = std::string(64, '1');
  nlohmann::json e = {
      {"network",
       {{"machineKey", "mkey:" + x25519_public_hex(machine_secret)}, {"nodeKey", "nodekey:" + std::string(64, 'a')}}},
      {"account", "acct"},
      {"id", "req-1"},
      {"challenge", "ch"},
      {"auth_id", "auth"},
      {"network_challenge", x25519_public_hex(peer_secret)}};
  auto proof = id->network_enrollment_proof("privkey:" + hex_secret, e);
  ASSERT_TRUE(proof) << proof.error().to_string();
  EXPECT_EQ(proof->mac.size(), 64u);
  EXPECT_EQ(proof->mac.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(proof->signature.size(), 88u);
  auto upper = id->network_enrollment_proof("privkey:" + std::string(64, '1'), e);
  EXPECT_TRUE(upper);
  EXPECT_EQ(upper->mac, proof->mac) << "same inputs, same MAC";

  auto refused = [&](nlohmann::json bad, std::string key = "privkey:" + std::string(64, '1')) {
    auto r = id->network_enrollment_proof(key, bad);
    return !r && r.error().to_string() == "ssh-key: Invalid network enrollment binding";
  };
  EXPECT_TRUE(refused(e, "privkey:" + std::string(63, '1')));
  EXPECT_TRUE(refused(e, "pubkey:" + std::string(64, '1')));
  auto bad = e;
  std::string mk = bad["network"]["machineKey"];
  for (auto& c : mk) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bad["network"]["machineKey"] = "mkey:" + mk.substr(5);
  EXPECT_TRUE(refused(bad));
  bad = e;
  bad["network_challenge"] = std::string(64, '0');
  EXPECT_TRUE(refused(bad)) << "an all-zero shared secret";
  bad = e;
  bad["auth_id"] = 5;
  EXPECT_TRUE(refused(bad));
}

}  // namespace
}  // namespace mesh_ssh
