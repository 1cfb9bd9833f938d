// The process's descriptor limit lowered for one test and put back after it: the soft limit at
// `at_most` (or the hard limit when that is lower).
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>

namespace kt::testing {

class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t at_most) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_max, at_most);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    limit_ = static_cast<std::size_t>(low.rlim_cur);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool ok() const { return ok_; }
  std::size_t limit() const { return limit_; }

 private:
  rlimit saved_{};
  std::size_t limit_ = 0;
  bool ok_ = false;
};

}  // namespace kt::testing
