// The vault and keychain commands through the dispatcher, on a real SQLCipher file and a real
// Secret Service, with a recording event sink.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/commands/commands.hpp"
#include "app/commands/vault_commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/env/app_paths.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/registry/registry.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/keychain_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/secret_service_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using nlohmann::json;
// Long enough for vault_create, which turns down the nine characters of "too short".
constexpr const char* kPw = "correct horse battery staple";

// A success is rendered as text too, so a test that expected an error prints the reply it got
// instead of reading an error that is not there. Errors have to be JSON strings, or get throws.
std::string error_of(const CommandReply& r) { return r ? "<ok " + r->dump() + ">" : r.error().get<std::string>(); }

// One signed-in device: real services over a temporary directory, driven through the same
// dispatcher registrations as the application. Events land in sink_, where the tests can count
// them.
class VaultCommands : public ::testing::Test {
 protected:
  // The order matters: db_path() is asked for only after the user scope is set, and the vault,
  // sync and registry services take the open database. The tracker is left empty.
  void SetUp() override {
    state_.paths = std::make_shared<AppPaths>(dir_.path());
    ASSERT_TRUE(state_.paths->set_user_scoped("user-id", "user-key"));
    state_.auth = AuthService::create(dir_.path() / "session.json");
    ASSERT_TRUE(state_.auth->set_session("sid-vault"));
    auto db = DatabaseService::create(state_.paths->db_path().string());
    ASSERT_TRUE(db) << db.error().message;
    state_.db = *db;
    state_.vault = std::make_shared<VaultService>(state_.db);
    state_.keychain = std::make_shared<KeychainService>(state_.paths);
    state_.sync = std::make_shared<SyncService>(state_.db, state_.vault, nullptr, "http://127.0.0.1:9");
    state_.registry = std::make_shared<RegistryService>(state_.db, state_.vault, state_.tracker);
    register_all_commands(dispatcher_);
  }
  // An unlock starts background tasks that may still be using the services. Waiting here, before
  // the members are destroyed, keeps them from running into a torn-down fixture.
  void TearDown() override { EXPECT_TRUE(wait_vault_background_idle(std::chrono::seconds(5))); }
  // call_sync returns the reply directly, so commands registered as tasks can be checked in
  // sequence without waiting on the executor.
  CommandReply call(std::string_view name, json args = json::object()) {
    return dispatcher_.call_sync(name, std::move(args));
  }
  std::string status() { return call("vault_status")->get<std::string>(); }

  testing::TempDir dir_;
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  HeadlessShell shell_{sink_};
  AppState state_;
  // Declared last because it is built from state_ and shell_; it is also destroyed first, before
  // either of them.
  Dispatcher dispatcher_{state_, shell_};
};

TEST_F(VaultCommands, CreateLockUnlockThroughTheDispatcher) {
  EXPECT_EQ(status(), "not_setup");
  // The password is valid, so only the missing session can cause this error. The session is put
  // back before the creation tests.
  state_.auth->clear_session();
  EXPECT_EQ(error_of(call("vault_create", {{"password", kPw}, {"timeoutMinutes", 15}})), "Not authenticated");
  ASSERT_TRUE(state_.auth->set_session("sid-vault"));

  testing::LogCapture log;
  // The refused attempt leaves no vault behind, or the creation that follows would report that one
  // is already set up.
  EXPECT_EQ(error_of(call("vault_create", {{"password", "too short"}, {"timeoutMinutes", 15}})), "PASSWORD_TOO_SHORT");
  EXPECT_TRUE(log.contains("WARN [Vault] vault_create failed error:PASSWORD_TOO_SHORT"));
  auto created = call("vault_create", {{"password", kPw}, {"timeoutMinutes", 15}});
  ASSERT_TRUE(created) << error_of(created);
  EXPECT_EQ((*created)["timeout_minutes"], 15);
  // The config record says 0, while vault_crypto_status below reports 1 for the same vault. The
  // two numbers are separate and cannot be compared.
  EXPECT_EQ((*created)["format"], 0);
  EXPECT_TRUE((*created)["vault_id"].is_string());
  EXPECT_TRUE((*created)["kdf"].is_null());
  EXPECT_EQ(status(), "unlocked");
  EXPECT_TRUE(std::filesystem::exists(state_.paths->db_path().string() + ".vault-meta"));
  // A second creation is refused even with the same password, so an existing vault is not
  // replaced.
  EXPECT_EQ(error_of(call("vault_create", {{"password", kPw}, {"timeoutMinutes", 15}})), vault_errors::kAlreadySetUp);

  EXPECT_EQ(*call("vault_crypto_status"), (json{{"cloud_format", nullptr}, {"local_format", 1}}));

  ASSERT_TRUE(call("vault_lock"));
  EXPECT_EQ(sink_->events("vault:locked"), std::vector<json>{nullptr});
  EXPECT_EQ(status(), "locked");
  // Locking takes the local format away as well, so null here does not mean that no vault exists.
  EXPECT_EQ(*call("vault_crypto_status"), (json{{"cloud_format", nullptr}, {"local_format", nullptr}}));

  // Cleared so that the count below covers the wrong password alone. One failed unlock must log
  // exactly one line.
  log.clear();
  auto wrong = call("vault_unlock", {{"password", "not the password at all"}});
  EXPECT_TRUE(error_of(wrong).starts_with("Decryption failed: ")) << error_of(wrong);
  EXPECT_EQ(log.count("[Vault] vault_unlock failed error:"), 1u);
  EXPECT_EQ(status(), "locked");
  auto unlocked = call("vault_unlock", {{"password", kPw}});
  ASSERT_TRUE(unlocked) << error_of(unlocked);
  // Success carries no data: the reply is a JSON null, which still counts as a successful reply.
  EXPECT_EQ(*unlocked, json(nullptr));
  EXPECT_EQ(status(), "unlocked");
  EXPECT_TRUE(log.contains("INFO [Vault] vault_unlock ok"));

  // A password change left open on this device blocks creation and locking.
  testing::write_file(state_.paths->db_path().string() + ".vault-transition", "{}");
  EXPECT_EQ(error_of(call("vault_lock")), "Finish or cancel the vault password change first");
  // The refusal comes before the lock, so the vault stays open.
  EXPECT_EQ(status(), "unlocked");
}

TEST_F(VaultCommands, CloudStatePublishAndSecondDevice) {
  ASSERT_TRUE(call("vault_create", {{"password", kPw}, {"timeoutMinutes", 15}}));
  auto state = call("vault_get_cloud_state");
  ASSERT_TRUE(state);
  // A new vault is not published by itself: the local id is set while the cloud metadata is still
  // null.
  EXPECT_TRUE((*state)["cloud_vault_meta"].is_null());
  EXPECT_EQ((*state)["local_vault_id"], json(*state_.vault->get_vault_id()));
  EXPECT_TRUE((*state)["migration_sample"].is_null());

  // No local copy of the cloud settings: nothing is built from it, and nothing is mirrored.
  EXPECT_EQ(error_of(call("vault_publish_meta")), "Authentication failed: Not authenticated");
  EXPECT_TRUE((*call("vault_get_cloud_state"))["cloud_vault_meta"].is_null());
  // With a copy, signed out: the push fails, but the local mirror holds the metadata.
  ASSERT_TRUE(state_.db->set_setting("cloud_settings_v1", "{}"));
  // The error text is the same as without a copy, so only the state read next tells the two cases
  // apart.
  EXPECT_EQ(error_of(call("vault_publish_meta")), "Authentication failed: Not authenticated");
  auto after = call("vault_get_cloud_state");
  auto meta = (*after)["cloud_vault_meta"];
  EXPECT_EQ(meta["vault_id"], json(*state_.vault->get_vault_id()));
  EXPECT_EQ(meta["verifier_v"], 1);

  // A second device opens the vault with this metadata.
  testing::TempDir other;
  AppState b;
  // The same user in a directory of its own, so this device starts with its own empty database.
  // Its registry stays unset because only vault commands are called on it.
  b.paths = std::make_shared<AppPaths>(other.path());
  ASSERT_TRUE(b.paths->set_user_scoped("user-id", "user-key"));
  b.auth = AuthService::create(other.path() / "session.json");
  ASSERT_TRUE(b.auth->set_session("sid-other-device"));
  b.db = *DatabaseService::create(b.paths->db_path().string());
  b.vault = std::make_shared<VaultService>(b.db);
  b.keychain = std::make_shared<KeychainService>(b.paths);
  auto sink = std::make_shared<testing::RecordingSink>();
  b.sync = std::make_shared<SyncService>(b.db, b.vault, nullptr, "http://127.0.0.1:9");
  HeadlessShell shell(sink);
  Dispatcher d(b, shell);
  register_all_commands(d);
  EXPECT_EQ(d.call_sync("vault_status", json::object())->get<std::string>(), "not_setup");
  // An empty metadata object is turned down with an error that names the missing field.
  auto bad = d.call_sync("vault_unlock_with_cloud_meta",
                         {{"password", kPw}, {"meta", json::object()}, {"timeoutMinutes", 15}});
  EXPECT_NE(error_of(bad).find("vault_id"), std::string::npos) << error_of(bad);
  auto ok = d.call_sync("vault_unlock_with_cloud_meta", {{"password", kPw}, {"meta", meta}, {"timeoutMinutes", 15}});
  ASSERT_TRUE(ok) << error_of(ok);
  EXPECT_EQ(d.call_sync("vault_status", json::object())->get<std::string>(), "unlocked");
  // Equal ids show that the second device joined the first one's vault and did not create another.
  EXPECT_EQ(b.vault->get_vault_id(), state_.vault->get_vault_id());

  // Once the floor is 2, legacy metadata is refused and the page is told.
  testing::write_file(b.paths->db_path().string() + ".vault-floor", "2");
  auto refused =
      d.call_sync("vault_unlock_with_cloud_meta", {{"password", kPw}, {"meta", meta}, {"timeoutMinutes", 15}});
  // The same metadata and password worked a moment ago, so the refusal comes from the floor file
  // alone. The event is expected once, in this device's own sink.
  EXPECT_EQ(error_of(refused), "The server offered an older vault format; refusing to downgrade");
  EXPECT_EQ(sink->events("vault:downgradeRejected").size(), 1u);
}

TEST_F(VaultCommands, MigrationSamplePrefersAnyHostToAnyIdentity) {
  // Reads the sample afresh on each use, so every check sees the records added just before it.
  auto sample = [&] { return (*call("vault_get_cloud_state"))["migration_sample"]; };
  EXPECT_TRUE(sample().is_null());
  Identity ident;
  ident.id = "i1";
  ident.label = "ident";
  ident.username = "root";
  ident.password = "vault:AES256:identity-value";
  ASSERT_TRUE(state_.db->create_identity(ident));
  // With no host stored, the search reaches the identities.
  EXPECT_EQ(sample(), json("vault:AES256:identity-value"));

  Host host;
  host.id = "h1";
  host.label = "host";
  host.address = "10.0.0.1";
  host.ssh_config.username = "root";
  // The host's fields are tried in order: the password is plain text, the private key has the
  // newer prefix, and only the passphrase has the legacy one. It therefore becomes the sample,
  // ahead of the identity added earlier.
  host.ssh_config.password = "plain password";
  host.ssh_config.private_key = "vault:v2:never-a-sample";
  host.ssh_config.passphrase = "vault:AES256:";  // the bare prefix qualifies
  ASSERT_TRUE(state_.db->create_host(host));
  EXPECT_EQ(sample(), json("vault:AES256:"));
  // ...and it opens under no password.
  EXPECT_EQ(error_of(call("vault_unlock_with_sample",
                          {{"password", kPw}, {"sampleCiphertext", "vault:AES256:"}, {"timeoutMinutes", 15}})),
            "Invalid password");
}

TEST_F(VaultCommands, HostListOpensCredentialsOnlyWhileUnlocked) {
  ASSERT_TRUE(call("vault_create", {{"password", kPw}, {"timeoutMinutes", 15}}));
  Host host;
  host.id = "h1";
  host.label = "host";
  host.address = "10.0.0.1";
  host.ssh_config.username = "root";
  // Sealed under the coordinates of the place where it is stored: table, row id and field path.
  // The passphrase stays plain to show that unsealed text passes through the listing unchanged.
  host.ssh_config.password = *state_.vault->seal("s3cret", Coord::make("hosts", "h1", {"ssh_config", "password"}));
  host.ssh_config.passphrase = "plain passphrase";
  ASSERT_TRUE(state_.db->create_host(host));

  auto listed = call("hosts_get_all");
  ASSERT_TRUE(listed) << error_of(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Unlocked, the listing hands out the opened text and not the sealed value in the database.
  EXPECT_EQ((*listed)[0]["sshConfig"]["password"], "s3cret");
  EXPECT_EQ((*listed)[0]["credentialsLocked"], false);

  // Locked (the database kept readable to look): the sealed text goes out as stored, flagged.
  auto key = state_.vault->key_snapshot();
  // The snapshot has to be taken before the lock, since a locked vault has no key to give.
  ASSERT_TRUE(key);
  ASSERT_TRUE(call("vault_lock"));
  // Opens the database again without unlocking the vault. The listing can then read the rows but
  // has no key for the sealed fields.
  ASSERT_TRUE(state_.db->apply_key(key->db_key().span()));
  listed = call("hosts_get_all");
  ASSERT_TRUE(listed) << error_of(listed);
  EXPECT_EQ((*listed)[0]["sshConfig"]["password"], json(*host.ssh_config.password));
  EXPECT_EQ((*listed)[0]["sshConfig"]["passphrase"], "plain passphrase");
  EXPECT_EQ((*listed)[0]["credentialsLocked"], true);
}

// The attributes under which KeychainService files its entry. With them the tests can read or
// plant an entry directly, past the commands; the username is the user key given to
// set_user_scoped.
std::map<std::string, std::string> entry_attributes() {
  return {{"service", KeychainService::kService}, {"username", "user-key"}, {"target", "default"}};
}

TEST_F(VaultCommands, KeychainRemembersOnlyTheCurrentPassword) {
  testing::SecretServiceFixture* ss = nullptr;
  // Points ss at the running Secret Service, or fails the test when there is none.
  KT_SECRET_SERVICE_OR_FAIL(ss);
  // No vault has been created yet, and the error is the same as for a locked one.
  EXPECT_EQ(error_of(call("keychain_set_password", {{"password", kPw}})), "Vault is locked");
  EXPECT_EQ(*call("vault_unlock_with_keychain"), json(false));  // nothing remembered yet

  ASSERT_TRUE(call("vault_create", {{"password", kPw}, {"timeoutMinutes", 15}}));
  EXPECT_EQ(error_of(call("keychain_set_password", {{"password", "some other password"}})),
            "Only the current vault password can be remembered");
  // Looked up past the service, which shows that the refused password was never stored.
  EXPECT_FALSE(ss->lookup(entry_attributes()));
  ASSERT_TRUE(call("keychain_set_password", {{"password", kPw}}));
  EXPECT_EQ(ss->lookup(entry_attributes()), kPw);

  // The check the password-change commands use.
  auto meta = state_.vault->local_meta();
  ASSERT_TRUE(meta);
  auto remembered = remembered_password_for(*state_.keychain, *meta);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->view(), kPw);
  VaultMeta other = *meta;
  // Only the verifier changes: it is encrypted under a random 32-byte key, so the key derived from
  // kPw cannot open it. The remembered password must then count as not fitting, although it is
  // still in the keychain.
  other.verifier = *VaultService::encrypt_with_key_static("x", *SecretBytes::random(32));
  EXPECT_FALSE(remembered_password_for(*state_.keychain, other));

  ASSERT_TRUE(call("vault_lock"));
  EXPECT_EQ(*call("vault_unlock_with_keychain"), json(true));
  EXPECT_EQ(status(), "unlocked");

  // The vault is still unlocked and the password is right, so the error comes from the keychain
  // step. Deleting without a user still succeeds.
  state_.paths->clear_user();
  EXPECT_EQ(error_of(call("keychain_set_password", {{"password", kPw}})),
            "no active user \u2014 log in before touching the keychain");
  EXPECT_EQ(*call("keychain_delete_password"), json(nullptr));
}

TEST_F(VaultCommands, RememberedPasswordUnusedDuringAChangeAndKeptWhenStale) {
  testing::SecretServiceFixture* ss = nullptr;
  KT_SECRET_SERVICE_OR_FAIL(ss);
  ASSERT_TRUE(call("vault_create", {{"password", kPw}, {"timeoutMinutes", 15}}));
  ASSERT_TRUE(call("vault_lock"));

  // An open password change keeps the remembered password unused.
  ASSERT_TRUE(ss->store("remembered", entry_attributes(), kPw));
  const std::string marker = state_.paths->db_path().string() + ".vault-transition";
  testing::write_file(marker, "{}");
  // The stored password is the right one, so the marker file alone causes this answer. It is false
  // and not an error, and the vault stays locked.
  EXPECT_EQ(*call("vault_unlock_with_keychain"), json(false));
  EXPECT_EQ(status(), "locked");
  // With the marker gone, the next attempt gets as far as the unlock itself.
  std::filesystem::remove(marker);

  // A stale remembered password gives the unlock's error and stays in place.
  ASSERT_TRUE(call("keychain_delete_password"));
  ASSERT_TRUE(ss->store("stale", entry_attributes(), "a stale old password"));
  EXPECT_TRUE(error_of(call("vault_unlock_with_keychain")).starts_with("Decryption failed: "));
  EXPECT_EQ(ss->lookup(entry_attributes()), "a stale old password");

  // The steps that follow a password change.
  ASSERT_TRUE(update_remembered_password(*state_.keychain, "the next password", true));
  EXPECT_TRUE(keychain_has_password(*state_.keychain));
  ASSERT_TRUE(update_remembered_password(*state_.keychain, "ignored", false));
  EXPECT_FALSE(keychain_has_password(*state_.keychain));
  EXPECT_FALSE(ss->lookup(entry_attributes()));
  // Takes the place of the entry forgotten just above, and leaves something for the deletions
  // below to remove.
  ASSERT_TRUE(keychain_replace_password(*state_.keychain, "again"));
  EXPECT_EQ(ss->lookup(entry_attributes()), "again");

  testing::LogCapture log;
  EXPECT_EQ(*call("keychain_delete_password"), json(nullptr));
  EXPECT_EQ(*call("keychain_delete_password"), json(nullptr));
  // The first call removes "again" and the second finds nothing. Both answer null, and the log
  // alone shows the difference.
  EXPECT_EQ(log.count("[Keychain] delete_password miss (already gone)"), 1u);
  EXPECT_FALSE(ss->lookup(entry_attributes()));
}

}  // namespace
}  // namespace kt
