/*
 * Builds random identifiers and masks secrets. A session id joins a prefix drawn once per process,
 * the clock and a fresh random tail, with both random parts coming from pick_chars. Masking counts
 * UTF-8 characters, so in valid text a cut does not split one.
 */
#include "pellet_kit.hpp"

#include <chrono>
#include <mutex>
#include <random>
#include <vector>

namespace pellet_kit {

namespace id::random {
std::string pick_chars(std::string_view alphabet, std::size_t count) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Both bounds are inclusive, hence size() - 1; the alphabet must not be empty, or this wraps to
  // the largest size_t.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out += alphabet[pick(gen)];
  return out;
}
}  // namespace id::random

namespace id::session {
std::string generate_session_id() {
  static std::mutex mu;
  static std::string prefix;
  std::string p;
  {
    // Held while the prefix is made and copied, so threads racing on the first call get the same
    // one.
    std::lock_guard lk(mu);
    if (prefix.empty()) prefix = random::pick_chars(kAlphabet, 12);
    p = prefix;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms < 0) ms = 0;
  return p + std::to_string(ms) + random::pick_chars(kAlphabet, 5);
}
}  // namespace id::session

namespace mask {
namespace {
// Byte offsets of each UTF-8 character start (continuation bytes are not starts).
std::vector<std::size_t> char_starts(const std::string& s) {
  std::vector<std::size_t> v;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) v.push_back(i);
  return v;
}
}  // namespace

std::string mask_secret(const std::optional<std::string>& secret, std::size_t visible) {
  if (!secret) return "<none>";
  if (secret->empty()) return "<empty>";
  auto starts = char_starts(*secret);
  std::size_t n = starts.size();
  // Something must stay hidden between the two ends: with visible = 3, six characters give "***",
  // while seven keep starts[0..2] and starts[4..6] and hide one.
  if (n > 2 * visible) {
    std::size_t head_end = visible ? starts[visible] : 0;
    std::size_t tail_start = visible ? starts[n - visible] : secret->size();
    return secret->substr(0, head_end) + "***" + secret->substr(tail_start);
  }
  return "***";
}
}  // namespace mask

}  // namespace pellet_kit
