// The coverage entity queue between the registry that fills it, the automatic cycle that drains
// it and the pull that waits for it, against the stand-in and a real SQLCipher file.
#include "app/services/registry/registry.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using testing::kSyncUser;

class EntityQueue : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    auto hooks = std::make_shared<RegistryHooks>();
    hooks->push = [sync = dev.sync](std::vector<wire::SyncAction> a, std::string cookie) {
      return push_every_record(*sync, std::move(a), cookie);
    };
    registry = std::make_shared<RegistryService>(dev.db, dev.vault, nullptr, hooks);
    cycle = std::make_unique<AutoSyncService>(dev.sync, dev.auth, dev.db, std::chrono::seconds(120), clk);
  }
  // Saves push behind the reply; each step here starts once that push has been answered.
  std::vector<std::string> queued() {
    registry->settle_pushes();
    std::vector<std::string> keys;
    const auto pending = *dev.db->coverage_pending_entities();
    for (const auto& [k, v] : pending) keys.push_back(k);
    return keys;
  }
  static Group group(const std::string& id, const std::string& label) {
    Group g;
    g.id = id;
    g.label = label;
    g.created_at = 1;
    g.updated_at = 2;
    return g;
  }
  static Identity identity(const std::string& id, const std::string& label, std::optional<std::string> password) {
    Identity i;
    i.id = id;
    i.label = label;
    i.username = "deploy";
    i.password = std::move(password);
    i.created_at = 1;
    i.updated_at = 2;
    return i;
  }
  std::optional<Identity> local_identity(const std::string& id) {
    const auto all = *dev.db->get_all_identities();
    for (const auto& i : all)
      if (i.id == id) return i;
    return std::nullopt;
  }

  ManualClock clk;
  std::shared_ptr<RegistryService> registry;
  std::unique_ptr<AutoSyncService> cycle;
};

TEST_F(EntityQueue, AnEditTheBackendRefusedGoesOutOnTheNextCycleAndThePullFollows) {
  cloud.set_refuse_writes(true);
  ASSERT_TRUE(registry->groups_create(group("g1", "Prod servers")));
  EXPECT_EQ(queued(), std::vector<std::string>{"coverage_entity_pending:group:g1"});
  // Another device's change waits in the cloud.
  cloud.put_record(kSyncUser, "identities", wire::to_json(identity_to_wire(identity("i9", "From laptop", {}))));

  auto r = cycle->sync_cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid request: Pending entity edits, pull deferred");
  EXPECT_EQ(logs.count("WARN [AutoSync] Entity queues deferred error:Server error: HTTP 503"), 1u);
  EXPECT_FALSE(local_identity("i9"));
  EXPECT_EQ(queued().size(), 1u);

  cloud.set_refuse_writes(false);
  ASSERT_TRUE(cycle->sync_cycle());
  EXPECT_TRUE(queued().empty());
  auto g = cloud.record(kSyncUser, "groups", "g1");
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["label"], "Prod servers");
  ASSERT_TRUE(local_identity("i9"));
  EXPECT_EQ(local_identity("i9")->label, "From laptop");
  EXPECT_TRUE(logs.contains("INFO [AutoSync] Pull completed successfully"));
}

// A forced pull is the user's choice of the cloud's copy: queued edits neither stop it nor
// outlive it.
TEST_F(EntityQueue, AForcedPullReplacesQueuedEdits) {
  cloud.put_record(kSyncUser, "groups", wire::to_json(group_to_wire(group("g1", "Cloud name"))));
  cloud.set_refuse_writes(true);
  ASSERT_TRUE(registry->groups_create(group("g1", "Local name")));
  ASSERT_TRUE(registry->groups_create(group("g2", "Only here")));
  registry->settle_pushes();
  EXPECT_FALSE(dev.sync->pull());
  ASSERT_TRUE(dev.sync->force_pull());
  EXPECT_TRUE(queued().empty());
  auto groups = *dev.db->get_all_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].label, "Cloud name");
}

// With "encrypt_secrets_before_sync" off an identity holding a secret is not sent: it stays
// queued, does not hold back the group queued beside it or the pull, keeps its row against an
// older cloud copy, and goes out once the setting is back on.
TEST_F(EntityQueue, AnIdentityWhoseCredentialsStayHereWaitsWithoutStoppingPulls) {
  dev.unlock(shared_key());
  ASSERT_TRUE(dev.db->set_setting("encrypt_secrets_before_sync", "false"));
  cloud.put_record(kSyncUser, "identities", wire::to_json(identity_to_wire(identity("i1", "Old name", {}))));
  ASSERT_TRUE(registry->identities_create(identity("i1", "Deploy", "hunter2")));
  EXPECT_EQ(queued(), std::vector<std::string>{"coverage_entity_pending:identity:i1"});
  cloud.set_refuse_writes(true);
  ASSERT_TRUE(registry->groups_create(group("g1", "Servers")));
  registry->settle_pushes();
  cloud.set_refuse_writes(false);

  ASSERT_TRUE(cycle->sync_cycle());
  EXPECT_TRUE(logs.contains("WARN [AutoSync] Entity queues deferred error:COVERAGE_CREDENTIAL_SYNC_DISABLED"));
  EXPECT_TRUE(cloud.record(kSyncUser, "groups", "g1"));
  EXPECT_EQ(queued(), std::vector<std::string>{"coverage_entity_pending:identity:i1"});
  EXPECT_EQ((*cloud.record(kSyncUser, "identities", "i1"))["label"], "Old name");
  ASSERT_TRUE(local_identity("i1"));
  EXPECT_EQ(local_identity("i1")->label, "Deploy");
  EXPECT_TRUE(logs.contains("INFO [AutoSync] Pull completed successfully"));
  // A forced pull takes the cloud's copies, but not over credentials the cloud never had.
  ASSERT_TRUE(dev.sync->force_pull());
  EXPECT_EQ(queued(), std::vector<std::string>{"coverage_entity_pending:identity:i1"});
  EXPECT_EQ(local_identity("i1")->label, "Deploy");

  ASSERT_TRUE(dev.db->set_setting("encrypt_secrets_before_sync", "true"));
  ASSERT_TRUE(cycle->sync_cycle());
  EXPECT_TRUE(queued().empty());
  auto sent = cloud.record(kSyncUser, "identities", "i1");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["label"], "Deploy");
  EXPECT_TRUE((*sent)["password"].get<std::string>().starts_with("vault:v2:"));
  ASSERT_TRUE(local_identity("i1"));
}

}  // namespace
}  // namespace kt
