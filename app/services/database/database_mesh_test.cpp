// Mesh device rows read from the host table; `ssh-keygen -lf` is the fingerprint oracle.
#include <gtest/gtest.h>

#include "testing/support/database_test_util.hpp"
#include "testing/support/run_program.hpp"

namespace kt {
namespace {

using namespace dbtest;

// Checks what the database service derives from hosts rows that describe mesh devices: their
// public keys, the SSH access list and the ids of rows whose type does not fit. Rows are inserted
// with raw SQL instead of through create_host, which stores status 1, so a test can set up any
// sync_status. Key pairs come from the ssh-keygen program, which must be installed, and the
// fingerprint it prints is what the service's own result is compared with. Each test makes its own
// DbDir and opens a database in it.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct SshKey {
  std::string line, fingerprint;
};

// Leaves the private key at dir/name and the public line at dir/name.pub. Failures are recorded
// with EXPECT because ASSERT does not compile in a function that returns a value, so the code
// carries on after a failed run.
SshKey make_key(const DbDir& dir, const std::string& name) {
  auto path = (dir / name).string();
  auto gen = testing::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "dev@" + name, "-f", path});
  EXPECT_EQ(gen.exit_code, 0) << gen.err;
  auto fp = testing::run_program({"ssh-keygen", "-lf", path + ".pub"});
  EXPECT_EQ(fp.exit_code, 0) << fp.err;
  // "256 SHA256:xxxx comment (ED25519)"
  auto parts = fp.out.substr(fp.out.find(' ') + 1);
  // For "256 SHA256:abc dev@k1 (ED25519)" the size was dropped above, and the cut at the next
  // space leaves "SHA256:abc". The public line loses its final newline because the tests compare
  // it whole.
  return {trim(testing::read_file(path + ".pub")), parts.substr(0, parts.find(' '))};
}

// A failed ASSERT here ends only this helper; the calling test goes on without the row.
void add_row(DatabaseService& db, const std::string& id, const std::string& label, const std::string& host_type,
             int sync_status, const Json& extra) {
  ASSERT_TRUE(db.with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(c,
                                    "INSERT INTO hosts(id,label,address,created_at,updated_at,host_type,sync_status,"
                                    "extra) VALUES(?1,?2,'100.64.0.1',1,1,?3,?4,?5)"));
    st.bind(1, id).bind(2, label).bind(3, host_type).bind(4, std::int64_t{sync_status});
    // A null Json becomes SQL NULL, so a row can be tested with no extra at all rather than with
    // some JSON text.
    if (extra.is_null())
      st.bind_null(5);
    else
      st.bind(5, to_text(extra));
    return st.run();
  }));
}

// Passing nullptr as type leaves host_type out, which gives an extra with a key and an owner but
// no mesh type.
Json mesh_extra(const std::string& key, const std::string& owner, const char* type = "kestrune-mesh") {
  Json e = {{"mesh_pubkey", key}, {"mesh_owner_tolven", owner}};
  if (type) e["host_type"] = type;
  return e;
}

TEST(DatabaseMesh, DevicesPlatformKeysAndAccessList) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  auto k1 = make_key(dir, "k1"), k2 = make_key(dir, "k2");
  auto opt_out = mesh_extra(k2.line, "me");
  // Expected back as the third DeviceEntry field, which is true for mesh-a alone.
  opt_out["platform_opt_out"] = true;
  add_row(*db, "mesh-b", "Beta", "kestrune-mesh", 0, mesh_extra(k1.line, "me"));
  add_row(*db, "mesh-a", "Alpha", "ssh", 3, opt_out);  // typed mesh by its extra; quarantined upsert still counts
  add_row(*db, "mesh-other", "Other", "kestrune-mesh", 0, mesh_extra(k1.line, "someone-else"));
  add_row(*db, "platform", "P", "ssh", 0, mesh_extra("ssh-ed25519 PLATFORMKEY", "me", "kestrune-platform"));
  add_row(*db, "plain", "Plain", "ssh", 0, mesh_extra(k1.line, "me", nullptr));  // keys but not a mesh row
  // Still listed among the device keys, but absent from the access list, where each entry needs a
  // fingerprint.
  add_row(*db, "bad-key", "Bad", "kestrune-mesh", 0, mesh_extra("not a key", "me"));
  // Statuses 2 and 4 are the pending and the quarantined delete; neither result may contain them.
  add_row(*db, "gone", "Gone", "kestrune-mesh", 2, mesh_extra(k1.line, "me"));
  add_row(*db, "gone4", "Gone4", "kestrune-mesh", 4, mesh_extra(k1.line, "me"));
  // Here mesh_pubkey is a value and not a key, so a plain text search of the column finds it
  // although the row has no public key.
  add_row(*db, "mention", "M", "kestrune-mesh", 0, Json{{"note", "mesh_pubkey"}, {"mesh_owner_tolven", "me"}});
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO hosts(id,label,address,created_at,updated_at,extra) "
                   "VALUES('broken','B','a',1,1,'{mesh_pubkey')"));

  auto rows = *db->get_mesh_pubkey_rows("me");
  // Sorted because the test does not rely on the row order here, whereas the access list below is
  // compared in the order returned.
  std::sort(rows.devices.begin(), rows.devices.end(), [](auto& a, auto& b) { return a.host_id < b.host_id; });
  using mesh_platform_admission::DeviceEntry;
  EXPECT_EQ(rows.devices, (std::vector<DeviceEntry>{
                              {"bad-key", "not a key", false}, {"mesh-a", k2.line, true}, {"mesh-b", k1.line, false}}));
  EXPECT_EQ(rows.platform_keys, std::vector<std::string>{"ssh-ed25519 PLATFORMKEY"});

  auto devices = *db->get_mesh_ssh_access_devices("me");
  EXPECT_EQ(devices, (std::vector<MeshSshAccessDevice>{{"mesh-a", "Alpha", "100.64.0.1", k2.fingerprint},
                                                       {"mesh-b", "Beta", "100.64.0.1", k1.fingerprint}}));
  EXPECT_TRUE(db->get_mesh_ssh_access_devices("nobody")->empty());
}

TEST(DatabaseMesh, AccessListFailsOnAnUnreadableRow) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // The label is a blob where text is expected. The access list must report an error instead of
  // quietly returning a shorter list, while the key query still succeeds and finds no device.
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO hosts(id,label,address,created_at,updated_at,extra) "
                   "VALUES('x',x'35','a',1,1,'{\"mesh_pubkey\":1}')"));
  EXPECT_FALSE(db->get_mesh_ssh_access_devices("me"));
  EXPECT_TRUE(db->get_mesh_pubkey_rows("me")->devices.empty());
}

// A row is reported when its id starts with mesh- in either letter case, its type is not the mesh
// type and its status is 0 or 1. So mesh-ok drops out by type, other by id, and the last two mesh
// ids by their statuses 2 and 3.
TEST(DatabaseMesh, InvalidRowsAreMeshIdsWithoutTheMeshType) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  add_row(*db, "mesh-ssh", "x", "ssh", 0, nullptr);
  add_row(*db, "MESH-caps", "x", "ssh", 1, nullptr);
  add_row(*db, "mesh-ok", "x", "kestrune-mesh", 0, nullptr);
  add_row(*db, "mesh-pending-delete", "x", "ssh", 2, nullptr);
  add_row(*db, "mesh-quarantined", "x", "ssh", 3, nullptr);
  add_row(*db, "other", "x", "ssh", 0, nullptr);
  auto ids = *db->list_invalid_mesh_row_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"MESH-caps", "mesh-ssh"}));
}

TEST(OpensshFingerprint, MatchesSshKeygenAndRefusesMalformedLines) {
  DbDir dir;
  auto k = make_key(dir, "k");
  EXPECT_EQ(openssh_fingerprint(k.line), k.fingerprint);
  EXPECT_EQ(openssh_fingerprint("  " + k.line + " \n"), k.fingerprint);
  auto type_end = k.line.find(' ');
  // Only the leading word is swapped. The encoded key carries its own type name, so the two
  // disagree and no fingerprint is given.
  EXPECT_FALSE(openssh_fingerprint("ssh-rsa" + k.line.substr(type_end)));  // blob names another type
  EXPECT_FALSE(openssh_fingerprint("ssh-ed25519"));
  EXPECT_FALSE(openssh_fingerprint("ssh-ed25519 !!!"));
  EXPECT_FALSE(openssh_fingerprint(""));
}

}  // namespace
}  // namespace kt
