/*
 * Keeps secret bytes in an inline array or, above 32 bytes, in a heap block, and overwrites them
 * before that storage is given up. Constructors reserve zeroed storage through allocate and then
 * fill it; moves hand over the heap block or copy the inline bytes and leave the source empty; the
 * destructor ends in clear. A null heap_ is what tells data() to use the inline array.
 */
#include "app/services/vault/vault_secret.hpp"

#include <string.h>

#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace kt {

void wipe(void* p, std::size_t n) {
  // glibc's explicit_bzero is its vector memset kept from being optimised away; OpenSSL's
  // cleanse stores eight bytes at a time, a tenth of opening a 16 KiB value.
  if (p && n) explicit_bzero(p, n);
}

void wipe_string(std::string& s) {
  // The whole capacity: a shorter text may have left older bytes behind its end.
  wipe(s.data(), s.capacity());
  s.clear();
}

Status secure_random(std::span<std::uint8_t> out) {
  if (out.empty()) return ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail("Secure random source failed");
  return ok();
}

// Expects a fresh object, as an earlier heap block would be lost. 32 bytes stay inline, 33 go to
// the heap.
void SecretBytes::allocate(std::size_t n) {
  size_ = n;
  if (n > kInline) heap_ = new std::uint8_t[n]();
}

SecretBytes::SecretBytes(std::size_t n) { allocate(n); }

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) {
  allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
}

SecretBytes SecretBytes::from_text(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<SecretBytes> SecretBytes::random(std::size_t n) {
  SecretBytes s(n);
  TRY(secure_random(s.mutable_span()));
  return s;
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.span()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Copying first means that a failed allocation leaves this object as it was.
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : heap_(other.heap_), size_(other.size_) {
  if (!heap_ && size_) std::memcpy(inline_, other.inline_, size_);
  wipe(other.inline_, kInline);
  // Without this both destructors would free the same block.
  other.heap_ = nullptr;
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    heap_ = other.heap_;
    size_ = other.size_;
    if (!heap_ && size_) std::memcpy(inline_, other.inline_, size_);
    wipe(other.inline_, kInline);
    other.heap_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::truncate(std::size_t n) {
  if (n >= size_) return;
  // A heap block stays in use even when n drops to 32 or less, and clear later wipes just the n
  // bytes left, so the tail has to go now.
  wipe(data() + n, size_ - n);
  size_ = n;
}

void SecretBytes::clear() {
  if (heap_) {
    wipe(heap_, size_);
    delete[] heap_;
    heap_ = nullptr;
  }
  wipe(inline_, kInline);
  size_ = 0;
}

bool SecretBytes::equals(const SecretBytes& other) const {
  if (size_ != other.size_) return false;
  if (size_ == 0) return true;
  return CRYPTO_memcmp(data(), other.data(), size_) == 0;
}

}  // namespace kt
