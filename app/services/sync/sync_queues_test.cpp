// The coverage entity queue between the registry that fills it, the automatic cycle that drains
// it and the pull that waits for it, against the stand-in and a real SQLCipher file.
#include <future>

#include "app/services/registry/registry.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "testing/support/queued_edits.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using testing::kSyncUser;

class EntityQueue : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    hooks = std::make_shared<RegistryHooks>();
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
  static Snippet snippet(const std::string& id, const std::string& label) {
    Snippet s;
    s.id = id;
    s.label = label;
    s.command = "uptime";
    s.created_at = 1;
    s.updated_at = 2;
    return s;
  }
  // A group's or an identity's edit waits in the entity queue.
  bool entity_queued(const std::string& type, const std::string& id) {
    const auto keys = queued();
    return std::ranges::find(keys, "coverage_entity_pending:" + type + ":" + id) != keys.end();
  }
  // A snippet's edit waits in its queue.
  bool snippet_queued(const std::string& id) {
    registry->settle_pushes();
    const auto queue = *dev.db->coverage_pending_snippets();
    return std::ranges::any_of(queue, [&](const auto& e) { return e.first == id; });
  }
  std::optional<Identity> local_identity(const std::string& id) {
    const auto all = *dev.db->get_all_identities();
    for (const auto& i : all)
      if (i.id == id) return i;
    return std::nullopt;
  }

  ManualClock clk;
  std::shared_ptr<RegistryHooks> hooks;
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

// Saving a stored group or identity again is an edit: the ids, the creation times and every
// host that refers to them stay, the cloud takes the edited records, and a pull keeps it so.
TEST_F(EntityQueue, AnEditedGroupAndIdentityKeepTheirHostsAndReachTheCloud) {
  dev.unlock(shared_key());
  ASSERT_TRUE(registry->groups_create(group("g1", "Servers")));
  ASSERT_TRUE(registry->identities_create(identity("i1", "Deploy", {})));
  for (const auto& id : {"h1", "h2"}) {
    auto h = dev.host(id, id);
    h.group_id = "g1";
    h.identity_id = "i1";
    ASSERT_TRUE(registry->hosts_create(h));
  }
  EXPECT_TRUE(queued().empty());

  auto g = group("g1", "Prod servers");
  g.created_at = 40;
  g.updated_at = 5;
  ASSERT_TRUE(registry->groups_create(g));
  auto i = identity("i1", "Ops", {});
  i.username = "ops";
  i.updated_at = 5;
  ASSERT_TRUE(registry->identities_create(i));
  EXPECT_TRUE(queued().empty());
  auto sent_group = cloud.record(kSyncUser, "groups", "g1");
  ASSERT_TRUE(sent_group);
  EXPECT_EQ((*sent_group)["label"], "Prod servers");
  auto sent_identity = cloud.record(kSyncUser, "identities", "i1");
  ASSERT_TRUE(sent_identity);
  EXPECT_EQ((*sent_identity)["label"], "Ops");
  EXPECT_EQ((*sent_identity)["username"], "ops");

  ASSERT_TRUE(cycle->sync_cycle());
  const auto groups = *dev.db->get_all_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, "g1");
  EXPECT_EQ(groups[0].label, "Prod servers");
  EXPECT_EQ(groups[0].created_at, 1);
  ASSERT_TRUE(local_identity("i1"));
  EXPECT_EQ(local_identity("i1")->username, "ops");
  const auto hosts = *dev.db->get_all_hosts();
  ASSERT_EQ(hosts.size(), 2u);
  for (const auto& h : hosts) {
    EXPECT_EQ(h.group_id, "g1") << h.id;
    EXPECT_EQ(h.identity_id, "i1") << h.id;
  }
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

// A group the server refuses for ever: the drain still sends what was queued after it, the pull
// waits for it only until its third refusal, then goes on while its row stays as it is here;
// the Sync screen lists it, and dropping it gives the record back to the cloud's copy.
TEST_F(EntityQueue, AnEditRefusedThreeTimesStopsHoldingBackThePullAndCanBeDropped) {
  cloud.reject_record("groups", "g1");
  cloud.set_refuse_writes(true);
  ASSERT_TRUE(registry->groups_create(group("g1", "Refused name")));
  ASSERT_TRUE(registry->groups_create(group("g2", "Good one")));
  EXPECT_EQ(queued().size(), 2u);
  cloud.set_refuse_writes(false);
  cloud.put_record(kSyncUser, "identities", wire::to_json(identity_to_wire(identity("i9", "From laptop", {}))));

  for (int round = 1; round <= 2; ++round) {
    auto r = cycle->sync_cycle();
    ASSERT_FALSE(r) << round;
    EXPECT_EQ(r.error().message, "Invalid request: Pending entity edits, pull deferred") << round;
    // The entry after the refused one went out on the first round.
    EXPECT_TRUE(cloud.record(kSyncUser, "groups", "g2")) << round;
    EXPECT_FALSE(local_identity("i9")) << round;
    EXPECT_EQ(dev.sync->refused_changes()->size(), 0u) << round;
  }
  // Refused for good: kept here and listed, no failure of this cycle.
  ASSERT_TRUE(cycle->sync_cycle());
  EXPECT_EQ(dev.sync->last_cycle().error, std::nullopt);
  ASSERT_TRUE(local_identity("i9"));
  EXPECT_EQ(queued(), std::vector<std::string>{"coverage_entity_pending:group:g1"});
  auto groups = *dev.db->get_all_groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].label, "Refused name");
  EXPECT_FALSE(cloud.record(kSyncUser, "groups", "g1"));
  EXPECT_EQ(dev.sync->refused_changes()->dump(),
            R"([{"type":"group","id":"g1","label":"Refused name","reason":"Rejected by server validation: HTTP 400",)"
            R"("damaged":false}])");
  const auto status = dev.sync->queued_entities();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->entries.at(0).refused);
  ASSERT_TRUE(dev.sync->pull());

  ASSERT_TRUE(dev.sync->drop_queued_entity("group", "g1").value());
  EXPECT_FALSE(dev.sync->drop_queued_entity("group", "g1").value());
  EXPECT_TRUE(queued().empty());
  ASSERT_TRUE(dev.sync->pull());
  groups = *dev.db->get_all_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, "g2");
}

// A reply acknowledges a write only with a result of the write's own action, type and id whose
// "ok" is true. Whatever else it holds (no result, another id, another type, another action),
// the save's push leaves the record pending, the state says why, and the next cycle sends it
// again; a command note's drain reads the reply the same way.
TEST_F(EntityQueue, AWriteTheReplyDoesNotAcknowledgeStaysPendingAndGoesOutAgain) {
  auto replies = [](const std::string& action, const std::string& type, const std::string& id) {
    auto result = [&](const std::string& a, const std::string& t, const std::string& i) {
      json r = {{"action", a}, {"id", i}, {"ok", true}};
      if (!t.empty()) r["type"] = t;
      return r;
    };
    const std::string other_type = type == "group" ? "identity" : "group";
    const std::string other_action = action == "upsert" ? "delete" : "delete_note";
    std::vector<json> out = {json::array(), json::array({result(action, type, id + "-other")}),
                             json::array({result(other_action, type, id)})};
    if (!type.empty()) out.push_back(json::array({result(action, other_type, id)}));
    return out;
  };
  struct Kind {
    std::string action, type;
    std::function<void(const std::string&)> write;
    std::function<bool(const std::string&)> pending;
    std::function<bool(const std::string&)> in_cloud;
  };
  const std::vector<Kind> kinds = {
      {"upsert", "host", [&](const std::string& id) { ASSERT_TRUE(registry->hosts_create(dev.host(id, id))); },
       [&](const std::string& id) { return dev.db->get_host_sync_status(id) == 1; },
       [&](const std::string& id) { return cloud.record(kSyncUser, "hosts", id).has_value(); }},
      {"upsert", "group", [&](const std::string& id) { ASSERT_TRUE(registry->groups_create(group(id, id))); },
       [&](const std::string& id) { return entity_queued("group", id); },
       [&](const std::string& id) { return cloud.record(kSyncUser, "groups", id).has_value(); }},
      {"upsert", "snippet",
       [&](const std::string& id) { ASSERT_TRUE(registry->snippets_create(snippet(id, "Snippet " + id))); },
       [&](const std::string& id) { return snippet_queued(id); },
       [&](const std::string& id) { return cloud.record(kSyncUser, "snippets", id).has_value(); }},
      {"upsert_note", "",
       [&](const std::string& id) {
         ASSERT_TRUE(dev.sync->queue_note_save(testing::note_of(id, "note " + id)));
         auto drained = dev.sync->sync_notes();
         ASSERT_FALSE(drained);
         EXPECT_EQ(drained.error().message(), "Server error: No result for note " + id + " in the reply");
       },
       [&](const std::string& id) { return (*dev.db->get_command_note(id))->sync_status == 1; },
       [&](const std::string& id) { return cloud.note(kSyncUser, id).has_value(); }},
  };
  for (const auto& k : kinds) {
    const std::string subject = k.type.empty() ? "note" : k.type;
    const auto cases = replies(k.action, k.type, "x");
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const std::string id = fmt::format("{}-{}", subject, n);
      auto data = replies(k.action, k.type, id)[n];
      backend.script("POST", standin::SyncRoutes::kPath,
                     {probe_reply(), standin::Reply::json(200, {{"status", 0}, {"data", data}})});
      k.write(id);
      registry->settle_pushes();
      EXPECT_TRUE(k.pending(id)) << id << " " << data.dump();
      EXPECT_FALSE(k.in_cloud(id)) << id;
      EXPECT_EQ(dev.sync->get_state().error, "Server error: No result for " + subject + " " + id + " in the reply")
          << data.dump();
      ASSERT_TRUE(cycle->sync_cycle()) << id;
      EXPECT_FALSE(k.pending(id)) << id;
      EXPECT_TRUE(k.in_cloud(id)) << id;
    }
  }
}

// A save whose push the stand-in took while its reply was lost (the connection cut): the record
// stays pending, and the next cycle sends it again, which the backend takes as it took the
// first, so the record settles and the cloud holds what this device has, for an edit and a
// delete of each kind.
TEST_F(EntityQueue, AWriteWhoseReplyWasLostGoesOutAgainAndSettles) {
  struct Kind {
    std::string type, store;
    std::function<Status(const std::string&, const std::string&)> save;
    std::function<Status(const std::string&)> remove;
    std::function<bool(const std::string&)> pending;
  };
  auto entity_pending = [&](const std::string& type) {
    return [this, type](const std::string& id) { return entity_queued(type, id); };
  };
  const std::vector<Kind> kinds = {
      {"host", "hosts",
       [&](const std::string& id, const std::string& l) { return registry->hosts_create(dev.host(id, l)); },
       [&](const std::string& id) { return registry->hosts_delete(id); },
       [&](const std::string& id) { return dev.db->get_host_sync_status(id).value_or(0) != 0; }},
      {"group", "groups",
       [&](const std::string& id, const std::string& l) { return registry->groups_create(group(id, l)); },
       [&](const std::string& id) { return registry->groups_delete(id); }, entity_pending("group")},
      {"identity", "identities",
       [&](const std::string& id, const std::string& l) { return registry->identities_create(identity(id, l, {})); },
       [&](const std::string& id) { return registry->identities_delete(id); }, entity_pending("identity")},
      {"snippet", "snippets",
       [&](const std::string& id, const std::string& l) { return registry->snippets_create(snippet(id, l)); },
       [&](const std::string& id) { return registry->snippets_delete(id); },
       [&](const std::string& id) { return snippet_queued(id); }},
  };
  // The stand-in's store takes each write as its route does; the reply is cut.
  auto cut_after_taking = [&] {
    backend.script("POST", standin::SyncRoutes::kPath, {probe_reply(), standin::Reply::cut(200, "", 64)});
    backend.set_gate([&](const standin::Request& r) {
      for (const auto& a : r.json().value("actions", json::array())) {
        const auto store = std::ranges::find_if(kinds, [&](const Kind& k) { return a.value("type", "") == k.type; });
        if (store == kinds.end()) continue;
        if (a["action"] == "upsert") cloud.put_record(kSyncUser, store->store, a["data"]);
        if (a["action"] == "delete") cloud.remove_record(kSyncUser, store->store, a["id"]);
      }
    });
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    const std::string id = k.type + "-lost";
    // The edit, then its delete; `kept`: the cloud holds the record after it.
    struct Step {
      std::string what;
      std::function<Status()> change;
      bool kept;
    };
    for (const Step& s : {Step{"write", [&] { return k.save(id, "Edited here"); }, true},
                          Step{"delete", [&] { return k.remove(id); }, false}}) {
      SCOPED_TRACE(s.what);
      cut_after_taking();
      ASSERT_TRUE(s.change());
      registry->settle_pushes();
      backend.set_gate(nullptr);
      ASSERT_EQ(cloud.record(kSyncUser, k.store, id).has_value(), s.kept) << "the stand-in took the " << s.what;
      EXPECT_TRUE(k.pending(id));
      ASSERT_TRUE(cycle->sync_cycle());
      EXPECT_FALSE(k.pending(id));
      const auto stored = cloud.record(kSyncUser, k.store, id);
      ASSERT_EQ(stored.has_value(), s.kept);
      if (s.kept) {
        EXPECT_EQ((*stored)["label"], "Edited here");
      }
    }
  }
  EXPECT_EQ((*dev.sync->unsent_changes())["total"], 0);
}

// A refusal counts on every path that pushes, the save's own push included, and the count is
// kept in the database: a host, a group and a snippet refused once by their saves and once by a
// cycle are refused for good at the first cycle after a restart, which pulls, names all three
// and reports no failure of its own.
TEST_F(EntityQueue, ThreeRefusalsOnAnyPathKeepARecordHereAcrossARestart) {
  cloud.reject_host("h-bad");
  cloud.reject_record("groups", "g-bad");
  cloud.reject_record("snippets", "s-bad");
  ASSERT_TRUE(registry->hosts_create(dev.host("h-bad", "Bad host")));
  ASSERT_TRUE(registry->groups_create(group("g-bad", "Bad group")));
  Snippet sn;
  sn.id = "s-bad";
  sn.label = "Bad snippet";
  sn.command = "uptime";
  ASSERT_TRUE(registry->snippets_create(sn));
  registry->settle_pushes();
  cloud.put_record(kSyncUser, "identities", wire::to_json(identity_to_wire(identity("i9", "From laptop", {}))));

  auto first = cycle->sync_cycle();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Invalid request: 1 pending host(s), pull deferred");
  EXPECT_EQ(dev.sync->refused_changes()->size(), 0u);

  // The application starts again on the same files.
  cycle.reset();
  auto again = std::make_shared<SyncService>(dev.db, dev.vault, dev.auth, canonical_origin(ApiEnv::Prod));
  again->with_client_id("device-again");
  AutoSyncService restarted(again, dev.auth, dev.db, std::chrono::seconds(120), clk);
  auto second = restarted.sync_cycle();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(again->last_cycle().error, std::nullopt);
  ASSERT_TRUE(local_identity("i9"));
  EXPECT_EQ(again->get_state().error,
            "1 local host change(s) rejected by server validation — kept locally, not synced");
  EXPECT_EQ(
      again->refused_changes()->dump(),
      R"([{"type":"host","id":"h-bad","label":"Bad host","reason":"Rejected by server validation","damaged":false},)"
      R"({"type":"group","id":"g-bad","label":"Bad group","reason":"Rejected by server validation: HTTP 400","damaged":false},)"
      R"({"type":"snippet","id":"s-bad","label":"Bad snippet","reason":"Rejected by server validation: HTTP 400","damaged":false}])");
  EXPECT_EQ(dev.db->get_host_sync_status("h-bad"), 1);
  EXPECT_EQ(queued(), std::vector<std::string>{"coverage_entity_pending:group:g-bad"});
  EXPECT_EQ(dev.db->coverage_pending_snippets()->size(), 1u);

  // A new edit of the snippet starts its own count; dropping the group's change gives it up.
  sn.command = "uptime -p";
  ASSERT_TRUE(registry->snippets_create(sn));
  registry->settle_pushes();
  EXPECT_EQ(again->refused_changes()->size(), 2u);
  ASSERT_TRUE(again->drop_queued_entity("group", "g-bad").value());
  EXPECT_EQ(again->refused_changes()->size(), 1u);
  EXPECT_TRUE(queued().empty());
}

// A queued change that does not read (an entity text that is no sync action, a snippet value
// that is not JSON or no snippet) is passed over: the cycle pulls and reports no failure for it,
// the Sync screen lists it as damaged, and dropping it clears the queue.
TEST_F(EntityQueue, AnUnreadableQueuedChangeIsPassedOverListedAsDamagedAndCanBeDropped) {
  ASSERT_TRUE(dev.db->set_setting("coverage_entity_pending:group:g-dmg", "{not an action"));
  ASSERT_TRUE(dev.db->set_setting("coverage_entity_pending:identity:i-dmg", R"({"action":"upsert"})"));
  ASSERT_TRUE(dev.db->set_setting("coverage_snippet_pending:s-text", "not json"));
  ASSERT_TRUE(dev.db->set_setting("coverage_snippet_pending:s-shape", R"({"id":7})"));
  cloud.put_record(kSyncUser, "identities", wire::to_json(identity_to_wire(identity("i9", "From laptop", {}))));

  auto r = cycle->sync_cycle();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(dev.sync->last_cycle().error, std::nullopt);
  ASSERT_TRUE(local_identity("i9"));
  const std::string damaged =
      R"("reason":"The queued change cannot be read; drop it to take the cloud's copy","damaged":true})";
  EXPECT_EQ(dev.sync->refused_changes()->dump(), R"([{"type":"group","id":"g-dmg","label":"g-dmg",)" + damaged +
                                                     R"(,{"type":"identity","id":"i-dmg","label":"i-dmg",)" + damaged +
                                                     R"(,{"type":"snippet","id":"s-shape","label":"s-shape",)" +
                                                     damaged + R"(,{"type":"snippet","id":"s-text","label":"s-text",)" +
                                                     damaged + "]");
  EXPECT_EQ((*dev.sync->unsent_changes())["snippets"], 2);
  for (const auto& [type, id] : std::vector<std::pair<std::string, std::string>>{
           {"group", "g-dmg"}, {"identity", "i-dmg"}, {"snippet", "s-text"}, {"snippet", "s-shape"}})
    EXPECT_TRUE(dev.sync->drop_queued_entity(type, id).value()) << id;
  EXPECT_EQ(dev.sync->refused_changes()->size(), 0u);
  EXPECT_TRUE(dev.db->coverage_pending_entities()->empty());
  EXPECT_EQ(*dev.db->get_setting("coverage_snippet_pending:s-text"), std::nullopt);
  EXPECT_EQ(*dev.db->get_setting("coverage_snippet_pending:s-shape"), std::nullopt);
}

// No save waits for the network: with edits taking the engine's edit guard, as start-up wires
// them, a second host save goes through while the first one's push hangs at the backend, and a
// host saved while a pull's request is out is kept by that pull instead of deleted as stale.
TEST_F(EntityQueue, SavesDoNotWaitForRequestsInFlightAndThePullKeepsWhatTheyChanged) {
  hooks->local_transition_guard = [sync = dev.sync] { return sync->local_edit_guard(); };
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> held{0};
  backend.set_gate([&](const standin::Request& r) {
    if (r.path != standin::SyncRoutes::kPath || r.body.find("\"upsert\"") == std::string::npos) return;
    ++held;
    released.wait();
  });
  ASSERT_TRUE(registry->hosts_create(dev.host("h1", "First")));
  for (int i = 0; i < 1000 && held.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held.load(), 1);
  auto second = std::async(std::launch::async, [&] { return registry->hosts_create(dev.host("h2", "Second")); });
  const bool in_time = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(in_time);
  ASSERT_TRUE(second.get());
  backend.set_gate(nullptr);
  registry->settle_pushes();
  EXPECT_TRUE(cloud.record(kSyncUser, "hosts", "h2"));

  // The pull's own request (after the generation probe) is where the edit lands.
  std::atomic<int> pulls{0};
  std::atomic<bool> edit_in_time{false};
  std::future<Status> edit;
  backend.set_gate([&](const standin::Request& r) {
    if (r.path != standin::SyncRoutes::kPath || r.body.find("\"pull\"") == std::string::npos || ++pulls != 2) return;
    edit = std::async(std::launch::async, [&] { return registry->hosts_create(dev.host("h3", "Meanwhile")); });
    edit_in_time = edit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  auto pulled = dev.sync->pull();
  ASSERT_TRUE(pulled) << pulled.error().message();
  backend.set_gate(nullptr);
  EXPECT_TRUE(edit_in_time);
  ASSERT_TRUE(edit.valid());
  EXPECT_TRUE(edit.get());
  registry->settle_pushes();
  std::vector<std::string> ids;
  const auto hosts = *dev.db->get_all_hosts();
  for (const auto& h : hosts) ids.push_back(h.id);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_TRUE(cloud.record(kSyncUser, "hosts", "h3"));
}

// A group or identity edit is written and queued under the engine's edit guard, as a host edit
// is: a pull holding the guard (it has read the queue and is about to write the cloud's rows)
// never sees the new row without its queue entry, so it cannot overwrite the edit with the
// cloud's older copy.
TEST_F(EntityQueue, GroupAndIdentityEditsWaitForTheGuardThePullsWritesHold) {
  hooks->local_transition_guard = [sync = dev.sync] { return sync->local_edit_guard(); };
  ASSERT_TRUE(registry->groups_create(group("g1", "Team")));
  ASSERT_TRUE(registry->identities_create(identity("i1", "Ops", {})));
  EXPECT_TRUE(queued().empty());
  using Edit = std::function<Status()>;
  const std::vector<std::pair<std::string, Edit>> edits = {
      {"group rename", [&] { return registry->groups_create(group("g1", "Production")); }},
      {"identity change", [&] { return registry->identities_create(identity("i1", "Deploy", {})); }},
      {"group delete", [&] { return registry->groups_delete("g1"); }},
      {"identity delete", [&] { return registry->identities_delete("i1"); }},
  };
  for (const auto& [what, edit] : edits) {
    auto rows = [&] {
      std::string out;
      const auto groups = *dev.db->get_all_groups();
      const auto identities = *dev.db->get_all_identities();
      for (const auto& g : groups) out += "g:" + g.label + " ";
      for (const auto& i : identities) out += "i:" + i.label + " ";
      return out;
    };
    const auto before = rows();
    std::future<Status> done;
    {
      auto held = dev.sync->local_edit_guard();
      done = std::async(std::launch::async, edit);
      EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << what;
      EXPECT_EQ(rows(), before) << what;
      EXPECT_TRUE(dev.db->coverage_pending_entities()->empty()) << what;
    }
    ASSERT_TRUE(done.get()) << what;
    EXPECT_NE(rows(), before) << what;
    EXPECT_TRUE(queued().empty()) << what;  // pushed and acknowledged once the guard was free
  }
}

// A queue of edits goes out in batches, not a request each: one entry the server refuses
// costs its batch a request per record, so it keeps none of the others back, and it alone is
// counted. Refused three times it is kept here and the drain no longer fails for it.
TEST_F(EntityQueue, QueuedEditsGoOutInBatchesAndARefusedOneKeepsNoneOfTheOthersBack) {
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(testing::queue_group_edit(*dev.db, group(fmt::format("g{:03}", i), "G")));
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(testing::queue_identity_edit(*dev.db, identity(fmt::format("i{:03}", i), "I", std::nullopt)));
  for (int i = 0; i < 50; ++i) {
    Snippet sn;
    sn.id = fmt::format("s{:03}", i);
    sn.label = "S";
    sn.command = "uptime";
    ASSERT_TRUE(testing::queue_snippet_edit(*dev.db, sn));
  }
  cloud.reject_record("groups", "g042");
  backend.clear_log();

  auto r = dev.sync->coverage_flush_entity_queues();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Rejected by server validation: HTTP 400");
  // The probe, three batches (100, 100, 60), and the refused batch's hundred records alone.
  EXPECT_EQ(sync_requests(), 104u);
  EXPECT_EQ(queued(), std::vector<std::string>{"coverage_entity_pending:group:g042"});
  EXPECT_TRUE(dev.db->coverage_pending_snippets()->empty());
  EXPECT_EQ(cloud.records(kSyncUser, "groups").size(), 149u);
  EXPECT_EQ(cloud.records(kSyncUser, "identities").size(), 60u);
  EXPECT_EQ(cloud.records(kSyncUser, "snippets").size(), 50u);
  auto counts = *dev.db->coverage_refusals();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.begin()->first, "group:g042");
  EXPECT_EQ(counts.begin()->second.count, 1u);

  EXPECT_FALSE(dev.sync->coverage_flush_entity_queues());
  backend.clear_log();
  EXPECT_TRUE(dev.sync->coverage_flush_entity_queues());  // refused for good: kept, listed, no failure
  EXPECT_EQ(sync_requests(), 2u);
  EXPECT_EQ(dev.db->coverage_refusals()->at("group:g042").count, 3u);
  EXPECT_EQ(dev.sync->refused_changes()->size(), 1u);
}

// A sign-out keeps the rows and queued changes the cloud has not confirmed, and with them their
// refusal counts: after the next sign-in a host and a group refused for good do not hold pulls
// back again. Counts of what went away (a host the cloud holds, a change no longer queued) go.
TEST_F(EntityQueue, ASignOutKeepsTheRefusalCountsOfWhatItKeeps) {
  cloud.reject_host("h-bad");
  cloud.reject_record("groups", "g-bad");
  ASSERT_TRUE(dev.db->create_host(dev.host("h-bad", "Bad host")));
  ASSERT_TRUE(testing::queue_group_edit(*dev.db, group("g-bad", "Bad group")));
  for (int i = 0; i < 3; ++i) (void)cycle->sync_cycle();
  ASSERT_EQ(dev.sync->refused_changes()->size(), 2u);
  for (const char* gone : {"host:h-synced", "group:g-sent", "snippet:s-sent", "identity:i-sent"})
    ASSERT_TRUE(dev.db->coverage_count_refusal(gone, "Rejected by server validation: HTTP 400"));
  ASSERT_TRUE(dev.db->create_host(dev.host("h-synced", "Synced")));
  auto rows = *dev.db->get_all_hosts();
  for (const auto& h : rows)
    if (h.id == "h-synced") {
      ASSERT_TRUE(dev.db->coverage_ack_host(h));
    }

  ASSERT_TRUE(dev.db->clear_user_data());
  dev.sync->clear_account_state();
  std::vector<std::string> kept;
  const auto all_refusals = *dev.db->coverage_refusals();
  for (const auto& [record, refusal] : all_refusals) kept.push_back(record);
  EXPECT_EQ(kept, (std::vector<std::string>{"group:g-bad", "host:h-bad"}));

  dev.sign_in(routes, testing::kSyncEmail, kSyncUser);
  cloud.put_record(kSyncUser, "identities", wire::to_json(identity_to_wire(identity("i9", "From laptop", {}))));
  auto r = cycle->sync_cycle();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(local_identity("i9"));
  EXPECT_EQ(dev.db->get_host_sync_status("h-bad"), 1);
  EXPECT_EQ(queued(), std::vector<std::string>{"coverage_entity_pending:group:g-bad"});
  EXPECT_EQ(dev.sync->refused_changes()->size(), 2u);
}

}  // namespace
}  // namespace kt
