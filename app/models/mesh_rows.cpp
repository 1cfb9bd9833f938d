/*
 * Computes the fingerprint of a stored OpenSSH public key and moves mesh facts between records and
 * JSON. The fingerprint path splits the line into tokens, decodes the base64 blob, checks that the
 * blob names the same key type as the line, and only then hashes it. Anything that fails on the
 * way gives an empty result and no exception of its own.
 */
#include "app/models/mesh_rows.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace kt {

namespace {

// Standard base64 with optional padding; nothing for any other character or a bad length.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One character beyond a multiple of four carries only 6 bits, too few for a byte. Two or three
  // beyond are fine and give one or two bytes.
  if (in.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      v = ch - '0' + 52;
    else if (ch == '+')
      v = 62;
    else if (ch == '/')
      v = 63;
    else
      return std::nullopt;
    // Each character adds 6 bits and a byte leaves once 8 are waiting. "TWE" gives 19, 22 and 4,
    // hence the bytes 0x4D and 0x61 with 2 bits left over. Old bits fall off the top of `acc`, but
    // they have been written out by then.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the first word and moves `s` past it, so repeated calls walk the line. An empty result
// means that only whitespace was left.
std::string_view next_token(std::string_view& s) {
  s = trim(s);
  std::size_t n = 0;
  while (n < s.size() && !is_space(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

}  // namespace

json::OrderedJson to_ordered_json(const MeshSshAccessDevice& d) {
  json::OrderedJson o = json::OrderedJson::object();
  o["hostId"] = d.host_id;
  o["label"] = d.label;
  o["address"] = d.address;
  o["fingerprint"] = d.fingerprint;
  return o;
}

// Whatever follows the second word is ignored, so a changed comment does not change the
// fingerprint. The line must begin with the key type.
std::optional<std::string> openssh_fingerprint(std::string_view line) {
  std::string_view rest = line;
  auto type = next_token(rest);
  auto b64 = next_token(rest);
  if (type.empty() || b64.empty()) return std::nullopt;
  auto blob = base64_decode(b64);
  if (!blob || blob->size() < 4) return std::nullopt;
  // The blob opens with the key type as an SSH string; it must name the same type.
  std::size_t n = (std::size_t{(*blob)[0]} << 24) | (std::size_t{(*blob)[1]} << 16) | (std::size_t{(*blob)[2]} << 8) |
                  std::size_t{(*blob)[3]};
  // Compared by subtraction, which cannot wrap because the size is at least 4 here; 4 + n is
  // formed only afterwards. For "ssh-ed25519" the length bytes are 0, 0, 0, 11.
  if (n == 0 || n > blob->size() - 4) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(blob->data() + 4), n) != type) return std::nullopt;
  if (blob->size() == 4 + n) return std::nullopt;  // a type with no key material
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(blob->data(), blob->size(), digest.data());
  // 32 digest bytes make 4 * 11 = 44 characters, and the extra one is for the terminating zero
  // that EVP_EncodeBlock writes but does not count in its result. One of the 44 is padding, so 43
  // remain after the prefix.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> enc{};
  int len = EVP_EncodeBlock(enc.data(), digest.data(), static_cast<int>(digest.size()));
  std::string out(reinterpret_cast<const char*>(enc.data()), static_cast<std::size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return "SHA256:" + out;
}

}  // namespace kt

namespace kt {

void MeshHostExtra::write_into(std::map<std::string, json::Json>& extra) const {
  // Tests whether a value is present, not what it is: an optional bool holding false is still
  // written as false.
  auto put = [&](const char* key, const auto& v) {
    if (v) extra[key] = *v;
  };
  put("mesh_device_id", mesh_device_id);
  put("mesh_pubkey", mesh_pubkey);
  put("mesh_owner_tolven", mesh_owner_tolven);
  put("mesh_os", mesh_os);
  put("mesh_hostname", mesh_hostname);
  put("mesh_accepting_incoming", mesh_accepting_incoming);
  put("mesh_serving", mesh_serving);
  put("mesh_serving_ts", mesh_serving_ts);
  put("mesh_machine_key_sha256", mesh_machine_key_sha256);
}

}  // namespace kt
