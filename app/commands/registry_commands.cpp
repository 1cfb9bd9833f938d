// The registry group: hosts, groups, identities and snippets, and the decoders of the registry
// records that command arguments carry.
#include "app/commands/commands.hpp"
#include "app/models/closed_tab.hpp"
#include "app/services/registry.hpp"

namespace kt {

namespace {

template <typename T>
RecordDecoder decoder_of() {
  return [](const Json& v) -> Result<std::any> {
    auto r = json::decode<T>(v);
    if (!r) return std::unexpected(r.error());
    return std::any(std::move(*r));
  };
}

}  // namespace

void register_registry_commands(Dispatcher& d) {
  d.register_record("Host", decoder_of<Host>());
  d.register_record("Group", decoder_of<Group>());
  d.register_record("Identity", decoder_of<Identity>());
  d.register_record("Snippet", decoder_of<Snippet>());
  d.register_record("ClosedTab", decoder_of<ClosedTab>());

  d.bind("hosts_get_all", [](CallContext& c, const Args&) { return to_reply(hosts_get_all(c.state)); });
  d.bind("hosts_create",
         [](CallContext& c, const Args& a) { return to_reply(hosts_create(c.state, a.get<Host>("host"))); });
  d.bind("hosts_update", [](CallContext& c, const Args& a) {
    return to_reply(hosts_update(c.state, a.get<std::string>("id"), a.get<Host>("host")));
  });
  d.bind("hosts_delete",
         [](CallContext& c, const Args& a) { return to_reply(hosts_delete(c.state, a.get<std::string>("id"))); });
  d.bind("hosts_purge_invalid_mesh_rows",
         [](CallContext& c, const Args&) { return to_reply(hosts_purge_invalid_mesh_rows(c.state)); });

  d.bind("groups_get_all", [](CallContext& c, const Args&) { return to_reply(groups_get_all(c.state)); });
  d.bind("groups_create",
         [](CallContext& c, const Args& a) { return to_reply(groups_create(c.state, a.get<Group>("group"))); });
  d.bind("groups_delete",
         [](CallContext& c, const Args& a) { return to_reply(groups_delete(c.state, a.get<std::string>("id"))); });
  d.bind("identities_get_all", [](CallContext& c, const Args&) { return to_reply(identities_get_all(c.state)); });
  d.bind("identities_create", [](CallContext& c, const Args& a) {
    return to_reply(identities_create(c.state, a.get<Identity>("identity")));
  });
  d.bind("identities_delete",
         [](CallContext& c, const Args& a) { return to_reply(identities_delete(c.state, a.get<std::string>("id"))); });
  d.bind("snippets_get_all", [](CallContext& c, const Args&) { return to_reply(snippets_get_all(c.state)); });
  d.bind("snippets_create",
         [](CallContext& c, const Args& a) { return to_reply(snippets_create(c.state, a.get<Snippet>("snippet"))); });
  d.bind("snippets_delete",
         [](CallContext& c, const Args& a) { return to_reply(snippets_delete(c.state, a.get<std::string>("id"))); });
}

}  // namespace kt
