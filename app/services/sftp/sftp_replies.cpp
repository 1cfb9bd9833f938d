/*
 * Encodes the numbers and strings of requests, cuts the channel's bytes into packets and decodes
 * the replies. ReplyFramer::push keeps its place between calls and hands over whole packets; the
 * expect_ readers then pass on an earlier error, tell a STATUS from the awaited type and parse the
 * body. Parsing goes through the take_ helpers, which check the length left before they read and
 * move the view's front past what they took. Apart from the framer's fields nothing is kept
 * between calls.
 */
#include "app/services/sftp/sftp_replies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kt::sftp {
namespace {

std::uint32_t get_be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

bool take_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = get_be32(in.data());
  in.remove_prefix(4);
  return true;
}

// High half first. If the low half is missing, the high one is already consumed, so a failed take
// must end the parse: the view no longer stands at a field's start.
bool take_u64(std::string_view& in, std::uint64_t& v) {
  std::uint32_t hi = 0, lo = 0;
  if (!take_u32(in, hi) || !take_u32(in, lo)) return false;
  v = (std::uint64_t{hi} << 32) | lo;
  return true;
}

// The string is a view into the input's buffer and lives no longer than it. A declared length of 5
// with three bytes left fails before substr, with the length already consumed.
bool take_str(std::string_view& in, std::string_view& s) {
  std::uint32_t n = 0;
  if (!take_u32(in, n) || in.size() < n) return false;
  s = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

RequestError err(std::string text) { return RequestError{std::move(text), std::nullopt}; }

// A STATUS reply that is not what the caller waits for: its error, or "Unexpected packet"
// for an OK where a result was due.
template <typename T>
Res<T> status_instead(std::string_view body) {
  auto s = status_of(body);
  if (!s) return std::unexpected(s.error());
  return std::unexpected(err(kUnexpected));
}

bool is_eof_status(std::string_view body) {
  std::uint32_t code = 0;
  return take_u32(body, code) && code == kEof;
}

}  // namespace

std::string status_name(std::uint32_t code) {
  static constexpr const char* kNames[] = {
      "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
      "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  if (code < std::size(kNames)) return kNames[code];
  return fmt::format("Unknown status {}", code);
}

void store_u32(char* at, std::uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}
void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  store_u32(b, v);
  out.append(b, 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}
void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Fields follow the flag word in a fixed order and are present when their bit is set, so the order
// of the reads matters. Flags 0x5 mean a block of 4 + 8 + 4 = 16 bytes: flags, size, permissions.
// On success `in` stands just after the block, where parse_names goes on with the next entry.
Result<Attrs> parse_attrs(std::string_view& in) {
  Attrs a;
  std::uint32_t flags = 0;
  if (!take_u32(in, flags)) return fail("malformed attributes");
  auto need32 = [&](std::optional<std::uint32_t>& v) {
    std::uint32_t x = 0;
    if (!take_u32(in, x)) return false;
    v = x;
    return true;
  };
  if (flags & 0x1) {
    std::uint64_t size = 0;
    if (!take_u64(in, size)) return fail("malformed attributes");
    a.size = size;
  }
  if ((flags & 0x2) && (!need32(a.uid) || !need32(a.gid))) return fail("malformed attributes");
  if ((flags & 0x4) && !need32(a.permissions)) return fail("malformed attributes");
  if ((flags & 0x8) && (!need32(a.atime) || !need32(a.mtime))) return fail("malformed attributes");
  // Extension pairs are dropped, but must be read to find the end of the block. A huge count can't
  // run long: a pair takes at least eight bytes, so the loop fails once the input runs out.
  if (flags & 0x80000000u) {
    std::uint32_t n = 0;
    if (!take_u32(in, n)) return fail("malformed attributes");
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string_view k, v;
      if (!take_str(in, k) || !take_str(in, v)) return fail("malformed attributes");
    }
  }
  return a;
}

// A packet is gathered in stages held in the fields, so a call may end in the middle of one: the
// length, the rest of the head, then rest_. For a length of 13, head_need_ goes from 4 to 9 and
// rest_need_ is 8; for a length of 3 they are 7 and 0, and the two body bytes are copied out of
// the head.
std::optional<std::string> ReplyFramer::push(std::string_view bytes, const Each& each) {
  for (;;) {
    if (head_len_ < head_need_) {
      const std::size_t n = std::min(head_need_ - head_len_, bytes.size());
      std::memcpy(head_ + head_len_, bytes.data(), n);
      head_len_ += n;
      bytes.remove_prefix(n);
      if (head_len_ < head_need_) return std::nullopt;
      // Marks the stage: head_need_ is 4 just while the length is awaited, since a valid length of
      // at least 1 raises it to 5 or more.
      if (head_need_ == 4) {
        const std::uint32_t len = get_be32(head_);
        if (len == 0 || len > kMaxPacket) {
          head_len_ = 0;
          return fmt::format("I/O: reply of {} bytes breaks the protocol", len);
        }
        // The type, then up to four bytes of the body into the head; the rest into its buffer.
        head_need_ = 4 + std::min<std::size_t>(len, 5);
        rest_need_ = len > 5 ? len - 5 : 0;
        rest_.clear();
        rest_.reserve(rest_need_);
        continue;
      }
    }
    const std::size_t n = std::min(rest_need_ - rest_.size(), bytes.size());
    rest_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (rest_.size() < rest_need_) return std::nullopt;
    const auto type = static_cast<std::uint8_t>(head_[4]);
    std::optional<std::uint32_t> first;
    if (head_need_ == 9) {
      first = get_be32(head_ + 5);
    } else {
      rest_.assign(head_ + 5, head_need_ - 5);  // a body shorter than four bytes
    }
    head_len_ = 0;
    head_need_ = 4;
    each(type, first, rest_);
    // The receiver may have moved the buffer out, which leaves its content unspecified; a new
    // string starts the next packet clean.
    rest_ = std::string();
    if (bytes.empty()) return std::nullopt;
  }
}

Res<void> status_of(std::string_view body) {
  std::uint32_t code = 0;
  if (!take_u32(body, code)) return std::unexpected(err("malformed status reply"));
  if (code == kOk) return {};
  std::string_view msg;
  // A missing message is no error: a body that ends after code 4 gives "Failure: " and still
  // carries the status.
  if (!take_str(body, msg)) msg = {};
  return std::unexpected(RequestError{fmt::format("{}: {}", status_name(code), msg), code});
}

Res<void> expect_status(Res<Reply> r) {
  if (!r) return std::unexpected(r.error());
  if (r->type != kStatus) return std::unexpected(err(kUnexpected));
  return status_of(r->body);
}

Res<std::string> expect_handle(Res<Reply> r) {
  if (!r) return std::unexpected(r.error());
  if (r->type == kStatus) return status_instead<std::string>(r->body);
  if (r->type != kHandle) return std::unexpected(err(kUnexpected));
  std::string_view in = r->body, h;
  if (!take_str(in, h)) return std::unexpected(err("malformed handle reply"));
  return std::string(h);
}

Res<Attrs> expect_attrs(Res<Reply> r) {
  if (!r) return std::unexpected(r.error());
  if (r->type == kStatus) return status_instead<Attrs>(r->body);
  if (r->type != kAttrs) return std::unexpected(err(kUnexpected));
  std::string_view in = r->body;
  auto a = parse_attrs(in);
  if (!a) return std::unexpected(err(a.error().message));
  return *a;
}

Res<std::vector<NameEntry>> parse_names(std::string_view in) {
  std::uint32_t count = 0;
  if (!take_u32(in, count)) return std::unexpected(err("malformed name reply"));
  std::vector<NameEntry> out;
  // The count is the server's claim, so it may not size the allocation; a longer list grows as its
  // entries are read.
  out.reserve(std::min<std::uint32_t>(count, 4096));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view name, longname;
    if (!take_str(in, name) || !take_str(in, longname)) return std::unexpected(err("malformed name reply"));
    auto attrs = parse_attrs(in);
    if (!attrs) return std::unexpected(err(attrs.error().message));
    out.push_back(NameEntry{std::string(name), std::string(longname), *attrs});
  }
  return out;
}

Res<std::optional<std::vector<NameEntry>>> expect_names_or_eof(Res<Reply> r) {
  using Names = std::optional<std::vector<NameEntry>>;
  if (!r) return std::unexpected(r.error());
  if (r->type == kStatus) {
    // The end is an empty optional, distinct from a NAME reply with a count of 0, which gives an
    // empty vector and lets the reading go on.
    if (is_eof_status(r->body)) return Names{};
    return status_instead<Names>(r->body);
  }
  if (r->type != kName) return std::unexpected(err(kUnexpected));
  auto names = parse_names(r->body);
  if (!names) return std::unexpected(names.error());
  return Names(std::move(*names));
}

Res<std::string> expect_one_name(Res<Reply> r) {
  if (!r) return std::unexpected(r.error());
  if (r->type == kStatus) return status_instead<std::string>(r->body);
  if (r->type != kName) return std::unexpected(err(kUnexpected));
  auto names = parse_names(r->body);
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return std::unexpected(err("no file"));
  return names->front().filename;
}

Res<std::string_view> expect_data(const Res<Reply>& r, std::uint32_t asked, bool& eof) {
  // Cleared first, so a true left over from an earlier reply can't be taken for this one's.
  eof = false;
  if (!r) return std::unexpected(r.error());
  if (r->type == kStatus) {
    if (is_eof_status(r->body)) {
      eof = true;
      return std::string_view();
    }
    return status_instead<std::string_view>(r->body);
  }
  if (r->type != kData) return std::unexpected(err(kUnexpected));
  std::string_view in = r->body, data;
  // Exactly the declared string, and never more than was asked for: bytes a server adds after
  // it, or beyond the request, are not file data.
  if (!take_str(in, data) || !in.empty() || data.size() > asked) return std::unexpected(err("malformed data reply"));
  return data;
}

Result<bool> read_version(std::string_view in) {
  std::uint32_t version = 0;
  if (!take_u32(in, version)) return fail("malformed version reply");
  if (version != 3) return failf("unsupported SFTP version {}", version);
  bool has_limits = false;
  while (!in.empty()) {
    std::string_view name, data;
    // A truncated extension ends the scan without an error; what was found before it still counts.
    if (!take_str(in, name) || !take_str(in, data)) break;
    if (name == "limits@openssh.com") has_limits = true;
  }
  return has_limits;
}

ServerLimits read_limits(std::string_view b, ServerLimits limits) {
  // max-packet, max-read, max-write, max-open-handles.
  std::uint64_t packet = 0, rd = 0, wr = 0, handles = 0;
  // The four numbers must be present although two are used: a shorter reply leaves the limits as
  // they were passed in.
  if (take_u64(b, packet) && take_u64(b, rd) && take_u64(b, wr) && take_u64(b, handles)) {
    // Values under 1024, zero included, keep the default. The cap, 4194304 - 1024 = 4193280,
    // leaves room in the largest packet for the fields around the data.
    if (rd >= 1024) limits.max_read = static_cast<std::uint32_t>(std::min<std::uint64_t>(rd, kMaxPacket - 1024));
    if (wr >= 1024) limits.max_write = static_cast<std::uint32_t>(std::min<std::uint64_t>(wr, kMaxPacket - 1024));
  }
  return limits;
}

}  // namespace kt::sftp
