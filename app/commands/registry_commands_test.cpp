// The registry commands through the dispatcher, on a real SQLCipher database file, with a
// recorded push standing in for the sync endpoint.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/coverage/command_coverage.hpp"
#include "app/services/database/database.hpp"
#include "app/services/database/database_sql.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/registry/registry.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "app/utils/private_file.hpp"
#include "mesh_ssh/identity.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/reply_text.hpp"

namespace kt {
namespace {

using dbtest::DbDir;
using json::Json;
namespace cc = command_coverage;

// Gives a test a temporary database, a dispatcher with the registry commands alone, and hooks that
// stand in for the sync engine. The hooks read this object's members, so a test sets push_ok,
// during_push or key, or replaces a hook outright, to choose how the next push ends.
struct Registry {
  DbDir dir;
  AppState state;
  HeadlessShell shell;
  Dispatcher d{state, shell};
  std::mutex mu;
  std::vector<std::string> pushed;   // action texts
  std::vector<std::string> cookies;  // the cookie of each push
  bool push_ok = true;
  std::function<void()> during_push;  // runs inside the push, as another writer would
  std::optional<VaultKey> key;
  // Shared with the service, so a function that a test assigns to a hook later is the one the
  // running service calls.
  std::shared_ptr<RegistryHooks> hooks = std::make_shared<RegistryHooks>();

  Registry() {
    state.db = *DatabaseService::create((dir / "data.db").string());
    state.registry = std::make_shared<RegistryService>(state.db, nullptr, state.tracker, hooks);
    hooks->push = [this](std::vector<wire::SyncAction> actions, std::string cookie) -> Status {
      {
        // The lock covers the recording alone and is released before during_push, which may run
        // another command from inside the push.
        std::lock_guard lock(mu);
        cookies.push_back(std::move(cookie));
        for (const auto& a : actions) pushed.push_back(wire::to_text(a));
      }
      if (during_push) during_push();
      // The action was recorded before this result is decided, so pushed counts failed attempts as
      // well.
      if (!push_ok) return fail("HTTP 503");
      return ok();
    };
    hooks->key_snapshot = [this]() -> Result<VaultKey> {
      // An empty key stands for a locked vault: the service gets this error in place of a key.
      if (!key) return fail(std::string(kVaultLocked));
      return *key;
    };
    register_registry_commands(d);
  }

  // A command and the background pushes it queued. Inside a push, call d.call_sync directly.
  // Pushes still queued run while what their hooks reach is alive.
  ~Registry() {
    if (state.registry) state.registry->settle_pushes();
  }
  CommandReply call(std::string_view name, Json args = Json::object()) {
    auto reply = d.call_sync(name, std::move(args));
    // With the queue drained, row states and recorded pushes are final when the test looks at
    // them. From inside a push this would wait for the very push that is running.
    state.registry->settle_pushes();
    return reply;
  }
  DatabaseService& db() { return *state.db; }
  void activate_coverage() {
    // Coverage is switched on by a file beside the database, named like it with .vault-coverage
    // added. The service already exists when this is written, so the change takes effect without
    // building a new one.
    ASSERT_TRUE(private_file::write(db().path() + ".vault-coverage",
                                    R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})"));
  }
  // Empty when there is no such row. The tests below see 0 for a synced row, 1 for a stored change
  // that waits to be sent and 2 for a delete that waits.
  std::optional<std::int64_t> status(const std::string& id) { return db().get_host_sync_status(id); }
};

// A complete host in the page's form, with camelCase names. Tests start from it and change a few
// members, so what they vary stands out.
Json host(const std::string& id, const std::string& label = "Box") {
  return Json{{"id", id},
              {"label", label},
              {"address", "10.1.2.3"},
              {"port", 22},
              {"createdAt", 1},
              {"updatedAt", 1000},
              {"sshConfig", {{"port", 22}, {"username", "root"}, {"password", "pw"}}}};
}

// Used in failure messages, where dereferencing a failed reply would be wrong; it gives the
// error's text instead.
std::string text_of(const CommandReply& r) { return r ? r->dump() : "error: " + r.error().dump(); }

TEST(RegistryCommands, ArgumentsAreRefusedBeforeTheBodyRuns) {
  Registry r;
  EXPECT_EQ(r.call("hosts_create", {{"host", Json::object()}}).error(),
            "invalid args `host` for command `hosts_create`: missing field `id`");
  EXPECT_EQ(r.call("groups_create", {{"group", {{"id", 5}}}}).error(),
            "invalid args `group` for command `groups_create`: invalid type: integer `5`, expected a string");
  // No row and no push: the refusals came before the bodies had any effect.
  EXPECT_TRUE(r.db().get_all_hosts()->empty());
  EXPECT_TRUE(r.pushed.empty());
}

TEST(RegistryCommands, HostLifecycleWithPushSuccess) {
  Registry r;
  ASSERT_TRUE(r.call("hosts_create", {{"host", host("h1")}})) << text_of(r.call("hosts_get_all"));
  EXPECT_EQ(r.status("h1"), 0);  // pushed and acknowledged
  ASSERT_EQ(r.pushed.size(), 1u);
  EXPECT_TRUE(r.pushed[0].find(R"("action":"upsert")") != std::string::npos) << r.pushed[0];

  auto list = *r.call("hosts_get_all");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["label"], "Box");
  EXPECT_EQ(list[0]["credentialsLocked"], false);
  EXPECT_TRUE(list[0].contains("commandBodies"));
  EXPECT_EQ(list[0]["syncStatus"], 0);

  auto renamed = host("h1", "Renamed");
  renamed["updatedAt"] = 2000;
  // The id argument and the id inside the record must agree. The mismatch is refused, and the push
  // count stays at one.
  EXPECT_EQ(r.call("hosts_update", {{"id", "other"}, {"host", renamed}}).error(), "Host ID mismatch");
  EXPECT_EQ(r.pushed.size(), 1u);
  ASSERT_TRUE(r.call("hosts_update", {{"id", "h1"}, {"host", renamed}}));
  EXPECT_EQ(r.status("h1"), 0);
  EXPECT_EQ((*r.call("hosts_get_all"))[0]["label"], "Renamed");

  ASSERT_TRUE(r.call("hosts_delete", {{"id", "h1"}}));
  EXPECT_FALSE(r.status("h1"));  // acknowledged delete removes the row
  // Three pushes in all: the create, the good update and the delete. The mismatched update added
  // none.
  EXPECT_EQ(r.pushed.size(), 3u);
  EXPECT_TRUE(r.call("hosts_get_all")->empty());
}

TEST(RegistryCommands, FailedPushLeavesRowsPendingAndStillReplies) {
  Registry r;
  r.push_ok = false;
  ASSERT_TRUE(r.call("hosts_create", {{"host", host("h1")}}));
  // The command itself succeeded although its push failed; the 1 says that the row still waits to
  // be sent.
  EXPECT_EQ(r.status("h1"), 1);
  ASSERT_TRUE(r.call("hosts_delete", {{"id", "h1"}}));
  // An unacknowledged delete keeps the row, marked 2, so that the deletion can still be sent. The
  // pending list below counts it.
  EXPECT_EQ(r.status("h1"), 2);
  EXPECT_EQ(r.db().get_pending_hosts()->size(), 1u);
  // No sync engine at all: the same.
  r.hooks->push = nullptr;
  ASSERT_TRUE(r.call("hosts_create", {{"host", host("h2")}}));
  EXPECT_EQ(r.status("h2"), 1);
}

TEST(RegistryCommands, EditDuringPushStaysPending) {
  Registry r;
  r.during_push = [&] {
    r.during_push = nullptr;
    auto edited = host("h1", "Edited meanwhile");
    ASSERT_TRUE(r.d.call_sync("hosts_update", {{"id", "h1"}, {"host", edited}}));
  };
  r.push_ok = true;
  ASSERT_TRUE(r.call("hosts_create", {{"host", host("h1")}}));
  // The create's acknowledgement compares content: the edit made during its push is kept
  // pending, until its own push (queued behind it) settles it.
  auto rows = *r.db().get_all_hosts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "Edited meanwhile");
  EXPECT_EQ(rows[0].sync_status, 0);

  // Now an edit whose own push fails lands while the first push is in flight.
  r.hooks->push = [&](std::vector<wire::SyncAction> actions, std::string) -> Status {
    // One function serves both pushes and tells them apart by the label in the action text. The
    // push with `First edit` starts the second update and succeeds; the push with `Second edit`
    // fails.
    const bool second = wire::to_text(actions.at(0)).find("Second edit") != std::string::npos;
    if (!second) {
      EXPECT_TRUE(r.d.call_sync("hosts_update", {{"id", "h1"}, {"host", host("h1", "Second edit")}}));
    }
    return second ? fail("HTTP 503") : ok();
  };
  ASSERT_TRUE(r.call("hosts_update", {{"id", "h1"}, {"host", host("h1", "First edit")}}));
  rows = *r.db().get_all_hosts();
  EXPECT_EQ(rows[0].label, "Second edit");
  // The first push succeeded, but for content the row no longer has, so it must not clear the
  // mark. The second one failed, so the row stays at 1.
  EXPECT_EQ(rows[0].sync_status, 1);
}

// A backend that hangs holds up nothing: the row is stored and listed as waiting before the
// push has even begun, pushes leave in the order of the edits, and each end is told.
TEST(RegistryCommands, SavingReturnsBeforeAHangingPushAndTheRowWaitsToSync) {
  Registry r;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool release = false;
  std::vector<std::string> order;
  std::vector<std::pair<std::string, bool>> settled;
  // A push stops here until the test opens the gate, which keeps the queue busy while the commands
  // below return.
  r.hooks->push = [&](std::vector<wire::SyncAction> actions, std::string) -> Status {
    std::unique_lock lk(gate_mu);
    // The wait gives up gate_mu while it sleeps, so the test can take the lock to look at order
    // and set release. The predicate also covers a notification sent before the wait began.
    gate_cv.wait(lk, [&] { return release; });
    order.push_back(wire::to_text(actions.at(0)));
    // order already holds this push, so size 1 means the first one. It reports success and the
    // next a failure, which gives settled one result of either kind.
    return order.size() == 1 ? ok() : fail("HTTP 503");
  };
  r.hooks->push_settled = [&](const std::string& op, bool pushed) {
    std::lock_guard lk(gate_mu);
    settled.emplace_back(op, pushed);
  };
  // Goes to the dispatcher directly: `call` would wait for the pushes and hang, since nothing has
  // opened the gate yet.
  ASSERT_TRUE(r.d.call_sync("hosts_create", {{"host", host("h1", "First")}}));
  ASSERT_TRUE(r.d.call_sync("hosts_update", {{"id", "h1"}, {"host", host("h1", "Second")}}));
  auto listed = *r.d.call_sync("hosts_get_all", Json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["label"], "Second");
  EXPECT_EQ(listed[0]["syncStatus"], 1);
  {
    std::lock_guard lk(gate_mu);
    // order is filled past the gate, so an empty list shows that both saves and the listing
    // returned before a push had finished.
    EXPECT_TRUE(order.empty());
    release = true;
  }
  gate_cv.notify_all();
  // Waits for the queue to drain, so that order and settled can be read below without the lock.
  r.state.registry->settle_pushes();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_NE(order[0].find("First"), std::string::npos) << order[0];
  EXPECT_NE(order[1].find("Second"), std::string::npos) << order[1];
  // The results come in the order of the pushes, under a name made of the kind of change and the
  // row's id.
  EXPECT_EQ(settled, (std::vector<std::pair<std::string, bool>>{{"host_create:h1", true}, {"host_update:h1", false}}));
  // The first push went through for a copy that is no longer the row: the row stays pending.
  EXPECT_EQ(r.status("h1"), 1);
}

TEST(RegistryCommands, ListingWhileKeylessFailsWithTheEngineText) {
  DbDir dir;
  {
    // The inner scope ends this handle's life before the same file is opened again, this time
    // without a key.
    auto db = *DatabaseService::create((dir / "data.db").string());
    ASSERT_TRUE(db->migrate_to_encrypted(dbtest::key_of(1)));
  }
  Registry r;
  // Opening the encrypted file without its key still succeeds here; the failure shows when the
  // rows are read.
  r.state.db = *DatabaseService::create((dir / "data.db").string());
  // The registry is rebuilt because the fixture's first one still holds the database it was made
  // with.
  r.state.registry = std::make_shared<RegistryService>(r.state.db, nullptr, r.state.tracker, r.hooks);
  auto reply = r.call("hosts_get_all");
  ASSERT_FALSE(reply);
  // This is SQLite's text for a file it cannot read as a database, which an encrypted file is
  // without its key. The listing passes it on instead of replying with an empty list.
  EXPECT_NE(reply.error().get<std::string>().find("file is not a database"), std::string::npos);
}

TEST(RegistryCommands, SealedCredentialsAndHiddenPlatformRows) {
  Registry r;
  r.key = VaultKey::v2("vid", *SecretBytes::random(32));
  // The password is sealed for the exact place where it will be stored: the table, the row id and
  // the path of the field.
  auto sealed_pw = *r.key->seal("s3cret", Coord::make("hosts", "h1", {"ssh_config", "password"}));
  auto j = host("h1");
  j["sshConfig"]["password"] = sealed_pw;
  j["vaultProtected"] = true;
  ASSERT_TRUE(r.call("hosts_create", {{"host", j}}));
  // Written straight to the database, since the create command refuses platform hosts, as the end
  // of the test shows. The listing below still holds one host, so p1 is stored but hidden.
  ASSERT_TRUE(r.db().upsert_host_from_wire(host_to_wire(*json::decode<Host>([] {
    auto p = host("p1");
    p["extra"] = {{"host_type", "kestrune-platform"}};
    return p;
  }()))));

  auto open = *r.call("hosts_get_all");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["sshConfig"]["password"], "s3cret");
  EXPECT_EQ(open[0]["credentialsLocked"], false);

  // Without a key the listing still succeeds: the password is shown as the sealed text that was
  // stored, and credentialsLocked turns true.
  r.key.reset();
  auto locked = *r.call("hosts_get_all");
  EXPECT_EQ(locked[0]["sshConfig"]["password"], sealed_pw);
  EXPECT_EQ(locked[0]["credentialsLocked"], true);

  auto platform = host("p2");
  platform["hostType"] = "kestrune-platform";
  EXPECT_EQ(r.call("hosts_create", {{"host", platform}}).error(), std::string(kPlatformHostRefused));
  // No status means no row, so the refusal came before anything was stored.
  EXPECT_FALSE(r.status("p2"));
}

TEST(RegistryCommands, CoverageSealsCommandsAndNeedsTheVault) {
  Registry r;
  r.activate_coverage();
  auto j = host("h1");
  j["startupCommand"] = "htop";
  // With coverage active a command has to be sealed before it is stored. A locked vault therefore
  // refuses the whole host, and the next check finds no row.
  EXPECT_EQ(r.call("hosts_create", {{"host", j}}).error(), "Vault is locked");
  EXPECT_FALSE(r.status("h1"));

  r.key = VaultKey::v2("vid", *SecretBytes::random(32));
  ASSERT_TRUE(r.call("hosts_create", {{"host", j}}));
  // Reads the row itself, because the listing shows the opened command and would not reveal
  // whether the stored one is sealed.
  auto stored = *r.db().get_all_hosts();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].startup_command);
  EXPECT_TRUE(stored[0].startup_command->starts_with("vault:v2:"));
  EXPECT_NE(r.pushed.back().find("vault:v2:"), std::string::npos);  // the pushed record is sealed too
  auto shown = *r.call("hosts_get_all");
  EXPECT_EQ(shown[0]["startupCommand"], "htop");
  // The bodies are keyed by the JSON text of the field's path, here an array with the single step
  // startup_command.
  EXPECT_EQ(shown[0]["commandBodies"][R"(["startup_command"])"]["state"], "Opened");

  // An edit that leaves the shown command as it was keeps the stored value byte for byte.
  auto edit = shown[0];
  edit["label"] = "New label";
  ASSERT_TRUE(r.call("hosts_update", {{"id", "h1"}, {"host", edit}}));
  EXPECT_EQ((*r.db().get_all_hosts())[0].startup_command, stored[0].startup_command);

  auto fresh = host("h2");
  // Text that looks sealed, leading blanks aside, is refused for a new host: there is no stored
  // value that it could be standing for.
  fresh["startupCommand"] = "  vault:v2:copied";
  EXPECT_EQ(r.call("hosts_create", {{"host", fresh}}).error(), "COMMAND_BODY_UNAVAILABLE");
}

TEST(RegistryCommands, ListedHostsShowTheProjectionOfTheStoredDocument) {
  Registry r;
  r.activate_coverage();
  r.key = VaultKey::v2("vid", *SecretBytes::random(32));
  auto j = host("h1");
  // Two commands in a list inside extra, so that sealing and opening are checked for nested values
  // as well as for the startup command.
  j["extra"] = {{"theme", "dark"},
                {"startup_commands", Json::array({Json{{"id", "a"}, {"name", "top"}, {"command", "htop"}},
                                                  Json{{"id", "b"}, {"name", "disk"}, {"command", "df -h"}}})}};
  ASSERT_TRUE(r.call("hosts_create", {{"host", j}})) << "create";
  ASSERT_TRUE(r.call("hosts_create", {{"host", host("h2")}})) << "create";
  // The rows are read once and later compared with the listing by index, so the listing has to
  // keep the database's order.
  const auto stored = *r.db().get_all_hosts();
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_TRUE(stored[0].extra.at("startup_commands")[0]["command"].get<std::string>().starts_with("vault:v2:"));

  // Unlocked and locked, each listed host is its display document with the command values,
  // `extra` and the command bodies taken from the projection of the whole stored document.
  for (bool unlocked : {true, false}) {
    SCOPED_TRACE(unlocked ? "unlocked" : "locked");
    // Kept aside so that the locked round can drop the key and the end of the loop can put it
    // back.
    std::optional<VaultKey> key = r.key;
    if (!unlocked) r.key.reset();
    auto listed = r.call("hosts_get_all");
    ASSERT_TRUE(listed) << text_of(listed);
    ASSERT_EQ(listed->size(), 2u);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // A null key asks for the projection that a locked vault gives.
      auto projected = *cc::project("hosts", host_document(stored[i]), unlocked ? &*key : nullptr);
      // The expected host starts as the stored row's display document; then the three members that
      // the projection decides are replaced.
      Json want = to_document(stored[i]);
      // A host without a startup command, such as h2, must list the member as null and not leave
      // it out.
      want["startupCommand"] = projected.contains("startup_command") ? projected["startup_command"] : Json(nullptr);
      want["extra"] = projected["extra"];
      want["commandBodies"] = projected["commandBodies"];
      EXPECT_EQ((*listed)[i], want) << (*listed)[i].dump();
    }
    // Checks fixed values too, so the test does not rest on comparing one computation with
    // another: the second command reads `df -h` when unlocked and the unavailable marker when
    // locked.
    EXPECT_EQ((*listed)[0]["extra"]["startup_commands"][1]["command"], unlocked ? "df -h" : cc::kUnavailable);
    r.key = key;
  }
}

TEST(RegistryCommands, GroupsIdentitiesAndSnippets) {
  Registry r;
  Json g = {{"id", "g1"}, {"label", "Servers"}, {"createdAt", 1}, {"updatedAt", 2}};
  ASSERT_TRUE(r.call("groups_create", {{"group", g}}));
  EXPECT_EQ(*r.call("groups_get_all"), Json::parse(R"([{"id":"g1","label":"Servers","parentId":null,"color":null,
    "icon":null,"createdAt":1,"updatedAt":2}])"));
  // Pushed and acknowledged: the coverage entry of the group is gone again.
  EXPECT_TRUE(r.db().coverage_pending_entities()->empty());

  // The fixture has no key here, so a password that looks sealed is stored and listed as it
  // stands.
  Json i = {{"id", "i1"},     {"label", "Me"}, {"username", "me"}, {"password", "vault:v2:kept"},
            {"createdAt", 1}, {"updatedAt", 2}};
  ASSERT_TRUE(r.call("identities_create", {{"identity", i}}));
  EXPECT_EQ((*r.call("identities_get_all"))[0]["password"], "vault:v2:kept");

  // Links a host to both records, to see further down that edits keep the links and deletes clear
  // them.
  auto hj = host("h1");
  hj["groupId"] = "g1";
  hj["identityId"] = "i1";
  ASSERT_TRUE(r.call("hosts_create", {{"host", hj}}));

  // Saving under a stored id edits the record in place: same id, same creation time, and the
  // host still in the group and on the identity. Each edit pushes the upsert a create pushes.
  r.pushed.clear();
  g["label"] = "Prod servers";
  g["parentId"] = "g0";
  // This new creation time must be ignored: the listing below still gives 1, while updatedAt
  // follows the edit to 3.
  g["createdAt"] = 50;
  g["updatedAt"] = 3;
  ASSERT_TRUE(r.call("groups_create", {{"group", g}}));
  i["username"] = "deploy";
  i["updatedAt"] = 3;
  ASSERT_TRUE(r.call("identities_create", {{"identity", i}}));
  EXPECT_EQ(*r.call("groups_get_all"), Json::parse(R"([{"id":"g1","label":"Prod servers","parentId":"g0",
    "color":null,"icon":null,"createdAt":1,"updatedAt":3}])"));
  auto ids = *r.call("identities_get_all");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0]["username"], "deploy");
  EXPECT_EQ(ids[0]["password"], "vault:v2:kept");
  EXPECT_EQ(ids[0]["createdAt"], 1);
  auto kept = (*r.db().get_all_hosts())[0];
  EXPECT_EQ(kept.group_id, "g1");
  EXPECT_EQ(kept.identity_id, "i1");
  ASSERT_EQ(r.pushed.size(), 2u);
  // The pushed form is not the page's: its names are in snake_case, the absent color and icon are
  // empty strings, and there is no creation time.
  EXPECT_EQ(Json::parse(r.pushed[0]), Json::parse(R"({"action":"upsert","type":"group","data":{"id":"g1",
    "label":"Prod servers","parent_id":"g0","color":"","icon":"","updated_at":3}})"))
      << r.pushed[0];
  EXPECT_EQ(Json::parse(r.pushed[1])["data"]["username"], "deploy") << r.pushed[1];
  EXPECT_TRUE(r.db().coverage_pending_entities()->empty());

  // An edit the database refuses is said, stores nothing and pushes nothing.
  ASSERT_TRUE(dbtest::exec(r.db(), "CREATE TRIGGER no_edit BEFORE UPDATE ON groups BEGIN "
                                   "SELECT RAISE(ABORT, 'edits refused here'); END"));
  r.pushed.clear();
  g["label"] = "Never stored";
  // The trigger aborts the UPDATE, and its own words must appear in the error that the page gets.
  auto refused = r.call("groups_create", {{"group", g}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().get<std::string>().find("edits refused here"), std::string::npos) << refused.error();
  EXPECT_TRUE(r.pushed.empty());
  EXPECT_EQ((*r.call("groups_get_all"))[0]["label"], "Prod servers");
  ASSERT_TRUE(dbtest::exec(r.db(), "DROP TRIGGER no_edit"));

  ASSERT_TRUE(r.call("groups_delete", {{"id", "g1"}}));
  ASSERT_TRUE(r.call("identities_delete", {{"id", "i1"}}));
  // The host outlives both deletes and loses nothing but the two links.
  auto h = (*r.db().get_all_hosts())[0];
  EXPECT_FALSE(h.group_id);
  EXPECT_FALSE(h.identity_id);

  Json s = {{"id", "s1"}, {"label", "Disk"}, {"command", "df -h"}, {"createdAt", 1}, {"updatedAt", 2}};
  ASSERT_TRUE(r.call("snippets_create", {{"snippet", s}}));
  // The second create uses the same id and replaces the command, so the list below still has one
  // snippet.
  s["command"] = "df -hT";
  ASSERT_TRUE(r.call("snippets_create", {{"snippet", s}}));
  auto snippets = *r.call("snippets_get_all");
  ASSERT_EQ(snippets.size(), 1u);
  EXPECT_EQ(snippets[0]["command"], "df -hT");
  EXPECT_TRUE(r.db().coverage_pending_snippets()->empty());
  // After the push nothing waits for this snippet, while its snapshot is still there.
  EXPECT_TRUE(*r.db().coverage_snapshot("snippets", "s1"));
  ASSERT_TRUE(r.call("snippets_delete", {{"id", "s1"}}));
  EXPECT_TRUE(r.call("snippets_get_all")->empty());

  // A leading tab does not hide the sealed prefix, and s2 has no stored command that the text
  // could match.
  Json sealed_new = {{"id", "s2"}, {"label", "X"}, {"command", "\tvault:v2:abc"}, {"createdAt", 1}, {"updatedAt", 2}};
  EXPECT_EQ(r.call("snippets_create", {{"snippet", sealed_new}}).error(), "COMMAND_BODY_UNAVAILABLE");
}

// The page reads these texts as they are: members in declaration order, the stored tags and
// extra copied byte for byte when the strict reader takes them, and read as a tree otherwise.
TEST(RegistryCommands, ListingsReachThePageAsTextInDeclarationOrder) {
  Registry r;
  ASSERT_TRUE(
      r.call("groups_create",
             {{"group", {{"id", "g1"}, {"label", "Servers"}, {"color", "red"}, {"createdAt", 1}, {"updatedAt", 2}}}}));
  // The rows go in by SQL so that the exact stored text of tags and extra is known, down to its
  // blanks and the order of its keys.
  auto inserted = r.db().with_conn([](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(
        c,
        "INSERT INTO hosts(id,label,address,port,group_id,ssh_username,ssh_password,ssh_keepalive,tags,notes,"
        "created_at,updated_at,startup_command,os,sync_status,extra,host_type) "
        "VALUES(?1,?2,'10.0.0.1',2222,?3,'root',?4,?5,?6,NULL,5,6,?7,'linux',?8,?9,?10)"));
    struct Row {
      const char* id;
      const char* label;
      std::optional<std::string> group, password;
      std::optional<std::int64_t> keepalive;
      std::optional<std::string> tags, command;
      std::int64_t status;
      std::optional<std::string> extra, type;
    };
    // h1 checks escaping in the label, keeps the blank in its tags and has its extra sorted, with
    // 1.50 read as 1.5. h2 holds a number among its tags and the same key twice in extra; these
    // are listed as [] and {}. h3 is hidden because its extra names the platform type, although
    // its type column says ssh.
    const Row rows[] = {
        {"h1", "Web \"1\"\n", "g1", "pw", 30, R"(["prod", "web"])", "uptime", 0, R"({"z":1,"a":{"n":1.50}})",
         "ssh"},
        {"h2", "Bad", std::nullopt, std::nullopt, std::nullopt, R"(["a",1])", std::nullopt, 1, R"({"b":1,"b":2})",
         "kestrune-mesh"},
        {"h3", "Hidden", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0,
         R"({"host_type":"kestrune-platform"})", "ssh"},
    };
    for (const auto& row : rows) {
      // Readies the one prepared statement for its next run. SQLite keeps bound values across a
      // reset, so all ten parameters are bound again, nulls included, and nothing carries over
      // from the row before.
      st.reset();
      st.bind(1, row.id).bind(2, row.label).bind(3, row.group).bind(4, row.password).bind(5, row.keepalive);
      st.bind(6, row.tags).bind(7, row.command).bind(8, row.status).bind(9, row.extra).bind(10, row.type);
      TRY(st.run());
    }
    return ok();
  });
  ASSERT_TRUE(inserted) << inserted.error().message;
  // Host documents come out with their keys sorted (extra's too); the listing's commandBodies
  // takes its sorted place among them.
  EXPECT_EQ(testing::reply_text_of(r.d, "hosts_get_all"),
            R"([{"address":"10.0.0.1",)"
            R"("commandBodies":{"[\"startup_command\"]":{"raw":"uptime","state":"Plaintext","plaintext":"uptime"}},)"
            R"("createdAt":5,"credentialsLocked":false,"extra":{"a":{"n":1.5},"z":1},"groupId":"g1",)"
            R"("hostType":"ssh","id":"h1","identityId":null,"label":"Web \"1\"\n","notes":null,"os":"linux",)"
            R"("port":2222,"sshConfig":{"keepaliveInterval":30,"passphrase":null,"password":"pw","port":2222,)"
            R"("privateKey":null,"username":"root"},"startupCommand":"uptime","startupSnippetId":null,)"
            R"("syncStatus":0,"tags":["prod", "web"],"updatedAt":6,"vaultProtected":false},)"
            R"({"address":"10.0.0.1","commandBodies":{},"createdAt":5,"credentialsLocked":false,"extra":{},)"
            R"("groupId":null,"hostType":"kestrune-mesh","id":"h2","identityId":null,"label":"Bad","notes":null,)"
            R"("os":"linux","port":2222,"sshConfig":{"keepaliveInterval":null,"passphrase":null,"password":null,)"
            R"("port":2222,"privateKey":null,"username":"root"},"startupCommand":null,"startupSnippetId":null,)"
            R"("syncStatus":1,"tags":[],"updatedAt":6,"vaultProtected":false}])");

  // Groups keep their declared order, with id first, unlike the sorted host documents above.
  EXPECT_EQ(testing::reply_text_of(r.d, "groups_get_all"),
            R"([{"id":"g1","label":"Servers","parentId":null,"color":"red","icon":null,"createdAt":1,"updatedAt":2}])");
  ASSERT_TRUE(r.call("identities_create", {{"identity",
                                            {{"id", "i1"},
                                             {"label", "Me"},
                                             {"username", "me"},
                                             {"privateKey", "KEY"},
                                             {"createdAt", 1},
                                             {"updatedAt", 2}}}}));
  // The password and passphrase that were not sent appear as null, in their declared places.
  EXPECT_EQ(testing::reply_text_of(r.d, "identities_get_all"),
            R"([{"id":"i1","label":"Me","username":"me","password":null,"privateKey":"KEY","passphrase":null,)"
            R"("createdAt":1,"updatedAt":2}])");
}

// A host whose stored extra is already in the page's form is listed from the row as it stands;
// any other form is read first. Both must give the page the same bytes, hide the same rows and
// project the same commands.
TEST(RegistryCommands, StoredExtraInAnyFormListsTheSame) {
  Registry r;
  r.key = VaultKey::v2("vid", *SecretBytes::random(32));
  // Sealed for the row id `h`, which is the id that the insert below uses.
  const std::string sealed = *r.key->seal("htop", Coord::make("hosts", "h", {"startup_command"}));
  struct Case {
    std::string canonical, other;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {R"({"a":[1,"x"],"b":{"c":true,"d":"\u0001"}})", R"({ "b" : {"d":"\u0001","c":true}, "a":[1, "x"] })", "ls"},
      {R"({"host_type":"kestrune-mesh","theme":"dark"})", R"({"theme":"dark","host_type":"kestrune-mesh"})", sealed},
      {R"({"host_type":"kestrune-platform"})", R"({"host_type" :"kestrune-platform"})", std::nullopt},
      {"{\"n\":-12,\"s\":\"caf\xC3\xA9\"}", R"({"s":"caf\u00e9","n":-12})", "  vault:not-sealed"},
  };
  // Replaces the whole table with one row and returns the listing's text, so a call does not
  // depend on the calls before it.
  auto listed = [&r](const std::string& extra, const std::optional<std::string>& command) {
    auto put = r.db().with_conn([&](const db::Conn& c) -> Status {
      TRY(c.exec("DELETE FROM hosts"));
      auto st = TRY(db::Stmt::prepare(c,
                                      "INSERT INTO hosts(id,label,address,port,ssh_username,tags,created_at,"
                                      "updated_at,startup_command,sync_status,extra) "
                                      "VALUES('h','L','a',22,'u','[\"t\"]',1,2,?1,0,?2)"));
      st.bind(1, command).bind(2, extra);
      return st.run();
    });
    EXPECT_TRUE(put) << put.error().message;
    return testing::reply_text_of(r.d, "hosts_get_all");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canonical);
    const std::string fast = listed(c.canonical, c.command);
    EXPECT_EQ(fast, listed(c.other, c.command));
    // Equal texts could also mean that both forms show the row, so the platform case must also
    // give an empty list.
    if (c.canonical.find("kestrune-platform") != std::string::npos) {
      EXPECT_EQ(fast, "[]");
    }
  }
  // Fixes the whole text for the sealed case. startupCommand is opened while the body keeps the
  // sealed text as raw, and hostType says ssh although extra names the mesh type, so extra does
  // not decide that member.
  EXPECT_EQ(listed(cases[1].canonical, sealed),
            R"([{"address":"a","commandBodies":{"[\"startup_command\"]":{"raw":")" + sealed +
                R"(","state":"Opened","plaintext":"htop"}},"createdAt":1,"credentialsLocked":false,)"
                R"("extra":{"host_type":"kestrune-mesh","theme":"dark"},"groupId":null,"hostType":"ssh","id":"h",)"
                R"("identityId":null,"label":"L","notes":null,"os":null,"port":22,"sshConfig":{"keepaliveInterval":null,)"
                R"("passphrase":null,"password":null,"port":22,"privateKey":null,"username":"u"},)"
                R"("startupCommand":"htop","startupSnippetId":null,"syncStatus":0,"tags":["t"],"updatedAt":2,)"
                R"("vaultProtected":false}])");
  // With the key gone the same row still lists, but its body turns to Locked with null for
  // plaintext, and startupCommand shows the marker instead of the sealed text.
  r.key.reset();
  EXPECT_NE(listed(cases[1].canonical, sealed).find(R"("state":"Locked","plaintext":null}},)"), std::string::npos);
  EXPECT_NE(listed(cases[1].canonical, sealed).find(R"("startupCommand":"vault:unavailable")"), std::string::npos);
  // A stored command list takes the projection's path whatever the form.
  const std::string list = R"({"startup_commands":[{"command":"df","id":"a","name":"d"}]})";
  // The key is again a path: extra, then startup_commands, then index 0, then command.
  EXPECT_NE(listed(list, std::nullopt).find(R"("commandBodies":{"[\"extra\",\"startup_commands\",0,\"command\"]")"),
            std::string::npos);
}

TEST(RegistryCommands, SnippetsUnderCoverage) {
  Registry r;
  r.activate_coverage();
  Json s = {{"id", "s1"}, {"label", "Disk"}, {"command", "df -h"}, {"createdAt", 1}, {"updatedAt", 2}};
  // With the vault locked a snippet is refused with this code, whereas a host with a command gets
  // `Vault is locked`.
  EXPECT_EQ(r.call("snippets_create", {{"snippet", s}}).error(), "COMMAND_BODY_UNAVAILABLE");
  r.key = VaultKey::v2("vid", *SecretBytes::random(32));
  ASSERT_TRUE(r.call("snippets_create", {{"snippet", s}}));
  // Looks at the stored row, since the listing below shows the command opened.
  EXPECT_TRUE((*r.db().get_all_snippets())[0].command.starts_with("vault:v2:"));
  auto shown = *r.call("snippets_get_all");
  EXPECT_EQ(shown[0]["command"], "df -h");
  r.key.reset();
  // Listing with a locked vault does not fail: the marker takes the place of the command.
  EXPECT_EQ((*r.call("snippets_get_all"))[0]["command"], "vault:unavailable");
}

TEST(RegistryCommands, PushCarriesTheCookieAndSettlesOnlyWhatItPushed) {
  Registry r;
  ASSERT_TRUE(r.call("groups_create", {{"group", {{"id", "g0"}, {"label", "G"}, {"createdAt", 1}, {"updatedAt", 1}}}}));
  // Set after the first push, so the recorded cookies show both situations: an empty text first,
  // then this value.
  r.hooks->build_cookie_header = [] { return std::optional<std::string>("sid=abc"); };
  ASSERT_TRUE(r.call("groups_delete", {{"id", "g0"}}));
  EXPECT_EQ(r.cookies, (std::vector<std::string>{"", "sid=abc"}));  // nobody signed in: still pushed

  // A group or identity change whose queue entry cannot be stored is not saved at all: the
  // save says why, the row stays as it was and nothing is pushed. Saved without it, the change
  // would never be sent and the next pull would take it back.
  Json i = {{"id", "i1"}, {"label", "Old"}, {"username", "me"}, {"createdAt", 1}, {"updatedAt", 2}};
  ASSERT_TRUE(r.call("identities_create", {{"identity", i}}));
  ASSERT_TRUE(
      r.call("groups_create", {{"group", {{"id", "g1"}, {"label", "Old"}, {"createdAt", 1}, {"updatedAt", 1}}}}));
  // A queue entry may be new or may replace an earlier one, so both INSERT and UPDATE are blocked.
  // The pattern matches the keys of queue entries alone, so other settings can still be written.
  for (const char* op : {"INSERT", "UPDATE"})
    ASSERT_TRUE(
        dbtest::exec(r.db(), fmt::format("CREATE TRIGGER no_queue_{0} BEFORE {0} ON settings WHEN NEW.key GLOB "
                                         "'coverage_entity_pending:*' BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                                         op)));
  // The setup above pushed too, so the check after the loop compares with this count and not with
  // zero.
  const auto pushes = r.pushed.size();
  i["label"] = "New";
  const std::vector<std::tuple<std::string, Json, std::string>> refused = {
      {"identities_create",
       {{"identity", i}},
       "Identity not saved: the change could not be queued for sync (disk full)"},
      {"identities_delete",
       {{"id", "i1"}},
       "Identity deletion not saved: the change could not be queued for sync (disk full)"},
      {"groups_create",
       {{"group", {{"id", "g1"}, {"label", "New"}, {"createdAt", 1}, {"updatedAt", 2}}}},
       "Group not saved: the change could not be queued for sync (disk full)"},
      {"groups_delete",
       {{"id", "g1"}},
       "Group deletion not saved: the change could not be queued for sync (disk full)"},
  };
  // The four commands run one after another on the same two rows, which works because a refused
  // one leaves both as they were.
  for (const auto& [name, args, text] : refused) {
    auto reply = r.call(name, args);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), text);
    // The rows are read back after each refusal. A missing row or the label `New` would mean that
    // the record was saved without its queue entry.
    const auto identities = *r.db().get_all_identities();
    ASSERT_EQ(identities.size(), 1u) << name;
    EXPECT_EQ(identities[0].label, "Old");
    const auto groups = *r.db().get_all_groups();
    ASSERT_EQ(groups.size(), 1u) << name;
    EXPECT_EQ(groups[0].label, "Old");
  }
  EXPECT_EQ(r.pushed.size(), pushes);
  for (const char* op : {"INSERT", "UPDATE"})
    ASSERT_TRUE(dbtest::exec(r.db(), fmt::format("DROP TRIGGER no_queue_{}", op)));

  // A pushed host delete settles only a pending delete of that id, not a pending upsert.
  ASSERT_TRUE(r.db().create_host(*json::decode<Host>(host("h1"))));
  // The last argument marks this push as a delete. Its acknowledgement finds a pending upsert
  // under that id, not a pending delete, and must leave the row there with status 1.
  r.state.registry->push_action(wire::SyncAction::remove(wire::EntityType::Host, "h1"), "host_delete:h1", "h1", true);
  r.state.registry->settle_pushes();
  EXPECT_EQ(r.status("h1"), 1);
  // This push carries the same content as the stored row, so its acknowledgement settles the row
  // and the status falls to 0.
  r.state.registry->push_action(wire::SyncAction::upsert(host_to_wire(*json::decode<Host>(host("h1")))),
                                "host_update:h1", "h1", false);
  r.state.registry->settle_pushes();
  EXPECT_EQ(r.status("h1"), 0);
}

// A mesh device record admits its key to the mesh SSH server: the page can neither create one
// nor change what admits (type, key, owner, platform opt-out); it may still rename it.
TEST(RegistryCommands, PageCallsCannotWriteMeshAdmission) {
  Registry r;
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOaL4cVmKXtDfDUo3rIrDjNrwMR4mA7NIuDR0OOb+hUW dev";
  auto mesh = host("mesh-1", "Laptop");
  mesh["hostType"] = "kestrune-mesh";
  mesh["extra"] = {{"host_type", "kestrune-mesh"}, {"mesh_pubkey", key}, {"mesh_owner_tolven", "u1"}};
  ASSERT_TRUE(r.db().upsert_host_from_wire(host_to_wire(*json::decode<Host>(mesh))));  // as the sync engine does
  // Gives the admitted devices of owner u1 as id and key together, so one comparison shows an
  // added device as well as a changed key.
  auto admitted = [&] {
    std::vector<std::string> keys;
    auto rows = r.db().get_mesh_pubkey_rows("u1");
    for (const auto& d : rows->devices) keys.push_back(d.host_id + " " + d.pubkey);
    return keys;
  };
  ASSERT_EQ(admitted(), std::vector<std::string>{"mesh-1 " + key});

  const std::string refused = "Mesh device records are written only by the mesh service";
  const std::string intruder = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH0ZsVd1d5kR2cB0xKxN0m0Y7s0wWkq7oF0bqTAnSbOC evil";
  auto typed = host("mesh-2");
  typed["hostType"] = "kestrune-mesh";
  typed["extra"] = {{"mesh_pubkey", intruder}, {"mesh_owner_tolven", "u1"}};
  auto in_extra = host("mesh-3");
  in_extra["extra"] = {{"host_type", "kestrune-mesh"}, {"mesh_pubkey", intruder}, {"mesh_owner_tolven", "u1"}};
  // The mesh type can come in two places, as hostType or as host_type inside extra. Both must be
  // refused, and neither may leave a row behind.
  for (const auto& h : {typed, in_extra}) {
    EXPECT_EQ(r.call("hosts_create", {{"host", h}}).error(), refused) << h.dump();
    EXPECT_FALSE(r.status(h["id"].get<std::string>()));
  }
  ASSERT_TRUE(r.call("hosts_create", {{"host", host("plain")}}));
  // A plain host that is already stored cannot be turned into a mesh device by an update either;
  // the refusal has the same words.
  auto turned = in_extra;
  turned["id"] = "plain";
  EXPECT_EQ(r.call("hosts_update", {{"id", "plain"}, {"host", turned}}).error(), refused);

  // One edit mixes what the page may change, the label and a note, with what it may not: type, key
  // and opt-out. The update succeeds all the same, so the test then checks member by member that
  // the first two were taken and the others kept from the stored row or dropped.
  auto edit = mesh;
  edit["label"] = "Work laptop";
  edit["hostType"] = "ssh";
  edit["extra"] = {
      {"mesh_pubkey", intruder}, {"mesh_owner_tolven", "u1"}, {"platform_opt_out", true}, {"note", "mine"}};
  ASSERT_TRUE(r.call("hosts_update", {{"id", "mesh-1"}, {"host", edit}}));
  EXPECT_EQ(admitted(), std::vector<std::string>{"mesh-1 " + key});
  EXPECT_EQ(r.db().get_host_label("mesh-1"), "Work laptop");
  EXPECT_EQ(r.db().get_host_type("mesh-1"), "kestrune-mesh");
  auto extra = r.db().get_host_extra("mesh-1");
  EXPECT_EQ(extra["note"], "mine");
  EXPECT_FALSE(extra.contains("platform_opt_out"));
}

// Renaming this device's own mesh row renames what the device publishes; another device's row,
// or a plain host, leaves the name alone.
TEST(RegistryCommands, RenamingThisDevicesMeshRowRenamesItsPublishedName) {
  Registry r;
  r.state.paths = std::make_shared<AppPaths>(r.dir.path());
  // Made over the same paths as the state directory below, so the service and the test work on the
  // same label.
  r.state.mesh = MeshService::new_with_deps(r.state.paths, nullptr, nullptr);
  const auto dir = r.state.paths->mesh_state_dir();
  // Creates this device's own id in the state directory. The row stored under that id is the one
  // whose rename has to reach the published label.
  auto own = mesh_ssh::ensure_host_id(dir);
  ASSERT_TRUE(own);
  // Starts from a known label, so that an unwanted rename can be told from none.
  mesh_ssh::write_display_label(dir, "Desk");
  // Stores a mesh row through the database, because hosts_create refuses the type, and returns its
  // page form for the test to edit and send back.
  auto row = [&](const std::string& id, const std::string& key) {
    auto m = host(id, "Desk");
    m["hostType"] = "kestrune-mesh";
    m["extra"] = {{"host_type", "kestrune-mesh"}, {"mesh_pubkey", key}, {"mesh_owner_tolven", "u1"}};
    EXPECT_TRUE(r.db().upsert_host_from_wire(host_to_wire(*json::decode<Host>(m))));
    return m;
  };
  auto self = row(*own, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOaL4cVmKXtDfDUo3rIrDjNrwMR4mA7NIuDR0OOb+hUW self");
  auto other = row("mesh-other", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH0ZsVd1d5kR2cB0xKxN0m0Y7s0wWkq7oF0bqTAnSbOC o");
  ASSERT_TRUE(r.call("hosts_create", {{"host", host("plain")}}));
  // Reads the label from the state directory again at each call, so it shows what an update has
  // just written there.
  auto label = [&] { return mesh_ssh::read_display_label(dir).label; };

  // This rename is a valid one of a mesh row, so the type check alone lets it through; it is the
  // id that must keep the device's label as it was.
  other["label"] = "Other laptop";
  ASSERT_TRUE(r.call("hosts_update", {{"id", "mesh-other"}, {"host", other}}));
  EXPECT_EQ(label(), "Desk");
  ASSERT_TRUE(r.call("hosts_update", {{"id", "plain"}, {"host", host("plain", "Plain box")}}));
  EXPECT_EQ(label(), "Desk");
  // The page's copy may not carry the mesh type; the saved row does.
  self["label"] = "Work desk";
  self["hostType"] = "ssh";
  self["extra"] = Json::object();
  ASSERT_TRUE(r.call("hosts_update", {{"id", *own}, {"host", self}}));
  EXPECT_EQ(label(), "Work desk");
  EXPECT_EQ(r.db().get_host_label(*own), "Work desk");
  // A refused update renames nothing.
  self["label"] = "Never";
  // The id names one row and the record another, so the update fails and the label is not touched.
  EXPECT_EQ(r.call("hosts_update", {{"id", "mesh-other"}, {"host", self}}).error(), "Host ID mismatch");
  EXPECT_EQ(label(), "Work desk");
}

TEST(RegistryCommands, PurgeOfInvalidMeshRows) {
  Registry r;
  // Both ids begin with mesh-, but the hosts carry no mesh members in extra, and the purge counts
  // both as invalid.
  for (auto id : {"mesh-a", "mesh-b"}) {
    auto w = host_to_wire(*json::decode<Host>(host(id)));
    ASSERT_TRUE(r.db().upsert_host_from_wire(w));
  }
  auto count = r.call("hosts_purge_invalid_mesh_rows");
  EXPECT_EQ(*count, 2);
  EXPECT_TRUE(r.db().get_all_hosts()->empty());
  // Nothing is left for a second purge, and the reply is a plain 0, not an error.
  EXPECT_EQ(*r.call("hosts_purge_invalid_mesh_rows"), 0);
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// What the page or an agent's tool saves is held to the bounds a pull holds every device's
// records to: a record past one is refused in words and nothing of it is stored or pushed.
// An `extra` object nested `levels` deep, its own object the first level.
Json extra_nested(std::size_t levels) {
  Json inner = 1;
  // Counting starts at 1 because the object returned below is a level itself. For 3 levels the
  // loop wraps the number in two arrays, which gives {"deep":[[1]]}.
  for (std::size_t i = 1; i < levels; ++i) inner = Json::array({std::move(inner)});
  return Json{{"deep", std::move(inner)}};
}

TEST(RegistryCommands, RecordsPastTheirBoundsAreRefusedInWords) {
  Registry r;
  // Takes the host by value, so a case changes its own copy.
  auto with = [](Json h, const std::string& key, Json v) {
    h[key] = std::move(v);
    return h;
  };
  // The text cases are one byte past their limits, such as 1025 against 1024, and the ports 0 and
  // 70000 lie on either side of 1-65535. The nested cases go one level too deep and far too deep,
  // and both must end in the same words. The errors use stored names, so startupCommand is
  // reported as startup_command.
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"hosts_create", {{"host", with(host("h1"), "label", std::string(1025, 'l'))}},
       "Host not saved: label is 1025 bytes, at most 1024"},
      {"hosts_create", {{"host", with(host("h1"), "port", 0)}}, "Host not saved: port 0 is not a port (1-65535)"},
      {"hosts_create", {{"host", with(host("h1"), "port", 70000)}},
       "Host not saved: port 70000 is not a port (1-65535)"},
      {"hosts_create", {{"host", with(host("h1"), "notes", std::string(65537, 'n'))}},
       "Host not saved: notes is 65537 bytes, at most 65536"},
      {"hosts_create", {{"host", with(host("h1"), "startupCommand", std::string(65537, 'c'))}},
       "Host not saved: startup_command is 65537 bytes, at most 65536"},
      {"hosts_create", {{"host", with(host("h1"), "id", std::string(129, 'i'))}},
       "Host not saved: id is 129 bytes, at most 128"},
      {"groups_create", {{"group", {{"id", "g"}, {"label", std::string(1025, 'g')}, {"createdAt", 1}, {"updatedAt", 1}}}},
       "Group not saved: label is 1025 bytes, at most 1024"},
      {"identities_create",
       {{"identity", {{"id", "i"}, {"label", "l"}, {"username", std::string(1025, 'u')}, {"createdAt", 1}, {"updatedAt", 1}}}},
       "Identity not saved: username is 1025 bytes, at most 1024"},
      {"hosts_create", {{"host", with(host("h1"), "extra", extra_nested(65))}},
       "Host not saved: extra is nested deeper than 64 levels"},
      {"hosts_create", {{"host", with(host("h1"), "extra", extra_nested(1000))}},
       "Host not saved: extra is nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto reply = r.call(c.command, c.args);
    ASSERT_FALSE(reply) << c.command << " " << c.error;
    EXPECT_EQ(reply.error(), c.error);
  }
  // Checked once after all the cases, so a single refused record that slipped into a table or a
  // push would show here.
  EXPECT_TRUE(r.db().get_all_hosts()->empty());
  EXPECT_TRUE(r.db().get_all_groups()->empty());
  EXPECT_TRUE(r.db().get_all_identities()->empty());
  EXPECT_TRUE(r.pushed.empty());

  // An edit is held to them too, and leaves the stored host as it was.
  ASSERT_TRUE(r.call("hosts_create", {{"host", with(host("h1"), "label", std::string(1024, 'l'))}}));
  // The label saved just above has exactly 1024 bytes and is accepted, so the limit itself is
  // still allowed; this address is one byte longer.
  auto edit = with(host("h1"), "address", std::string(1025, 'a'));
  EXPECT_EQ(r.call("hosts_update", {{"id", "h1"}, {"host", edit}}).error(),
            "Host not saved: address is 1025 bytes, at most 1024");
  EXPECT_EQ((*r.call("hosts_get_all"))[0]["address"], "10.1.2.3");
  // The one push is the create's; the refused edit sent none.
  EXPECT_EQ(r.pushed.size(), 1u);

  // Nested as deep as the bound: stored and pushed.
  ASSERT_TRUE(r.call("hosts_create", {{"host", with(host("h2"), "extra", extra_nested(64))}}));
  // The host with 64 levels adds the second push, where 65 levels were refused above.
  EXPECT_EQ(r.pushed.size(), 2u);
}

}  // namespace
}  // namespace kt
