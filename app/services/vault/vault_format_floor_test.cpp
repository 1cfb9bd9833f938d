/*
 * Runs the floor check against real files in temporary directories. The cases follow a floor from
 * missing to raised, then refusal at 2, strict parsing, and failed writes. Most go through
 * accept() and then look at the file itself, since a wrong write matters as much as a wrong
 * result. The rename failure is injected by calling raise_to_2() directly.
 */
#include "app/services/vault/vault_format_floor.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

namespace floor = vault_format_floor;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

VaultMeta meta(std::uint32_t format, std::uint32_t verifier_v) {
  // The initializer takes verifier_v before format, the reverse of this helper's parameters.
  return VaultMeta{"vid", "", verifier_v, format, {}, {}};
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so sorting makes the comparison stable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VaultFormatFloor, MissingFileIsOneAndFormatTwoRaisesIt) {
  TempDir dir;
  const auto path = dir / "data.db.vault-floor";
  EXPECT_EQ(*floor::read(path), 1u);
  ASSERT_TRUE(floor::accept(path, meta(1, 1)));
  // Accepting format 1 at floor 1 writes nothing, so the file stays missing.
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(floor::accept(path, meta(1, 2)));  // verifier_v 2 counts as format 2
  EXPECT_EQ(read_file(path), "2");
  // The temporary is created with mode 0600 and rename keeps that mode.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.db.vault-floor"});
}

TEST(VaultFormatFloor, FloorTwoRefusesLegacyAndKeepsTheFile) {
  TempDir dir;
  const auto path = dir / "data.db.vault-floor";
  write_file(path, "2");
  testing::LogCapture log;
  // Both zeros are offered as 1, so the second case is refused like the first and logs the same
  // got:1.
  for (auto m : {meta(1, 1), meta(0, 0)}) {
    auto r = floor::accept(path, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, floor::kCodeDowngradeRejected);
    EXPECT_EQ(r.error().message, "The server offered an older vault format; refusing to downgrade");
  }
  EXPECT_TRUE(log.contains("WARN [Vault] vault meta downgrade rejected floor:2 got:1 vault_id:vid"));
  EXPECT_EQ(log.count("downgrade rejected"), 2u);
  // Format 3 passes a floor of 2, yet the floor does not follow it up to 3.
  EXPECT_TRUE(floor::accept(path, meta(3, 3)));
  EXPECT_TRUE(floor::accept(path, meta(2, 2)));
  EXPECT_EQ(read_file(path), "2");
}

TEST(VaultFormatFloor, FileContentsAreReadStrictly) {
  TempDir dir;
  const auto path = dir / "f";
  // An empty optional marks content that read() must refuse. Whitespace around the digit is
  // trimmed, but "12" and "2x" match neither accepted value.
  struct Case {
    const char* content;
    std::optional<std::uint32_t> floor;
  } cases[] = {{"2", 2},  {"2\n", 2}, {"  2 \t", 2}, {"1", 1},   {"\n1\n", 1}, {"", {}},
               {"0", {}}, {"3", {}},  {"12", {}},    {"2x", {}}, {"\xff", {}}};
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto r = floor::read(path);
    if (c.floor) {
      ASSERT_TRUE(r) << c.content;
      EXPECT_EQ(*r, *c.floor);
    } else {
      ASSERT_FALSE(r) << c.content;
    }
  }
  write_file(path, "3");
  EXPECT_EQ(floor::read(path).error().message, "Invalid vault format floor");
  // The bad floor stops accept() before the comparison, so even format 2 metadata does not
  // overwrite the "3".
  auto r = floor::accept(path, meta(2, 2));
  EXPECT_EQ(r.error().message, "Database error: Invalid vault format floor");
  EXPECT_EQ(r.error().code, floor::kCodeServerError);
  EXPECT_EQ(read_file(path), "3");
  // Unreadable: a directory in the file's place.
  std::filesystem::create_directories(dir / "d");
  EXPECT_TRUE(floor::accept(dir / "d", meta(2, 2)).error().message.starts_with("Database error: Is a directory"));
}

TEST(VaultFormatFloor, FailedWritesLeaveTheOldFileAndNoTemporary) {
  TempDir dir;
  const auto path = dir / "data.db.vault-floor";
  write_file(path, "1");
  auto r = floor::detail::raise_to_2(path, [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Database error: failed to persist temporary file: ")) << r.error().message;
  EXPECT_EQ(read_file(path), "1");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.db.vault-floor"});

  // A bare file name has an empty parent path. Reading it yields 1 because the file is missing,
  // and the raise is what then fails.
  EXPECT_EQ(floor::accept("no-directory.vault-floor", meta(2, 2)).error().message,
            "Database error: Invalid floor path");
  EXPECT_FALSE(std::filesystem::exists("no-directory.vault-floor"));
}

}  // namespace
}  // namespace kt
