/*
 * Exercises the local file operations against real temporary directories, comparing both the
 * outcome on disk and the exact error texts. Tests that involve the home directory set HOME or
 * USERPROFILE through ScopedEnv, and those that need a relative path move the working directory
 * with ScopedCwd. Both settings belong to the whole process, as does the umask one test changes,
 * so these tests must not run in parallel threads of one process. Helpers read modes, names and
 * sorted listings, and one repeats a check in an unprivileged child when the tests run as root.
 */
#include "app/services/desktop/local_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "testing/support/file_size_limit.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kt {
namespace {

namespace lf = local_files;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Permission bits of the entry itself, including setuid, setgid and sticky; a link is not
// followed. If lstat fails, the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> names(const std::vector<lf::DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Every entry name, hidden ones included, so a leftover temporary file would show up. Sorting is
// needed because directory_iterator promises no order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a body with the working directory moved, and moves it back.
struct ScopedCwd {
  // Initialised before the constructor body runs, so it holds the directory from before the move.
  // Tests declare the guard after their TempDir, which makes it move back before the TempDir is
  // destroyed.
  fs::path old = fs::current_path();
  explicit ScopedCwd(const fs::path& p) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old); }
};

TEST(LocalFilesExpand, HomeRules) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  // Only a "~" that stands alone or comes before the first slash is replaced. "~/" keeps its slash
  // and gives "/home/u/", while "~user/x", "$HOME/x" and a tilde further inside stay as written.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"~", "/home/u"}, {"~/", "/home/u/"},     {"~/a/~b", "/home/u/a/~b"}, {"~user/x", "~user/x"},
      {"", ""},         {"$HOME/x", "$HOME/x"}, {"rel/~/x", "rel/~/x"},     {"/abs", "/abs"},
  };
  for (const auto& c : cases) {
    auto r = lf::expand_path(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(LocalFilesExpand, FallsBackToUserProfileAndFailsWithoutEither) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", "/profile");
  EXPECT_EQ(*lf::expand_path("~/x"), "/profile/x");
  {
    ScopedEnv none("USERPROFILE", std::nullopt);
    EXPECT_EQ(lf::expand_path("~").error().message, "Cannot determine home directory");
    EXPECT_EQ(lf::home_dir().error().message, "Cannot determine home directory");
    // A path without a leading tilde never asks for the home directory, so it works with neither
    // variable set. The read_dir call below relies on the same.
    EXPECT_EQ(*lf::expand_path("/abs/~"), "/abs/~");
    TempDir dir;
    write_file(dir / "f", "x");
    EXPECT_TRUE(lf::read_dir(dir.path().string()));
    // The home error comes back as it is, without the "Failed to read dir" prefix, because
    // expansion fails before opendir is reached.
    EXPECT_EQ(lf::read_dir("~").error().message, "Cannot determine home directory");
  }
  ScopedEnv empty_home("HOME", "");
  EXPECT_EQ(*lf::expand_path("~/x"), "/x");  // set but empty still counts
}

TEST(LocalFilesReadDir, OrdersDirectoriesFirstByLowerCaseAndDescribesLinksUnfollowed) {
  TempDir dir;
  write_file(dir / "b.txt", "12345");
  write_file(dir / "B.md", "1");
  fs::create_directory(dir / "Zeta");
  fs::create_directory(dir / "alpha");
  write_file(dir / ".hidden", "x");
  fs::create_directory(dir / ".git");
  fs::create_directory_symlink(dir / "alpha", dir / "a-link");
  // The byte 0xff cannot occur in UTF-8. In the listing it appears as U+FFFD, the bytes ef bf bd
  // expected below.
  write_file(dir / "bad\xff name", "x");
  ::mkfifo((dir / "pipe").c_str(), 0600);

  auto r = lf::read_dir(dir.path().string());
  ASSERT_TRUE(r) << r.error().message;
  // Directories lead, ordered as "alpha" and "zeta". The link sorts with the non-directories
  // although it points to one. "b.md" precedes "b.txt", and both precede the "bad" name because
  // "." sorts before "a".
  EXPECT_EQ(names(*r),
            (std::vector<std::string>{"alpha", "Zeta", "a-link", "B.md", "b.txt", "bad\xef\xbf\xbd name", "pipe"}));
  const auto& link = (*r)[2];
  EXPECT_FALSE(link.is_directory);
  EXPECT_FALSE(link.is_file);
  EXPECT_EQ(link.size, 0u);
  const auto& b = (*r)[4];
  EXPECT_TRUE(b.is_file);
  EXPECT_EQ(b.size, 5u);
  ASSERT_TRUE(b.modify_time);
  EXPECT_NEAR(static_cast<double>(*b.modify_time), static_cast<double>(::time(nullptr)), 60.0);
  EXPECT_TRUE((*r)[0].is_directory);
  EXPECT_EQ((*r)[0].size, 0u);
  // A FIFO is listed although it is neither file nor directory, so callers cannot infer one flag
  // from the other.
  const auto& fifo = (*r)[6];
  EXPECT_FALSE(fifo.is_file || fifo.is_directory);

  // Asked for, hidden entries are listed in the same order as the rest.
  auto all = lf::read_dir(dir.path().string(), true);
  ASSERT_TRUE(all) << all.error().message;
  // Hidden entries get no group of their own: ".git" leads the directories and ".hidden" the rest,
  // simply because "." sorts before letters.
  EXPECT_EQ(names(*all), (std::vector<std::string>{".git", "alpha", "Zeta", ".hidden", "a-link", "B.md",
                                                   "b.txt", "bad\xef\xbf\xbd name", "pipe"}));

  auto j = lf::to_json(b);
  // Comparing the dumped text also fixes the key order, which ordered_json takes from the order of
  // insertion in to_json.
  EXPECT_EQ(j.dump(), fmt::format(R"({{"name":"b.txt","isDirectory":false,"isFile":true,"size":5,"modifyTime":{}}})",
                                  *b.modify_time));
}

TEST(LocalFilesReadDir, PreEpochTimeIsNull) {
  TempDir dir;
  write_file(dir / "old", "x");
  // Access and modification time are both set to 100 seconds before the epoch, which modify_time
  // cannot hold as an unsigned number.
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0), 0);
  auto r = lf::read_dir(dir.path().string());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0].modify_time);
  EXPECT_EQ(lf::to_json((*r)[0])["modifyTime"], nullptr);
}

TEST(LocalFilesReadDir, ErrorsAndEmptyListings) {
  TempDir dir;
  write_file(dir / ".only-dots", "x");
  // A directory holding nothing but hidden entries is a successful, empty listing, not an error.
  auto empty = lf::read_dir(dir.path().string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const std::string file = (dir / ".only-dots").string();
  EXPECT_EQ(lf::read_dir(file).error().message,
            fmt::format("Failed to read dir '{}': Not a directory (os error 20)", file));
  EXPECT_EQ(lf::read_dir("").error().message, "Failed to read dir '': No such file or directory (os error 2)");
  // "~nobody/x" is not expanded and so is a relative path. Moving into the temporary directory
  // makes sure that it does not exist.
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(lf::read_dir("~nobody/x").error().message,
            "Failed to read dir '~nobody/x': No such file or directory (os error 2)");
}

TEST(LocalFilesReadText, ExpandsOnlyTildeSlashAndRefusesWhatIsNotAFileOrText) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  // The carriage return and the two-byte letter must come back byte for byte, with no newline
  // conversion.
  write_file(dir / "notes.txt", "h\xc3\xa9llo\r\n");
  EXPECT_EQ(*lf::read_text_file("~/notes.txt"), "h\xc3\xa9llo\r\n");

  {
    // HOME is this same directory, so an expanded "~" would report a directory. The error expected
    // here, and later the content of a file really called "~", show that it is taken literally.
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(lf::read_text_file("~").error().message,
              "Failed to read file '~': No such file or directory (os error 2)");
    write_file(dir / "~", "tilde file");
    EXPECT_EQ(*lf::read_text_file("~"), "tilde file");
  }

  write_file(dir / "bin", std::string("ok\xff", 3));
  const std::string bin = (dir / "bin").string();
  EXPECT_EQ(lf::read_text_file(bin).error().message,
            fmt::format("Failed to read file '{}': stream did not contain valid UTF-8", bin));

  EXPECT_EQ(lf::read_text_file(dir.path().string()).error().message,
            fmt::format("Failed to read file '{}': Is a directory (os error 21)", dir.path().string()));

  // A FIFO without a writer would block a plain read forever.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(lf::read_text_file(fifo).error().message,
            fmt::format("Failed to read file '{}': not a regular file", fifo));

  const std::string big = (dir / "big").string();
  write_file(big, "");
  // truncate extends the file to one byte over the limit without writing data, and the size from
  // fstat is enough to refuse it before any read.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(lf::kReadTextLimit + 1)), 0);
  EXPECT_EQ(lf::read_text_file(big).error().message,
            fmt::format("Failed to read file '{}': file is larger than 64 MiB", big));
}

TEST(LocalFilesWrite, ReplacesWholeFileKeepingModeAndLeavesNoTemporaries) {
  TempDir dir;
  const auto p = dir / "config.json";
  // Longer than the new text, so a write that failed to shorten the file would leave a visible
  // tail.
  write_file(p, "old content that is longer");
  ::chmod(p.c_str(), 0640);
  auto r = lf::write_text_file(p.string(), "new");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(p), "new");
  EXPECT_EQ(mode_of(p), 0640u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(LocalFilesWrite, NewFileTakesUmaskAndHomeExpands) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  // With umask 022 the requested 0666 becomes 0644. The old mask is put back before the first
  // ASSERT, which would leave the test early on failure.
  mode_t old = ::umask(022);
  auto r = lf::write_text_file("~/fresh.txt", "x");
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (dir / "fresh.txt").string());
  EXPECT_EQ(mode_of(dir / "fresh.txt"), 0644u);
}

TEST(LocalFilesWrite, WritesThroughALinkToItsTarget) {
  TempDir dir;
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "target.txt", "old");
  ::chmod((dir / "real" / "target.txt").c_str(), 0600);
  // The target is relative to the link's own folder, not to the working directory, so the write
  // has to resolve it from there.
  fs::create_symlink("real/target.txt", dir / "link.txt");
  ASSERT_TRUE(lf::write_text_file((dir / "link.txt").string(), "through"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "real" / "target.txt"), "through");
  EXPECT_EQ(mode_of(dir / "real" / "target.txt"), 0600u);
  // The temporary file belongs beside the target, so this is the folder where a leftover would be
  // found.
  EXPECT_EQ(listing(dir / "real"), std::vector<std::string>{"target.txt"});
}

TEST(LocalFilesWrite, NamesUpToNameMaxAreWrittenNewAndOver) {
  TempDir dir;
  // The temporary name beside such a file must not be longer than the system allows; a
  // multi-byte name is cut between characters.
  std::string accented(83, 'x');
  // The two-byte letters start at odd offsets from 83 on, so a cut at an even offset beyond that
  // would split one.
  for (int i = 0; i < 85; ++i) accented += "\u00e9";  // 253 bytes, two per letter
  for (const std::string& name : {std::string(250, 'n'), std::string(255, 'm'), accented}) {
    const auto p = dir / name;
    auto fresh = lf::write_text_file(p.string(), "one");
    ASSERT_TRUE(fresh) << name.size() << ": " << fresh.error().message;
    // The second write meets an existing file and so takes the path that keeps mode and owner,
    // again with a name near or at the limit.
    auto over = lf::write_text_file(p.string(), "two");
    ASSERT_TRUE(over) << name.size() << ": " << over.error().message;
    EXPECT_EQ(read_file(p), "two");
  }
  EXPECT_EQ(listing(dir.path()).size(), 3u);
}

// Root may write any file: the check then runs in a child that has given up root.
bool refused_as_unprivileged(const std::function<bool()>& check) {
  // Without root the permission check already applies, and the body can run in this process.
  if (::geteuid() != 0) return check();
  pid_t pid = ::fork();
  // The child leaves through _exit, so it runs no further tests and no destructors of the parent's
  // objects. Its exit code is the only result: 0 for a passed check, 1 for a failed one, 2 when
  // root could not be given up.
  if (pid == 0) {
    // Groups go first, because once the user id is dropped the process may no longer change them.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as a failed check, not as a refusal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LocalFilesWrite, AFileThisProcessMayNotWriteIsRefusedAndKept) {
  // The directory is opened to everyone below so that the unprivileged child could create and
  // rename files in it. The refusal must then come from the mode of the file itself.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const auto p = dir / "ro.txt";
  write_file(p, "read only");
  ::chmod(p.c_str(), 0444);
  const std::string expected = fmt::format("Failed to write file '{}': Permission denied (os error 13)", p.string());
  // The message is compared inside the body because a forked child can hand back only its exit
  // code, not the text.
  EXPECT_TRUE(refused_as_unprivileged([&] {
    auto r = lf::write_text_file(p.string(), "x");
    return !r && r.error().message == expected;
  }));
  EXPECT_EQ(read_file(p), "read only");
}

TEST(LocalFilesWrite, FailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const auto p = dir / "keep.txt";
  write_file(p, "precious");
  // A file-size limit makes the write fail part-way, the way a full disk would.
  auto r = kt::testing::with_file_size_limit(
      4, [&] { return lf::write_text_file(p.string(), "a much longer replacement"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("Failed to write file '{}': File too large (os error 27)", p.string()));
  EXPECT_EQ(read_file(p), "precious");
  // The partly written temporary file must be gone as well, not just the old content kept.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"keep.txt"});
}

TEST(LocalFilesWrite, BlankPathAndMissingFolder) {
  EXPECT_EQ(lf::write_text_file("   ", "x").error().message, "Empty path");
  EXPECT_EQ(lf::write_text_file("", "x").error().message, "Empty path");
  // U+3000, the ideographic space, counts as blank just like a tab, so blankness is not limited to
  // ASCII.
  EXPECT_EQ(lf::write_text_file("\u3000\t", "x").error().message, "Empty path");
  TempDir dir;
  const auto p = dir / "missing" / "f.txt";
  EXPECT_EQ(lf::write_text_file(p.string(), "x").error().message,
            fmt::format("Failed to write file '{}': No such file or directory (os error 2)", p.string()));
  // Writing does not create missing parent folders, and the failed attempt leaves none behind.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(LocalFilesDelete, TreesLinksAndErrors) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  write_file(dir / "outside" / "keep", "k");
  fs::create_directories(dir / "tree" / "sub");
  write_file(dir / "tree" / "sub" / "f", "x");
  // A link out of the tree: if removal followed it, the file "keep" would disappear.
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "to-outside");
  ASSERT_TRUE(lf::remove_path((dir / "tree").string()));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "outside" / "keep"), "k");

  fs::create_directory_symlink(dir / "outside", dir / "dir-link");
  ASSERT_TRUE(lf::remove_path((dir / "dir-link").string()));
  EXPECT_FALSE(fs::is_symlink(dir / "dir-link"));
  EXPECT_EQ(read_file(dir / "outside" / "keep"), "k");

  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(lf::remove_path((dir / "dangling").string()));
  // is_symlink looks at the entry itself. exists follows links and would be false for a dangling
  // one even if it had not been removed.
  EXPECT_FALSE(fs::is_symlink(dir / "dangling"));

  const auto missing = (dir / "missing").string();
  EXPECT_EQ(lf::remove_path(missing).error().message,
            fmt::format("Failed to stat '{}': No such file or directory (os error 2)", missing));
}

TEST(LocalFilesRename, NeverReplacesAndTreatsIdenticalPathsAsDone) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");

  EXPECT_TRUE(lf::rename_path("~/nothing-here", "~/nothing-here"));  // no file system access
  const std::string b = (dir / "b").string();
  // The message shows the expanded destination, not the "~/b" that was passed in.
  EXPECT_EQ(lf::rename_path("~/a", "~/b").error().message, fmt::format("Destination '{}' already exists", b));
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "b"), "B");

  // A link at the destination is an entry of its own, even when it leads nowhere.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(lf::rename_path("~/a", "~/dangling"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));

  // The same on a file system without a no-replace rename, where the check comes first.
  EXPECT_EQ(lf::rename_checked((dir / "a").string(), (dir / "dangling").string()).error().message,
            fmt::format("Destination '{}' already exists", (dir / "dangling").string()));
  // The fallback must leave both sides untouched: the link is still there and "a" keeps its
  // content.
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(read_file(dir / "a"), "A");

  ASSERT_TRUE(lf::rename_path("~/a", "~/c"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "c"), "A");

  // A missing source is reported by the first rename call itself; only EINVAL and ENOSYS lead to
  // the fallback.
  const std::string from = (dir / "gone").string(), to = (dir / "d").string();
  EXPECT_EQ(lf::rename_path(from, to).error().message,
            fmt::format("Failed to rename '{}' \u2192 '{}': No such file or directory (os error 2)", from, to));
}

TEST(LocalFilesStage, MakesAPrivateFreshDirectoryEachTime) {
  TempDir src_dir, root;
  const auto src = src_dir / "report.pdf";
  write_file(src, "pdf bytes");
  ::chmod(src.c_str(), 0640);

  auto first = lf::stage_to_tmp(src.string(), root.path(), 0x1a);
  ASSERT_TRUE(first) << first.error().message;
  // The id is padded to eight hex digits, so 0x1a gives "kt-0000001a".
  EXPECT_EQ(*first, root / "kt-0000001a" / "report.pdf");
  EXPECT_EQ(read_file(*first), "pdf bytes");
  EXPECT_EQ(mode_of(*first), 0640u);
  EXPECT_EQ(mode_of(first->parent_path()), 0700u);

  // The same id again (clock readings 2^32 ns apart) still gets a directory of its own.
  auto second = lf::stage_to_tmp(src.string(), root.path(), 0x1a);
  ASSERT_TRUE(second);
  // The first directory still exists, so mkdir refuses 1a and the next attempt uses 0x1a + 1.
  EXPECT_EQ(*second, root / "kt-0000001b" / "report.pdf");
  EXPECT_EQ(read_file(*first), "pdf bytes");
}

TEST(LocalFilesStage, SkipsNamesSomeoneElseCreated) {
  TempDir src_dir, root, elsewhere;
  const auto src = src_dir / "a.txt";
  write_file(src, "mine");
  fs::create_directory(root / "kt-ffffffff");
  write_file(root / "kt-ffffffff" / "a.txt", "planted");
  // A link to a directory is planted under the second name to be tried. mkdir does not follow it
  // and reports that the name exists, so nothing may land in elsewhere.
  fs::create_directory_symlink(elsewhere.path(), root / "kt-00000000");

  auto staged = lf::stage_to_tmp(src.string(), root.path(), 0xffffffff);
  ASSERT_TRUE(staged) << staged.error().message;
  // Three attempts: ffffffff is taken, adding 1 wraps to 00000000, which is the link, and adding 2
  // gives the free 00000001.
  EXPECT_EQ(*staged, root / "kt-00000001" / "a.txt");  // the id wraps like the clock's low bits
  EXPECT_EQ(read_file(root / "kt-ffffffff" / "a.txt"), "planted");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(LocalFilesStage, Errors) {
  TempDir dir, root;
  ScopedEnv home("HOME", dir.path().string());
  write_file(dir / "f", "x");
  // The file does exist under HOME, so this failure shows that staging does not expand the tilde.
  EXPECT_EQ(lf::stage_to_tmp("~/f", root.path(), 1).error().message,
            "Failed to stat '~/f': No such file or directory (os error 2)");
  EXPECT_EQ(lf::stage_to_tmp(dir.path().string(), root.path(), 1).error().message,
            fmt::format("Not a regular file: '{}'", dir.path().string()));
  fs::create_symlink(dir / "f", dir / "link");
  auto via_link = lf::stage_to_tmp((dir / "link").string(), root.path(), 1);
  ASSERT_TRUE(via_link);
  // The name comes from the path as given, while the content comes from the file the link leads
  // to.
  EXPECT_EQ(via_link->filename(), "link");
  EXPECT_EQ(read_file(*via_link), "x");

  write_file(root / "kt-00000005", "a file, not a directory");
  // Here the root is a regular file. Creating it as a directory goes unreported, then mkdir fails
  // with ENOTDIR, which ends the attempts at once since only an existing name is retried.
  auto blocked = lf::stage_to_tmp((dir / "f").string(), root / "kt-00000005", 7);
  EXPECT_EQ(blocked.error().message, fmt::format("Failed to create dir '{}': Not a directory (os error 20)",
                                                 (root / "kt-00000005" / "kt-00000007").string()));
}

TEST(LocalFilesStage, FileNames) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"/a/b.txt", "b.txt"}, {"b.txt", "b.txt"}, {"/a/b/", "b"},          {"/a/b/.", "b"},
      {"/", std::nullopt},   {"", std::nullopt}, {"/a/..", std::nullopt}, {".", std::nullopt},
  };
  // A trailing slash or "." is skipped, so "/a/b/." still gives "b", but a final ".." names no
  // file and gives nothing.
  for (const auto& c : cases) EXPECT_EQ(lf::file_name_of(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace kt
