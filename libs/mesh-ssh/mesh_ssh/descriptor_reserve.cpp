/*
 * Measures how many descriptors the process has open and derives from the soft limit what peers
 * may take. The limit is read anew on each call, so the results follow a change to it.
 */
#include "mesh_ssh/descriptor_reserve.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace mesh_ssh {
namespace {

std::size_t soft_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace

std::size_t open_descriptor_count() {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return soft_limit();  // no count: as good as full
  std::size_t n = 0;
  alignas(8) char buf[16384];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* e = reinterpret_cast<const dirent64*>(buf + off);
      // Skips the dot entries, which are not descriptors.
      if (e->d_name[0] != '.') ++n;
      off += e->d_reclen;
    }
  }
  ::close(dir);
  return n > 0 ? n - 1 : 0;  // less the directory's own descriptor
}

std::size_t descriptor_reserve() { return std::max<std::size_t>(128, soft_limit() / 4); }

std::size_t default_key_budget() {
  const std::size_t limit = soft_limit();
  const std::size_t reserve = descriptor_reserve();
  // With a limit of 1024 the reserve is 256, and a quarter of the other 768 gives 192.
  return std::max<std::size_t>(64, limit > reserve ? (limit - reserve) / 4 : 0);
}

bool peer_may_take_descriptors(std::size_t n) {
  const std::size_t limit = soft_limit();
  const std::size_t reserve = descriptor_reserve();
  // Comparing limit and reserve first keeps the unsigned subtraction from wrapping; a limit of 128
  // or less refuses every request.
  return limit > reserve && open_descriptor_count() + n <= limit - reserve;
}

}  // namespace mesh_ssh
