// The most heap a stretch of code held at once beyond what was held when it began, as the
// sanitizer's allocator counts the blocks handed out (sizes asked for, not pages touched): a
// reading that briefly builds a large tree and frees it shows here though the process's count
// after it is back where it was. Counts every thread's blocks. One meter at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace kt::testing {

class HeapPeak {
 public:
  HeapPeak() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    EXPECT_TRUE(installed) << "the allocator's hooks could not be installed";
    held().store(0);
    peak().store(0);
    armed().store(true);
  }
  ~HeapPeak() { armed().store(false); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // Bytes: the highest the heap rose above where it stood when the meter was made.
  std::size_t bytes() const { return static_cast<std::size_t>(std::max<std::int64_t>(peak().load(), 0)); }

 private:
  static std::atomic<std::int64_t>& held() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
  static std::atomic<std::int64_t>& peak() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
  static std::atomic<bool>& armed() {
    static std::atomic<bool> v{false};
    return v;
  }
  static void on_malloc(const volatile void*, std::size_t size) {
    if (!armed().load(std::memory_order_relaxed)) return;
    const auto now = held().fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    auto top = peak().load(std::memory_order_relaxed);
    while (now > top && !peak().compare_exchange_weak(top, now)) {
    }
  }
  // Blocks made before the meter was armed count as freed too: held may go below zero.
  static void on_free(const volatile void* p) {
    if (!armed().load(std::memory_order_relaxed) || p == nullptr) return;
    held().fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
  }
};

}  // namespace kt::testing
