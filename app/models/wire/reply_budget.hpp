// What the readings of a sync reply may build beside its body. nlohmann's value tree costs
// about 16 bytes a value, 96 a member of an object and more for a long string, so a body of
// empty objects would take some thirty times its size: each reading counts what it builds
// against a budget fitted to the body and stops past it, and the members that nothing reads
// (at the top of the reply and of each result) are passed over without being built at all.
// Pure; one TreeCost per reading.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "kt/tree_cost.hpp"

namespace kt::wire::reply_budget {

// Members of the reply's own object, and of an element of its `data`, that a reading uses.
bool known_reply_member(std::string_view key);
bool known_result_member(std::string_view key);

// The tree a quick reading may build beside the records it decodes as they stream by, and the
// tree of a full reading, which builds every record (and holds a copy of the body when it passes
// members over).
std::size_t quick_limit(std::size_t body_bytes);
std::size_t full_limit(std::size_t body_bytes);

using TreeCost = kt::json::TreeCost;

// Passes over one member's value, event by event: armed at the member's key, it takes the value
// and, when that is a container, everything inside it.
class Passover {
 public:
  void arm() { armed_ = true; }
  // Whether the next event is passed over, or is inside a value passed over.
  bool pending() const { return armed_ || depth_ > 0; }
  bool inside() const { return depth_ > 0; }
  // A scalar, or a container opening: true when it is passed over.
  bool scalar() {
    if (depth_ > 0) return true;
    return std::exchange(armed_, false);
  }
  bool open() {
    if (depth_ > 0 || armed_) {
      armed_ = false;
      ++depth_;
      return true;
    }
    return false;
  }
  // A container closing: true when it was passed over.
  bool close() {
    if (depth_ == 0) return false;
    --depth_;
    return true;
  }

 private:
  bool armed_ = false;
  int depth_ = 0;
};

}  // namespace kt::wire::reply_budget
