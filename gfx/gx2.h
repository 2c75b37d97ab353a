// The GX2 front end: the game's gx2 imports, the draw state they keep, frame
// end and pacing, frame dumps and display lists, and the entry points the
// start-up code, the launcher and the presenter use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gfx/renderer.h"

namespace zorv::os {
struct Runtime;
}

namespace zorv::gfx {

// Creates the renderer (when the runtime has a presenter with a device),
// reads the front end's environment variables and registers the gx2 imports.
// Called once on the main thread before guest code runs.
void register_gx2(os::Runtime& rt);

// The 101 import names in registration order ("gx2." prefix included).
std::span<char const* const> gx2_import_names();

// Destroys the renderer; called before the presenter and guest memory go.
void shutdown_gx2();

// Replaces the renderer (null removes it). For tests and benchmarks that drive
// the front end with a renderer of their own.
void install_renderer(std::unique_ptr<Renderer> renderer);

// Launcher switches, forwarded to the renderer when there is one.
void set_effects(bool fen_look, bool ambient_occlusion, bool depth_of_field, bool vignette,
                 bool global_illumination);
void set_texture_packs(bool on);
void set_texture_dump(bool on);
std::uint64_t texture_dumps();

// Frame dumps: of frame (frame count + 2), or n dumps step frames apart.
void dump_next_frame();
void dump_frames(int n, int step);

// Exit-time and start-up entry points.
void save_gx2_caches();
void print_gx2_stats();
void precompile_pipelines(std::function<void(std::size_t done, std::size_t total)> const& progress);

// A 24-bit BMP of tightly packed RGBA8 rows, top row first. False when the
// pixels are fewer than w * h * 4 bytes, the picture is too large for the
// format or the file cannot be written.
bool write_bmp(std::string const& path, std::vector<std::uint8_t> const& rgba, std::uint32_t w, std::uint32_t h);

// Bytes per element (per 4x4 block when compressed) of a GX2 surface format.
struct FormatInfo {
  std::uint32_t bytes;
  bool compressed;
};
FormatInfo format_info(std::uint32_t format);

}  // namespace zorv::gfx
