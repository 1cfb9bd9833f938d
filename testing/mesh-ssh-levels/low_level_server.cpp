// The mesh SSH server on 127.0.0.1 with one authorized key until it is stopped; prints its port.
// Usage: kt_mesh_ssh_low_level_server <identity dir> <authorized public key line>
#include <unistd.h>

#include <cstdio>

#include "mesh_ssh/identity.hpp"
#include "mesh_ssh/ssh_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto id = mesh_ssh::ensure_identity(argv[1]);
  if (!id) return 3;
  mesh_ssh::MeshSshServerConfig cfg;
  cfg.bind = {"127.0.0.1", 0};
  cfg.host_key = std::move(*id->host_key());
  cfg.authorized_pubkeys = {argv[2]};
  mesh_ssh::MeshSshServer server;
  auto bound = server.start(std::move(cfg));
  if (!bound) return 4;
  std::printf("%u\n", static_cast<unsigned>(bound->port));
  std::fflush(stdout);
  for (;;) ::pause();
}
