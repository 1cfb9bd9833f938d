// The strict JSON reader for a caller that only looks into a body when it is well-formed (a
// refusal's reason, a status member): what kt::json::parse reads, or a discarded value where it
// refuses the text (a key given twice, trailing bytes, invalid UTF-8, too deep).
#pragma once

#include <string_view>

#include "kt/json.hpp"

namespace kt::json {

Json parse_or_discarded(std::string_view text);

}  // namespace kt::json
