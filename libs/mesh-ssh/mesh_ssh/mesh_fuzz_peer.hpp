// What the fuzz targets over the running mesh SSH server share: the server on loopback with a
// fresh identity in the sandbox's home and one libssh client authenticated to it, started on
// first use and kept for the whole run. Used in the sandbox (see testing/fuzz/sandbox.hpp) only.
#pragma once

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_check.hpp"
#include "mesh_ssh/identity.hpp"
#include "mesh_ssh/ssh_server.hpp"
#include "sandbox.hpp"

namespace kt::fuzz {

struct MeshPeer {
  mesh_ssh::MeshSshServer server;
  ssh_session session = nullptr;
  std::uint16_t port = 0;
};

inline MeshPeer& mesh_peer() {
  static MeshPeer* p = nullptr;
  static MeshPeer* once = p = [] {
    // The server's connection threads are detached and may still be winding down when the
    // process exits. OpenSSL's own exit-time clean-up would free its thread-local key under them,
    // orphaning their per-thread random generators, which the leak check then reports; without
    // it, a thread that ends frees its state and one still running keeps it reachable.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    auto* peer = new MeshPeer();
    // Read once: a target may start each input from a fresh home, which removes it.
    auto id = mesh_ssh::ensure_identity(std::filesystem::path(kSandboxHome) / "identity");
    KT_FUZZ_CHECK(id.has_value());
    ssh_key client = nullptr;
    KT_FUZZ_CHECK(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &client) == SSH_OK);
    char* b64 = nullptr;
    KT_FUZZ_CHECK(ssh_pki_export_pubkey_base64(client, &b64) == SSH_OK);
    mesh_ssh::MeshSshServerConfig cfg;
    cfg.host_key = std::move(*id->host_key());
    cfg.authorized_pubkeys = {std::string("ssh-ed25519 ") + b64};
    cfg.tolven_id = "fuzz-owner";
    ssh_string_free_char(b64);
    auto addr = peer->server.start(std::move(cfg));
    KT_FUZZ_CHECK(addr.has_value());
    peer->port = addr->port;

    peer->session = ssh_new();
    const unsigned int port = peer->port;
    const long timeout = 10;
    ssh_options_set(peer->session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(peer->session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(peer->session, SSH_OPTIONS_USER, "fuzz");
    ssh_options_set(peer->session, SSH_OPTIONS_TIMEOUT, &timeout);
    KT_FUZZ_CHECK(ssh_connect(peer->session) == SSH_OK);
    KT_FUZZ_CHECK(ssh_userauth_publickey(peer->session, nullptr, client) == SSH_AUTH_SUCCESS);
    ssh_key_free(client);
    // The server's threads end before the process's statics do (the logger among them).
    std::atexit([] {
      ssh_disconnect(p->session);
      (void)p->server.stop();
    });
    return peer;
  }();
  return *once;
}

}  // namespace kt::fuzz
