/*
 * Writes JSON text and recognises text that is already in the written form. JsonWriter's values
 * first pass through separate(), which puts any comma due, and are then appended at len_ in a
 * buffer that grow() enlarges; strings are copied in plain runs and escaped or replaced elsewhere.
 * Checker leaves syntax to the nlohmann parser and adds the rules on keys, depth and outer shape.
 * CanonicalScan instead walks the text itself and accepts a subset of what the writer produces, so
 * a change to escapes, number forms or key order in the writing half must be matched in the scan.
 */
#include "kt/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kt/utf8.hpp"

namespace kt::json {

namespace {

// Lower case is relied on elsewhere: CanonicalScan::escape takes a to f but not A to F.
constexpr char kHex[] = "0123456789abcdef";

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

  // A callback that returns false stops the parser and makes sax_parse return false, so a broken
  // rule refuses the text at once.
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
  // A bare value such as 5 at depth 0 passes for Any alone, and inside a TextList each element
  // must be a string.
  bool scalar(bool is_string) {
    if (depth_ == 0) return shape_ == TextShape::Any;
    if (depth_ == 1 && shape_ == TextShape::TextList && !is_string) return false;
    return true;
  }
  bool descend(bool object) {
    // depth_ is the number of containers already open, so the 256th nested container is accepted
    // and the 257th refused.
    if (depth_ >= 256) return false;
    if (depth_ == 0 && object && shape_ == TextShape::Object) top_ok_ = true;
    if (keys_.size() <= depth_) keys_.emplace_back();
    // Siblings share a slot: in {"a":{"k":1},"b":{"k":2}} both inner objects use keys_[1], and
    // without the clear the second "k" would look repeated. Arrays take a slot too, which keeps
    // depth_ - 1 the right index for key().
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

}  // namespace

std::size_t detail::plain_prefix_long(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Eight bytes at a time: none below 0x20, none at or above 0x80, none '"' or '\\'.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    // The copy allows a read at any alignment. Byte order does not matter, because the test below
    // asks just whether the word holds a byte that is not plain, not where.
    std::memcpy(&x, p + i, 8);
    const std::uint64_t q = x ^ (ones * '"'), b = x ^ (ones * '\\');
    // XOR turns a quote or backslash into a zero byte, and subtracting 1 from zero sets its high
    // bit; 0x1f - 0x20 does the same for a control byte. A borrow can also flag the byte above a
    // real hit, but cannot arise without one, so the word is judged correctly and the table loop
    // below finds the exact place.
    const std::uint64_t bad = (x | ((x - ones * 0x20) & ~x) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
    if (bad) break;
  }
  while (i < n && kPlain.plain[p[i]]) ++i;
  return i;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped(out, s);
  out.push_back('"');
}

// Each turn copies a plain run, then handles one byte or sequence that is not plain.
// JsonWriter::escaped makes the same choices into its own buffer, so the two must be changed
// together.
void append_escaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = i + detail::plain_prefix(s.substr(i));
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    if (p[i] < 0x80) {
      escape_control(out, p[i]);
      ++i;
      continue;
    }
    // Starts at 1 so that the loop moves on by at least one byte if the call leaves it alone.
    std::size_t bad = 1;
    if (std::size_t len = utf8::valid_sequence_length(s, i, &bad); len) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
}

void JsonWriter::grow(std::size_t n) {
  // Taking the capacity into account means that a buffer trimmed by text() gets its full room back
  // without a new allocation. Doubling keeps repeated small appends cheap: with 256 bytes, 250
  // used and 10 more wanted, the size goes to at least 512.
  const std::size_t want = std::max({len_ + n, buf_.capacity(), 2 * buf_.size(), std::size_t{64}});
  // The bytes past len_ are written before they are read.
  buf_.resize_and_overwrite(want, [](char*, std::size_t m) { return m; });
}

void JsonWriter::escaped(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Worst case: every byte a six-byte \u escape.
  ensure(6 * n);
  // From here to the end the loop writes through a raw pointer, so nothing in it may call ensure()
  // or put(): growth could move the buffer, and len_ is stale until the last line.
  char* out = buf_.data() + len_;
  while (i < n) {
    if (detail::plain_byte(p[i])) {
      const std::size_t run = detail::plain_prefix(s.substr(i));
      std::memcpy(out, s.data() + i, run);
      out += run;
      i += run;
      continue;
    }
    if (p[i] < 0x80) {
      const unsigned char c = p[i++];
      *out++ = '\\';
      switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default:
          *out++ = 'u';
          *out++ = '0';
          *out++ = '0';
          *out++ = kHex[c >> 4];
          *out++ = kHex[c & 0xF];
      }
      continue;
    }
    std::size_t bad = 1;
    if (std::size_t len = utf8::valid_sequence_length(s, i, &bad); len) {
      std::memcpy(out, s.data() + i, len);
      out += len;
      i += len;
    } else {
      // Three bytes for at least one taken: within the reserve.
      std::memcpy(out, "\xEF\xBF\xBD", 3);
      out += 3;
      i += bad;
    }
  }
  len_ = static_cast<std::size_t>(out - buf_.data());
}

JsonWriter& JsonWriter::value(std::int64_t n) {
  // The comma comes first because it may grow the buffer; the write pointer is taken after both
  // calls that can move it. The longest 64-bit integer text has 20 characters, so 24 is enough.
  separate();
  ensure(24);
  char* p = buf_.data() + len_;
  len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, n).ptr - p);
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t n) {
  separate();
  ensure(24);
  char* p = buf_.data() + len_;
  len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, n).ptr - p);
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  separate();
  // JSON has no form for infinity or NaN. The comma is already written, so word() is used here, as
  // null() would call separate() again.
  if (!std::isfinite(d)) return word("null", 4);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  bytes(t.data(), t.size());
  // A float stays a float when read back, as the tree dump writes it.
  if (t.find_first_of(".e") == std::string_view::npos) bytes(".0", 2);
  return *this;
}

JsonWriter& JsonWriter::value(const std::vector<std::string>& list) {
  begin_array();
  for (const auto& s : list) value(s);
  return end_array();
}

// Recurses once per nesting level. Signed and unsigned integers take separate paths so that values
// above the signed maximum stay exact; kinds without a case of their own, binary among them, are
// written as null.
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

bool accepts(std::string_view text, TextShape shape) {
  Checker c(shape);
  // The last argument makes the parser refuse anything but white space after the value.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &c, nlohmann::detail::input_format_t::json, true);
  return ok && c.shape_ok();
}

namespace {

// Reads text that the writer could have written, byte by byte; any other form is refused, so a
// refusal means "take the slow path", not "invalid".
class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view t) : t_(t) {}

  // For a TextList the elements are read here rather than by value(), which would let in numbers
  // and containers. Each successful way out requires the scan to end at the last byte, so even a
  // trailing newline is refused.
  bool whole(TextShape shape) {
    if (shape == TextShape::Object && !at('{')) return false;
    if (shape == TextShape::TextList) {
      if (!at('[')) return false;
      ++i_;
      if (at(']')) return ++i_ == t_.size();
      for (;;) {
        if (!at('"') || !string()) return false;
        if (at(']')) return ++i_ == t_.size();
        if (!at(',')) return false;
        ++i_;
      }
    }
    return value(0) && i_ == t_.size();
  }

  // Past one value that is known to be canonical.
  bool value(int depth) {
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return integer();
    }
  }

  // With seek(), lets canonical_member step through an object's members itself while value() does
  // the skipping.
  std::size_t pos() const { return i_; }
  void seek(std::size_t i) { i_ = i; }
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }

  // A key written without escapes; its text without the quotes.
  bool plain_key(std::string_view& k) {
    if (!at('"')) return false;
    const std::size_t start = ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      const auto c = static_cast<unsigned char>(t_[i_]);
      // Refusing escapes lets the raw bytes stand for the key, so object() can compare keys for
      // order without decoding them.
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      std::size_t bad = 1;
      const std::size_t len = utf8::valid_sequence_length(t_, i_, &bad);
      if (!len) return false;
      i_ += len;
    }
    if (i_ >= t_.size()) return false;
    k = t_.substr(start, i_ - start);
    ++i_;
    return true;
  }

 private:
  bool object(int depth) {
    if (depth > 64) return false;
    ++i_;
    if (at('}')) return ++i_, true;
    std::string_view prev;
    // Needed because the empty string is a legal key: compared with the empty prev, it would fail
    // the ascending test.
    bool first = true;
    for (;;) {
      std::string_view k;
      if (!plain_key(k)) return false;
      // Strictly ascending: sorted as the tree keeps them, and no key twice.
      if (!first && !(prev < k)) return false;
      prev = k;
      first = false;
      if (!at(':')) return false;
      ++i_;
      if (!value(depth)) return false;
      if (at('}')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
    }
  }

  bool array(int depth) {
    if (depth > 64) return false;
    ++i_;
    if (at(']')) return ++i_, true;
    for (;;) {
      if (!value(depth)) return false;
      if (at(']')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
    }
  }

  bool string() {
    ++i_;
    const std::size_t n = t_.size();
    while (i_ < n) {
      // Stops at a quote, a backslash, a control byte, a byte from 0x80 up or the end, and the
      // checks below tell these apart.
      i_ += detail::plain_prefix(t_.substr(i_));
      if (i_ >= n) return false;
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      std::size_t bad = 1;
      const std::size_t len = utf8::valid_sequence_length(t_, i_, &bad);
      if (!len) return false;
      i_ += len;
    }
    return false;
  }

  // Only the escapes the writer writes: the two quoted characters, the five named controls,
  // and \u00xx (lower-case hex) for the other controls.
  bool escape() {
    if (i_ + 1 >= t_.size()) return false;
    const char e = t_[i_ + 1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i_ += 2;
      return true;
    }
    // The length test must precede the indexing of the four digits.
    if (e != 'u' || i_ + 6 > t_.size() || t_[i_ + 2] != '0' || t_[i_ + 3] != '0') return false;
    const char h = t_[i_ + 4], l = t_[i_ + 5];
    if (h != '0' && h != '1') return false;
    const int lo = l >= '0' && l <= '9' ? l - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
    if (lo < 0) return false;
    const int c = (h - '0') * 16 + lo;
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return false;
    i_ += 6;
    return true;
  }

  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // 0, or an optional minus and 1 to 18 digits without a leading zero: exact in the tree and
  // written back the same. Fractions, exponents and "-0" are left to the slow path.
  bool integer() {
    const std::size_t start = i_;
    if (at('-')) ++i_;
    // "0" has advanced one byte and passes; "-0" has advanced two and fails. For "01" or "0.5"
    // this accepts the 0, and the caller then refuses the byte after it.
    if (at('0')) return ++i_ - start == 1;
    const std::size_t digits = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    const std::size_t count = i_ - digits;
    // Any 18-digit number fits a signed 64-bit integer, whose maximum has 19 digits.
    if (count == 0 || count > 18) return false;
    return !(at('.') || at('e') || at('E'));
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

bool canonical(std::string_view text, TextShape shape) { return CanonicalScan(text).whole(shape); }

// Walks the members in order, skipping values until the key matches. In {"a":1,"b":[2]} the key
// "b" gives [2]. The result is a view into object_text and lasts no longer than that text. Text
// after the match is not looked at and key order is not checked, so the caller must already know
// the text to be canonical.
std::optional<std::string_view> canonical_member(std::string_view object_text, std::string_view key) {
  CanonicalScan s(object_text);
  if (!s.at('{')) return std::nullopt;
  s.seek(1);
  if (s.at('}')) return std::nullopt;
  for (;;) {
    std::string_view k;
    if (!s.plain_key(k) || !s.at(':')) return std::nullopt;
    s.seek(s.pos() + 1);
    const std::size_t start = s.pos();
    // One container is open around the value, so the depth limit falls where a scan of the whole
    // text would put it.
    if (!s.value(1)) return std::nullopt;
    if (k == key) return object_text.substr(start, s.pos() - start);
    // The closing brace ends up here too, so an absent key and malformed text both give nothing.
    if (!s.at(',')) return std::nullopt;
    s.seek(s.pos() + 1);
  }
}

}  // namespace kt::json
