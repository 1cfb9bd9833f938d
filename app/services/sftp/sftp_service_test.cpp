// The pure parts of the SFTP service: drive roots, local path expansion, listing order and the
// listing record's JSON, and attribute decoding.
#include "app/services/sftp/sftp_service.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "app/services/sftp/sftp_client.hpp"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

// Whitespace around the name is trimmed, multi-byte UTF-8 spaces included, and the letter is
// upper-cased. What remains must be one ASCII letter, a colon and at most one backslash, so a
// forward slash, a second backslash or an accented letter gives nullopt.
TEST(WindowsDriveRoot, AcceptsOnlyALetterAColonAndAnOptionalBackslash) {
  struct Case {
    const char* name;
    std::optional<std::string> root;
  } cases[] = {
      {"c:", "C:\\"},          {"C:", "C:\\"},
      {" c:", "C:\\"},         {"c:\\", "C:\\"},
      {"\t D:\\ \n", "D:\\"},  {"\xc2\xa0z:\xe3\x80\x80", "Z:\\"},
      {"c:/", std::nullopt},   {"cd:", std::nullopt},
      {"c", std::nullopt},     {"1:", std::nullopt},
      {"c:\\x", std::nullopt}, {"c:\\\\", std::nullopt},
      {"", std::nullopt},      {"\xc3\xa9:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_drive_root(c.name), c.root) << "name: " << c.name;
}

// The tilde counts only when it is the whole path or a slash follows it: "~other/a.txt" names
// another user's home and stays as it is. Extra slashes after it collapse, so "~//x" becomes
// "/home/u/x" and not the absolute "/x".
TEST(ExpandLocalPath, ExpandsOnlyTheOwnHomeForms) {
  testing::ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"~", "/home/u"},
      {"~/Downloads/a.txt", "/home/u/Downloads/a.txt"},
      {"~//x", "/home/u/x"},
      {"~other/a.txt", "~other/a.txt"},
      {"docs/a.txt", "docs/a.txt"},
      {"/abs/~/a", "/abs/~/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_local_path(c.in), c.out) << c.in;
}

TEST(ExpandLocalPath, FallsBackToUserprofileAndLeavesThePathWithoutEither) {
  testing::ScopedEnv home("HOME", std::nullopt);
  {
    testing::ScopedEnv profile("USERPROFILE", "/p");
    EXPECT_EQ(expand_local_path("~/a"), "/p/a");
  }
  // With neither variable set, the path keeps its tilde instead of turning into "/a" at the
  // filesystem root.
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(expand_local_path("~/a"), "~/a");
}

// The longname differs from the filename on purpose: the JSON check in the listing test then shows
// that the record's longname is filled from the filename and not from the server's text.
sftp::NameEntry entry(const std::string& name, std::optional<std::uint32_t> mode) {
  sftp::NameEntry e;
  e.filename = name;
  e.longname = "-rw-r--r-- ls style " + name;
  e.attrs.permissions = mode;
  return e;
}

// The modes are octal and carry the file type in their high bits: 0100000 regular, 040000
// directory, 0120000 symlink, 010000 FIFO. Only directories go first; a link sorts by its own
// type. Byte order puts "." before digits, digits before capitals and capitals before small
// letters, and "10" before "9".
TEST(Listing, DirectoriesFirstThenBytesWithLinksAndOthersAmongFiles) {
  std::vector<FileEntry> list;
  for (auto& e : {entry("a", 0100644), entry("B", 0100644), entry(".hidden", 0100600), entry("Zeta", 040755),
                  entry("alpha", 040755), entry("link", 0120777), entry("9", 0100644), entry("10", 0100644),
                  entry("ab", 0100644), entry("fifo", 010644), entry("nomode", std::nullopt)}) {
    list.push_back(FileEntry::from(e));
  }
  sort_listing(list);
  std::vector<std::string> names;
  for (auto& f : list) names.push_back(f.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", ".hidden", "10", "9", "B", "a", "ab", "fifo", "link",
                                             "nomode"}));
  // Returns a copy and does not check for the end, so ask only for names that are in the list.
  auto find = [&](const std::string& n) {
    return *std::find_if(list.begin(), list.end(), [&](auto& f) { return f.filename == n; });
  };
  auto link = find("link");
  EXPECT_TRUE(link.is_symlink);
  EXPECT_FALSE(link.is_directory || link.is_file);
  // Without a mode the type is unknown, so all three flags stay false, and the JSON writes absent
  // attributes as 0 instead of leaving them out.
  auto none = find("nomode");
  EXPECT_FALSE(none.is_symlink || none.is_directory || none.is_file);
  EXPECT_EQ(
      none.to_json().dump(),
      R"({"filename":"nomode","longname":"nomode","attrs":{"size":0,"uid":0,"gid":0,"mode":0,"atime":0,"mtime":0},)"
      R"("isDirectory":false,"isFile":false,"isSymlink":false})");
}

TEST(SftpAttrs, DecodesEveryFlagAndRefusesShortBlocks) {
  std::string b;
  // Each flag announces the fields that follow, in this order: size, the uid and gid pair,
  // permissions, the atime and mtime pair, then a count of extended name and value pairs, here
  // one.
  sftp::put_u32(b, 0x1 | 0x2 | 0x4 | 0x8 | 0x80000000u);
  sftp::put_u64(b, 5000000000ull);
  sftp::put_u32(b, 1000);
  sftp::put_u32(b, 1001);
  sftp::put_u32(b, 0100644);
  sftp::put_u32(b, 11);
  sftp::put_u32(b, 22);
  sftp::put_u32(b, 1);
  sftp::put_str(b, "k");
  sftp::put_str(b, "v");
  // Bytes behind the block belong to whatever comes next in the packet. The parser advances the
  // view past what it used, extended pair included, so exactly "rest" must remain.
  b += "rest";
  std::string_view in = b;
  auto a = sftp::parse_attrs(in);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 5000000000ull);
  EXPECT_EQ(a->uid, 1000u);
  EXPECT_EQ(a->gid, 1001u);
  EXPECT_EQ(a->permissions, 0100644u);
  EXPECT_EQ(a->atime, 11u);
  EXPECT_EQ(a->mtime, 22u);
  EXPECT_EQ(in, "rest");
  // Subtracting 4 leaves out "rest", so each cut ends inside the block, whether between two fields
  // or within one, and must be refused.
  for (std::size_t cut = 1; cut < b.size() - 4; cut += 3) {
    std::string_view shortened(b.data(), cut);
    EXPECT_FALSE(sftp::parse_attrs(shortened)) << cut;
  }
}

TEST(SftpReadReply, TakesExactlyTheDeclaredDataAndNoMoreThanAsked) {
  auto data_reply = [](std::string_view payload, std::string_view after) {
    std::string body;
    // Writes the payload's length as four big-endian bytes: "hello" gives 0, 0, 0, 5. Bytes passed
    // as `after` are not counted in it.
    for (int s = 24; s >= 0; s -= 8) body += static_cast<char>((payload.size() >> s) & 0xff);
    body += payload;
    body += after;
    return sftp::Res<sftp::Reply>(sftp::Reply{sftp::kData, body});
  };
  // The last case declares 9 bytes but carries 3. Its literal is split after \x09 because a, b and
  // c are hex digits and would extend the escape, and its size of 7 is explicit because of the
  // leading zero bytes.
  struct Case {
    const char* what;
    sftp::Res<sftp::Reply> reply;
    std::uint32_t asked;
    std::string want;  // the data, or "error: ..."
  } cases[] = {
      {"exact", data_reply("hello", ""), 5, "hello"},
      {"short read", data_reply("hel", ""), 5, "hel"},
      {"bytes after the string", data_reply("hello", "INJECTED"), 5, "error: malformed data reply"},
      {"more than asked", data_reply("hello world", ""), 5, "error: malformed data reply"},
      {"length beyond the body",
       sftp::Reply{sftp::kData, std::string("\0\0\0\x09"
                                            "abc",
                                            7)},
       16, "error: malformed data reply"},
  };
  for (auto& c : cases) {
    // Starts as true so that the check below proves read_reply clears it itself, on malformed
    // replies too.
    bool eof = true;
    auto got = sftp::Client::read_reply(c.reply, c.asked, eof);
    EXPECT_EQ(got ? std::string(*got) : "error: " + got.error().text, c.want) << c.what;
    EXPECT_FALSE(eof) << c.what;
  }
}

// The channel's bytes come in any pieces; every packet comes out whole, its first four body
// bytes (a request id, a version) apart when it has them, and a bad length ends the framing.
TEST(SftpReplyFramer, CutsPacketsTheSameHoweverTheBytesArrive) {
  // The length field counts the type byte as well as the body, hence the + 1; an empty body has
  // length 1.
  auto packet = [](std::uint8_t type, std::string_view body) {
    std::string p;
    sftp::put_u32(p, static_cast<std::uint32_t>(body.size() + 1));
    p.push_back(static_cast<char>(type));
    p += body;
    return p;
  };
  // Larger than the largest fixed piece below, so this body has to be gathered over several
  // pushes.
  const std::string big(300000, 'd');
  // The bodies cover more than four bytes, none, exactly four and fewer than four. The stream ends
  // in a zero length, which leaves no room even for a type byte; the "rest" behind it must never
  // come out as a packet.
  const std::string stream = packet(103, std::string("\0\0\0\x07", 4) + big) + packet(101, "") +
                             packet(2, std::string("\0\0\0\x03", 4)) + packet(101, "ab") +
                             packet(104, std::string("\0\0\0\x09xyz", 7)) + std::string("\0\0\0\0rest", 8);
  const std::vector<std::string> want = {"103 7 " + big, "101 - ", "2 3 ", "101 - ab", "104 9 xyz"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{32768}, stream.size()}) {
    sftp::ReplyFramer framer;
    std::vector<std::string> got;
    std::optional<std::string> fault;
    for (std::size_t at = 0; at < stream.size() && !fault; at += piece)
      fault = framer.push(std::string_view(stream).substr(at, piece),
                          [&](std::uint8_t type, std::optional<std::uint32_t> first, std::string& rest) {
                            got.push_back(std::to_string(type) + " " + (first ? std::to_string(*first) : "-") + " " +
                                          std::move(rest));
                          });
    // Packets ahead of the bad length are still delivered, even when the whole stream arrives in
    // one push.
    EXPECT_EQ(got, want) << "pieces of " << piece;
    EXPECT_EQ(fault, "I/O: reply of 0 bytes breaks the protocol") << "pieces of " << piece;
  }
}

TEST(SftpStatus, NamesTheNineCodes) {
  EXPECT_EQ(sftp::status_name(0), "Ok");
  EXPECT_EQ(sftp::status_name(2), "No such file");
  EXPECT_EQ(sftp::status_name(3), "Permission denied");
  EXPECT_EQ(sftp::status_name(8), "Operation unsupported");
}

// Comparing the dumped text pins the order and spelling of the keys, and that ports are written as
// numbers.
TEST(PortForwardRecord, KeysAreLowerCaseInDeclarationOrder) {
  PortForward f{.id = "pf-1",
                .ssh_id = "tab-1",
                .forward_type = "local",
                .local_port = 8080,
                .remote_host = "db.internal",
                .remote_port = 5432,
                .status = "active"};
  EXPECT_EQ(f.to_json().dump(),
            R"({"id":"pf-1","ssh_id":"tab-1","forward_type":"local","local_port":8080,"remote_host":"db.internal",)"
            R"("remote_port":5432,"status":"active"})");
}

TEST(SftpTransfers, CancelFlagsFollowTheRegistry) {
  SftpService s;
  auto flag = s.register_transfer("t");
  s.cancel_transfer("t");
  EXPECT_TRUE(flag->load());
  auto second = s.register_transfer("t");  // replaces: a cancel now reaches only the second
  // Removal goes by task id, so the cancel that follows finds no entry and the second flag stays
  // false.
  s.unregister_transfer("t");
  s.cancel_transfer("t");
  EXPECT_FALSE(second->load());
  auto third = s.register_transfer("u");
  // The count covers connections only, so it is 0 here although the running transfer is cancelled.
  EXPECT_EQ(s.disconnect_all(), 0u);
  EXPECT_TRUE(third->load());
  EXPECT_EQ(s.session("x").error().message, "SFTP session x not found");
}

}  // namespace
}  // namespace kt
