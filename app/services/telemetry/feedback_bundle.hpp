// The feedback log bundle: which of the application's log files go with a feedback, the zip
// that carries them with a short system description, and that description's text. Plain
// blocking functions; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kt/result.hpp"

namespace kt::feedback_bundle {

struct CompressOutcome {
  std::filesystem::path zip_path;
  std::uint64_t dump_count = 0;
  std::uint64_t log_file_count = 0;
};

// Regular files (never links) named *.log, *.txt, app.log.* or native.log.*, in listing order.
Result<std::vector<std::filesystem::path>> collect_log_files(const std::filesystem::path& dir);
// Writes "kestrune-app-logs-<local time>-<tag>.zip" in `temp_dir` (created exclusively, 0600):
// "logs/<name>" per file, then "system-info.txt". A failed write removes the partial file.
Result<CompressOutcome> compress_logs(const std::vector<std::filesystem::path>& files,
                                      const std::optional<std::string>& description,
                                      const std::filesystem::path& temp_dir);
std::string system_info(const std::optional<std::string>& description);
// TMPDIR, else /tmp.
std::filesystem::path temp_dir();

}  // namespace kt::feedback_bundle
