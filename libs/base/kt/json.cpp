/*
 * Turns JSON text into a tree from parser events, applying the depth, memory and repeated-key
 * rules while the tree grows, and then reads records out of it. The parse functions lead to
 * parse_impl, which drives a StrictBuilder and turns its failure into a message. Repeats noted
 * during a parse are found again by the address of an object's storage, and Record::open looks
 * them up through a thread-local scope. member_text builds no tree: it watches the events only to
 * cut one member's text out of the input.
 */
#include "kt/json.hpp"

#include <algorithm>
#include <cstdint>

#include "kt/json_budget.hpp"

#include "kt/debug_text.hpp"
#include "kt/json_build.hpp"
#include "kt/json_discarded.hpp"
#include "kt/json_events.hpp"
#include "kt/tree_cost.hpp"

namespace kt::json {
namespace {

// Builds a value through nlohmann's SAX interface so that duplicate keys can be refused
// (nlohmann's own DOM parser keeps the last one silently).
template <typename J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  StrictBuilder(J& root, ParseOptions opts, TreeBudget budget)
      : root_(root), opts_(opts), top_members_(budget.top_members), cost_(budget.max_tree_bytes) {}

  bool null() { return passed_over() || put(J(nullptr)); }
  bool boolean(bool v) { return passed_over() || put(J(v)); }
  bool number_integer(number_integer_t v) { return passed_over() || put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return passed_over() || put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return passed_over() || put(J(v)); }
  // The cost is counted before the text moves into the tree, so a string over the budget is never
  // stored.
  bool string(string_t& v) { return passed_over() || (count(cost_.string(v.size())) && put(J(std::move(v)))); }
  bool binary(binary_t&) { return passed_over() || put(J(nullptr)); }

  bool start_object(std::size_t) {
    // Depth is checked before the skip test, so nesting inside a dropped member is limited as
    // well.
    if (!descend()) return false;
    if (open_passed_over()) return true;
    if (!slot() || !count(cost_.object())) return false;
    J* obj = put_container(J::object());
    stack_.push_back({obj, {}});
    return true;
  }
  bool key(string_t& k) {
    if (skip_depth_ > 0) return true;
    auto& top = stack_.back();
    // Only keys of the root object are filtered. With top_members {"a"} and {"b":{"a":1},"a":2},
    // "b" sets skip_next_, its brace raises skip_depth_ to 1, the inner "a" is ignored, the
    // closing brace brings the depth back to 0, and the outer "a" is kept.
    if (stack_.size() == 1 && !top_members_.empty() &&
        std::find(top_members_.begin(), top_members_.end(), std::string_view(k)) == top_members_.end()) {
      skip_next_ = true;
      return true;
    }
    if (!count(cost_.member(k.size()))) return false;
    // The object holds exactly the keys read so far (each key's value is in before the next
    // key), so it answers whether this one repeats without a set of its own.
    if constexpr (std::is_same_v<J, Json>) {
      if (opts_.note_repeats) {
        // The key is noted while its earlier value is still in the object; the new value replaces
        // that one when it arrives.
        if (top.container->contains(k)) opts_.note_repeats->note(*top.container, k);
        top.pending_key = std::move(k);
        return true;
      }
    }
    if (opts_.refuse_duplicates && top.container->contains(k)) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    top.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (!descend()) return false;
    if (open_passed_over()) return true;
    if (!slot() || !count(cost_.array())) return false;
    J* arr = put_container(J::array());
    stack_.push_back({arr, {}});
    return true;
  }
  bool end_array() { return close(); }
  template <typename E>
  bool parse_error(std::size_t position, const std::string& last_token, const E&) {
    error_position_ = position;
    error_at_end_ = last_token.empty() || last_token == "<end of input>";
    syntax_error_ = true;
    return false;
  }

  const std::string& error() const { return error_; }
  bool syntax_error() const { return syntax_error_; }
  std::size_t error_position() const { return error_position_; }
  bool error_at_end() const { return error_at_end_; }

 private:
  using Frame = BuildFrame<J>;

  // A value under a member passed over, or inside one, is read and dropped.
  bool passed_over() {
    if (skip_depth_ > 0) return true;
    // The exchange clears the flag, so one dropped key costs exactly one value.
    return std::exchange(skip_next_, false);
  }
  // Turns the pending flag into a depth of 1, or goes one deeper inside a dropped container. close
  // lowers the depth again, so no frame is pushed or popped for dropped containers.
  bool open_passed_over() {
    if (skip_depth_ == 0 && !std::exchange(skip_next_, false)) return false;
    ++skip_depth_;
    return true;
  }
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool count(bool within) {
    if (!within)
      error_ = fmt::format("the document would take more than {} MiB of memory to read", cost_.limit() >> 20);
    return within;
  }
  bool descend() {
    // Kept and dropped containers count together. With max_depth 256, 256 nested arrays pass and
    // the 257th is refused.
    if (stack_.size() + skip_depth_ >= opts_.max_depth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }
  J* put_container(J v) {
    return put_value(root_, stack_, std::move(v), [&]([[maybe_unused]] J& slot) {
      if constexpr (std::is_same_v<J, Json>) {
        // The replaced value is kept alive because RepeatedKeys knows objects by address; a null
        // owns no storage, so it needs no keeping.
        if (opts_.note_repeats && !slot.is_null()) opts_.note_repeats->retire(std::move(slot));
      }
    });
  }
  // A value's place: in an array a vector's element; in an object the member, counted at its key.
  bool slot() { return stack_.empty() || !stack_.back().container->is_array() || count(cost_.element()); }
  bool put(J v) {
    if (!slot()) return false;
    put_container(std::move(v));
    return true;
  }

  J& root_;
  ParseOptions opts_;
  // A view: the names must outlive the parse. When empty, no member is dropped.
  std::span<const std::string_view> top_members_;
  std::vector<Frame> stack_;
  TreeCost cost_;
  // Set by key for a dropped member and used up by the value that follows.
  bool skip_next_ = false;
  // Containers open inside a dropped member; 0 while values go into the tree.
  std::size_t skip_depth_ = 0;
  std::string error_;
  bool syntax_error_ = false;
  bool error_at_end_ = false;
  std::size_t error_position_ = 0;
};

TextPosition text_position(std::string_view text, std::size_t byte_pos) {
  std::size_t line = 1, col = 0;
  std::size_t end = std::min(byte_pos, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return {line, col};
}

std::string position_suffix(std::string_view text, std::size_t byte_pos) {
  auto p = text_position(text, byte_pos);
  return fmt::format(" at line {} column {}", p.line, p.column);
}

// A refusal by the builder itself (depth, memory, duplicate) is returned as its bare message and
// leaves error_at untouched; only syntax errors get a line and column.
template <typename J>
Result<J> parse_impl(std::string_view text, ParseOptions opts, TreeBudget budget = {SIZE_MAX, {}}) {
  // nlohmann's reader takes a NUL byte for the end of the input, so what follows one would go
  // unread: only the text before it is handed over, and the NUL itself is the fault (no JSON
  // text holds a raw NUL, not even inside a string).
  const std::size_t nul = text.find('\0');
  // Without a NUL, nul is npos and head is the whole text.
  const std::string_view head = text.substr(0, nul);
  J root;
  StrictBuilder<J> b(root, opts, budget);
  // The final true asks for strict reading: anything but whitespace after the root value is an
  // error.
  bool ok = J::sax_parse(head.begin(), head.end(), &b, nlohmann::detail::input_format_t::json, true);
  if (ok && nul == std::string_view::npos) return root;
  if (!ok && !b.error().empty()) return fail(b.error());
  std::size_t pos = ok ? head.size() + 1 : b.error_position();
  // The text before the NUL read whole and wanting more: the NUL is where it went wrong.
  const bool nul_is_fault = nul != std::string_view::npos && (ok || pos > head.size() || b.error_at_end());
  if (nul_is_fault) pos = nul + 1;
  bool at_end = !nul_is_fault && pos >= text.size();
  std::string what = at_end ? "EOF while parsing a value" : "expected value";
  if (opts.error_at) *opts.error_at = text_position(text, pos);
  return fail(what + position_suffix(text, pos));
}

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // Keeps a whole number recognisable as floating point: "1" becomes "1.0". The "n" in the set
  // leaves "inf" and "nan" as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Recognises the message that StrictBuilder::count writes by its fixed start and end, so the two
// wordings must change together.
bool is_tree_refusal(std::string_view message) {
  return message.starts_with("the document would take more than ") && message.ends_with(" MiB of memory to read");
}

// Three times the text plus 16 MiB: 1 MiB of text gives 19 MiB, and empty text still gets 16 MiB.
std::size_t reply_tree_limit(std::size_t text_bytes) { return 3 * text_bytes + (std::size_t{16} << 20); }

Result<Json> parse(std::string_view text, ParseOptions opts) { return parse_impl<Json>(text, opts); }
Result<Json> parse_within(std::string_view text, TreeBudget budget, ParseOptions opts) {
  return parse_impl<Json>(text, opts, budget);
}
Result<OrderedJson> parse_ordered_within(std::string_view text, TreeBudget budget, ParseOptions opts) {
  return parse_impl<OrderedJson>(text, opts, budget);
}
// The error's wording is lost here; the discarded value still tells a failed parse from a document
// that is just null.
Json parse_or_discarded_within(std::string_view text, TreeBudget budget) {
  auto v = parse_within(text, budget);
  return v ? std::move(*v) : Json(Json::value_t::discarded);
}
Json parse_or_discarded(std::string_view text) {
  auto v = parse(text);
  return v ? std::move(*v) : Json(Json::value_t::discarded);
}
Result<OrderedJson> parse_ordered(std::string_view text, ParseOptions opts) {
  return parse_impl<OrderedJson>(text, opts);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    // nlohmann's parser stores non-negative integers as unsigned and negative ones as signed, so
    // both cases are needed to print the full range of each.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// For a value of the right kind but out of range: 300 read as a u8 gives "invalid value: integer
// `300`, expected u8".
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown field `{}`, ", key);
  if (expected.empty()) return out + "there are no fields";
  if (expected.size() == 1) return out + fmt::format("expected `{}`", expected[0]);
  out += "expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", expected[i]);
  }
  return out;
}

const std::vector<std::string>* RepeatedKeys::of(const Json& object) const {
  // The key is the address of the object's map, not of the Json holding it. Moving the value keeps
  // that address, while a copy gets a new one and finds nothing. For anything but an object the
  // pointer is null.
  auto* storage = object.get_ptr<const Json::object_t*>();
  if (!storage) return nullptr;
  auto it = keys_.find(storage);
  return it == keys_.end() ? nullptr : &it->second;
}

bool RepeatedKeys::repeated(const Json& object, std::string_view key) const {
  const auto* keys = of(object);
  if (!keys) return false;
  for (const auto& k : *keys)
    if (k == key) return true;
  return false;
}

void RepeatedKeys::note(const Json& object, const std::string& key) {
  auto* storage = object.get_ptr<const Json::object_t*>();
  if (!storage) return;
  auto& keys = keys_[storage];
  // A key is listed once however often it repeats: three "a" members call this twice and leave one
  // entry.
  for (const auto& k : keys)
    if (k == key) return;
  keys.push_back(key);
}

namespace {
// One per thread, so a scope on one thread does not affect records opened on another. It is a bare
// pointer: the keys must outlive their scope.
thread_local const RepeatedKeys* t_repeat_scope = nullptr;
}

RepeatScope::RepeatScope(const RepeatedKeys& keys) : previous_(t_repeat_scope) { t_repeat_scope = &keys; }
RepeatScope::~RepeatScope() { t_repeat_scope = previous_; }
const RepeatedKeys* RepeatScope::current() { return t_repeat_scope; }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", value);
  if (expected.empty()) return out + "there are no variants";
  if (expected.size() == 1) return out + fmt::format("expected `{}`", expected[0]);
  out += "expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", expected[i]);
  }
  return out;
}

std::string Record::short_positional() const {
  // With three declared fields and two elements, short_by_ is 1 and the text reads "invalid length
  // 2, expected struct Host with 3 elements" for a record named Host.
  return fmt::format("invalid length {}, expected struct {} with {} elements", fields_.size() - short_by_, name_,
                     fields_.size());
}

std::string Record::missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

Result<Record> Record::open(const Json& v, std::string_view name, std::initializer_list<std::string_view> fields,
                            RecordOptions opts) {
  return open(v, name, std::span<const std::string_view>(fields.begin(), fields.size()), opts);
}

Result<Record> Record::open(const Json& v, std::string_view name, std::span<const std::string_view> fields,
                            RecordOptions opts) {
  Record r;
  // Only views are stored, so the text of the field names must outlive the record.
  r.fields_.assign(fields.begin(), fields.end());
  if (v.is_object()) {
    if (const RepeatedKeys* repeats = RepeatScope::current(); repeats && !opts.keep_last_repeat) {
      if (const auto* keys = repeats->of(v)) {
        // Only declared fields are compared, so an undeclared key may repeat. This comes before
        // the unknown-key check, so a duplicate is reported first when both faults are present.
        for (const auto& k : *keys)
          for (auto f : fields)
            if (f == k) return fail(duplicate_field(k));
      }
    }
    if (opts.deny_unknown) {
      // Json keeps its keys sorted, so the key named is the first unknown one in that order, not
      // in the text: {"z":1,"b":2} with neither declared names "b".
      for (auto it = v.begin(); it != v.end(); ++it) {
        bool known = false;
        for (auto f : fields) known = known || f == it.key();
        if (!known) return fail(unknown_field(it.key(), fields));
      }
    }
    r.object_ = &v;
    return r;
  }
  if (opts.positional && v.is_array()) {
    if (v.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    r.rebuilt_ = Json::object();
    // Elements are copied under their declared names, so find works alike for both forms. The
    // length check above keeps fields[i] in range.
    for (std::size_t i = 0; i < v.size(); ++i) r.rebuilt_[std::string(fields[i])] = v[i];
    r.positional_ = true;
    // Missing trailing elements are reported like serde's sequence visitor does, unless the
    // record's own decoding treats them as optional: callers see "missing" only for required.
    if (v.size() < fields.size()) {
      // Opening still succeeds; get fails later if an absent field is asked for, while get_or
      // returns its fallback.
      r.short_by_ = fields.size() - v.size();
      r.name_ = name;
    }
    return r;
  }
  return fail(invalid_type(v, fmt::format("struct {}", name)));
}

// In the positional form the result points into rebuilt_ and lasts no longer than this record;
// otherwise it points into the caller's value. A record that was never opened finds nothing.
const Json* Record::find(std::string_view key) const {
  if (!positional_ && !object_) return nullptr;
  const Json& o = positional_ ? rebuilt_ : *object_;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

Json Record::unknown_keys() const {
  Json out = Json::object();
  // An array longer than the declared fields was refused on opening, so the positional form has no
  // extra keys to give.
  if (!object_ || positional_) return out;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    bool known = false;
    for (auto f : fields_) known = known || f == it.key();
    if (!known) out[it.key()] = it.value();
  }
  return out;
}

namespace {

// Finds where one top-level member's value begins and ends while the events go by.
class MemberSpan {
 public:
  using string_t = std::string;
  // Takes the address of the position pointer, not its value, so that each event sees where the
  // reading has got to.
  MemberSpan(std::string_view key, const char* const* at) : key_(key), at_(at) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(std::int64_t) { return value(); }
  bool number_unsigned(std::uint64_t) { return value(); }
  bool number_float(double, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool key(std::string& k) {
    // Depth 1 leaves out equal keys in nested objects, and !begin_ makes the first match count.
    if (depth_ == 1 && !begin_ && k == key_) begin_ = *at_;
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  std::optional<std::string_view> span() const {
    // No span when the key is absent or the reading stopped before its value ended.
    if (!begin_ || !end_) return std::nullopt;
    return std::string_view(begin_, static_cast<std::size_t>(end_ - begin_));
  }

 private:
  bool open(bool object) {
    // A root array has no members, so the reading stops at once. A scalar root is passed by value
    // at depth 0 and yields no span.
    if (depth_ == 0 && !object) not_object_ = true;
    ++depth_;
    return !not_object_;
  }
  bool close() {
    // Lowered first, so that a container that is the member's own value ends at depth 1. In
    // {"k":[1,2]} the bracket raises the depth to 2, both numbers are ignored there, and the
    // closing bracket returns to 1 and sets end_.
    --depth_;
    return value();
  }
  // A value (or a container's end) at the top level of the object ends the member it belongs to.
  bool value() {
    if (depth_ != 1 || !begin_ || end_) return true;
    end_ = *at_;
    // Returning false breaks off the reading, since the rest of the text cannot change the result.
    return false;
  }

  std::string_view key_;
  const char* const* at_;
  std::size_t depth_ = 0;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  bool not_object_ = false;
};

}  // namespace

// The result is a view into the caller's text and must not outlive it. Success is judged by the
// span alone, because the reading is broken off on purpose once the member ends; text after that
// point is not checked.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  const char* at = text.data();
  MemberSpan span(key, &at);
  (void)read_events(text, span, &at);
  return span.span();
}

}  // namespace kt::json
