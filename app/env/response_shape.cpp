#include "app/env/response_shape.hpp"

#include <nlohmann/json.hpp>

namespace kt::response_shape {

std::string describe(std::string_view body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return "non_json";
  if (v.is_object()) return "json_object";
  if (v.is_array()) return "json_array";
  return "json_scalar";
}

}  // namespace kt::response_shape
