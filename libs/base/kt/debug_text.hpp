// Strings as the logs and error texts print them: in double quotes, with quotes, backslashes and
// control characters escaped ("a\"b\n", "\u{1b}"); lists as ["a", "b"]. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kt {

std::string debug_quoted(std::string_view s);
std::string debug_list(const std::vector<std::string>& items);

}  // namespace kt
