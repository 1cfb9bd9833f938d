// The SFTP service over a real sshd (its internal-sftp): dials and their failures, listing and
// file operations with the server's error texts, drive roots, transfers with their progress
// events, cancellation and the keep-the-old-file rule, and the reuse rules of connect-if-needed
// including a server that stops answering.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/services/sftp/sftp_service.hpp"
#include "app/services/ssh/ssh_service_connection.hpp"
#include "testing/integration/ssh_env.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/throttle_relay.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::SshdFixture;
using testing::SshEnv;
namespace fs = std::filesystem;

std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct SftpTest : ::testing::Test {
  SshdFixture sshd;
  SshEnv env;
  std::shared_ptr<testing::RecordingSink> events = std::make_shared<testing::RecordingSink>();
  SftpService sftp;
  // Shared with the remote user: made world-writable, files in it world-readable.
  testing::TempDir remote{"kt-sftp-remote"};
  testing::TempDir local{"kt-sftp-local"};

  SftpTest() {
    sftp.with_known_hosts(env.known_hosts);
    ::chmod(remote.path().c_str(), 0777);
    ::chmod(local.path().c_str(), 0777);
  }
  ~SftpTest() override { sftp.disconnect_all(); }

  void connect(const std::string& id = "x") {
    auto r = sftp.connect_with_params(id, env.key_params(sshd));
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string rpath(const std::string& name) const { return (remote.path() / name).string(); }
  std::vector<nlohmann::json> progress(const std::string& task) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events->events(sftp_text::kProgressEvent)) {
      if (e["taskId"] == task) out.push_back(e);
    }
    return out;
  }
};

TEST_F(SftpTest, ListsDirectoriesFirstInByteOrderAndReportsTheServersTexts) {
  for (auto n : {"a", "B", ".hidden"}) spit(remote.path() / n, n);
  fs::create_directory(remote.path() / "Zeta");
  fs::create_directory(remote.path() / "alpha");
  fs::create_directory(remote.path() / "empty");
  fs::create_symlink(remote.path() / "alpha", remote.path() / "link");
  connect();

  auto listed = sftp.list("x", remote.path().string());
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (auto& e : *listed) names.push_back(e.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "empty", ".hidden", "B", "a", "link"}));
  const auto& link = listed->back();
  EXPECT_TRUE(link.is_symlink);
  EXPECT_FALSE(link.is_directory);
  EXPECT_EQ((*listed)[5].attrs.size, 1u);
  EXPECT_TRUE((*listed)[5].is_file);
  EXPECT_EQ(sftp.list("x", rpath("empty"))->size(), 0u);

  struct Failure {
    Status got;
    std::string prefix;
  } failures[] = {
      {[&]() -> Status {
         auto r = sftp.list("x", rpath("missing"));
         if (!r) return std::unexpected(r.error());
         return ok();
       }(),
       "List failed: No such file: "},
      {sftp.mkdir("x", rpath("alpha")), "mkdir failed: Failure: "},
      {sftp.mkdir("x", rpath("no/parent")), "mkdir failed: No such file: "},
      {sftp.remove("x", rpath("missing")), "Delete failed: No such file: "},
      {sftp.rename("x", rpath("missing"), rpath("b2")), "Rename failed: No such file: "},
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f.got) << f.prefix;
    EXPECT_TRUE(f.got.error().message.starts_with(f.prefix)) << f.got.error().message;
  }

  spit(remote.path() / "Zeta" / "inside", "x");
  auto nonempty = sftp.remove("x", rpath("Zeta"));
  ASSERT_FALSE(nonempty);
  EXPECT_TRUE(nonempty.error().message.starts_with("Delete failed: Failure: ")) << nonempty.error().message;
  EXPECT_TRUE(sftp.remove("x", rpath("a")));
  EXPECT_TRUE(sftp.remove("x", rpath("empty")));
  EXPECT_TRUE(sftp.mkdir("x", rpath("made")));
  EXPECT_TRUE(sftp.rename("x", rpath("B"), rpath("made/B2")));
  EXPECT_EQ(slurp(remote.path() / "made" / "B2"), "B");
  EXPECT_FALSE(fs::exists(remote.path() / "a"));
  EXPECT_FALSE(fs::exists(remote.path() / "empty"));

  auto home = sftp.home("x");
  ASSERT_TRUE(home) << home.error().message;
  EXPECT_TRUE(home->starts_with("/")) << *home;
  EXPECT_EQ(sftp.home("X").error().message, "SFTP session X not found");
  EXPECT_EQ(sftp.list("x ", "/").error().message, "SFTP session x  not found");
}

TEST_F(SftpTest, DrivesAreEmptyOnLinuxUnlessADirectoryIsNamedLikeADriveRoot) {
  connect();
  auto none = sftp.drives("x");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  // Relative to the login directory, where the probe of "D:\" looks.
  ASSERT_TRUE(sftp.mkdir("x", "D:\\"));
  EXPECT_EQ(sftp.drives("x"), (std::vector<std::string>{"D:\\"}));
  EXPECT_TRUE(sftp.remove("x", "D:\\"));
}

// A server whose root lists drive letters, as a Windows server's does: sshd chrooted into a
// directory holding them (chroot needs root and a root-owned path).
TEST(SftpDrives, ARootListingDriveLettersAnswersThemWithoutProbing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a chrooted sshd";
  fs::path root = fs::path("/var/lib") / fmt::format("kt-sftp-root-{}", ::getpid());
  fs::create_directories(root);
  ::chmod(root.c_str(), 0755);
  for (auto n : {"C:", "c:", "D:", "Users", "Cd:"}) fs::create_directory(root / n);
  {
    testing::SshdOptions opts;
    opts.extra_config = {"ChrootDirectory " + root.string()};
    SshdFixture sshd(opts);
    SshEnv env;
    SftpService sftp;
    sftp.with_known_hosts(env.known_hosts);
    auto r = sftp.connect_with_params("w", env.key_params(sshd));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(sftp.drives("w"), (std::vector<std::string>{"C:\\", "D:\\"}));
  }
  fs::remove_all(root);
}

TEST_F(SftpTest, UploadAndDownloadCarryEveryByteWithFirstAndLastProgress) {
  // A long interval leaves only the events that do not depend on timing: the first, the one
  // after the first piece (the interval starts in the past), and the last.
  SftpLimits lim;
  lim.progress_interval = 60s;
  sftp.set_limits(lim);
  const std::string bytes = random_bytes(262145);
  spit(local.path() / "up.bin", bytes);
  connect();
  auto up = sftp.upload(*events, "u1", "x", (local.path() / "up.bin").string(), rpath("up.bin"));
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(slurp(remote.path() / "up.bin"), bytes);
  auto event = [](const char* task, const char* op, std::uint64_t transferred, std::uint64_t total) {
    return nlohmann::json{{"taskId", task}, {"operation", op}, {"transferred", transferred}, {"total", total}};
  };
  EXPECT_EQ(progress("u1"),
            (std::vector<nlohmann::json>{event("u1", "upload", 0, 262145), event("u1", "upload", 262144, 262145),
                                         event("u1", "upload", 262145, 262145)}));

  // Over an existing local file, from a home-relative path.
  spit(local.path() / "down.bin", "old");
  testing::ScopedEnv home("HOME", local.path().string());
  auto down = sftp.download(*events, "d1", "x", rpath("up.bin"), "~/down.bin");
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(slurp(local.path() / "down.bin"), bytes);
  auto dev = progress("d1");
  ASSERT_EQ(dev.size(), 3u) << nlohmann::json(dev).dump();
  EXPECT_EQ(dev[0], event("d1", "download", 0, 262145));
  // After the first write, whatever the server's largest read is.
  EXPECT_GT(dev[1]["transferred"], 0);
  EXPECT_LT(dev[1]["transferred"], 262145);
  EXPECT_EQ(dev[2], event("d1", "download", 262145, 262145));
  EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"down.bin", "up.bin"}));

  // Empty files: one upload event; two download events, both zero.
  spit(local.path() / "empty", "");
  ASSERT_TRUE(sftp.upload(*events, "u0", "x", (local.path() / "empty").string(), rpath("empty")));
  EXPECT_EQ(progress("u0"), (std::vector<nlohmann::json>{event("u0", "upload", 0, 0)}));
  // The page gets the members in this order.
  for (const auto& r : events->all()) {
    if (r.event == "sftp:transferProgress" && r.payload["taskId"] == "u0") {
      EXPECT_EQ(r.text, R"({"taskId":"u0","operation":"upload","transferred":0,"total":0})");
    }
  }
  EXPECT_TRUE(fs::exists(remote.path() / "empty"));
  ASSERT_TRUE(sftp.download(*events, "d0", "x", rpath("empty"), (local.path() / "e2").string()));
  EXPECT_EQ(progress("d0"),
            (std::vector<nlohmann::json>{event("d0", "download", 0, 0), event("d0", "download", 0, 0)}));
  EXPECT_EQ(slurp(local.path() / "e2"), "");
}

// Pages of one file the disk has still to write. cachestat counts them (Linux 6.5 and later);
// on older kernels, Debian 12's 6.1 among them, the file is mapped and each page's dirty flag
// is read from /proc/kpageflags, which only root may read.
std::optional<std::uint64_t> dirty_pages_by_cachestat(int fd) {
  struct {
    std::uint64_t off = 0, len = 0;  // 0: to the end of the file
  } range;
  struct {
    std::uint64_t cached = 0, dirty = 0, writeback = 0, evicted = 0, recently_evicted = 0;
  } st;
  if (::syscall(451 /* cachestat */, fd, &range, &st, 0) != 0) return std::nullopt;
  return st.dirty;
}

std::optional<std::uint64_t> dirty_pages_by_page_flags(int fd) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || sb.st_size == 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(sb.st_size);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return std::nullopt;
  const std::size_t pages = (size + page - 1) / page;
  std::vector<std::uint64_t> entries(pages);
  std::optional<std::uint64_t> dirty;
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const int flags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  const auto first = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(map) / page * 8);
  if (pagemap >= 0 && flags >= 0 &&
      ::pread(pagemap, entries.data(), pages * 8, first) == static_cast<ssize_t>(pages * 8)) {
    dirty = 0;
    for (std::uint64_t e : entries) {
      const std::uint64_t pfn = e & ((1ull << 55) - 1);
      if (!(e >> 63) || pfn == 0) {  // not present, or the frame hidden from a non-root reader
        dirty.reset();
        break;
      }
      std::uint64_t f = 0;
      if (::pread(flags, &f, 8, static_cast<off_t>(pfn * 8)) != 8) {
        dirty.reset();
        break;
      }
      if (f & (1ull << 4 /* KPF_DIRTY */)) ++*dirty;
    }
  }
  if (pagemap >= 0) ::close(pagemap);
  if (flags >= 0) ::close(flags);
  ::munmap(map, size);
  return dirty;
}

std::optional<std::uint64_t> dirty_pages(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto dirty = dirty_pages_by_cachestat(fd);
  if (!dirty && errno == ENOSYS) dirty = dirty_pages_by_page_flags(fd);
  ::close(fd);
  return dirty;
}

// Whether this machine can say how much of a file is dirty: cachestat, or root's page flags.
bool dirty_pages_readable() {
  static const bool readable = [] {
    const int probe = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool has_cachestat = ::syscall(451, probe, nullptr, nullptr, 0) != 0 && errno != ENOSYS;
    ::close(probe);
    return has_cachestat || ::access("/proc/kpageflags", R_OK) == 0;
  }();
  return readable;
}

// Asks, at each progress event of a download with 40 MiB written, how much of the file the
// disk has still to write.
class DirtyProbe final : public EventSink {
 public:
  explicit DirtyProbe(fs::path dir) : dir_(std::move(dir)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (event != sftp_text::kProgressEvent || payload["transferred"].get<std::uint64_t>() < (40u << 20) || probed)
      return;
    // The bytes are in the temporary file beside the target until the rename.
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(".")) probed = dirty_pages(e.path());
  }
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  bool send_channel(const ChannelRef&, const nlohmann::json&) override { return false; }
  std::optional<std::uint64_t> probed;

 private:
  fs::path dir_;
};

// The sync before the rename must not be left the whole file to write: the kernel keeps dirty
// pages for minutes, and a download that wrote everything at its end took twice as long.
TEST_F(SftpTest, ADownloadHasTheDiskWriteItsBytesAsTheyArrive) {
  struct statfs where {};
  ASSERT_EQ(::statfs(local.path().c_str(), &where), 0);
  if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "tmpfs pages are never written back; set TMPDIR to a disk";
  if (!dirty_pages_readable())
    GTEST_SKIP() << "neither cachestat (Linux 6.5) nor /proc/kpageflags (root) says which pages are dirty";
  {
    std::ofstream out(remote.path() / "big.bin", std::ios::binary);
    const std::string block = random_bytes(1u << 20, 5);
    for (int i = 0; i < 48; ++i) out << block;
  }
  SftpLimits lim;
  lim.progress_interval = 0ms;  // an event after every write
  sftp.set_limits(lim);
  connect();
  DirtyProbe probe(local.path());
  auto r = sftp.download(probe, "d", "x", rpath("big.bin"), (local.path() / "big.bin").string());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(probe.probed) << "the temporary file's dirty pages could not be read";
  // At most the stretch since the last writeback began, and the pieces of one write.
  EXPECT_LT(*probe.probed * 4096, 16u << 20) << *probe.probed << " pages still dirty";
  EXPECT_EQ(fs::file_size(local.path() / "big.bin"), 48u << 20);
}

// A download is written as in place: the target keeps its mode and owner, a link keeps pointing
// at the file it names, and names as long as the system allows work.
TEST_F(SftpTest, DownloadsKeepTheTargetsModeOwnerAndLinks) {
  spit(remote.path() / "r.txt", "remote bytes");
  connect();
  const auto kept = local.path() / "secret.txt";
  spit(kept, "old");
  ::chmod(kept.c_str(), 0600);
  // Another owner can only be given (and kept) by root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(kept.c_str(), 4242, 4343), 0);
  }
  ASSERT_TRUE(sftp.download(*events, "m", "x", rpath("r.txt"), kept.string()));
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_EQ(slurp(kept), "remote bytes");

  fs::create_directory(local.path() / "real");
  spit(local.path() / "real" / "t.txt", "old");
  ::chmod((local.path() / "real" / "t.txt").c_str(), 0640);
  fs::create_symlink("real/t.txt", local.path() / "link.txt");
  ASSERT_TRUE(sftp.download(*events, "l", "x", rpath("r.txt"), (local.path() / "link.txt").string()));
  EXPECT_TRUE(fs::is_symlink(local.path() / "link.txt"));
  EXPECT_EQ(slurp(local.path() / "real" / "t.txt"), "remote bytes");
  EXPECT_EQ(fs::status(local.path() / "real" / "t.txt").permissions(), fs::perms(0640));

  // A new file gets 0666 less the umask; a 250-byte name leaves room for no long suffix.
  const auto long_name = local.path() / std::string(250, 'n');
  mode_t old_mask = ::umask(027);
  auto fresh = sftp.download(*events, "n", "x", rpath("r.txt"), long_name.string());
  ::umask(old_mask);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fs::status(long_name).permissions(), fs::perms(0640));
  ASSERT_TRUE(sftp.download(*events, "n2", "x", rpath("r.txt"), long_name.string()));
  EXPECT_EQ(slurp(long_name), "remote bytes");
  EXPECT_EQ(names_in(local.path()),
            (std::vector<std::string>{"link.txt", std::string(250, 'n'), "real", "secret.txt"}));
}

// Uploads read regular files only: a device or a FIFO has no end (and a FIFO's open waits
// for a writer).
TEST_F(SftpTest, UploadsRefuseFilesThatAreNotRegular) {
  connect();
  const auto fifo = local.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo.string()}) {
    auto running = std::async(std::launch::async, [&] { return sftp.upload(*events, "s", "x", path, rpath("s")); });
    if (running.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << path << " is still being read";
      sftp.cancel_transfer("s");
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    auto r = running.get();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, "Failed to read local file: not a regular file") << path;
  }
  EXPECT_FALSE(fs::exists(remote.path() / "s"));
}

TEST_F(SftpTest, FailedDownloadsLeaveTheLocalSideAsItWas) {
  connect();
  spit(local.path() / "keep.txt", "precious");
  spit(remote.path() / "r.txt", "remote");
  struct Case {
    std::string remote, local, prefix;
  } cases[] = {
      {rpath("missing"), (local.path() / "keep.txt").string(), "Failed to open remote file: No such file: "},
      {rpath("."), (local.path() / "keep.txt").string(), "Failed to read remote chunk: "},
      {rpath("r.txt"), (local.path() / "no-dir" / "f").string(),
       "Failed to create local file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = sftp.download(*events, "t", "x", c.remote, c.local);
    ASSERT_FALSE(r) << c.remote;
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
  }
  EXPECT_EQ(slurp(local.path() / "keep.txt"), "precious");
  EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"keep.txt"}));

  auto missing = sftp.upload(*events, "t", "x", (local.path() / "nope").string(), rpath("nope"));
  EXPECT_EQ(missing.error().message, "Failed to read local file: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(remote.path() / "nope"));
  EXPECT_EQ(sftp.upload(*events, "t", "y", (local.path() / "keep.txt").string(), rpath("k")).error().message,
            "SFTP session y not found");
}

TEST_F(SftpTest, CancelStopsATransferAtItsNextPiece) {
  std::string big;
  const std::string block = random_bytes(1u << 20, 3);
  for (int i = 0; i < 32; ++i) big += block;
  spit(local.path() / "big", big);
  spit(remote.path() / "big", big);
  spit(local.path() / "target", "old contents");
  connect();
  for (std::string op : {"upload", "download"}) {
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
      // Once the first piece is through.
      while (!stop && !events->wait_for(
                          [&](const auto& all) {
                            for (auto& r : all) {
                              if (r.event == sftp_text::kProgressEvent && r.payload["taskId"] == op &&
                                  r.payload["transferred"] > 0)
                                return true;
                            }
                            return false;
                          },
                          20ms)) {
      }
      sftp.cancel_transfer(op);
    });
    Status r = op == "upload" ? sftp.upload(*events, op, "x", (local.path() / "big").string(), rpath("up-target"))
                              : sftp.download(*events, op, "x", rpath("big"), (local.path() / "target").string());
    stop = true;
    canceller.join();
    ASSERT_FALSE(r) << op << " finished before the cancel";
    EXPECT_EQ(r.error().message, "cancelled");
  }
  EXPECT_LT(fs::file_size(remote.path() / "up-target"), big.size());
  EXPECT_EQ(slurp(local.path() / "target"), "old contents");
  EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"big", "target"}));
  sftp.cancel_transfer("upload");  // no longer registered: nothing happens
}

TEST_F(SftpTest, ACancelBeforeTheFirstPieceLogsTheBytesItHadRead) {
  // The cancel must land between the task's registration and its first look at the flag: a
  // canceller keeps signalling while uploads to an id without a session (nothing goes out) run
  // until one is caught there.
  spit(local.path() / "five", "12345");
  testing::LogCapture logs;
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    while (!stop) sftp.cancel_transfer("early");
  });
  std::vector<std::string> caught;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (caught.empty() && std::chrono::steady_clock::now() < until) {
    logs.clear();
    (void)sftp.upload(*events, "early", "nowhere", (local.path() / "five").string(), rpath("five"));
    caught = logs.matching("cancelled during local read");
  }
  stop = true;
  canceller.join();
  ASSERT_FALSE(caught.empty()) << "no cancel landed before the first piece";
  EXPECT_EQ(caught.front(), "[SFTP] [nowhere] upload task:early cancelled during local read (read 5 bytes)");
  EXPECT_FALSE(fs::exists(remote.path() / "five"));
}

TEST_F(SftpTest, DialFailuresKeepTheStoredConnection) {
  connect("x");
  auto before = sftp.session("x");
  auto p = env.key_params(sshd);
  p.private_key_pem = sshd.unauthorized_key().private_pem;
  p.password = "not tried";
  auto refused = sftp.connect_with_params("x", p);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("SFTP key auth failed: Failure { remaining_methods: [publickey"))
      << refused.error().message;
  p.private_key_pem.reset();
  p.password.reset();
  EXPECT_EQ(sftp.connect_with_params("x", p).error().message, "SFTP: no auth credentials available");
  p.private_key_pem = "";
  EXPECT_TRUE(sftp.connect_with_params("x", p).error().message.starts_with("SFTP failed to read key file '': "));
  // Read with a cap: a device never ends.
  p.private_key_pem = "/dev/zero";
  EXPECT_EQ(sftp.connect_with_params("x", p).error().message,
            "SFTP failed to read key file '/dev/zero': File too large (os error 27)");
  EXPECT_EQ(*sftp.session("x"), *before);
  EXPECT_TRUE(sftp.home("x"));

  sshd.swap_host_key();
  auto changed = sftp.connect_with_params("x", env.key_params(sshd));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().message.starts_with("SFTP TCP/SSH connect failed: HOST_KEY_CHANGED:{"))
      << changed.error().message;
  EXPECT_EQ(changed.error().message.back(), '}');

  SftpService unwired;
  EXPECT_EQ(unwired.connect_with_params("x", env.key_params(sshd)).error().message, "Known-hosts service unavailable");
}

TEST_F(SftpTest, DialsThroughASocksProxy) {
  testing::MicrosocksFixture socks;
  auto p = env.key_params(sshd);
  p.socks5_proxy = socks.address();
  auto r = sftp.connect_with_params("viaproxy", p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(sftp.home("viaproxy"));
  socks.stop();
  auto down = sftp.connect_with_params("again", p);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("SFTP SOCKS5 dial via " + socks.address() + " to 127.0.0.1:"))
      << down.error().message;
}

// A server that stops answering: the oldest request times out, and so does one queued behind
// it, though nobody waits for the first.
TEST_F(SftpTest, RequestsToAServerThatStopsAnsweringTimeOut) {
  SftpLimits lim;
  lim.request = 1s;
  sftp.set_limits(lim);
  connect();
  auto s = *sftp.session("x");
  auto stopped = sshd.connection_processes();
  ASSERT_FALSE(stopped.empty());
  for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
  std::string dot;
  sftp::put_str(dot, ".");
  auto unwatched = s->send(sftp::kRealpath, dot);
  auto behind = s->send(sftp::kRealpath, dot);
  auto r = std::move(behind).wait();
  auto home = sftp.home("x");
  for (pid_t pid : stopped) ::kill(pid, SIGCONT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Timeout");
  EXPECT_EQ(home.error().message, "realpath failed: Timeout");
}

TEST_F(SftpTest, ConnectIfNeededReusesAdoptsAndDialsAfterAStoppedServer) {
  testing::LogCapture logs;
  EXPECT_EQ(sftp.connect_if_needed(*env.ssh, "t1").error().message, "SSH session not found");

  ASSERT_TRUE(env.ssh->connect("t1", env.key_params(sshd)));
  ASSERT_TRUE(env.ssh->open_shell_notify("t1", 80, 24, env.terminal()));
  ASSERT_EQ(sftp.connect_if_needed(*env.ssh, "t1"), "t1");
  EXPECT_TRUE((logs.count("[SFTP] [t1] connected (multiplexed over terminal connection)") > 0));
  auto adopted = *sftp.session("t1");
  ASSERT_EQ(sftp.connect_if_needed(*env.ssh, "t1"), "t1");
  EXPECT_TRUE((logs.count("[SFTP] [t1] sftp_connect_if_needed reuse") > 0));
  EXPECT_EQ(*sftp.session("t1"), adopted);

  // The server stops answering on every existing connection; a new connection still works.
  SftpLimits lim;
  lim.probe = 1s;
  sftp.set_limits(lim);
  SshLimits ssh_lim = env.ssh->limits();
  ssh_lim.channel_open = 1s;
  env.ssh->set_limits(ssh_lim);
  auto stopped = sshd.connection_processes();
  ASSERT_FALSE(stopped.empty());
  for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
  auto again = sftp.connect_if_needed(*env.ssh, "t1");
  for (pid_t pid : stopped) ::kill(pid, SIGCONT);
  ASSERT_EQ(again, "t1") << again.error().message;
  EXPECT_TRUE((logs.count("[SFTP] [t1] sftp_connect_if_needed probe timed_out_secs:1") > 0));
  EXPECT_TRUE((logs.count("[SFTP] [t1] sftp_connect_if_needed stale entry, reconnecting") > 0));
  EXPECT_TRUE((logs.count("dialing fresh") > 0));
  EXPECT_NE(*sftp.session("t1"), adopted);
  EXPECT_TRUE(sftp.home("t1"));

  EXPECT_EQ(sftp.disconnect_all(), 1u);
  EXPECT_FALSE(sftp.session("t1"));
}

// A terminal's Files tab after the server restarts: while the terminal holds no session, a dial of
// the tab's own under the terminal's id serves; the terminal's own redial and shell live beside it,
// and once the tab lets it go, SFTP runs on the terminal's new connection again.
TEST_F(SftpTest, ATabsOwnDialUnderATerminalsIdServesWhileTheTerminalRedials) {
  testing::LogCapture logs;
  ASSERT_TRUE(env.ssh->connect("t1", env.key_params(sshd)));
  ASSERT_TRUE(env.ssh->open_shell_notify("t1", 80, 24, env.terminal()));
  ASSERT_EQ(sftp.connect_if_needed(*env.ssh, "t1"), "t1");

  sshd.stop();
  for (int i = 0; i < 200 && env.ssh->has_live_session("t1"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(env.ssh->has_live_session("t1"));
  sshd.start();
  EXPECT_EQ(sftp.connect_if_needed(*env.ssh, "t1").error().message, "SSH session not found");
  auto own = sftp.connect_with_params("t1", env.key_params(sshd));
  ASSERT_TRUE(own) << own.error().message;
  auto dialled = *sftp.session("t1");
  EXPECT_TRUE(sftp.home("t1"));

  ASSERT_TRUE(env.ssh->connect("t1", env.key_params(sshd)));
  ASSERT_TRUE(env.ssh->open_shell_notify("t1", 80, 24, env.terminal()));
  ASSERT_EQ(sftp.connect_if_needed(*env.ssh, "t1"), "t1");
  EXPECT_EQ(*sftp.session("t1"), dialled);
  EXPECT_TRUE(env.ssh->write("t1", "true\n"));

  sftp.disconnect("t1");
  EXPECT_TRUE(env.ssh->has_live_session("t1"));
  ASSERT_EQ(sftp.connect_if_needed(*env.ssh, "t1"), "t1");
  EXPECT_EQ(logs.count("[SFTP] [t1] connected (multiplexed over terminal connection)"), 2u);
  EXPECT_NE(*sftp.session("t1"), dialled);
  EXPECT_TRUE(sftp.home("t1"));
  env.ssh->disconnect("t1");
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

int open_sockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

TEST_F(SftpTest, ADisconnectClosesTheConnectionsSocket) {
  const int before = open_sockets();
  for (int i = 0; i < 3; ++i) {
    connect("cycle");
    sftp.disconnect("cycle");
  }
  EXPECT_TRUE(SshConnection::wait_all_ended(std::chrono::seconds(2)));
  int after = open_sockets();
  for (int i = 0; i < 100 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = open_sockets();
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// Transfers over a link of 256 KiB/s (a relay between us and sshd). The request limit is cut to
// 2.5 s, so that what a transfer keeps in flight outlasts it (an upload's 512-768 KiB take 2-3 s
// on this link, a download's 8 MiB half a minute).
struct SlowLinkTest : SftpTest {
  testing::ThrottleRelay relay{sshd.port(), 256 * 1024};

  void connect_slow() {
    SftpLimits lim;
    lim.request = 2500ms;
    sftp.set_limits(lim);
    auto p = env.key_params(sshd);
    p.port = relay.port();
    auto r = sftp.connect_with_params("slow", p);
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(SlowLinkTest, EachRequestsLimitStartsWhenTheRepliesBeforeItAreIn) {
  const std::string bytes = random_bytes(1u << 20, 11);
  spit(local.path() / "up", bytes);
  connect_slow();
  auto up = sftp.upload(*events, "u", "slow", (local.path() / "up").string(), rpath("up"));
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(slurp(remote.path() / "up"), bytes);
  auto down = sftp.download(*events, "d", "slow", rpath("up"), (local.path() / "down").string());
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(slurp(local.path() / "down"), bytes);
}

// Cancels its task as soon as the first bytes are reported: for a file smaller than what a
// transfer keeps in flight, that is while the last pieces drain.
struct CancellingSink final : EventSink {
  SftpService& sftp;
  std::atomic<int> cancels{0};
  explicit CancellingSink(SftpService& s) : sftp(s) {}
  void emit(std::string_view, const nlohmann::json& p) override {
    if (p["transferred"].get<std::uint64_t>() > 0 && cancels++ == 0)
      sftp.cancel_transfer(p["taskId"].get<std::string>());
  }
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  bool send_channel(const ChannelRef&, const nlohmann::json&) override { return true; }
};

TEST_F(SlowLinkTest, ACancelCountsWhileTheLastPiecesDrain) {
  const std::string bytes = random_bytes(512u * 1024, 5);
  spit(local.path() / "small", bytes);
  spit(remote.path() / "small", bytes);
  spit(local.path() / "target", "old contents");
  connect_slow();
  for (std::string op : {"upload", "download"}) {
    CancellingSink sink(sftp);
    Status r = op == "upload" ? sftp.upload(sink, op, "slow", (local.path() / "small").string(), rpath("up-target"))
                              : sftp.download(sink, op, "slow", rpath("small"), (local.path() / "target").string());
    ASSERT_FALSE(r) << op << " finished despite the cancel";
    EXPECT_EQ(r.error().message, "cancelled") << op;
    EXPECT_EQ(sink.cancels.load(), 1) << op;
  }
  EXPECT_EQ(slurp(local.path() / "target"), "old contents");
}

}  // namespace
}  // namespace kt
