/*
 * Checks the desktop entry's text, what registration leaves on disk, and when it calls the desktop
 * tools. The first test compares strings only. The next two use the real xdg tools with the XDG
 * variables pointed into a temporary folder, and one of them goes as far as opening a link. The
 * fourth swaps the tools for scripts found through PATH, so that each run can be counted, and the
 * last provokes a failure. All of them build their registration through one helper.
 */
#include "app/main/scheme_registration.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "app/utils/private_file.hpp"
#include "app/utils/process.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

// The launcher stays empty here, so a path that needs quoting is quoted in the entry unless the
// test sets a launcher itself. The default `mimeapps` names a file that should not exist, so a
// test that expects the registration to read as current has to pass a real one.
SchemeRegistration sample(const std::filesystem::path& apps, std::string exe,
                          std::filesystem::path mimeapps = "/nonexistent/mimeapps.list") {
  return SchemeRegistration{.scheme = "kestruneterminal",
                            .desktop_file_name = "kestrune-app.desktop",
                            .app_name = "KesTerminal",
                            .executable = std::move(exe),
                            .applications_dir = apps,
                            .mimeapps_list = std::move(mimeapps)};
}

// Quoted only where a reserved character needs it; inside quotes the quoting escapes, then the
// value's escaping doubles each backslash, and % is doubled.
TEST(SchemeRegistration, ExecLineQuotesThePathOnlyWhereItMustAndPassesTheUrl) {
  struct Case {
    std::string exe, exec_line;
  };
  // Traced for `/x\y`: the quoting turns one backslash into two, the value's escaping turns two
  // into four, and the C++ literal shows these as eight. A `$` likewise ends as two backslashes
  // and `$`. The percent sign alone is doubled without causing quotes, while an apostrophe causes
  // quotes but is not escaped.
  for (const auto& c :
       {Case{"/opt/kt/kestrune-app", "Exec=/opt/kt/kestrune-app %u\n"},
        Case{"/opt/50%/kestrune-app", "Exec=/opt/50%%/kestrune-app %u\n"},
        Case{"/home/a b/$HOME/`x`/q\"/50%/k", "Exec=\"/home/a b/\\\\$HOME/\\\\`x\\\\`/q\\\\\"/50%%/k\" %u\n"},
        Case{"/x\\y", "Exec=\"/x\\\\\\\\y\" %u\n"}, Case{"/opt/kt's/k", "Exec=\"/opt/kt's/k\" %u\n"}}) {
    std::string e = scheme_desktop_entry(sample("/tmp", c.exe));
    // The newline in front and the one ending `exec_line` make this match a whole line, so extra
    // text before or after the command fails too.
    EXPECT_NE(e.find("\n" + c.exec_line), std::string::npos) << e;
    EXPECT_NE(e.find("\nMimeType=x-scheme-handler/kestruneterminal;\n"), std::string::npos);
    // `rfind` with position 0 can only match at the very start, which makes this a prefix test.
    EXPECT_EQ(e.rfind("[Desktop Entry]\n", 0), 0u);
  }
}

// The browser hands a link back through xdg-open; in its generic mode (no desktop named, or
// LXDE) it runs the Exec line's first word as the program, so the registered entry must open
// the program with the link there too: from a folder whose name needs quoting, through the
// launcher in the user's data folder.
TEST(SchemeRegistration, XdgOpenWithoutADesktopEnvironmentStartsTheProgramWithTheLink) {
  // Fails rather than skips when xdg-open is absent, unlike the next test, which skips without
  // xdg-mime.
  ASSERT_TRUE(proc::find_program("xdg-open")) << "xdg-utils is installed by scripts/setup";
  // One folder that needs no quoting, one with a space, and one with a space, both kinds of quote
  // and a `$`.
  for (const std::string folder : {"bin", "my checkout", "Ada's \"kt\" $HOME"}) {
    SCOPED_TRACE(folder);
    testing::TempDir dir;
    auto data = dir.path() / "data", config = dir.path() / "config", bin = dir.path() / folder;
    auto got = dir.path() / "got";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(bin);
    ASSERT_TRUE(private_file::write_atomic(bin / "kestrune-app",
                                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + got.string() + "'\n", 0755));
    // Both variables must be set before the `user_...` functions below are called, since those
    // build their paths from them.
    testing::ScopedEnv data_env("XDG_DATA_HOME", data.string());
    testing::ScopedEnv config_env("XDG_CONFIG_HOME", config.string());
    auto reg = sample(user_applications_dir(), (bin / "kestrune-app").string(), user_mimeapps_list());
    reg.launcher = user_launcher_path();
    EXPECT_EQ(reg.launcher, data / "kestrune-app/kestrune-app-launcher");
    ASSERT_TRUE(register_url_scheme(reg));
    // The Exec line names a path that needs no quoting.
    auto entry = private_file::read_small(data / "applications/kestrune-app.desktop", 4096).value_or("");
    const std::string direct = folder == "bin" ? (bin / "kestrune-app").string() : reg.launcher.string();
    EXPECT_NE(entry.find("\nExec=" + direct + " %u\n"), std::string::npos) << entry;
    // The launcher is written only when the entry runs it, so the plain folder must leave none
    // behind.
    EXPECT_EQ(std::filesystem::exists(reg.launcher), folder != "bin");
    EXPECT_TRUE(scheme_registration_current(reg));

    // The `&` and `?` mean something to a shell, so a link passed on unquoted anywhere along the
    // way would arrive cut or altered.
    const std::string link = "kestruneterminal://auth/callback?session_id=abc&token=t1";
    for (std::optional<std::string> desktop : {std::optional<std::string>{}, std::optional<std::string>{"LXDE"}}) {
      // Without this, the file from the first desktop's round would pass for a start in the
      // second.
      std::filesystem::remove(got);
      // xdg-open recognises a desktop by variables such as these, and one carried over from the
      // developer's session would steer it away from generic mode. The bus address names a socket
      // that does not exist, which keeps the run off the real session bus.
      auto r = proc::run({"xdg-open", link}, {.env = {{"XDG_CURRENT_DESKTOP", desktop},
                                                      {"DESKTOP_SESSION", std::nullopt},
                                                      {"KDE_FULL_SESSION", std::nullopt},
                                                      {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
                                                      {"MATE_DESKTOP_SESSION_ID", std::nullopt},
                                                      {"LXQT_SESSION_CONFIG", std::nullopt},
                                                      {"BROWSER", std::nullopt},
                                                      {"DISPLAY", ":0"},
                                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}});
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->success()) << desktop.value_or("(none)") << ": " << r->err;
      // Comparing the whole file proves there was exactly one argument; a link split in two would
      // give two lines.
      EXPECT_EQ(private_file::read_small(got, 4096).value_or("(not started)"), link + "\n")
          << desktop.value_or("(none)");
    }
  }
}

// With the real xdg-utils: afterwards the desktop answers our entry for the scheme.
TEST(SchemeRegistration, MakesTheEntryTheSchemesDefault) {
  if (!proc::find_program("xdg-mime")) GTEST_SKIP() << "xdg-utils not installed";
  testing::TempDir dir;
  auto data = dir.path() / "data";
  auto config = dir.path() / "config";
  // Only the config folder is made here; the applications folder is left for the registration to
  // create.
  std::filesystem::create_directories(config);
  testing::ScopedEnv data_env("XDG_DATA_HOME", data.string());
  testing::ScopedEnv config_env("XDG_CONFIG_HOME", config.string());
  auto apps = user_applications_dir();
  EXPECT_EQ(apps, data / "applications");
  EXPECT_EQ(user_mimeapps_list(), config / "mimeapps.list");

  // The space makes this the quoted form, as no launcher is set. The program is never started, so
  // it need not exist.
  auto reg = sample(apps, "/opt/kt dir/kestrune-app", user_mimeapps_list());
  EXPECT_FALSE(scheme_registration_current(reg));
  ASSERT_TRUE(register_url_scheme(reg));
  // What the real tools wrote reads as our registration, so the next start runs none of them.
  EXPECT_TRUE(scheme_registration_current(reg));
  auto q = proc::run({"xdg-mime", "query", "default", "x-scheme-handler/kestruneterminal"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->out, "kestrune-app.desktop\n");
  EXPECT_EQ(private_file::read_small(apps / "kestrune-app.desktop", 4096), scheme_desktop_entry(reg));
  // `mimeinfo.cache` is the output of update-desktop-database, so it can be expected only where
  // that tool is installed.
  if (proc::find_program("update-desktop-database")) {
    auto cache = private_file::read_small(apps / "mimeinfo.cache", 4096);
    ASSERT_TRUE(cache);
    EXPECT_NE(cache->find("x-scheme-handler/kestruneterminal=kestrune-app.desktop;"), std::string::npos);
  }

  // A moved program rewrites the entry; the same program leaves it as it is.
  auto moved = sample(apps, "/usr/bin/kestrune-app", user_mimeapps_list());
  // The default and the database still name our entry at this point; only the program's path
  // differs, so the comparison of the entry's text has to catch it.
  EXPECT_FALSE(scheme_registration_current(moved));
  ASSERT_TRUE(register_url_scheme(moved));
  EXPECT_EQ(private_file::read_small(apps / "kestrune-app.desktop", 4096), scheme_desktop_entry(moved));
  // The contents alone could not show a needless rewrite with the same text, but the modification
  // time would.
  auto before = std::filesystem::last_write_time(apps / "kestrune-app.desktop");
  ASSERT_TRUE(register_url_scheme(moved));
  EXPECT_EQ(std::filesystem::last_write_time(apps / "kestrune-app.desktop"), before);
}

// The tools are stand-ins that note each run: they run only when the files do not already say
// that our entry is the scheme's default.
TEST(SchemeRegistration, TheToolsRunOnlyWhenTheRegistrationIsNotOurs) {
  testing::TempDir dir;
  auto bin = dir.path() / "bin", apps = dir.path() / "applications", runs = dir.path() / "runs";
  auto mimeapps = dir.path() / "mimeapps.list";
  std::filesystem::create_directories(bin);
  // Each script appends its own name to `runs`, recording which tools ran, how often and in what
  // order. They use nothing but the shell's own `echo`, because PATH is about to hold only this
  // folder.
  for (const char* tool : {"xdg-mime", "update-desktop-database"})
    ASSERT_TRUE(private_file::write_atomic(
        bin / tool, std::string("#!/bin/sh\necho ") + tool + " >> '" + runs.string() + "'\n", 0755));
  testing::ScopedEnv path_env("PATH", bin.string());
  const auto reg = sample(apps, "/opt/kt/kestrune-app", mimeapps);
  const std::string ours = "[Default Applications]\nx-scheme-handler/kestruneterminal=kestrune-app.desktop\n";
  const std::string cache = "[MIME Cache]\nx-scheme-handler/kestruneterminal=kestrune-app.desktop;\n";
  struct Case {
    const char* what;
    // An empty optional means the file is absent, which differs from a file that is present
    // without our line.
    std::optional<std::string> entry, defaults, mime_cache;
    bool tools_run;
  };
  for (const auto& c : {
           // Apart from the first, each case that expects the tools to run spoils one of the three
           // files and keeps the other two right. In a list such as
           // `other.desktop;kestrune-app.desktop;` the first name is the default, so ours in
           // second place does not count.
           Case{"nothing registered yet", std::nullopt, std::nullopt, std::nullopt, true},
           Case{"all in place", scheme_desktop_entry(reg), ours, cache, false},
           Case{"our default after other lines", scheme_desktop_entry(reg),
                "[Added Associations]\nx-scheme-handler/kestruneterminal=other.desktop\n\n" + ours +
                    "text/plain=gedit.desktop\n",
                "[MIME Cache]\ntext/plain=gedit.desktop;\nx-scheme-handler/kestruneterminal=kestrune-app.desktop;\n",
                false},
           Case{"the program moved", scheme_desktop_entry(sample(apps, "/old/kestrune-app")), ours, cache, true},
           Case{"another program is the default", scheme_desktop_entry(reg),
                "[Default Applications]\nx-scheme-handler/kestruneterminal=other.desktop;kestrune-app.desktop;\n",
                cache, true},
           Case{"our line outside the defaults group", scheme_desktop_entry(reg),
                "[Added Associations]\nx-scheme-handler/kestruneterminal=kestrune-app.desktop\n", cache, true},
           Case{"no desktop database entry", scheme_desktop_entry(reg), ours, "[MIME Cache]\n", true},
       }) {
    // Each case starts from empty folders, or files and recorded runs from the previous one would
    // decide its result.
    std::filesystem::remove_all(apps);
    std::filesystem::remove(mimeapps);
    std::filesystem::remove(runs);
    std::filesystem::create_directories(apps);
    for (const auto& [path, text] : {std::pair{apps / "kestrune-app.desktop", c.entry}, std::pair{mimeapps, c.defaults},
                                     std::pair{apps / "mimeinfo.cache", c.mime_cache}}) {
      if (text) {
        ASSERT_TRUE(private_file::write_atomic(path, *text, 0644));
      }
    }
    // The scripts write neither a default nor a database, yet success is expected: the result does
    // not depend on the files reading as current afterwards.
    ASSERT_TRUE(register_url_scheme(reg)) << c.what;
    EXPECT_EQ(private_file::read_small(runs, 4096).value_or(""),
              c.tools_run ? "xdg-mime\nupdate-desktop-database\n" : "")
        << c.what;
    // Whatever the entry held before, it must end as the text for this program, also in the cases
    // where no tool runs.
    EXPECT_EQ(private_file::read_small(apps / "kestrune-app.desktop", 4096), scheme_desktop_entry(reg)) << c.what;
  }
}

// A regular file stands where a parent folder is needed, so creating the folder fails even for
// root, which a test based on permissions could not promise.
TEST(SchemeRegistration, AnUnwritableDirectoryIsReported) {
  testing::TempDir dir;
  auto file = dir.path() / "not-a-dir";
  ASSERT_TRUE(private_file::write(file, "x"));
  auto r = register_url_scheme(sample(file / "applications", "/opt/kt/kestrune-app"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not-a-dir"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace kt
