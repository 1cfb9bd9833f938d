/*
 * Checks that record arguments are decoded before a command body sees them. The fixture registers
 * the real commands, then a test binds a small body of its own to an existing command name, so the
 * declared arguments stay in use while the reply shows what arrived. A malformed record must end
 * in an error that names both the argument and the command.
 */
#include "app/commands/register_wire_records.hpp"

#include <gtest/gtest.h>

#include <any>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/models/wire/command_note.hpp"
#include "app/models/wire/sync_action.hpp"
#include "app/models/wire/vault_meta.hpp"
#include "app/ports/shell_api.hpp"

namespace kt::wire {
namespace {

// State and shell are declared before the dispatcher because it is built from both, and members
// initialize in declaration order.
class WireCommandArgs : public ::testing::Test {
 protected:
  WireCommandArgs() : dispatcher_(state_, shell_) { register_all_commands(dispatcher_); }

  AppState state_;
  HeadlessShell shell_;
  Dispatcher dispatcher_;
};

TEST_F(WireCommandArgs, PushActionsArriveDecoded) {
  dispatcher_.bind("sync_push", [](CallContext&, const Args& a) -> CommandReply {
    Json names = Json::array();
    // A list of records arrives as a vector of std::any with one decoded value per element; a cast
    // to another type would throw std::bad_any_cast.
    for (const auto& v : a.get<std::vector<std::any>>("actions"))
      names.push_back(std::string(std::any_cast<const SyncAction&>(v).name()));
    return names;
  });
  auto ok = dispatcher_.call_sync(
      "sync_push",
      Json::parse(R"({"actions":[{"action":"set_settings","data":"{}"},{"action":"pull"}],"authToken":""})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, Json::parse(R"(["set_settings","pull"])"));

  // `Upsert` differs from the known `upsert` by case alone, so variant names are matched exactly.
  auto bad = dispatcher_.call_sync("sync_push", Json::parse(R"({"actions":[{"action":"Upsert"}],"authToken":""})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `actions` for command `sync_push`: unknown variant `Upsert`, expected one of `pull`, "
            "`upsert`, `delete`, `set_settings`, `upsert_note`, `delete_note`");
}

TEST_F(WireCommandArgs, VaultMetaAndNoteArguments) {
  dispatcher_.bind("vault_unlock_with_cloud_meta",
                   [](CallContext&, const Args& a) -> CommandReply { return Json(a.get<VaultMeta>("meta").vault_id); });
  dispatcher_.bind("command_note_save",
                   [](CallContext&, const Args& a) -> CommandReply { return to_json(a.get<WireCommandNote>("note")); });
  // This metadata travels as an array, not an object: its first element, `v1`, comes back as
  // vault_id.
  auto meta = dispatcher_.call_sync("vault_unlock_with_cloud_meta",
                                    Json::parse(R"({"password":"p","meta":["v1",""],"timeoutMinutes":5})"));
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(*meta, "v1");
  auto note = dispatcher_.call_sync(
      "command_note_save", Json::parse(R"({"note":{"id":"n","host_id":"h","command_id":"c","k":1},"authToken":""})"));
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ((*note)["k"], 1);
  auto missing = dispatcher_.call_sync("command_note_save", Json::parse(R"({"note":{"id":"n"},"authToken":""})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `note` for command `command_note_save`: missing field `host_id`");
}

}  // namespace
}  // namespace kt::wire
