/*
 * Streams a sync reply through parse events into a tree that lacks its record lists, then runs the
 * usual SyncResponse decoder over that tree. Skeleton receives the events and routes them in a
 * fixed order: to a value being passed over, to the ListCheck of the record list now open, or to
 * the tree. ListCheck follows a list with a stack of frames and holds its records to tables of
 * fields, storing no values. A handler that answers false ends the scan with no result and no
 * reason. A full reading can be stripped to the same form, so that the two compare equal.
 */
#include "app/models/wire/sync_response_scan.hpp"

#include "app/models/wire/reply_budget.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "app/models/wire/wire_json.hpp"
#include "kt/json_build.hpp"
#include "kt/json_events.hpp"

namespace kt::wire {
namespace {

// How a record field reads, as its decoder reads it: required (Str, I32, U64), optional
// (absent or null: Opt*), or with a default (absent gives it, null fails: Def*, List).
enum class Kind : std::uint8_t { Str, OptStr, DefStr, I32, DefI32, OptI32, U64, DefI64, List, Any, SshConfig };

// A row's index in its table is its bit in Frame::seen, which has 32 bits, so a table may hold at
// most 32 rows; the longest, kHost, has 14.
struct Field {
  std::string_view key;
  Kind kind;
};

// Kinds whose key must have been seen by the time the record closes. With the other kinds an
// absent key passes, and a value is tested only if it appears.
bool required(Kind k) { return k == Kind::Str || k == Kind::I32 || k == Kind::U64; }

// The object form of each record of the lists, beside its decoder's reading of it: a change to
// one of those decoders changes its row here (the fuzz target holds the two readings together).
constexpr Field kSshConfig[] = {{"port", Kind::DefI32},       {"username", Kind::DefStr},
                                {"password", Kind::OptStr},   {"private_key", Kind::OptStr},
                                {"passphrase", Kind::OptStr}, {"keepalive_interval", Kind::OptI32}};
// The object under ssh_config gets a frame of its own, so its port is tracked apart from the
// host's: the host's is required, the inner one may be absent.
constexpr Field kHost[] = {{"id", Kind::Str},
                           {"label", Kind::Str},
                           {"address", Kind::Str},
                           {"port", Kind::I32},
                           {"group_id", Kind::OptStr},
                           {"identity_id", Kind::OptStr},
                           {"tags", Kind::List},
                           {"notes", Kind::DefStr},
                           {"os", Kind::DefStr},
                           {"startup_snippet_id", Kind::OptStr},
                           {"startup_command", Kind::OptStr},
                           {"ssh_config", Kind::SshConfig},
                           {"extra", Kind::Any},
                           {"updated_at", Kind::U64}};
constexpr Field kIdentity[] = {{"id", Kind::Str},          {"label", Kind::Str},          {"username", Kind::Str},
                               {"password", Kind::OptStr}, {"private_key", Kind::OptStr}, {"passphrase", Kind::OptStr},
                               {"extra", Kind::Any},       {"updated_at", Kind::U64}};
constexpr Field kGroup[] = {{"id", Kind::Str},        {"label", Kind::Str},   {"parent_id", Kind::OptStr},
                            {"color", Kind::DefStr},  {"icon", Kind::DefStr}, {"extra", Kind::Any},
                            {"updated_at", Kind::U64}};
constexpr Field kSnippet[] = {{"id", Kind::Str},
                              {"label", Kind::Str},
                              {"command", Kind::Str},
                              {"description", Kind::DefStr},
                              {"group_id", Kind::OptStr},
                              {"package_id", Kind::OptStr},
                              {"target_host_ids", Kind::List},
                              {"extra", Kind::Any},
                              {"updated_at", Kind::U64}};
// Unlike in the other lists, updated_at may be absent or negative here.
constexpr Field kNote[] = {{"id", Kind::Str},           {"host_id", Kind::Str},  {"command_id", Kind::Str},
                           {"text", Kind::DefStr},      {"color", Kind::OptStr}, {"sort_key", Kind::DefStr},
                           {"updated_at", Kind::DefI64}};

struct ListKey {
  std::string_view key;
  std::span<const Field> shape;
};
// Only arrays under these keys go to a ListCheck, each with the shape its records must have.
constexpr ListKey kLists[] = {
    {"hosts", kHost}, {"identities", kIdentity}, {"groups", kGroup}, {"snippets", kSnippet}, {"command_notes", kNote}};

// A value reduced to what the checks need. i counts only for Int and u only for Unsigned; the
// content of strings, booleans and floats is not carried.
struct Scalar {
  enum Type : std::uint8_t { Null, Bool, Int, Unsigned, Float, String } type;
  std::int64_t i = 0;
  std::uint64_t u = 0;
};

// Tests lo <= v <= hi for either integer form. The unsigned branch skips lo because callers pass a
// lo of zero or less. In the signed branch the v.i < 0 test must precede the cast, which would
// turn -1 into 18446744073709551615. With the 32-bit bounds, an unsigned 2147483648 fails against
// 2147483647 and a signed -1 passes; for U64, where lo is 0, -1 fails.
bool integer_in(const Scalar& v, std::int64_t lo, std::uint64_t hi) {
  if (v.type == Scalar::Unsigned) return v.u <= hi;
  if (v.type == Scalar::Int) return v.i >= lo && (v.i < 0 || static_cast<std::uint64_t>(v.i) <= hi);
  return false;
}

bool scalar_fits(Kind k, const Scalar& v) {
  constexpr auto i32_lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto i32_hi = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  switch (k) {
    case Kind::Str:
    case Kind::DefStr: return v.type == Scalar::String;
    case Kind::OptStr: return v.type == Scalar::String || v.type == Scalar::Null;
    case Kind::I32:
    case Kind::DefI32: return integer_in(v, i32_lo, i32_hi);
    case Kind::OptI32: return v.type == Scalar::Null || integer_in(v, i32_lo, i32_hi);
    case Kind::U64: return integer_in(v, 0, std::numeric_limits<std::uint64_t>::max());
    case Kind::DefI64:
      return integer_in(v, std::numeric_limits<std::int64_t>::min(),
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    // A list arrives through start_array, so a scalar in its place fails, null included.
    case Kind::List: return false;
    case Kind::Any: return true;
    // The object form arrives through start_object; null is the only scalar that reads.
    case Kind::SshConfig: return v.type == Scalar::Null;
  }
  return false;
}

// Checks one record list, event by event, from just inside its opening bracket. Every method
// answers false as soon as the list is not sure to read.
class ListCheck {
 public:
  explicit ListCheck(std::span<const Field> shape) { frames_.push_back({Frame::Records, shape}); }

  // The bottom frame stands for the list itself and goes with its closing bracket. No further
  // event may be passed in after that, as the handlers read frames_.back().
  bool done() const { return frames_.empty(); }

  bool scalar(const Scalar& v) {
    auto& top = frames_.back();
    switch (top.type) {
      case Frame::Records: return false;  // a record is an object
      case Frame::Texts: return v.type == Scalar::String;
      case Frame::Skip: return true;
      case Frame::Record: return scalar_fits(top.pending_kind(), v);
    }
    return false;
  }
  bool start_object() {
    auto& top = frames_.back();
    switch (top.type) {
      // A push may move the frames, so the reference top must not be used after it; the same holds
      // for the other pushes below.
      case Frame::Records: frames_.push_back({Frame::Record, top.shape}); return true;
      case Frame::Texts: return false;
      case Frame::Skip: ++top.skip_depth; return true;
      case Frame::Record:
        if (top.pending_kind() == Kind::Any) return skip();
        if (top.pending_kind() == Kind::SshConfig) {
          frames_.push_back({Frame::Record, kSshConfig});
          return true;
        }
        return false;
    }
    return false;
  }
  bool start_array() {
    auto& top = frames_.back();
    switch (top.type) {
      case Frame::Records: return false;  // the positional form is left to the full reader
      case Frame::Texts: return false;
      case Frame::Skip: ++top.skip_depth; return true;
      case Frame::Record:
        if (top.pending_kind() == Kind::Any) return skip();
        if (top.pending_kind() == Kind::List) {
          frames_.push_back({Frame::Texts, {}});
          return true;
        }
        return false;
    }
    return false;
  }
  // Chooses the field that the next value is checked against. A repeated key fails, whether the
  // shape defines it or not; keys inside a skipped value are not looked at.
  bool key(const std::string& k) {
    auto& top = frames_.back();
    if (top.type == Frame::Skip) return true;
    for (std::size_t i = 0; i < top.shape.size(); ++i) {
      if (top.shape[i].key != k) continue;
      const std::uint32_t bit = 1u << i;
      if (top.seen & bit) return false;
      top.seen |= bit;
      top.pending = static_cast<int>(i);
      return true;
    }
    for (const auto& u : top.unknown)
      if (u == k) return false;
    // Kept only to notice a repeat. The value of an unknown key is then accepted in whatever form,
    // since pending -1 reads as Kind::Any.
    top.unknown.push_back(k);
    top.pending = -1;
    return true;
  }
  bool end_object() {
    auto& top = frames_.back();
    if (top.type == Frame::Skip) return close_skip();
    // For example, a host with only id, label, address and port has seen = 15 (bits 0 to 3);
    // updated_at is bit 13, required and not set, so the record fails here.
    for (std::size_t i = 0; i < top.shape.size(); ++i)
      if (required(top.shape[i].kind) && !(top.seen & (1u << i))) return false;
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    auto& top = frames_.back();
    if (top.type == Frame::Skip) return close_skip();
    frames_.pop_back();
    return true;
  }

 private:
  struct Frame {
    enum Type : std::uint8_t { Records, Record, Texts, Skip } type;
    std::span<const Field> shape;
    std::uint32_t seen = 0;
    int pending = -1;  // the field whose value comes next; -1 for a key the record does not define
    std::vector<std::string> unknown;
    int skip_depth = 0;
    Kind pending_kind() const { return pending < 0 ? Kind::Any : shape[static_cast<std::size_t>(pending)].kind; }
  };

  // Accepts a whole object or array unseen by counting brackets. For {"a":[1]} the depth goes 1,
  // 2, 1, 0, and at 0 the frame is popped, which brings back the record that holds the value.
  bool skip() {
    frames_.push_back({Frame::Skip, {}});
    frames_.back().skip_depth = 1;
    return true;
  }
  bool close_skip() {
    if (--frames_.back().skip_depth == 0) frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

// Builds the reply's tree without the record lists of its results, which go through a
// ListCheck and leave an empty list in their place; members nothing reads (beside the reply's
// own and each result's) are passed over unbuilt, and the tree is held to its budget. Stops at
// any repeated key.
class Skeleton : public kt::json::EventTypes<Json> {
 public:
  // The budget for the tree is derived from the size of the body.
  explicit Skeleton(std::size_t body_bytes) : cost_(reply_budget::quick_limit(body_bytes)) {}

  Json& root() { return root_; }

  // The order of the tests matters in every value handler: a passed-over value must reach neither
  // the list check nor the tree, and a value inside a record list must not reach the tree.
  bool null() { return passover_.scalar() || (list_ ? list_->scalar({Scalar::Null}) : put(Json(nullptr))); }
  bool boolean(bool v) { return passover_.scalar() || (list_ ? list_->scalar({Scalar::Bool}) : put(Json(v))); }
  bool number_integer(number_integer_t v) {
    return passover_.scalar() || (list_ ? list_->scalar({Scalar::Int, v}) : put(Json(v)));
  }
  bool number_unsigned(number_unsigned_t v) {
    return passover_.scalar() || (list_ ? list_->scalar({Scalar::Unsigned, 0, v}) : put(Json(v)));
  }
  bool number_float(number_float_t v, const string_t&) {
    return passover_.scalar() || (list_ ? list_->scalar({Scalar::Float}) : put(Json(v)));
  }
  bool string(string_t& v) {
    if (passover_.scalar()) return true;
    if (list_) return list_->scalar({Scalar::String});
    // The text is charged before it is moved into the tree. Strings inside a record list are only
    // checked for type and cost nothing here.
    return cost_.string(v.size()) && put(Json(std::move(v)));
  }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    // Depth is counted before the event is routed, so nesting inside passed-over values and record
    // lists counts towards the limit too. Each closing handler takes its level off first, for the
    // same reason.
    if (!descend()) return false;
    if (passover_.open()) return true;
    if (list_) return list_->start_object();
    if (!cost_.slot(stack_) || !cost_.object()) return false;
    stack_.push_back({put_container(Json::object()), {}});
    return true;
  }
  bool key(string_t& k) {
    if (passover_.inside()) return true;
    if (list_) return list_->key(k);
    auto& top = stack_.back();
    // Arming makes the value that follows this key be passed over, so the key is never stored as
    // pending.
    if (reply_budget::unread_member(stack_.size(), reply_budget::in_result(stack_), k)) {
      passover_.arm();
      return true;
    }
    if (top.container->contains(k)) return false;
    top.pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    --depth_;
    if (passover_.close()) return true;
    if (list_) return list_->end_object();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!descend()) return false;
    if (passover_.open()) return true;
    if (list_) return list_->start_array();
    if (auto shape = list_here()) {
      // The empty array keeps the key present in the tree: the decoder finds a list there, and a
      // second list under the same key is caught by the contains test in key().
      put_container(Json::array());
      list_.emplace(*shape);
      return true;
    }
    if (!cost_.slot(stack_) || !cost_.array()) return false;
    stack_.push_back({put_container(Json::array()), {}});
    return true;
  }
  bool end_array() {
    --depth_;
    if (passover_.close()) return true;
    if (list_) {
      if (!list_->end_array()) return false;
      // The list's own closing bracket emptied the check, so later events go to the tree again.
      // The list was never pushed on stack_, so nothing is popped there.
      if (list_->done()) list_.reset();
      return true;
    }
    stack_.pop_back();
    return true;
  }
  template <typename E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    return false;
  }

 private:
  // Allows exactly kMaxDepth open levels: the test uses the count before this one is added.
  bool descend() { return depth_++ < kMaxDepth; }

  // The shape of the list whose array opens now: a record list key of an object-form element
  // of the top-level `data`.
  std::optional<std::span<const Field>> list_here() const {
    // This test must come first, as it is what makes stack_[2] valid: the frames are the reply
    // object, its data array and the result object. The result's action is not consulted.
    if (!reply_budget::in_result(stack_)) return std::nullopt;
    for (const auto& l : kLists)
      if (l.key == stack_[2].pending_key) return l.shape;
    return std::nullopt;
  }
  Json* put_container(Json v) {
    return kt::json::put_value(root_, stack_, std::move(v), [](Json&) {});
  }
  bool put(Json v) {
    if (!cost_.slot(stack_)) return false;
    put_container(std::move(v));
    return true;
  }

  Json root_;
  // The containers still open, outermost first. A container takes a new member only once its open
  // child has been popped, so the pointers held here stay good.
  std::vector<kt::json::BuildFrame<Json>> stack_;
  // Set only while a record list is open.
  std::optional<ListCheck> list_;
  std::size_t depth_ = 0;
  reply_budget::Passover passover_;
  reply_budget::TreeCost cost_;
};

}  // namespace

std::optional<SyncResponse> scan_sync_response(std::string_view body) {
  // What the full reader treats specially (a NUL ends nlohmann's input, a byte-order mark is
  // refused with a position of its own) the event reader refuses, which leaves it to the full one.
  Skeleton s(body.size());
  if (!kt::json::read_events(body, s)) return std::nullopt;
  // Everything outside the record lists is judged here by the same decoder type, so its rules need
  // no second copy in the scan. Its error is dropped.
  auto r = kt::json::decode<SyncResponse>(s.root());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Takes the reply by value, so the caller's copy keeps its lists. Results other than pulls pass
// through unchanged.
SyncResponse without_record_lists(SyncResponse reply) {
  for (auto& d : reply.data) {
    auto* p = std::get_if<SyncActionResult::Pull>(&d.value);
    if (!p) continue;
    p->hosts.clear();
    p->identities.clear();
    p->groups.clear();
    p->snippets.clear();
    // The list is emptied but stays present, because an absent list means something else than an
    // empty one.
    if (p->command_notes) p->command_notes->clear();
  }
  return reply;
}

}  // namespace kt::wire
