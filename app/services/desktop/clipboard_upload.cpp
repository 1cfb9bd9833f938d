/*
 * Turns the clipboard into JSON that describes something to upload. The reading phase collects
 * entries for copied files, or else the raw pixels of an image, and finalize turns that into the
 * answer. An image is encoded to PNG in memory, written to a new file and then described through
 * the same entry_for as a copied file. A failed image read is returned as an error, while a failed
 * write is only logged and reported as kind "none".
 */
#include "app/services/desktop/clipboard_upload.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "app/services/desktop/local_files.hpp"
#include "kt/os_error.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace fs = std::filesystem;

namespace kt::clipboard_upload {
namespace {

// Shared by the libpng callbacks, which reach it through the writer's io and error pointers, so it
// must outlive the png struct.
struct PngSink {
  std::string bytes;
  std::string error;
};

void png_append(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.append(reinterpret_cast<const char*>(data), len);
}
void png_flush(png_structp) {}
// libpng requires that an error handler does not return. The message is stored first, then the
// jump lands at the setjmp in encode_png.
void png_error_fn(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = msg ? msg : "png error";
  png_longjmp(png, 1);
}
void png_warning_fn(png_structp, png_const_charp) {}

Result<std::string> encode_png(const RgbaImage& img) {
  // Widened before multiplying: in 32 bits, 65536 x 65536 would wrap to 0.
  const std::uint64_t need = std::uint64_t{img.width} * img.height * 4;
  if (img.width == 0 || img.height == 0) return fail("empty image");
  // The row pointers below are computed from width and height alone, so a shorter buffer would be
  // read past its end.
  if (img.pixels.size() != need) return failf("pixel buffer holds {} bytes, {} expected", img.pixels.size(), need);
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_error_fn, png_warning_fn);
  if (!png) return fail("cannot create PNG writer");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("cannot create PNG info");
  }
  // Built before setjmp, since jumping over the destructor of an object created after it would be
  // undefined. libpng keeps only the pointers, so the vector has to live until the image is
  // written.
  std::vector<png_bytep> rows(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y)
    rows[y] = const_cast<png_bytep>(img.pixels.data() + std::size_t{y} * img.width * 4);
  // Returns 0 when first called and 1 when png_error_fn jumps back, so this branch is the cleanup
  // for any libpng error below.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(sink.error);
  }
  png_set_write_fn(png, &sink, png_append, png_flush);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  // sink.bytes is a member, not a whole local variable, so without std::move it would be copied.
  return std::move(sink.bytes);
}

}  // namespace

nlohmann::ordered_json to_json(const UploadableEntry& e) {
  return {{"path", e.path}, {"name", e.name}, {"size", e.size}, {"isTemp", e.is_temp}};
}

std::optional<UploadableEntry> entry_for(const std::string& path, bool is_temp) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while directories, pipes and devices
  // do not.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  UploadableEntry e;
  // By default nlohmann's dump throws on invalid UTF-8, and file names may hold any bytes, so both
  // strings are converted first.
  e.path = utf8::from_lossy(path);
  e.name = utf8::from_lossy(local_files::file_name_of(path).value_or("upload"));
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.is_temp = is_temp;
  return e;
}

Result<RawUploadable> read_pasteboard_phase(DesktopOps& desktop) {
  RawUploadable raw;
  // Files win over an image. If there are no paths, or none of them names a regular file, the
  // image is tried instead.
  if (auto paths = desktop.clipboard_file_paths()) {
    for (const auto& p : *paths)
      if (auto e = entry_for(p, false)) raw.files.push_back(std::move(*e));
    if (!raw.files.empty()) return raw;
  }
  auto image = desktop.clipboard_read_image();
  if (!image) return fail(image.error());
  raw.image = std::move(*image);
  return raw;
}

Status write_png(const fs::path& path, const RgbaImage& image) {
  auto bytes = encode_png(image);
  if (!bytes) return fail(bytes.error());
  // O_EXCL makes the call fail if the name exists in any form, even as a dangling link, so a file
  // opened here was created here and may be unlinked on failure.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error(errno));
  std::size_t done = 0;
  // write may take fewer bytes than offered, so each round resumes at done. An interrupted call is
  // simply repeated.
  while (done < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, because close and unlink can overwrite errno. The partial file is removed.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only on close, so a failure here also discards the
  // file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(os_error(err));
  }
  return ok();
}

nlohmann::ordered_json finalize(RawUploadable raw, const fs::path& dir, std::uint64_t ns) {
  const nlohmann::ordered_json none = {{"kind", "none"}};
  if (!raw.files.empty()) {
    LOG_INFO("[Clipboard] clipboard_read_uploadable kind:files count:{}", raw.files.size());
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : raw.files) entries.push_back(to_json(e));
    return {{"kind", "files"}, {"entries", std::move(entries)}};
  }
  if (!raw.image) return none;
  RgbaImage image = std::move(*raw.image);
  raw.image.reset();
  // An empty image counts as nothing to upload; encode_png would refuse it and cause a warning.
  if (image.width == 0 || image.height == 0) return none;
  // ns alone makes the name unique: 5 gives "clipboard-image-5.png". A second call with the same
  // value and directory fails in write_png while that file exists.
  const fs::path path = dir / fmt::format("clipboard-image-{}.png", ns);
  if (auto w = write_png(path, image); !w) {
    LOG_WARN("[Clipboard] clipboard image read failed error:{}", fmt::format("encode png: {}", w.error().message));
    return none;
  }
  // Runs after the file is closed, so the size is that of the finished PNG.
  auto entry = entry_for(path.string(), true);
  if (!entry) return none;
  LOG_INFO("[Clipboard] clipboard_read_uploadable kind:image name:{} size:{}", entry->name, entry->size);
  return {{"kind", "image"}, {"entry", to_json(*entry)}};
}

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

std::uint64_t now_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A negative count would turn into a huge unsigned number: -1 would become 18446744073709551615.
  return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
}

}  // namespace kt::clipboard_upload
