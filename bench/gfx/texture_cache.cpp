// The texture cache on the headless device, side by side in one run:
// - a frame that binds 1,000 cached, unchanged textures against the same
//   frame without textures, for small and for large textures (the per-frame
//   cost must not grow with texture bytes: unwritten textures are not
//   hashed again);
// - the upload of a 1024x1024 macro-tiled RGBA8 texture (untiling into
//   streaming memory and recording the copy) against a memcpy of its bytes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/guest_memory.h"
#include "gfx/surface_layout.h"
#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_renderer.h"

namespace {

using zorv::gfx::GuestSurface;
using zorv::gfx::VkRenderer;

constexpr std::uint32_t kArena = 0x10000000;
constexpr int kTextures = 1000;
constexpr int kFrames = 200;
constexpr int kUploads = 50;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

GuestSurface rgba8(std::uint32_t address, std::uint32_t side) {
  zorv::gfx::addrlib::SurfaceDesc d;
  d.width = d.height = side;
  d.format = 0x1A;
  d.tileMode = 4;
  zorv::gfx::addrlib::calc_size_and_alignment(d);
  GuestSurface s;
  s.width = s.height = side;
  s.format = 0x1A;
  s.image = address;
  s.imageSize = d.imageSize;
  s.tileMode = d.tileMode;
  s.swizzle = d.swizzle;
  s.pitch = d.pitch;
  return s;
}

// Waits until the write tracker has surely finished two passes.
void settle(zorv::core::GuestMemory& mem) {
  std::uint32_t const g = mem.generation.load() + 2;
  while (mem.generation.load() < g) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

struct FrameCost {
  double us = 0;       // the whole frame
  double bind_us = 0;  // of which binding the textures
  std::uint64_t hashes = 0;
};

// Frames binding the textures as a pixel sampler each, after two warm-up
// frames that let write tracking cover them.
FrameCost frames_with(VkRenderer& r, zorv::core::GuestMemory& mem, std::vector<GuestSurface> const& textures) {
  zorv::gfx::DrawState ds;
  ds.pixel.textures[0].bound = true;
  VkRenderer::ShaderInfo::Sampler const entry{0, 1};
  std::vector<VkRenderer::Image*> const none;
  double bind_s = 0;
  auto frame = [&] {
    auto const t = std::chrono::steady_clock::now();
    for (GuestSurface const& s : textures) {
      ds.pixel.textures[0].surface = s;
      r.texture_binding(ds, 1, entry, none);
    }
    bind_s += seconds_since(t);
    r.end_frame();
  };
  for (int i = 0; i < 3; ++i) {
    frame();
    settle(mem);
  }
  std::uint64_t const hashes = r.content_hashes;
  bind_s = 0;
  auto const t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) frame();
  return {seconds_since(t0) / kFrames * 1e6, bind_s / kFrames * 1e6, r.content_hashes - hashes};
}

}  // namespace

int main() {
  auto mem = std::make_unique<zorv::core::GuestMemory>();
  std::uint32_t const small = 64, large = 256;
  std::uint64_t const large_bytes = std::uint64_t{large} * large * 4;
  std::uint32_t const arena_size = static_cast<std::uint32_t>(kTextures * large_bytes + (8u << 20));
  if (!mem->commit(kArena, arena_size)) {
    std::fprintf(stderr, "texture_cache: cannot commit guest memory\n");
    return 1;
  }
  for (std::uint32_t i = 0; i < arena_size; i += 4096) mem->base[kArena + i] = static_cast<std::uint8_t>(i >> 12);
  zorv::gfx::Presenter presenter;
  if (!presenter.init("Zib-Zib", 1280, 720, true)) {
    std::fprintf(stderr, "texture_cache: no Vulkan device (%s)\n", presenter.error.c_str());
    return 1;
  }
  std::string error;
  auto made = zorv::gfx::Renderer::create(presenter.vk(), mem->base,
                                          std::filesystem::temp_directory_path() / "zorv_bench_shaders", &error);
  if (!made) {
    std::fprintf(stderr, "texture_cache: %s\n", error.c_str());
    return 1;
  }
  auto* r = static_cast<VkRenderer*>(made.get());

  // The empty frame, the anchor.
  for (int i = 0; i < 50; ++i) r->end_frame();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) r->end_frame();
  double const empty_us = seconds_since(t0) / kFrames * 1e6;

  std::vector<GuestSurface> small_set, large_set;
  for (int i = 0; i < kTextures; ++i) {
    small_set.push_back(rgba8(kArena + static_cast<std::uint32_t>(i * large_bytes), small));
    large_set.push_back(rgba8(kArena + static_cast<std::uint32_t>(i * large_bytes), large));
  }
  FrameCost const small_cost = frames_with(*r, *mem, small_set);
  FrameCost const large_cost = frames_with(*r, *mem, large_set);

  // Upload of one 1024x1024 macro-tiled texture against a memcpy of its bytes.
  GuestSurface const big = rgba8(kArena, 1024);
  zorv::gfx::FormatDesc const fmt = zorv::gfx::color_format(big.format);
  std::unique_ptr<VkRenderer::Image> img =
      r->create_image(fmt.format, VK_IMAGE_TYPE_2D, 1024, 1024, 1, false,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1);
  if (!img || !r->upload_surface(*img, big, fmt, 1)) {
    std::fprintf(stderr, "texture_cache: the 1024x1024 upload failed\n");
    return 1;
  }
  r->end_frame();
  double upload_s = 0;
  for (int i = 0; i < kUploads; ++i) {
    t0 = std::chrono::steady_clock::now();
    r->upload_surface(*img, big, fmt, 1);
    upload_s += seconds_since(t0);
    r->end_frame();
  }
  std::vector<std::uint8_t> copy(big.imageSize);
  double memcpy_s = 0;
  std::uint64_t sink = 0;
  for (int i = 0; i < kUploads; ++i) {
    t0 = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), mem->base + big.image, copy.size());
    memcpy_s += seconds_since(t0);
    sink += copy[static_cast<std::size_t>(i) * 4093 % copy.size()];
  }
  double const upload_ms = upload_s / kUploads * 1e3, memcpy_ms = memcpy_s / kUploads * 1e3;

  std::printf("texture_cache: %d frames on %s\n", kFrames, presenter.device_name().c_str());
  for (auto const& [name, c] : {std::pair{"64x64", small_cost}, std::pair{"256x256", large_cost}})
    std::printf(
        "  %d cached unchanged %-7s textures: %8.1f us/frame, of which binding %6.1f us "
        "(%.0f ns a texture, %llu hashes)\n",
        kTextures, name, c.us, c.bind_us, c.bind_us * 1e3 / kTextures, static_cast<unsigned long long>(c.hashes));
  std::printf("  anchor: the same frame without textures: %8.1f us/frame\n", empty_us);
  std::printf("  binding cost of 256x256 against 64x64 textures (16x the bytes): %.2fx\n",
              large_cost.bind_us / small_cost.bind_us);
  std::printf("  upload of 1024x1024 macro-tiled RGBA8:   %6.3f ms  (%.2fx the anchor)\n", upload_ms,
              upload_ms / memcpy_ms);
  std::printf("  anchor: memcpy of its 4 MiB:             %6.3f ms\n", memcpy_ms);
  std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink));
  std::fflush(stdout);
  r->destroy_image(*img);
  made.reset();
  return 0;
}
