// The tree half of a SAX reader that builds a JSON value: the open containers, innermost last,
// and where the next value goes. Shared by the strict reader and the sync reply's quick scan.
// Plain data; one builder per parse.
#pragma once

#include <utility>
#include <vector>

namespace kt::json {

// The value types a SAX handler names in its calls, those of the tree `J`.
template <typename J>
struct EventTypes {
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
};

template <typename J>
struct BuildFrame {
  J* container;
  typename J::string_t pending_key;  // objects: the key whose value comes next
};

// Puts `v` into the innermost open container (an object under its pending key), or makes it
// the root when none is open; returns where it now lives. `replaced` sees an object's slot
// before a repeated key overwrites it.
template <typename J, typename OnReplace>
J* put_value(J& root, std::vector<BuildFrame<J>>& open, J v, OnReplace&& replaced) {
  if (open.empty()) {
    root = std::move(v);
    return &root;
  }
  auto& top = open.back();
  if (top.container->is_object()) {
    auto& slot = (*top.container)[top.pending_key];
    replaced(slot);
    slot = std::move(v);
    return &slot;
  }
  top.container->push_back(std::move(v));
  return &top.container->back();
}

}  // namespace kt::json
