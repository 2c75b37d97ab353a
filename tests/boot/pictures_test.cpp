// Launcher pictures: PNG decoding with the header checked first, and the
// cache on a real launcher (Xvfb, lavapipe): upload, reuse, refusals that
// are never retried, the count limit and the byte budget. PicturesChecked
// reruns the device tests with the validation layer on.
#include "boot/launcher/pictures.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <png.h>
#include <zlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "boot/launcher/launcher.h"
#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/panel_rows.h"
#include "gfx/vk/presenter.h"
#include "input/host_input.h"
#include "tests/boot/boot_test_util.h"
#include "tests/boot/validated_run.h"
#include "tests/boot/window_suite.h"

namespace zorv::boot {
namespace {

using testing::TempDir;

// A PNG of the given pixels (format: libpng's simplified formats).
std::string make_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& pixels,
                     png_uint_32 format = PNG_FORMAT_RGBA) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string blank_png(std::uint32_t w, std::uint32_t h) {
  return make_png(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x40));
}

bool decode_bytes(const std::string& png, std::vector<std::uint8_t>& rgba, std::uint32_t& w, std::uint32_t& h,
                  std::uint64_t max_bytes = kPictureBudget) {
  return decode_png(reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), rgba, w, h, max_bytes);
}

TEST(PictureDecode, PixelsComeOutAsRgbaRowsTopToBottom) {
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,
                                          1,   2, 3, 4,   5, 6,   7, 8,   9, 10, 11, 12};
  const std::vector<std::uint8_t> gray = {0, 100, 200, 255};
  struct Case {
    const char* what;
    std::string png;
    std::uint32_t w, h;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {"rgba", make_png(3, 2, rgba), 3, 2, rgba},
      {"gray gets opaque alpha", make_png(2, 2, gray, PNG_FORMAT_GRAY), 2, 2,
       {0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> out;
    std::uint32_t w = 0, h = 0;
    ASSERT_TRUE(decode_bytes(c.png, out, w, h));
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(out, c.want);
  }
}

// A PNG writer of its own (zlib's compress and crc32, not libpng), so that
// the decoder is checked against files it did not write. Samples are given
// per pixel and channel at the file's bit depth; rows use filter 0.
struct RawPng {
  std::uint32_t width = 0, height = 0;
  int depth = 8;    // bits per sample: 1, 2, 4, 8 or 16
  int colour = 0;   // PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  bool adam7 = false;
  std::vector<std::uint8_t> palette, trns;  // PLTE and tRNS contents, when not empty
  std::vector<std::uint32_t> samples;       // row by row, pixel by pixel, channel by channel

  int channels() const { return colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1; }
  std::uint32_t at(std::uint32_t x, std::uint32_t y, int c) const {
    return samples[(std::size_t{y} * width + x) * static_cast<std::size_t>(channels()) + static_cast<std::size_t>(c)];
  }
};

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// The filtered scanlines of the pixels (x0 + i * dx, y0 + j * dy).
void put_rows(std::string& raw, const RawPng& png, std::uint32_t x0, std::uint32_t y0, std::uint32_t dx,
              std::uint32_t dy) {
  for (std::uint32_t y = y0; y < png.height; y += dy) {
    if (x0 >= png.width) break;
    raw += '\0';
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint32_t x = x0; x < png.width; x += dx) {
      for (int c = 0; c < png.channels(); ++c) {
        const std::uint32_t v = png.at(x, y, c);
        if (png.depth == 16) {
          raw += static_cast<char>(v >> 8);
          raw += static_cast<char>(v & 0xFF);
        } else {
          acc = acc << png.depth | v;
          bits += png.depth;
          if (bits == 8) {
            raw += static_cast<char>(acc);
            acc = 0;
            bits = 0;
          }
        }
      }
    }
    if (bits > 0) raw += static_cast<char>(acc << (8 - bits));
  }
}

std::string encode_png(const RawPng& png) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, png.width);
  put_u32(ihdr, png.height);
  ihdr += static_cast<char>(png.depth);
  ihdr += static_cast<char>(png.colour);
  ihdr += std::string(2, '\0');
  ihdr += static_cast<char>(png.adam7 ? 1 : 0);
  put_chunk(out, "IHDR", ihdr);
  if (!png.palette.empty()) put_chunk(out, "PLTE", std::string(png.palette.begin(), png.palette.end()));
  if (!png.trns.empty()) put_chunk(out, "tRNS", std::string(png.trns.begin(), png.trns.end()));
  std::string raw;
  if (png.adam7) {
    // The seven passes: start and step in x and y.
    constexpr std::uint32_t kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : kPass) put_rows(raw, png, p[0], p[1], p[2], p[3]);
  } else {
    put_rows(raw, png, 0, 0, 1, 1);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                     static_cast<uLong>(raw.size())),
            Z_OK);
  packed.resize(size);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

// 16-bit samples are scaled to 8 bits as v * 255 / 65535 (to the nearest
// or truncated: decoders differ by one); everything else is exact.
TEST(PictureDecode, FilesOfOtherWritersKeepTheirValues) {
  struct Case {
    const char* what;
    RawPng png;
    std::vector<std::uint8_t> want;  // RGBA
    int tolerance;
  };
  RawPng grey16{2, 2, 16, 0, false, {}, {}, {0x0000, 0x4000, 0x8080, 0xFFFF}};
  RawPng rgb16{2, 1, 16, 2, false, {}, {}, {0x4000, 0x8080, 0xC0C0, 0xFFFF, 0x0101, 0x0000}};
  RawPng rgba16{3, 1, 16, 6, false, {}, {}, {0x4000, 0x8080, 0xC0C0, 0xFFFF, 0x2020, 0x4000, 0x6060, 0xFFFF,
                                             0x8080, 0x4000, 0xFFFF, 0x8080}};
  RawPng palette{3, 2, 4, 3, false, {10, 20, 30, 40, 50, 60, 70, 80, 90}, {0, 128}, {0, 1, 2, 2, 1, 0}};
  RawPng bits1{9, 1, 1, 0, false, {}, {}, {1, 0, 1, 1, 0, 0, 0, 1, 1}};
  RawPng interlaced{9, 9, 8, 2, true, {}, {}, {}};
  std::vector<std::uint8_t> interlaced_want;
  for (std::uint32_t y = 0; y < 9; ++y) {
    for (std::uint32_t x = 0; x < 9; ++x) {
      const std::uint32_t px[3] = {x * 25, y * 25, (x * 7 + y * 11) & 0xFF};
      for (std::uint32_t v : px) {
        interlaced.samples.push_back(v);
        interlaced_want.push_back(static_cast<std::uint8_t>(v));
      }
      interlaced_want.push_back(255);
    }
  }
  const Case cases[] = {
      {"16-bit grey", grey16, {0, 0, 0, 255, 63, 63, 63, 255, 128, 128, 128, 255, 255, 255, 255, 255}, 1},
      {"16-bit RGB", rgb16, {63, 128, 192, 255, 255, 1, 0, 255}, 1},
      {"16-bit RGBA", rgba16, {63, 128, 192, 255, 32, 63, 96, 255, 128, 63, 255, 128}, 1},
      {"palette with tRNS", palette,
       {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255, 70, 80, 90, 255, 40, 50, 60, 128, 10, 20, 30, 0}, 0},
      {"1-bit grey", bits1,
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255,
        0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 0},
      {"Adam7 interlaced", interlaced, interlaced_want, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> out;
    std::uint32_t w = 0, h = 0;
    ASSERT_TRUE(decode_bytes(encode_png(c.png), out, w, h));
    EXPECT_EQ(w, c.png.width);
    EXPECT_EQ(h, c.png.height);
    ASSERT_EQ(out.size(), c.want.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_LE(std::abs(int{out[i]} - int{c.want[i]}), c.tolerance)
          << "byte " << i << ": " << int{out[i]} << ", want " << int{c.want[i]};
    }
  }
}

// Every colour type at each bit depth it allows, plain and Adam7, at sizes
// whose passes are partly empty or ragged (no side a multiple of 8): the
// pixels come out as written. Samples vary per pixel and channel over the
// whole range of the depth; the palette has partly transparent entries,
// grey and RGB a transparent colour.
TEST(PictureDecode, EveryColourTypeDepthAndInterlaceKeepsItsPixels) {
  struct Format {
    int colour;
    std::vector<int> depths;
  };
  const Format formats[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{7, 5}, {9, 9}, {33, 17}};
  for (const Format& f : formats) {
    for (int depth : f.depths) {
      for (bool adam7 : {false, true}) {
        for (const auto& [w, h] : sizes) {
          SCOPED_TRACE("colour type " + std::to_string(f.colour) + ", " + std::to_string(depth) + " bits, " +
                       (adam7 ? "Adam7, " : "plain, ") + std::to_string(w) + "x" + std::to_string(h));
          RawPng png{w, h, depth, f.colour, adam7, {}, {}, {}};
          const std::uint32_t top = (1u << depth) - 1;
          const std::uint32_t entries = 1u << std::min(depth, 8);
          if (f.colour == 3) {
            for (std::uint32_t i = 0; i < entries; ++i) {
              for (std::uint32_t c = 0; c < 3; ++c) png.palette.push_back(static_cast<std::uint8_t>(i * 37 + c * 91));
            }
            // tRNS shorter than the palette: the entries past it are opaque.
            for (std::uint32_t i = 0; i < (entries + 1) / 2; ++i) png.trns.push_back(static_cast<std::uint8_t>(i * 53));
          }
          // Grey and RGB carry a transparent colour: grey at its top value,
          // RGB (top, 0, 0), as 16-bit values.
          const std::vector<std::uint32_t> key = f.colour == 0 ? std::vector<std::uint32_t>{top}
                                                 : f.colour == 2 ? std::vector<std::uint32_t>{top, 0, 0}
                                                                 : std::vector<std::uint32_t>{};
          for (std::uint32_t k : key) {
            png.trns.push_back(static_cast<std::uint8_t>(k >> 8));
            png.trns.push_back(static_cast<std::uint8_t>(k & 0xFF));
          }
          std::vector<std::uint8_t> want;
          for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
              std::uint32_t px[4];
              for (int c = 0; c < png.channels(); ++c) {
                // A spread of values reaching both ends of the range.
                const std::uint32_t mix = (x * 2654435761u) ^ (y * 40503u) ^ (static_cast<std::uint32_t>(c) * 97u);
                px[c] = (x + y + static_cast<std::uint32_t>(c)) % 7 == 0 ? top
                        : (x * 3 + y) % 11 == 0                        ? 0
                                                                       : (mix >> 7) % (top + 1);
                png.samples.push_back(px[c]);
              }
              auto to8 = [&](std::uint32_t v) {
                return static_cast<std::uint8_t>((v * 255 + top / 2) / top);
              };
              switch (f.colour) {
                case 0:
                  want.insert(want.end(), {to8(px[0]), to8(px[0]), to8(px[0]), px[0] == key[0] ? std::uint8_t{0} : std::uint8_t{255}});
                  break;
                case 2: {
                  const bool keyed = px[0] == key[0] && px[1] == key[1] && px[2] == key[2];
                  want.insert(want.end(), {to8(px[0]), to8(px[1]), to8(px[2]), keyed ? std::uint8_t{0} : std::uint8_t{255}});
                  break;
                }
                case 3: {
                  const std::uint32_t i = px[0];
                  want.insert(want.end(), {png.palette[i * 3], png.palette[i * 3 + 1], png.palette[i * 3 + 2],
                                           i < png.trns.size() ? png.trns[i] : std::uint8_t{255}});
                  break;
                }
                case 4: want.insert(want.end(), {to8(px[0]), to8(px[0]), to8(px[0]), to8(px[1])}); break;
                default: want.insert(want.end(), {to8(px[0]), to8(px[1]), to8(px[2]), to8(px[3])}); break;
              }
            }
          }
          std::vector<std::uint8_t> out;
          std::uint32_t ow = 0, oh = 0;
          ASSERT_TRUE(decode_bytes(encode_png(png), out, ow, oh));
          ASSERT_EQ(ow, w);
          ASSERT_EQ(oh, h);
          ASSERT_EQ(out.size(), want.size());
          int worst = 0;
          std::size_t worst_at = 0;
          for (std::size_t i = 0; i < out.size(); ++i) {
            const int d = std::abs(int{out[i]} - int{want[i]});
            if (d > worst) worst = d, worst_at = i;
          }
          // 16-bit samples scale to 8 bits within one; the rest exactly.
          EXPECT_LE(worst, depth == 16 ? 1 : 0)
              << "byte " << worst_at << ": " << int{out[worst_at]} << ", want " << int{want[worst_at]};
        }
      }
    }
  }
}

TEST(PictureDecode, SidesOutsideTheLimitsAndNonPngsAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  std::string truncated = blank_png(4, 4);
  truncated.resize(truncated.size() / 2);
  const Case cases[] = {
      {"8192 x 1", blank_png(8192, 1), true},
      {"1 x 8192", blank_png(1, 8192), true},
      {"8193 x 1", blank_png(8193, 1), false},
      {"1 x 8193", blank_png(1, 8193), false},
      {"jpeg bytes", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20), false},
      {"empty", std::string(), false},
      {"cut in the middle", truncated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> out = {7};
    std::uint32_t w = 99, h = 99;
    EXPECT_EQ(decode_bytes(c.bytes, out, w, h), c.ok);
    if (!c.ok) {
      // A refusal leaves the outputs alone.
      EXPECT_EQ(out, std::vector<std::uint8_t>{7});
      EXPECT_EQ(w, 99u);
      EXPECT_EQ(h, 99u);
    }
  }
}

TEST(PictureDecode, HeaderIsCheckedBeforeAnythingIsDecoded) {
  // A real PNG's header rewritten to claim 1,000,000 x 1,000,000 pixels
  // (libpng's own limit): decoding would want 4 TB; the header check refuses
  // it at once.
  std::string png = blank_png(8193, 1);
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(png_header(reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), w, h));
  EXPECT_EQ(w, 8193u);
  EXPECT_EQ(h, 1u);
  for (int i : {16, 20}) {
    png[i] = 0x00;
    png[i + 1] = 0x0F;
    png[i + 2] = 0x42;
    png[i + 3] = 0x40;
  }
  std::vector<std::uint8_t> out;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(decode_bytes(png, out, w, h));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(out.empty());
  // A byte budget refuses a picture larger than what is left of it.
  const std::string small = blank_png(16, 16);
  EXPECT_FALSE(decode_bytes(small, out, w, h, 16 * 16 * 4 - 1));
  EXPECT_TRUE(decode_bytes(small, out, w, h, 16 * 16 * 4));
}

TEST(PictureDecode, FilesOtherThanRegularOnesGiveNoPicture) {
  TempDir dir;
  const std::filesystem::path fifo = dir.path() / "q_1.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::uint8_t> out;
  std::uint32_t w = 0, h = 0;
  // A pipe under a picture's name neither blocks nor decodes.
  EXPECT_FALSE(decode_image(fifo, out, w, h));
  EXPECT_FALSE(decode_image(dir.path(), out, w, h));
  EXPECT_FALSE(decode_image(dir.path() / "missing.png", out, w, h));
  testing::write_file(dir.path() / "ok.png", blank_png(5, 3));
  ASSERT_TRUE(decode_image(dir.path() / "ok.png", out, w, h));
  EXPECT_EQ(out.size(), 5u * 3u * 4u);
}

// The cache on a real launcher: a presenter with a window (Xvfb) on
// lavapipe, and the launcher's ImGui Vulkan backend for the textures.
class PictureTest : public testing::WindowSuite {
 protected:
  void SetUp() override {
    WindowSuite::SetUp();
    if (HasFatalFailure()) return;
    launcher_ = std::make_unique<Launcher>(paths_, *presenter_, std::vector<std::filesystem::path>{}, std::nullopt,
                                           std::string(), Settings{}, true);
    ASSERT_TRUE(launcher_->impl->imgui_vulkan);
  }
  std::filesystem::path write_png(const std::string& name, std::uint32_t w, std::uint32_t h) {
    const std::filesystem::path p = dir_.path() / "pics" / name;
    testing::write_file(p, blank_png(w, h));
    return p;
  }
  Launcher::Impl& impl() { return *launcher_->impl; }

  std::unique_ptr<Launcher> launcher_;
};

TEST_F(PictureTest, UploadedOnceAndKeptWhileTheFileChanges) {
  const std::filesystem::path p = write_png("cover.png", 40, 30);
  const LauncherImage* img = impl().image(p);
  ASSERT_NE(img, nullptr);
  EXPECT_NE(img->image, VK_NULL_HANDLE);
  EXPECT_NE(img->memory, VK_NULL_HANDLE);
  EXPECT_NE(img->view, VK_NULL_HANDLE);
  EXPECT_NE(img->texture, VK_NULL_HANDLE);
  EXPECT_EQ(img->size.x, 40);
  EXPECT_EQ(img->size.y, 30);
  // Replaced on disk: the first picture stays.
  testing::write_file(p, blank_png(8, 8));
  EXPECT_EQ(impl().image(p), img);
  EXPECT_EQ(img->size.x, 40);
  // The same file through another path text is a picture of its own.
  const std::filesystem::path other = p.parent_path() / "." / "cover.png";
  const LauncherImage* again = impl().image(other);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, img);
  EXPECT_EQ(impl().picture_cache.pictures.size(), 2u);
}

TEST_F(PictureTest, RefusedPathsAreNeverTriedAgain) {
  PictureCache& cache = impl().picture_cache;
  EXPECT_EQ(impl().image(""), nullptr);
  EXPECT_TRUE(cache.failed_pictures.empty());

  const std::filesystem::path jpg = dir_.path() / "pics" / "q_2.jpg";
  testing::write_file(jpg, "\xFF\xD8\xFF\xE0 not a png");
  const std::filesystem::path wide = write_png("wide.png", 8193, 1);
  const std::filesystem::path tall = write_png("tall.png", 1, 8193);
  for (const auto& p : {jpg, wide, tall}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(impl().image(p), nullptr);
    EXPECT_EQ(cache.failed_pictures.count(p), 1u);
  }
  // Now valid files: still no picture, the disk is not read again.
  testing::write_file(jpg, blank_png(4, 4));
  testing::write_file(wide, blank_png(4, 4));
  EXPECT_EQ(impl().image(jpg), nullptr);
  EXPECT_EQ(impl().image(wide), nullptr);
  EXPECT_TRUE(cache.pictures.empty());
}

TEST_F(PictureTest, CountLimitAndByteBudget) {
  PictureCache& cache = impl().picture_cache;
  std::vector<const LauncherImage*> held;
  for (std::size_t i = 0; i < kPictureLimit; ++i) {
    const LauncherImage* img = impl().image(write_png(std::to_string(i).append(".png"), 2, 2));
    ASSERT_NE(img, nullptr) << i;
    held.push_back(img);
  }
  const std::filesystem::path extra = write_png("extra.png", 2, 2);
  EXPECT_EQ(impl().image(extra), nullptr);
  EXPECT_EQ(cache.failed_pictures.count(extra), 1u);
  // The 48 held ones keep working.
  EXPECT_EQ(impl().image(dir_.path() / "pics" / "0.png"), held[0]);
  EXPECT_EQ(impl().image(dir_.path() / "pics" / "47.png"), held[47]);
  EXPECT_EQ(cache.bytes, kPictureLimit * 2 * 2 * 4);

  // A fresh cache with a small budget: what no longer fits is refused.
  cache.destroy_all(presenter_->vk().device);
  cache.budget = 3 * 64 * 64 * 4;
  EXPECT_NE(impl().image(write_png("a.png", 64, 64)), nullptr);
  EXPECT_NE(impl().image(write_png("b.png", 64, 128)), nullptr);
  const std::filesystem::path over = write_png("c.png", 64, 64);
  EXPECT_EQ(impl().image(over), nullptr);
  EXPECT_EQ(cache.failed_pictures.count(over), 1u);
  EXPECT_EQ(cache.bytes, 3u * 64 * 64 * 4);
}

TEST_F(PictureTest, HelpColumnShowsThePictureOnlyWithRoomForIt) {
  const std::filesystem::path p = write_png("quest.png", 64, 32);
  const LauncherImage* img = impl().image(p);
  ASSERT_NE(img, nullptr);
  Launcher::Impl& m = impl();
  m.panel = Launcher::Impl::Panel::mods;
  m.quests.quests_dirty = false;
  // Draws one panel frame whose only row is current and carries the
  // picture; true when the picture was drawn.
  auto drawn = [&](ImVec2 display, const char* help) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60;
    io.AddMousePosEvent(-1, -1);
    m.focus_request = true;
    bool seen = false;
    for (int frame = 0; frame < 3; ++frame) {
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(display);
      ImGui::Begin("launcher", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      m.draw_panel_with(display, [&](PanelLayout& layout) {
        group_begin(layout, nullptr);
        panel_row(layout, Row::action, "Quest", "", help, true, false);
        if (row_is_current(layout)) layout.picture = p;
        group_end(layout);
      });
      seen = false;
      for (const ImDrawCmd& cmd : ImGui::GetWindowDrawList()->CmdBuffer) {
        if (cmd.TexRef.GetTexID() == reinterpret_cast<ImTextureID>(img->texture)) seen = true;
      }
      ImGui::End();
      ImGui::EndFrame();
    }
    return seen;
  };
  EXPECT_TRUE(drawn(ImVec2(1280, 720), "A short help text."));
  // A panel 300 pixels high leaves no 40 pixels under the help text.
  EXPECT_FALSE(drawn(ImVec2(1280, 380), "A short help text."));
}

// The device tests again in a child process with the validation layer on
// (synchronization checks too).
TEST(PicturesChecked, UploadsAndPanelsWithoutValidationMessages) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "no DISPLAY: window tests run under xvfb-run";
  // The panel drawn by the launcher's own pass too.
  const std::string output = testing::expect_clean_run("PictureTest.*:LauncherPanelTest.*", false);
  EXPECT_NE(output.find("[  PASSED  ] 5 tests"), std::string::npos) << output;
}

}  // namespace
}  // namespace zorv::boot
