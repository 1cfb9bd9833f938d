/*
 * Turns raw output chunks into text a terminal can show and caps how much one run may send.
 * OutputStream::frame joins each chunk to the bytes held back earlier, takes out the text that can
 * be decoded, then charges the chunk's raw size; the answer decides between text, the notice and
 * nothing. A stream's mutex guards its carry, while the budget shared between streams relies on
 * atomics alone.
 */
#include "app/services/terminal/output_budget.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "kt/utf8.hpp"

namespace kt {

OutputBudget::Charge OutputBudget::charge(std::size_t n) {
  std::size_t u = used_.load(std::memory_order_acquire);
  if (u < kOutputBudgetBytes) {
    std::size_t next;
    do {
      // Comparing n with the room left keeps a huge n from wrapping the sum. With 200000 used, a
      // charge of 70000 exceeds the remaining 62144, so the total sticks at 262144.
      next = n > kOutputBudgetBytes - u ? kOutputBudgetBytes : u + n;
    } while (!used_.compare_exchange_weak(u, next, std::memory_order_acq_rel) && u < kOutputBudgetBytes);
    // After a successful exchange u still holds the total before this charge, so this asks whether
    // n fitted whole.
    if (u < kOutputBudgetBytes && n <= kOutputBudgetBytes - u) return Charge::Pass;
  }
  if (n == 0) return Charge::Drop;
  // Bytes are being dropped: say so once, even when an earlier chunk filled the budget exactly.
  return noticed_.exchange(true, std::memory_order_acq_rel) ? Charge::Drop : Charge::Notice;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  // Everything before i is ASCII, so the rest starts on a character boundary.
  return i == bytes.size() || utf8::is_valid(bytes.substr(i));
}

std::string take_utf8_text(std::string& carry) {
  if (is_valid_utf8(carry)) return std::exchange(carry, {});
  std::size_t tail = utf8::incomplete_tail(carry);
  if (tail != 0) {
    std::string_view prefix(carry.data(), carry.size() - tail);
    if (utf8::is_valid(prefix)) {
      // Copied before the erase, because prefix points into carry.
      std::string text(prefix);
      carry.erase(0, carry.size() - tail);
      return text;
    }
  }
  std::string text = utf8::from_lossy(carry);
  carry.clear();
  return text;
}

std::string terminal_text(std::string_view bytes) {
  std::string text = is_valid_utf8(bytes) ? std::string(bytes) : utf8::from_lossy(bytes);
  if (text.find('\n') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  char prev = 0;
  for (char c : text) {
    if (c == '\n' && prev != '\r') out += '\r';
    out += c;
    prev = c;
  }
  return out;
}

std::optional<std::string> OutputStream::frame(std::string_view chunk) {
  std::string decoded;
  {
    std::lock_guard lk(mu_);
    carry_.append(chunk);
    if (!carry_.empty()) decoded = take_utf8_text(carry_);
  }
  // Charged after decoding, so a chunk that is dropped has still moved the carry on.
  switch (budget_->charge(chunk.size())) {
    case OutputBudget::Charge::Notice: return std::string(kOutputTruncatedNotice);
    case OutputBudget::Charge::Drop: return std::nullopt;
    case OutputBudget::Charge::Pass: break;
  }
  if (decoded.empty()) return std::nullopt;
  return terminal_text(decoded);
}

}  // namespace kt
