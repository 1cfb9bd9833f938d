// Private files: written whole through a temporary file in the same directory (".tmp" and six
// random letters or digits, created exclusively at mode 0600), synced and renamed over the
// target, so readers see the old or the new content and never a part. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "kt/result.hpp"

namespace kt::private_file {

// Mode 0600. Fails with "Invalid private file path" for a path without a parent.
Status write(const std::filesystem::path& path, std::string_view bytes);
// Same protocol with a chosen final mode (marker, cache and identity files).
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// Reads a regular file of at most max_bytes; nothing when missing, unreadable or too big.
std::optional<std::string> read_small(const std::filesystem::path& path, std::size_t max_bytes);
// Creates missing directories with mode 0700.
Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace kt::private_file
