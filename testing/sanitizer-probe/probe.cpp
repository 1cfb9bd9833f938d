// Faults the sanitizer flavour must report, one per argument, built with that flavour's own
// flags: a change to them (an optimisation level, a sanitizer option) that lets one of these
// through fails its test. Values pass through volatile globals so that no fault is folded away.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

volatile int g_index = 4;
volatile int g_small = 1;
int* volatile g_ptr = nullptr;
void* volatile g_block = nullptr;
int g_sink = 0;

__attribute__((noinline)) int heap_overflow() {
  std::vector<int> v(4);
  return v.data()[g_index];
}

__attribute__((noinline)) int use_after_free() {
  int* p = new int[4];
  g_ptr = p;
  delete[] p;
  return g_ptr[1];
}

__attribute__((noinline)) int use_after_scope() {
  {
    int y = 7;
    g_ptr = &y;
  }
  return *g_ptr;
}

int g_table[4];
int* volatile g_table_ptr = g_table;

__attribute__((noinline)) int global_overflow() { return g_table_ptr[g_index]; }

__attribute__((noinline)) void double_free() {
  g_block = std::malloc(16);
  std::free(g_block);
  std::free(g_block);
}

__attribute__((noinline)) void leak() {
  g_block = std::malloc(64);
  std::memset(g_block, 1, 64);
  g_block = nullptr;
}

__attribute__((noinline)) int signed_overflow() { return g_small + INT_MAX; }

__attribute__((noinline)) int shift_too_far() { return 1 << (31 + g_small); }

__attribute__((noinline)) int null_load() { return *g_ptr; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view c = argv[1];
  if (c == "heap-overflow") g_sink = heap_overflow();
  else if (c == "use-after-free") g_sink = use_after_free();
  else if (c == "use-after-scope") g_sink = use_after_scope();
  else if (c == "global-overflow") g_sink = global_overflow();
  else if (c == "double-free") double_free();
  else if (c == "leak") leak();
  else if (c == "signed-overflow") g_sink = signed_overflow();
  else if (c == "shift") g_sink = shift_too_far();
  else if (c == "null-load") g_sink = null_load();
  else return 2;
  return 0;
}
