// SecretBytes: the one holder of key material and other transient secrets (keys, padded
// plaintexts, password copies). Its bytes are overwritten with explicit_bzero whenever the
// holder lets go of them: on destruction, on reassignment and when moved from. Up to 32 bytes
// live inline, so a key never touches the heap. Copies are deep and wipe themselves too.
// Not thread-safe by itself; each holder owns its copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kt/result.hpp"

namespace kt {

class SecretBytes {
 public:
  static constexpr std::size_t kInline = 32;

  SecretBytes() = default;
  // n zero bytes.
  explicit SecretBytes(std::size_t n);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  static SecretBytes from_text(std::string_view text);
  // n bytes from the operating system's secure random source; fails rather than hand out
  // anything that is not fresh randomness.
  static Result<SecretBytes> random(std::size_t n);

  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return heap_ ? heap_ : inline_; }
  const std::uint8_t* data() const { return heap_ ? heap_ : inline_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  std::span<std::uint8_t> mutable_span() { return {data(), size_}; }
  // A view as text (for handing a password to a routine); never copy it into a std::string.
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }

  // Shortens the live part; the dropped tail is wiped at once.
  void truncate(std::size_t n);
  // Wipes and empties.
  void clear();

  // Constant-time comparison of length and bytes.
  bool equals(const SecretBytes& other) const;

 private:
  void allocate(std::size_t n);

  std::uint8_t inline_[kInline] = {};
  std::uint8_t* heap_ = nullptr;
  std::size_t size_ = 0;
};

// Overwrites memory that held a secret outside a SecretBytes (a std::string password the
// dispatcher decoded, a JSON text of key material).
void wipe(void* p, std::size_t n);
void wipe_string(std::string& s);

// Fills `out` from the secure random source; "Secure random source failed" when it cannot.
Status secure_random(std::span<std::uint8_t> out);

}  // namespace kt
