// The remote side of opening a host in the editor: the application's own VS Code key pair, the
// prepare script that trusts it on the host and reports facts as marker lines, the probe that a
// forwarded port reaches an SSH server, and the stop script that ends the editor's server
// processes. Pure functions and blocking helpers; no state of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kt/result.hpp"

namespace kt::vscode {

struct PrepareInfo {
  std::optional<std::string> user;
  std::optional<std::string> home;
  std::optional<std::uint64_t> mem_total_kb;
  std::optional<std::string> sshd_addr;
  std::optional<std::uint16_t> sshd_port;
  std::optional<std::string> os_name;
  bool prepared = false;
  nlohmann::ordered_json to_json() const;  // the wire order
};

struct KeygenOptions {
  std::optional<std::string> path_var;  // PATH; absent: this process's
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

Result<std::string> validate_pubkey_line(std::string_view line);
std::optional<std::string> find_ssh_keygen(const KeygenOptions& o);
// The public key line of the pair in dir, made once with ssh-keygen.
Result<std::string> ensure_keypair(const std::filesystem::path& dir, const KeygenOptions& o);
Result<std::string> build_prepare_script(std::string_view pubkey_line);
PrepareInfo parse_prepare_output(std::string_view output);
// Whitespace runs as single blanks, at most 400 bytes.
std::string collapse(std::string_view text);
// At most max bytes of s, never inside a character.
std::string cut(std::string_view s, std::size_t max);
// "Some(n)" or "None".
std::string exit_text(std::optional<std::uint32_t> status);

struct ProbeTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds read{std::chrono::seconds(20)};
};
// The identification line of the SSH server behind 127.0.0.1:port; writes nothing.
Result<std::string> probe_tunnel_ssh_banner(std::uint16_t port, const ProbeTimeouts& t);

std::string build_stop_script();
std::optional<std::uint32_t> parse_stop_output(std::string_view output);

}  // namespace kt::vscode
