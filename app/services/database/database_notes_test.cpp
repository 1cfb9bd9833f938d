// Command note rows: reads, compare-and-swap acknowledgements and parked conflicts.
#include <gtest/gtest.h>

#include "testing/support/database_test_util.hpp"

namespace kt {
namespace {

using namespace dbtest;

wire::CommandNoteRecord note(const std::string& id, std::int64_t status, std::string sort_key = "b") {
  wire::CommandNoteRecord r;
  r.note.id = id;
  r.note.host_id = "h1";
  r.note.command_id = "c1";
  r.note.text = "remember -v";
  r.note.sort_key = std::move(sort_key);
  r.note.updated_at = 100;
  r.sync_status = status;
  r.base_updated_at = 100;
  return r;
}

std::vector<std::string> ids(const Result<std::vector<wire::CommandNoteRecord>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows.value()) out.push_back(r.note.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DatabaseNotes, ReadsFiltersAndOrder) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  EXPECT_EQ(*db->get_command_note("missing"), std::nullopt);
  for (auto [id, status, key] : std::vector<std::tuple<const char*, int, const char*>>{
           {"n0", 0, "c"}, {"n1", 1, "b"}, {"n2", 2, "a"}, {"n3", 3, "b"}, {"n4", 4, "a"}, {"n5", 1, "a"}})
    ASSERT_TRUE(db->upsert_command_note_row(note(id, status, key)));
  ASSERT_TRUE(db->set_command_note_conflict("n5", "cas_conflict", std::nullopt, std::nullopt));

  // Hides pending deletes (2, 4), shows the set-aside upsert (3); sort key, then id.
  auto shown = *db->get_command_notes_for_command("h1", "c1");
  std::vector<std::string> order;
  for (const auto& r : shown) order.push_back(r.note.id);
  EXPECT_EQ(order, (std::vector<std::string>{"n5", "n1", "n3", "n0"}));
  // A parked note is not pushed again, but it is still listed.
  EXPECT_EQ(ids(db->get_pending_command_notes()), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(ids(db->get_all_command_notes()).size(), 6u);

  // extra: a non-object or non-JSON column reads empty and is written back as NULL.
  ASSERT_TRUE(exec(*db, "UPDATE command_notes SET extra = '[1,2]' WHERE id = 'n0'"));
  ASSERT_TRUE(exec(*db, "UPDATE command_notes SET extra = 'not json' WHERE id = 'n1'"));
  auto n0 = **db->get_command_note("n0");
  EXPECT_TRUE(n0.note.extra.empty());
  EXPECT_TRUE((**db->get_command_note("n1")).note.extra.empty());
  ASSERT_TRUE(db->upsert_command_note_row(n0));
  EXPECT_EQ(*column(*db, "SELECT coalesce(extra,'NULL') FROM command_notes WHERE id='n0'"),
            std::vector<std::string>{"NULL"});

  // A badly typed row is skipped by the lists, but the single read reports it.
  ASSERT_TRUE(exec(*db, "UPDATE command_notes SET text = x'41' WHERE id = 'n3'"));
  EXPECT_EQ(ids(db->get_all_command_notes()).size(), 5u);
  EXPECT_FALSE(db->get_command_note("n3"));
}

TEST(DatabaseNotes, UpsertAcknowledgementComparesContent) {
  struct Case {
    const char* name;
    std::function<void(wire::CommandNoteRecord&)> edit;  // the local change made during the push
    std::int64_t status;
    std::int64_t base;
    std::int64_t updated;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, 0, 0, 900},
      {"text edited", [](auto& r) { r.note.text = "edited"; }, 1, 900, 900},
      {"only extra edited", [](auto& r) { r.note.extra["pin"] = true; }, 1, 900, 900},
      {"deleted meanwhile", [](auto& r) { r.sync_status = 2; }, 2, 100, 100},
      {"set aside", [](auto& r) { r.sync_status = 3; }, 3, 100, 100},
  };
  DbDir dir;
  auto db = open_db(dir / "data.db");
  for (const auto& c : cases) {
    auto pushed = note("n", 1);  // colour NULL at push time and after: NULL equals NULL
    ASSERT_TRUE(db->upsert_command_note_row(pushed));
    auto local = pushed;
    c.edit(local);
    ASSERT_TRUE(db->upsert_command_note_row(local));
    ASSERT_TRUE(db->ack_command_note_upsert(pushed, 900)) << c.name;
    auto row = **db->get_command_note("n");
    EXPECT_EQ(row.sync_status, c.status) << c.name;
    EXPECT_EQ(row.base_updated_at, c.base) << c.name;
    EXPECT_EQ(row.note.updated_at, c.updated) << c.name;
    EXPECT_EQ(row.note.text, local.note.text) << c.name;
  }
  // No row at all: nothing happens and nothing fails.
  EXPECT_TRUE(db->ack_command_note_upsert(note("absent", 1), 900));
  EXPECT_EQ(*db->get_command_note("absent"), std::nullopt);
}

TEST(DatabaseNotes, IdConflictAdoptsTheServerRecordUnlessEdited) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  wire::WireCommandNote theirs;
  theirs.id = "server-side-id";
  theirs.host_id = "h9";
  theirs.command_id = "c9";
  theirs.text = "theirs";
  theirs.color = "red";
  theirs.sort_key = "z";
  theirs.updated_at = 777;
  theirs.extra["k"] = "v";

  // Only extra changed locally: extra is not compared here, so the server record is adopted.
  auto pushed = note("n", 1);
  auto local = pushed;
  local.note.extra["mine"] = 1;
  ASSERT_TRUE(db->upsert_command_note_row(local));
  ASSERT_TRUE(db->ack_command_note_id_conflict(pushed, theirs));
  auto row = **db->get_command_note("n");
  EXPECT_EQ(row.note.id, "n");  // the local id stays
  EXPECT_EQ(row.note.host_id, "h9");
  EXPECT_EQ(row.note.text, "theirs");
  EXPECT_EQ(row.note.color, "red");
  EXPECT_EQ(row.note.extra, (ExtraMap{{"k", "v"}}));
  EXPECT_EQ(row.sync_status, 0);
  EXPECT_EQ(row.base_updated_at, 0);
  EXPECT_EQ(row.note.updated_at, 777);

  // Text edited since the push: stays pending, rebased on the server's stamp.
  local = note("n", 1);
  local.note.text = "edited";
  ASSERT_TRUE(db->upsert_command_note_row(local));
  ASSERT_TRUE(db->ack_command_note_id_conflict(pushed, theirs));
  row = **db->get_command_note("n");
  EXPECT_EQ(row.note.text, "edited");
  EXPECT_EQ(row.sync_status, 1);
  EXPECT_EQ(row.base_updated_at, 777);
}

TEST(DatabaseNotes, DeleteAcknowledgementAndConflicts) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  const std::string theirs_text = wire::to_json(note("n1", 0).note).dump();
  ASSERT_TRUE(db->upsert_command_note_row(note("n1", 2)));
  ASSERT_TRUE(db->set_command_note_conflict("n1", "gone", std::nullopt, "first"));
  ASSERT_TRUE(db->set_command_note_conflict("n1", "cas_conflict", theirs_text, "second"));
  auto k = **db->get_command_note_conflict("n1");
  EXPECT_EQ(k.code, "cas_conflict");
  EXPECT_EQ(k.message, "second");
  ASSERT_TRUE(k.theirs);
  EXPECT_EQ(k.theirs->text, "remember -v");
  EXPECT_EQ(db->get_command_note_conflicts()->size(), 1u);

  // Re-created meanwhile (pending upsert): the delete acknowledgement leaves row and conflict.
  ASSERT_TRUE(db->upsert_command_note_row(note("n1", 1)));
  ASSERT_TRUE(db->ack_command_note_delete("n1"));
  EXPECT_TRUE(*db->get_command_note("n1"));
  EXPECT_TRUE(*db->get_command_note_conflict("n1"));

  // Still a pending delete: both go.
  ASSERT_TRUE(db->upsert_command_note_row(note("n1", 2)));
  ASSERT_TRUE(db->ack_command_note_delete("n1"));
  EXPECT_EQ(*db->get_command_note("n1"), std::nullopt);
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM command_note_conflicts"), std::vector<std::string>{"0"});

  // A conflict whose note row is gone is not returned; an unparsable theirs reads as absent.
  ASSERT_TRUE(db->set_command_note_conflict("orphan", "gone", std::nullopt, std::nullopt));
  EXPECT_TRUE(db->get_command_note_conflicts()->empty());
  EXPECT_EQ(*db->get_command_note_conflict("orphan"), std::nullopt);
  ASSERT_TRUE(db->upsert_command_note_row(note("n2", 1)));
  ASSERT_TRUE(db->set_command_note_conflict("n2", "limit_exceeded", std::string("{not json"), std::nullopt));
  EXPECT_FALSE((**db->get_command_note_conflict("n2")).theirs);
  ASSERT_TRUE(db->remove_command_note("n2"));
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM command_note_conflicts WHERE id='n2'"), std::vector<std::string>{"0"});
  ASSERT_TRUE(db->clear_command_note_conflict("orphan"));
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM command_note_conflicts"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace kt
