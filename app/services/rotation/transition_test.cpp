// The rotation marker on disk: its mode and atomic replacement, which password opens which
// sealed copy, the legacy fallback for the old side, and what the "old" copy may hold.
#include "app/services/rotation/transition.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "app/services/vault/vault_service.hpp"
#include "testing/support/fault_injection.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::rotation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These two passwords run through all the tests. The new one is also the remembered password in
// sample(), so finding its text in a marker file would mean the full record had been written
// unsealed.
constexpr const char* kOldPw = "old password for the vault";
constexpr const char* kNewPw = "new password for the vault";

// The two sides of one password change, each with its key and the metadata that belongs to it.
struct Generations {
  Generation old_gen;
  Generation new_gen;
};

// Minted on first use and kept for the whole run, so a key or vault id read back from a marker can
// be compared with the very one sample() put in.
const Generations& gens() {
  static const Generations g{*vault_crypto_v2::mint_generation(kOldPw), *vault_crypto_v2::mint_generation(kNewPw)};
  return g;
}

// A record as the device that starts the change would hold it: request id and secret set, no
// rotation id yet, committing false. Tests vary it from here; clearing request_id and secret, for
// example, turns it into a follower's record.
Transition sample() {
  Transition t;
  t.account = "u-100";
  t.old_key = gens().old_gen.key;
  t.new_key = gens().new_gen.key;
  t.old_meta = gens().old_gen.meta;
  t.meta = gens().new_gen.meta;
  t.old_vault_id = gens().old_gen.meta.vault_id;
  t.request_id = "0123456789abcdef0123456789abcdef";
  t.secret = "approval-secret-approval-secret-approval-se";
  t.remembered_password = kNewPw;
  return t;
}

// Sorted because directory iteration has no defined order, and reduced to file names so that the
// temporary directory's own path does not matter.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TransitionMarker, WrittenPrivatelyAndReplacedWholeWithNoTemporaryLeft) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const std::string path = (dir / "data.db.vault-transition").string();
  auto t = sample();
  ASSERT_TRUE(t.persist(path));
  // The second write differs from the first in two fields, so the load further down can tell that
  // the file was replaced and not merely left in place.
  t.committing = true;
  t.rotation_id = "rot-1";
  auto r = t.persist(path);
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"data.db.vault-transition"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logs.contains("INFO [VaultRotation] Transition persisted committing:false"));
  EXPECT_TRUE(logs.contains("INFO [VaultRotation] Transition persisted committing:true"));

  // One compact line, members in order; the metadata copies are readable, the rest sealed.
  auto text = testing::read_file(path);
  // The remembered password contains spaces, so this holds only while that password stays inside a
  // sealed copy.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  auto v = json::parse(text);
  // Order is checked on the raw text, because nlohmann::json sorts object members when it parses
  // and would hide the order in the file.
  EXPECT_EQ(text.substr(0, 7), "{\"old\":");
  EXPECT_LT(text.find("\"new\":"), text.find("\"old_meta\":"));
  EXPECT_LT(text.find("\"old_meta\":"), text.find("\"new_meta\":"));
  EXPECT_EQ(v["new_meta"]["vault_id"], gens().new_gen.meta.vault_id);
  EXPECT_EQ(text.find(t.secret), std::string::npos);
  EXPECT_EQ(text.find(kNewPw), std::string::npos);

  auto back = Transition::load_with_password(path, kNewPw);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(*back);
  EXPECT_TRUE((*back)->committing);
  EXPECT_EQ((*back)->rotation_id, "rot-1");
  EXPECT_EQ((*back)->remembered_password, kNewPw);
  EXPECT_TRUE((*back)->new_key == gens().new_gen.key);
  // The old key travels in the copy sealed under the new key, so the new password alone gives back
  // both keys needed to finish the change.
  EXPECT_TRUE((*back)->old_key == gens().old_gen.key);
}

TEST(TransitionMarker, AProcessEndedOrFailedAtAnyStepLeavesTheOldMarkerOrTheNew) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const std::string path = (dir / "data.db.vault-transition").string();
  auto before = sample();
  auto after = sample();
  after.committing = true;
  after.rotation_id = "rot-2";
  // Tells which record is on disk: false for before, true for after. A missing or unopenable
  // marker fails the expectation first, so it cannot pass unnoticed as the old record.
  auto committing_now = [&] {
    auto back = Transition::load_with_password(path, kNewPw);
    EXPECT_TRUE(back && *back) << (back ? "no marker" : back.error().message);
    return back && *back && (*back)->committing;
  };
  // Lists the file steps of one persist, so the loop can hit each by number and the place of the
  // rename is looked up, not fixed in the test.
  const auto names = testing::file_steps([&] { (void)after.persist(path); });
  const std::size_t steps = names.size(), renamed = testing::rename_step(names);
  // A floor on the count: with an empty list the loop would run zero times and the test would pass
  // without checking anything.
  ASSERT_GE(steps, 5u);
  for (std::size_t at = 1; at <= steps; ++at) {
    // Puts the old record back, since the previous round may have left the new one in place.
    ASSERT_TRUE(before.persist(path));
    // After a crash either record is acceptable, so the answer is dropped and only the helper's
    // own check counts: the marker must still open.
    ASSERT_TRUE(testing::crash_at(at, [&] { (void)after.persist(path); })) << at;
    (void)committing_now();

    ASSERT_TRUE(before.persist(path));
    testing::FaultInjector inject(at, testing::FaultInjector::Kind::Fail);
    Status r;
    {
      // The injected failure applies inside this block only; the check after it must read the
      // marker with ordinary file operations.
      file_ops::ScopedOps scope(inject);
      r = after.persist(path);
    }
    EXPECT_FALSE(r) << "step " << at << " failed and was reported done";
    // Past the rename only the directory sync is left.
    EXPECT_EQ(committing_now(), at > renamed) << at;
  }
}

TEST(TransitionMarker, EachPasswordOpensOnlyWhatItShould) {
  testing::TempDir dir;
  const std::string path = (dir / "data.db.vault-transition").string();
  auto t = sample();
  ASSERT_TRUE(t.persist(path));

  auto with_new = Transition::load_with_password(path, kNewPw);
  ASSERT_TRUE(with_new && *with_new);
  EXPECT_EQ((*with_new)->request_id, t.request_id);

  auto with_old = Transition::load_with_password(path, kOldPw);
  ASSERT_FALSE(with_old);
  EXPECT_EQ(with_old.error().message, "Enter the new vault password to recover this password change");

  auto rec = OldRecovery::read(path, kOldPw);
  ASSERT_TRUE(rec) << rec.error().message;
  ASSERT_TRUE(*rec);
  EXPECT_EQ((*rec)->request_id, t.request_id);
  EXPECT_EQ((*rec)->secret, t.secret);
  EXPECT_EQ((*rec)->account, "u-100");
  EXPECT_FALSE((*rec)->rotation_id);
  EXPECT_FALSE((*rec)->committing);

  // Success with an empty value, not an error: the new password opens the full record, so there is
  // nothing to cancel from the old side.
  auto rec_new = OldRecovery::read(path, kNewPw);
  ASSERT_TRUE(rec_new);
  EXPECT_FALSE(*rec_new);

  auto third = OldRecovery::read(path, "a third password");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "Invalid password");

  // The "old" copy holds six members in sorted order and no key or remembered password.
  auto sealed = SealedTransition::read(path);
  ASSERT_TRUE(sealed && *sealed);
  // Opened directly with the seal key instead of through OldRecovery, whose parser ignores unknown
  // members and so would not reveal an extra one.
  auto opened = VaultService::decrypt_with_key_static((*sealed)->old_sealed, gens().old_gen.key.local_seal_key());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "{\"account\":\"u-100\",\"committing\":false,\"old_vault_id\":\"" + t.old_vault_id +
                         "\",\"request_id\":\"0123456789abcdef0123456789abcdef\",\"rotation_id\":null,\"secret\":\"" +
                         t.secret + "\"}");
  auto full = VaultService::decrypt_with_key_static((*sealed)->new_sealed, gens().new_gen.key.local_seal_key());
  ASSERT_TRUE(full);
  EXPECT_NE(full->find("\"rotation_id\":null"), std::string::npos);
  EXPECT_NE(full->find("\"remembered_password\":\"new password for the vault\""), std::string::npos);
}

TEST(TransitionMarker, LegacyOldSideWithoutOldMeta) {
  testing::TempDir dir;
  const std::string path = (dir / "data.db.vault-transition").string();
  auto legacy_key = VaultService::derive_key_static(kOldPw);
  ASSERT_TRUE(legacy_key);
  auto t = sample();
  t.old_key = VaultKey::legacy(*legacy_key);
  // Without old metadata the reader has no parameters for the old generation, so the old password
  // must open its copy through the legacy derivation.
  t.old_meta.reset();
  t.old_vault_id.clear();
  ASSERT_TRUE(t.persist(path));
  EXPECT_EQ(json::parse(testing::read_file(path))["old_meta"], nullptr);

  auto rec = OldRecovery::read(path, kOldPw);
  ASSERT_TRUE(rec) << rec.error().message;
  ASSERT_TRUE(*rec);
  EXPECT_EQ((*rec)->request_id, t.request_id);
  auto full = Transition::load_with_password(path, kNewPw);
  ASSERT_TRUE(full && *full);
  EXPECT_TRUE((*full)->old_key.is_legacy());
}

TEST(TransitionMarker, AbsentMarkerBadPathAndExtraMembers) {
  testing::TempDir dir;
  const std::string path = (dir / "data.db.vault-transition").string();
  auto none = Transition::load_with_password(path, kNewPw);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto none_old = OldRecovery::read(path, kOldPw);
  ASSERT_TRUE(none_old);
  EXPECT_FALSE(*none_old);
  auto none_rec = recover_with_new_password(path, kNewPw);
  ASSERT_TRUE(none_rec);
  EXPECT_FALSE(*none_rec);

  // A bare file name has no directory part, and persist must refuse it with the path error.
  auto bad = sample().persist("data.db.vault-transition");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid transition path");

  // Members the records do not define are ignored.
  auto doc = json::parse(sample().to_json_text());
  doc["future"] = json::array({1, 2});
  doc["rotation_id"] = nullptr;
  auto parsed = Transition::parse(doc.dump());
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_FALSE(parsed->rotation_id);
  // Covers both directions at once: old_vault_id and z have no field in OldRecovery and are
  // skipped, while the absent account becomes an empty optional.
  auto rec = OldRecovery::parse(R"({"request_id":"r","secret":"s","committing":true,"old_vault_id":"x","z":[]})");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->committing);
  EXPECT_FALSE(rec->account);
  auto missing = SealedTransition::parse(R"({"old":"a"})");
  EXPECT_FALSE(missing);
}

TEST(TransitionMarker, FollowerRecordNeedsThePasswordOfItsNewGeneration) {
  testing::TempDir dir;
  const std::string path = (dir / "data.db.vault-transition").string();
  auto t = sample();
  // An empty request id marks the record as a follower's, which takes the stricter path: the
  // password must also open the generation described by the record's meta.
  t.request_id.clear();
  t.secret.clear();
  t.committing = true;
  ASSERT_TRUE(t.persist(path));
  auto r = recover_with_new_password(path, kNewPw);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->request_id.empty());
}

}  // namespace
}  // namespace kt::rotation
