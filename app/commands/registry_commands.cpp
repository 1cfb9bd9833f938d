// The registry group: hosts, groups, identities and snippets, and the decoders of the registry
// records that command arguments carry.
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/models/closed_tab.hpp"
#include "app/services/database/database.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/registry/registry.hpp"

namespace kt {

namespace {

// Adapts the typed JSON decode to the dispatcher's common decoder form. A failed decode is passed
// on as its error; a good value is moved into a std::any, which a body reads back as exactly T.
template <typename T>
RecordDecoder decoder_of() {
  return [](const Json& v) -> Result<std::any> {
    auto r = json::decode<T>(v);
    if (!r) return std::unexpected(r.error());
    return std::any(std::move(*r));
  };
}

// The state's registry; a state built without one has no database either.
RegistryService& registry(CallContext& c) {
  // Built once, on the first call of this function, and kept until the program ends, so the
  // returned reference stays valid. States without a registry share it.
  static RegistryService none(nullptr, nullptr, nullptr);
  return c.state.registry ? *c.state.registry : none;
}

}  // namespace

void register_registry_commands(Dispatcher& d) {
  // The argument declarations below refer to these record names as text, so a name has to be
  // spelled alike in both places.
  d.register_record("Host", decoder_of<Host>());
  d.register_record("Group", decoder_of<Group>());
  d.register_record("Identity", decoder_of<Identity>());
  d.register_record("Snippet", decoder_of<Snippet>());
  d.register_record("ClosedTab", decoder_of<ClosedTab>());

  // This listing and those of groups and identities go out through to_text_reply, so the page gets
  // their text as it stands; snippets take to_reply.
  d.add({"hosts_get_all", ReplyMode::Task, {}},
        [](CallContext& c, const Args&) { return to_text_reply(registry(c).hosts_get_all()); });
  d.add({"hosts_create", ReplyMode::Task, {{"host", ArgType::Record, false, "Host"}}},
        [](CallContext& c, const Args& a) { return to_reply(registry(c).hosts_create(a.get<Host>("host"))); });
  d.add({"hosts_update", ReplyMode::Task, {{"id", ArgType::Text}, {"host", ArgType::Record, false, "Host"}}},
        [](CallContext& c, const Args& a) {
          const auto id = a.get<std::string>("id");
          const auto& host = a.get<Host>("host");
          // The update runs first because what follows depends on it: a refused update must not
          // rename the device, and the type is looked up in the row as saved. The conditions are
          // tested left to right, so the database is asked only after a successful update and when
          // both services exist.
          auto r = registry(c).hosts_update(id, host);
          // A rename of this device's own mesh row becomes the name it publishes. The saved
          // row's type counts: the update keeps a mesh row's type whatever the page sent.
          if (r && c.state.mesh && c.state.db && c.state.db->get_host_type(id) == "kestrune-mesh")
            c.state.mesh->maybe_sync_self_display_label(id, host.label);
          // The result is moved from here and not earlier, since the condition above still had to
          // test it.
          return to_reply(std::move(r));
        });
  d.add({"hosts_delete", ReplyMode::Task, {{"id", ArgType::Text}}},
        [](CallContext& c, const Args& a) { return to_reply(registry(c).hosts_delete(a.get<std::string>("id"))); });
  // The reply is the number of rows purged, 0 when there was nothing to remove.
  d.add({"hosts_purge_invalid_mesh_rows", ReplyMode::Task, {}},
        [](CallContext& c, const Args&) { return to_reply(registry(c).hosts_purge_invalid_mesh_rows()); });

  d.add({"groups_get_all", ReplyMode::Task, {}},
        [](CallContext& c, const Args&) { return to_text_reply(registry(c).groups_get_all()); });
  // Creating under an id that is already stored edits that group in place, so there is no separate
  // update command. Identities and snippets work the same way.
  d.add({"groups_create", ReplyMode::Task, {{"group", ArgType::Record, false, "Group"}}},
        [](CallContext& c, const Args& a) { return to_reply(registry(c).groups_create(a.get<Group>("group"))); });
  // Hosts of the group stay and lose their group id, just as they lose their identity id when an
  // identity is deleted.
  d.add({"groups_delete", ReplyMode::Task, {{"id", ArgType::Text}}},
        [](CallContext& c, const Args& a) { return to_reply(registry(c).groups_delete(a.get<std::string>("id"))); });
  d.add({"identities_get_all", ReplyMode::Task, {}},
        [](CallContext& c, const Args&) { return to_text_reply(registry(c).identities_get_all()); });
  d.add({"identities_create", ReplyMode::Task, {{"identity", ArgType::Record, false, "Identity"}}},
        [](CallContext& c, const Args& a) {
          return to_reply(registry(c).identities_create(a.get<Identity>("identity")));
        });
  d.add({"identities_delete", ReplyMode::Task, {{"id", ArgType::Text}}}, [](CallContext& c, const Args& a) {
    return to_reply(registry(c).identities_delete(a.get<std::string>("id")));
  });
  d.add({"snippets_get_all", ReplyMode::Task, {}},
        [](CallContext& c, const Args&) { return to_reply(registry(c).snippets_get_all()); });
  d.add({"snippets_create", ReplyMode::Task, {{"snippet", ArgType::Record, false, "Snippet"}}},
        [](CallContext& c, const Args& a) { return to_reply(registry(c).snippets_create(a.get<Snippet>("snippet"))); });
  d.add({"snippets_delete", ReplyMode::Task, {{"id", ArgType::Text}}},
        [](CallContext& c, const Args& a) { return to_reply(registry(c).snippets_delete(a.get<std::string>("id"))); });
}

}  // namespace kt
