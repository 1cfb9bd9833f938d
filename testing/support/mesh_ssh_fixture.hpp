// MeshServerFixture: a mesh SSH server on 127.0.0.1 with a fresh device identity in a temporary
// directory, HOME pointed at a temporary home, and client key pairs made by OpenSSH's
// ssh-keygen; ssh() and sftp() run OpenSSH's clients against it (no config file, no known
// hosts). Not thread-safe: one fixture per test.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mesh_ssh/identity.hpp"
#include "mesh_ssh/ssh_server.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt::testing {

struct OpenSshKey {
  std::filesystem::path private_path;
  std::string public_line;
};

class MeshServerFixture {
 public:
  // authorize_client: whether the default client key is on the authorized list.
  explicit MeshServerFixture(bool authorize_client = true);
  ~MeshServerFixture();

  OpenSshKey make_key(const std::string& name);
  const OpenSshKey& client() const { return client_; }
  std::uint16_t port() const { return port_; }
  mesh_ssh::MeshSshServer& server() { return server_; }
  const mesh_ssh::MeshIdentity& identity() const { return identity_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // Common ssh options (batch mode, this key only, no host-key store) before `extra`.
  std::vector<std::string> ssh_argv(const std::vector<std::string>& extra, const OpenSshKey* key = nullptr) const;
  ProgramResult ssh(const std::vector<std::string>& extra, const std::string& input = {},
                    const OpenSshKey* key = nullptr) const;
  // sftp -b - with the batch on stdin.
  ProgramResult sftp(const std::string& batch) const;
  TestProcess ssh_background(const std::vector<std::string>& extra, const std::filesystem::path& log) const;
  // Stops the server and starts it again on the same port and keys, with `tune` applied to
  // its configuration.
  void restart(const std::function<void(mesh_ssh::MeshSshServerConfig&)>& tune);
  // Waits until a connection authenticated with a fingerprint; its id.
  std::optional<std::uint64_t> wait_authenticated(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool wait_no_connections(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  TempDir dir_{"kt-mesh-ssh"};
  TempDir home_{"kt-mesh-home"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv term_env_{"TERM", std::nullopt};  // the server's own environment carries no terminal
  mesh_ssh::MeshIdentity identity_;
  OpenSshKey client_;
  mesh_ssh::MeshSshServer server_;
  std::uint16_t port_ = 0;
};

}  // namespace kt::testing
