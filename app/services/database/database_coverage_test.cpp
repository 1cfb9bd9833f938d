// Coverage bookkeeping: readiness, raw snapshots, the entity and snippet queues, the guarded
// acknowledgements of pushed records, host edit preparation, last-good copies and recovery.
#include <gtest/gtest.h>

#include "app/models/wire_conversion.hpp"
#include "testing/support/database_test_util.hpp"

namespace kt {
namespace {

using namespace dbtest;

// Carries two extra entries so that a test can store them in another key order and still expect a
// match.
Host host(const std::string& id) {
  Host h;
  h.id = id;
  h.label = "Box";
  h.address = "10.0.0.1";
  h.tags = {"prod"};
  h.ssh_config.username = "root";
  h.created_at = 1;
  h.updated_at = 10;
  h.extra = {{"b", 1}, {"a", "x"}};
  return h;
}

std::string setting(DatabaseService& db, const std::string& key) {
  auto v = db.get_setting(key);
  if (!v) return "<error: " + v.error().message + ">";
  return v->value_or("<none>");
}

Snippet snippet(const std::string& id, const std::string& command) {
  return Snippet{.id = id, .label = "S", .command = command, .created_at = 1, .updated_at = 2};
}

// Builds the queued document through the same wire conversion the acknowledgement calls use, so
// the two can be compared.
Json snippet_doc(const Snippet& s) { return wire::to_json(snippet_to_wire(s)); }

// Makes the database ready first, then adds one blocker at a time, so each false answer can come
// only from the blocker just inserted.
TEST(DatabaseCoverage, ReadinessNeedsAFreshPullAndNothingWaiting) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // A new database has no coverage_fresh_pull row, and that alone keeps it from being ready.
  EXPECT_FALSE(*db->coverage_ready());
  // Passes the epoch just read, as no edit lies between the read and the pull.
  ASSERT_TRUE(db->coverage_adopt_pull(*db->coverage_edit_epoch()));
  ASSERT_TRUE(*db->coverage_ready());

  // One entry for each waiting condition in the readiness query. The host and the note use
  // statuses 3 and 4 to show that any nonzero status blocks, not just an ordinary pending edit.
  const std::vector<std::pair<const char*, std::string>> blockers = {
      {"quarantined host",
       "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) "
       "VALUES('h','H','a',1,1,3)"},
      {"pending note", "INSERT INTO command_notes(id,host_id,command_id,sync_status) VALUES('n','h','c',4)"},
      {"queued snippet", "INSERT INTO settings VALUES('coverage_snippet_pending:s','null')"},
      {"queued entity", "INSERT INTO settings VALUES('coverage_entity_pending:group:g','{}')"},
      {"recovery", "INSERT INTO settings VALUES('coverage_recovery_required','true')"},
      {"settings push", "INSERT INTO settings VALUES('coverage_settings_pending','true')"},
  };
  for (const auto& [name, sql] : blockers) {
    // The savepoint takes each blocker out again. Otherwise the first would keep readiness false
    // and the later cases would pass without testing anything.
    ASSERT_TRUE(exec(*db, "SAVEPOINT s"));
    ASSERT_TRUE(exec(*db, sql)) << name;
    EXPECT_FALSE(*db->coverage_ready()) << name;
    ASSERT_TRUE(exec(*db, "ROLLBACK TO s; RELEASE s"));
  }
  // Shows that the rollbacks left nothing behind, so the next check starts from a ready database.
  EXPECT_TRUE(*db->coverage_ready());
  // Queue keys only count with their exact prefix (no LIKE wildcards, case-sensitive).
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO settings VALUES('COVERAGE_SNIPPET_PENDING:s','null'),"
                   "('coverageXsnippet_pending:s','null')"));
  EXPECT_TRUE(*db->coverage_ready());
}

// Covers the outcomes of a snapshot read in turn: no row, a document, a stored null and text that
// does not parse.
TEST(DatabaseCoverage, RawSnapshots) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  EXPECT_EQ(*db->coverage_snapshot("hosts", "h"), std::nullopt);
  ASSERT_TRUE(db->save_coverage_snapshot("hosts", "h", Json{{"id", "h"}, {"label", "L"}}));
  EXPECT_EQ(setting(*db, "coverage_raw:hosts:h"), R"({"id":"h","label":"L"})");
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ((**db->coverage_snapshot("hosts", "h"))["label"], "L");
  // A stored null is what a settled deletion leaves behind, and it must read as no snapshot.
  ASSERT_TRUE(db->set_setting("coverage_raw:hosts:h", "null"));
  EXPECT_EQ(*db->coverage_snapshot("hosts", "h"), std::nullopt);
  // An unclosed brace does not parse, and must be reported rather than taken for a missing
  // snapshot.
  ASSERT_TRUE(db->set_setting("coverage_raw:hosts:h", "{"));
  EXPECT_EQ(db->coverage_snapshot("hosts", "h").error().message, "COVERAGE_BASELINE_INVALID");
}

// Takes one host through an edit made during a push, a matching acknowledgement and a deletion,
// then uses a second host for unreadable data.
TEST(DatabaseCoverage, HostAcknowledgementComparesTheRowWithThePushedCopy) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db->create_host(host("h")));
  // This copy stands for what was sent. Later changes to the row do not reach it, which is what
  // the acknowledgement has to detect.
  auto pushed = (*db->get_pending_hosts())[0];

  // Edited after the push: stays pending, no snapshot.
  auto edited = pushed;
  edited.label = "Renamed";
  ASSERT_TRUE(db->update_host(edited));
  // Succeeds although it settles nothing: a row that has moved on is an expected outcome, not an
  // error.
  ASSERT_TRUE(db->coverage_ack_host(pushed));
  EXPECT_EQ(db->get_host_sync_status("h"), 1);
  EXPECT_EQ(setting(*db, "coverage_raw:hosts:h"), "<none>");

  // The stored extra text in another key order still matches as a map.
  pushed = (*db->get_pending_hosts())[0];
  // Puts b before a in the stored text. A comparison of raw text would fail here and leave the
  // host pending for good.
  ASSERT_TRUE(exec(*db, R"(UPDATE hosts SET extra='{"b":1,"a":"x"}')"));
  ASSERT_TRUE(db->coverage_ack_host(pushed));
  EXPECT_EQ(db->get_host_sync_status("h"), 0);
  auto snap = **db->coverage_snapshot("hosts", "h");
  // The snapshot holds the renamed label, so it was taken from the second push and not from the
  // first.
  EXPECT_EQ(snap["label"], "Renamed");
  EXPECT_EQ(snap["extra"], Json::parse(R"({"a":"x","b":1})"));

  // A pushed deletion removes the row and leaves a "null" snapshot.
  ASSERT_TRUE(db->delete_host("h"));
  pushed = (*db->get_pending_hosts())[0];
  // A deleted host stays in the table with status 2 until its deletion is acknowledged; only then
  // does the row go.
  ASSERT_EQ(pushed.sync_status, 2);
  ASSERT_TRUE(db->coverage_ack_host(pushed));
  EXPECT_EQ(db->get_host_sync_status("h"), std::nullopt);
  EXPECT_EQ(setting(*db, "coverage_raw:hosts:h"), "null");
  // Nothing left to settle is not an error.
  EXPECT_TRUE(db->coverage_ack_host(pushed));

  // An unreadable stored extra is reported.
  ASSERT_TRUE(db->create_host(host("bad")));
  pushed = (*db->get_pending_hosts())[0];
  // A lone bracket cannot be parsed, so the stored row cannot be compared with the pushed copy.
  ASSERT_TRUE(exec(*db, "UPDATE hosts SET extra='[' WHERE id='bad'"));
  EXPECT_EQ(db->coverage_ack_host(pushed).error().message, "COVERAGE_BASELINE_INVALID");
}

// Checks that other entity types are left out, that a newer action replaces an older one, and that
// an acknowledgement removes only the text it names.
TEST(DatabaseCoverage, EntityQueueTakesOnlyIdentitiesAndGroups) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // Taken before the first two calls to show that an action the queue does not take leaves the
  // epoch alone as well.
  const auto epoch = *db->coverage_edit_epoch();
  // Hosts and snippets have pending marks of their own, so the call succeeds here without queuing
  // anything.
  ASSERT_TRUE(db->coverage_queue_entity(wire::SyncAction::upsert(host_to_wire(host("h")))));
  ASSERT_TRUE(db->coverage_queue_entity(wire::SyncAction::remove(wire::EntityType::Snippet, "s")));
  EXPECT_EQ(*db->coverage_edit_epoch(), epoch);
  EXPECT_TRUE(db->coverage_pending_entities()->empty());

  Group g{.id = "g1", .label = "G"};
  auto first = wire::SyncAction::upsert(group_to_wire(g));
  ASSERT_TRUE(db->coverage_queue_entity(first));
  EXPECT_NE(*db->coverage_edit_epoch(), epoch);
  g.label = "Newer";
  auto second = wire::SyncAction::upsert(group_to_wire(g));
  // Uses the same key as the first action and replaces it, so three accepted calls leave two
  // entries.
  ASSERT_TRUE(db->coverage_queue_entity(second));
  ASSERT_TRUE(db->coverage_queue_entity(wire::SyncAction::remove(wire::EntityType::Identity, "i1")));
  auto queued = *db->coverage_pending_entities();
  ASSERT_EQ(queued.size(), 2u);
  // Sorted by key so the checks do not rest on the order in which the rows are read; 'group' comes
  // before 'identity'.
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued[0].first, "coverage_entity_pending:group:g1");
  EXPECT_EQ(queued[0].second, wire::to_text(second));
  EXPECT_EQ(queued[1].first, "coverage_entity_pending:identity:i1");

  // Acknowledging the older text leaves the newer action queued.
  ASSERT_TRUE(db->coverage_ack_entity("coverage_entity_pending:group:g1", wire::to_text(first)));
  EXPECT_EQ(db->coverage_pending_entities()->size(), 2u);
  ASSERT_TRUE(db->coverage_ack_entity("coverage_entity_pending:group:g1", wire::to_text(second)));
  EXPECT_EQ(db->coverage_pending_entities()->size(), 1u);
}

// Follows one snippet id through two saves, with the acknowledgement of the first arriving after
// the second.
TEST(DatabaseCoverage, SnippetQueueAndGuardedAcknowledgement) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  auto s1 = snippet("s1", "df -h");
  ASSERT_TRUE(db->coverage_save_snippet(s1, snippet_doc(s1)));
  // Holds the acknowledgement value for the first document while that document is still the queued
  // one.
  auto ack1 = *db->coverage_snippet_ack_snapshot(snippet_to_wire(s1));
  ASSERT_TRUE(ack1);
  // A second save before the push settles: the first document's acknowledgement removes nothing.
  auto s2 = snippet("s1", "df -hT");
  s2.created_at = 99;  // an existing row keeps its creation time
  ASSERT_TRUE(db->coverage_save_snippet(s2, snippet_doc(s2)));
  // The queue now holds 'df -hT', so the document with 'df -h' no longer matches and yields no
  // value to acknowledge with.
  EXPECT_EQ(*db->coverage_snippet_ack_snapshot(snippet_to_wire(s1)), std::nullopt);
  // The late acknowledgement succeeds but must neither empty the queue nor save a snapshot, or the
  // second edit would never be pushed.
  ASSERT_TRUE(db->coverage_ack_snippet("s1", *ack1));
  EXPECT_EQ(db->coverage_pending_snippets()->size(), 1u);
  EXPECT_EQ(*db->coverage_snapshot("snippets", "s1"), std::nullopt);
  // Still 1 and not the 99 given in the second save.
  EXPECT_EQ((*db->get_all_snippets())[0].created_at, 1);

  auto ack2 = *db->coverage_snippet_ack_snapshot(snippet_to_wire(s2));
  ASSERT_TRUE(ack2);
  ASSERT_TRUE(db->coverage_ack_snippet("s1", *ack2));
  EXPECT_TRUE(db->coverage_pending_snippets()->empty());
  EXPECT_EQ((**db->coverage_snapshot("snippets", "s1"))["command"], "df -hT");

  // A deletion of an id without a row is still queued, raises the epoch, and settles as "null".
  const auto epoch = *db->coverage_edit_epoch();
  ASSERT_TRUE(db->coverage_delete_snippet("ghost"));
  EXPECT_NE(*db->coverage_edit_epoch(), epoch);
  auto pending = *db->coverage_pending_snippets();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], (std::pair<std::string, std::optional<Json>>{"ghost", std::nullopt}));
  // An empty value acknowledges a queued deletion, matching the empty document in the pending
  // list.
  ASSERT_TRUE(db->coverage_ack_snippet("ghost", std::nullopt));
  EXPECT_EQ(setting(*db, "coverage_raw:snippets:ghost"), "null");
}

TEST(DatabaseCoverage, SnippetQueueKeysAreMatchedExactlyAndStrippedOnce) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // Only the first key has the exact prefix. The second differs in case, and the third has an X
  // where the underscore must match literally.
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO settings VALUES"
                   "('coverage_snippet_pending:coverage_snippet_pending:x','null'),"
                   "('COVERAGE_SNIPPET_PENDING:y','null'),"
                   "('coverageXsnippet_pending:z','null')"));
  auto pending = *db->coverage_pending_snippets();
  ASSERT_EQ(pending.size(), 1u);
  // Just the leading prefix is cut, so the repeated one stays as part of the id.
  EXPECT_EQ(pending[0].first, "coverage_snippet_pending:x");

  // An entry that does not read is passed over by the queue and named as damaged; nothing of it
  // can be acknowledged, and dropping it removes it whatever it holds.
  ASSERT_TRUE(db->set_setting("coverage_snippet_pending:bad", "not json"));
  // Still 1: the damaged entry neither joins the list nor makes the whole read fail.
  EXPECT_EQ(db->coverage_pending_snippets()->size(), 1u);
  EXPECT_EQ(*db->coverage_damaged_snippets(), std::vector<std::string>{"bad"});
  EXPECT_EQ(db->coverage_snippet_ack_snapshot(snippet_to_wire(snippet("bad", "ls"))).value(), std::nullopt);
  ASSERT_TRUE(db->coverage_drop_snippet_entry("bad"));
  EXPECT_TRUE(db->coverage_damaged_snippets()->empty());
  EXPECT_EQ(*db->get_setting("coverage_snippet_pending:bad"), std::nullopt);
}

// Tries sealed and plain commands on a host that has no stored row, then repeats the sealed case
// with a row that is waiting for deletion.
TEST(DatabaseCoverage, PreparedHostEditRefusesSealedBodiesOnNewHostsOnly) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // The set function changes a fresh host for each case, so no case sees the changes of another.
  struct Case {
    const char* name;
    std::function<void(Host&)> set;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"sealed startup command after blanks", [](Host& h) { h.startup_command = " \tvault:v2:xyz"; }, true},
      {"sealed command in extra list",
       [](Host& h) { h.extra["startup_commands"] = Json::parse(R"([{"command":"ls"},{"command":"vault:v2:q"}])"); },
       true},
      {"vault text in notes", [](Host& h) { h.notes = "vault:v2:not-a-command"; }, false},
      {"plain command", [](Host& h) { h.startup_command = "htop"; }, false},
  };
  for (const auto& c : cases) {
    auto h = host("new");
    c.set(h);
    // No key is passed, so a sealed body cannot be opened here.
    auto r = db->coverage_prepare_host_edit(h, nullptr);
    if (c.refused) {
      EXPECT_EQ(r.error().message, "COMMAND_BODY_UNAVAILABLE") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      // An accepted edit comes back unchanged, including notes that merely look like a sealed
      // body.
      EXPECT_EQ(*r, h) << c.name;
    }
  }
  // A stored row waiting for deletion does not count: the edit is treated as new.
  auto stored = host("gone");
  stored.startup_command = "vault:v2:stored";
  // create_host takes the sealed command as it is; the refusal belongs to the preparation step
  // alone.
  ASSERT_TRUE(db->create_host(stored));
  ASSERT_TRUE(db->delete_host("gone"));
  EXPECT_EQ(db->coverage_prepare_host_edit(stored, nullptr).error().message, "COMMAND_BODY_UNAVAILABLE");
}

// Checks how a key is split into store and id, what a copy without a label gives, and that one
// malformed key fails the listing.
TEST(DatabaseCoverage, LastGoodRows) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // The id holds a colon itself, so splitting at the last colon would give store 'hosts:a' and id
  // 'b'.
  ASSERT_TRUE(db->set_setting("coverage_last_good:hosts:a:b", R"({"label":"L"})"));
  ASSERT_TRUE(db->set_setting("coverage_last_good:snippets:s", R"({"id":"s"})"));
  auto rows = *db->coverage_last_good_rows();
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> texts;
  // Compares dumped text, which also pins the order of the fields in each row.
  for (const auto& r : rows) texts.push_back(r.dump());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"id":"a:b","label":"L","store":"hosts"})",
                                             R"({"id":"s","label":null,"store":"snippets"})"}));
  // Has no colon after the store, so no id can be read. The two good rows do not save the call.
  ASSERT_TRUE(db->set_setting("coverage_last_good:hosts", "{}"));
  EXPECT_EQ(db->coverage_last_good_rows().error().message, "COVERAGE_BASELINE_INVALID");
}

// Runs the finish three times: with a bad entry, with an outdated epoch and then correctly. The
// first two must leave the database as it was for the third to succeed.
TEST(DatabaseCoverage, RecoveryIsAllOrNothingAndGuardedByTheEpoch) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db->create_host(host("h1")));
  ASSERT_TRUE(db->create_host(host("h2")));
  ASSERT_TRUE(db->set_setting("coverage_recovery_required", "true"));
  ASSERT_TRUE(db->set_setting("coverage_recovery_plan", R"({"plan":1})"));
  ASSERT_TRUE(db->set_setting("coverage_parked_host:h2", "{}"));
  ASSERT_TRUE(db->set_setting("coverage_snippet_pending:s9", "null"));

  // Starts from the stored document form and changes only the label and command, so those two
  // fields show that the merged version was written.
  auto merged_h2 = host_document(host("h2"));
  merged_h2["label"] = "Merged";
  merged_h2["startup_command"] = "vault:v2:sealed";
  wire::WireSnippet ws{.id = "s9",
                       .label = "New",
                       .command = "ls",
                       .description = "",
                       .group_id = std::nullopt,
                       .package_id = std::nullopt,
                       .target_host_ids = {},
                       .extra = {},
                       .updated_at = 77};
  // A null merged value settles the record as deleted; a document replaces the local row.
  std::vector<Json> entries = {Json{{"id", "h1"}, {"store", "hosts"}, {"merged", nullptr}},
                               Json{{"id", "h2"}, {"store", "hosts"}, {"merged", merged_h2}},
                               Json{{"id", "s9"}, {"store", "snippets"}, {"merged", wire::to_json(ws)}}};

  const auto epoch = *db->coverage_edit_epoch();
  auto bad = entries;
  // Placed last so that the valid entries before it have been processed when this one is refused.
  bad.push_back(Json{{"id", "g"}, {"store", "groups"}});
  EXPECT_EQ(db->coverage_finish_recovery(bad, epoch).error().message, "COVERAGE_QUEUE_INVALID");
  EXPECT_EQ(db->get_host_sync_status("h1"), 1);  // the entries before it were rolled back
  // Moves the epoch as an edit would, so the value read earlier no longer matches.
  ASSERT_TRUE(db->coverage_dirty());
  EXPECT_EQ(db->coverage_finish_recovery(entries, epoch).error().message, "COVERAGE_EDITS_CHANGED");
  EXPECT_EQ(setting(*db, "coverage_recovery_required"), "true");

  ASSERT_TRUE(db->coverage_finish_recovery(entries, *db->coverage_edit_epoch()));
  EXPECT_EQ(db->get_host_sync_status("h1"), std::nullopt);
  EXPECT_EQ(setting(*db, "coverage_raw:hosts:h1"), "null");
  // Index 0 is h2 because the recovery removed h1.
  auto h2 = (*db->get_all_hosts())[0];
  EXPECT_EQ(h2.label, "Merged");
  // The sealed command is written as given: a merged document is not held to the check made for
  // new host edits.
  EXPECT_EQ(h2.startup_command, "vault:v2:sealed");
  EXPECT_EQ(h2.sync_status, 0);
  EXPECT_EQ(setting(*db, "coverage_parked_host:h2"), "<none>");
  auto s = (*db->get_all_snippets())[0];
  // The wire snippet has no creation time, so a row created from it takes updated_at for both.
  EXPECT_EQ(s.created_at, 77);
  EXPECT_EQ(s.updated_at, 77);
  EXPECT_TRUE(db->coverage_pending_snippets()->empty());
  // The plan is kept as the receipt, while the plan itself and the required flag are removed, so
  // readiness is no longer held back by the recovery.
  EXPECT_EQ(setting(*db, "coverage_recovery_receipt"), R"({"plan":1})");
  EXPECT_EQ(setting(*db, "coverage_recovery_required"), "<none>");
  EXPECT_EQ(setting(*db, "coverage_recovery_plan"), "<none>");
}

}  // namespace
}  // namespace kt
