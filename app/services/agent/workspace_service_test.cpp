#include "app/services/agent/workspace_service.hpp"

#include <sys/stat.h>

#include <ctime>
#include <random>

#include "app/services/database/database.hpp"
#include "testing/support/agent_fixture.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/file_size_limit.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/small_disk.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;

struct Workspaces : ::testing::Test {
  dbtest::DbDir dbdir;
  std::shared_ptr<DatabaseService> db = dbtest::open_db(dbdir / "data.db");
  testing::TempDir home{"kt-home"};
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  OpencodeWorkspaceService svc{db};
  testing::LogCapture logs;
};

TEST_F(Workspaces, EnsureDefaultCreatesOnceThenReturnsTheMostRecentlyUsed) {
  auto first = svc.ensure_default_workspace();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->label, "Default");
  EXPECT_EQ(first->path, (home / "KesTerminal/default").string());
  EXPECT_TRUE(first->id.starts_with("workspace-"));
  EXPECT_EQ(first->id.size(), 10u + 36u);
  EXPECT_TRUE(fs::is_directory(first->path));
  EXPECT_FALSE(first->last_used_at);
  EXPECT_EQ(svc.ensure_default_workspace()->id, first->id);

  // Times are milliseconds: each step waits for the clock to move, or two rows could tie.
  const auto tick = [] {
    for (const auto t = now_ms(); now_ms() == t;) {
    }
  };
  auto other = svc.create("Other", (home / "proj/deep").string());
  ASSERT_TRUE(other);
  EXPECT_TRUE(fs::is_directory(home / "proj/deep"));
  tick();
  ASSERT_TRUE(svc.touch(other->id));
  EXPECT_EQ(svc.ensure_default_workspace()->id, other->id);
  tick();
  ASSERT_TRUE(svc.touch(first->id));
  EXPECT_EQ(svc.ensure_default_workspace()->id, first->id);
  EXPECT_EQ(svc.register_or_get(first->path, "Renamed?")->label, "Default");
}

TEST_F(Workspaces, RegistryRulesAndTheirTexts) {
  const std::string p = (home / "a").string();
  ASSERT_TRUE(svc.create("A", p));
  auto dup = svc.create("again", p);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "workspace path already registered: " + p);
  EXPECT_TRUE(svc.create("slash", p + "/"));  // paths compare as text

  EXPECT_EQ(svc.rename("nope", "x").error().message(), "workspace not found: nope");
  EXPECT_EQ(svc.remove("nope", true).error().message(), "workspace not found: nope");
  EXPECT_TRUE(svc.touch("nope"));
  testing::write_file(home / "file", "x");
  auto on_file = svc.create("f", (home / "file").string());
  ASSERT_FALSE(on_file);
  EXPECT_TRUE(on_file.error().message().starts_with("io: ")) << on_file.error().message();
  EXPECT_EQ(db->list_opencode_workspaces()->size(), 2u);
}

// A create that fails takes back the folders it made and nothing else. On a full disk the folders
// are made (a tmpfs folder takes no blocks) and the row is not; out of inodes the folders stop
// part way.
TEST_F(Workspaces, ACreateThatFailsLeavesNoFolderItMadeAndKeepsTheOnesThatWereThere) {
  {
    testing::SmallDisk disk{"size=8m"};
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs of its own needs root";
    auto full_db = dbtest::open_db(disk / "data.db");
    OpencodeWorkspaceService on_full{full_db};
    testing::write_file(disk / "had/keep", "x");
    // An empty log, so that the row must grow a file.
    ASSERT_TRUE(dbtest::exec(*full_db, "PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_GT(disk.fill(), 0u);
    for (const char* path : {"had/projects/new", "had"}) {
      auto r = on_full.create("full", (disk / path).string());
      ASSERT_FALSE(r) << path;
      EXPECT_TRUE(r.error().message().starts_with("db: ")) << r.error().message();
    }
    EXPECT_FALSE(fs::exists(disk / "had/projects"));
    EXPECT_EQ(testing::read_text(disk / "had/keep"), "x");
  }
  testing::SmallDisk disk{"size=1m,nr_inodes=32"};
  fs::create_directories(disk / "had");
  // Every inode taken but one: the first new folder is made, the second is not.
  int n = 0;
  while (std::ofstream(disk / ("i" + std::to_string(n)))) ++n;
  ASSERT_GT(n, 0);
  fs::remove(disk / "i0");
  auto r = svc.create("inodes", (disk / "had/a/b").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io: No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(disk / "had/a"));
  EXPECT_TRUE(fs::is_directory(disk / "had"));
  EXPECT_TRUE(db->list_opencode_workspaces()->empty());
}

TEST_F(Workspaces, DeleteRemovesFilesOnlyWhenAskedAndNeverTheHomeOrThroughLinks) {
  testing::TempDir outside{"kt-outside"};
  testing::write_file(outside / "precious", "x");
  const auto keep = svc.create("keep", (home / "keep").string());
  const auto gone = svc.create("gone", (home / "gone").string());
  fs::create_symlink(outside.path(), home / "link");
  const auto link = svc.create("link", (home / "link").string());
  testing::write_file(home / "gone/sub/f", "x");
  ASSERT_TRUE(svc.remove(keep->id, false));
  EXPECT_TRUE(fs::exists(home / "keep"));
  ASSERT_TRUE(svc.remove(gone->id, true));
  EXPECT_FALSE(fs::exists(home / "gone"));
  ASSERT_TRUE(svc.remove(link->id, true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "link")));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(db->list_opencode_workspaces()->empty());
  EXPECT_TRUE(logs.contains("INFO [OpencodeWorkspace] delete id:" + gone->id + " path:" + (home / "gone").string()));
}

// The user's home sits two levels below the temporary folder, so the folders above it can be
// registered and deleted without touching anything outside the test.
TEST_F(Workspaces, DeleteNeverRemovesTheHomeAFolderAboveItOrARelativePath) {
  const fs::path user = home / "users/ada";
  testing::write_file(user / "notes.txt", "keep me");
  testing::ScopedEnv user_home{"HOME", user.string()};
  fs::create_directories(user / "proj/inner");
  fs::create_symlink(user, home / "ada-link");
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string path;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {user.string(), "refusing to remove the root or home directory"},
      {user.string() + "/", "refusing to remove the root or home directory"},
      {(user / "proj/inner/../..").string(), "refusing to remove the root or home directory"},
      {(home / "users").string(), "refusing to remove the root or home directory"},
      {home.path().string(), "refusing to remove the root or home directory"},
      {(home / "ada-link/").string(), "refusing to remove the root or home directory"},
      {"/", "refusing to remove the root or home directory"},
      {".", "refusing to remove a relative path"},
      {"proj", "refusing to remove a relative path"},
  };
  for (const auto& c : cases) {
    // Stored as an older build or another device may have stored it, without making the folder.
    const OpencodeWorkspace ws{
        "workspace-" + std::to_string(&c - cases.data()), "x", c.path, std::nullopt, 1, std::nullopt};
    ASSERT_TRUE(db->insert_opencode_workspace(ws)) << c.path;
    // Refused, and said so: the workspace stays listed, so the person can see why and decide.
    auto refused = svc.remove(ws.id, true);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().message(), "io: the folder " + c.path + " was not deleted: " + c.reason);
    EXPECT_TRUE(logs.contains("WARN [OpencodeWorkspace] delete id:" + ws.id + " files cleanup failed path:" + c.path +
                              " error:" + c.reason))
        << c.path;
    EXPECT_TRUE(db->get_opencode_workspace(ws.id).value()) << c.path;
    EXPECT_EQ(testing::read_text(user / "notes.txt"), "keep me") << c.path;
    // Forgetting it without its files still works.
    ASSERT_TRUE(svc.remove(ws.id, false)) << c.path;
  }
  EXPECT_TRUE(fs::exists(cwd));
  EXPECT_TRUE(db->list_opencode_workspaces()->empty());
}

// A folder the system cannot look at may still be on the disk: the workspace is not reported
// removed and keeps its row. One that is not there at all is simply forgotten.
TEST_F(Workspaces, DeleteOfAFolderThatCannotBeExaminedIsRefusedAndKeepsTheRow) {
  fs::create_directory_symlink("loop", home / "loop");
  testing::write_file(home / "plain", "x");
  const std::string long_name(300, 'n');
  struct Case {
    fs::path path;
    std::optional<std::string> reason;  // nothing: removed
  };
  const Case cases[] = {
      {home / "loop/ws", "Too many levels of symbolic links (os error 40)"},
      {home / long_name / "ws", "File name too long (os error 36)"},
      {home / "never-made", std::nullopt},
      {home / "plain/ws", std::nullopt},  // below a file: not there either
  };
  for (const auto& c : cases) {
    const OpencodeWorkspace ws{
        "workspace-" + std::to_string(&c - cases), "x", c.path.string(), std::nullopt, 1, std::nullopt};
    ASSERT_TRUE(db->insert_opencode_workspace(ws)) << c.path;
    auto r = svc.remove(ws.id, true);
    if (!c.reason) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_FALSE(db->get_opencode_workspace(ws.id).value()) << c.path;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), "io: the folder " + c.path.string() + " was not deleted: " + *c.reason);
    EXPECT_TRUE(db->get_opencode_workspace(ws.id).value()) << c.path;
    EXPECT_EQ(logs.count("[OpencodeWorkspace] delete id:" + ws.id + " path:"), 0u) << c.path;
  }
  EXPECT_EQ(testing::read_text(home / "plain"), "x");
}

TEST_F(Workspaces, BackupWritesTheTreeWithFixedModesAndTimesAndSkipsLinksAndItself) {
  const fs::path src = home / "ws";
  testing::write_file(src / "a.txt", "alpha");
  testing::write_file(src / "sub/b.txt", std::string(100000, 'b'));
  fs::create_directories(src / "empty");
  fs::create_symlink("/etc/hostname", src / "link");
  const fs::path dest = src / "backup.zip";  // inside the tree it archives
  ASSERT_TRUE(backup_to_zip(src, dest));
  auto items = testing::read_zip(dest);
  std::map<std::string, testing::ZipItem> by_name;
  for (auto& i : items) by_name[i.name] = i;
  std::set<std::string> names;
  for (auto& [n, i] : by_name) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "empty/", "sub/", "sub/b.txt"}));
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  const long dos_epoch = static_cast<long>(std::mktime(&tm));
  for (auto& [n, i] : by_name) {
    EXPECT_EQ(i.mode, n.ends_with("/") ? 040755u : 0100755u) << n;
    EXPECT_EQ(i.mtime, dos_epoch) << n;
  }
  EXPECT_EQ(by_name["sub/b.txt"].data, std::string(100000, 'b'));
  // The subdirectory's entry comes before its contents.
  auto pos = [&](const std::string& n) {
    return std::find_if(items.begin(), items.end(), [&](auto& i) { return i.name == n; }) - items.begin();
  };
  EXPECT_LT(pos("sub/"), pos("sub/b.txt"));
  EXPECT_TRUE(logs.contains("INFO [OpencodeWorkspace] backup src:" + src.string() + " dest:" + dest.string() + " ok"));

  // A second backup over the first replaces it whole and does not archive the old one.
  testing::write_file(src / "c.txt", "gamma");
  ASSERT_TRUE(backup_to_zip(src, dest));
  names.clear();
  for (auto& i : testing::read_zip(dest)) names.insert(i.name);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "c.txt", "empty/", "sub/", "sub/b.txt"}));

  EXPECT_EQ(backup_to_zip(home / "missing", home / "x.zip").error().message(),
            "workspace not found: " + (home / "missing").string());
  EXPECT_EQ(backup_to_zip(src / "a.txt", home / "x.zip").error().message(),
            "workspace path is not a directory: " + (src / "a.txt").string());
  // A folder that cannot be examined is not "not found": the real cause is said.
  fs::create_symlink("loop", home / "loop");
  const std::pair<fs::path, std::string> unexaminable[] = {
      {home / "loop", "io: Too many levels of symbolic links (os error 40)"},
      {home / std::string(300, 'n'), "io: File name too long (os error 36)"},
  };
  for (const auto& [path, text] : unexaminable)
    EXPECT_EQ(backup_to_zip(path, home / "x.zip").error().message(), text) << path;
  EXPECT_EQ(backup_to_zip(src / "a.txt" / "under", home / "x.zip").error().message(),
            "workspace not found: " + (src / "a.txt" / "under").string());
}

TEST_F(Workspaces, AFailedBackupLeavesThePreviousOneAndNoTemporaryFile) {
  const fs::path src = home / "ws";
  testing::write_file(src / "a.txt", "alpha");
  const fs::path dest = home / "backups/ws.zip";
  ASSERT_TRUE(backup_to_zip(src, dest));
  const std::string before = testing::read_text(dest);
  // A sparse file past 4 GiB: entries carry no large-file extension, so the writer refuses it
  // after the walk has begun.
  testing::write_file(src / "z/huge", "");
  fs::resize_file(src / "z/huge", (std::uintmax_t{4} << 30) + 1);
  auto r = backup_to_zip(src, dest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("zip: ")) << r.error().message();
  EXPECT_EQ(testing::read_text(dest), before);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(home / "backups")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ws.zip"});
}

TEST_F(Workspaces, ABackupThatCannotBeWrittenSaysTheSystemsReason) {
  const fs::path src = home / "ws";
  // Bytes that do not compress, so the archive outgrows the limit below.
  std::string noise(256 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& c : noise) c = static_cast<char>(rng());
  testing::write_file(src / "a.bin", noise);
  // A file-size limit fails the archive's writes part-way, the way a full disk does.
  auto r = testing::with_file_size_limit(4096, [&] { return backup_to_zip(src, home / "ws.zip"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(home / "ws.zip"));
}

TEST_F(Workspaces, RestoreSkipsEntriesThatLeaveTheTargetAndNeverWritesThroughLinks) {
  testing::TempDir outside{"kt-outside"};
  const fs::path target = home / "restored";
  testing::write_file(target / "keep.txt", "mine");
  testing::write_file(target / "same.txt", "old");
  fs::create_symlink(outside / "victim", target / "linked.txt");
  fs::create_symlink(outside.path(), target / "linkdir");
  const fs::path zip = home / "in.zip";
  testing::write_archive(zip,
                         {
                             {"same.txt", ArchiveEntry::Type::File, "new"},
                             {"dir/", ArchiveEntry::Type::Dir},
                             {"dir/../dir/inner.txt", ArchiveEntry::Type::File, "inner"},
                             {"../escape.txt", ArchiveEntry::Type::File, "no"},
                             {"/tmp/abs-kt-agent.txt", ArchiveEntry::Type::File, "no"},
                             {"linked.txt", ArchiveEntry::Type::File, "replaced"},
                             {"linkdir/through.txt", ArchiveEntry::Type::File, "no"},
                         },
                         true);
  ASSERT_TRUE(restore_from_zip(target, zip));
  EXPECT_EQ(testing::read_text(target / "same.txt"), "new");
  EXPECT_EQ(testing::read_text(target / "keep.txt"), "mine");
  EXPECT_EQ(testing::read_text(target / "dir/inner.txt"), "inner");
  EXPECT_FALSE(fs::is_symlink(target / "linked.txt"));
  EXPECT_EQ(testing::read_text(target / "linked.txt"), "replaced");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(home / "escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/abs-kt-agent.txt"));
  for (const char* n : {"../escape.txt", "/tmp/abs-kt-agent.txt", "linkdir/through.txt"})
    EXPECT_TRUE(logs.contains(std::string("WARN [OpencodeWorkspace] restore skipping unsafe entry:") + n +
                              " zip:" + zip.string()))
        << n;

  // A backup restores into a fresh directory as it was.
  ASSERT_TRUE(backup_to_zip(target / "dir", home / "dir.zip"));
  ASSERT_TRUE(restore_from_zip(home / "again", home / "dir.zip"));
  EXPECT_EQ(testing::read_text(home / "again/inner.txt"), "inner");
  auto bad = restore_from_zip(home / "t2", home / "missing.zip");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io: No such file or directory (os error 2)");
}

TEST_F(Workspaces, LocalGitIsFoundOnThePathOrInTheUsualPlaces) {
  testing::TempDir bin{"kt-bin"};
  testing::ScopedEnv path{"PATH", bin.path().string()};
  // Only where this machine has no git of its own in the fixed places can "missing" be seen.
  const bool system_git = fs::exists("/usr/local/bin/git") || fs::exists("/opt/local/bin/git");
  const auto expect_missing = [&](const char* why) {
    if (!system_git) {
      EXPECT_FALSE(probe_local_git_available()) << why;
    }
  };
  expect_missing("nothing anywhere");
  fs::create_directories(home / ".local/bin/git");
  expect_missing("a directory is no git");
  fs::remove(home / ".local/bin/git");
  testing::write_file(home / ".local/bin/git", "#!/bin/sh\n");  // not even executable: found
  EXPECT_TRUE(probe_local_git_available());
  fs::remove(home / ".local/bin/git");
  testing::write_file(bin / "git", "#!/bin/sh\n");
  expect_missing("on the path only when executable");
  fs::permissions(bin / "git", fs::perms::owner_all);
  EXPECT_TRUE(probe_local_git_available());
}

TEST_F(Workspaces, DefaultPathNeedsAHome) {
  testing::ScopedEnv no_home{"HOME", std::nullopt};
  EXPECT_EQ(default_workspace_path().error().message(), "io: home_dir unavailable: HOME is not set");
}

}  // namespace
}  // namespace kt
