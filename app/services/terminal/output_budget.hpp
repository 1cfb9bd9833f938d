// Framing of script output for a terminal: UTF-8 decoding across chunk boundaries, line feeds
// turned into CR LF, and a byte budget per run shared by the run's streams (stdout and stderr).
// OutputBudget is lock-free; an OutputStream guards its own carry. Both are safe across threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

inline constexpr std::size_t kOutputBudgetBytes = 262144;
inline constexpr std::string_view kOutputTruncatedNotice =
    "\r\n[KesTerminal] output truncated - the full run is in the app logs\r\n";

// Raw bytes accepted by the streams of one run, saturating at kOutputBudgetBytes.
class OutputBudget {
 public:
  enum class Charge { Pass, Notice, Drop };

  // Charges n raw bytes. Pass while the total stays within the budget; the first charge that
  // goes beyond it answers Notice (once per budget, also when an earlier chunk filled the
  // budget exactly); every later one answers Drop.
  Charge charge(std::size_t n);
  std::size_t used() const { return used_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> noticed_{false};
};

// UTF-8 validation with a fast path over runs of ASCII (most terminal output).
bool is_valid_utf8(std::string_view bytes);

// Takes the text out of a UTF-8 carry: all of it when valid, the valid prefix when it ends in an
// incomplete sequence (which stays in the carry), else all of it decoded lossily.
std::string take_utf8_text(std::string& carry);

// Lossy UTF-8 decoding, then a CR before every LF not already preceded by one in this input.
std::string terminal_text(std::string_view bytes);

class OutputStream {
 public:
  explicit OutputStream(std::shared_ptr<OutputBudget> budget) : budget_(std::move(budget)) {}

  // The text for the next "data" message, or nothing to send.
  std::optional<std::string> frame(std::string_view chunk);

 private:
  std::shared_ptr<OutputBudget> budget_;
  std::mutex mu_;
  std::string carry_;
};

}  // namespace kt
