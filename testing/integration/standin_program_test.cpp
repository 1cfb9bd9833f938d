// The stand-in as scripts/run starts it: with a state folder it keeps its world (accounts and
// sessions, sync records, mesh devices, shares), its test CA and its port from one run to the
// next, and sends the browser to its own approval page, where Approve and Refuse decide once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/support/run_program.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One run of the program on a state folder, with the values its env file names.
struct StandinRun {
  testing::TestProcess process;
  // Stays 0 until the env file has named a port, so 0 means the program did not come up.
  int port = 0;
  // Path of the CA certificate, not its text; tests that compare CAs read the file.
  std::string ca_file;

  StandinRun(const fs::path& state, const fs::path& scratch, const std::vector<std::string>& more = {}) {
    const fs::path env = scratch / "env";
    // Runs of one test may share the scratch folder. An env file left by the earlier run would end
    // the wait below at once and hand over the old run's values.
    fs::remove(env);
    std::vector<std::string> argv{KT_STANDIN_PROGRAM, "--state-dir", state.string(), "--env-out", env.string()};
    argv.insert(argv.end(), more.begin(), more.end());
    process = testing::TestProcess::start(argv, scratch / "standin.log");
    // Waits for the line that carries the port, 600 times 50 ms or about 30 seconds. Running out
    // is not reported here: the port just stays 0.
    for (int i = 0; i < 600 && read(env).find("KESTRUNE_CONNECT_TO=") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::istringstream lines(read(env));
    for (std::string line; std::getline(lines, line);) {
      // 17 is the length of "KESTRUNE_CA_FILE=", so the rest of the line is the path.
      if (line.starts_with("KESTRUNE_CA_FILE=")) ca_file = line.substr(17);
      // The last colon is used because the value may hold others before the port: a line ending in
      // ":4443" gives 4443. A line without a colon is skipped.
      if (auto at = line.rfind(':'); line.starts_with("KESTRUNE_CONNECT_TO=") && at != std::string::npos)
        port = std::stoi(line.substr(at + 1));
    }
  }
  // Connects to the loopback address with certificate checking on and this run's CA as the root,
  // so requests also prove that the served certificate matches the CA file. Each call makes a new
  // client.
  std::unique_ptr<httplib::SSLClient> client() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path(ca_file);
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(10);
    c->set_read_timeout(20);
    return c;
  }
  // Returns an object with "status" and "body", or one with only "transport" if no response came.
  // Comparing "status" then compares null and fails, and the dump shows the transport error.
  // Calling value() on "body" throws if it is not an object.
  json post(const std::string& path, const json& body, const std::string& session = {},
            const std::string& host = {}) const {
    auto c = client();
    httplib::Headers h;
    if (!session.empty()) h.emplace("Cookie", "session_id=" + session);
    // Names a different host than the one connected to, so a request can be addressed to a
    // service's own host name while it goes to the loopback address.
    if (!host.empty()) h.emplace("Host", host);
    auto r = c->Post(path, h, body.dump(), "application/json");
    if (!r) return json{{"transport", httplib::to_string(r.error())}};
    // Parsing does not throw here. A body that is not JSON, such as an HTML page, is kept as a
    // plain string so it still shows in failure messages.
    auto j = json::parse(r->body, nullptr, false);
    return json{{"status", r->status}, {"body", j.is_discarded() ? json(r->body) : j}};
  }
};

TEST(StandinProgram, KeepsItsWorldCaAndPortFromOneRunToTheNext) {
  testing::TempDir state("kt-standin-state"), scratch("kt-standin-run");
  std::string session, ca_text;
  int port = 0;
  {
    // The account is given on the command line of this run only, so the second run can know it
    // only from the state folder.
    StandinRun day1(state.path(), scratch.path(), {"--account", "u-7,ada@example.org,Ada"});
    ASSERT_GT(day1.port, 0) << read(scratch / "standin.log");
    port = day1.port;
    // The text is kept, since a CA made again could sit under the same path.
    ca_text = read(day1.ca_file);
    ASSERT_NE(ca_text.find("BEGIN CERTIFICATE"), std::string::npos);
    session = day1.post("/__standin/session", {{"email", "ada@example.org"}})["body"].value("session_id", "");
    ASSERT_FALSE(session.empty());
    // The two records carry objects as their data, while the settings carry JSON text inside a
    // string.
    const json actions = {{"actions",
                           {{{"action", "upsert"}, {"type", "host"}, {"data", {{"id", "h-1"}, {"label", "web"}}}},
                            {{"action", "upsert"}, {"type", "group"}, {"data", {{"id", "g-1"}, {"label", "prod"}}}},
                            {{"action", "set_settings"}, {"data", "{\"vault\":{\"id\":\"v-1\"}}"}}}}};
    auto pushed = day1.post("/api/terminal/sync", actions, session);
    ASSERT_EQ(pushed["status"], 200) << pushed.dump();
    // Ended as scripts/run ends it, at once after the change.
    day1.process.stop();
  }
  // Read between the runs, before the second one can write the file again.
  const auto kept = read(state / "state.json");
  // Exactly read and write for the owner and nothing for group or others. The same is asked of the
  // CA's private key below.
  EXPECT_EQ(fs::status(state / "state.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state / "tls/ca-key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  StandinRun day2(state.path(), scratch.path());
  ASSERT_GT(day2.port, 0) << read(scratch / "standin.log");
  EXPECT_EQ(day2.port, port) << "the browser's accepted address changed";
  EXPECT_EQ(read(day2.ca_file), ca_text) << "the test CA was made again";
  // The session signed in yesterday still holds, and the pull brings yesterday's records.
  auto pulled = day2.post("/api/terminal/sync", {{"actions", {{{"action", "pull"}}}}}, session);
  ASSERT_EQ(pulled["status"], 200) << pulled.dump();
  // Searching the dumped text leaves open where in the reply the records sit. The settings id is
  // looked for without quotes, because quotes would appear escaped if the settings come back as
  // JSON text in a string.
  const std::string text = pulled["body"].dump();
  EXPECT_NE(text.find("\"h-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"g-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("v-1"), std::string::npos) << text;
  EXPECT_NE(kept.find("ada@example.org"), std::string::npos);
}

TEST(StandinProgram, TakesAnotherPortWhenTheKeptOneIsBusyAndSetsAsideAnUnreadableFile) {
  testing::TempDir state("kt-standin-state"), scratch("kt-standin-run");
  int port = 0;
  {
    StandinRun first(state.path(), scratch.path());
    ASSERT_GT(first.port, 0);
    port = first.port;
    // While it still holds the port, a second run on another folder with the same kept port
    // cannot bind it and takes another.
    testing::TempDir other("kt-standin-state");
    fs::create_directories(other.path());
    // Holds nothing but a port, so the program must also start from a state file that lacks
    // everything else. The temporary stream closes at the end of the statement, so the file is
    // complete before the program reads it.
    std::ofstream(other / "state.json") << json{{"port", port}}.dump();
    // Both runs are alive at once, so the second needs its own env file and log.
    testing::TempDir scratch2("kt-standin-run");
    StandinRun second(other.path(), scratch2.path());
    EXPECT_GT(second.port, 0) << read(scratch2 / "standin.log");
    EXPECT_NE(second.port, port);
  }
  // Written after the first run's scope has closed, so that the next start is the one to meet the
  // broken text.
  std::ofstream(state / "state.json") << "{ not json";
  StandinRun again(state.path(), scratch.path());
  EXPECT_GT(again.port, 0) << read(scratch / "standin.log");
  // The broken file is kept under another name with its content unchanged, and the program starts
  // all the same.
  EXPECT_EQ(read(state / "state.json.unreadable"), "{ not json");
}

// The share service's stand-in runs beside the program: new shares name its addresses, a
// revocation reaches its control port, and the shares outlive a restart.
TEST(StandinProgram, SharesNameTheShareServiceStandInAndTellItOfRevocations) {
  testing::TempDir state("kt-standin-state"), scratch("kt-standin-run");
  httplib::Server control;
  std::mutex mu;
  std::vector<std::string> commands;
  // Plays the control port of the share service. The handler runs on a server thread, so the list
  // is shared with the test under the mutex.
  control.Post("/cmd", [&](const httplib::Request& r, httplib::Response& res) {
    std::lock_guard lk(mu);
    commands.push_back(r.body);
    res.set_content("{}", "application/json");
  });
  // Binding comes before the thread starts, so the port number is known here without waiting for
  // the server.
  const int control_port = control.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { control.listen_after_bind(); });
  // Stops the server and joins its thread on every way out, including an ASSERT that returns
  // early; destroying a thread that is still joinable would terminate the test program. Declared
  // after the server and the thread, it is destroyed before them.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{control, serving};

  std::string session, token;
  {
    StandinRun run(state.path(), scratch.path());
    ASSERT_GT(run.port, 0) << read(scratch / "standin.log");
    session = run.post("/__standin/session", {{"email", "demo@kestrune.example"}})["body"].value("session_id", "");
    // 70000 is above 65535, the highest port number, so the request has to be refused.
    EXPECT_EQ(run.post("/__standin/share/service", {{"ws_base", "wss://localhost:4443"}, {"viewer_base", "https://localhost:4443"},
                                                    {"control_port", 70000}})["status"],
              400);
    // Has to come before the shares are created, because their URLs are built from these bases.
    ASSERT_EQ(run.post("/__standin/share/service", {{"ws_base", "wss://localhost:4443"}, {"viewer_base", "https://localhost:4443"},
                                                    {"control_port", control_port}})["status"],
              200);
    const json create = {{"session_label", "shell"}, {"host_label", "local"}, {"password", ""},
                         {"allowed_emails", json::array()}, {"allowed_email_suffixes", json::array()},
                         {"allow_input", false}, {"cols", 80}, {"rows", 24}};
    auto made = run.post("/api/terminal/share/create", create, session);
    ASSERT_EQ(made["status"], 200) << made.dump();
    token = made["body"]["data"].value("share_token", "");
    // The viewer address is the viewer base plus "/s/" and the token; the publishing address is
    // the socket base plus "/publish/" and the same token.
    EXPECT_EQ(made["body"]["data"].value("share_url", ""), "https://localhost:4443/s/" + token);
    EXPECT_EQ(made["body"]["data"].value("ws_url", ""), "wss://localhost:4443/publish/" + token);
    // A second share is made just to be revoked, so the first one is left for the check after the
    // restart.
    auto other = run.post("/api/terminal/share/create", create, session);
    ASSERT_EQ(other["status"], 200);
    auto gone = run.post("/api/terminal/share/revoke", {{"share_token", other["body"]["data"].value("share_token", "")}}, session);
    ASSERT_EQ(gone["status"], 200) << gone.dump();
    // There is no wait here: the command must have arrived by the time the revoke call was
    // answered. A count of one also shows that creating shares sent nothing.
    std::lock_guard lk(mu);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], "revoke " + other["body"]["data"].value("share_token", ""));
  }
  // This run is not told the service's addresses again; the list is asked for with the session
  // from before the restart.
  StandinRun again(state.path(), scratch.path());
  auto c = again.client();
  auto listed = c->Get("/api/terminal/share/list", httplib::Headers{{"Cookie", "session_id=" + session}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  EXPECT_NE(listed->body.find(token), std::string::npos) << listed->body;
}

TEST(StandinProgram, TheBrowserApprovesAMeshDeviceOnTheStandInsOwnPage) {
  testing::TempDir state("kt-standin-state"), scratch("kt-standin-run");
  StandinRun run(state.path(), scratch.path(), {"--browser-shim", (scratch / "bin").string()});
  ASSERT_GT(run.port, 0) << read(scratch / "standin.log");
  const std::string session = run.post("/__standin/session", {{"email", "demo@kestrune.example"}})["body"].value("session_id", "");
  // Sent with the API's host name in the Host header, although the connection goes to the loopback
  // address.
  auto created = run.post("/api/terminal/mesh/enrollment/requests",
                          {{"auth_id", "a1"}, {"host_id", "h1"}, {"label", "laptop"}, {"platform", "linux-x64"},
                           {"ssh_public_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv6nI4QYb3hD8ciAfVJoZ0fT3VZyxyKq1vTNF6b8bdl t"}},
                          session, std::string("api.") + KT_PRIMARY_DOMAIN);
  ASSERT_EQ(created["status"], 200) << created.dump();
  const std::string url = created["body"]["data"].value("approval_url", "");
  const std::string id = created["body"]["data"].value("id", "");
  ASSERT_TRUE(url.ends_with("/mesh/enroll/" + id)) << url;

  // The shim opens the service's page on the stand-in's address.
  testing::TempDir bin("kt-shim-target");
  // Stands in for the browser: it writes its first argument to a file without a newline, so the
  // test can compare the address exactly. Each call overwrites the last one.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (bin / "opened").string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // In sh -c the words after the script become $0, $1 and $2: the shim's folder, the fake
  // browser's folder and the address. The shim's folder is first on PATH, so xdg-open finds the
  // shim, with the fake one next in line. As an argument of its own, an address with a space stays
  // in one piece.
  const auto open_with_shim = [&](const std::string& address) {
    return testing::run_program(std::vector<std::string>{"/bin/sh", "-c", "PATH=\"$0:$1:/usr/bin:/bin\" xdg-open \"$2\"",
                                                         (scratch / "bin").string(), bin.path().string(), address},
                                std::string(), std::map<std::string, std::string>{});
  };
  auto shim = open_with_shim(url);
  ASSERT_EQ(shim.exit_code, 0) << shim.err;
  const std::string opened = read(bin / "opened");
  EXPECT_EQ(opened, "https://localhost:" + std::to_string(run.port) + "/mesh/enroll/" + id);
  // Another address goes to the browser unchanged.
  open_with_shim("https://example.org/a b");
  EXPECT_EQ(read(bin / "opened"), "https://example.org/a b");

  auto c = run.client();
  auto page = c->Get("/mesh/enroll/" + id);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(">Approve</button>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find(">Refuse</button>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("laptop"), std::string::npos);
  // Posts an empty form, with the content type an HTML form uses and no session cookie.
  auto approved = c->Post("/mesh/enroll/" + id + "/approve", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(approved);
  EXPECT_NE(approved->body.find("Approved"), std::string::npos) << approved->body;
  // Decided once: a later Refuse does not undo it.
  auto refused = c->Post("/mesh/enroll/" + id + "/refuse", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->body.find("already decided"), std::string::npos) << refused->body;
  // The refusal above is answered with a page, so the stored decision is read separately to see
  // that it is still the approval.
  auto list = c->Get("/__standin/mesh/enrollments");
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("\"approved\""), std::string::npos) << list->body;
  auto devices = c->Get("/mesh/devices");
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->status, 200);
  EXPECT_NE(devices->body.find("Mesh devices"), std::string::npos);
}

}  // namespace
}  // namespace kt
