// The coding agent's runtime: the agent program and its CLI, shipped as one gzip-compressed tar
// archive beside the program and unpacked once into the shell's per-application data directory
// (again only when the archive's version differs from the stamp the last unpacking left), or a
// development tree used in place. Blocking file work; preparations are serialised process-wide
// so two launches never unpack the same tree against each other.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kt/result.hpp"

namespace kt::agent {

inline constexpr std::string_view kArchiveName = "bundled-resources.tar.gz";
inline constexpr std::string_view kRuntimeRoot = "bundled-resources";
inline constexpr std::string_view kAgentPackage = "@kestrune/kescode-linux-x64";

struct RuntimeError {
  enum class Kind { ArchiveMissing, BinaryMissing, Io, PathResolver, UnsupportedPlatform };
  Kind kind = Kind::Io;
  std::string detail;  // archive path, "os-arch", the system error or the resolver's text
  std::string message() const;
};

struct ResolvedRuntime {
  std::filesystem::path binary;
  std::optional<std::filesystem::path> kvt;
};

// Where a preparation looks. Each resolver gives the directory or the shell's error text.
struct RuntimeLocation {
  std::function<Result<std::filesystem::path>()> resource_dir;
  std::function<Result<std::filesystem::path>()> app_data_dir;
  std::optional<std::filesystem::path> dev_source_dir;  // the application's source directory
  std::optional<std::filesystem::path> exe_dir;         // the running program's directory
};

using RuntimeResult = std::expected<ResolvedRuntime, RuntimeError>;

RuntimeResult prepare_runtime(const RuntimeLocation& where);
// The archive's "version": the "version" string of its first two-component package.json.
std::optional<std::string> peek_tarball_version(const std::filesystem::path& archive);
// Nothing when the agent program is missing; repairs missing execute bits.
std::expected<std::optional<ResolvedRuntime>, RuntimeError> resolve_from_root(const std::filesystem::path& root);
Status write_extracted_version(const std::filesystem::path& root, const std::string& version);
// Unpacks a tar.gz below dest: modes masked to 0777, mtimes kept, entries and links that would
// leave dest skipped, nothing written through a link. With only_under, entries whose first
// component is another name are skipped too.
Status extract_tarball(const std::filesystem::path& archive, const std::filesystem::path& dest,
                       std::string_view only_under = {});

}  // namespace kt::agent
