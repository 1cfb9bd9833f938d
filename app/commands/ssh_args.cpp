/*
 * Fills one SSH parameter struct from a command's arguments, one lookup per field, with get for
 * what must be there and opt for the rest.
 */
#include "app/commands/ssh_args.hpp"

#include <string>

namespace kt {

SshConnectParams ssh_params_from_args(const Args& a, std::string_view key_name) {
  SshConnectParams p;
  p.host = a.get<std::string>("host");
  // Only the port gets a default; the other optional fields stay empty when absent.
  p.port = a.opt<std::uint16_t>("port").value_or(22);
  p.username = a.get<std::string>("username");
  p.password = a.opt<std::string>("password");
  p.private_key_pem = a.opt<std::string>(key_name);
  p.passphrase = a.opt<std::string>("passphrase");
  p.socks5_proxy = a.opt<std::string>("socks5Proxy");
  p.host_key_identity = a.opt<std::string>("hostKeyIdentity");
  return p;
}

}  // namespace kt
