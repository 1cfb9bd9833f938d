// The three files the editor's Remote-SSH extension reads for our hosts: the managed OpenSSH
// client configuration in the VS Code directory, the Include line at the top of ~/.ssh/config and
// the alias-to-platform map in the editor's settings.json. Every edit changes only our own bytes
// and is written through a temporary file and a rename. One process-wide lock serialises the
// read-modify-write of all three files; the pure parts below take no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kt/result.hpp"

namespace kt::vscode {

inline constexpr std::string_view kAliasPrefix = "kt-vscode-";
inline constexpr std::string_view kHostKeyAliasPrefix = "kesterminal-";
inline constexpr std::string_view kPlatformKey = "remote.SSH.remotePlatform";

// The variables the file locations come from; from_environment() reads this process's.
struct UserDirs {
  std::optional<std::string> home;
  std::optional<std::string> userprofile;
  std::optional<std::string> xdg_config_home;
  static UserDirs from_environment();
  std::optional<std::filesystem::path> home_dir() const;
};

// Lower-case letters and digits kept, every other character one "-", at most 24, "x" when empty.
std::string sanitize_token(std::string_view id);
std::string alias_for(std::string_view record_id);
std::string host_key_alias_for(std::string_view host_id);
bool valid_ssh_username(std::string_view user);

// The twelve-line managed entry.
std::string build_block(const std::string& alias, std::uint16_t port, const std::string& user,
                        const std::filesystem::path& key, const std::filesystem::path& known, const std::string& hka);
// The managed file with the alias's block put in place of an existing one (an unterminated one
// is replaced through its last line), or appended.
std::string splice_block(std::string_view existing, const std::string& alias, const std::string& block);

// Nothing when the include line is already there, else the new bytes of ~/.ssh/config.
std::optional<std::string> ensure_include(std::string_view existing, std::string_view include_line);

// The settings.json text (without a byte order mark) with alias -> platform set: nothing when it
// is set already, or an error text.
Result<std::optional<std::string>> seed_remote_platform_body(std::string_view body, std::string_view alias,
                                                             std::string_view platform);

// The editor's settings.json for a launcher path.
Result<std::filesystem::path> settings_path(std::string_view cli_path, const UserDirs& dirs);

// Text of a file for an edit: empty when missing, else "read {path} failed: {error}".
Result<std::string> read_for_rmw(const std::filesystem::path& path);
Result<std::string> read_bytes_for_rmw(const std::filesystem::path& path);

// Writes the managed entry and makes sure ~/.ssh/config includes the managed file; the alias.
Result<std::string> write_ssh_config_entry(const std::filesystem::path& vscode_dir, const std::string& record_id,
                                           const std::string& host_id, std::uint16_t local_port,
                                           const std::string& username, const UserDirs& dirs);

// true: written; false: already set.
Result<bool> ensure_remote_platform_setting(std::string_view cli_path, const std::string& alias,
                                            const std::string& platform, const UserDirs& dirs);

}  // namespace kt::vscode
