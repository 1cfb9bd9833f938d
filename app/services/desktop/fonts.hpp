// The monospace font families of this machine, from fontconfig's `fc-list`. Stateless; each
// call runs the lister again under a short time limit, since the command answers at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kt::fonts {

inline constexpr std::chrono::milliseconds kFcListLimit{3000};

// One name a line (LF or CRLF, last line may lack the break), trimmed of Unicode white space,
// empty lines dropped, duplicates removed, ascending by bytes.
std::vector<std::string> parse_family_lines(std::string_view output);

// Runs `fc-list -f "%{family[0]}\n" :spacing=mono` from PATH; any failure gives an empty list
// and a Warn line. Always logs the count.
std::vector<std::string> list_monospace(std::chrono::milliseconds limit = kFcListLimit);

}  // namespace kt::fonts
