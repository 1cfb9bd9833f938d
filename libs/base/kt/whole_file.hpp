// Reads a whole file through one descriptor, retrying interrupted reads. A missing file gives
// no value; other failures carry the system's text ("... (os error N)"). With a limit, a file
// that holds more is refused with the code "EFBIG", so the caller can say what was too large.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "kt/result.hpp"

namespace kt {

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path,
                                                   std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace kt
