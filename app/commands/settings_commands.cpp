// settings_get, settings_set and settings_get_all over the per-user settings store, and the
// recently closed tabs (recents_*). Writes that need an account hold the account-work permit
// for their whole database work, so no login or sign-out swaps the database in between.
#include "app/commands/account_permit.hpp"
#include "app/commands/desktop_groups.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/database/database.hpp"
#include "app/services/desktop/settings_store.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

// The pointer is borrowed from state.db and is valid only while the state keeps that database.
// Each handler fetches it anew and must not keep it past its own run.
Result<DatabaseService*> db_of(CallContext& ctx) {
  if (!ctx.state.db) return fail("Database is not available");
  return ctx.state.db.get();
}

}  // namespace

void register_settings_commands(Dispatcher& d) {
  d.add({"settings_get", ReplyMode::Task, {{"key", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& key = a.get<std::string>("key");
          // Checked before the database is looked up, so a native-only key gets this answer even
          // when no database is open.
          if (settings_store::is_native_only(key)) {
            LOG_INFO("[Settings] settings_get key:{}", key);
            return reply_error(std::string(settings_store::kNativeOnly));
          }
          auto db = db_of(ctx);
          if (!db) return reply_error(db.error());
          auto v = settings_store::get(**db, key);
          if (!v) return reply_error(v.error());
          // The outer result carries a read failure and the inner optional an absent key: a key
          // that was never written replies null, not an error.
          return *v ? Json(**v) : Json(nullptr);
        });

  d.add({"settings_set", ReplyMode::Task, {{"key", ArgType::Text}, {"value", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // Taken first and kept in a local until the handler returns, so it covers the write
          // below. Since it precedes the key check, a signed-out caller gets the permit's error
          // even for a native-only key.
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          const auto& key = a.get<std::string>("key");
          if (settings_store::is_native_only(key)) return reply_error(std::string(settings_store::kNativeOnly));
          auto db = db_of(ctx);
          if (!db) return reply_error(db.error());
          return to_reply(settings_store::set(**db, key, a.get<std::string>("value")));
        });

  d.add({"settings_get_all", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto db = db_of(ctx);
    if (!db) {
      LOG_INFO("[Settings] settings_get_all");
      return reply_error(db.error());
    }
    auto all = settings_store::get_all(**db);
    if (!all) return reply_error(all.error());
    // Created as an object explicitly, so an empty store replies {} and not null.
    Json out = Json::object();
    for (auto& [k, v] : *all) out[k] = std::move(v);
    return out;
  });
}

void register_recents_commands(Dispatcher& d) {
  d.add({"recents_load", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    LOG_INFO("[Recents] recents_load");
    auto db = db_of(ctx);
    if (!db) return reply_error(db.error());
    auto tabs = (*db)->list_closed_tabs();
    if (!tabs) return reply_error(tabs.error());
    // The size passed grows with the list: 20 tabs give 2 + 20 * 160 = 3202.
    json::JsonWriter w(2 + tabs->size() * 160);
    w.begin_array();
    // Written as text from the ordered form, because the page receives the members in declaration
    // order; a plain Json reply would sort them.
    for (const auto& t : *tabs) w.value(to_ordered_json(t));
    w.end_array();
    return reply_with_text(w.take());
  });

  // The false marks the argument as required. The record is read as a ClosedTab, so the handler
  // works on typed fields and not on raw JSON.
  d.add({"recents_add", ReplyMode::Task, {{"tab", ArgType::Record, false, "ClosedTab"}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          const auto& tab = a.get<ClosedTab>("tab");
          LOG_INFO("[Recents] recents_add id:{}", tab.id);
          auto db = db_of(ctx);
          if (!db) return reply_error(db.error());
          return to_reply((*db)->insert_closed_tab(tab));
        });

  // Takes no account permit, so it also answers while signed out. An id that is not in the list
  // still replies null.
  d.add({"recents_remove", ReplyMode::Task, {{"id", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& id = a.get<std::string>("id");
          LOG_INFO("[Recents] recents_remove id:{}", id);
          auto db = db_of(ctx);
          if (!db) return reply_error(db.error());
          return to_reply((*db)->delete_closed_tab(id));
        });

  // Like recents_remove it needs no account; a following recents_load replies an empty array.
  d.add({"recents_clear", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    LOG_INFO("[Recents] recents_clear");
    auto db = db_of(ctx);
    if (!db) return reply_error(db.error());
    return to_reply((*db)->clear_closed_tabs());
  });
}

}  // namespace kt
