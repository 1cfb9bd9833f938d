// What clipboard_read_uploadable makes of the clipboard: copied files as upload entries, or an
// image written to a fresh private PNG in the temporary directory so that it uploads like any
// file. Phase one reads the clipboard (through DesktopOps), phase two writes and describes.
// Stateless; any thread but the main one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ports/desktop_ops.hpp"
#include "kt/result.hpp"

namespace kt::clipboard_upload {

struct UploadableEntry {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  bool is_temp = false;
};
nlohmann::ordered_json to_json(const UploadableEntry& e);  // members in declaration order

// Files, or an image, or (neither) nothing.
struct RawUploadable {
  std::vector<UploadableEntry> files;
  std::optional<RgbaImage> image;
};

// A regular file (links followed) as an entry; nothing otherwise.
std::optional<UploadableEntry> entry_for(const std::string& path, bool is_temp);

// Fails only when the clipboard cannot be reached.
Result<RawUploadable> read_pasteboard_phase(DesktopOps& desktop);

// {"kind":"none"} | {"kind":"files","entries":[...]} | {"kind":"image","entry":{...}}. Never fails.
nlohmann::ordered_json finalize(RawUploadable raw, const std::filesystem::path& temp_dir, std::uint64_t now_ns);

// Encodes 8-bit RGBA as PNG into a new file (created exclusively, mode 0600, links refused).
Status write_png(const std::filesystem::path& path, const RgbaImage& image);

// TMPDIR, else /tmp.
std::filesystem::path temp_dir();
// Wall clock in nanoseconds since the epoch, 0 before it.
std::uint64_t now_ns();

}  // namespace kt::clipboard_upload
