// The manifest format's own page is what feed operators write manifests from: its example must
// be one the reader takes, and its key table must name the keys the reader knows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/services/update/update_feed.hpp"

namespace kt {
namespace {

std::string read_page() {
  std::ifstream f(std::string(KT_SOURCE_DIR) + "/app/services/update/update_manifest.md", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The block of four-space-indented lines after the line "Example:".
std::string example_of(const std::string& page) {
  std::istringstream in(page);
  std::string line, out;
  bool after = false;
  while (std::getline(in, line)) {
    if (!after) {
      after = line == "Example:";
      continue;
    }
    if (line.empty() && out.empty()) continue;
    if (!line.starts_with("    ")) break;
    out += line.substr(4) + "\n";
  }
  return out;
}

TEST(UpdateManifestPage, ItsExampleIsAManifestAndItsTableNamesEveryKey) {
  const std::string page = read_page();
  ASSERT_FALSE(page.empty());
  EXPECT_TRUE(page.starts_with("# The update feed and its manifest\n"));

  auto m = update_feed::parse_manifest(example_of(page));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->version, "0.4.1500");
  EXPECT_EQ(m->url, "https://downloads.example/kestrune-terminal-0.4.1500.pkg");
  EXPECT_TRUE(m->signature.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6")) << m->signature;
  EXPECT_EQ(m->notes, "Faster SFTP listings");

  for (const char* row : {"| key | required | value |\n|---|---|---|\n", "\n| `version` | yes | ",
                          "\n| `url` | yes | ", "\n| `signature` | yes | ", "\n| `notes` | no | "})
    EXPECT_NE(page.find(row), std::string::npos) << row;
}

}  // namespace
}  // namespace kt
