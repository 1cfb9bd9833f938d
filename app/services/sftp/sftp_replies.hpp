// The SFTP version 3 protocol as the client reads it: the types and codes, the framing of the
// channel's bytes into replies, and the readers of each kind of reply. Pure functions; the
// client (sftp_client.hpp) sends the requests and matches the replies to them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt::sftp {

// Request and reply types of the protocol.
enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};

// Status codes.
enum : std::uint32_t { kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4 };

// Open flags.
enum : std::uint32_t { kOpenRead = 0x01, kOpenWrite = 0x02, kOpenCreate = 0x08, kOpenTruncate = 0x10 };

inline constexpr const char* kTimeout = "Timeout";
inline constexpr const char* kUnexpected = "Unexpected packet";

// "No such file" for 2, ...; the names of codes 0 to 8.
std::string status_name(std::uint32_t code);

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;
};

struct NameEntry {
  std::string filename;
  std::string longname;
  Attrs attrs;
};

// A decoded reply: its type and the bytes after the request id.
struct Reply {
  std::uint8_t type = 0;
  std::string body;
};

// A failed request, with the server's status code when the server answered one.
struct RequestError {
  std::string text;
  std::optional<std::uint32_t> status;
};

template <typename T>
using Res = std::expected<T, RequestError>;

// Packet encoding helpers (exposed for tests). store_u32 writes over the four bytes at `at`.
void store_u32(char* at, std::uint32_t v);
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);
void put_str(std::string& out, std::string_view s);

// Attribute block decoding and encoding (exposed for tests).
Result<Attrs> parse_attrs(std::string_view& in);

// Replies larger than this break the session (the server never sends more than it announced).
inline constexpr std::uint32_t kMaxPacket = 4u * 1024 * 1024;

// Cuts the channel's bytes into reply packets as they arrive, in any pieces. Each packet's
// bytes are gathered once, into a buffer of its own that the receiver may keep.
class ReplyFramer {
 public:
  // A whole packet: its type, the four bytes after the type as a number (a reply's request id,
  // the version's number; none in a packet too short to hold them) and the bytes after those.
  // `rest` is the receiver's to take.
  using Each = std::function<void(std::uint8_t type, std::optional<std::uint32_t> first, std::string& rest)>;
  // Takes bytes and calls each() for every whole packet in order. A length that breaks the
  // protocol ends the framing: its text is returned and the bytes are dropped.
  std::optional<std::string> push(std::string_view bytes, const Each& each);

 private:
  char head_[9] = {};  // length, type and the first four bytes of the body
  std::size_t head_len_ = 0, head_need_ = 4, rest_need_ = 0;
  std::string rest_;
};

// Readers of a reply (the bytes after the request id) to each kind of request.
Res<void> status_of(std::string_view body);
Res<void> expect_status(Res<Reply> r);
Res<std::string> expect_handle(Res<Reply> r);
Res<Attrs> expect_attrs(Res<Reply> r);
Res<std::vector<NameEntry>> parse_names(std::string_view body);
// READDIR: the entries, or nothing at the end of the directory.
Res<std::optional<std::vector<NameEntry>>> expect_names_or_eof(Res<Reply> r);
// REALPATH: the first name.
Res<std::string> expect_one_name(Res<Reply> r);
// READ: DATA -> its bytes, a view into the reply (a reply longer than `asked`, or with bytes
// after its string, is malformed); STATUS EOF -> empty with eof set.
Res<std::string_view> expect_data(const Res<Reply>& r, std::uint32_t asked, bool& eof);
// The view would outlive a reply made for the call.
Res<std::string_view> expect_data(Res<Reply>&& r, std::uint32_t asked, bool& eof) = delete;

// VERSION (its body, no request id): whether the server announced "limits@openssh.com".
Result<bool> read_version(std::string_view body);
struct ServerLimits {
  std::uint32_t max_read = 32768, max_write = 32768;
};
// The limits@openssh.com reply (type 201) applied to the defaults; unreadable replies leave them.
ServerLimits read_limits(std::string_view body, ServerLimits defaults = {});

}  // namespace kt::sftp
