/*
 * Runs prepare_runtime against real archives written to temporary directories, then checks the
 * resulting tree, the log lines and the error texts. A shared fixture supplies one directory for
 * the archive and one for the unpacked tree. Most tests rewrite the archive and prepare again on
 * the same data directory, so the order of steps matters: a later run depends on the tree and
 * stamp the earlier one left. The log is cleared where a line from an earlier run could satisfy a
 * later check.
 */
#include "app/services/agent/agent_runtime.hpp"

#include <sys/stat.h>

#include <set>

#include "testing/support/agent_fixture.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::agent {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using T = ArchiveEntry::Type;

// GoogleTest builds a new fixture for each test, so directories and captured logs never carry over
// from one test to the next.
struct Runtime : ::testing::Test {
  testing::TempDir res{"kt-res"};
  testing::TempDir data{"kt-appdata"};
  testing::LogCapture logs;
  // Leaves dev_source_dir and exe_dir empty, so a preparation can only use the packaged archive
  // unless the test sets them itself.
  RuntimeLocation where() const {
    RuntimeLocation w;
    w.resource_dir = [p = res.path()]() -> Result<fs::path> { return p; };
    w.app_data_dir = [p = data.path()]() -> Result<fs::path> { return p; };
    return w;
  }
  fs::path archive() const { return res / "bundled-resources.tar.gz"; }
  fs::path root() const { return data / "bundled-resources"; }
  // lstat reports on a link itself instead of its target, and the 07777 mask keeps the set-id and
  // sticky bits that a 0777 mask would hide.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(Runtime, UnpacksOnceStampsTheVersionAndReusesTheTree) {
  testing::write_runtime_archive(archive(), "1.4.2");
  auto r = prepare_runtime(where());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->binary, root() / "node_modules/@kestrune/kescode-linux-x64/bin/kescode");
  ASSERT_TRUE(r->kvt);
  EXPECT_EQ(*r->kvt, root() / "bin/kvt");
  EXPECT_EQ(mode_of(r->binary), 0755u);  // packed as 0644
  EXPECT_EQ(mode_of(*r->kvt), 0755u);
  EXPECT_EQ(testing::read_text(root() / ".version"), "1.4.2");
  EXPECT_TRUE(logs.contains("INFO [OpencodeRuntime] extraction required on_disk:None shipped:Some(\"1.4.2\")"));
  EXPECT_TRUE(logs.contains("INFO [OpencodeRuntime] extracting tarball src:" + archive().string() +
                            " dst:" + data.path().string()));

  // A stamp with a line end still matches; the tree (with a file of our own) stays.
  testing::write_file(root() / ".version", "1.4.2\n");
  // The archive holds no such file, so its presence after a run proves the tree was reused and not
  // unpacked again with equal contents.
  testing::write_file(root() / "marker", "kept");
  logs.clear();
  ASSERT_TRUE(prepare_runtime(where()));
  EXPECT_TRUE(logs.contains("INFO [OpencodeRuntime] reusing extracted runtime version:Some(\"1.4.2\")"));
  EXPECT_TRUE(fs::exists(root() / "marker"));

  // A new archive replaces the tree whole.
  testing::write_runtime_archive(archive(), "1.5.0", std::nullopt);
  // This archive was written without the kvt program, so a bin/kvt left over from the 1.4.2 tree
  // would show up as a value in again->kvt.
  auto again = prepare_runtime(where());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->kvt);
  EXPECT_FALSE(fs::exists(root() / "marker"));
  EXPECT_EQ(testing::read_text(root() / ".version"), "1.5.0");
}

TEST_F(Runtime, AnUnreadableVersionUnpacksEveryTimeWithoutAStamp) {
  // The cases are a version that is a number, a manifest that does not parse, and a manifest four
  // path components deep where only two are accepted.
  const std::vector<std::vector<ArchiveEntry>> manifests = {
      {{"bundled-resources/package.json", T::File, R"({"version":7})"}},
      {{"bundled-resources/package.json", T::File, "{not json"}},
      // Only the first two-component manifest counts, and a deeper one never does.
      {{"bundled-resources/node_modules/x/package.json", T::File, R"({"version":"9"})"}},
  };
  for (const auto& manifest : manifests) {
    auto entries = manifest;
    entries.push_back({"bundled-resources/node_modules/@kestrune/kescode-linux-x64/bin/kescode", T::File, "x", 0700});
    testing::write_archive(archive(), entries, false);
    EXPECT_FALSE(peek_tarball_version(archive())) << manifest[0].data;
    // The planted stamp makes the later absence check meaningful: it can only vanish if the old
    // tree was replaced and no new stamp was written.
    testing::write_file(root() / ".version", "stale");
    logs.clear();
    auto r = prepare_runtime(where());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(mode_of(r->binary), 0700u);  // an execute bit is there: left alone
    EXPECT_FALSE(fs::exists(root() / ".version"));
    EXPECT_TRUE(
        logs.contains("WARN [OpencodeRuntime] skipping .version stamp because tarball version could not be peeked"));
  }
}

// The three archives fail at successive stages: no file at all, no bundled-resources root, then a
// root without the agent program. The last expected text names linux-x86_64, so it holds only on
// that platform.
TEST_F(Runtime, FailuresReadAsTheInterfaceShowsThem) {
  auto missing = prepare_runtime(where());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "bundled-resources tarball not found at " + archive().string());

  testing::write_archive(archive(), {{"elsewhere/package.json", T::File, R"({"version":"1"})"}}, false);
  auto no_root = prepare_runtime(where());
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().message(), "io error: tarball did not contain bundled-resources/ root");

  testing::write_archive(archive(), {{"bundled-resources/package.json", T::File, R"({"version":"1"})"}}, false);
  auto no_binary = prepare_runtime(where());
  ASSERT_FALSE(no_binary);
  EXPECT_EQ(no_binary.error().message(), "bundled-resources extracted but kescode binary missing for linux-x86_64");
}

TEST_F(Runtime, HostileEntriesNeverLeaveTheTargetAndLoseTheirSetIdBits) {
  testing::TempDir outside{"kt-outside"};
  const std::string out = outside.path().string();
  // The link targets "../../.." and ".." climb out of the runtime folder and "abs" names an
  // outside directory, while "inner" stays within the tree and must survive. "abs/through" comes
  // after "abs", so it would land outside if that link had been created.
  testing::write_archive(
      archive(),
      {
          {"bundled-resources/package.json", T::File, R"({"version":"2"})"},
          {"bundled-resources/node_modules/@kestrune/kescode-linux-x64/bin/kescode", T::File, "x", 06755},
          {"bundled-resources/../../escaped", T::File, "no"},
          {out + "/absolute", T::File, "no"},
          {"bundled-resources/up", T::Symlink, "../../.."},
          {"bundled-resources/abs", T::Symlink, out},
          {"bundled-resources/self", T::Symlink, ".."},
          {"bundled-resources/abs/through", T::File, "no"},
          {"bundled-resources/inner", T::Symlink, "node_modules/@kestrune"},
          {"bundled-resources/hard", T::Hardlink, "../../etc/passwd"},
          {"bundled-resources/sticky-dir", T::Dir, "", 01777},
      },
      false);
  auto r = prepare_runtime(where());
  ASSERT_TRUE(r) << r.error().message();
  // Packed as 06755; masking with 0777 drops the set-user and set-group bits and leaves 0755.
  EXPECT_EQ(mode_of(r->binary), 0755u);
  EXPECT_EQ(mode_of(root() / "sticky-dir") & 07000, 0u);
  EXPECT_TRUE(fs::is_symlink(root() / "inner"));
  // symlink_status looks at the link itself. A plain exists would follow it and report a dangling
  // link as absent, hiding one that was wrongly created.
  for (const char* gone : {"up", "self", "hard"}) EXPECT_FALSE(fs::exists(fs::symlink_status(root() / gone))) << gone;
  // Only a link is ruled out here, since "abs/through" may bring about an ordinary directory of
  // this name.
  EXPECT_FALSE(fs::is_symlink(root() / "abs"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // From the runtime folder, "../../escaped" resolves to the parent of the data directory, so that
  // is where a stray file would appear.
  EXPECT_FALSE(fs::exists(data.path().parent_path() / "escaped"));
}

// The data directory holds the user's other files: the unpack touches only its own folder,
// and one that fails part-way leaves the previous runtime in place.
TEST_F(Runtime, UnpackWritesOnlyTheRuntimeFolderAndSwapsItInWhole) {
  testing::write_file(data / "settings.json", "user settings");
  testing::write_runtime_archive(archive(), "1.0.0");
  ASSERT_TRUE(prepare_runtime(where()));
  // The one-mebibyte entry comes last, so a shortened archive breaks off after the manifest and
  // the agent program have already been read.
  auto entries = std::vector<ArchiveEntry>{
      {"bundled-resources/package.json", T::File, R"({"version":"2.0.0"})"},
      {"settings.json", T::File, "replaced"},
      {"other/file", T::File, "no"},
      {"bundled-resources/node_modules/@kestrune/kescode-linux-x64/bin/kescode", T::File, "x", 0755},
      {"bundled-resources/big", T::File, std::string(1 << 20, 'z')},
  };
  testing::write_archive(archive(), entries, false);
  ASSERT_TRUE(prepare_runtime(where()));
  EXPECT_EQ(testing::read_text(data / "settings.json"), "user settings");
  EXPECT_FALSE(fs::exists(data / "other"));
  EXPECT_EQ(testing::read_text(root() / ".version"), "2.0.0");

  // Cut short inside the last entry: the unpack fails, the 2.0.0 tree stays as it was.
  entries[0].data = R"({"version":"3.0.0"})";
  // The version must differ from the 2.0.0 stamp: with an equal one the existing tree could simply
  // be reused and the damaged archive never unpacked.
  testing::write_archive(archive(), entries, false);
  fs::resize_file(archive(), fs::file_size(archive()) / 2);
  auto r = prepare_runtime(where());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("io error: ")) << r.error().message();
  EXPECT_EQ(testing::read_text(root() / ".version"), "2.0.0");
  EXPECT_TRUE(fs::exists(root() / "node_modules/@kestrune/kescode-linux-x64/bin/kescode"));
  // Comparing the full listing also catches a partial or temporary directory left behind by the
  // failed unpack.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(data.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"bundled-resources", "settings.json"}));
}

TEST_F(Runtime, ADevelopmentTreeIsUsedInPlaceUnlessItLacksTheAgent) {
  testing::TempDir src{"kt-src"};
  const fs::path dev = src / "resources/bundled-resources";
  // The tree exists but has no agent program, which is the case that must warn and fall back to
  // the archive.
  fs::create_directories(dev / "node_modules");
  testing::write_runtime_archive(archive(), "3");
  auto w = where();
  // The development tree is found next to this directory, under ../resources/bundled-resources,
  // not inside it.
  w.dev_source_dir = src / "app";
  auto fell = prepare_runtime(w);
  ASSERT_TRUE(fell);
  // Five steps up from the program pass bin, the package, its scope and node_modules, and end at
  // the runtime root.
  EXPECT_EQ(fell->binary.parent_path().parent_path().parent_path().parent_path().parent_path(), root());
  EXPECT_TRUE(
      logs.contains("WARN [OpencodeRuntime] dev source present but missing @kestrune/kescode-linux-x64 — "
                    "falling through to packaged tarball"));

  testing::write_file(dev / "node_modules/@kestrune/kescode-linux-x64/bin/kescode", "x");
  // The tree unpacked a moment ago is still in the data directory, so this also shows that a
  // complete development tree is preferred over an extracted one.
  auto used = prepare_runtime(w);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->binary, dev / "node_modules/@kestrune/kescode-linux-x64/bin/kescode");
  EXPECT_FALSE(used->kvt);
  EXPECT_FALSE(fs::exists(dev / ".version"));
  EXPECT_TRUE(logs.contains("INFO [OpencodeRuntime] using dev source root:" + dev.string()));
}

}  // namespace
}  // namespace kt::agent
