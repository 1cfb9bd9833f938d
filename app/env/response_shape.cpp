#include "app/env/response_shape.hpp"

#include "kt/json_budget.hpp"

namespace kt::response_shape {

std::string describe(std::string_view body) {
  // Every client's reply is described here, up to its own bound: a tree past a small budget is
  // named by its first byte instead of being built.
  auto v = kt::json::parse_within(body, {.max_tree_bytes = kt::json::small_reply_tree_limit(64 * 1024)});
  if (!v && kt::json::is_tree_refusal(v.error().message)) {
    auto at = body.find_first_not_of(" \t\r\n");
    char first = at == std::string_view::npos ? ' ' : body[at];
    return first == '{' ? "json_object" : first == '[' ? "json_array" : "json_scalar";
  }
  if (!v) return "non_json";
  if (v->is_object()) return "json_object";
  if (v->is_array()) return "json_array";
  return "json_scalar";
}

}  // namespace kt::response_shape
