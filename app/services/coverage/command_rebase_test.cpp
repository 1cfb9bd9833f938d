// Three-way rebase and fork of command documents with real vault keys: who wins where, what a
// conflict needs, and sealed values that move with a fork.
#include "app/services/coverage/command_rebase.hpp"

#include <gtest/gtest.h>

#include "app/services/coverage/command_coverage.hpp"

namespace kt {
namespace {

namespace cc = command_coverage;
using cc::OptJson;
using json::Json;

// The key is random but made once per process, on first use, so documents sealed by separate calls
// can be opened and merged together.
const VaultKey& key() {
  static const VaultKey k = VaultKey::v2("vault-r", *SecretBytes::random(32));
  return k;
}

// Every version gets the id "s1". A sealed command opens only at the coordinate it was sealed for,
// so versions with different ids could not stand in for one another in a merge.
Json snippet(const std::string& label, const std::string& command, std::int64_t at = 10) {
  Json d = {{"id", "s1"}, {"label", label}, {"command", command}, {"updated_at", at}};
  return *cc::seal_document("snippets", d, key(), true);
}

// Compares commands by their opened text; it reads a top-level "command", which is where snippets
// keep theirs.
std::string opened(const Json& d, const std::string& store = "snippets") {
  return cc::project(store, d, &key())->at("command").get<std::string>();
}

TEST(CommandRebase, ChoosesPerMemberAndAsksOnATrueConflict) {
  const Json base = snippet("B", "ls");
  // Mine changed the label, theirs the command: both survive.
  auto merged = cc::rebase_document("snippets", base, snippet("Mine", "ls"), snippet("B", "df"), key(), std::nullopt);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ((**merged)["label"], "Mine");
  EXPECT_EQ(opened(**merged), "df");

  // Both changed the command.
  const Json mine = snippet("B", "uptime"), theirs = snippet("B", "whoami");
  // With no choice given, a member changed on both sides ends in an error; below, true settles it
  // for mine and false for theirs.
  EXPECT_EQ(cc::rebase_document("snippets", base, mine, theirs, key(), std::nullopt).error().message,
            "COVERAGE_RECOVERY_REQUIRED");
  EXPECT_EQ(opened(**cc::rebase_document("snippets", base, mine, theirs, key(), true)), "uptime");
  EXPECT_EQ(opened(**cc::rebase_document("snippets", base, mine, theirs, key(), false)), "whoami");

  // Unchanged mine gives theirs' sealed text byte for byte.
  const Json server = [&] {
    Json t = snippet("B", "df");
    t["_etag"] = "x";
    return t;
  }();
  // Mine equals base here, so the whole result comes from theirs, less the "_etag" that only the
  // server's copy carries.
  auto same = *cc::rebase_document("snippets", base, base, server, key(), std::nullopt);
  EXPECT_EQ((*same)["command"], server["command"]);
  EXPECT_FALSE(same->contains("_etag"));

  // Only mine changed updated_at.
  auto dated = *cc::rebase_document("snippets", base, snippet("B", "ls", 99), base, key(), std::nullopt);
  EXPECT_EQ((*dated)["updated_at"], 99);
}

TEST(CommandRebase, AbsentVersionsStandForDeletions) {
  const Json base = snippet("B", "ls");
  // The outer result succeeds and the inner optional is empty: mine was deleted, theirs still
  // equals base, so the deletion stands without a choice.
  EXPECT_FALSE(*cc::rebase_document("snippets", base, std::nullopt, base, key(), std::nullopt));
  const Json changed = snippet("B", "df");
  // A deletion against a changed command is settled by the choice: true keeps the deletion, false
  // brings back theirs with "df".
  EXPECT_FALSE(*cc::rebase_document("snippets", base, std::nullopt, changed, key(), true));
  EXPECT_EQ(opened(**cc::rebase_document("snippets", base, std::nullopt, changed, key(), false)), "df");
  EXPECT_FALSE(*cc::rebase_document("snippets", std::nullopt, std::nullopt, changed, key(), true));
  // Without a base even two identical versions need a choice.
  EXPECT_EQ(cc::rebase_document("snippets", std::nullopt, base, base, key(), std::nullopt).error().message,
            "COVERAGE_RECOVERY_REQUIRED");
  // A theirs sealed under another key cannot be merged.
  const VaultKey stranger = VaultKey::v2("vault-x", *SecretBytes::random(32));
  Json foreign = *cc::seal_document("snippets", {{"id", "s1"}, {"command", "ls"}}, stranger, true);
  // The choice is already given as true, yet the merge still fails, so a choice cannot stand in
  // for a body that does not open.
  EXPECT_EQ(cc::rebase_document("snippets", base, snippet("M", "ls"), foreign, key(), true).error().message,
            "COMMAND_BODY_UNAVAILABLE");
}

TEST(CommandRebase, ForkMovesEverySealedValueToTheNewId) {
  Json host = {
      {"id", "h1"},
      {"label", "H"},
      {"extra", {{"startup_commands", Json::array({Json{{"id", "a"}, {"name", ""}, {"command", "uptime"}}})}}}};
  host = *cc::seal_document("hosts", host, key(), true);
  // A JSON text inside extra holding a sealed value.
  const Coord inner{
      "hosts",
      "h1",
      {PathSegment::member("extra"), PathSegment::member("blob"), PathSegment::null(), PathSegment::member("k")}};
  // Indented on purpose: the search for a space below can then tell a rewritten text from one that
  // was merely copied.
  host["extra"]["blob"] = Json{{"z", 1}, {"k", *key().seal("secret", inner)}}.dump(2);
  auto fork = cc::fork_document("hosts", host, "h2", key());
  ASSERT_TRUE(fork) << fork.error().message;
  EXPECT_EQ((*fork)["id"], "h2");
  auto projected = *cc::project("hosts", *fork, &key());
  EXPECT_EQ(projected["extra"]["startup_commands"][0]["command"], "uptime");
  const auto blob = Json::parse((*fork)["extra"]["blob"].get<std::string>());
  EXPECT_EQ((*fork)["extra"]["blob"].get<std::string>().find(' '), std::string::npos);  // rewritten compactly
  Coord moved = inner;
  moved.entity_id = "h2";
  // Opening at h2 and failing at h1 shows that the value was sealed anew for the new id, not
  // carried over.
  EXPECT_EQ(*key().open(blob["k"].get<std::string>(), moved), "secret");
  EXPECT_FALSE(key().open(blob["k"].get<std::string>(), inner));

  // The seal itself is valid for s1; what the fork refuses is the text it opens to.
  Json bad = {{"id", "s1"},
              {"command", *key().seal("vault:unavailable", Coord{"snippets", "s1", {PathSegment::member("command")}})}};
  EXPECT_EQ(cc::fork_document("snippets", bad, "s2", key()).error().message, "COMMAND_BODY_UNAVAILABLE");
  EXPECT_EQ(cc::fork_document("snippets", Json{{"id", 3}}, "s2", key()).error().message, "COVERAGE_INVALID_SHAPE");
}

}  // namespace
}  // namespace kt
