/*
 * Checks the edits made to the two OpenSSH client files and to the editor's settings.json, first
 * as text in and text out, then on disk. The pure cases feed literal file contents to the
 * functions and compare whole results, so a stray byte fails as surely as a wrong value. The
 * ConfigFiles tests run the writing functions against temporary home and data directories, handing
 * the locations in through UserDirs rather than through the process environment. They repeat calls
 * on purpose, because a second call meets the file the first one left.
 */
#include "app/services/vscode/vscode_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::vscode {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Characters are counted rather than bytes: the two-byte é becomes one dash, giving kt-vscode--1,
// while !!! becomes three. Thirty Q are lowered and stopped at 24, and the empty id gets an x so
// the alias does not end at its prefix.
TEST(VscodeConfig, TokensAliasesAndUserNames) {
  struct Case {
    std::string id, alias;
  } cases[] = {{"Room 42_A", "kt-vscode-room-42-a"},
               {std::string(30, 'Q'), "kt-vscode-" + std::string(24, 'q')},
               {"", "kt-vscode-x"},
               {"!!!", "kt-vscode----"},
               {"é1", "kt-vscode--1"}};
  for (const auto& c : cases) EXPECT_EQ(alias_for(c.id), c.alias) << c.id;
  EXPECT_EQ(host_key_alias_for("Host.7"), "kesterminal-host-7");

  for (const char* good : {"ubuntu", "first.last", "DOMAIN\\user", "a@b-c_d"}) EXPECT_TRUE(valid_ssh_username(good));
  // The empty name, a blank, a semicolon and a length of 65 are refused, while the dot, backslash,
  // at sign and dash above are accepted.
  for (std::string bad : {std::string(), std::string("bad user"), std::string(65, 'a'), std::string("x;y")})
    EXPECT_FALSE(valid_ssh_username(bad)) << bad;
}

TEST(VscodeConfig, ManagedBlockIsPlacedOnceAndReplacedInPlace) {
  const std::string block =
      build_block("kt-vscode-ab", 40022, "ubuntu", "/d/id_ed25519", "/d/known_hosts", "kesterminal-h1");
  // The alias stands in both markers, so one entry can be found and replaced without touching its
  // neighbours. The two paths are quoted because OpenSSH would otherwise split them at a blank.
  EXPECT_EQ(block,
            "# BEGIN kesterminal kt-vscode-ab\n"
            "Host kt-vscode-ab\n"
            "  HostName 127.0.0.1\n"
            "  Port 40022\n"
            "  User ubuntu\n"
            "  IdentityFile \"/d/id_ed25519\"\n"
            "  IdentitiesOnly yes\n"
            "  UserKnownHostsFile \"/d/known_hosts\"\n"
            "  HostKeyAlias kesterminal-h1\n"
            "  StrictHostKeyChecking accept-new\n"
            "  ConnectTimeout 15\n"
            "# END kesterminal kt-vscode-ab\n");

  // An empty file gets no leading blank line. Otherwise one blank line separates the block from
  // what precedes it, and a missing final line feed is supplied first, which is why the next two
  // cases end in the same text.
  EXPECT_EQ(splice_block("", "kt-vscode-ab", block), block);
  EXPECT_EQ(splice_block("Host a\n", "kt-vscode-ab", block), "Host a\n\n" + block);
  EXPECT_EQ(splice_block("Host a", "kt-vscode-ab", block), "Host a\n\n" + block);

  // The newer block differs in port and host key alias. The text on both sides must come back byte
  // for byte, without the blank line that appending would add.
  const std::string other = "Host other\n  Port 1\n";
  const std::string newer = build_block("kt-vscode-ab", 50000, "ubuntu", "/d/id_ed25519", "/d/known_hosts", "h");
  EXPECT_EQ(splice_block(other + block + "# tail\n", "kt-vscode-ab", newer), other + newer + "# tail\n");

  // A block whose end marker was lost is replaced through its indented lines, not shadowed.
  const std::string orphan = "# BEGIN kesterminal kt-vscode-ab\nHost kt-vscode-ab\n  HostName 127.0.0.1\n  Port 1\n";
  // The replacement stops at the unindented "Host other" line, so that entry and its own Port 1
  // survive.
  EXPECT_EQ(splice_block("Host a\n\n" + orphan + other, "kt-vscode-ab", newer), "Host a\n\n" + newer + other);
}

// OpenSSH applies an Include that follows a Host line just to the hosts that line matches, so a
// new include goes above the user's entries. A byte order mark has to stay at the very start of
// the file, hence the line is put behind it.
TEST(VscodeConfig, IncludeLineGoesFirstOnce) {
  const std::string inc = "Include \"/data/vscode-remote/ssh_config\"";
  struct Case {
    std::string before;
    // No value means that the file needs no write. The include is recognised with blanks or a tab
    // around it and with a carriage return at its end.
    std::optional<std::string> after;
  } cases[] = {
      {"", inc + "\n"},
      {"Host a\n  User b\n", inc + "\n\nHost a\n  User b\n"},
      {"\xEF\xBB\xBFHost a\n", "\xEF\xBB\xBF" + inc + "\n\nHost a\n"},
      {"Host a\r\n" + inc + "\r\n", std::nullopt},
      {"  " + inc + "\t\n", std::nullopt},
      // Another spelling of the same file is not recognised.
      {"Include /data/vscode-remote/ssh_config\n", inc + "\n\nInclude /data/vscode-remote/ssh_config\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_include(c.before, inc), c.after) << c.before;
}

// A new member goes in right behind the opening brace, so the text after it keeps its bytes, and a
// comma is added just when the object already has members. Where the alias exists, its value alone
// changes, as from windows to linux with x left standing. A blank body becomes a complete indented
// document.
TEST(VscodeConfig, PlatformSeedEditsOnlyItsOwnBytes) {
  struct Case {
    std::string body, alias, platform;
    // Tells three outcomes apart: new text, success without text when the platform is set already,
    // and an error. The key appearing a second time, even nested under x, is refused as ambiguous.
    Result<std::optional<std::string>> want;
  } cases[] = {
      {"{\"editor.fontSize\": 13}", "kt-vscode-ab", "linux",
       std::optional<std::string>(
           "{ \"remote.SSH.remotePlatform\": { \"kt-vscode-ab\": \"linux\" },\"editor.fontSize\": 13}")},
      {"  \n", "kt-vscode-ab", "macOS",
       std::optional<std::string>("{\n  \"remote.SSH.remotePlatform\": {\n    \"kt-vscode-ab\": \"macOS\"\n  }\n}\n")},
      {"{}", "kt-vscode-ab", "linux",
       std::optional<std::string>("{ \"remote.SSH.remotePlatform\": { \"kt-vscode-ab\": \"linux\" } }")},
      {"{\n  \"a\": 1,\n  \"remote.SSH.remotePlatform\": {\"kt-vscode-ab\": \"windows\", \"x\": \"linux\"}\n}",
       "kt-vscode-ab", "linux",
       std::optional<std::string>(
           "{\n  \"a\": 1,\n  \"remote.SSH.remotePlatform\": {\"kt-vscode-ab\": \"linux\", \"x\": \"linux\"}\n}")},
      {"{\"remote.SSH.remotePlatform\": {\"x\": \"linux\"}}", "kt-vscode-ab", "windows",
       std::optional<std::string>(
           "{\"remote.SSH.remotePlatform\": { \"kt-vscode-ab\": \"windows\",\"x\": \"linux\"}}")},
      {"{\"remote.SSH.remotePlatform\": {}}", "kt-vscode-ab", "linux",
       std::optional<std::string>("{\"remote.SSH.remotePlatform\": { \"kt-vscode-ab\": \"linux\" }}")},
      {"{\"remote.SSH.remotePlatform\": {\"kt-vscode-ab\": \"linux\"}}", "kt-vscode-ab", "linux",
       std::optional<std::string>()},
      {"{\"remote.SSH.remotePlatform\": 3}", "kt-vscode-ab", "linux",
       fail("remote.SSH.remotePlatform is not an object")},
      {"{\"x\": {\"remote.SSH.remotePlatform\": 1}, \"remote.SSH.remotePlatform\": {}}", "kt-vscode-ab", "linux",
       fail("ambiguous remote.SSH.remotePlatform occurrences")},
      {"[1]", "kt-vscode-ab", "linux", fail("settings.json root is not an object")},
      {"{}", "kt-vscode-ab", "solaris", fail("unsupported remote platform: \"solaris\"")},
      {"{}", "Bad Alias", "linux", fail("unsupported alias: \"Bad Alias\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(seed_remote_platform_body(c.body, c.alias, c.platform), c.want) << c.body;

  // The start of the message is compared and what follows the colon is left open.
  auto commented = seed_remote_platform_body("{\n  // mine\n  \"a\": 1\n}", "kt-vscode-ab", "linux");
  ASSERT_FALSE(commented);
  EXPECT_TRUE(commented.error().message.starts_with("settings.json is not plain JSON (comments?): "))
      << commented.error().message;
}

TEST(VscodeConfig, SettingsPathFollowsTheLauncherAndTheEnvironment) {
  // The launcher path selects the product directory, the environment the base. An XDG directory
  // wins over home; without one the base is .config under home, or under userprofile when home is
  // absent.
  UserDirs xdg{"/home/u", std::nullopt, "/cfg"};
  EXPECT_EQ(*settings_path("/usr/bin/code", xdg), "/cfg/Code/User/settings.json");
  EXPECT_EQ(*settings_path("/opt/VSCode-Insiders/bin/code", xdg), "/cfg/Code - Insiders/User/settings.json");
  EXPECT_EQ(*settings_path("/opt/VSCodium/bin/code", xdg), "/cfg/VSCodium/User/settings.json");
  EXPECT_EQ(*settings_path("/usr/bin/code", UserDirs{"/home/u", std::nullopt, std::nullopt}),
            "/home/u/.config/Code/User/settings.json");
  EXPECT_EQ(*settings_path("/usr/bin/code", UserDirs{std::nullopt, "/p", std::nullopt}),
            "/p/.config/Code/User/settings.json");
  EXPECT_EQ(settings_path("/usr/bin/code", UserDirs{}).error().message, "cannot resolve VS Code settings path");
}

// Members are initialised in the order they stand here, and later ones are built from earlier
// ones: dir needs data, managed needs dir. Neither dir nor the .ssh directory is created by the
// fixture.
struct ConfigFiles : ::testing::Test {
  TempDir home{"kt-vscode-home"};
  TempDir data{"kt-vscode-data"};
  std::filesystem::path dir = data / "vscode-remote";
  UserDirs dirs{home.path().string(), std::nullopt, std::nullopt};
  std::filesystem::path user_config = home / ".ssh/config";
  std::filesystem::path managed = dir / "ssh_config";
};

TEST_F(ConfigFiles, EntryAndIncludeAreWrittenOnceAndKeepTheUsersFile) {
  // The starting file has a byte order mark, CRLF line ends and mode 0644, so the checks below can
  // see that the first two are kept and the mode is tightened to 0600.
  write_file(user_config, "\xEF\xBB\xBFHost a\r\n  User b\r\n");
  ::chmod(user_config.c_str(), 0644);
  // The config becomes a link into a dotfiles directory. A rename onto the link itself would
  // replace it with a plain file and leave the target stale.
  auto real_config = home / "dotfiles/ssh_config";
  std::filesystem::create_directories(real_config.parent_path());
  std::filesystem::rename(user_config, real_config);
  std::filesystem::create_symlink(real_config, user_config);

  testing::LogCapture logs;
  auto alias = write_ssh_config_entry(dir, "Rec 1", "host-1", 40022, "ubuntu", dirs);
  ASSERT_TRUE(alias) << alias.error().message;
  EXPECT_EQ(*alias, "kt-vscode-rec-1");
  const std::string inc = "Include \"" + managed.string() + "\"";
  EXPECT_TRUE(std::filesystem::is_symlink(user_config)) << "the link stays and its target is written";
  EXPECT_EQ(read_file(real_config), "\xEF\xBB\xBF" + inc + "\n\nHost a\r\n  User b\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(real_config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(
      logs.contains("INFO [VSCode] include added config:" + user_config.string() + " managed:" + managed.string()));

  // The same record with port 40023 must replace its entry, while another record is appended
  // behind a blank line. Both entries name the same key and known_hosts file in dir.
  ASSERT_TRUE(write_ssh_config_entry(dir, "Rec 1", "host-1", 40023, "ubuntu", dirs));
  ASSERT_TRUE(write_ssh_config_entry(dir, "rec-2", "host-2", 40024, "root", dirs));
  const std::string first =
      build_block("kt-vscode-rec-1", 40023, "ubuntu", dir / "id_ed25519", dir / "known_hosts", "kesterminal-host-1");
  const std::string second =
      build_block("kt-vscode-rec-2", 40024, "root", dir / "id_ed25519", dir / "known_hosts", "kesterminal-host-2");
  EXPECT_EQ(read_file(managed), first + "\n" + second);
  EXPECT_EQ(read_file(real_config), "\xEF\xBB\xBF" + inc + "\n\nHost a\r\n  User b\r\n") << "included once";

  auto bad = write_ssh_config_entry(dir, "r", "h", 1, "bad user", dirs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unsupported ssh username: \"bad user\"");
  // Empty UserDirs leave no place to look for ~/.ssh/config, which is reported as an error.
  auto homeless = write_ssh_config_entry(dir, "r", "h", 1, "u", UserDirs{});
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message, "cannot resolve home directory");
}

TEST_F(ConfigFiles, PlatformSettingIsWrittenOnceAndRefusesComments) {
  dirs.xdg_config_home = (home / "cfg").string();
  auto settings = home / "cfg/Code/User/settings.json";
  // The first call starts from a missing file and returns true; the identical second call finds
  // the value set and returns false.
  ASSERT_EQ(ensure_remote_platform_setting("/usr/bin/code", "kt-vscode-ab", "linux", dirs), Result<bool>(true));
  EXPECT_EQ(read_file(settings), "{\n  \"remote.SSH.remotePlatform\": {\n    \"kt-vscode-ab\": \"linux\"\n  }\n}\n");
  ASSERT_EQ(ensure_remote_platform_setting("/usr/bin/code", "kt-vscode-ab", "linux", dirs), Result<bool>(false));

  // The text edit works without the byte order mark, so the writer has to take it off before and
  // put it back after.
  write_file(settings, "\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_EQ(ensure_remote_platform_setting("/usr/bin/code", "kt-vscode-ab", "windows", dirs), Result<bool>(true));
  EXPECT_EQ(read_file(settings),
            "\xEF\xBB\xBF{ \"remote.SSH.remotePlatform\": { \"kt-vscode-ab\": \"windows\" },\"a\": 1}");

  const std::string commented = "{\n  // mine\n  \"a\": 1\n}\n";
  write_file(settings, commented);
  auto r = ensure_remote_platform_setting("/usr/bin/code", "kt-vscode-ab", "linux", dirs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("settings.json is not plain JSON (comments?):"));
  EXPECT_EQ(read_file(settings), commented);
}

// The files edited in place are another program's; one past what such a file holds is refused
// in words and left as it was, whichever of them it is.
TEST_F(ConfigFiles, AFileEditedInPlacePastItsBoundIsRefusedAndLeftAsItWas) {
  dirs.xdg_config_home = (home / "cfg").string();
  const auto settings = home / "cfg/Code/User/settings.json";
  // Valid JSON of 16777216 + 9 bytes, so the refusal comes from the size and not from the syntax.
  const std::string big = "{\"a\": \"" + std::string(16u << 20, 'x') + "\"}";
  for (const auto& file : {settings, user_config, managed}) {
    // Just one of the three files exists in a pass, so the path in the message must be the one
    // under test.
    std::filesystem::remove(settings);
    std::filesystem::remove(user_config);
    std::filesystem::remove(managed);
    std::filesystem::create_directories(file.parent_path());
    write_file(file, big);
    std::optional<std::string> refused;
    if (file == settings) {
      auto r = ensure_remote_platform_setting("/usr/bin/code", "kt-vscode-ab", "linux", dirs);
      if (!r) refused = r.error().message;
    } else if (auto r = write_ssh_config_entry(dir, "r", "h", 1, "u", dirs); !r) {
      refused = r.error().message;
    }
    ASSERT_TRUE(refused) << file;
    EXPECT_EQ(*refused,
              "read " + file.string() + " failed: the file is larger than 16777216 bytes, more than this app edits");
    EXPECT_EQ(std::filesystem::file_size(file), big.size()) << file;
  }
  // Just under it is still edited.
  std::filesystem::remove(managed);
  // The loop's last pass left an oversized managed file, which is why it is removed first. This
  // comment line has 16777216 - 97 bytes.
  write_file(user_config, "# " + std::string((16u << 20) - 100, 'c') + "\n");
  EXPECT_TRUE(write_ssh_config_entry(dir, "r", "h", 1, "u", dirs));
}

}  // namespace
}  // namespace kt::vscode
