// Coverage bookkeeping kept in the settings table: readiness, raw snapshots of what the server
// last accepted, the snippet queue, the last-good copies and the finishing of a recovery.
#include <limits>

#include "app/services/coverage/command_coverage.hpp"
#include "app/services/database/database.hpp"
#include "app/services/database/database_rows.hpp"

namespace kt {

namespace {

// Returned when stored text does not parse, or when a last-good key has no store part. A caller
// can then tell a damaged copy from one that was never saved.
constexpr std::string_view kBaselineInvalid = "COVERAGE_BASELINE_INVALID";
constexpr std::string_view kQueueInvalid = "COVERAGE_QUEUE_INVALID";
// The id follows the colon, and readers recover it by cutting off exactly this length. The GLOB
// patterns below spell the same prefix out again, so the two must change together.
constexpr std::string_view kSnippetPending = "coverage_snippet_pending:";
constexpr std::string_view kLastGood = "coverage_last_good:";
// One statement covers both a first write and a later one: excluded.value is the value the INSERT
// offered, so the newest text wins.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

}  // namespace

// Works on the caller's connection, so the write joins a transaction the caller has open, as
// coverage_count_refusal needs.
Status DatabaseService::upsert_setting_on(const db::Conn& c, std::string_view key, std::string_view value) {
  auto st = TRY(db::Stmt::prepare(c, kUpsertSetting));
  st.bind(1, key).bind(2, value);
  return st.run();
}

// Puts every condition into one SELECT, so they are all judged against the same state of the
// database. A single host with a nonzero sync_status gives false even right after a fresh pull.
Result<bool> DatabaseService::coverage_ready() {
  return with_conn([&](const db::Conn& c) -> Result<bool> {
    // A missing coverage_fresh_pull row makes the inner SELECT NULL, and COALESCE turns that into
    // 0, so a new database is not ready. The recovery and settings flags block only while they
    // hold exactly 'true'.
    auto st = TRY(db::Stmt::prepare(
        c,
        "SELECT COALESCE((SELECT value='true' FROM settings WHERE key='coverage_fresh_pull'),0)"
        " AND NOT EXISTS(SELECT 1 FROM hosts WHERE sync_status != 0)"
        " AND NOT EXISTS(SELECT 1 FROM command_notes WHERE sync_status != 0)"
        " AND NOT EXISTS(SELECT 1 FROM settings WHERE key GLOB 'coverage_snippet_pending:*')"
        " AND NOT EXISTS(SELECT 1 FROM settings WHERE key GLOB 'coverage_entity_pending:*')"
        " AND NOT EXISTS(SELECT 1 FROM settings WHERE key='coverage_recovery_required' AND value='true')"
        " AND NOT EXISTS(SELECT 1 FROM settings WHERE key='coverage_settings_pending' AND value='true')"));
    if (!TRY(st.step())) return false;
    return TRY(st.integer(0)) != 0;
  });
}

// Has three outcomes: a document, nothing, or kBaselineInvalid for text that does not parse. A
// missing row and a stored JSON null both read as nothing, so callers cannot tell them apart here.
Result<std::optional<Json>> DatabaseService::WireRows::snapshot(std::string_view store, std::string_view id) {
  auto& st = *TRY(stmt(kSettingRead));
  st.bind(1, fmt::format("coverage_raw:{}:{}", store, id));
  if (!TRY(st.step())) return std::optional<Json>{};
  // Parsed before the reset because SQLite keeps a column's text only until the statement is
  // stepped or reset.
  auto v = json::parse(TRY(st.text_view(0)));
  st.reset();
  if (!v) return fail(std::string(kBaselineInvalid));
  if (v->is_null()) return std::optional<Json>{};
  return std::optional<Json>(std::move(*v));
}

Status DatabaseService::WireRows::save_snapshot(std::string_view store, std::string_view id, const Json& document) {
  return save_snapshot_text(store, id, to_text(document));
}

// Stores the text as given, without parsing it. Text that is not JSON is accepted here and makes
// the next snapshot() of that record fail.
Status DatabaseService::WireRows::save_snapshot_text(std::string_view store, std::string_view id,
                                                     std::string_view text) {
  auto& st = *TRY(stmt(kSettingWrite));
  st.bind(1, fmt::format("coverage_raw:{}:{}", store, id)).bind(2, text);
  return st.run();
}

Result<std::optional<Json>> DatabaseService::coverage_snapshot(std::string_view store, std::string_view id) {
  return with_conn([&](const db::Conn& c) { return WireRows(c).snapshot(store, id); });
}

Status DatabaseService::save_coverage_snapshot(std::string_view store, std::string_view id, const Json& document) {
  return with_conn([&](const db::Conn& c) { return WireRows(c).save_snapshot(store, id, document); });
}

// Deletes the entry only while it still holds the pushed text. If a newer action has replaced it
// under the same key, the DELETE matches no row, the call still succeeds and the newer action
// stays queued.
Status DatabaseService::coverage_ack_entity(std::string_view key, std::string_view value) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(c, "DELETE FROM settings WHERE key=?1 AND value=?2"));
    st.bind(1, key).bind(2, value);
    return st.run();
  });
}

namespace {

constexpr std::string_view kRefusal = "coverage_refusal:";

constexpr const char* kClearRefusal = "DELETE FROM settings WHERE key=?1";

// One record's count through a prepared kClearRefusal, which a batch runs again for each.
Status clear_refusal_with(db::Stmt& st, std::string_view record) {
  // SQLite refuses new bindings on a statement that has been stepped until it is reset. On a
  // freshly prepared statement the reset changes nothing, so single and batch callers can share
  // this.
  st.reset();
  st.bind(1, fmt::format("{}{}", kRefusal, record));
  return st.run();
}

Status clear_refusal_on(const db::Conn& c, std::string_view record) {
  auto st = TRY(db::Stmt::prepare(c, kClearRefusal));
  return clear_refusal_with(st, record);
}

}  // namespace

// Keys come back without the prefix: 'coverage_refusal:snippet:s1' is listed as 'snippet:s1'. A
// count or reason that is missing or of the wrong type keeps the default of Refusal, and the rest
// of the entry is still used.
Result<std::map<std::string, DatabaseService::Refusal, std::less<>>> DatabaseService::coverage_refusals() {
  using Out = std::map<std::string, Refusal, std::less<>>;
  return with_conn([&](const db::Conn& c) -> Result<Out> {
    auto st = TRY(db::Stmt::prepare(c, "SELECT key,value FROM settings WHERE key GLOB 'coverage_refusal:*'"));
    Out out;
    while (TRY(st.step())) {
      auto key = TRY(st.text(0));
      auto v = json::parse(TRY(st.text(1)));
      // A damaged count reads as none: the next refusal starts it again.
      if (!v || !v->is_object()) continue;
      Refusal r;
      // The parser marks only non-negative integers as unsigned, so -1, 2.5 or "3" are passed
      // over.
      if (auto n = v->find("count"); n != v->end() && n->is_number_unsigned()) r.count = n->get<std::uint32_t>();
      if (auto t = v->find("reason"); t != v->end() && t->is_string()) r.reason = t->get<std::string>();
      out.emplace(key.substr(kRefusal.size()), std::move(r));
    }
    return out;
  });
}

// Returns the count after this refusal: 1 when nothing readable is stored, 3 when {"count":2} is.
// The stored reason is replaced each time, so only the latest one is kept.
Result<std::uint32_t> DatabaseService::coverage_count_refusal(std::string_view record, std::string_view reason) {
  return with_conn([&](const db::Conn& c) -> Result<std::uint32_t> {
    auto tx = TRY(db::Transaction::begin(c));
    const std::string key = fmt::format("{}{}", kRefusal, record);
    std::uint32_t count = 0;
    {
      // The inner block finishes the read statement before the same row is written.
      auto st = TRY(db::Stmt::prepare(c, "SELECT value FROM settings WHERE key=?1"));
      st.bind(1, key);
      if (TRY(st.step()))
        if (auto v = json::parse(TRY(st.text(0))); v && v->is_object())
          if (auto n = v->find("count"); n != v->end() && n->is_number_unsigned()) count = n->get<std::uint32_t>();
    }
    // Stops at 4294967295 instead of wrapping to 0, which would look like a record never refused.
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    TRY(upsert_setting_on(c, key, to_text(Json{{"count", count}, {"reason", reason}})));
    TRY(tx.commit());
    return count;
  });
}

Status DatabaseService::coverage_clear_refusal(std::string_view record) {
  return with_conn([&](const db::Conn& c) { return clear_refusal_on(c, record); });
}

// One transaction and one statement for a pushed batch: a statement of its own per record took
// the file's locks and a parse each time, most of a push's own time.
Status DatabaseService::coverage_clear_refusals(std::span<const std::string> records) {
  // An empty batch returns before any connection or transaction is taken.
  if (records.empty()) return {};
  return with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    auto st = TRY(db::Stmt::prepare(c, kClearRefusal));
    // A failing record leaves through TRY before the commit, so the batch is not committed in
    // part.
    for (const auto& record : records) TRY(clear_refusal_with(st, record));
    return tx.commit();
  });
}

Status DatabaseService::coverage_clear_refusals() {
  return with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(c, "DELETE FROM settings WHERE key GLOB 'coverage_refusal:*'"));
    return st.run();
  });
}

Status DatabaseService::coverage_prune_refusals() {
  return with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(c, db::kPruneRefusals));
    return st.run();
  });
}

// Removes the row and queues the deletion in one transaction, so neither is committed without the
// other. An id with no row is queued all the same.
Status DatabaseService::coverage_delete_snippet(std::string_view id) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    // Moves the edit epoch within this transaction, so work that started from the earlier epoch
    // can notice the deletion.
    TRY(coverage_dirty_connection(c));
    {
      auto st = TRY(db::Stmt::prepare(c, "DELETE FROM snippets WHERE id=?1"));
      st.bind(1, id);
      TRY(st.run());
    }
    // JSON null marks a deletion. It overwrites a save still queued for this id, so the queue
    // holds one entry per id, the latest edit.
    auto st = TRY(db::Stmt::prepare(
        c, "INSERT INTO settings(key,value) VALUES(?1,'null') ON CONFLICT(key) DO UPDATE SET value='null'"));
    st.bind(1, fmt::format("{}{}", kSnippetPending, id));
    TRY(st.run());
    // A new edit starts its own count of refusals.
    TRY(clear_refusal_on(c, fmt::format("snippet:{}", id)));
    return tx.commit();
  });
}

// Each pair is the snippet id and its queued document; an empty document means the snippet was
// deleted.
Result<std::vector<std::pair<std::string, std::optional<Json>>>> DatabaseService::coverage_pending_snippets() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<std::pair<std::string, std::optional<Json>>>> {
    // GLOB, not LIKE: case-sensitive, and "_" in the prefix is not a wildcard.
    auto st = TRY(db::Stmt::prepare(c, "SELECT key,value FROM settings WHERE key GLOB 'coverage_snippet_pending:*'"));
    std::vector<std::pair<std::string, std::optional<Json>>> out;
    while (TRY(st.step())) {
      auto key = TRY(st.text(0));
      auto value = TRY(st.text(1));
      auto v = json::parse(value);
      // An entry that does not read is passed over here and listed as damaged.
      if (!v) continue;
      std::optional<Json> doc;
      if (!v->is_null()) doc = std::move(*v);
      // Cuts the prefix once by length, so an id that itself contains the prefix text survives
      // whole.
      out.emplace_back(key.substr(kSnippetPending.size()), std::move(doc));
    }
    return out;
  });
}

// Lists what coverage_pending_snippets skips, using the same query and the same parse test, so a
// queued row appears in exactly one of the two. Valid JSON of an unexpected shape does not count
// as damaged.
Result<std::vector<std::string>> DatabaseService::coverage_damaged_snippets() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<std::string>> {
    auto st = TRY(db::Stmt::prepare(c, "SELECT key,value FROM settings WHERE key GLOB 'coverage_snippet_pending:*'"));
    std::vector<std::string> out;
    while (TRY(st.step())) {
      auto key = TRY(st.text(0));
      if (!json::parse(TRY(st.text_view(1)))) out.push_back(key.substr(kSnippetPending.size()));
    }
    return out;
  });
}

// Deletes by key without comparing the value, so it also removes an entry whose text cannot be
// read. The snippet's own row is left alone.
Status DatabaseService::coverage_drop_snippet_entry(std::string_view id) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    auto st = TRY(db::Stmt::prepare(c, "DELETE FROM settings WHERE key=?1"));
    st.bind(1, fmt::format("{}{}", kSnippetPending, id));
    TRY(st.run());
    TRY(clear_refusal_on(c, fmt::format("snippet:{}", id)));
    return tx.commit();
  });
}

Status DatabaseService::clear_startup_scalar(std::string_view id) {
  return with_conn([&](const db::Conn& c) { return WireRows(c).clear_startup_scalar(id); });
}

namespace {

// Needs a non-null plaintext in each body. A missing or non-object commandBodies gives false, but
// an empty one gives true, since no body in it is closed.
bool all_opened(const Json& projection) {
  auto it = projection.find("commandBodies");
  if (it == projection.end() || !it->is_object()) return false;
  for (const auto& body : *it) {
    auto p = body.find("plaintext");
    if (p == body.end() || p->is_null()) return false;
  }
  return true;
}

}  // namespace

// Keeps the stored snapshot as the last-good copy when the incoming document has a command body
// that does not open with this key and the snapshot's bodies all do. It reads the previous
// document from the snapshot row, so it must run before the incoming one is saved there.
Status DatabaseService::WireRows::preserve_last_good(std::string_view store, const Json& incoming,
                                                     const VaultKey* key) {
  auto projected = TRY(command_coverage::project(store, incoming, key));
  auto bodies = projected.find("commandBodies");
  // With no bodies, or with all of them open, the incoming document loses nothing and no copy is
  // needed.
  if (bodies == projected.end() || !bodies->is_object() || all_opened(projected)) return ok();
  auto id = incoming.find("id");
  if (id == incoming.end() || !id->is_string()) return fail(std::string(command_coverage::kInvalidShape));
  auto previous_doc = TRY(snapshot(store, id->get<std::string>()));
  if (!previous_doc) return ok();
  auto previous = TRY(command_coverage::project(store, *previous_doc, key));
  // A previous document that does not open either is not saved, so it cannot overwrite an earlier
  // last-good copy that did.
  if (!all_opened(previous)) return ok();
  auto& st = *TRY(stmt(kSettingWrite));
  st.bind(1, fmt::format("{}{}:{}", kLastGood, store, id->get<std::string>())).bind(2, to_text(*previous_doc));
  return st.run();
}

Status DatabaseService::coverage_preserve_last_good(std::string_view store, const Json& incoming, const VaultKey* key) {
  return with_conn([&](const db::Conn& c) { return WireRows(c).preserve_last_good(store, incoming, key); });
}

// Fails as a whole on the first damaged row, where coverage_refusals skips one: a lost count can
// start again, but a lost copy has to be reported.
Result<std::vector<json::OrderedJson>> DatabaseService::coverage_last_good_rows() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<json::OrderedJson>> {
    auto st = TRY(db::Stmt::prepare(c, "SELECT key,value FROM settings WHERE key GLOB 'coverage_last_good:*'"));
    std::vector<json::OrderedJson> out;
    while (TRY(st.step())) {
      auto key = TRY(st.text(0));
      auto value = TRY(st.text(1));
      if (!key.starts_with(kLastGood)) return fail(std::string(kBaselineInvalid));
      auto rest = std::string_view(key).substr(kLastGood.size());
      // The store ends at the first colon and the rest is the id, so 'hosts:a:b' gives store
      // 'hosts' and id 'a:b'.
      auto colon = rest.find(':');
      if (colon == std::string_view::npos) return fail(std::string(kBaselineInvalid));
      auto v = json::parse(value);
      if (!v) return fail(std::string(kBaselineInvalid));
      json::OrderedJson row = json::OrderedJson::object();
      row["id"] = std::string(rest.substr(colon + 1));
      // A copy that is not an object, or has no label, is still listed, with a null label.
      auto label = v->is_object() ? v->find("label") : v->end();
      row["label"] = v->is_object() && label != v->end() ? json::OrderedJson(*label) : json::OrderedJson(nullptr);
      row["store"] = std::string(rest.substr(0, colon));
      out.push_back(std::move(row));
    }
    return out;
  });
}

}  // namespace kt
