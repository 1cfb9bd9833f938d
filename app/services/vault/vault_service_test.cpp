// VaultService on real SQLCipher files: creation, unlock and lock in both formats, restarts,
// a second device opening the vault from the first one's metadata, the migration from a
// legacy sample, and the install hooks. Each test keeps its Argon2id derivations few.
#include "app/services/vault/vault_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/services/database/database.hpp"
#include "app/services/vault/vault_legacy.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr const char* kPw = "correct horse battery staple";

using DbFiles = dbtest::DbDir;

// Throws because a gtest ASSERT cannot be used in a function that returns a value; gtest reports
// the exception as a failure of the running test.
std::shared_ptr<DatabaseService> open_db(const fs::path& p) {
  auto r = DatabaseService::create(p.string());
  if (!r) throw std::runtime_error(r.error().message);
  return *r;
}

// A file that is missing or shorter than 16 bytes leaves the rest of the buffer as NUL bytes, so
// the caller compares unequal text instead of hitting an error.
std::string head16(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s(16, '\0');
  f.read(s.data(), 16);
  return s;
}

// The explicit length 16 matters: the SQLite header is 15 visible characters plus a NUL, and a
// string built without the length would stop at 15 and never match. An encrypted SQLCipher file
// does not start with this text.
bool plaintext_header(const fs::path& p) { return head16(p) == std::string("SQLite format 3\0", 16); }

// Matches a substring anywhere in the file name and returns bare names, in whatever order the
// directory yields them, so callers must not rely on the first entry.
std::vector<std::string> names_like(const fs::path& dir, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

// Skips Argon2id by drawing 32 random bytes. Two calls with the same id still give different keys,
// so a test that needs a key again has to keep the returned object.
VaultKey random_v2(const std::string& id) { return VaultKey::v2(id, *SecretBytes::random(32)); }

// Takes the vault id from the key so that configuration and key name the same vault. It only suits
// tests that install the key directly, because no password leads to that key through these fields.
VaultConfig v2_config_for(const VaultKey& k) {
  VaultConfig c;
  c.vault_id = k.vault_id();
  c.format = 2;
  c.kdf = KdfParams{"argon2id", 19, 65536, 3, 4, "c2FsdHNhbHRzYWx0c2FsdA=="};
  c.wrapped_dek = "unused-in-this-test";
  return c;
}

TEST(VaultLifecycle, LegacyVaultCreateLockUnlockAndRestart) {
  DbFiles dir;
  const auto db_path = dir / "data.db";
  // Declared outside the block so that it outlives the first service and database; the part after
  // the restart compares against it.
  VaultConfig created;
  {
    auto db = open_db(db_path);
    VaultService vault(db);
    EXPECT_EQ(vault.status(), VaultStatus::NotSetup);
    EXPECT_EQ(to_string(vault.status()), "not_setup");

    // The policy is checked before the floor is even read.
    write_file(dir / "data.db.vault-floor", "garbage");
    EXPECT_EQ(vault.create_vault("short", 15).error().message, "PASSWORD_TOO_SHORT");
    fs::remove(dir / "data.db.vault-floor");

    testing::LogCapture log;
    auto made = vault.create_vault(kPw, 20);
    ASSERT_TRUE(made) << made.error().message;
    created = *made;
    EXPECT_TRUE(log.contains("INFO [Vault] Vault created and local DB encrypted"));
    EXPECT_EQ(created.format, 0u);
    EXPECT_EQ(created.timeout_minutes, 20u);
    ASSERT_TRUE(created.vault_id);
    EXPECT_EQ(created.vault_id->size(), 36u);
    EXPECT_FALSE(created.kdf || created.wrapped_dek);
    // 68 characters are 17 base64 groups of four, which hold 49 to 51 bytes; the 21 bytes
    // therefore leave at least 28 for nonce and tag.
    EXPECT_EQ(created.verifier.size(), 68u);  // base64 of nonce, 21 bytes and tag
    EXPECT_EQ(vault.status(), VaultStatus::Unlocked);
    EXPECT_FALSE(plaintext_header(db_path));
    auto sidecar = db->public_vault_config();
    ASSERT_TRUE(sidecar);
    // The returned configuration, the sidecar and the database row must agree in every field: the
    // sidecar is what a restart can read before the database is keyed, the row only afterwards.
    EXPECT_EQ(*sidecar, created);
    auto row = db->get_vault_config();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, created);

    // Creation never runs over an existing vault.
    EXPECT_EQ(vault.create_vault(kPw, 15).error().message, vault_errors::kAlreadySetUp);

    auto sealed = vault.seal("hunter2", Coord::make("hosts", "h1", {"ssh_config", "password"}));
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->starts_with("vault:AES256:"));

    ASSERT_TRUE(vault.lock());
    EXPECT_EQ(vault.status(), VaultStatus::Locked);
    EXPECT_FALSE(vault.is_unlocked());
    EXPECT_FALSE(db->is_accessible());
    EXPECT_EQ(vault.seal("x", Coord::make("a", "b")).error().message, "Vault is locked");
    EXPECT_TRUE(vault.lock());  // locking twice is fine

    // The configuration stayed in memory: a wrong password fails at the verifier.
    auto wrong = vault.unlock("not the right password");
    ASSERT_FALSE(wrong);
    // Only the prefix is compared, since the rest of the text comes from the failed decryption.
    // The failed attempt must also leave the vault locked and able to accept the right password
    // next.
    EXPECT_TRUE(wrong.error().message.starts_with("Decryption failed: ")) << wrong.error().message;
    EXPECT_EQ(vault.status(), VaultStatus::Locked);
    ASSERT_TRUE(vault.unlock(kPw));
    EXPECT_EQ(vault.status(), VaultStatus::Unlocked);
    EXPECT_TRUE(db->is_accessible());
  }
  // A restart comes back locked, knowing the vault id only from the sidecar.
  auto db = open_db(db_path);
  VaultService vault(db);
  EXPECT_EQ(vault.status(), VaultStatus::Locked);
  // The full configuration is absent until the database opens, yet the status is already Locked
  // and the vault id is known. Code that runs before the unlock must not take an empty config() to
  // mean that no vault exists.
  EXPECT_FALSE(vault.config());
  EXPECT_EQ(vault.get_vault_id(), created.vault_id);
  EXPECT_EQ(vault.local_meta().error().message, "Local vault not set up");
  // The same wrong password gave a decryption error while the configuration was in memory; after a
  // restart it is reported as kInvalidPassword.
  EXPECT_EQ(vault.unlock("not the right password").error().message, "Invalid password");
  ASSERT_TRUE(vault.unlock(kPw));
  EXPECT_EQ(vault.config(), created);
  // The two numbers differ for a legacy vault: its configuration stores format 0, while
  // key_format() reports 1.
  EXPECT_EQ(vault.key_format(), 1u);
}

TEST(VaultLifecycle, GenerationVaultOnFloorTwo) {
  DbFiles dir;
  const auto db_path = dir / "data.db";
  // The floor file has to exist before create_vault runs, because the floor decides which format
  // is created: without it the previous test got format 0, with a floor of 2 this one gets format
  // 2.
  write_file(dir / "data.db.vault-floor", "2");
  {
    auto db = open_db(db_path);
    VaultService vault(db);
    testing::LogCapture log;
    auto made = vault.create_vault(kPw, 15);
    ASSERT_TRUE(made) << made.error().message;
    // The legacy creation path writes this line, so its absence shows that the other path ran.
    EXPECT_FALSE(log.contains("INFO [Vault] Vault created and local DB encrypted"));
    EXPECT_EQ(made->format, 2u);
    ASSERT_TRUE(made->kdf && made->wrapped_dek);
    EXPECT_EQ(made->verifier, "");
    // What the command returns is what was stored, created_at included.
    EXPECT_EQ(*db->public_vault_config(), *made);
    EXPECT_FALSE(plaintext_header(db_path));
    EXPECT_EQ(vault.key_format(), 2u);

    ASSERT_TRUE(vault.lock());
    // A generation vault gives the plain password error even with its configuration still in
    // memory, unlike the legacy vault above.
    EXPECT_EQ(vault.unlock("not the right password").error().message, "Invalid password");
    EXPECT_EQ(vault.status(), VaultStatus::Locked);
  }
  auto db = open_db(db_path);
  VaultService vault(db);
  EXPECT_EQ(vault.status(), VaultStatus::Locked);
  ASSERT_TRUE(vault.unlock(kPw));  // from the sidecar's generation metadata
  EXPECT_EQ(vault.status(), VaultStatus::Unlocked);
  // Compares the password with the key held now, so it needs the unlock just before it.
  EXPECT_TRUE(vault.password_matches_unlocked(kPw).value());
}

// Device a creates the vault, and only its metadata and one sealed value reach the others. Device
// b starts with a plaintext database, device c with one encrypted for a different vault, which
// covers both the converting and the rebuilding path.
TEST(VaultCloud, SecondDeviceOpensWithTheFirstOnesMetadata) {
  DbFiles a_dir, b_dir, c_dir;
  write_file(a_dir / "data.db.vault-floor", "2");
  auto a_db = open_db(a_dir / "data.db");
  VaultService a(a_db);
  ASSERT_TRUE(a.create_vault(kPw, 15));
  auto meta = a.local_meta();
  ASSERT_TRUE(meta);
  const Coord coord = Coord::make("identities", "i1", {"password"});
  // The coordinate is part of the seal, so the other devices must pass the same store, id and path
  // to open the value.
  const std::string value = *a.seal("shared secret", coord);

  // A fresh device: plaintext database, no floor.
  auto b_db = open_db(b_dir / "data.db");
  VaultService b(b_db);
  EXPECT_EQ(b.status(), VaultStatus::NotSetup);
  auto rebuilt = b.unlock_with_cloud_meta(*meta, kPw, 30);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  // False because a plaintext database belongs to no other vault: it is encrypted in place with
  // its content, and nothing is set aside.
  EXPECT_FALSE(*rebuilt);
  EXPECT_EQ(*b.open(value, coord), "shared secret");
  // Accepting format 2 metadata wrote the floor on a device that had none, so legacy metadata
  // offered later is refused there.
  EXPECT_EQ(testing::read_file(b_dir / "data.db.vault-floor"), "2");
  EXPECT_EQ(b.config()->timeout_minutes, 30u);
  EXPECT_FALSE(plaintext_header(b_dir / "data.db"));
  // The password is checked against the metadata even though this device already holds the vault's
  // key.
  EXPECT_EQ(b.unlock_with_cloud_meta(*meta, "wrong password here", 30).error().message, "Invalid password");

  // A device whose encrypted database belongs to another vault: rebuilt, and the old file is
  // kept beside it, still readable with its own key.
  write_file(c_dir / "data.db.vault-floor", "2");
  // Kept in a variable because the same key must later open the file that was set aside.
  auto other = random_v2("11111111-1111-4111-8111-111111111111");
  {
    auto old_db = open_db(c_dir / "data.db");
    VaultService c_old(old_db);
    ASSERT_TRUE(c_old.open_with_key(other, v2_config_for(other)));
    // A marker that exists only in the old database: it must turn up in the file set aside and be
    // missing from the rebuilt one.
    ASSERT_TRUE(old_db->set_setting("unsynced", "keep me"));
  }
  // After a restart.
  auto c_db = open_db(c_dir / "data.db");
  VaultService c(c_db);
  EXPECT_EQ(c.status(), VaultStatus::Locked);
  auto c_rebuilt = c.unlock_with_cloud_meta(*meta, kPw, 15);
  ASSERT_TRUE(c_rebuilt) << c_rebuilt.error().message;
  EXPECT_TRUE(*c_rebuilt);
  EXPECT_EQ(*c.open(value, coord), "shared secret");
  auto kept = names_like(c_dir.path(), VaultService::kMismatchSuffix);
  ASSERT_FALSE(kept.empty());
  std::string aside;
  // SQLite's -wal and -shm companions can carry the mismatch suffix too. Only the main file can be
  // opened as a database, so the companions are skipped.
  for (const auto& n : kept)
    if (n.find("-wal") == std::string::npos && n.find("-shm") == std::string::npos) aside = n;
  ASSERT_FALSE(aside.empty());
  auto old_db = open_db(c_dir / aside);
  // Opening an encrypted file succeeds without a key but leaves it locked; settings can be read
  // only after apply_key.
  ASSERT_TRUE(old_db->apply_key(other.db_key().span()));
  EXPECT_EQ(old_db->get_setting("unsynced").value(), "keep me");
  // The rebuilt database holds only the configuration.
  EXPECT_EQ(c_db->get_setting("unsynced").value(), std::nullopt);
}

TEST(VaultCloud, LegacySampleMigration) {
  DbFiles dir;
  auto db = open_db(dir / "data.db");
  VaultService vault(db);
  auto key = *VaultService::derive_key_static(kPw);
  // encrypt_with_key_static returns the bare body, so the prefix is added here to form a complete
  // stored value. Its key comes from the password alone, which is why a sample is enough to prove
  // the password on a new device.
  const std::string sample = "vault:AES256:" + *VaultService::encrypt_with_key_static("old secret", key);

  write_file(dir / "data.db.vault-floor", "2");
  // With a floor of 2 even the right password does not help: the sample is legacy and is refused.
  // The file is then removed so that the remaining cases get past this check.
  EXPECT_EQ(vault.unlock_with_sample(kPw, sample, 15).error().message,
            "The server offered an older vault format; refusing to downgrade");
  fs::remove(dir / "data.db.vault-floor");

  // The prefix must be complete: without its final colon the text is rejected as malformed. With
  // the colon and an empty body, two cases below, it passes that check and fails as a wrong
  // password instead.
  EXPECT_EQ(vault.unlock_with_sample(kPw, "vault:AES256", 15).error().message, "Sample is not a vault:AES256: blob");
  EXPECT_EQ(vault.unlock_with_sample(kPw, "vault:v2:AAAA", 15).error().message, "Sample is not a vault:AES256: blob");
  EXPECT_EQ(vault.unlock_with_sample("another password", sample, 15).error().message, "Invalid password");
  EXPECT_EQ(vault.unlock_with_sample(kPw, "vault:AES256:", 15).error().message, "Invalid password");
  // None of the failed attempts may leave a configuration behind, or the device would look locked
  // with a vault nobody created.
  EXPECT_EQ(vault.status(), VaultStatus::NotSetup);

  auto r = vault.unlock_with_sample(kPw, sample, 15);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->rebuilt);
  EXPECT_EQ(r->meta.verifier_v, 1u);
  EXPECT_EQ(r->meta.format, 1u);
  EXPECT_FALSE(r->meta.kdf || r->meta.wrapped_dek);
  // Format 1 is left out of the JSON text although the structure holds it, so a reader has to take
  // a missing format as the legacy one.
  EXPECT_EQ(to_json_text(r->meta).find("format"), std::string::npos);
  EXPECT_EQ(vault.status(), VaultStatus::Unlocked);
  EXPECT_EQ(vault.key_format(), 1u);
  // A legacy value is not bound to its place: it opens under a coordinate it was never sealed for.
  EXPECT_EQ(*vault.open(sample, Coord::make("any", "where")), "old secret");
  EXPECT_EQ(vault.get_vault_id(), r->meta.vault_id);
  EXPECT_FALSE(plaintext_header(dir / "data.db"));
}

TEST(VaultLegacyUnlock, ConcurrentUnlocksConvertAPlaintextDatabaseOnce) {
  DbFiles dir;
  auto db = open_db(dir / "data.db");
  auto key = *VaultService::derive_key_static(kPw);
  VaultConfig legacy{*VaultService::encrypt_with_key_static("", key),
                     15,
                     1,
                     "22222222-2222-4222-8222-222222222222",
                     0,
                     std::nullopt,
                     std::nullopt};
  // A legacy vault whose database was never converted.
  legacy.verifier = *vault_legacy::make_verifier(key);
  // Saved before the service is constructed, because the constructor reads the configuration and
  // takes the status from it.
  ASSERT_TRUE(db->save_vault_config(legacy));
  VaultService vault(db);
  ASSERT_EQ(vault.status(), VaultStatus::Locked);
  // Locked does not imply an encrypted file: here the status follows from the stored configuration
  // while the database is still readable plaintext.
  ASSERT_TRUE(db->is_accessible());

  testing::LogCapture log;
  // Each thread writes its own result, and both are read only after the joins, so they need no
  // lock.
  Status r1, r2;
  std::thread t1([&] { r1 = vault.unlock(kPw); });
  std::thread t2([&] { r2 = vault.unlock(kPw); });
  t1.join();
  t2.join();
  EXPECT_TRUE(r1) << r1.error().message;
  EXPECT_TRUE(r2) << r2.error().message;
  // The install mutex lets one unlock convert the file; the other waits, finds it already
  // encrypted and still succeeds. A second conversion would raise this count to 2.
  EXPECT_EQ(log.count("Upgrading plaintext DB to SQLCipher with vault key"), 1u);
  EXPECT_FALSE(plaintext_header(dir / "data.db"));
  EXPECT_TRUE(names_like(dir.path(), ".encrypted.tmp").empty());
  EXPECT_TRUE(names_like(dir.path(), ".preencrypted.bak").empty());
  // The conversion has to carry the existing rows over, the vault's own configuration included.
  EXPECT_EQ(db->get_vault_config().value(), legacy);
  EXPECT_EQ(vault.status(), VaultStatus::Unlocked);
}

TEST(VaultLegacyUnlock, WithoutAnyConfiguration) {
  DbFiles dir;
  auto key = *VaultService::derive_key_static(kPw);
  {
    // Encrypted under another key, no configuration anywhere.
    auto db = open_db(dir / "data.db");
    auto other = *SecretBytes::random(32);
    ASSERT_TRUE(db->migrate_to_encrypted(other.span()));
    VaultService vault(db);
    // Without a configuration there is no verifier to judge the password by, so a key that does
    // not open the database is reported as missing metadata, not as a wrong password.
    EXPECT_EQ(vault.unlock(kPw).error().message, "Local vault metadata is missing");
  }
  DbFiles dir2;
  auto db = open_db(dir2 / "data.db");
  ASSERT_TRUE(db->migrate_to_encrypted(key.span()));
  // Dropping the key puts the database in the state of a fresh start: encrypted, closed and
  // without a sidecar configuration.
  ASSERT_TRUE(db->relock());
  VaultService vault(db);
  EXPECT_EQ(vault.status(), VaultStatus::Locked);
  testing::LogCapture log;
  // The derived key opening the database is the proof that the password is right, and the
  // configuration is then rebuilt from that key with a timeout of 15 minutes.
  ASSERT_TRUE(vault.unlock(kPw));
  EXPECT_TRUE(log.contains("WARN [Vault] vault_config row missing in keyed DB \u2014 rebuilt from the proven key"));
  auto rebuilt = vault.config();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->timeout_minutes, 15u);
  EXPECT_EQ(rebuilt->format, 0u);
  EXPECT_EQ(db->get_vault_config().value(), rebuilt);
}

TEST(VaultState, IdentityMetadataAndAdoption) {
  DbFiles dir;
  auto db = open_db(dir / "data.db");
  {
    VaultService none(db);
    EXPECT_EQ(none.set_vault_id("x").error().message, "Vault not set up");
    EXPECT_EQ(none.ensure_vault_id().error().message, "Vault not set up");
    EXPECT_EQ(none.local_meta().error().message, "Vault not set up");
  }
  // A legacy configuration created without an id gets one, on disk before in memory.
  ASSERT_TRUE(db->save_vault_config(VaultConfig{"v", 15, 1, std::nullopt, 0, std::nullopt, std::nullopt}));
  // A new service is needed here: the configuration was saved after the earlier one had loaded its
  // state, and loading happens in the constructor.
  VaultService vault(db);
  testing::LogCapture log;
  auto id = vault.ensure_vault_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_TRUE(log.contains("INFO [Vault] Backfilled vault_id during ensure (legacy upgrade)"));
  EXPECT_EQ(db->public_vault_config()->vault_id, *id);
  EXPECT_EQ(db->get_vault_config().value()->vault_id, *id);
  EXPECT_EQ(*vault.ensure_vault_id(), *id);
  // The stored format 0 appears as format 1 in the metadata, next to verifier version 1.
  EXPECT_EQ(*vault.local_meta(), (VaultMeta{*id, "v", 1, 1, std::nullopt, std::nullopt}));

  // The two numbers may disagree here: verifier version 2 with format 1 gives a format 2
  // configuration, and version 1 with format 0 gives 1.
  EXPECT_EQ(VaultService::config_for(VaultMeta{"a", "", 2, 1, std::nullopt, std::nullopt}, 5).format, 2u);
  EXPECT_EQ(VaultService::config_for(VaultMeta{"a", "", 1, 0, std::nullopt, std::nullopt}, 5).format, 1u);
  // Version and format must match and be known: 1 with 2 and 2 with 1 disagree, while 0 with 0 and
  // 3 with 3 agree but name no supported format.
  for (auto [vv, f] : {std::pair{1u, 2u}, {2u, 1u}, {0u, 0u}, {3u, 3u}})
    EXPECT_EQ(VaultService::key_for_meta(VaultMeta{"a", "", vv, f, std::nullopt, std::nullopt}, "pw").error().message,
              "Unsupported cloud vault verifier version");
  // The order of these three calls matters. Legacy metadata first fails only because the vault is
  // locked; once the generation metadata has raised the floor, the identical call is refused as a
  // downgrade.
  EXPECT_EQ(vault.try_adopt_cloud_vault_id(VaultMeta{"b", "v", 1, 1, std::nullopt, std::nullopt}).error().message,
            "Vault is locked");
  // Generation metadata is never adopted, even while locked; it raises the floor, after which
  // legacy metadata is refused outright.
  EXPECT_EQ(vault.try_adopt_cloud_vault_id(VaultMeta{"b", "", 2, 2, std::nullopt, std::nullopt}).value(), false);
  EXPECT_EQ(vault.try_adopt_cloud_vault_id(VaultMeta{"b", "v", 1, 1, std::nullopt, std::nullopt}).error().message,
            "The server offered an older vault format; refusing to downgrade");
  EXPECT_EQ(vault.get_vault_id(), *id);
}

TEST(VaultState, HostCredentialsOpenOnlyWhenTheyCan) {
  DbFiles dir;
  auto db = open_db(dir / "data.db");
  VaultService vault(db);
  auto key = random_v2("33333333-3333-4333-8333-333333333333");
  ASSERT_TRUE(vault.open_with_key(key, v2_config_for(key)));
  const std::string sealed_pw = *key.seal("pw", Coord::make("hosts", "h1", {"ssh_config", "password"}));
  const std::string sealed_elsewhere = *key.seal("pk", Coord::make("hosts", "h2", {"ssh_config", "private_key"}));

  std::optional<std::string> pw = "plain", pk, pp;
  // A plain value is left as it is and does not count as locked, and neither do absent fields.
  EXPECT_FALSE(vault.decrypt_host_credentials("h1", pw, pk, pp));
  EXPECT_EQ(pw, "plain");

  pw = sealed_pw;
  EXPECT_FALSE(vault.decrypt_host_credentials("h1", pw, pk, pp));
  EXPECT_EQ(pw, "pw");

  pw = sealed_pw;
  pk = sealed_elsewhere;  // bound to another host
  // One field that does not open sets the flag, but the others are still opened, so a caller can
  // see plaintext and sealed text side by side.
  EXPECT_TRUE(vault.decrypt_host_credentials("h1", pw, pk, pp));
  EXPECT_EQ(pw, "pw");
  EXPECT_EQ(pk, sealed_elsewhere);

  ASSERT_TRUE(vault.lock());
  pw = sealed_pw;
  pk.reset();
  EXPECT_TRUE(vault.decrypt_host_credentials("h1", pw, pk, pp));
  // Without a key the sealed text stays in place, so nothing is lost and a later unlock can still
  // open it.
  EXPECT_EQ(pw, sealed_pw);
}

TEST(VaultHooks, SuspendResetAndRotation) {
  DbFiles dir;
  auto db = open_db(dir / "data.db");
  VaultService vault(db);
  auto k1 = random_v2("44444444-4444-4444-8444-444444444444");
  ASSERT_TRUE(vault.open_with_key(k1, v2_config_for(k1)));
  ASSERT_TRUE(db->set_setting("note", "kept across the rotation"));

  // Suspending locks the database and moves the current key into the old-key slot, from where
  // values sealed under it can still be opened.
  ASSERT_TRUE(vault.suspend_for_rotation());
  EXPECT_FALSE(vault.is_unlocked());
  EXPECT_EQ(vault.status(), VaultStatus::Locked);
  EXPECT_FALSE(db->is_accessible());
  EXPECT_TRUE(*vault.receiver_old_key() == k1);
  ASSERT_TRUE(vault.suspend_for_rotation());  // already locked: the old key stays
  // The second suspend finds no current key; replacing the old one with nothing would lose the
  // only key for the earlier generation.
  EXPECT_TRUE(*vault.receiver_old_key() == k1);

  auto k2 = random_v2("55555555-5555-4555-8555-555555555555");
  VaultMeta m2{k2.vault_id(), "", 2, 2, KdfParams{"argon2id", 19, 65536, 3, 4, "c2FsdHNhbHRzYWx0c2FsdA=="}, "w"};
  // Rekeys the existing database from k1 to k2, so its content survives, and clears the old-key
  // slot once the new key is installed.
  ASSERT_TRUE(vault.install_rotation(k1, k2, m2));
  EXPECT_TRUE(*vault.key_snapshot() == k2);
  EXPECT_FALSE(vault.receiver_old_key());
  EXPECT_EQ(vault.get_vault_id(), k2.vault_id());
  EXPECT_EQ(db->get_setting("note").value(), "kept across the rotation");
  // The database now opens with the new generation's key only.
  ASSERT_TRUE(db->relock());
  EXPECT_FALSE(db->apply_key(k1.db_key().span()));
  ASSERT_TRUE(db->apply_key(k2.db_key().span()));
  // Repeating it finds the new key working and does not rekey again.
  ASSERT_TRUE(vault.install_rotation(k1, k2, m2));

  auto k3 = random_v2("66666666-6666-4666-8666-666666666666");
  VaultMeta m3 = m2;
  m3.vault_id = k3.vault_id();
  ASSERT_TRUE(vault.suspend_for_rotation());
  // Unlike a rotation, a reset takes no old key and carries no data over; it also gets its timeout
  // from the caller.
  ASSERT_TRUE(vault.install_reset_generation(k3, m3, 25));
  EXPECT_TRUE(*vault.key_snapshot() == k3);
  EXPECT_TRUE(*vault.receiver_old_key() == k2);  // a reset leaves the set-aside key alone
  EXPECT_EQ(vault.config()->timeout_minutes, 25u);
  EXPECT_EQ(db->get_setting("note").value(), std::nullopt);  // a reset starts empty

  // A reload forgets every key.
  vault.reload_from_db();
  EXPECT_FALSE(vault.is_unlocked());
  EXPECT_FALSE(vault.receiver_old_key());
  // Locked rather than NotSetup, because the reload finds the configuration that the reset stored.
  EXPECT_EQ(vault.status(), VaultStatus::Locked);
}

}  // namespace
}  // namespace kt
