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
#include <vector>

#include "kt/json_build.hpp"
#include "kt/tree_cost.hpp"

namespace kt::wire::reply_budget {

// Whether the innermost of three open containers is a result: an object in the array under the
// reply's `data`, from whether the reply is an object, its key whose value comes next, whether
// that value is an array and whether the innermost is an object.
bool in_result(bool reply_object, std::string_view reply_key, bool data_array, bool element_object);
// The same for the open containers of kt/json_build.hpp, outermost first.
template <typename J>
bool in_result(const std::vector<kt::json::BuildFrame<J>>& open) {
  return open.size() == 3 && in_result(open[0].container->is_object(), open[0].pending_key,
                                       open[1].container->is_array(), open[2].container->is_object());
}

// Whether `key`, read in the innermost of `level` open containers (1: the reply's own object),
// names a member no reading uses (of the reply's own object, or of a result when `in_result`,
// as above), whose value is passed over unbuilt.
bool unread_member(std::size_t level, bool in_result, std::string_view key);

// The tree a quick reading may build beside the records it decodes as they stream by, and the
// tree of a full reading with the records decoded from it (it builds every record, and holds a
// copy of the body when it passes members over).
std::size_t quick_limit(std::size_t body_bytes);
std::size_t full_limit(std::size_t body_bytes);
// The records (identities, groups, snippets, notes) a quick reading decodes and holds beside the
// body: a record decoded takes several times its shortest text.
std::size_t records_limit(std::size_t body_bytes);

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
