/*
 * Runs the upload code against real temporary directories and compares the exact JSON, the file on
 * disk and the log. Images are made by gradient, written by finalize and read back by decode, so
 * the pixels make a full round trip. The clock value is passed in as a fixed number, which makes
 * the file names predictable.
 */
#include "app/services/desktop/clipboard_upload.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kt {
namespace {

namespace cu = clipboard_upload;

// Decodes a PNG file with libpng's simplified reader.
std::optional<RgbaImage> decode(const fs::path& p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, p.c_str())) return std::nullopt;
  // Has to be set between the two libpng calls: the first fills in width and height, and the
  // buffer size and the output layout both depend on this format.
  img.format = PNG_FORMAT_RGBA;
  RgbaImage out{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Each pixel depends on its position, so swapped rows, columns or channels would show: x 3, y 2
// gives 3, 2, 200, 5.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 200,
                                           static_cast<std::uint8_t>(x + y)});
  return img;
}

TEST(ClipboardUpload, CopiedFilesAreListedWithTheKindFirst) {
  testing::TempDir dir;
  // The listed file need not exist, because finalize copies file entries into the JSON without
  // looking at the disk again.
  auto j = cu::finalize({.files = {{.path = "/tmp/a b.txt", .name = "a b.txt", .size = 12, .is_temp = false}}},
                        dir.path(), 1);
  // Compared as text because the order of the members matters here, and comparing parsed objects
  // could miss it.
  EXPECT_EQ(j.dump(),
            R"({"kind":"files","entries":[{"path":"/tmp/a b.txt","name":"a b.txt","size":12,"isTemp":false}]})");
  EXPECT_EQ(cu::finalize({}, dir.path(), 1).dump(), R"({"kind":"none"})");
}

TEST(ClipboardUpload, WritesAPrivatePngOfTheRightSizeNamedByTheClock) {
  testing::TempDir dir;
  // Unequal sides, so that exchanging width and height would be caught.
  const RgbaImage img = gradient(13, 7);
  auto j = cu::finalize({.files = {}, .image = img}, dir.path(), 1234567890123456789ull);
  ASSERT_EQ(j["kind"], "image");
  const fs::path p = dir / "clipboard-image-1234567890123456789.png";
  EXPECT_EQ(j["entry"]["path"], p.string());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = decode(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 13u);
  EXPECT_EQ(back->height, 7u);
  EXPECT_EQ(back->pixels, img.pixels);
}

TEST(ClipboardUpload, NeverWritesThroughAnExistingFileOrLink) {
  testing::TempDir dir, elsewhere;
  const auto victim = elsewhere / "victim";
  testing::write_file(victim, "keep me");
  // Placed under the very name that the clock value 5 leads to, so the exclusive open meets an
  // existing link.
  fs::create_symlink(victim, dir / "clipboard-image-5.png");
  testing::LogCapture logs;
  auto j = cu::finalize({.files = {}, .image = gradient(2, 2)}, dir.path(), 5);
  // The caller sees only "none"; the reason is in the log, where the "encode png" prefix also
  // covers errors from opening the file.
  EXPECT_EQ(j, (nlohmann::json{{"kind", "none"}}));
  EXPECT_EQ(testing::read_file(victim), "keep me");
  EXPECT_TRUE(
      logs.contains("WARN [Clipboard] clipboard image read failed error:encode png: File exists (os error 17)"));
}

TEST(ClipboardUpload, EntryNames) {
  testing::TempDir dir;
  testing::write_file(dir / "x.bin", "abc");
  fs::create_symlink(dir / "x.bin", dir / "link");
  // The name comes from the path as given and the size from the link's target, hence "link" with 3
  // bytes.
  auto e = cu::entry_for((dir / "link").string(), false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "link");
  EXPECT_EQ(e->size, 3u);
  // The directory exists but is not a regular file; the missing path already fails in stat.
  EXPECT_FALSE(cu::entry_for(dir.path().string(), false));
  EXPECT_FALSE(cu::entry_for((dir / "missing").string(), true));
}

}  // namespace
}  // namespace kt
