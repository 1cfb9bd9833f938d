// The local editor's command-line launcher `code`: where it is, which version it reports, the
// Remote-SSH extension, and opening a vscode-remote:// folder. Every call is a child process with
// a time limit; one that outlives its limit is killed and reaped. Stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt::vscode {

inline constexpr std::string_view kRemoteSshExtension = "ms-vscode-remote.remote-ssh";

// Where the launcher is looked for: the search path, then the fixed places.
struct CliSearch {
  std::optional<std::string> path_var;  // PATH; absent: this process's
  std::vector<std::string> fixed = {"/usr/bin/code", "/usr/local/bin/code", "/snap/bin/code",
                                    "/usr/share/code/bin/code"};
};

struct CliTimeouts {
  std::chrono::milliseconds version{std::chrono::seconds(10)};
  std::chrono::milliseconds list_extensions{std::chrono::seconds(30)};
  std::chrono::milliseconds install_extension{std::chrono::seconds(180)};
  std::chrono::milliseconds open_folder{std::chrono::seconds(60)};
};

struct CliOutcome {
  enum class Kind { Finished, TimedOut, Failed };
  Kind kind = Kind::Failed;
  int exit_code = -1;  // -1 when a signal ended it
  std::string out, err;
  std::string error;  // Failed: "spawn {cli} failed: {error}"
};

struct VscodeDetect {
  bool installed = false;
  std::optional<std::string> cli_path;
  std::optional<std::string> version;
};

std::optional<std::string> find_cli(const CliSearch& search);
CliOutcome run_cli(const std::string& cli, const std::vector<std::string>& args, std::chrono::milliseconds limit);
VscodeDetect detect_local(const CliSearch& search, const CliTimeouts& t);
Result<bool> ensure_remote_ssh_extension(const std::string& cli, const CliTimeouts& t);
std::string build_folder_uri(std::string_view alias, std::string_view remote_path);
Status launch_folder_uri(const std::string& cli, const std::string& uri, const CliTimeouts& t);

}  // namespace kt::vscode
