// Test support for the sync engine: the stand-in with its account and sync routes, a signed-in
// account service, a real SQLCipher database, a vault opened with a random key (no Argon2), a
// SyncService pointed at the canonical https origin, and a recording shell for its events.
// Header-only, for *_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include "app/env/api_origin.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/region_directory.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"
#include "app/services/vault/vault_service.hpp"
#include "kt/runtime/clock.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::testing {

inline VaultConfig random_vault_config(const VaultKey& k) {
  VaultConfig c;
  c.vault_id = k.vault_id();
  c.format = 2;
  c.kdf = KdfParams{"argon2id", 19, 65536, 3, 4, "c2FsdHNhbHRzYWx0c2FsdA=="};
  c.wrapped_dek = "unused-in-this-test";
  return c;
}

// One device: its database, vault, account session and sync engine.
struct SyncDevice {
  dbtest::DbDir dir;
  std::shared_ptr<DatabaseService> db;
  std::shared_ptr<VaultService> vault;
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>(sink);
  std::shared_ptr<SyncService> sync;

  explicit SyncDevice(const std::string& base = canonical_origin(ApiEnv::Prod)) {
    db = dbtest::open_db(dir / "data.db");
    vault = std::make_shared<VaultService>(db);
    auth = AuthService::create(dir / "session.json");
    sync = std::make_shared<SyncService>(db, vault, auth, base);
    sync->with_client_id("device-" + dir.path().filename().string());
    sync->set_app_handle(shell.get());
  }
  ~SyncDevice() {
    if (auth) auth->wait_idle();
  }
  void sign_in(standin::AuthRoutes& routes, const std::string& email, const std::string& id) {
    ASSERT_TRUE(auth->set_session(routes.create_session(email)));
    auth->set_tolven_id(id);
  }
  // Unlocks a vault with this key (same id and key on every device that shares it).
  void unlock(const VaultKey& key) { ASSERT_TRUE(vault->open_with_key(key, random_vault_config(key))); }
  Host host(const std::string& id, const std::string& label) const {
    Host h;
    h.id = id;
    h.label = label;
    h.address = id + ".example.org";
    h.ssh_config.username = "ada";
    h.created_at = 1;
    h.updated_at = 2;
    return h;
  }
};

inline const std::string kSyncEmail = "ada@example.org";
inline const std::string kSyncUser = "u-100";

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RegionDirectory::instance().reset_for_tests();
    native_waf::clear_cache();
    routes.add_account({kSyncUser, kSyncEmail, "Ada", std::nullopt, 150, "plus"});
    routes.add_account({"u-200", "bob@example.org", "Bob", std::nullopt, 7, "free"});
    dev.sign_in(routes, kSyncEmail, kSyncUser);
  }

  std::vector<nlohmann::json> sync_bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : backend.requests("POST", standin::SyncRoutes::kPath)) out.push_back(r.json());
    return out;
  }
  std::size_t sync_requests() const { return backend.count("POST", standin::SyncRoutes::kPath); }
  // A reply for the generation probe ahead of a push, pull or note sync when a test scripts the
  // replies of the sync endpoint: it reports nothing about the vault.
  static standin::Reply probe_reply() {
    return standin::Reply::json(200, {{"status", 0}, {"data", nlohmann::json::array()}});
  }
  static VaultKey shared_key() {
    static const auto bytes = *SecretBytes::random(32);
    return VaultKey::v2("22222222-2222-4222-8222-222222222222", bytes);
  }

  standin::Backend backend;
  standin::AuthRoutes routes{backend};
  standin::SyncRoutes cloud{backend, routes};
  // Before any device: each builds its HTTP client with the stand-in's CA and address.
  bool exported_ = (backend.export_env(), true);
  LogCapture logs;
  SyncDevice dev;
};

}  // namespace kt::testing
