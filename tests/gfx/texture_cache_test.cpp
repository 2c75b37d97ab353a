// The texture cache on lavapipe with the validation layer and its
// synchronization checks on: tiled guest textures read back exactly, write
// tracking spares unchanged textures their hash, pack files replace their
// texture, dumps are written once, render targets are read through depth
// copies and snapshots, and unbound slots get their placeholders. Guest
// memory is a real instance, so that write tracking runs as in the game.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/guest_memory.h"
#include "gfx/surface_layout.h"
#include "gfx/texture_pack.h"
#include "gfx/tiling.h"
#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_compat.h"
#include "gfx/vk/vk_renderer.h"
#include "tests/gfx/vk_validation.h"
#include "tests/support/hostile_files.h"

namespace {

using zorv::core::GuestMemory;
using zorv::gfx::DrawState;
using zorv::gfx::GuestSurface;
using zorv::gfx::Presenter;
using zorv::gfx::Renderer;
using zorv::gfx::TextureSlot;
using zorv::gfx::VkRenderer;
namespace addrlib = zorv::gfx::addrlib;
namespace fs = std::filesystem;
using Image = VkRenderer::Image;

constexpr std::uint32_t kArena = 0x10000000;
constexpr std::uint32_t kArenaSize = 32u << 20;
constexpr std::uint32_t kRgba8 = 0x1A;

fs::path temp_path(char const* name) {
  return fs::temp_directory_path() / ("zorv_texcache_" + std::to_string(getpid()) + "_" + name);
}

class TextureCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's guest memory when another test made it already.
    if (GuestMemory::current() == nullptr) owned = std::make_unique<GuestMemory>();
    mem = GuestMemory::current();
    ASSERT_TRUE(mem->commit(kArena, kArenaSize));
    dir = temp_path("run");
    fs::create_directories(dir / "shaders");
  }
  void start(bool legacy = false) {
    zorv::test::arm_validation(legacy);
    presenter = std::make_unique<Presenter>();
    ASSERT_TRUE(presenter->init("Zib-Zib", 1280, 720, true)) << "no Vulkan device: " << presenter->error;
    std::string error;
    std::unique_ptr<Renderer> made = Renderer::create(presenter->vk(), mem->base, dir / "shaders", &error);
    ASSERT_TRUE(made) << error;
    r.reset(static_cast<VkRenderer*>(made.release()));
  }
  void TearDown() override {
    r.reset();
    presenter.reset();
    if (started()) {
      EXPECT_EQ(zorv::test::take_validation_messages(), "") << "the validation layer reported messages";
    }
    owned.reset();
    for (char const* v : {"ZORV_TEXTURE_DIR", "ZORV_DUMP_TEXTURES", "ZORV_TEXTURE_PACKS"}) unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool started() const { return fs::exists(zorv::test::validation_dir()); }

  // A 2D (or cube) texture of the arena laid out as the game would: sizes,
  // pitch and mip offsets from the surface layout, mipmaps after the image.
  GuestSurface texture(std::uint32_t address, std::uint32_t w, std::uint32_t h, std::uint32_t format,
                       std::uint32_t tile_mode, std::uint32_t mips, bool cube = false) {
    addrlib::SurfaceDesc d;
    d.dim = cube ? 3 : 1;
    d.width = w;
    d.height = h;
    d.depth = cube ? 6 : 1;
    d.mipLevels = mips;
    d.format = format;
    d.tileMode = tile_mode;
    d.swizzle = 0x300;  // pipe 1, bank 1 for macro-tiled modes
    addrlib::calc_size_and_alignment(d);
    GuestSurface s;
    s.dim = d.dim;
    s.width = w;
    s.height = h;
    s.depth = d.depth;
    s.mipLevels = d.mipLevels;
    s.format = format;
    s.imageSize = d.imageSize;
    s.image = address;
    s.mipmapSize = d.mipmapSize;
    s.mipmaps = d.mipLevels > 1 ? address + d.mipLevelOffset[0] : 0;
    s.tileMode = d.tileMode;
    s.swizzle = d.swizzle;
    s.pitch = d.pitch;
    std::copy(std::begin(d.mipLevelOffset), std::end(d.mipLevelOffset), s.mipLevelOffset);
    return s;
  }

  // Writes a pattern into every element of every level and slice and returns
  // each (level, slice) in linear rows. Level 0, slice 0 of the linear, micro
  // and 2D thin modes is tiled by the front end's own tiler, the rest by the
  // surface layout's offset tables.
  std::vector<std::vector<std::uint8_t>> fill(GuestSurface const& s, std::uint32_t levels, std::uint32_t slices,
                                              std::uint32_t seed) {
    std::vector<std::vector<std::uint8_t>> out;
    addrlib::SurfaceDesc const d = addrlib::desc_of(s);
    for (std::uint32_t m = 0; m < levels; ++m) {
      for (std::uint32_t i = 0; i < slices; ++i) {
        addrlib::Level l;
        EXPECT_TRUE(addrlib::level_layout(d, s.image, s.mipmaps, m, i, l));
        std::vector<std::uint8_t> lin(std::size_t{l.width} * l.height * l.bytes);
        for (std::size_t k = 0; k < lin.size(); ++k)
          lin[k] = static_cast<std::uint8_t>(k * 7 + (k >> 9) * 3 + m * 41 + i * 83 + seed);
        std::uint32_t const tm = s.tileMode & 0xF;
        if (m == 0 && i == 0 && (tm == 1 || tm == 2 || tm == 4)) {
          zorv::gfx::SurfaceLevel sl{l.width, l.height, l.bytes * 8, tm, l.pitch, s.swizzle, 0};
          zorv::gfx::retile(lin.data(), mem->base + s.image, sl);
        } else {
          for (std::size_t k = 0; k < l.offsets->size(); ++k)
            std::memcpy(mem->base + l.address + (*l.offsets)[k], &lin[k * l.bytes], l.bytes);
        }
        out.push_back(std::move(lin));
      }
    }
    return out;
  }

  // Submits the frame and waits for it.
  void finish_frame() {
    r->end_frame();
    vkWaitForFences(r->device, 1, &r->frames[(r->frame - 1) & 1].fence, VK_TRUE, UINT64_MAX);
  }

  // Copies one level and layer of an image to the host (ends the frame).
  std::vector<std::uint8_t> read_level(Image& img, std::uint32_t level, std::uint32_t layer, std::uint64_t bytes,
                                       VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
    r->begin();
    r->end_rendering();
    VkRenderer::Alloc a = r->alloc(bytes, 16);
    r->transition(img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.bufferOffset = a.offset;
    c.imageSubresource = {aspect, level, layer, 1};
    c.imageExtent = {std::max(1u, img.width >> level), std::max(1u, img.height >> level), 1};
    vkCmdCopyImageToBuffer(r->slot().cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, a.buffer, 1, &c);
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr,
                        VK_PIPELINE_STAGE_2_COPY_BIT,       VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_HOST_BIT,       VK_ACCESS_2_HOST_READ_BIT};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    zorv::gfx::vkc::cmd_pipeline_barrier2(r->slot().cmd, di);
    finish_frame();
    return std::vector<std::uint8_t>(a.data, a.data + bytes);
  }

  static TextureSlot slot_of(GuestSurface const& s, std::uint32_t comp_sel = 0x00010203) {
    TextureSlot t;
    t.surface = s;
    t.comp_sel = comp_sel;
    t.bound = true;
    return t;
  }

  // Dumping switched off and on again, which has every cached texture
  // considered anew, and s used in the frame after.
  void dump_again(GuestSurface const& s) {
    r->set_texture_dump(false);
    finish_frame();
    r->set_texture_dump(true);
    finish_frame();
    r->cached_texture(slot_of(s), 1);
    finish_frame();
  }

  // Waits until write tracking has certainly finished a pass that started
  // after now (so that writes made before it are stamped).
  void settle() {
    std::uint32_t const g = mem->generation.load() + 2;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (mem->generation.load() < g && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_GE(mem->generation.load(), g) << "the write tracker did not run";
  }

  std::unique_ptr<GuestMemory> owned;
  GuestMemory* mem = nullptr;
  std::unique_ptr<Presenter> presenter;
  std::unique_ptr<VkRenderer> r;
  fs::path dir;
};

struct UploadCase {
  char const* name;
  std::uint32_t w, h, format, tile_mode, mips;
  bool cube;
};

class TextureUpload : public TextureCache, public ::testing::WithParamInterface<bool> {};

TEST_P(TextureUpload, TiledTexturesReadBackExactly) {
  start(GetParam());
  UploadCase const cases[] = {
      {"rgba8 macro mips", 64, 32, kRgba8, 4, 7, false}, {"rgba8 micro mips", 24, 20, kRgba8, 2, 5, false},
      {"rgba8 linear", 33, 9, kRgba8, 1, 1, false},      {"rgba8 bank-swapped", 256, 64, kRgba8, 8, 3, false},
      {"r8 macro", 128, 64, 0x01, 4, 4, false},          {"rgba16 macro", 64, 64, 0x1F, 4, 2, false},
      {"bc1 macro mips", 128, 128, 0x31, 4, 6, false},   {"bc3 micro", 40, 24, 0x33, 2, 1, false},
      {"rgba8 cube", 32, 32, kRgba8, 4, 3, true},
  };
  std::uint32_t address = kArena;
  std::uint32_t seed = 1;
  for (UploadCase const& c : cases) {
    SCOPED_TRACE(c.name);
    GuestSurface const s = texture(address, c.w, c.h, c.format, c.tile_mode, c.mips, c.cube);
    address = (address + s.imageSize + s.mipmapSize + 0x1FFFF) & ~0xFFFFu;
    ASSERT_LT(address, kArena + kArenaSize);
    std::uint32_t const levels = zorv::gfx::texture_levels(s);
    std::uint32_t const slices = c.cube ? 6 : 1;
    auto const want = fill(s, levels, slices, seed++);
    Image* img = r->cached_texture(slot_of(s), c.cube ? 4 : 1);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->levels, levels);
    EXPECT_EQ(img->layers, slices);
    zorv::gfx::FormatDesc const f = zorv::gfx::color_format(c.format);
    for (std::uint32_t m = 0; m < levels; ++m)
      for (std::uint32_t i = 0; i < slices; ++i) {
        std::uint32_t const w = std::max(1u, c.w >> m), h = std::max(1u, c.h >> m);
        std::uint64_t const n =
            f.compressed ? std::uint64_t{(w + 3) / 4} * ((h + 3) / 4) * f.bytes : std::uint64_t{w} * h * f.bytes;
        std::vector<std::uint8_t> const& lin = want[m * slices + i];
        ASSERT_EQ(lin.size(), n) << "level " << m;
        EXPECT_TRUE(read_level(*img, m, i, n) == lin) << "level " << m << " slice " << i;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TextureUpload, ::testing::Values(false, true),
                         [](auto const& i) { return i.param ? "Legacy" : "Modern"; });

TEST_F(TextureCache, UnchangedTexturesAreNotHashedAgain) {
  start();
  GuestSurface const s = texture(kArena, 64, 64, kRgba8, 4, 1);
  fill(s, 1, 1, 9);
  Image* img = r->cached_texture(slot_of(s), 1);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(r->content_hashes, 1u);
  EXPECT_EQ(r->uploads, 1u);
  ASSERT_EQ(r->watch_ranges.size(), 1u);
  EXPECT_EQ(r->watch_ranges[0].start, kArena);
  // Until the tracker has protected the new pages, the texture is hashed.
  settle();
  finish_frame();
  r->cached_texture(slot_of(s), 1);
  std::uint64_t const hashes = r->content_hashes;
  for (int f = 0; f < 5; ++f) {
    finish_frame();
    settle();
    EXPECT_EQ(r->cached_texture(slot_of(s), 1), img);
    EXPECT_EQ(r->cached_texture(slot_of(s), 1), img);  // once per frame at most
  }
  EXPECT_EQ(r->content_hashes, hashes);
  EXPECT_EQ(r->uploads, 1u);

  // The same bytes written again: hashed, not uploaded.
  std::uint8_t volatile* byte = mem->base + kArena + 100;
  std::uint8_t const keep = *byte;
  *byte = keep;
  settle();
  finish_frame();
  r->cached_texture(slot_of(s), 1);
  EXPECT_EQ(r->content_hashes, hashes + 1);
  EXPECT_EQ(r->uploads, 1u);

  // One changed byte: hashed and uploaded, and the image shows it.
  *byte = static_cast<std::uint8_t>(keep + 1);
  settle();
  finish_frame();
  r->cached_texture(slot_of(s), 1);
  EXPECT_EQ(r->content_hashes, hashes + 2);
  EXPECT_EQ(r->uploads, 2u);
}

// An upload in a frame whose submission fails never ran: the texture is
// uploaded again at its next use, though its guest bytes did not change.
TEST_F(TextureCache, UploadOfAFailedFrameIsMadeAgain) {
  start();
  GuestSurface const s = texture(kArena, 64, 64, kRgba8, 4, 1);
  fill(s, 1, 1, 9);
  ASSERT_NE(r->cached_texture(slot_of(s), 1), nullptr);
  settle();
  finish_frame();
  r->cached_texture(slot_of(s), 1);
  finish_frame();
  // A changed byte, uploaded in a frame that is then lost.
  mem->base[kArena + 100] ^= 1;
  settle();
  ASSERT_NE(r->cached_texture(slot_of(s), 1), nullptr);
  ASSERT_EQ(r->uploads, 2u);
  zorv::test::failing_submit::end_frame(*r);
  EXPECT_EQ(r->failed_submits, 1u);
  settle();
  ASSERT_NE(r->cached_texture(slot_of(s), 1), nullptr);
  EXPECT_EQ(r->uploads, 3u);
  finish_frame();
  // Then it stands again.
  settle();
  r->cached_texture(slot_of(s), 1);
  EXPECT_EQ(r->uploads, 3u);
}

TEST_F(TextureCache, AWriteBeforeTheFirstProtectionIsNotMissed) {
  start();
  GuestSurface const a = texture(kArena, 64, 64, kRgba8, 4, 1);
  fill(a, 1, 1, 3);
  ASSERT_NE(r->cached_texture(slot_of(a), 1), nullptr);
  // Written at once, before the tracker's first pass over the new pages has
  // made them read-only: no page stamp records it.
  std::uint8_t volatile* byte = mem->base + kArena + 4;
  *byte = static_cast<std::uint8_t>(*byte ^ 0xFF);
  settle();
  finish_frame();
  r->cached_texture(slot_of(a), 1);
  EXPECT_EQ(r->uploads, 2u);
}

TEST_F(TextureCache, PlaceholdersAndTypes) {
  start();
  DrawState ds;
  VkRenderer::ShaderInfo::Sampler e{0, 1};
  std::vector<Image*> none;
  struct Case {
    std::uint32_t type;
    Image* want;
    VkImageViewType view;
    bool compare;
  } const cases[] = {{1, r->dummy_2d.get(), VK_IMAGE_VIEW_TYPE_2D, false},
                     {0, r->dummy_1d.get(), VK_IMAGE_VIEW_TYPE_1D, false},
                     {4, r->dummy_cube.get(), VK_IMAGE_VIEW_TYPE_CUBE, false},
                     {6, r->dummy_depth.get(), VK_IMAGE_VIEW_TYPE_2D, true}};
  for (int stage = 0; stage < 3; ++stage)
    for (Case const& c : cases) {
      e.type = c.type;
      VkRenderer::TextureUse u = r->texture_use(ds, stage, e, none);
      EXPECT_EQ(u.image, c.want) << c.type;
      EXPECT_EQ(u.view_type, c.view) << c.type;
      EXPECT_EQ(u.compare, c.compare) << c.type;
      VkRenderer::TextureBinding b = r->texture_binding(ds, stage, e, none);
      EXPECT_NE(b.view, VK_NULL_HANDLE);
      EXPECT_NE(b.sampler, VK_NULL_HANDLE);
    }

  // The same texture for a 2D and a cube sampler is cached twice; a cube that
  // is not square gets the placeholder.
  GuestSurface const sq = texture(kArena, 32, 32, kRgba8, 4, 1, true);
  fill(sq, 1, 6, 5);
  ds.pixel.textures[2] = slot_of(sq, 0x04040405);
  ds.pixel.samplers[2].word[0] = 3 | 3 << 3 | 3 << 6;  // mirror once on every axis
  e = {2, 4};
  VkRenderer::TextureUse cube = r->texture_use(ds, 1, e, none);
  ASSERT_NE(cube.image, r->dummy_cube.get());
  EXPECT_TRUE(cube.image->cube);
  EXPECT_EQ(cube.view_type, VK_IMAGE_VIEW_TYPE_CUBE);
  e.type = 1;
  VkRenderer::TextureUse flat = r->texture_use(ds, 1, e, none);
  EXPECT_NE(flat.image, cube.image);
  EXPECT_EQ(flat.mapping.r, VK_COMPONENT_SWIZZLE_ZERO);
  EXPECT_EQ(flat.mapping.a, VK_COMPONENT_SWIZZLE_ONE);
  EXPECT_EQ(r->texture_cache.size(), 2u);
  EXPECT_NE(r->texture_binding(ds, 1, e, none).view, VK_NULL_HANDLE);
  e.type = 4;
  EXPECT_NE(r->texture_binding(ds, 1, e, none).view, VK_NULL_HANDLE);
  ds.pixel.textures[2].surface = texture(kArena, 32, 16, kRgba8, 4, 1, true);
  EXPECT_EQ(r->texture_use(ds, 1, e, none).image, r->dummy_cube.get());
  // Unsupported formats and textures outside committed guest memory are not
  // uploaded: the placeholder.
  e.type = 1;
  GuestSurface bad = texture(kArena, 32, 32, kRgba8, 4, 1);
  bad.format = 0x00;
  ds.pixel.textures[3] = slot_of(bad);
  EXPECT_EQ(r->texture_use(ds, 1, {3, 1}, none).image, r->dummy_2d.get());
  bad = texture(0x50000000, 32, 32, kRgba8, 4, 1);
  ds.pixel.textures[3] = slot_of(bad);
  EXPECT_EQ(r->texture_use(ds, 1, {3, 1}, none).image, r->dummy_2d.get());
  EXPECT_EQ(r->warned.count("texture format 0x000 unsupported"), 1u);
  EXPECT_EQ(r->warned.count("texture at 50000000 lies outside committed guest memory"), 1u);
  // A texture sampled with depth compare reads its depth copy, never a view
  // of the colour image.
  ds.pixel.textures[2].surface = sq;
  e.type = 6;
  VkRenderer::TextureUse shadow = r->texture_use(ds, 1, e, none);
  ASSERT_NE(shadow.image, nullptr);
  EXPECT_EQ(shadow.image->aspect, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT});
  EXPECT_NE(r->texture_binding(ds, 1, e, none).view, VK_NULL_HANDLE);
  finish_frame();
}

TEST_F(TextureCache, RenderTargetsAsTexturesDepthCopiesAndSnapshots) {
  GuestSurface t;
  t.image = kArena;
  t.width = 16;
  t.height = 8;
  t.format = kRgba8;
  t.imageSize = 16 * 8 * 4;
  // alpha 63/255 and zero colour: the texel bits 0x3F000000, depth 0.5
  float const rgba[4] = {0, 0, 0, 63.0f / 255.0f};
  start();
  ASSERT_TRUE(r->clear_color(t, rgba));
  Image* target = r->targets.at(kArena).get();
  DrawState ds;
  ds.pixel.textures[0] = slot_of(t);
  std::vector<Image*> none;
  VkRenderer::ShaderInfo::Sampler shadow{0, 6};
  VkRenderer::TextureUse u = r->texture_use(ds, 1, shadow, none);
  ASSERT_NE(u.image, nullptr);
  EXPECT_EQ(u.image, target->depth_copy.get());
  EXPECT_EQ(u.aspect, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT});
  EXPECT_TRUE(u.compare);
  EXPECT_NE(r->texture_binding(ds, 1, shadow, none).view, VK_NULL_HANDLE);
  std::uint64_t const copied = target->depth_copy_writes;
  // Not refreshed while the target is not written; refreshed after a write.
  r->texture_use(ds, 1, shadow, none);
  EXPECT_EQ(target->depth_copy_writes, copied);
  std::vector<std::uint8_t> d = read_level(*target->depth_copy, 0, 0, 16 * 8 * 4, VK_IMAGE_ASPECT_DEPTH_BIT);
  float depth = 0;
  std::memcpy(&depth, d.data(), 4);
  EXPECT_FLOAT_EQ(depth, 0.5f);
  ASSERT_TRUE(r->clear_color(t, rgba));
  r->texture_use(ds, 1, shadow, none);
  EXPECT_NE(target->depth_copy_writes, copied);

  // A colour target sampled by the draw that renders into it: its snapshot.
  VkRenderer::ShaderInfo::Sampler flat{0, 1};
  std::vector<Image*> attached{target};
  VkRenderer::TextureUse snap = r->texture_use(ds, 1, flat, attached);
  EXPECT_EQ(snap.image, target->copy.get());
  EXPECT_EQ(r->texture_use(ds, 1, flat, none).image, target);
  EXPECT_NE(r->texture_binding(ds, 1, flat, attached).view, VK_NULL_HANDLE);

  // A 2-byte colour target has no depth copy: the depth placeholder.
  GuestSurface n = t;
  n.image = kArena + 0x10000;
  n.format = 0x005;  // R16_UNORM colour
  ASSERT_TRUE(r->clear_color(n, rgba));
  ds.pixel.textures[1] = slot_of(n);
  VkRenderer::ShaderInfo::Sampler shadow1{1, 6};
  EXPECT_EQ(r->texture_use(ds, 1, shadow1, none).image, r->dummy_depth.get());
  EXPECT_EQ(r->targets.at(n.image)->depth_copy, nullptr);
  // A depth target read with depth compare is read directly.
  GuestSurface z = t;
  z.image = kArena + 0x20000;
  z.format = 0x806;
  ASSERT_TRUE(r->clear_depth_stencil(z, 1.0f, 0, 1));
  ds.pixel.textures[1] = slot_of(z);
  EXPECT_EQ(r->texture_use(ds, 1, shadow1, none).image, r->targets.at(z.image).get());
  EXPECT_NE(r->texture_binding(ds, 1, shadow1, none).view, VK_NULL_HANDLE);
  finish_frame();
}

// Writes a one-level RGBA8 DDS whose texels are all `texel`.
void write_pack_file(fs::path const& file, std::uint32_t w, std::uint32_t h, std::uint32_t texel) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], &texel, 4);
  ASSERT_TRUE(zorv::gfx::texpack::write_dds(file, 28, w, h, px.data(), px.size()));
}

TEST_F(TextureCache, APackFileReplacesItsTexture) {
  GuestSurface const s = texture(kArena, 16, 16, kRgba8, 4, 1);
  fill(s, 1, 1, 11);
  std::uint32_t const crc = zorv::gfx::texpack::crc32(mem->base + s.image, s.imageSize);
  fs::path const packs = dir / "packs";
  write_pack_file(packs / "set" / zorv::gfx::texpack::file_name(16, 16, crc), 8, 4, 0x11223344);
  setenv("ZORV_TEXTURE_DIR", packs.c_str(), 1);
  start();
  EXPECT_EQ(r->packs.size(), 1u);
  Image* img = r->cached_texture(slot_of(s), 1);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(r->replaced, 1u);
  ASSERT_EQ(r->texture_cache.size(), 1u);
  EXPECT_EQ(img, r->texture_cache.begin()->second->replacement.get());
  EXPECT_EQ(img->width, 8u);
  EXPECT_EQ(img->height, 4u);
  std::vector<std::uint8_t> const px = read_level(*img, 0, 0, 8 * 4 * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    std::uint32_t v;
    std::memcpy(&v, &px[i], 4);
    ASSERT_EQ(v, 0x11223344u) << i;
  }
  // Switched off: the game's texture at the next bind; the replacement stays.
  r->set_texture_packs(false);
  Image* game = r->cached_texture(slot_of(s), 1);
  EXPECT_EQ(game, r->texture_cache.begin()->second.get());
  EXPECT_EQ(game->width, 16u);
  EXPECT_NE(game->replacement, nullptr);
  r->set_texture_packs(true);
  EXPECT_EQ(r->cached_texture(slot_of(s), 1), game->replacement.get());
  DrawState ds;
  ds.pixel.textures[0] = slot_of(s);
  EXPECT_NE(r->texture_binding(ds, 1, {0, 1}, {}).view, VK_NULL_HANDLE);
  // The same bytes as an sRGB texture take the file's sRGB variant.
  GuestSurface srgb = s;
  srgb.image = kArena + 0x100000;
  srgb.format = 0x41A;
  std::memcpy(mem->base + srgb.image, mem->base + s.image, s.imageSize);
  Image* rs = r->cached_texture(slot_of(srgb), 1);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->format, VK_FORMAT_R8G8B8A8_SRGB);
  EXPECT_EQ(img->format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(r->replaced, 2u);
  finish_frame();
}

TEST_F(TextureCache, SetUpReadsTheSwitches) {
  start();
  struct Case {
    char const* texture_dir;
    char const* dump;
    char const* packs;
    bool dump_on, packs_on;
    char const* dump_dir;
  } const cases[] = {
      {nullptr, nullptr, nullptr, false, true, "texture_dump"},
      {"/data/packs", nullptr, "0", false, false, "/data/texture_dump"},
      {"/data/packs/", "1", "abc", true, false, "/data/texture_dump"},
      {"/data/packs", "0", "0.5", false, true, "/data/texture_dump"},
      {nullptr, "/tmp/elsewhere", "nan", true, true, "/tmp/elsewhere"},
      {"", "", "1", false, true, "texture_dump"},
  };
  for (Case const& c : cases) {
    auto set = [](char const* name, char const* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("ZORV_TEXTURE_DIR", c.texture_dir);
    set("ZORV_DUMP_TEXTURES", c.dump);
    set("ZORV_TEXTURE_PACKS", c.packs);
    r->dump_requested = false;
    r->packs_on = true;
    r->setup_textures();
    EXPECT_EQ(r->dump_requested.load(), c.dump_on) << c.dump;
    EXPECT_EQ(r->dump_on, c.dump_on) << c.dump;  // latched at set-up
    EXPECT_EQ(r->packs_on.load(), c.packs_on) << c.packs;
    EXPECT_EQ(r->dump_dir, fs::path(c.dump_dir)) << (c.texture_dir ? c.texture_dir : "unset");
  }
}

std::vector<fs::path> dumps_in(fs::path const& d) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(d, ec)) out.push_back(e.path());
  return out;
}

TEST_F(TextureCache, DumpsAskedForAtStartCatchTheFirstFrames) {
  fs::path const out = dir / "dumps";
  setenv("ZORV_DUMP_TEXTURES", out.c_str(), 1);
  start();
  GuestSurface const a = texture(kArena, 16, 16, kRgba8, 4, 1);
  GuestSurface const b = texture(kArena + 0x10000, 32, 8, kRgba8, 2, 1);
  auto const la = fill(a, 1, 1, 21);
  fill(b, 1, 1, 22);
  // a in frames 0 and 2, b in frames 0 and 1.
  ASSERT_NE(r->cached_texture(slot_of(a), 1), nullptr);
  ASSERT_NE(r->cached_texture(slot_of(b), 1), nullptr);
  finish_frame();
  r->cached_texture(slot_of(b), 1);
  finish_frame();
  r->cached_texture(slot_of(a), 1);
  finish_frame();
  EXPECT_EQ(r->texture_dumps(), 2u);
  auto files = dumps_in(out);
  ASSERT_EQ(files.size(), 2u);
  fs::path const fa =
      out / zorv::gfx::texpack::file_name(16, 16, zorv::gfx::texpack::crc32(mem->base + a.image, a.imageSize));
  zorv::gfx::texpack::Dds d;
  ASSERT_TRUE(zorv::gfx::texpack::read_dds(fa, d, nullptr));
  EXPECT_EQ(d.format, 28u);
  EXPECT_EQ(d.data, la[0]);

  // A texture with new content in every frame is dumped with its first
  // content only: later uploads follow one another frame by frame.
  GuestSurface const c = texture(kArena + 0x20000, 16, 16, kRgba8, 4, 1);
  for (std::uint32_t f = 0; f < 4; ++f) {
    fill(c, 1, 1, 40 + f);
    settle();
    ASSERT_NE(r->cached_texture(slot_of(c), 1), nullptr);
    finish_frame();
  }
  EXPECT_EQ(r->texture_dumps(), 3u);
  EXPECT_EQ(dumps_in(out).size(), 3u);
}

// A dump that a full disk stopped leaves no file, and the same texture is
// dumped when it is next considered with room on the disk.
TEST_F(TextureCache, ADumpThatFailedIsMadeLater) {
  fs::path const out = dir / "full";
  setenv("ZORV_DUMP_TEXTURES", out.c_str(), 1);
  start();
  fs::create_directories(out);
  GuestSurface const a = texture(kArena, 64, 64, kRgba8, 4, 1);
  fill(a, 1, 1, 51);
  {
    zorv::support::FileSizeLimit full(4096);
    ASSERT_NE(r->cached_texture(slot_of(a), 1), nullptr);
  }
  finish_frame();
  EXPECT_EQ(r->texture_dumps(), 0u);
  EXPECT_EQ(r->warned.count("can't write texture dumps to " + out.string()), 1u);
  EXPECT_TRUE(dumps_in(out).empty());
  dump_again(a);
  EXPECT_EQ(r->texture_dumps(), 1u);
  std::vector<fs::path> const files = dumps_in(out);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), 148u + 64 * 64 * 4);
}

TEST_F(TextureCache, DumpsSwitchedOnLaterCatchTexturesOfTheFrameBefore) {
  fs::path const out = dir / "later";
  setenv("ZORV_DUMP_TEXTURES", "0", 1);
  start();
  GuestSurface const a = texture(kArena, 16, 16, kRgba8, 4, 1);
  fill(a, 1, 1, 31);
  ASSERT_NE(r->cached_texture(slot_of(a), 1), nullptr);
  finish_frame();
  EXPECT_EQ(r->texture_dumps(), 0u);
  r->dump_dir = out;
  r->set_texture_dump(true);
  // Latched at this frame end; a was uploaded in the frame just ended.
  r->cached_texture(slot_of(a), 1);
  finish_frame();
  for (int f = 0; f < 3; ++f) {
    r->cached_texture(slot_of(a), 1);
    finish_frame();
  }
  EXPECT_EQ(r->texture_dumps(), 1u);
  EXPECT_EQ(dumps_in(out).size(), 1u);
  // An existing file is never overwritten, a key never dumped twice.
  dump_again(a);
  EXPECT_EQ(r->texture_dumps(), 1u);
}

}  // namespace

namespace {

// Every address mode, border, filter and LOD form of the guest words, and
// biases beyond any device bound, make samplers the validation layer accepts:
// mirror-once only with the device feature, maxLod never below minLod, the
// bias within the device's limit.
TEST_F(TextureCache, SamplersFromEveryWordPassValidation) {
  start();
  std::printf("mirror-once address modes %s\n", r->ctx.sampler_mirror_clamp_to_edge ? "enabled" : "not offered");
  std::uint32_t const biases[] = {0, 0x7F7FFFFF /* FLT_MAX */, 0xFF800000 /* -inf */, 0x7FC00000 /* NaN */,
                                  0x41200000 /* 10.0 */};
  std::size_t made = 0;
  for (std::uint32_t clamp = 0; clamp < 8; ++clamp)
    for (std::uint32_t mip = 0; mip < 3; ++mip)
      for (std::uint32_t bias : biases) {
        zorv::gfx::SamplerSlot s;
        s.word[0] = clamp | (7 - clamp) << 3 | clamp << 6 | (clamp & 3) << 9 | (clamp & 1) << 14 | (mip & 1) << 15 |
                    mip << 16 | (clamp & 7) << 11;
        s.word[1] = 0xFFFF0001;  // minLod 255.996, maxLod 0.004
        s.word[2] = bias;
        for (bool compare : {false, true}) {
          VkSampler v = r->sampler(s, compare);
          EXPECT_NE(v, VK_NULL_HANDLE);
          EXPECT_EQ(r->sampler(s, compare), v);  // cached
          ++made;
        }
      }
  EXPECT_EQ(r->sampler_cache.size(), made);
}

}  // namespace
