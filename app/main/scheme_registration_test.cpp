#include "app/main/scheme_registration.hpp"

#include <gtest/gtest.h>

#include "app/utils/private_file.hpp"
#include "app/utils/process.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

SchemeRegistration sample(const std::filesystem::path& apps, std::string exe) {
  return SchemeRegistration{.scheme = "kestruneterminal",
                            .desktop_file_name = "kestrune-app.desktop",
                            .app_name = "KesTerminal",
                            .executable = std::move(exe),
                            .applications_dir = apps};
}

TEST(SchemeRegistration, ExecLineQuotesThePathAndPassesTheUrl) {
  struct Case {
    std::string exe, exec_line;
  };
  for (const auto& c : {Case{"/opt/kt/kestrune-app", "Exec=\"/opt/kt/kestrune-app\" %u\n"},
                        Case{"/home/a b/$HOME/`x`/q\"/50%/k", "Exec=\"/home/a b/\\$HOME/\\`x\\`/q\\\"/50%%/k\" %u\n"},
                        Case{"/x\\y", "Exec=\"/x\\\\y\" %u\n"}}) {
    std::string e = scheme_desktop_entry(sample("/tmp", c.exe));
    EXPECT_NE(e.find(c.exec_line), std::string::npos) << e;
    EXPECT_NE(e.find("\nMimeType=x-scheme-handler/kestruneterminal;\n"), std::string::npos);
    EXPECT_EQ(e.rfind("[Desktop Entry]\n", 0), 0u);
  }
}

// With the real xdg-utils: afterwards the desktop answers our entry for the scheme.
TEST(SchemeRegistration, MakesTheEntryTheSchemesDefault) {
  if (!proc::find_program("xdg-mime")) GTEST_SKIP() << "xdg-utils not installed";
  testing::TempDir dir;
  auto data = dir.path() / "data";
  auto config = dir.path() / "config";
  std::filesystem::create_directories(config);
  testing::ScopedEnv data_env("XDG_DATA_HOME", data.string());
  testing::ScopedEnv config_env("XDG_CONFIG_HOME", config.string());
  auto apps = user_applications_dir();
  EXPECT_EQ(apps, data / "applications");

  auto reg = sample(apps, "/opt/kt dir/kestrune-app");
  ASSERT_TRUE(register_url_scheme(reg));
  auto q = proc::run({"xdg-mime", "query", "default", "x-scheme-handler/kestruneterminal"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->out, "kestrune-app.desktop\n");
  EXPECT_EQ(private_file::read_small(apps / "kestrune-app.desktop", 4096), scheme_desktop_entry(reg));
  if (proc::find_program("update-desktop-database")) {
    auto cache = private_file::read_small(apps / "mimeinfo.cache", 4096);
    ASSERT_TRUE(cache);
    EXPECT_NE(cache->find("x-scheme-handler/kestruneterminal=kestrune-app.desktop;"), std::string::npos);
  }

  // A moved program rewrites the entry; the same program leaves it as it is.
  auto moved = sample(apps, "/usr/bin/kestrune-app");
  ASSERT_TRUE(register_url_scheme(moved));
  EXPECT_EQ(private_file::read_small(apps / "kestrune-app.desktop", 4096), scheme_desktop_entry(moved));
  auto before = std::filesystem::last_write_time(apps / "kestrune-app.desktop");
  ASSERT_TRUE(register_url_scheme(moved));
  EXPECT_EQ(std::filesystem::last_write_time(apps / "kestrune-app.desktop"), before);
}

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
