// The system's text for an errno value with its number, as every file and socket error reads:
// "No such file or directory (os error 2)". Pure.
#pragma once

#include <string>

namespace kt {

std::string os_error(int err);

}  // namespace kt
