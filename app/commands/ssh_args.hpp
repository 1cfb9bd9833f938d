// SSH parameters as the terminal, SFTP and tmux commands name them in their arguments.
#pragma once

#include <string_view>

#include "app/dispatch/dispatcher.hpp"
#include "app/services/ssh/ssh_service.hpp"

namespace kt {

// "host", "port" (22 when absent), "username", "password", the private key under key_name
// ("privateKey"; the SFTP commands say "privateKeyPem"), "passphrase", "socks5Proxy" and
// "hostKeyIdentity". An argument the command does not declare reads as absent. "host" and
// "username" must be present.
SshConnectParams ssh_params_from_args(const Args& a, std::string_view key_name = "privateKey");

}  // namespace kt
