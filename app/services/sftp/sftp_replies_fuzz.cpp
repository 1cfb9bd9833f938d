// What an SFTP server sends the client, as the client reads it: the channel's bytes cut into
// replies (the same replies however the bytes arrive), then every reader on each reply. A name
// list that reads writes back to the bytes it came from; file data is exactly the declared
// string and never more than was asked for; a status carries its code and name; announced
// limits stay within what one packet holds.
#include <vector>

#include "app/services/sftp/sftp_replies.hpp"
#include "fuzz_check.hpp"

namespace sftp = kt::sftp;

namespace {

// A packet as the framer hands it over: its type, the number after the type (a reply's request
// id) and the bytes after that.
struct Packet {
  std::uint8_t type;
  std::optional<std::uint32_t> first;
  std::string rest;
  bool operator==(const Packet&) const = default;
};
using Packets = std::vector<Packet>;

Packets frame(std::string_view bytes, std::size_t piece, std::optional<std::string>& fault) {
  sftp::ReplyFramer framer;
  Packets out;
  for (std::size_t at = 0; at < bytes.size() && !fault; at += piece)
    fault = framer.push(bytes.substr(at, piece), [&](std::uint8_t type, std::optional<std::uint32_t> first,
                                                     std::string& rest) { out.push_back({type, first, rest}); });
  return out;
}

void put_attrs(std::string& out, const sftp::Attrs& a) {
  std::uint32_t flags = (a.size ? 0x1 : 0) | (a.uid ? 0x2 : 0) | (a.permissions ? 0x4 : 0) | (a.atime ? 0x8 : 0);
  sftp::put_u32(out, flags);
  if (a.size) sftp::put_u64(out, *a.size);
  if (a.uid) sftp::put_u32(out, *a.uid), sftp::put_u32(out, *a.gid);
  if (a.permissions) sftp::put_u32(out, *a.permissions);
  if (a.atime) sftp::put_u32(out, *a.atime), sftp::put_u32(out, *a.mtime);
}

// `body`: a reply's bytes after its request id.
void check_reply(std::uint8_t type, std::string_view body) {
  // Held here: the data reader's view points into it.
  const sftp::Res<sftp::Reply> reply = sftp::Reply{type, std::string(body)};

  if (auto s = sftp::status_of(body); !s && s.error().status) {
    KT_FUZZ_CHECK(*s.error().status != sftp::kOk);
    KT_FUZZ_CHECK(s.error().text.starts_with(sftp::status_name(*s.error().status) + ": "));
  }
  if (auto s = sftp::expect_status(reply); s) KT_FUZZ_CHECK(type == sftp::kStatus);

  if (auto h = sftp::expect_handle(reply)) {
    KT_FUZZ_CHECK(type == sftp::kHandle && h->size() + 4 <= body.size());
  }
  if (auto a = sftp::expect_attrs(reply)) KT_FUZZ_CHECK(type == sftp::kAttrs);

  for (std::uint32_t asked : {0u, 7u, 32768u}) {
    bool eof = false;
    auto d = sftp::expect_data(reply, asked, eof);
    if (!d) continue;
    if (eof) {
      KT_FUZZ_CHECK(type == sftp::kStatus && d->empty());
    } else {
      KT_FUZZ_CHECK(type == sftp::kData && d->size() <= asked && d->size() + 4 == body.size());
      KT_FUZZ_CHECK(body.substr(4) == *d);
    }
  }

  if (auto names = sftp::expect_names_or_eof(reply); names && *names) {
    KT_FUZZ_CHECK(type == sftp::kName);
    // Written back with the attribute block's extensions left out, the entries read the same.
    std::string again;
    sftp::put_u32(again, static_cast<std::uint32_t>((*names)->size()));
    for (const auto& e : **names) {
      sftp::put_str(again, e.filename);
      sftp::put_str(again, e.longname);
      put_attrs(again, e.attrs);
    }
    auto reread = sftp::parse_names(again);
    KT_FUZZ_CHECK(reread && reread->size() == (*names)->size());
    for (std::size_t i = 0; i < reread->size(); ++i) {
      const auto &x = (*reread)[i], &y = (**names)[i];
      KT_FUZZ_CHECK(x.filename == y.filename && x.longname == y.longname && x.attrs.size == y.attrs.size &&
                    x.attrs.uid == y.attrs.uid && x.attrs.gid == y.attrs.gid &&
                    x.attrs.permissions == y.attrs.permissions && x.attrs.atime == y.attrs.atime &&
                    x.attrs.mtime == y.attrs.mtime);
    }
    if (auto one = sftp::expect_one_name(reply); one) KT_FUZZ_CHECK(*one == (**names).front().filename);
  }

  const auto limits = sftp::read_limits(body);
  for (auto v : {limits.max_read, limits.max_write})
    KT_FUZZ_CHECK(v == 32768 || (v >= 1024 && v <= sftp::kMaxPacket - 1024));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes = kt::fuzz::text(data + 1, size - 1);
  std::optional<std::string> whole_fault, piece_fault;
  const Packets whole = frame(bytes, bytes.size() + 1, whole_fault);
  const Packets pieces = frame(bytes, 1 + data[0] % 13, piece_fault);
  KT_FUZZ_CHECK(whole == pieces && whole_fault.has_value() == piece_fault.has_value());
  for (const auto& [type, first, rest] : whole) {
    KT_FUZZ_CHECK(rest.size() + (first ? 4 : 0) < sftp::kMaxPacket);
    if (type == sftp::kVersion) {
      // The version's body is whole: its number, then the extensions.
      std::string body;
      if (first) sftp::put_u32(body, *first);
      (void)sftp::read_version(body + rest);
      continue;
    }
    // A reply too short to name its request is dropped, as the client drops it.
    if (first) check_reply(type, rest);
  }
  return 0;
}
