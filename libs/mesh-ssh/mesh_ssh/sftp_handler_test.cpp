/*
 * Drives MeshSftpHandler directly, without a channel or length framing: a test builds a request
 * packet by hand, passes it to handle() and picks the reply apart by byte offset, often checking
 * the disk as well. The fixture gives each test its own temporary home, named by HOME, and a
 * handler working in it. A reply starts with its type byte and a four-byte id, so what follows
 * begins at offset 5. The fixture keeps just the latest reply, and a Reply from ask() is valid
 * only until the next ask().
 */
#include "mesh_ssh/sftp_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.hpp"

namespace mesh_ssh {
namespace {

namespace fs = std::filesystem;
using kt::testing::ScopedEnv;
using kt::testing::TempDir;

// Request and reply packets (type byte first, no length), built and read field by field.
struct Pkt {
  std::string b;
  explicit Pkt(std::uint8_t type, std::uint32_t id) {
    b += static_cast<char>(type);
    u32(id);
  }
  Pkt& u32(std::uint32_t v) {
    // Most significant byte first, as SFTP sends integers: 40 goes out as 00 00 00 28.
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
    return *this;
  }
  Pkt& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  // The length comes from the view, not from a terminator, so a NUL inside s travels like any
  // other byte.
  Pkt& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b += s;
    return *this;
  }
};

// Views the packet without owning it, so the string behind it must live as long as the Reply is
// used.
struct Reply {
  std::string_view b;
  std::uint8_t type() const { return static_cast<std::uint8_t>(b[0]); }
  std::uint32_t u32_at(std::size_t off) const {
    std::uint32_t v = 0;
    // The cast to an unsigned byte matters where char is signed: 0xff would otherwise widen to all
    // ones and spoil the bytes already shifted in.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[off + static_cast<std::size_t>(i)]);
    return v;
  }
  // off points at the length field; the text starts four bytes later.
  std::string str_at(std::size_t off) const { return std::string(b.substr(off + 4, u32_at(off))); }
  // STATUS: code and message.
  std::uint32_t code() const { return u32_at(5); }
  std::string message() const { return str_at(9); }
};

class SftpHandlerTest : public ::testing::Test {
 protected:
  // Members are built in this order: the directory must exist before HOME can name it, and HOME
  // must be set before the handler is built.
  TempDir home{"kt-sftp-home"};
  ScopedEnv env{"HOME", home.path().string()};
  MeshSftpHandler h;
  std::string last;

  Reply ask(const Pkt& p) {
    last = h.handle(p.b);
    return Reply{last};
  }
  // Returns the new handle, or an empty string when the reply is anything but a HANDLE (102). The
  // last zero is the attribute flags: none are sent.
  std::string open(const std::string& path, std::uint32_t flags) {
    auto r = ask(Pkt(3, 1).str(path).u32(flags).u32(0));
    return r.type() == 102 ? r.str_at(5) : std::string();
  }
};

TEST_F(SftpHandlerTest, PathsResolveAgainstHome) {
  const auto root = home.path();
  struct Case {
    const char* in;
    fs::path want;
  };
  const Case cases[] = {
      {"", root},
      {".", root},
      {"~", root},
      {"~/notes.txt", root / "notes.txt"},
      {"notes.txt", root / "notes.txt"},
      {"~notes.txt", root / "~notes.txt"},
      {"/etc/hostname", "/etc/hostname"},
      {"../x", root / "../x"},
  };
  // Path comparison is lexical, so "../x" must come back joined but not collapsed. A tilde means
  // home only when alone or before a slash; "~notes.txt" is an ordinary name.
  for (const auto& c : cases) EXPECT_EQ(h.resolve(c.in), c.want) << c.in;
}

TEST_F(SftpHandlerTest, InitOnceThenConnectionLost) {
  // INIT has no request id: the four bytes after the type are the version, here 3, and the VERSION
  // reply has the same shape.
  std::string init = {1, 0, 0, 0, 3};
  auto v = h.handle(init);
  EXPECT_EQ(v, std::string({2, 0, 0, 0, 3}));
  auto again_bytes = h.handle(init);
  Reply again{again_bytes};
  EXPECT_EQ(again.type(), 101);
  EXPECT_EQ(again.code(), 7u);
  EXPECT_EQ(again.message(), "Connection lost");
}

TEST_F(SftpHandlerTest, RealpathAnswersHomeOrTheJoinedMissingPath) {
  auto r = ask(Pkt(16, 9).str("."));
  ASSERT_EQ(r.type(), 104);
  EXPECT_EQ(r.u32_at(5), 1u);
  EXPECT_EQ(r.str_at(9), fs::canonical(home.path()).string());
  // A path that exists is made canonical; a missing one cannot be, so it is only joined to the
  // home.
  r = ask(Pkt(16, 9).str("missing/file"));
  EXPECT_EQ(r.str_at(9), (home.path() / "missing/file").string());
}

TEST_F(SftpHandlerTest, OpenFlagsMapAndExclusiveCreateRefusesAnExistingFile) {
  auto w = open("~/new.txt", 0x08);  // create without read or write: opened for writing
  ASSERT_EQ(w, "f:1");
  auto r = ask(Pkt(6, 2).str(w).u64(0).str("hello"));
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(r.message(), "Ok");
  // Closed before the file is read back, and its number is not used again: the next handle below
  // is f:2.
  ask(Pkt(4, 3).str(w));
  EXPECT_EQ(kt::testing::read_file(home / "new.txt"), "hello");
  EXPECT_EQ(fs::status(home / "new.txt").permissions() & fs::perms::owner_write, fs::perms::owner_write);

  // Write, create and exclusive together. The existing file gives the general Failure, since
  // version 3 has no status of its own for that case.
  auto excl = ask(Pkt(3, 4).str("new.txt").u32(0x02 | 0x08 | 0x20).u32(0));
  EXPECT_EQ(excl.type(), 101);
  EXPECT_EQ(excl.code(), 4u);
  EXPECT_EQ(excl.message(), "Failure");
  auto missing = ask(Pkt(3, 5).str("absent.txt").u32(0x01).u32(0));
  EXPECT_EQ(missing.code(), 2u);
  EXPECT_EQ(missing.message(), "No such file");
  // The two refused opens above took no handle number, so this one is the second.
  EXPECT_EQ(open("new.txt", 0), "f:2") << "no flags at all: read";
}

TEST_F(SftpHandlerTest, ReadsStopAtTheEndAndAreCapped) {
  // Larger than the 256 KiB cap, so that the last read below is cut by the cap and not by the end
  // of the file.
  kt::testing::write_file(home / "data", std::string(300 * 1024, 'd'));
  auto f = open("data", 0x01);
  // Ten bytes remain after this offset, so a request for 100 gets a short read; only a read
  // starting past the end is answered with Eof.
  auto r = ask(Pkt(5, 1).str(f).u64(300 * 1024 - 10).u32(100));
  ASSERT_EQ(r.type(), 103);
  EXPECT_EQ(r.str_at(5).size(), 10u);
  r = ask(Pkt(5, 2).str(f).u64(400 * 1024).u32(100));
  EXPECT_EQ(r.code(), 1u);
  EXPECT_EQ(r.message(), "Eof");
  r = ask(Pkt(5, 3).str(f).u64(0).u32(0xffffffff));
  ASSERT_EQ(r.type(), 103);
  EXPECT_EQ(r.str_at(5).size(), 256u * 1024) << "a huge length is served up to the cap, never allocated";
}

TEST_F(SftpHandlerTest, DirectoryListsInBatchesOfAHundred) {
  fs::create_directory(home / "d");
  for (int i = 0; i < 250; ++i) kt::testing::write_file(home / "d" / ("e" + std::to_string(i)), "");
  auto r = ask(Pkt(11, 1).str("d"));
  ASSERT_EQ(r.type(), 102);
  auto dh = r.str_at(5);
  EXPECT_EQ(dh, "d:1");
  std::vector<std::uint32_t> counts;
  for (;;) {
    r = ask(Pkt(12, 2).str(dh));
    // The first reply that is not a NAME ends the loop and stays in r for the status check below.
    if (r.type() != 104) break;
    counts.push_back(r.u32_at(5));
  }
  // 250 files give 100 + 100 + 50, which also shows that "." and ".." are not listed.
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{100, 100, 50}));
  EXPECT_EQ(r.code(), 1u);
}

TEST_F(SftpHandlerTest, LongNameAndAttributes) {
  kt::testing::write_file(home / "d2" / "file", "12345");
  ::chmod((home / "d2" / "file").c_str(), 0640);
  ::utimensat(AT_FDCWD, (home / "d2" / "file").c_str(), std::array<timespec, 2>{{{86400, 0}, {86400, 0}}}.data(), 0);
  auto dh = ask(Pkt(11, 1).str("d2")).str_at(5);
  auto r = ask(Pkt(12, 2).str(dh));
  ASSERT_EQ(r.type(), 104);
  EXPECT_EQ(r.str_at(9), "file");
  // The name at offset 9 takes 4 + 4 bytes, which puts the long name's length at 17. The file's
  // time, 86400 seconds after the epoch, is Jan 02 1970 in UTC.
  EXPECT_EQ(r.str_at(13 + 4), fmt::format("-rw-r----- 0 {} {} 5 Jan 02 1970 file", ::getuid(), ::getgid()));
  auto st = ask(Pkt(17, 3).str("d2/file"));
  ASSERT_EQ(st.type(), 105);
  EXPECT_EQ(st.u32_at(5), 0xfu);
  // Flags, size and the uid and gid pair come first, so the mode is at 25. It carries the file
  // type as well: 0100000 for a regular file plus 0640.
  EXPECT_EQ(st.u32_at(5 + 4 + 8 + 8), 0100640u);
}

TEST_F(SftpHandlerTest, HandlesAndUnsupportedRequests) {
  EXPECT_EQ(ask(Pkt(4, 1).str("f:77")).code(), 0u) << "closing what was never open is fine";
  EXPECT_EQ(ask(Pkt(5, 2).str("f:77").u64(0).u32(1)).code(), 4u);
  auto dh = ask(Pkt(11, 3).str(".")).str_at(5);
  EXPECT_EQ(ask(Pkt(5, 4).str(dh).u64(0).u32(1)).code(), 4u) << "a directory handle given to read";
  kt::testing::write_file(home / "keep", "x");
  ::chmod((home / "keep").c_str(), 0644);
  // Asks for mode 0600 on a file that has 0644, so a request refused in words but carried out
  // anyway would show in the mode.
  auto r = ask(Pkt(9, 5).str("keep").u32(4).u32(0600));
  EXPECT_EQ(r.code(), 8u);
  EXPECT_EQ(r.message(), "Operation unsupported");
  EXPECT_EQ(fs::status(home / "keep").permissions(), fs::perms(0644));
  EXPECT_EQ(ask(Pkt(20, 6).str("a").str("b")).code(), 8u);
  EXPECT_EQ(ask(Pkt(200, 7).str("limits@openssh.com")).code(), 8u);
}

TEST_F(SftpHandlerTest, APathThatIsNotDecodedWholeActsOnNothing) {
  // A path string cut short, or one with a NUL, once acted on the home directory or on the
  // path before the NUL.
  fs::create_directory(home / "sub");
  kt::testing::write_file(home / "victim", "keep");
  // Six letters, the NUL and the x make 8. Without the explicit length the string would end at the
  // NUL.
  const std::string nul = std::string("victim\0x", 8);
  auto cut = [](std::uint8_t type) {
    Pkt p(type, 1);
    p.u32(40).b += "short";  // declares 40 bytes, holds 5
    return p;
  };
  struct Case {
    const char* what;
    Pkt request;
  };
  const Case cases[] = {
      {"remove cut", cut(13)},
      {"mkdir cut", cut(14)},
      {"rmdir cut", cut(15)},
      {"readlink cut", cut(19)},
      {"remove nul", Pkt(13, 1).str(nul)},
      {"rmdir nul", Pkt(15, 1).str(std::string("sub\0", 4))},
      {"rename nul", Pkt(18, 1).str(nul).str("moved")},
      {"rename cut target",
       [] {
         // The first path is whole and the second declares 9 bytes with none following, so the
         // handler has to decode both before it renames.
         Pkt p(18, 1);
         p.str("victim").u32(9);
         return p;
       }()},
      {"open nul", Pkt(3, 1).str(nul).u32(0x02 | 0x10).u32(0)},
      {"stat nul", Pkt(17, 1).str(nul)},
  };
  for (const auto& c : cases) {
    auto r = ask(c.request);
    EXPECT_EQ(r.type(), 101) << c.what;
    EXPECT_EQ(r.code(), 5u) << c.what;
    EXPECT_EQ(r.message(), "Bad message") << c.what;
  }
  EXPECT_TRUE(fs::is_directory(home.path()));
  EXPECT_TRUE(fs::is_directory(home / "sub"));
  EXPECT_EQ(kt::testing::read_file(home / "victim"), "keep");
  EXPECT_FALSE(fs::exists(home / "moved"));
  // An empty home is what a cut rmdir removed.
  TempDir empty{"kt-sftp-empty"};
  ScopedEnv empty_home{"HOME", empty.path().string()};
  // A new handler is needed because h was built while HOME named the other directory. That one
  // holds files, so only this empty home could really be lost to an rmdir.
  MeshSftpHandler fresh;
  EXPECT_EQ(Reply{fresh.handle(cut(15).b)}.code(), 5u);
  EXPECT_TRUE(fs::is_directory(empty.path()));
}

TEST_F(SftpHandlerTest, OpenHandlesAreCappedPerChannelAndFreedByClose) {
  kt::testing::write_file(home / "f", "x");
  std::vector<std::string> held;
  for (int i = 0; i < 256; ++i) {
    // Even turns open a directory and odd ones a file, 128 of each, so both kinds count towards
    // the same 256.
    auto handle = i % 2 ? open("f", 0x01) : ask(Pkt(11, 1).str(".")).str_at(5);
    ASSERT_FALSE(handle.empty()) << i;
    held.push_back(handle);
  }
  auto refused = ask(Pkt(3, 2).str("f").u32(0x01).u32(0));
  EXPECT_EQ(refused.type(), 101);
  EXPECT_EQ(refused.code(), 4u);
  // Refused in words: the status message is what a client shows.
  EXPECT_EQ(refused.message(),
            "This connection has 256 files and folders open, the most it may; close some of them and try again.");
  // Copied out, because the next ask() replaces the reply that refused looks into.
  const std::string words = refused.message();
  auto dir = ask(Pkt(11, 3).str("."));
  EXPECT_EQ(dir.code(), 4u) << "a directory handle counts as well";
  EXPECT_EQ(dir.message(), words);
  EXPECT_EQ(ask(Pkt(4, 4).str(held.back())).code(), 0u);
  EXPECT_EQ(ask(Pkt(3, 5).str("f").u32(0x01).u32(0)).type(), 102) << "a closed handle makes room";
}

TEST_F(SftpHandlerTest, RequestsMissingAHandleAreBadMessages) {
  kt::testing::write_file(home / "f", "x");
  auto held = open("f", 0x01);
  ASSERT_FALSE(held.empty());
  for (std::uint8_t type : {std::uint8_t{4}, std::uint8_t{8}, std::uint8_t{12}}) {  // close, fstat, readdir
    auto r = ask(Pkt(type, 9));
    EXPECT_EQ(r.type(), 101) << int(type);
    EXPECT_EQ(r.code(), 5u) << int(type);
    EXPECT_EQ(r.message(), "Bad message") << int(type);
  }
  // A close without a handle must not fall back on one that is open, so the held one has to read
  // still.
  EXPECT_EQ(ask(Pkt(5, 10).str(held).u64(0).u32(1)).type(), 103) << "the open handle is untouched";
}

TEST_F(SftpHandlerTest, RequestsThatChangeFilesNeverActOnTheHomeFolderThroughItsNames) {
  // An empty home is what an empty rmdir path removed.
  TempDir parent{"kt-sftp-parent"};
  // The home sits one level down so that the parent can be checked too: a home renamed or a stray
  // sibling would show there.
  const fs::path empty = parent / "home";
  fs::create_directory(empty);
  ScopedEnv empty_home{"HOME", empty.string()};
  MeshSftpHandler fresh;
  struct Case {
    const char* what;
    Pkt request;
    std::uint32_t code;
    const char* message;
  };
  // An empty path is answered as No such file even for setstat, which is otherwise unsupported, so
  // that check comes first. Names that do resolve to the home get Failure.
  const Case cases[] = {
      {"rmdir empty", Pkt(15, 1).str(""), 2, "No such file"},
      {"remove empty", Pkt(13, 1).str(""), 2, "No such file"},
      {"mkdir empty", Pkt(14, 1).str("").u32(0), 2, "No such file"},
      {"setstat empty", Pkt(9, 1).str("").u32(4).u32(0700), 2, "No such file"},
      {"rename from empty", Pkt(18, 1).str("").str("moved"), 2, "No such file"},
      {"rename to empty", Pkt(18, 1).str("x").str(""), 2, "No such file"},
      {"open empty for writing", Pkt(3, 1).str("").u32(0x02 | 0x08 | 0x10).u32(0), 2, "No such file"},
      {"symlink empty", Pkt(20, 1).str("x").str(""), 2, "No such file"},
      {"rmdir dot", Pkt(15, 1).str("."), 4, "Failure"},
      {"rmdir tilde", Pkt(15, 1).str("~"), 4, "Failure"},
      {"rmdir tilde slash", Pkt(15, 1).str("~/"), 4, "Failure"},
      {"rename home away", Pkt(18, 1).str("~/").str("/tmp/kt-sftp-gone"), 4, "Failure"},
  };
  for (const auto& c : cases) {
    // Kept in a named string because r views it through all the checks of this case.
    const std::string reply = fresh.handle(c.request.b);
    const Reply r{reply};
    EXPECT_EQ(r.type(), 101) << c.what;
    EXPECT_EQ(r.code(), c.code) << c.what;
    EXPECT_EQ(r.message(), c.message) << c.what;
    EXPECT_TRUE(fs::is_directory(empty)) << c.what;
  }
  EXPECT_TRUE(fs::is_empty(empty));
  EXPECT_EQ(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()), 1);
  // Reading requests still take the empty path for the home folder.
  EXPECT_EQ(Reply{fresh.handle(Pkt(17, 2).str("").b)}.type(), 105);
  EXPECT_EQ(Reply{fresh.handle(Pkt(11, 3).str("").b)}.type(), 102);
  // And a named folder inside it is removed as asked.
  fs::create_directory(empty / "sub");
  // The refusal covers the home itself, not what lies inside it.
  EXPECT_EQ(Reply{fresh.handle(Pkt(15, 4).str("sub").b)}.code(), 0u);
  EXPECT_FALSE(fs::exists(empty / "sub"));
}

TEST_F(SftpHandlerTest, OneConnectionsChannelsShareOneHandleBudget) {
  kt::testing::write_file(home / "f", "x");
  // No key is bound to this budget, so only the connection's own cap of 256 applies.
  auto budget = std::make_shared<SftpHandleBudget>();
  auto first = std::make_unique<MeshSftpHandler>(budget);
  MeshSftpHandler second(budget);
  auto open_in = [](MeshSftpHandler& handler) {
    const std::string reply = handler.handle(Pkt(3, 1).str("f").u32(0x01).u32(0).b);
    return Reply{reply}.type();
  };
  // 200 here and 56 in the second handler make exactly 256, so the next open fails in either one.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(open_in(*first), 102) << i;
  for (int i = 0; i < 56; ++i) ASSERT_EQ(open_in(second), 102) << i;
  EXPECT_EQ(open_in(second), 101) << "the connection's budget is spent";
  EXPECT_EQ(open_in(*first), 101);
  first.reset();  // a channel that ends gives its handles back
  // The destroyed handler returns its 200 without any close request, leaving the second one's 56.
  EXPECT_EQ(budget->held(), 56u);
  EXPECT_EQ(open_in(second), 102);
}

}  // namespace
}  // namespace mesh_ssh
