// The one word that log lines and error texts write in place of a reply body.
#pragma once

#include <string>
#include <string_view>

namespace kt::response_shape {

// "json_object", "json_array", "json_scalar" (null, boolean, number, string) or "non_json"
// (anything that is not exactly one JSON value, the empty text included).
std::string describe(std::string_view body);

}  // namespace kt::response_shape
