// Mesh device rows: the synced host records that the user's mesh devices publish, picked out
// of the host table for the mesh SSH server's admission and the SSH access policy.
#include "app/services/database/database.hpp"
#include "app/services/database/database_rows.hpp"

namespace kt {

namespace {

// Picks mesh devices out of the hosts table by reading the JSON in each row's extra column. SQL
// narrows the rows with a plain text match, then the parsed members decide on key, owner and type.
// A member that is absent or not a string comes back empty, so such a record fails the owner check
// instead of matching by accident. A last query lists rows whose id and type column disagree.
std::optional<std::string> text_member(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Either source is enough: the host_type column or the host_type member inside extra.
bool is_mesh_row(const std::string& column_type, const std::optional<std::string>& extra_type) {
  return column_type == kHostTypeMesh || extra_type == kHostTypeMesh;
}

}  // namespace

// Collects the public keys published for owner, split into platform keys and device keys. Rows
// that cannot be read or parsed are skipped, so one bad record does not hide the others; a failing
// query still fails the call.
Result<DatabaseService::MeshPubkeys> DatabaseService::get_mesh_pubkey_rows(std::string_view owner) {
  return with_conn([&](const db::Conn& c) -> Result<MeshPubkeys> {
    // The LIKE test finds the word anywhere in the text, even inside another value, so the member
    // is looked up again after parsing.
    auto st = TRY(db::Stmt::prepare(c,
                                    "SELECT id, host_type, extra FROM hosts\n"
                                    "WHERE sync_status NOT IN (2,4)\n"
                                    "AND extra IS NOT NULL\n"
                                    "AND extra LIKE '%mesh_pubkey%'"));
    MeshPubkeys out;
    while (TRY(st.step())) {
      auto id = st.text(0);
      auto column_type = st.opt_text(1);
      auto extra = st.opt_text(2);
      if (!id || !column_type || !extra || !*extra) continue;
      auto v = json::parse(**extra);
      if (!v || !v->is_object()) continue;
      auto key = text_member(*v, "mesh_pubkey");
      if (!key || text_member(*v, "mesh_owner_tolven") != owner) continue;
      auto extra_type = text_member(*v, "host_type");
      // Platform records are sorted out before the mesh type check, which they need not pass.
      if (extra_type == kHostTypePlatform) {
        out.platform_keys.push_back(std::move(*key));
        continue;
      }
      // Only records typed as mesh devices speak for a device; an ordinary host that happens
      // to carry the keys must not open the mesh SSH server.
      if (!is_mesh_row(column_type->value_or(""), extra_type)) continue;
      auto opt_out = v->find("platform_opt_out");
      // Only a JSON true opts out; a missing member, the string "true" or the number 1 counts as
      // false.
      bool platform_opt_out = opt_out != v->end() && opt_out->is_boolean() && opt_out->get<bool>();
      out.devices.push_back({std::move(*id), std::move(*key), platform_opt_out});
    }
    return out;
  });
}

// Lists the owner's mesh devices for the access policy, ordered by label and then id so that equal
// labels keep a fixed order. Unlike get_mesh_pubkey_rows, a column that cannot be read fails the
// whole call.
Result<std::vector<MeshSshAccessDevice>> DatabaseService::get_mesh_ssh_access_devices(std::string_view owner) {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<MeshSshAccessDevice>> {
    auto st =
        TRY(db::Stmt::prepare(c,
                              "SELECT id, label, address, host_type, extra FROM hosts\n"
                              "WHERE sync_status NOT IN (2,4) AND extra LIKE '%mesh_pubkey%' ORDER BY label, id"));
    std::vector<MeshSshAccessDevice> out;
    while (TRY(st.step())) {
      auto id = TRY(st.text(0));
      auto label = TRY(st.text(1));
      auto address = TRY(st.text(2));
      auto column_type = TRY(st.text(3));
      auto extra = TRY(st.text(4));
      auto v = json::parse(extra);
      if (!v || !v->is_object()) continue;
      auto extra_type = text_member(*v, "host_type");
      // This comes before the mesh check because the two type sources may differ: a row with the
      // mesh type in its column and the platform type in extra is left out.
      if (column_type == kHostTypePlatform || extra_type == kHostTypePlatform) continue;
      if (!is_mesh_row(column_type, extra_type)) continue;
      if (text_member(*v, "mesh_owner_tolven") != owner) continue;
      auto key = text_member(*v, "mesh_pubkey");
      if (!key) continue;
      auto fingerprint = openssh_fingerprint(*key);
      // A key that yields no fingerprint drops its device from the list.
      if (!fingerprint) continue;
      out.push_back({std::move(id), std::move(label), std::move(address), std::move(*fingerprint)});
    }
    return out;
  });
}

Result<std::vector<std::string>> DatabaseService::list_invalid_mesh_row_ids() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<std::string>> {
    // The IS NULL test is needed because NULL != 'kestrune-mesh' is not true in SQL, so untyped
    // rows would be missed. Only the column counts here, not the type inside extra.
    auto st =
        TRY(db::Stmt::prepare(c,
                              "SELECT id FROM hosts WHERE id LIKE 'mesh-%' AND (host_type IS NULL OR host_type != "
                              "'kestrune-mesh') AND sync_status NOT IN (2,3,4)"));
    return db::collect_rows<std::string>(
        st, [](const db::Stmt& s) { return s.text(0); }, "list_invalid_mesh_row_ids");
  });
}

}  // namespace kt
