// Mesh devices as the agent's tools see them in the real window: this device publishes its row
// when the mesh comes on, a pull brings the rows another desktop and a phone published, and the
// agent, calling through the MCP SDK client, finds this device and the phone flagged, is kept to
// the edits the mesh allows, and cannot open a tab or a tmux session on the phone.
#include <thread>

#include "mcp_agent.hpp"
#include "mesh_window.hpp"
#include "testing/standin-backend/sync_routes.hpp"

namespace kt::e2e {
namespace {

using nlohmann::json;

// A mesh host row as another device publishes it to the account.
json published_row(const std::string& id, const std::string& label, const std::string& address, const std::string& os,
                   const std::string& key) {
  // The system is written twice: the top-level os is cut down to one of two words, while mesh_os
  // under extra keeps the value as given. "linux-x64" so gives os "linux" and mesh_os "linux-x64";
  // a value that does not start with "linux" gives os "ios".
  return {{"id", id},
          {"label", label},
          {"address", address},
          {"port", 22},
          {"tags", json::array()},
          {"os", os.starts_with("linux") ? "linux" : "ios"},
          {"created_at", 1},
          {"updated_at", 1},
          {"ssh_config", {{"port", 22}, {"username", "ada"}}},
          {"extra",
           {{"host_type", "kestrune-mesh"},
            {"mesh_device_id", "dev-" + id},
            {"mesh_pubkey", key},
            {"mesh_owner_tolven", "u-100"},
            {"mesh_os", os},
            {"mesh_hostname", label},
            {"mesh_accepting_incoming", true},
            {"mesh_serving", true},
            {"mesh_serving_ts", 1}}}};
}

// Puts the agent's calls on top of the mesh window and adds the account's side: a test puts rows
// into cloud_ as other devices would, then reads back from it what the app sent.
class MeshAgentTools : public McpAgentWindow<MeshWindow> {
 protected:
  // The cloud's host row that names this address.
  std::optional<json> cloud_row(const std::string& address) {
    // The search goes by address because the id of this device's row is not known beforehand. A
    // row without an address reads as empty text instead of throwing.
    for (const auto& r : cloud_.records("u-100", "hosts"))
      if (r.value("address", "") == address) return r;
    // Not found is an ordinary answer here, since the caller asks again until the row has arrived.
    return std::nullopt;
  }

  // Built from members of the base fixture, which exist by then because base classes are
  // constructed before the members of a derived one.
  standin::SyncRoutes cloud_{backend_, routes_};
};

TEST_F(MeshAgentTools, TheAgentSeesThisDeviceAndAPhoneAndIsKeptToWhatTheMeshAllows) {
  // The rows are in the account before the mesh comes on, so the later pull finds them. The
  // account id has to be the same "u-100" that published_row names as owner and cloud_row
  // searches.
  cloud_.put_record("u-100", "hosts",
                    published_row("desk-1", "Ada's desk", "100.64.0.8", "linux-x64",
                                  "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILvtU9H1CFWS2qIouF7qD4bKswPYrIjrkwSN9SMuw0kQ"));
  cloud_.put_record("u-100", "hosts",
                    published_row("phone-1", "Ada's phone", "100.64.0.9", "ios",
                                  "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIODy8PICSzoweLczUZyjJP8KB5yRAMqAXxHNg9wJtWhw"));
  // A plain host without an extra block stands beside the mesh rows; it has to come out as kind
  // "ssh" with neither mesh flag.
  cloud_.put_record("u-100", "hosts",
                    {{"id", "h-build"},
                     {"label", "build"},
                     {"address", "192.0.2.7"},
                     {"port", 22},
                     {"created_at", 1},
                     {"updated_at", 1},
                     {"ssh_config", {{"username", "ci"}}}});

  // The mesh comes on: this device publishes its own row, then a pull brings the others'.
  ASSERT_NO_FATAL_FAILURE(enable_mesh());
  std::optional<json> self;
  // The row arrives in its own time, so this asks up to 200 times with 50 ms between, about 10
  // seconds, and ends soon after the row is there.
  for (int i = 0; i < 200 && !self; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    self = cloud_row("100.64.0.7");
  ASSERT_TRUE(self) << "this device's row did not reach the cloud";
  const std::string self_id = (*self)["id"];
  ASSERT_EQ(invoke("sync_pull", {{"authToken", ""}}).count("ok"), 1u);
  // The calls below run on the test's own thread with nobody to answer a dialog, so the edits must
  // go through without one.
  ASSERT_EQ(invoke("settings_set", {{"key", "opencode:auto-approve-input"}, {"value", "true"}}),
            json({{"ok", nullptr}}));
  McpServer s = server();
  // server() reports its failure as port 0, and without this stop the calls below would go to that
  // port.
  ASSERT_GT(s.port, 0);

  auto listed = agent(s, "list_hosts");
  ASSERT_TRUE(listed.contains("ok")) << listed;
  // Keyed by id, so the order of the list does not matter. The size is checked before the lookups
  // because operator[] on a missing id would add a null row. Four are due: the three put above and
  // this device.
  std::map<std::string, json> rows;
  for (const auto& r : listed["ok"]["hosts"]) rows[r["id"].get<std::string>()] = r;
  ASSERT_EQ(rows.size(), 4u) << listed;
  // The whole object is compared, so a stray is_mesh_mobile on this device would fail as surely as
  // a missing is_mesh_self.
  EXPECT_EQ(rows[self_id],
            json::parse(R"({"id":")" + self_id +
                        R"(","label":"e2e-desk","address":"100.64.0.7","port":22,"kind":"kestrune-mesh",)"
                        R"("tags":[],"os":"linux","startup_commands":[],"is_mesh_self":true})"));
  EXPECT_EQ(
      rows["phone-1"],
      json::parse(R"({"id":"phone-1","label":"Ada's phone","address":"100.64.0.9","port":22,"kind":"kestrune-mesh",)"
                  R"("tags":[],"os":"ios","startup_commands":[],"is_mesh_mobile":true})"));
  // The other desktop carries neither flag, which the comparison of the whole row proves.
  EXPECT_EQ(
      rows["desk-1"],
      json::parse(R"({"id":"desk-1","label":"Ada's desk","address":"100.64.0.8","port":22,"kind":"kestrune-mesh",)"
                  R"("tags":[],"os":"linux","startup_commands":[]})"));
  EXPECT_EQ(rows["h-build"]["kind"], "ssh");
  EXPECT_FALSE(rows["h-build"].contains("is_mesh_self") || rows["h-build"].contains("is_mesh_mobile"));

  // A tmux record another device made for the phone.
  ASSERT_EQ(invoke("settings_set", {{"key", "tmux_sessions_v1"},
                                    {"value", R"([{"id":"r-phone","name":"phone shell","tmux_name":"kt-aaaaaaaa",)"
                                              R"("host_id":"phone-1","created_at":1,"updated_at":1}])"}}),
            json({{"ok", nullptr}}));
  // The message is looked for inside the answer's message, so a case may give just the telling
  // part, as the delete of desk-1 does.
  struct Case {
    std::string tool;
    json args;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {"update_host",
       {{"host_id", "desk-1"}, {"port", 2222}},
       "mesh device \"desk-1\": port are owned by the mesh protocol and cannot be edited — editable fields for a mesh "
       "entry are label, tags, startup_commands"},
      {"update_host",
       {{"host_id", "phone-1"}, {"tags", {"x"}}},
       "mesh device \"phone-1\" is a mobile peer — only label can be edited"},
      {"delete_host",
       {{"host_id", self_id}},
       "host \"" + self_id +
           "\" is a Kestrune Mesh device — mesh entries appear while the device is on the mesh and cannot be deleted "
           "here; remove the device from the mesh instead"},
      {"delete_host", {{"host_id", "desk-1"}}, "host \"desk-1\" is a Kestrune Mesh device"},
      {"open_terminal_tab",
       {{"host_id", "phone-1"}},
       "host \"phone-1\" is a mobile mesh peer — it takes no inbound connections"},
      {"create_tmux_session",
       {{"name", "x"}, {"host_id", "phone-1"}},
       "host \"phone-1\" is a mobile mesh peer — it takes no inbound connections"},
      {"attach_tmux_session",
       {{"record_id", "r-phone"}},
       "record \"phone shell\" points at a mobile mesh peer — it takes no inbound connections"},
  };
  std::vector<McpCall> calls;
  for (const auto& c : refusals) calls.push_back({c.tool, c.args});
  // Goes last on the same session, so its list shows what the refused calls before it left behind.
  calls.push_back({"list_terminals"});
  const auto answers = agent_calls(s, calls);
  // Runs over the refusals and not the answers, which hold one more: the terminal list, read
  // through back() below.
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    const auto& r = answers[i];
    ASSERT_TRUE(r.contains("err")) << refusals[i].tool << " " << refusals[i].args << ": " << r;
    EXPECT_EQ(r["err"]["code"], -32603);
    EXPECT_NE(r["err"]["message"].get<std::string>().find(refusals[i].message), std::string::npos) << r;
  }
  EXPECT_EQ(answers.back()["ok"], json::parse(R"({"terminals":[]})")) << "a refusal opens nothing";
  // Searches for the name with its quotes, so that the x in "tmux_name" does not count as the
  // refused session "x".
  EXPECT_EQ(invoke("settings_get", {{"key", "tmux_sessions_v1"}})["ok"].get<std::string>().find("\"x\""),
            std::string::npos);

  // What the mesh allows: the phone's label, the desk's label and tags. The labels go to the
  // rows, and so to the account's other devices; the tags stay on this machine.
  auto edits = agent_calls(s, {{"update_host", {{"host_id", "phone-1"}, {"label", "Phone"}}},
                               {"update_host", {{"host_id", "desk-1"}, {"label", "Desk"}, {"tags", {"lab"}}}},
                               {"list_hosts"}});
  EXPECT_EQ(edits[0]["ok"], json::parse(R"({"updated":true})")) << edits[0];
  EXPECT_EQ(edits[1]["ok"], json::parse(R"({"updated":true})")) << edits[1];
  // The fresh rows replace the earlier ones under the same ids, so the checks below read the list
  // as it stands after both edits.
  for (const auto& r : edits[2]["ok"]["hosts"]) rows[r["id"].get<std::string>()] = r;
  EXPECT_EQ(rows["phone-1"]["label"], "Phone");
  EXPECT_EQ(rows["phone-1"]["is_mesh_mobile"], true);
  EXPECT_EQ(rows["desk-1"]["label"], "Desk");
  EXPECT_EQ(rows["desk-1"]["tags"], json::array({"lab"}));
  // A missing record gives an empty label, which the loop below takes as not there yet.
  auto cloud_label = [&](const std::string& id) {
    auto r = cloud_.record("u-100", "hosts", id);
    return r ? r->value("label", "") : "";
  };
  for (int i = 0; i < 200 && cloud_label("desk-1") != "Desk"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Checked again after the loop, which also ends when its 200 tries have run out.
  EXPECT_EQ(cloud_label("desk-1"), "Desk");
  // This comes after the label has arrived: before that, empty tags could just mean that the edit
  // had not reached the account yet.
  EXPECT_EQ(cloud_.record("u-100", "hosts", "desk-1")->value("tags", json::array()), json::array());
  // The full "linux-x64" must survive; a row written back from the agent's view would carry the
  // shortened "linux".
  EXPECT_EQ((*cloud_.record("u-100", "hosts", "desk-1"))["extra"]["mesh_os"], "linux-x64")
      << "the device's own facts stay";
}

}  // namespace
}  // namespace kt::e2e
