// password_policy::check: whether a new vault password may be used (vault creation, password
// change, reset; never when unlocking). Pure; any thread.
#pragma once

#include <string_view>

#include "kt/result.hpp"

namespace kt::password_policy {

inline constexpr const char* kTooShort = "PASSWORD_TOO_SHORT";
inline constexpr const char* kTooWeak = "PASSWORD_TOO_WEAK";

// Accepted, or exactly kTooShort (fewer than 12 characters) or kTooWeak.
Status check(std::string_view password);

}  // namespace kt::password_policy
