// vault_bench: prints our figure, its baseline and the ratio for
//   1. unlocking a generation (Argon2id 64 MiB, 3 passes, 4 lanes, then the key unwrap)
//      against the `argon2` program run with the same parameters (spawn included, as a user
//      of the program would see it), medians of several runs in the same process run;
//   2. sealing and opening one value per bucket size against bare ChaCha20-Poly1305 of the
//      same padded size (the cost of padding, framing, base64 and the UTF-8 check), seven
//      rounds turn about, medians and the spread of the open's ratio.
// Usage: vault_bench [runs]   (default 5 Argon2 runs each)
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/services/vault/vault_base64.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kt;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double time_ms(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double argon2_program_ms(const std::string& password, const std::string& salt) {
  const std::string cmd = "printf '%s' '" + password + "' | argon2 '" + salt + "' -id -t 3 -m 16 -p 4 -l 32 -r";
  return time_ms([&] {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) {
    }
    pclose(p);
  });
}

void bare_aead(const SecretBytes& key, const std::vector<std::uint8_t>& pt, std::vector<std::uint8_t>& out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  static const std::uint8_t nonce[12] = {};
  int len = 0;
  out.resize(pt.size() + 16);
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce);
  EVP_EncryptUpdate(c, out.data(), &len, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(c);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string password = "bench vault password";
  const std::string salt = "0123456789abcdef";  // 16 printable bytes, so the program can take it
  KdfParams kdf{
      "argon2id", 19, 65536,
      3,          4,  vault_base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()))};

  // A generation under this exact salt, so our unlock does the same Argon2 work as the program.
  auto kek = vault_crypto_v2::derive_kek(password, kdf);
  auto dek = SecretBytes::random(32);
  if (!kek || !dek) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  const std::string vault_id = "00000000-0000-4000-8000-000000000000";
  VaultMeta meta{vault_id, "", 2, 2, kdf, *vault_crypto_v2::wrap_dek(*kek, *dek, vault_id)};

  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    theirs.push_back(argon2_program_ms(password, salt));
    ours.push_back(time_ms([&] {
      auto k = vault_crypto_v2::unlock_generation(password, meta);
      if (!k) std::fprintf(stderr, "unlock failed: %s\n", k.error().message.c_str());
    }));
  }
  const double o = median(ours), t = median(theirs);
  std::printf("unlock (argon2id m=64MiB t=3 p=4)  ours %.1f ms  argon2 program %.1f ms  ratio %.3f (aim <= 1.1)\n", o,
              t, o / t);

  const VaultKey key = VaultKey::v2(vault_id, *dek);
  const Coord coord = Coord::make("hosts", "bench-host", {"ssh_config", "password"});
  const SecretBytes field_key = vault_crypto_v2::field_key(*dek);
  // Seven rounds turn about, so a busy machine moves both sides of a ratio alike.
  constexpr int kRounds = 7;
  for (std::size_t len : {16u, 1000u, 4000u, 8000u, 16380u}) {
    const std::string text(len, 'x');
    const std::size_t bucket = len < 253 ? 256 : len < 1021 ? 1024 : len < 4093 ? 4096 : len < 8189 ? 8192 : 16384;
    const int n = static_cast<int>(std::max<std::size_t>(200, 2'000'000 / bucket));
    std::vector<std::uint8_t> pt(bucket), out;
    std::vector<double> seal_us, open_us, bare_us, seal_ratio, open_ratio;
    std::string sealed = *key.seal(text, coord);
    for (int round = 0; round < kRounds; ++round) {
      seal_us.push_back(time_ms([&] {
        for (int i = 0; i < n; ++i) sealed = *key.seal(text, coord);
      }) * 1000 / n);
      open_us.push_back(time_ms([&] {
        for (int i = 0; i < n; ++i)
          if (key.open(sealed, coord)->size() != len) std::abort();
      }) * 1000 / n);
      bare_us.push_back(time_ms([&] {
        for (int i = 0; i < n; ++i) bare_aead(field_key, pt, out);
      }) * 1000 / n);
      seal_ratio.push_back(seal_us.back() / bare_us.back());
      open_ratio.push_back(open_us.back() / bare_us.back());
    }
    auto [so_lo, so_hi] = std::minmax_element(open_ratio.begin(), open_ratio.end());
    std::printf(
        "value %5zu B (bucket %5zu)  seal %.2f us  open %.2f us  bare aead %.2f us  ratio seal %.2f open %.2f "
        "(%.2f..%.2f)\n",
        len, bucket, median(seal_us), median(open_us), median(bare_us), median(seal_ratio), median(open_ratio), *so_lo,
        *so_hi);
  }
  return 0;
}
