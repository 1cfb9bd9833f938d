// What a value tree takes in memory as it is built. nlohmann's tree costs about 16 bytes a
// value, 96 a member of an object and more for a long string, so a text of empty objects would
// take some thirty times its size: a reader counts what it builds against a limit and stops
// past it. Pure; one TreeCost per reading.
#pragma once

#include <cstddef>

namespace kt::json {

// The bytes a value tree takes on this platform, as its parts are built; false once past the
// limit.
class TreeCost {
 public:
  explicit TreeCost(std::size_t limit) : limit_(limit) {}

  // A value put into an array (a slot of a vector that may have doubled).
  bool element() { return add(32); }
  // A member of an object: the map's node with its key.
  bool member(std::size_t key_bytes) { return add(96 + heap_text(key_bytes)); }
  bool object() { return add(64); }
  bool array() { return add(40); }
  bool string(std::size_t bytes) { return add(heap_text(bytes)); }
  // A block made beside the tree from part of it, such as a record decoded from its values.
  bool block(std::size_t bytes) { return add(bytes); }
  // The place a value takes in the innermost open container: a member's node under the key
  // whose value comes next, or an array's slot; none for the root. `open` holds the frames of
  // kt/json_build.hpp, innermost last.
  bool slot(bool in_object, std::size_t key_bytes) { return in_object ? member(key_bytes) : element(); }
  template <typename Frames>
  bool slot(const Frames& open) {
    return open.empty() || slot(open.back().container->is_object(), open.back().pending_key.size());
  }

  std::size_t used() const { return used_; }
  std::size_t limit() const { return limit_; }
  // What a part built since `used` was read took is given back: that part is gone.
  void rewind(std::size_t to) { used_ = to; }
  bool over() const { return used_ > limit_; }

 private:
  // A text past the small-string buffer is a block of its own.
  static std::size_t heap_text(std::size_t bytes) { return bytes > 15 ? ((bytes + 1 + 15) / 16) * 16 + 16 : 0; }
  bool add(std::size_t n) {
    used_ += n;
    return used_ <= limit_;
  }

  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace kt::json
