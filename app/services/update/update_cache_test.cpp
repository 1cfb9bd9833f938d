/*
 * Runs the package cache on files in temporary directories, checking both what the calls return
 * and which of the two cache files are left on disk. Packages go in through persist_update_cache
 * and are then looked up, swept, or overwritten by hand to provoke a refusal. A last test drives
 * the minisign verifier directly, with one altered input for each error text it expects.
 */
#include "app/services/update/update_cache.hpp"

#include <gtest/gtest.h>

#include "app/services/update/minisign.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/minisign_key.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::update_cache {
namespace {

using testing::MinisignKey;
using testing::TempDir;

TEST(UpdateCache, MetadataTextAndItsReader) {
  EXPECT_EQ(
      meta_json({"1.2.3", sha256_hex("abc"), 3}),
      R"({"version":"1.2.3","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","size":3})");
  EXPECT_TRUE(parse_meta(R"({"version":"1","sha256":"x","size":3,"extra":true})"));
  // The size must be a JSON number; the quoted "3" is not converted.
  EXPECT_FALSE(parse_meta(R"({"version":"1","sha256":"x","size":"3"})"));
  EXPECT_FALSE(parse_meta(R"({"version":"1","sha256":"x"})"));
  // A repeated member is refused, so neither the first nor the last value wins.
  EXPECT_FALSE(parse_meta(R"({"version":"1","version":"2","sha256":"x","size":3})"));
}

TEST(UpdateCache, SweepRemovesOnlyWhatTheRunningBuildHasReached) {
  struct Case {
    std::string cached, running;
    bool stale;
  };
  // By number 10 is above 9, though "0.4.10" sorts before "0.4.9" as text, and a fourth component
  // puts 0.4.1412.1 above 0.4.1412. The beta versions are not numeric, so just the identical pair
  // is stale. In the last row the strings differ yet the cache is stale, so "+5" has to be read as
  // the number 5.
  for (const auto& c :
       {Case{"0.4.1412", "0.4.1412", true}, Case{"0.4.1413", "0.4.1412", false}, Case{"0.4.10", "0.4.9", false},
        Case{"0.4.1412.1", "0.4.1412", false}, Case{"0.4.1411", "0.4.1412", true}, Case{"1.0.0-beta", "0.9.0", false},
        Case{"1.0.0-beta", "1.0.0-beta", true}, Case{"0.+5.0", "0.5.0", true}}) {
    EXPECT_EQ(cache_is_stale(c.cached, c.running), c.stale) << c.cached << " vs " << c.running;
    // A fresh directory for each row keeps the files of a row that is not stale out of the next
    // one.
    TempDir dir;
    ASSERT_TRUE(persist_update_cache(dir.path(), c.cached, "pkg"));
    sweep_stale_cache(dir.path(), c.running);
    EXPECT_EQ(std::filesystem::exists(dir / "update-package.json"), !c.stale) << c.cached;
    EXPECT_EQ(std::filesystem::exists(dir / "update-package.bin"), !c.stale) << c.cached;
  }
  // "{}" is valid JSON but lacks the required members, so the sweep must drop the package without
  // knowing its version.
  TempDir dir;
  testing::write_file(dir / "update-package.json", "{}");
  testing::write_file(dir / "update-package.bin", "pkg");
  sweep_stale_cache(dir.path(), "0.4.1412");
  EXPECT_FALSE(std::filesystem::exists(dir / "update-package.bin"));
  sweep_stale_cache(dir.path(), "0.4.1412");  // nothing there: nothing happens
}

TEST(UpdateCache, LookupChecksVersionSizeDigestAndSignature) {
  testing::LogCapture logs;
  MinisignKey key, other;
  TempDir dir;
  const std::string pkg = "package bytes";
  const std::string sig = key.sign(pkg);
  ASSERT_TRUE(persist_update_cache(dir.path(), "1.2.3", pkg));
  EXPECT_EQ(load_cached_update(dir.path(), "1.2.3", sig, key.pubkey_setting()), pkg);
  // Another version: neither used nor removed.
  EXPECT_FALSE(load_cached_update(dir.path(), "1.2.4", sig, key.pubkey_setting()));
  EXPECT_TRUE(std::filesystem::exists(dir / "update-package.bin"));
  // The wrong key: refused and discarded.
  EXPECT_FALSE(load_cached_update(dir.path(), "1.2.3", sig, other.pubkey_setting()));
  EXPECT_FALSE(std::filesystem::exists(dir / "update-package.bin"));
  // Truncated bytes: the warning with both sizes, then discarded.
  ASSERT_TRUE(persist_update_cache(dir.path(), "1.2.3", pkg));
  // The metadata still records 13 bytes while the file now holds 7; these are the two sizes in the
  // expected warning.
  testing::write_file(dir / "update-package.bin", "package");
  EXPECT_FALSE(load_cached_update(dir.path(), "1.2.3", sig, key.pubkey_setting()));
  EXPECT_TRUE(
      logs.contains("WARN [Updater] cached package failed integrity check version:1.2.3 expected_size:13 actual_size:7 "
                    "— discarding"));
  EXPECT_FALSE(std::filesystem::exists(dir / "update-package.json"));
}

TEST(Minisign, VerifiesBothFormsAndRefusesAlteredInput) {
  MinisignKey key, other;
  const std::string data = "the package";
  EXPECT_TRUE(minisign::verify_text(key.pubkey_setting(), key.sign(data), data));
  EXPECT_TRUE(minisign::verify_text(key.pubkey_setting(), key.sign(data, true), data));
  struct Case {
    std::string pubkey, signature, data, error;
  };
  const std::string sig = key.sign(data);
  std::string raw_sig = testing::read_file_text_from_base64(sig);
  // The trusted comment is covered by the global signature.
  std::string forged = raw_sig;
  // The replacement has the same length and touches the comment alone, so the signature over the
  // package still matches and the failure must come from the global signature.
  forged.replace(forged.find("kestrune test package"), 8, "kestrunX");
  for (const auto& c :
       {Case{key.pubkey_setting(), sig, "the packagE", "signature verification failed"},
        Case{other.pubkey_setting(), sig, data, "signature was made with a different key"},
        Case{key.pubkey_setting(), testing::base64(forged), data, "trusted comment signature verification failed"},
        Case{key.pubkey_setting(), "bm90IGEgc2lnbmF0dXJl", data, "invalid signature: not a minisign signature file"},
        Case{"", sig, data, "invalid public key: not a minisign key file"}}) {
    auto r = minisign::verify_text(c.pubkey, c.signature, c.data);
    // An assertion that ends the test here, because the next line reads an error that a successful
    // result does not have.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace kt::update_cache
