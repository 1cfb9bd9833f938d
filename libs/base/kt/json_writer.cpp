#include "kt/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "kt/utf8.hpp"

namespace kt::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied as they are: printable ASCII other than '"' and '\\'.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void escape_control(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// A handler for nlohmann's SAX parser that builds nothing: it checks repeated keys, depth and
// the outer shape. Key sets are kept per depth and reused, so a check allocates little.
class Checker {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  explicit Checker(TextShape shape) : shape_(shape) {}

  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(number_integer_t) { return scalar(false); }
  bool number_unsigned(number_unsigned_t) { return scalar(false); }
  bool number_float(number_float_t, const string_t&) { return scalar(false); }
  bool string(string_t&) { return scalar(true); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (depth_ == 0 && shape_ == TextShape::TextList) return false;
    if (depth_ == 1 && shape_ == TextShape::TextList) return false;
    return descend(true);
  }
  bool key(string_t& k) {
    auto& keys = keys_[depth_ - 1];
    for (const auto& seen : keys)
      if (seen == k) return false;
    keys.push_back(k);
    return true;
  }
  bool end_object() { return ascend(); }
  bool start_array(std::size_t) {
    if (depth_ == 0 && shape_ == TextShape::Object) return false;
    if (depth_ == 1 && shape_ == TextShape::TextList) return false;
    if (depth_ == 0 && shape_ == TextShape::TextList) top_ok_ = true;
    return descend(false);
  }
  bool end_array() { return ascend(); }
  template <typename E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    return false;
  }

  bool shape_ok() const { return shape_ == TextShape::Any || top_ok_; }

 private:
  bool scalar(bool is_string) {
    if (depth_ == 0) return shape_ == TextShape::Any;
    if (depth_ == 1 && shape_ == TextShape::TextList && !is_string) return false;
    return true;
  }
  bool descend(bool object) {
    if (depth_ >= 256) return false;
    if (depth_ == 0 && object && shape_ == TextShape::Object) top_ok_ = true;
    if (keys_.size() <= depth_) keys_.emplace_back();
    keys_[depth_].clear();
    ++depth_;
    return true;
  }
  bool ascend() {
    --depth_;
    return true;
  }

  TextShape shape_;
  std::size_t depth_ = 0;
  bool top_ok_ = false;
  std::vector<std::vector<std::string>> keys_;
};

template <typename Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && plain(p[run])) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    if (p[i] < 0x80) {
      escape_control(out, p[i]);
      ++i;
      continue;
    }
    std::size_t bad = 1;
    if (std::size_t len = utf8::valid_sequence_length(s, i, &bad); len) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  out.push_back('"');
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_.push_back(':');
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  append_quoted(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t n) {
  separate();
  append_integer(out_, n);
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t n) {
  separate();
  append_integer(out_, n);
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  separate();
  if (!std::isfinite(d)) {
    out_ += "null";
    return *this;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  out_ += t;
  // A float stays a float when read back, as the tree dump writes it.
  if (t.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const std::vector<std::string>& list) {
  begin_array();
  for (const auto& s : list) value(s);
  return end_array();
}

template <typename J>
void JsonWriter::tree(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        tree(it.value());
      }
      end_object();
      return;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& e : v) tree(e);
      end_array();
      return;
    case nlohmann::json::value_t::string: value(v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::boolean: value(v.template get<bool>()); return;
    case nlohmann::json::value_t::number_integer: value(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: value(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: value(v.template get<double>()); return;
    default: null(); return;
  }
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  tree(v);
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& v) {
  tree(v);
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  return *this;
}

bool accepts(std::string_view text, TextShape shape) {
  Checker c(shape);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &c, nlohmann::detail::input_format_t::json, true);
  return ok && c.shape_ok();
}

}  // namespace kt::json
