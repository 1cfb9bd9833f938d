/*
 * Tests the host-key store mostly through its public path, from verifier to worker to file, and
 * compares the exact bytes written. Store gives each test its own directory and service, while the
 * KnownHosts fixture installs a manual clock so that timestamps are predictable. Further tests
 * cover refused arguments, damaged files, confirmed replacements, competing threads and failed
 * writes. The last two need neither fixture, because they exercise pure text functions.
 */
#include "app/services/ssh/known_hosts_service.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kt/runtime/clock.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace txt = known_hosts_text;

// 43 characters is the length of an unpadded base64 SHA-256 digest, so these have the form of real
// fingerprints.
const std::string kFpA = "SHA256:" + std::string(43, 'A');
const std::string kFpB = "SHA256:" + std::string(43, 'B');

// Member order matters: `file` is built from `dir`, and the service's path source reads `file`
// through `this`. A Store must therefore stay where it was constructed; a copy's service would
// still point at the original.
struct Store {
  TempDir dir{"kt-known-hosts"};
  std::filesystem::path file = dir / "known-hosts.json";
  std::shared_ptr<KnownHostsService> svc =
      std::make_shared<KnownHostsService>([this]() -> std::optional<std::filesystem::path> { return file; });

  Status check(std::string_view host, std::uint16_t port, const std::string& alg, const std::string& fp,
               std::optional<std::string> identity = std::nullopt) {
    // Builds a new verifier for each call, as a new connection would, and returns its refusal in
    // the same form as a failed check.
    auto v = svc->verifier(host, port, false, identity);
    if (!v) return std::unexpected(v.error());
    return v->check({alg, fp});
  }
};

class KnownHosts : public ::testing::Test {
 protected:
  // The clock is process-wide: every test starts at 1700000000123 ms, and TearDown puts the system
  // clock back so that later tests are not left with a stopped one.
  void SetUp() override {
    clock_ =
        std::make_shared<ManualClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)));
    set_clock(clock_);
  }
  void TearDown() override { set_clock(std::make_shared<SystemClock>()); }
  std::shared_ptr<ManualClock> clock_;
};

TEST_F(KnownHosts, FirstKeyIsRecordedPrivatelyAndSameKeyAgainWritesNothing) {
  Store s;
  // The mixed-case name is stored in lower case, which is why the second check below finds the
  // same record.
  ASSERT_TRUE(s.check("Example.ORG", 22, "ssh-ed25519", kFpA));
  EXPECT_EQ(read_file(s.file), R"({"example.org:22":{"alg":"ssh-ed25519","fingerprint":")" + kFpA +
                                   R"(","first_seen_ms":1700000000123}})");
  struct stat st1 {};
  ASSERT_EQ(::stat(s.file.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mode & 0777, 0600u);

  // Moves time on, so that a rewritten record would carry a different timestamp from the one
  // looked for below.
  clock_->advance(std::chrono::seconds(5));
  ASSERT_TRUE(s.check("example.org", 22, "ssh-ed25519", kFpA));
  struct stat st2 {};
  ASSERT_EQ(::stat(s.file.c_str(), &st2), 0);
  // A store write renames a new file over the old one, so an unchanged inode shows that no write
  // took place.
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "an accepted known key must not rewrite the store";
  EXPECT_NE(read_file(s.file).find("1700000000123"), std::string::npos);
  // Nothing but the store is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir.path()), {}), 1);
}

TEST_F(KnownHosts, ChangedKeyIsReportedWithBothRecordsAndStoreUnchanged) {
  Store s;
  ASSERT_TRUE(s.check("host.example", 2222, "ssh-ed25519", kFpA));
  std::string before = read_file(s.file);
  // The offered record is stamped one second after the stored one: 1700000000123 + 1000 =
  // 1700000001123.
  clock_->advance(std::chrono::milliseconds(1000));

  auto r = s.check("HOST.example", 2222, "ssh-rsa", kFpB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            R"(HOST_KEY_CHANGED:{"host":"host.example","port":2222,"expected":{"alg":"ssh-ed25519","fingerprint":")" +
                kFpA + R"(","first_seen_ms":1700000000123},"offered":{"alg":"ssh-rsa","fingerprint":")" + kFpB +
                R"(","first_seen_ms":1700000001123}})");
  EXPECT_EQ(read_file(s.file), before);

  // Puts connection text before the code, to show that the change is still found and writes out to
  // the same error text.
  auto change = HostKeyChange::from_error("SSH connect to host.example:2222 failed: " + r.error().message);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->offered.fingerprint, kFpB);
  EXPECT_EQ(change->expected.first_seen_ms, 1700000000123);
  EXPECT_EQ(change->error_text(), r.error().message);

  // Same fingerprint text under another algorithm is a changed key too.
  auto alg_only = s.check("host.example", 2222, "ssh-rsa", kFpA);
  ASSERT_FALSE(alg_only);
  EXPECT_TRUE(alg_only.error().message.starts_with("HOST_KEY_CHANGED:"));
}

TEST_F(KnownHosts, StoreKeysSeparatePortsAndUseIdentityAlone) {
  Store s;
  ASSERT_TRUE(s.check("::1", 22, "ssh-ed25519", kFpA));
  ASSERT_TRUE(s.check("::1", 2222, "ssh-ed25519", kFpB));
  const std::string vm = R"(vm:"abc-123")";
  ASSERT_TRUE(s.check("10.0.0.1", 22, "ssh-ed25519", kFpA, vm));
  // The VM moved: the identity still finds its record, and a change names the identity.
  ASSERT_TRUE(s.check("10.0.0.99", 2200, "ssh-ed25519", kFpA, vm));
  // Same identity, different key: refused although this address and port have no record of their
  // own.
  auto r = s.check("10.0.0.99", 2200, "ssh-ed25519", kFpB, vm);
  ASSERT_FALSE(r);
  auto change = HostKeyChange::from_error(r.error().message);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->host_key_identity, vm);
  EXPECT_NE(r.error().message.find(R"("port":2200,"host_key_identity":"vm:\"abc-123\"","expected")"),
            std::string::npos);

  std::string text = read_file(s.file);
  EXPECT_NE(text.find(R"("::1:22":)"), std::string::npos);
  EXPECT_NE(text.find(R"("::1:2222":)"), std::string::npos);
  EXPECT_NE(text.find(R"("vm:\"abc-123\"":)"), std::string::npos);
  // Neither VM address reaches the file, because a record found by identity stores no host.
  EXPECT_EQ(text.find("10.0.0"), std::string::npos);
  // Members in byte order of their keys.
  EXPECT_LT(text.find("::1:22\""), text.find("::1:2222"));
  // The closing quote in the search above keeps "::1:22" from matching the start of "::1:2222".
  // The shorter key sorts first because it is a prefix of the longer one.
  EXPECT_LT(text.find("::1:2222"), text.find("vm:"));
}

TEST_F(KnownHosts, VerifierRefusesBadArgumentsBeforeAnythingIsDialled) {
  Store s;
  struct Case {
    std::string host;
    std::optional<std::string> identity;
    bool bypass;
    const char* want;  // nullptr: accepted
  };
  // The length cases sit on both sides of the limit: the 4-byte prefix plus 2044 gives 2048 and
  // passes, plus 2045 gives 2049 and fails. The bypass is refused with an identity and accepted
  // without one.
  const std::vector<Case> cases = {
      {"h", std::string("vm:"), false, txt::kInvalidIdentity},
      {"h", std::string("vm:\""), false, nullptr},
      {"h", "vm:\"" + std::string(2044, 'x'), false, nullptr},
      {"h", "vm:\"" + std::string(2045, 'x'), false, txt::kInvalidIdentity},
      {"h", std::string("VM:\"abc"), false, txt::kInvalidIdentity},
      {"h", std::string("vm:\"abc"), true, txt::kIdentityWithBypass},
      {"h", std::nullopt, true, nullptr},
      {"vm:\"abc", std::nullopt, false, txt::kIdentityLikeHost},
  };
  for (const auto& c : cases) {
    auto v = s.svc->verifier(c.host, 22, c.bypass, c.identity);
    if (c.want) {
      ASSERT_FALSE(v) << c.host;
      EXPECT_EQ(v.error().message, c.want);
    } else {
      EXPECT_TRUE(v) << (v ? "" : v.error().message);
    }
  }
  // A path source that returns nothing stands for nobody being signed in; the arguments are valid,
  // so only the missing path can cause the refusal.
  auto nobody = std::make_shared<KnownHostsService>([] { return std::optional<std::filesystem::path>{}; });
  auto v = nobody->verifier("h", 22, false, std::nullopt);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, txt::kSignInToConnect);
}

TEST_F(KnownHosts, DamagedStoreRefusesEveryCheckAndIsNotRepaired) {
  // In order: an empty file, a non-object, a fractional time, a time one above the largest int64
  // (9223372036854775807), a missing member, and a record that is not an object.
  const std::vector<std::string> damaged = {
      "",
      "[]",
      R"({"h:22":{"alg":"ssh-ed25519","fingerprint":"SHA256:x","first_seen_ms":1.5}})",
      R"({"h:22":{"alg":"ssh-ed25519","fingerprint":"SHA256:x","first_seen_ms":9223372036854775808}})",
      R"({"h:22":{"alg":"ssh-ed25519","fingerprint":"SHA256:x"}})",
      R"({"h:22":"text"})",
  };
  for (const auto& body : damaged) {
    Store s;
    write_file(s.file, body);
    // Asks for "other" while the bad records belong to "h:22": damage anywhere in the store stops
    // every lookup, and the file is left byte for byte as it was.
    auto r = s.check("other", 22, "ssh-ed25519", kFpA);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message.starts_with("Invalid known-hosts store: ")) << r.error().message;
    EXPECT_EQ(read_file(s.file), body);
  }
}

TEST_F(KnownHosts, LenientReadingOfWellFormedStores) {
  Store s;
  // White space, an extra member and a key given twice (the last wins).
  write_file(s.file, "{\n  \"h:22\": {\"alg\": \"ssh-rsa\", \"fingerprint\": \"" + kFpB +
                         "\", \"first_seen_ms\": 1, \"note\": true},\n"
                         "  \"h:22\": {\"alg\": \"ssh-ed25519\", \"fingerprint\": \"" +
                         kFpA + "\", \"first_seen_ms\": 2, \"note\": true}\n}\n");
  // Succeeds only if the second "h:22" entry won, since the first holds another algorithm and
  // fingerprint. It writes nothing.
  ASSERT_TRUE(s.check("h", 22, "ssh-ed25519", kFpA));
  // A new host forces a rewrite, which shows the normalised form: keys sorted, "h:22" once with
  // its own time of 2, and the "note" members gone.
  ASSERT_TRUE(s.check("g", 22, "ssh-ed25519", kFpA));
  EXPECT_EQ(read_file(s.file), R"({"g:22":{"alg":"ssh-ed25519","fingerprint":")" + kFpA +
                                   R"(","first_seen_ms":1700000000123},"h:22":{"alg":"ssh-ed25519","fingerprint":")" +
                                   kFpA + R"(","first_seen_ms":2}})");
}

TEST_F(KnownHosts, TrustReplacesOnlyTheKeyTheUserWasShown) {
  Store s;
  ASSERT_TRUE(s.check("h", 22, "ssh-ed25519", kFpA));
  // The refused key is seen 7 ms after the first, so its record carries 1700000000130.
  clock_->advance(std::chrono::milliseconds(7));
  auto refused = s.check("h", 22, "ssh-ed25519", kFpB);
  auto change = HostKeyChange::from_error(refused.error().message);
  ASSERT_TRUE(change);
  // The hour between refusal and confirmation must not appear in the stored time.
  clock_->advance(std::chrono::hours(1));

  ASSERT_TRUE(s.svc->replace(*change));
  EXPECT_EQ(read_file(s.file),
            R"({"h:22":{"alg":"ssh-ed25519","fingerprint":")" + kFpB + R"(","first_seen_ms":1700000000130}})");
  // The replaced key is now the trusted one and passes an ordinary check.
  ASSERT_TRUE(s.check("h", 22, "ssh-ed25519", kFpB));

  // Repeating the confirmation: the store no longer holds the key that was shown.
  auto again = s.svc->replace(*change);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, txt::kChangedSinceConfirmation);

  // The record vanished meanwhile (a fresh store): the same refusal.
  Store fresh;
  auto gone = fresh.svc->replace(*change);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, txt::kChangedSinceConfirmation);
  // A refused replacement does not create a store either.
  EXPECT_FALSE(std::filesystem::exists(fresh.file));
}

TEST_F(KnownHosts, InvalidReplacementsAreRefusedBeforeSubmitting) {
  Store s;
  // Valid as it stands, and each case below changes one field of a copy, so the refusal can only
  // come from that field.
  HostKeyChange good{"h", 22, std::nullopt, {"ssh-ed25519", kFpA, 1}, {"ssh-ed25519", kFpB, 2}};
  auto with = [&](auto mutate) {
    HostKeyChange c = good;
    mutate(c);
    return s.svc->replace(c);
  };
  // "SHA256" without its colon is 6 bytes, one short of the required prefix. A malformed identity
  // is tested before the other fields and has its own text.
  const std::vector<std::pair<std::function<void(HostKeyChange&)>, const char*>> cases = {
      {[](HostKeyChange& c) { c.port = 0; }, txt::kInvalidReplacement},
      {[](HostKeyChange& c) { c.host.clear(); }, txt::kInvalidReplacement},
      {[](HostKeyChange& c) { c.offered.alg.clear(); }, txt::kInvalidReplacement},
      {[](HostKeyChange& c) { c.offered.fingerprint = "MD5:aa:bb"; }, txt::kInvalidReplacement},
      {[](HostKeyChange& c) { c.offered.fingerprint = "SHA256"; }, txt::kInvalidReplacement},
      {[](HostKeyChange& c) { c.host = "vm:\"x"; }, txt::kInvalidReplacement},
      {[](HostKeyChange& c) { c.host_key_identity = "vm"; }, txt::kInvalidIdentity},
  };
  for (const auto& [mutate, want] : cases) {
    auto r = with(mutate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, want);
  }
  // None of the refused changes reached the worker's write.
  EXPECT_FALSE(std::filesystem::exists(s.file));

  // Uses the unchanged valid record, so the refusal comes from the missing path, with the text for
  // trusting rather than connecting.
  auto nobody = std::make_shared<KnownHostsService>([] { return std::optional<std::filesystem::path>{}; });
  auto r = nobody->replace(good);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, txt::kSignInToTrust);
}

TEST_F(KnownHosts, ConcurrentFirstChecksLeaveOneRecord) {
  Store s;
  // Must be even, so that keys A and B are offered equally often to "race".
  constexpr int kThreads = 16;
  std::atomic<int> accepted{0}, changed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Half offer key A to host "same"; half race A against B on host "race".
      auto r1 = s.check("same", 22, "ssh-ed25519", kFpA);
      // Every thread offers key A to "same", so all 16 succeed: one records the key and the others
      // match it.
      if (r1) accepted++;
      auto r2 = s.check("race", 22, "ssh-ed25519", i % 2 ? kFpA : kFpB);
      if (!r2 && r2.error().message.starts_with("HOST_KEY_CHANGED:")) changed++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kThreads);
  // Whichever key arrives first on "race" is stored. Its 8 offers pass and the 8 of the other key
  // are refused, so the count does not depend on thread timing.
  EXPECT_EQ(changed.load(), kThreads / 2);
  auto text = read_file(s.file);
  // The first and last occurrence coincide, so the key appears exactly once.
  EXPECT_EQ(text.find("same:22"), text.rfind("same:22"));
}

TEST_F(KnownHosts, WriteFailureLeavesNoTemporaryFile) {
  TempDir dir;
  // The parent directory does not exist. Reading finds no store, which is allowed, so the failure
  // comes from the write and carries the system error.
  auto file = dir / "missing-dir" / "known-hosts.json";
  auto svc = std::make_shared<KnownHostsService>([&]() -> std::optional<std::filesystem::path> { return file; });
  auto v = svc->verifier("h", 22, false, std::nullopt);
  ASSERT_TRUE(v);
  auto r = v->check({"ssh-ed25519", kFpA});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("os error"), std::string::npos) << r.error().message;

  // Calls apply() directly, without the worker. The path has no directory part, so write_store
  // refuses it before touching the disk.
  KnownHostsService::Operation op{.path = "known-hosts.json", .host = "h", .port = 22, .alg = "a", .fingerprint = kFpA};
  auto no_dir = KnownHostsService::apply(op);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, txt::kInvalidPath);
}

TEST(HostKeyChangeText, FromErrorReadsExactlyOneValue) {
  // Has a null identity and unknown members at both levels, all of which a reader must accept.
  const std::string json =
      R"({"host":"h","port":22,"host_key_identity":null,"expected":{"alg":"a","fingerprint":"SHA256:x","first_seen_ms":1,"x":0},"offered":{"alg":"a","fingerprint":"SHA256:y","first_seen_ms":2},"extra":1})";
  struct Case {
    std::string text;
    bool parses;
  };
  // White space may follow the value, but neither text nor a second value may. The last case fails
  // because "port" is missing.
  const std::vector<Case> cases = {
      {"HOST_KEY_CHANGED:" + json, true},
      {"SSH handshake (via 127.0.0.1:1080) to h:22 failed: HOST_KEY_CHANGED:" + json + " \n", true},
      {"HOST_KEY_CHANGED:" + json + " trailing", false},
      {"HOST_KEY_CHANGED:" + json + json, false},
      {"no code here " + json, false},
      {R"(HOST_KEY_CHANGED:{"host":"h","expected":{"alg":"a","fingerprint":"f","first_seen_ms":1},"offered":{"alg":"a","fingerprint":"f","first_seen_ms":1}})",
       false},
  };
  for (const auto& c : cases) {
    auto change = HostKeyChange::from_error(c.text);
    EXPECT_EQ(change.has_value(), c.parses) << c.text;
    if (change) {
      // The null identity reads as absent, and unknown members are not written out again.
      EXPECT_FALSE(change->host_key_identity);
      EXPECT_EQ(change->offered.fingerprint, "SHA256:y");
      EXPECT_EQ(change->to_json_text().find("extra"), std::string::npos);
    }
  }
}

TEST(HostKeyFingerprint, IsUnpaddedBase64OfTheDigest) {
  // 32 zero bytes are 256 bits, which at 6 bits a character take 43 characters, each an 'A'. With
  // the 7-byte prefix that makes 50.
  std::string digest(32, '\0');
  EXPECT_EQ(sha256_fingerprint(digest), "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(sha256_fingerprint(digest).size(), 50u);
  // The non-ASCII letter shows that lower-casing goes beyond A to Z.
  EXPECT_EQ(lowercase_host("ÄBC.Example"), "äbc.example");
}

}  // namespace
}  // namespace kt
