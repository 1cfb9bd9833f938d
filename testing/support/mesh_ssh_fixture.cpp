/*
 * Starts a mesh SSH server from the test and drives it with OpenSSH's command-line tools as child
 * processes. The constructor makes the identity, a client key and the host key before the server
 * starts, and the port the server reports goes into every ssh and sftp command line. Setup
 * failures throw, so a test stops there instead of failing later on a connection. The wait
 * functions poll the server's own view of its connections.
 */
#include "testing/support/mesh_ssh_fixture.hpp"

#include <stdexcept>
#include <thread>

namespace kt::testing {

namespace {
// Adds nothing to a child's environment: run_program then passes on the process's own, with the
// HOME and TERM set for the fixture.
const std::map<std::string, std::string> kNoEnv;
}  // namespace

MeshServerFixture::MeshServerFixture(bool authorize_client) {
  auto id = mesh_ssh::ensure_identity(dir_.path() / "mesh-state");
  if (!id) throw std::runtime_error("identity: " + id.error().to_string());
  identity_ = *id;
  client_ = make_key("client");
  auto host_key = identity_.host_key();
  if (!host_key) throw std::runtime_error("host key: " + host_key.error().to_string());
  mesh_ssh::MeshSshServerConfig cfg;
  // Port 0 lets the system pick a free port; the real one is read from start()'s result below.
  cfg.bind = {"127.0.0.1", 0};
  cfg.host_key = std::move(*host_key);
  if (authorize_client) cfg.authorized_pubkeys = {client_.public_line};
  cfg.tolven_id = "user-1";
  auto addr = server_.start(std::move(cfg));
  if (!addr) throw std::runtime_error("start: " + addr.error().to_string());
  port_ = addr->port;
}

// The configuration is built anew, so authorized_pubkeys is not carried over: unless `tune` fills
// it, the default client key is no longer listed. `tune` runs last and can override the address
// too, but port_ keeps the old value and the clients still use that.
void MeshServerFixture::restart(const std::function<void(mesh_ssh::MeshSshServerConfig&)>& tune) {
  (void)server_.stop();
  // Fetched again because the earlier key was moved into the previous configuration.
  auto host_key = identity_.host_key();
  if (!host_key) throw std::runtime_error("host key: " + host_key.error().to_string());
  mesh_ssh::MeshSshServerConfig cfg;
  cfg.bind = {"127.0.0.1", port_};
  cfg.host_key = std::move(*host_key);
  cfg.tolven_id = "user-1";
  tune(cfg);
  auto addr = server_.start(std::move(cfg));
  if (!addr) throw std::runtime_error("restart: " + addr.error().to_string());
}

// Members are destroyed after this body, so the temporary directories still exist while
// connections wind down. A wait that times out is ignored.
MeshServerFixture::~MeshServerFixture() {
  (void)server_.stop();
  wait_no_connections();
}

// `name` must be new within the fixture ("client" is taken by the constructor): ssh-keygen asks
// before it overwrites a file, and its stdin is empty here. The empty -N means no passphrase,
// which batch mode could not ask for.
OpenSshKey MeshServerFixture::make_key(const std::string& name) {
  OpenSshKey k;
  k.private_path = dir_.path() / ("key-" + name);
  auto r = run_program(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name + "@test", "-f", k.private_path.string()}, {}, kNoEnv);
  if (r.exit_code != 0) throw std::runtime_error("ssh-keygen: " + r.err);
  k.public_line = read_file(k.private_path.string() + ".pub");
  while (!k.public_line.empty() && k.public_line.back() == '\n') k.public_line.pop_back();
  return k;
}

// `extra` has to hold the destination, after any further options and before a remote command. ssh
// keeps the first value it gets for an option, so an -o in `extra` cannot change one set here.
std::vector<std::string> MeshServerFixture::ssh_argv(const std::vector<std::string>& extra,
                                                     const OpenSshKey* key) const {
  std::vector<std::string> argv = {"ssh",
                                   "-F",
                                   "/dev/null",
                                   "-p",
                                   std::to_string(port_),
                                   "-i",
                                   (key ? key : &client_)->private_path.string(),
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=/dev/null",
                                   "-o",
                                   "LogLevel=ERROR",
                                   "-o",
                                   "ConnectTimeout=10"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Blocks until the client exits. ssh returns the remote command's status, or 255 for an error of
// its own, such as a refused login.
ProgramResult MeshServerFixture::ssh(const std::vector<std::string>& extra, const std::string& input,
                                     const OpenSshKey* key) const {
  return run_program(ssh_argv(extra, key), input, kNoEnv);
}

// In batch mode sftp stops at the first failing command unless that line starts with "-".
ProgramResult MeshServerFixture::sftp(const std::string& batch) const {
  return run_program({"sftp",
                      "-F",
                      "/dev/null",
                      "-P",
                      std::to_string(port_),
                      "-i",
                      client_.private_path.string(),
                      "-o",
                      "IdentitiesOnly=yes",
                      "-o",
                      "BatchMode=yes",
                      "-o",
                      "StrictHostKeyChecking=no",
                      "-o",
                      "UserKnownHostsFile=/dev/null",
                      "-o",
                      "LogLevel=ERROR",
                      "-b",
                      "-",
                      "peer@127.0.0.1"},
                     batch, kNoEnv);
}

TestProcess MeshServerFixture::ssh_background(const std::vector<std::string>& extra,
                                              const std::filesystem::path& log) const {
  auto argv = ssh_argv(extra);
  argv[0] = "/usr/bin/ssh";
  return TestProcess::start(argv, log);
}

// Checks every 10 ms and returns the first listed session that has a fingerprint. The clock is
// tested first, so a limit of 0 gives nullopt without looking at the sessions.
std::optional<std::uint64_t> MeshServerFixture::wait_authenticated(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& s : server_.sessions())
      if (s.fingerprint) return s.id;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool MeshServerFixture::wait_no_connections(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (server_.registered_connection_count() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kt::testing
