// Writes that fail part-way, the way writes to a full disk do: runs `fn` with the process's
// file-size limit at `bytes` and SIGXFSZ ignored, so a write past the limit fails with EFBIG
// instead of ending the process. Both are restored afterwards. Not for threaded tests: the
// limit is the whole process's.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <utility>

namespace kt::testing {

template <class F>
auto with_file_size_limit(rlim_t bytes, F&& fn) {
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  small.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &small);
  struct Restore {
    rlimit limit;
    struct sigaction action;
    ~Restore() {
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::sigaction(SIGXFSZ, &action, nullptr);
    }
  } restore{old_limit, old_action};
  return std::forward<F>(fn)();
}

}  // namespace kt::testing
