// Registry rows of hosts, groups, identities and snippets on a real database file.
#include <gtest/gtest.h>

#include "testing/support/database_test_util.hpp"

namespace kt {
namespace {

using namespace dbtest;

// The timestamps are fixed at 100 and 200 so that a test can tell a stored creation time from one
// it passes in later. The port is set in both places to the same value, because a read-back host
// is compared as a whole.
Host make_host(const std::string& id) {
  Host h;
  h.id = id;
  h.label = "Label " + id;
  h.address = "10.0.0.1";
  h.port = 2222;
  h.ssh_config = {.port = 2222, .username = "root", .password = "pw"};
  h.created_at = 100;
  h.updated_at = 200;
  return h;
}

// Sorted, so that the comparisons don't depend on the order in which a query returns its rows.
std::vector<std::string> ids(const std::vector<Host>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DatabaseHosts, WriteAndReadBackAsStored) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  Host h = make_host("h1");
  h.tags = {"a", "b c"};
  h.notes = "note";
  h.os = "linux";
  h.startup_command = "uptime";
  // The keys are given out of order on both levels, z before a and y before x. The stored text
  // below has them sorted at each level.
  h.extra = {{"z", 1}, {"a", Json::parse(R"({"y":2,"x":1})")}};
  h.vault_protected = true;
  h.sync_status = 0;  // ignored: a created row is pending
  ASSERT_TRUE(db->create_host(h));
  // Joining the columns in SQL checks the raw stored text rather than what the reader makes of it.
  // In SQLite a NULL operand would turn the whole joined string into NULL, so this also needs all
  // four columns to be set.
  EXPECT_EQ(*column(*db, "SELECT tags || '|' || extra || '|' || sync_status || '|' || vault_protected FROM hosts"),
            std::vector<std::string>{R"(["a","b c"]|{"a":{"x":1,"y":2},"z":1}|1|1)"});
  auto all = *db->get_all_hosts();
  ASSERT_EQ(all.size(), 1u);
  // The row read back differs from the host passed in by its sync state alone: 0 went in and 1 was
  // stored.
  Host expect = h;
  expect.sync_status = 1;
  EXPECT_EQ(all[0], expect);

  // A second create under a live id is refused with the engine's own message. The orphan below
  // shows that foreign keys are enforced on this connection, which SQLite does only when it is
  // switched on.
  auto dup = db->create_host(h);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: hosts.id");
  auto orphan = make_host("h2");
  orphan.group_id = "no-such-group";
  EXPECT_EQ(db->create_host(orphan).error().message, "FOREIGN KEY constraint failed");
}

TEST(DatabaseHosts, EmptyListsAndObjectsAndUnreadableColumns) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db->create_host(make_host("h1")));
  // The two empty values are stored differently: no tags become the text [], while an empty extra
  // becomes NULL. Without coalesce that NULL would swallow the whole string.
  EXPECT_EQ(*column(*db, "SELECT tags || '|' || coalesce(extra, 'NULL') FROM hosts"),
            std::vector<std::string>{"[]|NULL"});
  // Each entry is an SQL literal, quotes included, spliced into the statement for both columns.
  // They cover a missing value, text that doesn't parse, an object where tags needs a list, and a
  // list whose elements aren't strings.
  for (auto tags : {"NULL", "'not json'", "'{\"a\":1}'", "'[1,2]'"}) {
    ASSERT_TRUE(exec(*db, std::string("UPDATE hosts SET tags = ") + tags + ", extra = " + tags));
    auto all = *db->get_all_hosts();
    ASSERT_EQ(all.size(), 1u) << tags;
    EXPECT_TRUE(all[0].tags.empty()) << tags;
    // The object literal is wrong for tags but a proper value for extra, so extra is expected to
    // be empty just for the other three.
    if (std::string(tags) != "'{\"a\":1}'") {
      EXPECT_TRUE(all[0].extra.empty()) << tags;
    }
  }
  // A row whose columns do not read is left out; the others are listed.
  ASSERT_TRUE(db->create_host(make_host("bad-created")));
  ASSERT_TRUE(db->create_host(make_host("bad-port")));
  // SQLite accepts both updates, so wrong types do reach the reader: text in a time column and a
  // fraction in a port. Each must cost its own row and not the whole list.
  ASSERT_TRUE(exec(*db,
                   "UPDATE hosts SET created_at = 'soon' WHERE id = 'bad-created';"
                   "UPDATE hosts SET port = 22.5 WHERE id = 'bad-port'"));
  EXPECT_EQ(ids(*db->get_all_hosts()), std::vector<std::string>{"h1"});
}

// The lock flag is set when any of the three secrets begins with a sealed marker. The passphrase
// alone is enough, as in the first case, where the password is plain. The near misses pin the
// match: "vault:v2" lacks the final colon, "VAULT:V2:xyz" differs in case, and " vault:v2:x"
// starts with a space.
TEST(DatabaseHosts, CredentialsLockedIsAPrefixTestOnStoredSecrets) {
  struct Case {
    std::optional<std::string> password, private_key, passphrase;
    bool locked;
  };
  const Case cases[] = {
      {"plain", std::nullopt, "vault:AES256:abc", true},  {"vault:v2:xyz", std::nullopt, std::nullopt, true},
      {"vault:v2", std::nullopt, std::nullopt, false},    {"VAULT:V2:xyz", std::nullopt, std::nullopt, false},
      {std::nullopt, " vault:v2:x", std::nullopt, false}, {std::nullopt, std::nullopt, std::nullopt, false},
  };
  DbDir dir;
  auto db = open_db(dir / "data.db");
  for (const auto& c : cases) {
    Host h = make_host("h");
    h.ssh_config.password = c.password;
    h.ssh_config.private_key = c.private_key;
    h.ssh_config.passphrase = c.passphrase;
    // On the first pass no such row exists, and the delete must still succeed. On later passes it
    // frees the id, since a create over a live row fails on the unique id.
    ASSERT_TRUE(db->hard_delete_host("h"));
    ASSERT_TRUE(db->create_host(h));
    auto all = *db->get_all_hosts();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].credentials_locked, c.locked) << c.password.value_or("-") << c.passphrase.value_or("-");
    // The secret comes back exactly as stored, sealed or not; the flag describes the value and
    // does not change it.
    EXPECT_EQ(all[0].ssh_config.password, c.password);
  }
}

// States 0, 1 and 3 are listed as hosts, and 1 and 2 as pending. State 2 is therefore a hidden row
// that still waits to be sent, and state 4 appears in neither list.
TEST(DatabaseHosts, SyncStatesDecideVisibleAndPending) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  for (int s = 0; s <= 4; ++s) {
    ASSERT_TRUE(db->create_host(make_host("s" + std::to_string(s))));
    // A created row starts as pending whatever the caller passes, so the other states have to be
    // forced through SQL.
    ASSERT_TRUE(exec(*db, fmt::format("UPDATE hosts SET sync_status = {} WHERE id = 's{}'", s, s)));
  }
  EXPECT_EQ(ids(*db->get_all_hosts()), (std::vector<std::string>{"s0", "s1", "s3"}));
  EXPECT_EQ(ids(*db->get_pending_hosts()), (std::vector<std::string>{"s1", "s2"}));

  // delete_host keeps the row and marks it 2, which hides it from the list while its state can
  // still be read.
  ASSERT_TRUE(db->delete_host("s0"));
  EXPECT_EQ(ids(*db->get_all_hosts()), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(*db->get_host_sync_status("s0"), 2);
  Host back = make_host("s0");
  back.vault_protected = true;
  back.created_at = 999;
  back.label = "renamed";
  // Updating a deleted row brings it back as pending. The update writes the label but neither the
  // creation time nor the vault flag: 999 and true are passed in, and 100 and 0 remain.
  ASSERT_TRUE(db->update_host(back));
  EXPECT_EQ(*db->get_host_sync_status("s0"), 1);
  EXPECT_EQ(*column(*db, "SELECT label || '/' || created_at || '/' || vault_protected FROM hosts WHERE id='s0'"),
            std::vector<std::string>{"renamed/100/0"});

  // An update or delete that matches no row counts as success, so callers can't use the result to
  // learn whether the host exists. Reading the sync state does report the missing row.
  EXPECT_TRUE(db->update_host(make_host("nobody")));
  EXPECT_TRUE(db->delete_host("nobody"));
  EXPECT_FALSE(db->get_host_sync_status("nobody"));
  ASSERT_TRUE(db->hard_delete_host("s0"));
  EXPECT_FALSE(db->get_host_sync_status("s0"));
}

// A host deleted here whose delete never reached the cloud (pending or quarantined) can be
// created again: the row comes back as a pending upsert with the new fields.
TEST(DatabaseHosts, CreatingAHostWhoseDeleteIsUnacknowledgedRevivesTheRow) {
  // Each state gets its own database, so the second pass doesn't start from a row the first one
  // revived.
  for (int deleted : {2, 4}) {
    DbDir dir;
    auto db = open_db(dir / "data.db");
    ASSERT_TRUE(db->create_host(make_host("h")));
    ASSERT_TRUE(exec(*db, fmt::format("UPDATE hosts SET sync_status = {} WHERE id = 'h'", deleted)));
    Host again = make_host("h");
    again.label = "again";
    again.address = "10.0.0.9";
    ASSERT_TRUE(db->create_host(again)) << deleted;
    EXPECT_EQ(*column(*db, "SELECT label || ' ' || address || ' ' || sync_status FROM hosts"),
              std::vector<std::string>{"again 10.0.0.9 1"})
        << deleted;
    EXPECT_EQ(ids(*db->get_all_hosts()), std::vector<std::string>{"h"});
    // A live row with the id still refuses a second create.
    EXPECT_EQ(db->create_host(again).error().message, "UNIQUE constraint failed: hosts.id");
  }
}

TEST(DatabaseHosts, WritersRaiseTheEditEpochButHardDeleteDoesNot) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db->create_host(make_host("h")));
  ASSERT_TRUE(db->update_host(make_host("h")));
  ASSERT_TRUE(db->delete_host("h"));
  // Create, update and delete each raise the epoch by one, and it is read as text, hence "3".
  EXPECT_EQ(*db->coverage_edit_epoch(), "3");
  ASSERT_TRUE(db->hard_delete_host("h"));
  EXPECT_EQ(*db->coverage_edit_epoch(), "3");
  // A failing statement leaves the raised epoch in place.
  auto bad = make_host("x");
  // The missing identity breaks a foreign key, so the insert fails, yet the epoch goes from 3 to
  // 4. The raise must not be undone together with the failed statement.
  bad.identity_id = "missing";
  EXPECT_FALSE(db->create_host(bad));
  EXPECT_EQ(*db->coverage_edit_epoch(), "4");
  EXPECT_EQ(*db->get_setting("coverage_fresh_pull"), "false");
}

TEST(DatabaseHosts, SingleRowReadsForTheMeshRecord) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  Host h = make_host("h");
  h.tags = {"t"};
  h.startup_command = "htop";
  h.extra = {{"mesh_pubkey", "ssh-ed25519 AAAA"}};
  ASSERT_TRUE(db->create_host(h));
  EXPECT_EQ(*db->get_host_label("h"), "Label h");
  // get_host_extra has no error to unwrap: an unknown host and an unreadable column both give an
  // empty map. The label and carry-over reads do report an unknown host.
  EXPECT_EQ(db->get_host_extra("h"), h.extra);
  auto carry = *db->get_host_carryover_fields("h");
  EXPECT_EQ(carry.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(carry.startup_command, "htop");
  EXPECT_FALSE(carry.group_id);
  EXPECT_FALSE(db->get_host_label("none"));
  EXPECT_TRUE(db->get_host_extra("none").empty());
  EXPECT_FALSE(db->get_host_carryover_fields("none"));
  // '[1]' parses as JSON but isn't an object, so this exercises the shape check and not the
  // parser.
  ASSERT_TRUE(exec(*db, "UPDATE hosts SET extra = '[1]', tags = NULL"));
  EXPECT_TRUE(db->get_host_extra("h").empty());
  EXPECT_TRUE(db->get_host_carryover_fields("h")->tags.empty());
}

TEST(DatabaseRegistry, GroupsIdentitiesAndSnippets) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // The parent names no stored group and the create still succeeds, unlike a host with an unknown
  // group_id, which is refused.
  Group g{.id = "g", .label = "G", .parent_id = "gone", .color = "#fff", .created_at = 1, .updated_at = 2};
  ASSERT_TRUE(db->create_group(g));
  Identity i{.id = "i", .label = "I", .username = "u", .password = "vault:v2:sealed", .created_at = 1, .updated_at = 2};
  ASSERT_TRUE(db->create_identity(i));
  i.label = "I2";
  // A changed creation time is passed on purpose; the stored 1 must survive the update.
  i.created_at = 50;
  ASSERT_TRUE(db->update_identity(i));
  ASSERT_TRUE(db->update_identity(Identity{.id = "nobody", .label = "x", .username = "y"}));

  Host h = make_host("h");
  h.group_id = "g";
  h.identity_id = "i";
  ASSERT_TRUE(db->create_host(h));
  // The snippet goes in through SQL so that its target list can be NULL, which the reader must
  // turn into an empty list.
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO snippets(id,label,command,created_at,updated_at,group_id,target_host_ids,sync_status) "
                   "VALUES('s','S','ls',1,2,'g',NULL,1)"));
  // Cleared here so that the check after the deletes can show that losing a group or identity
  // doesn't mark the host as pending.
  ASSERT_TRUE(exec(*db, "UPDATE hosts SET sync_status = 0"));

  auto groups = *db->get_all_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], g);
  auto identities = *db->get_all_identities();
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(identities[0].label, "I2");
  EXPECT_EQ(identities[0].created_at, 1);
  EXPECT_EQ(identities[0].password, "vault:v2:sealed");
  auto snippets = *db->get_all_snippets();
  ASSERT_EQ(snippets.size(), 1u);
  EXPECT_TRUE(snippets[0].target_hosts.empty());

  // Creating under a stored id edits the row where it is: what refers to it, its creation time,
  // its extra and its sync state stay.
  ASSERT_TRUE(exec(*db, "UPDATE groups SET extra = '{\"pinned\":true}', sync_status = 0"));
  auto edited = g;
  edited.label = "G2";
  edited.parent_id.reset();
  edited.created_at = 50;
  edited.updated_at = 3;
  ASSERT_TRUE(db->create_group(edited));
  auto again = i;
  again.username = "ops";
  // An absent password must clear the stored one; a create over an existing id is a full edit of
  // the caller's fields, not a merge.
  again.password.reset();
  again.updated_at = 3;
  ASSERT_TRUE(db->create_identity(again));
  // 50 was passed to the create, but the stored time stays 1, so the expected value is set back
  // before the whole group is compared.
  edited.created_at = 1;
  EXPECT_EQ(*db->get_all_groups(), std::vector<Group>{edited});
  identities = *db->get_all_identities();
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(identities[0].username, "ops");
  EXPECT_FALSE(identities[0].password);
  EXPECT_EQ(identities[0].created_at, 1);
  // These links prove that the rows were edited in place. Deleting and reinserting them would have
  // fired the foreign keys and cleared both ids.
  auto linked = *db->get_all_hosts();
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].group_id, "g");
  EXPECT_EQ(linked[0].identity_id, "i");
  EXPECT_EQ((*db->get_all_snippets())[0].group_id, "g");
  EXPECT_EQ(*column(*db, "SELECT extra || '/' || sync_status FROM groups"),
            std::vector<std::string>{R"({"pinned":true}/0)"});

  ASSERT_TRUE(db->delete_group("g"));
  ASSERT_TRUE(db->delete_identity("i"));
  auto hosts = *db->get_all_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_FALSE(hosts[0].group_id);
  EXPECT_FALSE(hosts[0].identity_id);
  EXPECT_EQ(hosts[0].sync_status, 0);  // the foreign keys clear the ids without touching the state
  EXPECT_FALSE((*db->get_all_snippets())[0].group_id);
  ASSERT_TRUE(db->delete_snippet("s"));
  EXPECT_TRUE(db->get_all_snippets()->empty());
  EXPECT_TRUE(db->delete_group("nobody"));
}

TEST(DatabaseRegistry, ListsOfKeylessFileFailWithTheEngineText) {
  DbDir dir;
  {
    // The inner scope closes the encrypting connection before the file is opened again without a
    // key.
    auto db = open_db(dir / "data.db");
    ASSERT_TRUE(db->migrate_to_encrypted(key_of(4)));
  }
  // Opening succeeds even without the key; the failure shows up at the first statement, for reads
  // and writes alike.
  auto db = open_db(dir / "data.db");
  EXPECT_EQ(db->get_all_hosts().error().message, kNotADatabase);
  EXPECT_EQ(db->get_all_groups().error().message, kNotADatabase);
  EXPECT_EQ(db->create_host(make_host("h")).error().message, kNotADatabase);
  EXPECT_FALSE(db->get_host_label("h"));
}

TEST(DatabaseRegistry, ExtraTexts) {
  // An empty extra yields no text at all, which matches the NULL seen in the column for a host
  // without one.
  EXPECT_FALSE(serialize_extra_blob({}));
  EXPECT_EQ(*serialize_extra_blob({{"b", 1}, {"a", Json::array({1})}}), R"({"a":[1],"b":1})");
  // The keys are inserted as z then a, and d then c. Converting to Json sorts them at both levels,
  // so equal content gives equal text whatever order it was built in.
  json::OrderedJson o;
  o["z"] = 1;
  o["a"] = json::OrderedJson::parse(R"({"d":1,"c":2})");
  EXPECT_EQ(*DatabaseService::extra_to_json(Json(o)), R"({"a":{"c":2,"d":1},"z":1})");
  EXPECT_FALSE(DatabaseService::extra_to_json(Json::object()));
}

}  // namespace
}  // namespace kt
