// The stand-in world as scripts/run starts it around the app: when the app ends, and when the
// script itself is stopped, no process of the world is left (the stand-in backend, the share
// service's WebSocket side with a viewer's connection open, a mesh daemon whose app is gone),
// so the next run finds its ports free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string env_value(const std::string& env, const std::string& name) {
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  return {};
}

// The running processes (of any program) whose environment holds `var` exactly.
std::vector<std::string> carrying(const std::string& var) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(e.path() / "environ");
    for (std::string v; std::getline(env, v, '\0');)
      if (v == var) {
        found.push_back(pid + " " + fs::path(fs::read_symlink(e.path() / "exe", ec)).filename().string());
        break;
      }
  }
  return found;
}

// Whether something listens on 127.0.0.1:port.
bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

enum class End { AppExits, ScriptStopped };

TEST(StandinWorld, EveryProcessOfItEndsWithTheRunEvenWithAViewerConnected) {
  for (End end : {End::AppExits, End::ScriptStopped}) {
    SCOPED_TRACE(end == End::AppExits ? "the app exits" : "the script is stopped");
    testing::TempDir state("kt-world-state"), scratch("kt-world-run");
    const fs::path app = scratch / "app";
    // The app: says where it was pointed, starts a mesh daemon that outlives it, and runs until
    // told to end.
    {
      std::ofstream f(app);
      f << "#!/bin/sh\n"
        << "'" << KT_STANDIN_TAILSCALED << "' --statedir '" << (scratch / "mesh").string() << "' --socket '"
        << (scratch / "mesh.sock").string() << "' >/dev/null 2>&1 &\n"
        << "env > '" << (scratch / "app.env").string() << ".part' && mv '" << (scratch / "app.env").string()
        << ".part' '" << (scratch / "app.env").string() << "'\n"
        << "while [ ! -e '" << (scratch / "app.end").string() << "' ]; do sleep 0.05; done\n";
    }
    fs::permissions(app, fs::perms::owner_all);
    testing::ScopedEnv dir("KT_STANDIN_DIR", state.path().string());
    auto run = testing::TestProcess::start(
        {std::string(KT_SOURCE_DIR) + "/scripts/standin-world", KT_STANDIN_PROGRAM, app.string()},
        scratch / "world.log");
    for (int i = 0; i < 300 && !fs::exists(scratch / "app.env"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string env = read(scratch / "app.env");
    ASSERT_FALSE(env.empty()) << "the app never started\n" << read(scratch / "world.log");
    const std::string mark = "KT_STANDIN_WORLD=" + env_value(env, "KT_STANDIN_WORLD");
    ASSERT_NE(mark, "KT_STANDIN_WORLD=");
    const std::string backend = env_value(env, "KESTRUNE_CONNECT_TO");
    const int backend_port = std::stoi(backend.substr(backend.rfind(':') + 1));
    const int ws_port = std::stoi(read(state.path() / "share-ws.port"));
    ASSERT_FALSE(env_value(env, "KESTRUNE_WEB_CERT_FILE").empty()) << read(scratch / "world.log");

    // A viewer page's browser: a kept-alive connection to the share service.
    httplib::SSLClient viewer("127.0.0.1", ws_port);
    viewer.enable_server_certificate_verification(false);
    viewer.set_keep_alive(true);
    ASSERT_TRUE(viewer.Get("/")) << "the share service did not answer";
    const auto world = carrying(mark);
    auto named = [&](const std::string& exe) {
      return std::any_of(world.begin(), world.end(), [&](const std::string& p) { return p.ends_with(" " + exe); });
    };
    EXPECT_TRUE(named("kt-standin-backend") && named("node") && named("tailscaled")) << ::testing::PrintToString(world);

    if (end == End::AppExits)
      std::ofstream(scratch / "app.end") << "";
    else
      ::kill(run.pid(), SIGTERM);
    auto rc = run.wait_exit(std::chrono::seconds(15));
    ASSERT_TRUE(rc.has_value()) << "the script did not end\n" << read(scratch / "world.log");
    if (end == End::AppExits) {
      EXPECT_EQ(*rc, 0);
    }
    std::vector<std::string> left = carrying(mark);
    for (int i = 0; i < 40 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = carrying(mark);
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_FALSE(accepts(backend_port));
    EXPECT_FALSE(accepts(ws_port));
    // The world was written down as the stand-in stopped.
    EXPECT_TRUE(fs::exists(state.path() / "state.json"));
  }
}

}  // namespace
}  // namespace kt
