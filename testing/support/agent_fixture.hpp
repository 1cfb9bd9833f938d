// Test support for the coding-agent launcher: tar.gz and zip archives built with libarchive
// (the runtime's bundled-resources.tar.gz, hostile archives, workspace zips read back), and the
// stand-in programs of testing/agent (the kvt CLI and the agent) as text to put into them.
// Header-only, for tests that link the services layer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kt::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stand-ins in testing/agent of the source tree that holds the running test program.
inline std::filesystem::path agent_standin_dir() {
  std::error_code ec;
  for (auto d = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path(); !d.empty(); d = d.parent_path()) {
    if (std::filesystem::exists(d / "testing/agent/fake-kvt.sh")) return d / "testing/agent";
    if (d == d.parent_path()) break;
  }
  ADD_FAILURE() << "testing/agent not found above the test program";
  return {};
}
inline std::string fake_kvt_script() { return read_text(agent_standin_dir() / "fake-kvt.sh"); }
inline std::string fake_kescode_script() { return read_text(agent_standin_dir() / "fake-kescode.sh"); }

struct ArchiveEntry {
  enum class Type { File, Dir, Symlink, Hardlink };
  std::string name;
  Type type = Type::File;
  std::string data;  // contents, or the link target
  unsigned mode = 0644;
};

inline void write_archive(const std::filesystem::path& out, const std::vector<ArchiveEntry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.type) {
      case ArchiveEntry::Type::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Type::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case ArchiveEntry::Type::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case ArchiveEntry::Type::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.data.c_str());
        break;
    }
    archive_entry_set_perm(en, e.mode);
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == ArchiveEntry::Type::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// bundled-resources.tar.gz with a manifest of that version (none: no manifest), the agent
// program (mode 0644, as a careless packer leaves it) and, when given, the kvt CLI.
inline void write_runtime_archive(const std::filesystem::path& out, const std::optional<std::string>& version,
                                  const std::optional<std::string>& kvt = fake_kvt_script()) {
  std::vector<ArchiveEntry> e;
  e.push_back({"bundled-resources/", ArchiveEntry::Type::Dir, "", 0755});
  if (version)
    e.push_back({"bundled-resources/package.json", ArchiveEntry::Type::File,
                 "{\"name\":\"bundle\",\"version\":\"" + *version + "\"}", 0644});
  e.push_back({"bundled-resources/node_modules/@kestrune/kescode-linux-x64/bin/kescode", ArchiveEntry::Type::File,
               fake_kescode_script(), 0644});
  if (kvt) e.push_back({"bundled-resources/bin/kvt", ArchiveEntry::Type::File, *kvt, 0644});
  write_archive(out, e, false);
}

struct ZipItem {
  std::string name;
  unsigned mode = 0;  // with the file-type bits
  long mtime = 0;
  std::string data;
};

inline std::vector<ZipItem> read_zip(const std::filesystem::path& p) {
  std::vector<ZipItem> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, p.c_str(), 16384) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a);
    archive_read_free(a);
    return out;
  }
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ZipItem it{archive_entry_pathname(e),
               static_cast<unsigned>(archive_entry_mode(e)),
               static_cast<long>(archive_entry_mtime(e)),
               {}};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) it.data.append(buf, static_cast<std::size_t>(n));
    out.push_back(std::move(it));
  }
  archive_read_free(a);
  return out;
}

}  // namespace kt::testing
