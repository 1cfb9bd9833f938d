// What the SFTP fuzz targets share: the small home they start each input from, a snapshot of
// it, and the check of a reply stream against the requests the server's framing should have
// seen in what the peer wrote: each whole request gets exactly one reply, in order, echoing its
// id and of a type its request may have, and unsupported requests say so. Used in the sandbox
// (see testing/fuzz/sandbox.hpp) only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "sandbox.hpp"

namespace kt::fuzz::sftp {

namespace fs = std::filesystem;

inline std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Path, type and permissions, size and first bytes of everything under the home.
inline std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(kt::fuzz::kSandboxHome, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      char buf[256];
      in.read(buf, sizeof buf);
      v.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    out[it->path().string()] = v;
  }
  return out;
}

inline void fresh_home() {
  const fs::path home = kt::fuzz::kSandboxHome;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home, ec)) fs::remove_all(e.path(), ec);
  fs::create_directories(home / "docs" / "empty", ec);
  std::ofstream(home / "docs" / "a.txt") << "hello mesh\n";
  std::ofstream(home / "b.bin", std::ios::binary) << std::string("\0\1\2\3", 4);
  fs::create_symlink("docs/a.txt", home / "link", ec);
  fs::permissions(home / "docs" / "empty", fs::perms::owner_read | fs::perms::owner_exec, ec);
}

// A request's first path, after its id; nothing when the body does not hold it whole.
inline std::optional<std::string_view> first_path(std::string_view body) {
  if (body.size() < 8) return std::nullopt;
  const std::uint32_t n = be32(body, 4);
  if (body.size() - 8 < n) return std::nullopt;
  return body.substr(8, n);
}

inline bool changes_files(std::uint8_t type, std::string_view body) {
  switch (type) {
    case 3: {  // OPEN: pflags after the path
      const auto path = first_path(body);
      if (!path || body.size() - 8 - path->size() < 4) return false;
      return (be32(body, 8 + path->size()) & (0x02 | 0x08 | 0x10)) != 0;
    }
    case 6:
    case 13:
    case 14:
    case 15:
    case 18: return true;
    default: return false;
  }
}

// Whether a request's first path is one of the home folder's own names.
inline bool names_home(std::string_view body) {
  const auto path = first_path(body);
  return path && (*path == "." || *path == "~" || *path == "~/");
}

// The reply types a request may get besides STATUS.
inline bool reply_fits(std::uint8_t request, std::uint8_t reply) {
  if (reply == 101) return true;
  switch (request) {
    case 1: return reply == 2;
    case 3:
    case 11: return reply == 102;
    case 5: return reply == 103;
    case 7:
    case 8:
    case 17: return reply == 105;
    case 12:
    case 16:
    case 19: return reply == 104;
    default: return false;
  }
}

struct Request {
  std::uint8_t type;
  std::string_view body;
};

// Whole packets up to a length the framing refuses.
inline std::vector<Request> whole_requests(std::string_view stream) {
  std::vector<Request> requests;
  for (std::size_t at = 0; stream.size() - at >= 4;) {
    const std::uint32_t len = be32(stream, at);
    if (len == 0 || len > (1u << 20)) break;
    if (stream.size() - at - 4 < len) break;
    requests.push_back({static_cast<std::uint8_t>(stream[at + 4]), stream.substr(at + 5, len - 1)});
    at += 4 + len;
  }
  return requests;
}

// Whether a request that changes files succeeded.
inline bool check_replies(const std::vector<Request>& requests, std::string_view replies) {
  bool changed_something = false;
  std::size_t at = 0;
  for (const auto& r : requests) {
    KT_FUZZ_CHECK(replies.size() - at >= 5);
    const std::uint32_t len = be32(replies, at);
    KT_FUZZ_CHECK(len >= 1 && replies.size() - at - 4 >= len);
    const std::string_view reply(replies.data() + at + 4, len);
    at += 4 + len;
    const auto type = static_cast<std::uint8_t>(reply[0]);
    KT_FUZZ_CHECK(reply_fits(r.type, type));
    if (r.type == 1) continue;
    KT_FUZZ_CHECK(reply.size() >= 5);
    if (r.body.size() >= 4) KT_FUZZ_CHECK(be32(reply, 1) == be32(r.body, 0));
    if (type == 101) {
      KT_FUZZ_CHECK(reply.size() >= 9);
      const std::uint32_t code = be32(reply, 5);
      KT_FUZZ_CHECK(code <= 8);
      // Unsupported; setstat and symlink name no file by an empty path, and setstat, like every
      // request that changes files, fails on the home folder's own names.
      if (r.type == 10 || r.type == 200) KT_FUZZ_CHECK(code == 8 || code == 5);
      if (r.type == 20) KT_FUZZ_CHECK(code == 8 || code == 5 || code == 2);
      if (r.type == 9) KT_FUZZ_CHECK(code == 8 || code == 5 || code == 2 || (code == 4 && names_home(r.body)));
      if (code == 0 && changes_files(r.type, r.body)) changed_something = true;
    } else if (type == 102 && changes_files(r.type, r.body)) {
      changed_something = true;
    }
  }
  KT_FUZZ_CHECK(at == replies.size());
  // The home folder itself is never removed or moved through its own names.
  KT_FUZZ_CHECK(fs::is_directory(kSandboxHome));
  return changed_something;
}

}  // namespace kt::fuzz::sftp
