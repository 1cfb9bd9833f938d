/*
 * Turns raw output chunks into terminal text until a byte budget is spent. Each chunk joins a
 * carry buffer, its decodable text is taken out, and the chunk's raw size is charged before line
 * endings are adapted. The first non-empty chunk refused yields a notice, later ones nothing.
 */
#include "app/services/output_budget.hpp"

#include <utility>

#include "kt/utf8.hpp"

namespace kt {

OutputBudget::Charge OutputBudget::charge(std::size_t n) {
  std::size_t u = used_.load(std::memory_order_acquire);
  if (u < kOutputBudgetBytes) {
    std::size_t next;
    do {
      // Saturates, so the sum cannot wrap: with 10 bytes left, a chunk of 30 fills the budget and
      // is refused whole.
      next = n > kOutputBudgetBytes - u ? kOutputBudgetBytes : u + n;
    } while (!used_.compare_exchange_weak(u, next, std::memory_order_acq_rel) && u < kOutputBudgetBytes);
    // After a successful exchange u still holds the total before this chunk.
    if (u < kOutputBudgetBytes && n <= kOutputBudgetBytes - u) return Charge::Pass;
  }
  if (n == 0) return Charge::Drop;
  // Bytes are being dropped: say so once, even when an earlier chunk filled the budget exactly.
  return noticed_.exchange(true, std::memory_order_acq_rel) ? Charge::Drop : Charge::Notice;
}

std::string take_utf8_text(std::string& carry) {
  if (utf8::is_valid(carry)) return std::exchange(carry, {});
  std::size_t tail = utf8::incomplete_tail(carry);
  if (tail != 0) {
    std::string_view prefix(carry.data(), carry.size() - tail);
    if (utf8::is_valid(prefix)) {
      // A character split across chunks waits in carry: 'A' E2 82 returns "A" and keeps two bytes.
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
  std::string text = utf8::is_valid(bytes) ? std::string(bytes) : utf8::from_lossy(bytes);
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
  // Charged after decoding, so dropped chunks still move carry forward.
  switch (budget_->charge(chunk.size())) {
    case OutputBudget::Charge::Notice: return std::string(kOutputTruncatedNotice);
    case OutputBudget::Charge::Drop: return std::nullopt;
    case OutputBudget::Charge::Pass: break;
  }
  if (decoded.empty()) return std::nullopt;
  return terminal_text(decoded);
}

}  // namespace kt
