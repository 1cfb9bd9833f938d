/*
 * Formats errno values through the generic category, keeping the number visible.
 */
#include "kt/os_error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace kt {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

}  // namespace kt
