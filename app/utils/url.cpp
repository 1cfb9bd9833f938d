/*
 * Parses URLs with a byte-driven state machine in the manner of the WHATWG URL standard, and holds
 * separate codecs for queries and percent-escapes. parse() cleans the raw text and walks it
 * through the states, which fill a Url piece by piece and borrow from a base when the text is
 * relative. parse_host() normalises the host, handing numeric and bracketed ones to the IPv4 and
 * IPv6 parsers. The Url methods join the stored pieces without escaping again, since parse() has
 * already stored them escaped. redact_query() works on the text directly and needs no successful
 * parse.
 */
#include "app/utils/url.hpp"

#include <algorithm>

#include "kt/ascii.hpp"
#include "kt/utf8.hpp"

#include <array>
#include <cstdio>

namespace kt::url {
namespace {

// Lies outside the byte range 0 to 255, so the predicates below take an int and answer false for
// the end of input.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that is_hex() accepts; anything else would fall through to the upper-case
// formula.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
using ascii::lower;

// Percent-encode sets of the standard, as predicates over a byte.
bool c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets from here to userinfo_set build on c0_set, which also covers bytes above 0x7E, so UTF-8
// text is escaped byte by byte. '#' is absent here because a second '#' is plain text inside a
// fragment.
bool fragment_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
// '%' belongs to none of these sets, so escapes already in the input pass through instead of being
// doubled.
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '^' || c == '|';
}

// Splits the byte into two hex digits: 0xE9 has the halves 14 and 9 and becomes "%E9".
void append_encoded(std::string& out, unsigned char c, bool (*set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set(c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

bool forbidden_host_cp(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// A '%' still present after decoding is refused: "%2541" decodes once to "%41" and fails here.
bool forbidden_domain_cp(unsigned char c) { return forbidden_host_cp(c) || (c <= 0x1F) || c == '%' || c == 0x7F; }

using ascii::iequals;
// Path text keeps its escapes, so "%2e" in either case has to count as a dot too.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}
bool windows_drive_letter(std::string_view s, bool normalized_only) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized_only && s[1] == '|'));
}
// The pair must end the text or be followed by a delimiter: "C|/x" qualifies, "C|x" does not.
bool starts_with_drive_letter(std::string_view rest) {
  if (rest.size() < 2 || !windows_drive_letter(rest.substr(0, 2), false)) return false;
  if (rest.size() == 2) return true;
  char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ---- hosts --------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A leading zero means octal: "010" is 8, and "08" fails because 8 is no octal digit.
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" leaves nothing here, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    int c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    // v is at most 2^40 on entry, so multiplying by 16 stays far below the 64-bit limit.
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > (1ull << 40)) v = 1ull << 40;  // saturate: anything this large fails later anyway
  }
  return v;
}

// Returns at least one part, even for empty text, so the callers may use back(); "1.2." gives "1",
// "2" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - nums.size(); ++i) limit *= 256;
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    std::uint64_t m = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) m *= 256;
    ipv4 += nums[i] * m;
  }
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 255);
    if (i) out += '.';
  }
  return out;
}

// Takes the text between the brackets and returns the address with brackets, or nothing when
// malformed. piece is the next of the eight 16-bit slots to fill, and compress is the slot after
// "::", or -1 when there was none.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> addr{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    // A preceding piece has already consumed its own colon, so a colon here is the second of "::",
    // allowed once.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read belong to a dotted IPv4 tail, so go back and read them again as
      // decimal.
      p -= static_cast<std::size_t>(length);
      // The tail fills two slots, so it can start at slot 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          // -1 means no digit yet; a value of 0 followed by another digit is a leading zero and is
          // refused.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two octets share a slot: 192 then 168 gives 192 * 256 + 168, or c0a8.
        addr[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(addr[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error, while "1::" goes on to the branch above.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    addr[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first. For "1::2", compress is 2 and piece
    // is 3, so one swap takes slot 2 to slot 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[static_cast<std::size_t>(piece)], addr[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (addr[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && addr[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && addr[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before has already written one colon, so only a run at the very start needs
      // both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", addr[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_host(std::string_view in, bool not_special) {
  if (!in.empty() && in.front() == '[') {
    // A lone "[" fails here too, so the substr below has both brackets to remove.
    if (in.back() != ']') return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (not_special) {
    // For schemes that are not special the host stays opaque: escapes and letter case are kept,
    // and no IPv4 reading is tried.
    std::string out;
    for (char ch : in) {
      auto c = static_cast<unsigned char>(ch);
      if (forbidden_host_cp(c)) return std::nullopt;
      append_encoded(out, c, c0_set);
    }
    return out;
  }
  // Decoding comes before the checks, so "a%2Fb" is refused for its slash.
  std::string domain = percent_decode(in);
  std::string ascii;
  for (char ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;  // IDNA is out of scope
    if (forbidden_domain_cp(c)) return std::nullopt;
    ascii.push_back(lower(ch));
  }
  if (ascii.empty()) return std::nullopt;
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---- the state machine ----------------------------------------------------------------------

enum class St {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

void shorten_path(Url& u) {
  // A file path keeps its drive, so ".." from "C:" stays at "C:".
  if (u.scheme == "file" && u.path.size() == 1 && windows_drive_letter(u.path[0], true)) return;
  if (!u.path.empty()) u.path.pop_back();
}

// Trims controls and spaces at both ends and drops tabs and line breaks everywhere, so "exam\nple"
// reads as "example".
std::string preprocess(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out.push_back(raw[i]);
  return out;
}

}  // namespace

// Compares exactly, so s must be lower case, as parse() stores it.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::origin() const {
  // Other schemes, file among them, get the text "null". A default port does not show up after a
  // parse, because parse() leaves it unset.
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string o = scheme + "://" + host.value_or("");
    if (port) o += ":" + std::to_string(*port);
    return o;
  }
  return "null";
}

std::string Url::path_string() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  // A trailing empty segment stands for a trailing slash: {"a", ""} gives "/a/".
  for (const auto& seg : path) out += "/" + seg;
  return out;
}

// Parses p behind a made-up https host, so it gets the same dot handling and escaping as a full
// URL. A '?' or '#' in p ends the path and what follows is dropped. If that parse fails, the path
// becomes "/".
void Url::set_path(std::string_view p) {
  auto parsed =
      parse(std::string("https://h") + std::string(p.empty() || p.front() != '/' ? "/" : "") + std::string(p));
  has_opaque_path = false;
  opaque_path.clear();
  path = parsed ? parsed->path : std::vector<std::string>{""};
}

std::string Url::path_query_fragment() const {
  std::string out = path_string();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path starting with an empty segment would print as "//" and be read back
    // as a host; {"", "a"} becomes "/.//a".
    out += "/.";
  }
  out += path_query_fragment();
  return out;
}

// Each pass handles the byte at pointer in the current state. A state that must hand the byte on
// steps pointer back by one, which the loop's increment undoes; at 0 this wraps around and returns
// to 0, as the type is unsigned. url is filled as the states go, and a malformed part returns
// nothing. base may be null, and then relative text fails.
std::optional<Url> parse(std::string_view raw, const Url* base) {
  const std::string input = preprocess(raw);
  Url url;
  St state = St::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::size_t pointer = 0;
  const std::size_t n = input.size();
  auto c_at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : kEof; };

  for (;; ++pointer) {
    const int c = c_at(pointer);
    switch (state) {
      case St::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = St::Scheme;
        } else {
          state = St::NoScheme;
          --pointer;
        }
        break;

      case St::Scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = St::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = St::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = St::SpecialAuthoritySlashes;
          } else if (c_at(pointer + 1) == '/') {
            state = St::PathOrAuthority;
            ++pointer;
          } else {
            url.has_opaque_path = true;
            state = St::OpaquePath;
          }
        } else {
          buffer.clear();
          state = St::NoScheme;
          pointer = static_cast<std::size_t>(-1);  // start over from the first code point
        }
        break;

      case St::NoScheme:
        // Relative text needs a base, and a base with an opaque path can take only a fragment.
        if (!base || (base->has_opaque_path && c != '#')) return std::nullopt;
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque_path = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = St::Fragment;
        } else if (base->scheme != "file") {
          state = St::Relative;
          --pointer;
        } else {
          state = St::File;
          --pointer;
        }
        break;

      case St::SpecialRelativeOrAuthority:
        if (c == '/' && c_at(pointer + 1) == '/') {
          state = St::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = St::Relative;
          --pointer;
        }
        break;

      case St::PathOrAuthority:
        if (c == '/') {
          state = St::Authority;
        } else {
          state = St::Path;
          --pointer;
        }
        break;

      case St::Relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = St::RelativeSlash;
        } else if (url.special() && c == '\\') {
          state = St::RelativeSlash;
        } else {
          // Starts from the base and overrides what the text replaces: an empty reference keeps
          // path and query, "?" brings a new query, and other text drops the last path segment.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = St::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = St::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = St::Path;
            --pointer;
          }
        }
        break;

      case St::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = St::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = St::Authority;
        } else {
          // A single slash keeps the base's authority but starts from an empty path.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = St::Path;
          --pointer;
        }
        break;

      case St::SpecialAuthoritySlashes:
        if (c == '/' && c_at(pointer + 1) == '/') {
          state = St::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = St::SpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case St::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = St::Authority;
          --pointer;
        }
        break;

      case St::Authority:
        if (c == '@') {
          // Only the last '@' ends the credentials; an earlier one becomes part of them, so
          // "a@b@h" has the user name "a%40b".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char ch : buffer) {
            // The first ':' separates the password; later ones are escaped, so "u:p:q@h" has the
            // password "p%3Aq".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          pointer -= buffer.size() + 1;
          buffer.clear();
          state = St::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case St::Host:
        // Inside brackets a colon belongs to an IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, !url.special());
          if (!h) return std::nullopt;
          url.host = *h;
          buffer.clear();
          state = St::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --pointer;
          if (url.special() && buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, !url.special());
          if (!h) return std::nullopt;
          url.host = *h;
          buffer.clear();
          state = St::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case St::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint64_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint64_t>(d - '0');
              // Checked after each digit, so a long run of digits cannot overflow.
              if (port > 65535) return std::nullopt;
            }
            auto def = default_port(url.scheme);
            if (def && *def == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = St::PathStart;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case St::File:
        url.scheme = "file";
        // Empty rather than absent, so href() still writes the "//".
        url.host = "";
        if (c == '/' || c == '\\') {
          state = St::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = St::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = St::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_drive_letter(std::string_view(input).substr(pointer)))
              shorten_path(url);
            else
              url.path.clear();
            state = St::Path;
            --pointer;
          }
        } else {
          state = St::Path;
          --pointer;
        }
        break;

      case St::FileSlash:
        if (c == '/' || c == '\\') {
          state = St::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(std::string_view(input).substr(pointer)) && !base->path.empty() &&
                windows_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = St::Path;
          --pointer;
        }
        break;

      case St::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          // This was a drive and not a host, so the buffer is kept and becomes the first path
          // segment.
          if (windows_drive_letter(buffer, false)) {
            state = St::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = St::PathStart;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return std::nullopt;
            url.host = *h == "localhost" ? "" : *h;
            buffer.clear();
            state = St::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case St::PathStart:
        if (url.special()) {
          state = St::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = St::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = St::Fragment;
        } else if (c != kEof) {
          state = St::Path;
          if (c != '/') --pointer;
        }
        break;

      case St::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            shorten_path(url);
            // Without a slash after it, ".." leaves an empty segment for the trailing slash:
            // "/a/b/.." gives "/a/".
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = St::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = St::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), path_set);
        }
        break;
      }

      case St::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = St::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = St::Fragment;
        } else if (c != kEof) {
          // Only controls and bytes above 0x7E are escaped here, so a space inside stays as it is.
          append_encoded(url.opaque_path, static_cast<unsigned char>(c), c0_set);
        }
        break;

      case St::Query:
        if (c == '#' || c == kEof) {
          // Escaped in one go at the end; special schemes also escape the apostrophe.
          for (char ch : buffer)
            append_encoded(*url.query, static_cast<unsigned char>(ch), url.special() ? special_query_set : query_set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = St::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case St::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), fragment_set);
        break;
    }
    // The machine stops once a run has looked at the end of input (pointer == n); a run that
    // stepped back or restarted continues.
    if (pointer != static_cast<std::size_t>(-1) && pointer >= n) break;
  }
  return url;
}

// ---- codecs ---------------------------------------------------------------------------------

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands. The result may hold bytes that
    // are not valid UTF-8.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(static_cast<unsigned char>(s[i + 1])) &&
        is_hex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at '&', skips empty pieces and keeps duplicates in order; "a=1+2&b" gives a with "1 2"
// and b with an empty value.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= q.size()) {
    std::size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view seq = q.substr(start, amp - start);
    if (!seq.empty()) {
      std::size_t eq = seq.find('=');
      std::string name(seq.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1));
      // '+' is replaced before decoding, so an escaped "%2B" remains a plus sign.
      for (auto& ch : name)
        if (ch == '+') ch = ' ';
      for (auto& ch : value)
        if (ch == '+') ch = ' ';
      out.emplace_back(utf8::from_lossy(percent_decode(name)), utf8::from_lossy(percent_decode(value)));
    }
    start = amp + 1;
  }
  return out;
}

std::string redact_query(std::string_view link, std::span<const std::string_view> names, bool fragment_too) {
  // Compares the name as form_decode() would read it, so "to%6Ben" matches "token"; letter case
  // matters.
  const auto secret = [&](std::string_view raw) {
    std::string name;
    for (char ch : raw)
      if (ch != '\t' && ch != '\r' && ch != '\n') name.push_back(ch == '+' ? ' ' : ch);
    name = utf8::from_lossy(percent_decode(name));
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // Each parameter of [from, to) split at `seps`, with the secret ones' values replaced.
  std::string out;
  const auto redact_part = [&](std::size_t from, std::size_t to, const char* seps) {
    for (std::size_t i = from;;) {
      // Clipped to the part's end, as the search may run on past it into the fragment or find
      // nothing.
      std::size_t end = std::min(link.find_first_of(seps, i), to);
      const std::string_view param = link.substr(i, end - i);
      const std::size_t eq = param.find('=');
      if (eq != std::string_view::npos && secret(param.substr(0, eq)))
        out.append(param.substr(0, eq)).append("=REDACTED");
      else
        out.append(param);
      if (end == to) return;
      out.push_back(link[end]);
      i = end + 1;
    }
  };
  // The query runs from the first "?" to the first "#", the fragment from there to the end (a
  // "?" inside the fragment starts no query, and a link may have a fragment and no query).
  const std::size_t hash = std::min(link.find('#'), link.size());
  const std::size_t q = link.substr(0, hash).find('?');
  if (q == std::string_view::npos) {
    out.append(link.substr(0, hash));
  } else {
    out.append(link.substr(0, q + 1));
    redact_part(q + 1, hash, "&");
  }
  if (hash == link.size()) return out;
  out.push_back('#');
  if (fragment_too)
    redact_part(hash + 1, link.size(), "&");
  else
    out.append(link.substr(hash + 1));
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto enc = [](std::string& out, std::string_view s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      // Space becomes '+' and '~' is escaped: "a b~" gives "a+b%7E".
      if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(ch);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Works as a first-pair test because even an empty pair writes its '='.
    if (!out.empty()) out.push_back('&');
    enc(out, k);
    out.push_back('=');
    enc(out, v);
  }
  return out;
}

// Unlike form_encode(), writes a space as "%20" and keeps '~'. A '%' in s is escaped, so text
// already encoded is encoded twice.
std::string percent_encode_unreserved(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kt::url
