/*
 * Answers sync requests against an in-memory world per account, and gives tests direct methods to
 * seed, read and disturb the same worlds. A request passes the session check, the refusal switches
 * and a validation pass over its actions; only then are the actions applied in order, each adding
 * one entry to the results. Pulls start from pull_frame() and gain the stored records, either as a
 * JSON tree that hooks may alter or directly as text. mu_ guards the worlds, switches and clocks,
 * and is released around the session lookup and the decorator.
 */
#include "testing/standin-backend/sync_routes.hpp"

#include <algorithm>
#include <cstdio>

namespace kt::standin {
namespace {

using nlohmann::json;

const char* const kStores[] = {"hosts", "identities", "groups", "snippets"};

// Maps the singular type name of an action to the plural store name. A missing type arrives here
// as null and ends as nullopt, like an unknown name, which the validation pass turns into a 400.
std::optional<std::string> store_of(const json& type) {
  if (!type.is_string()) return std::nullopt;
  const auto t = type.get<std::string>();
  if (t == "host") return "hosts";
  if (t == "identity") return "identities";
  if (t == "group") return "groups";
  if (t == "snippet") return "snippets";
  return std::nullopt;
}

Reply bad_request(const std::string& message) { return Reply::json(400, {{"status", -1}, {"message", message}}); }

}  // namespace

SyncRoutes::SyncRoutes(Backend& backend, AuthRoutes& auth) : auth_(auth) {
  // The handler holds a plain pointer to this object, so the object must outlive every request the
  // backend passes to it.
  backend.on("POST", kPath, [this](const Request& r) { return handle(r); });
}

void SyncRoutes::put_record(const std::string& account, const std::string& store, json record) {
  std::lock_guard lk(mu_);
  auto& w = worlds_[account];
  // The id is copied out before the record is moved into the map. Nothing here consults rejected_,
  // so a test can seed a record that a request could not upsert.
  const auto id = record.value("id", std::string());
  w.stores[store][id] = std::move(record);
  next_mtime(w, store);
}

void SyncRoutes::remove_record(const std::string& account, const std::string& store, const std::string& id) {
  std::lock_guard lk(mu_);
  auto& w = worlds_[account];
  // Only a real removal advances the change time. The delete action in handle() differs: it
  // advances the time even when the id was not there.
  if (w.stores[store].erase(id) > 0) next_mtime(w, store);
}

std::optional<json> SyncRoutes::record(const std::string& account, const std::string& store,
                                       const std::string& id) const {
  std::lock_guard lk(mu_);
  auto w = worlds_.find(account);
  if (w == worlds_.end()) return std::nullopt;
  auto s = w->second.stores.find(store);
  if (s == w->second.stores.end()) return std::nullopt;
  auto r = s->second.find(id);
  if (r == s->second.end()) return std::nullopt;
  return r->second;
}

std::vector<json> SyncRoutes::records(const std::string& account, const std::string& store) const {
  std::lock_guard lk(mu_);
  std::vector<json> out;
  auto w = worlds_.find(account);
  if (w == worlds_.end()) return out;
  auto s = w->second.stores.find(store);
  if (s == w->second.stores.end()) return out;
  for (const auto& [id, r] : s->second) out.push_back(r);
  return out;
}

std::uint64_t SyncRoutes::mtime(const std::string& account, const std::string& store) const {
  std::lock_guard lk(mu_);
  auto w = worlds_.find(account);
  if (w == worlds_.end()) return 0;
  auto m = w->second.mtimes.find(store);
  return m == w->second.mtimes.end() ? 0 : m->second;
}

void SyncRoutes::set_settings(const std::string& account, std::optional<std::string> document) {
  std::lock_guard lk(mu_);
  auto& w = worlds_[account];
  w.settings = std::move(document);
  // Clearing the document with nullopt counts as a change too, so the settings time moves in both
  // cases.
  next_mtime(w, "settings");
}

std::optional<std::string> SyncRoutes::settings(const std::string& account) const {
  std::lock_guard lk(mu_);
  auto w = worlds_.find(account);
  return w == worlds_.end() ? std::nullopt : w->second.settings;
}

void SyncRoutes::put_note(const std::string& account, json note) {
  std::lock_guard lk(mu_);
  // One clock serves the notes of all accounts and steps by 10 before use: from its initial 1000,
  // the first note gets 1010 and the next 1020. Any updated_at the caller supplied is overwritten.
  note["updated_at"] = note_clock_ += 10;
  const auto id = note.value("id", std::string());
  worlds_[account].notes[id] = std::move(note);
}

std::optional<json> SyncRoutes::note(const std::string& account, const std::string& id) const {
  std::lock_guard lk(mu_);
  auto w = worlds_.find(account);
  if (w == worlds_.end()) return std::nullopt;
  auto n = w->second.notes.find(id);
  if (n == w->second.notes.end()) return std::nullopt;
  return n->second;
}

void SyncRoutes::remove_note(const std::string& account, const std::string& id) {
  std::lock_guard lk(mu_);
  worlds_[account].notes.erase(id);
}

void SyncRoutes::set_notes_supported(bool on) {
  std::lock_guard lk(mu_);
  notes_supported_ = on;
}
void SyncRoutes::set_note_limit(std::size_t limit) {
  std::lock_guard lk(mu_);
  note_limit_ = limit;
}
void SyncRoutes::reject_host(const std::string& id) { reject_record("hosts", id); }
void SyncRoutes::reject_record(const std::string& store, const std::string& id) {
  std::lock_guard lk(mu_);
  // Rejections add up, and only the validation of upsert actions in handle() looks at them; a
  // record already stored under that id stays and is still pulled.
  rejected_.emplace(store, id);
}
void SyncRoutes::set_refuse_writes(bool on) {
  std::lock_guard lk(mu_);
  refuse_writes_ = on;
}
void SyncRoutes::set_upgrade_required(bool on) {
  std::lock_guard lk(mu_);
  upgrade_required_ = on;
}
void SyncRoutes::set_delay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  delay_ = d;
}
void SyncRoutes::set_pull_decorator(PullDecorator d) {
  std::lock_guard lk(mu_);
  decorate_ = std::move(d);
}

void SyncRoutes::set_publish_vault_meta(bool on) {
  std::lock_guard lk(mu_);
  publish_meta_ = on;
}

// Expects mu_ to be held. The clock is shared by all stores and accounts, so no two changes get
// the same time: with the clock at 1700000000, a hosts change gets 1700000001 and a following
// settings change 1700000002, whichever accounts they belong to.
std::uint64_t SyncRoutes::next_mtime(World& w, const std::string& store) { return w.mtimes[store] = ++mtime_clock_; }

void SyncRoutes::set_pull_extra(std::function<void(const std::string&, json&)> extra) {
  std::lock_guard lk(mu_);
  pull_extra_ = std::move(extra);
}

json SyncRoutes::pull_result(World& w) const {
  json out = pull_frame(w);
  for (const char* s : kStores) {
    auto& list = out[s];
    for (const auto& [id, r] : w.stores[s]) list.push_back(r);
  }
  return out;
}

// Must give the same text as pull_result(w).dump(). The frame's object iterates in key order, so
// walking it puts the members where the tree would print them, and only the record lists are
// filled in from the world. Expects mu_ to be held.
std::string SyncRoutes::pull_text(World& w) const {
  const json frame = pull_frame(w);
  std::string text = "{";
  for (const auto& [key, value] : frame.items()) {
    if (text.size() > 1) text += ',';
    text += json(key).dump();
    text += ':';
    // Members other than the four stores are already complete in the frame. For a store the frame
    // holds just an empty array, so its records are written out here instead.
    if (std::ranges::find(kStores, key) == std::end(kStores)) {
      text += value.dump();
      continue;
    }
    text += '[';
    bool first = true;
    for (const auto& [id, r] : w.stores[key]) {
      if (!first) text += ',';
      first = false;
      text += r.dump();
    }
    text += ']';
  }
  text += '}';
  return text;
}

// The part both pull forms share, which keeps their members alike. The settings member is left out
// when the account has no document, while the four store arrays are present even when empty.
json SyncRoutes::pull_frame(World& w) const {
  json out = {{"action", "pull"}};
  for (const char* s : kStores) out[s] = json::array();
  if (w.settings) {
    out["settings"] = *w.settings;
    if (publish_meta_) {
      // Parsing without exceptions turns a settings text that is not JSON into a discarded value,
      // which is not an object; the pull then goes out without vault_meta instead of failing.
      auto doc = json::parse(*w.settings, nullptr, false);
      if (doc.is_object() && doc.contains("vault_meta") && doc["vault_meta"].is_object())
        out["vault_meta"] = doc["vault_meta"];
    }
  }
  if (notes_supported_) {
    json notes = json::array();
    for (const auto& [id, n] : w.notes) notes.push_back(n);
    out["command_notes"] = std::move(notes);
  }
  // A store that never changed reports 0. The count() test has to come first because at() throws
  // for an absent key.
  json details = json::object();
  for (const char* s : {"hosts", "identities", "groups", "snippets", "settings", "command_notes"})
    details[s] = {{"mtime", w.mtimes.count(s) ? w.mtimes.at(s) : 0}};
  out["details"] = std::move(details);
  return out;
}

Reply SyncRoutes::handle(const Request& req) {
  std::unique_lock lk(mu_);
  // The delay is copied under the lock, so one request uses one value throughout, and finish()
  // applies it to refusals as well as to successes.
  const auto delay = delay_;
  auto finish = [&](Reply r) { return r.after(delay); };
  auto sid = req.cookie("session_id");
  // The session lookup goes into another object, so it runs without this family's lock; the lock
  // is taken again once the account is known.
  lk.unlock();
  auto account = sid ? auth_.session_account(*sid) : std::nullopt;
  if (!account || !auth_.session_active(*sid))
    return finish(Reply::json(401, {{"status", -5}, {"message", "session expired"}}));
  lk.lock();
  // The order of checks decides which refusal wins: a bad session gives 401 before the upgrade
  // switch gives 426, and that comes before any look at the body.
  if (upgrade_required_) return finish(Reply::json(426, {{"status", -30}, {"message", "client upgrade required"}}));
  const json body = req.json();
  if (!body.is_object() || !body.contains("actions") || !body["actions"].is_array())
    return finish(bad_request("actions missing"));
  // The sender's vault id is a text when there is one, never null; the coverage revision a count.
  if (body.contains("vault_id") && !body["vault_id"].is_string()) return finish(bad_request("bad vault_id"));
  // Parsed JSON counts as unsigned only for integers without a minus sign: 3 passes, while -3 and
  // 3.0 are refused.
  if (body.contains("coverage_revision") && !body["coverage_revision"].is_number_unsigned())
    return finish(bad_request("bad coverage_revision"));
  // This runs before the actions are validated, so with the switch on even a malformed or nameless
  // action gets 503 rather than 400. A request made up of pulls alone goes on.
  if (refuse_writes_)
    for (const auto& a : body["actions"])
      if (!a.is_object() || a.value("action", json()) != "pull")
        return finish(Reply::json(503, {{"status", -1}, {"message", "service unavailable"}}));
  // Validation first: a refused request changes nothing.
  for (const auto& a : body["actions"]) {
    // The apply loop further down reads type, id and data without checking them again, so each
    // field it relies on must be verified in this pass.
    if (!a.is_object() || !a.contains("action") || !a["action"].is_string()) return finish(bad_request("bad action"));
    const auto name = a["action"].get<std::string>();
    if (name == "upsert") {
      auto store = store_of(a.value("type", json()));
      if (!store || !a.contains("data") || !a["data"].is_object() || !a["data"].contains("id") ||
          !a["data"]["id"].is_string())
        return finish(bad_request("bad record"));
      if (rejected_.contains({*store, a["data"]["id"].get<std::string>()}))
        return finish(bad_request("record failed validation"));
    } else if (name == "delete") {
      if (!store_of(a.value("type", json())) || !a.contains("id") || !a["id"].is_string())
        return finish(bad_request("bad delete"));
    } else if (name == "set_settings") {
      if (!a.contains("data") || !a["data"].is_string()) return finish(bad_request("bad settings"));
    } else if (name == "upsert_note" || name == "delete_note") {
      if (!a.contains("data") || !a["data"].is_object() || !a["data"].contains("id") || !a["data"]["id"].is_string())
        return finish(bad_request("bad note"));
      // Both note actions carry their compare-and-swap base; an upsert names the note's host and command.
      const auto& d = a["data"];
      if (!d.contains("base_updated_at") || !d["base_updated_at"].is_number_integer())
        return finish(bad_request("bad note"));
      if (name == "upsert_note" &&
          !(d.contains("host_id") && d["host_id"].is_string() && d.contains("command_id") && d["command_id"].is_string()))
        return finish(bad_request("bad note"));
    } else if (name != "pull") {
      return finish(bad_request("unknown action"));
    }
  }
  auto& w = worlds_[*account];
  json results = json::array();
  // A pull no hook changes is written as text at once; its place in `results` stays null.
  std::map<std::size_t, std::string> pull_texts;
  // Actions take effect one after another under a single hold of the lock, so a pull placed after
  // an upsert in the same request already shows that record.
  for (const auto& a : body["actions"]) {
    const auto name = a["action"].get<std::string>();
    if (name == "pull" && !pull_extra_ && !decorate_) {
      // The size before the push is the index the placeholder is about to take, which ties the
      // text to its place in the reply.
      pull_texts.emplace(results.size(), pull_text(w));
      results.push_back(nullptr);
    } else if (name == "pull") {
      results.push_back(pull_result(w));
      // Runs with mu_ held, so the hook would deadlock if it called a locking method of this
      // object.
      if (pull_extra_) pull_extra_(*account, results.back());
    } else if (name == "upsert") {
      const auto store = *store_of(a["type"]);
      const auto id = a["data"]["id"].get<std::string>();
      w.stores[store][id] = a["data"];
      results.push_back({{"action", "upsert"},
                         {"type", a["type"]},
                         {"id", id},
                         {"ok", true},
                         {"data", {{"mtime", next_mtime(w, store)}}}});
    } else if (name == "delete") {
      const auto store = *store_of(a["type"]);
      const auto id = a["id"].get<std::string>();
      w.stores[store].erase(id);
      results.push_back({{"action", "delete"},
                         {"type", a["type"]},
                         {"id", id},
                         {"ok", true},
                         {"data", {{"mtime", next_mtime(w, store)}}}});
    } else if (name == "set_settings") {
      w.settings = a["data"].get<std::string>();
      results.push_back({{"action", "set_settings"}, {"ok", true}, {"data", {{"mtime", next_mtime(w, "settings")}}}});
    } else if (name == "upsert_note") {
      json note = a["data"];
      const auto id = note["id"].get<std::string>();
      const auto base = note.value("base_updated_at", std::int64_t{0});
      note.erase("base_updated_at");
      json r = {{"action", "upsert_note"}, {"id", id}};
      auto it = w.notes.find(id);
      // A base of 0 means the sender expects no such note. With a stored updated_at of 1010, base
      // 1010 replaces the note, while base 0 or 1000 gives cas_conflict with the current note
      // attached. With no stored note, base 0 creates one and base 1010 gives gone. The limit
      // applies to new notes only. A failure here marks just this result; the reply is still 200
      // and the other actions stand.
      if (it == w.notes.end() && base != 0) {
        r["ok"] = false;
        r["code"] = "gone";
        r["message"] = "note no longer exists";
      } else if (it != w.notes.end() && it->second.value("updated_at", std::int64_t{0}) != base) {
        r["ok"] = false;
        r["code"] = "cas_conflict";
        r["current"] = it->second;
        r["message"] = "note changed on the server";
      } else if (it == w.notes.end() && w.notes.size() >= note_limit_) {
        r["ok"] = false;
        r["code"] = "limit_exceeded";
        r["message"] = "too many notes";
      } else {
        note["updated_at"] = note_clock_ += 10;
        w.notes[id] = note;
        r["ok"] = true;
        r["data"] = {{"updated_at", note["updated_at"]}};
      }
      results.push_back(std::move(r));
    } else if (name == "delete_note") {
      const auto id = a["data"]["id"].get<std::string>();
      const auto base = a["data"].value("base_updated_at", std::int64_t{0});
      json r = {{"action", "delete_note"}, {"id", id}};
      auto it = w.notes.find(id);
      // Deleting a missing note is gone whatever its base, and a stale base leaves the note in
      // place and returns it as current.
      if (it == w.notes.end()) {
        r["ok"] = false;
        r["code"] = "gone";
      } else if (it->second.value("updated_at", std::int64_t{0}) != base) {
        r["ok"] = false;
        r["code"] = "cas_conflict";
        r["current"] = it->second;
      } else {
        w.notes.erase(it);
        r["ok"] = true;
      }
      results.push_back(std::move(r));
    }
  }
  // Copied before the unlock, under the same hold in which the pull form was chosen. A decorator
  // present here was therefore present in the loop, so its results hold no null placeholders, on
  // which value() would throw.
  auto decorate = decorate_;
  lk.unlock();
  if (decorate)
    for (auto& r : results)
      if (r.value("action", std::string()) == "pull") decorate(*account, r);
  // Without prepared pull texts every result is a complete tree and can be printed as one.
  if (pull_texts.empty()) return finish(Reply::json(200, {{"status", 0}, {"data", std::move(results)}}));
  // As the tree would print: the members in key order, no spaces.
  std::string text = "{\"data\":[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) text += ',';
    auto t = pull_texts.find(i);
    text += t != pull_texts.end() ? t->second : results[i].dump();
  }
  text += "],\"status\":0}";
  return finish(Reply::text(200, std::move(text), "application/json"));
}

nlohmann::json SyncRoutes::save_state() const {
  std::lock_guard lk(mu_);
  json worlds = json::object();
  for (const auto& [account, w] : worlds_)
    worlds[account] = {{"stores", w.stores},
                       {"mtimes", w.mtimes},
                       {"settings", w.settings ? json(*w.settings) : json()},
                       {"notes", w.notes}};
  return {{"worlds", worlds}, {"note_clock", note_clock_}, {"mtime_clock", mtime_clock_}};
}

// Restores worlds and clocks only; the switches, hooks and rejections are not part of the saved
// state. An account in the state replaces one already held under the same name.
void SyncRoutes::load_state(const nlohmann::json& state) {
  if (!state.is_object()) return;
  std::lock_guard lk(mu_);
  try {
    // The named copy keeps the object alive for the whole loop, since items() only refers to it.
    // Each world is built aside and moved in when complete, so a conversion error never leaves an
    // account half loaded.
    for (const auto part = state.value("worlds", json::object()); const auto& [account, w] : part.items()) {
      World world;
      world.stores = w.value("stores", json::object()).get<decltype(world.stores)>();
      world.mtimes = w.value("mtimes", json::object()).get<decltype(world.mtimes)>();
      if (w.contains("settings") && w["settings"].is_string()) world.settings = w["settings"];
      world.notes = w.value("notes", json::object()).get<decltype(world.notes)>();
      worlds_[account] = std::move(world);
    }
    // Taking the larger value keeps a clock from running backwards when the saved state is behind
    // what this run has already handed out.
    note_clock_ = std::max(note_clock_, state.value("note_clock", note_clock_));
    mtime_clock_ = std::max(mtime_clock_, state.value("mtime_clock", mtime_clock_));
  } catch (const json::exception& e) {
    std::fprintf(stderr, "stand-in: kept sync records partly unreadable: %s\n", e.what());
  }
}

}  // namespace kt::standin
