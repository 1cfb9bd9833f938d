#include "app/env/response_shape.hpp"

#include "kt/json_discarded.hpp"

namespace kt::response_shape {

std::string describe(std::string_view body) {
  auto v = kt::json::parse_or_discarded(body);
  if (v.is_discarded()) return "non_json";
  if (v.is_object()) return "json_object";
  if (v.is_array()) return "json_array";
  return "json_scalar";
}

}  // namespace kt::response_shape
