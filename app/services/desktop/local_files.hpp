// Local file operations behind the fs_* commands and read_text_file: home-directory expansion,
// directory listings for the local file pane, whole-file text reads and atomic writes, delete,
// no-replace rename, and staging a private copy of a file for an upload. Free functions without
// shared state; each blocks the calling thread (run them on executor workers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kt/result.hpp"

namespace kt::local_files {

inline constexpr std::string_view kNoHome = "Cannot determine home directory";
inline constexpr std::string_view kEmptyPath = "Empty path";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// read_text_file refuses files beyond this size instead of filling memory.
inline constexpr std::uint64_t kReadTextLimit = 64ull * 1024 * 1024;

// HOME, else USERPROFILE (set and valid UTF-8; empty counts as set), else kNoHome.
Result<std::string> home_dir();
// "~" and a leading "~/" become the home directory; any other path comes back unchanged.
Result<std::string> expand_path(std::string_view path);

struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modify_time;  // whole seconds since the epoch
};
nlohmann::ordered_json to_json(const DirEntry& e);

// Directories first, then the rest, each by Unicode lower-cased name (stable); hidden entries
// (leading ".") are left out unless asked for. Links are described, not followed.
Result<std::vector<DirEntry>> read_dir(std::string_view path, bool show_hidden = false);

// Only a leading "~/" is expanded here. Regular files of at most kReadTextLimit bytes, UTF-8.
Result<std::string> read_text_file(std::string_view path);

// Writes through a temporary file beside the (link-resolved) target and renames it over, so a
// failure leaves the old content whole; an existing file keeps its mode and owner, and one this
// process may not write is refused. Returns the expanded path. Logs the expanded path and the byte count before
// writing.
Result<std::string> write_text_file(std::string_view path, std::string_view content);

// A directory goes as a whole tree (links inside removed, not followed); anything else as one
// entry (a link itself, never its target).
Status remove_path(std::string_view path);

// Refuses an existing destination in the same step as the rename (no replace, ever).
Status rename_path(std::string_view old_path, std::string_view new_path);
// rename_path's way on file systems without a no-replace rename: any entry at `to` (a dangling
// link too) is refused, then the paths are renamed.
Status rename_checked(const std::string& from, const std::string& to);

// A private copy of `src` (used as given) in a fresh root/kt-<8 hex> directory made with mode
// 0700; a name that already exists is skipped for the next id. Returns the copy's path.
Result<std::filesystem::path> stage_to_tmp(const std::string& src, const std::filesystem::path& root, std::uint32_t id);
// The low 32 bits of the wall clock in nanoseconds (0 before the epoch).
std::uint32_t staging_id_now();

// The last path component in the way the staging and clipboard entries name files: trailing
// slashes and "." components are ignored; nothing for "/", "" or a trailing "..".
std::optional<std::string> file_name_of(std::string_view path);

}  // namespace kt::local_files
