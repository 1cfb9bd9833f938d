/*
 * Pins the JSON text of command notes in both directions. Most cases read a record from literal
 * text or build one by hand, write it with to_ordered_json and compare the whole string, so key
 * order counts as much as the values. Undeclared keys travel through the note's `extra`, and the
 * cases follow them there and back, beside the keys that upserts and rows add after them. Refusals
 * are compared by their exact message. The cases share no state.
 */
#include "app/models/wire/command_note.hpp"

#include <gtest/gtest.h>

namespace kt::wire {
namespace {

// The input order differs from the declared order, and the output still follows the declared one.
// An absent colour is left out of the text, while empty strings and a zero stamp are written.
TEST(WireCommandNote, MinimalNoteTakesDefaults) {
  auto n = read_text<WireCommandNote>(R"({"command_id":"c","host_id":"h","id":"n"})");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, (WireCommandNote{.id = "n", .host_id = "h", .command_id = "c"}));
  EXPECT_EQ(dump(to_ordered_json(*n)),
            R"({"id":"n","host_id":"h","command_id":"c","text":"","sort_key":"","updated_at":0})");
  // An explicit null reads the same as a missing key.
  auto null_color = read_text<WireCommandNote>(R"({"id":"n","host_id":"h","command_id":"c","color":null})");
  EXPECT_FALSE(null_color.value().color);
}

TEST(WireCommandNote, UndeclaredKeysStandAtTheTopLevelAndSurvive) {
  const std::string_view text =
      R"({"id":"n","host_id":"h","command_id":"c","text":"check disk","color":"amber","sort_key":"b","updated_at":-5,)"
      R"("zeta":[1,{"a":null}],"_etag":"e","Alpha":false})";
  auto n = read_text<WireCommandNote>(text);
  ASSERT_TRUE(n) << n.error().message;
  // The stamp is signed, and a negative one is read as it stands.
  EXPECT_EQ(n->updated_at, -5);
  EXPECT_EQ(n->extra.size(), 3u);
  // Direct text: declared keys in order, then the extra keys in byte order.
  EXPECT_EQ(dump(to_ordered_json(*n)),
            R"({"id":"n","host_id":"h","command_id":"c","text":"check disk","color":"amber","sort_key":"b",)"
            R"("updated_at":-5,"Alpha":false,"_etag":"e","zeta":[1,{"a":null}]})");
  // This round trip goes through the value tree instead of the direct text. It compares records,
  // so the order of keys plays no part.
  EXPECT_EQ(read_text<WireCommandNote>(dump(to_json(*n))).value(), *n);
}

TEST(WireCommandNote, StripServerKeysRemovesExactlyTheBookkeepingKeys) {
  // A plain note does not declare `base_updated_at`, so here it lands in `extra` like the other
  // undeclared keys and has to be stripped from there.
  auto n =
      read_text<WireCommandNote>(
          R"({"id":"n","host_id":"h","command_id":"c","_ts":1,"_rid":"r","_self":"s","_etag":"e","_attachments":"a",)"
          R"("tolven_id":"t","base_updated_at":7,"_ETag":"kept","mine":1})")
          .value();
  n.strip_server_keys();
  // `_ETag` differs from the stripped `_etag` only by case, which shows that the match is exact.
  EXPECT_EQ(n.extra, (ExtraMap{{"_ETag", "kept"}, {"mine", 1}}));
  // A later upsert carries exactly one base_updated_at: its own.
  WireCommandNoteUpsert up{.note = n, .base_updated_at = 12};
  EXPECT_EQ(
      dump(to_ordered_json(up)),
      R"({"id":"n","host_id":"h","command_id":"c","text":"","sort_key":"","updated_at":0,"_ETag":"kept","mine":1,)"
      R"("base_updated_at":12})");
}

TEST(WireCommandNote, ExtraNeverShadowsADeclaredKey) {
  // `extra` is filled by hand because a reader would have put `id` into its declared field. Both
  // entries must vanish from the text: the upsert writes its own base, 1, and not the 99.
  WireCommandNote n{.id = "n", .host_id = "h", .command_id = "c", .extra = {{"id", "evil"}, {"base_updated_at", 99}}};
  EXPECT_EQ(dump(to_ordered_json(WireCommandNoteUpsert{.note = n, .base_updated_at = 1})),
            R"({"id":"n","host_id":"h","command_id":"c","text":"","sort_key":"","updated_at":0,"base_updated_at":1})");
}

TEST(WireCommandNote, UpsertAndDeleteReading) {
  // A missing base reads as 0, the value for a note that was never stored.
  auto up = read_text<WireCommandNoteUpsert>(R"({"id":"n","host_id":"h","command_id":"c","x":1})");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->base_updated_at, 0);
  EXPECT_EQ(up->note.extra, (ExtraMap{{"x", 1}}));
  auto with_base = read_text<WireCommandNoteUpsert>(R"({"base_updated_at":3,"id":"n","host_id":"h","command_id":"c"})");
  EXPECT_EQ(with_base.value().base_updated_at, 3);
  EXPECT_TRUE(with_base->note.extra.empty());  // taken out before the note gets its keys

  // A delete has no `extra`, so undeclared keys are accepted and dropped; even the one named
  // `extra` does not come back when the record is written.
  auto del = read_text<WireCommandNoteDelete>(R"({"id":"n","host_id":"h","extra":{"k":1}})");
  ASSERT_TRUE(del) << del.error().message;
  EXPECT_EQ(*del, (WireCommandNoteDelete{.id = "n", .base_updated_at = 0}));
  EXPECT_EQ(dump(to_ordered_json(*del)), R"({"id":"n","base_updated_at":0})");
}

TEST(WireCommandNote, Refusals) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and it is refused,
  // not wrapped. Likewise 1.5 is not rounded, and the positional array form is not accepted.
  const Case notes[] = {
      {R"({"id":"n","host_id":"h"})", "missing field `command_id`"},
      {R"({"id":"n","host_id":"h","command_id":"c","updated_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"n","host_id":"h","command_id":"c","updated_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"n","host_id":"h","command_id":"c","text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"n","host_id":"h","command_id":"c","sort_key":"a","sort_key":"b"})", "duplicate field `sort_key`"},
      {R"(["n","h","c"])", "invalid type: sequence, expected struct WireCommandNote"},
  };
  for (const auto& c : notes) {
    auto r = read_text<WireCommandNote>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
  // The upsert declares this key, so a repeat is an error and not a case of the last value
  // winning.
  EXPECT_EQ(read_text<WireCommandNoteUpsert>(
                R"({"id":"n","host_id":"h","command_id":"c","base_updated_at":1,"base_updated_at":2})")
                .error()
                .message,
            "duplicate field `base_updated_at`");
  EXPECT_EQ(read_text<WireCommandNoteDelete>(R"({"base_updated_at":1})").error().message, "missing field `id`");
  // A number inside quotes is not converted.
  EXPECT_EQ(read_text<WireCommandNoteDelete>(R"({"id":"n","base_updated_at":"1"})").error().message,
            "invalid type: string \"1\", expected i64");
  // Undeclared keys may repeat; the last value counts.
  EXPECT_EQ(
      read_text<WireCommandNote>(R"({"id":"n","host_id":"h","command_id":"c","k":1,"k":2})").value().extra.at("k"), 2);
}

TEST(CommandNoteRecord, WritesSyncStatusAndBaseAlways) {
  // The extra key `pin` stands between the note's declared keys and the row's own two, which are
  // written even when both are 0.
  CommandNoteRecord synced{.note = {.id = "n", .host_id = "h", .command_id = "c", .extra = {{"pin", true}}}};
  EXPECT_EQ(dump(to_ordered_json(synced)),
            R"({"id":"n","host_id":"h","command_id":"c","text":"","sort_key":"","updated_at":0,"pin":true,)"
            R"("sync_status":0,"base_updated_at":0})");
  CommandNoteRecord pending{.note = {.id = "m", .host_id = "h", .command_id = "c", .color = "red", .updated_at = 8},
                            .sync_status = 1,
                            .base_updated_at = 8};
  // The second record is spelled out in full, so its text is checked independently of the writer.
  EXPECT_EQ(command_note_records_text({synced, pending}),
            "[" + dump(to_ordered_json(synced)) + "," +
                R"({"id":"m","host_id":"h","command_id":"c","text":"","color":"red","sort_key":"","updated_at":8,)"
                R"("sync_status":1,"base_updated_at":8}])");
  // Dropping the two row keys gives the note's wire form back.
  auto back = json::decode<WireCommandNote>([&] {
    // Both row keys must go before decoding. A note does not declare them, so they would be kept
    // in `extra` and the comparison with the original note would fail.
    Json j = Json(to_ordered_json(pending));
    j.erase("sync_status");
    j.erase("base_updated_at");
    return j;
  }());
  EXPECT_EQ(back.value(), pending.note);
}

}  // namespace
}  // namespace kt::wire
