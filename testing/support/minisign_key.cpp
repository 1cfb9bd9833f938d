/*
 * Makes minisign keys and signatures by running the minisign tool on files in a temporary
 * directory, then returns those files as base64. The constructor creates the key pair that the
 * other methods read, and a failing tool throws with its stderr. The two free functions convert
 * base64 in both directions with OpenSSL.
 */
#include "testing/support/minisign_key.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "testing/support/run_program.hpp"

namespace kt::testing {

std::string base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 4 bytes give 4 * 2 + 1 = 9, cut back to 8 below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// For text only: EVP_DecodeBlock counts padding as zero bytes ("QQ==" gives "A" and two zeros),
// and the trimming also takes zeros that end the data itself. Malformed input gives an empty
// string.
std::string read_file_text_from_base64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  while (!b64.empty() && !out.empty() && out.back() == '\0') out.pop_back();  // the padding's zero bytes
  return out;
}

MinisignKey::MinisignKey() : dir_("kt-minisign") {
  // -W leaves the secret key without a password, so neither this call nor signing prompts for one.
  auto r = run_program({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err);
}

std::string MinisignKey::pubkey_setting() const { return base64(read_file(dir_ / "key.pub")); }

// Each call rewrites the same data.bin and data.minisig, so calls on one key must not overlap,
// although the method is const.
std::string MinisignKey::sign(const std::string& data, bool legacy) const {
  write_file(dir_ / "data.bin", data);
  std::vector<std::string> argv = {"minisign", "-S",
                                   "-s",       (dir_ / "key.sec").string(),
                                   "-m",       (dir_ / "data.bin").string(),
                                   "-x",       (dir_ / "data.minisig").string(),
                                   "-t",       "kestrune test package"};
  if (legacy) argv.push_back("-l");
  auto r = run_program(argv);
  if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err);
  return base64(read_file(dir_ / "data.minisig"));
}

}  // namespace kt::testing
