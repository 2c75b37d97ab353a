// The Video tab of the SETTINGS panel: display mode, window size, internal
// resolution, scaling, frame rate and VSync, the picture effects, the
// texture packs and the texture dump. Rows edit the working copy `edit`;
// only the dump switch acts at once (it is no setting and never saved).
#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/panel_rows.h"
#include "gfx/gx2.h"

namespace zorv::boot {

namespace {

// Index i pairs kFps[i] with kFpsNames[i], so an entry added, removed or moved in one table must
// change likewise in the other.
constexpr std::int32_t kFps[] = {0, 30, 60, 120, 144, 240, -1};
constexpr const char* kFpsNames[] = {"Display refresh", "30", "60", "120", "144", "240", "Unlimited"};
// dof_index returns fixed positions in these two tables; moving an entry here means changing the
// numbers there.
constexpr const char* kDofValues[] = {"original", "off", "enhanced"};
constexpr const char* kDofNames[] = {"Original", "Off", "Enhanced"};

// T is deduced from both arguments, so the value must have exactly the table's element type or the
// call does not compile. A value missing from the table gives 0: a frame limit of 75 shows as
// "Display refresh", while the setting keeps its 75 until the row is stepped.
template <class T, std::size_t N>
int index_of(const T (&table)[N], const T& value) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == value) return static_cast<int>(i);
  }
  return 0;
}

// The position serves both kDisplayModes and kDisplayNames. An unknown or empty string falls back
// to 0, so the row still has an entry to show.
int display_index(const std::string& mode) {
  for (std::size_t i = 0; i < std::size(kDisplayModes); ++i) {
    if (mode == kDisplayModes[i]) return static_cast<int>(i);
  }
  return 0;
}

// The last entry within 0.01 of the scale, else 1x.
int scale_index(float scale) {
  int found = 2;
  for (std::size_t i = 0; i < std::size(kScales); ++i) {
    if (std::fabs(kScales[i] - scale) <= 0.01f) found = static_cast<int>(i);
  }
  return found;
}

// Any other string, the empty one included, counts as "original".
int dof_index(const std::string& value) {
  if (value == "enhanced") return 2;
  if (value == "off") return 1;
  return 0;
}

}  // namespace

// The choice rows share one pattern: look up the index of the value in `edit`, draw the row with
// it, let step_choice move it, and write the table's value back when it reports a change. The
// label is built before the step, so a new value shows from the next frame.
void Launcher::Impl::draw_tab_video(PanelLayout& layout) {
  group_begin(layout, "Display");
  int mode_i = display_index(edit.display_mode);
  if (step_choice(mode_i, static_cast<int>(std::size(kDisplayModes)),
                  panel_row(layout, Row::choice, "Display mode", kDisplayNames[mode_i],
                            "Windowed, borderless (fills the screen at desktop resolution) or exclusive fullscreen "
                            "(on Wayland the same as borderless).",
                            true, false))) {
    edit.display_mode = kDisplayModes[mode_i];
  }

  const std::vector<std::string> sizes = window_sizes();
  // A stored size missing from the list shows the first entry without changing the setting.
  int size_i = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == edit.window_size) size_i = static_cast<int>(i);
  }
  // Read after the display mode row has written its change, so switching to or from windowed mode
  // enables or disables the size row in the same frame.
  const bool windowed = edit.display_mode == "windowed";
  // With an empty list size_i is 0 and sizes[0] does not exist: the text falls back to an empty
  // string, and the row is drawn disabled so that no step leads to the access below.
  if (step_choice(size_i, static_cast<int>(sizes.size()),
                  panel_row(layout, Row::choice, "Window size", sizes.empty() ? std::string() : sizes[size_i],
                            "The size of the window in windowed mode (you can also drag its edges). It does not "
                            "change the internal resolution: the picture is scaled to fit.",
                            windowed && !sizes.empty(), false))) {
    edit.window_size = sizes[size_i];
  }

  int scale_i = scale_index(edit.render_scale);
  // The help states the size for the scale shown in the row: a scale of 1.5 gives 1920x1080. The
  // casts drop any fraction of a pixel.
  const float shown = kScales[scale_i];
  // The row gets a bare pointer to this text, so it is kept outside this function's locals, which
  // would be gone when the frame reads the help after the rows.
  scale_help = "The resolution the game renders at, independent of the window: " +
               std::to_string(static_cast<int>(1280 * shown)) + "x" + std::to_string(static_cast<int>(720 * shown)) +
               " (" + kScaleNames[scale_i] +
               " the native 1280x720). Higher than your screen supersamples (sharper, slower); lower saves GPU time.";
  if (step_choice(scale_i, static_cast<int>(std::size(kScales)),
                  panel_row(layout, Row::choice, "Internal resolution", kScaleNames[scale_i], scale_help.c_str(), true,
                            false))) {
    edit.render_scale = kScales[scale_i];
  }

  int sharp_i = edit.sharp_scaling ? 1 : 0;
  static constexpr const char* kScaling[] = {"Smooth", "Sharp"};
  if (step_choice(sharp_i, 2,
                  panel_row(layout, Row::choice, "Scaling", kScaling[sharp_i],
                            "How the game's picture is fitted to the window or screen. Smooth blends neighbouring "
                            "pixels (soft edges); Sharp keeps every pixel crisp, with no smoothing - best when the "
                            "screen is a whole multiple of the internal resolution. The game itself has no "
                            "anti-aliasing.",
                            true, false))) {
    edit.sharp_scaling = sharp_i == 1;
  }

  int fps_i = index_of(kFps, edit.fps_limit);
  if (step_choice(fps_i, static_cast<int>(std::size(kFps)),
                  panel_row(layout, Row::choice, "Frame rate limit", kFpsNames[fps_i],
                            "The most frames per second the game draws.", true, false))) {
    edit.fps_limit = kFps[fps_i];
  }
  // switch_row changes the flag in `edit` through its reference, so the plain switches need no
  // write-back and their result is ignored.
  switch_row(layout, "VSync", edit.vsync, "Waits for the display's refresh: no tearing, a little more latency.");
  group_end(layout);

  group_begin(layout, "Picture");
  int look_i = edit.look == "fen" ? 1 : 0;
  static constexpr const char* kLooks[] = {"Original", "Fen (Wii)"};
  if (step_choice(look_i, 2,
                  panel_row(layout, Row::choice, "Look", kLooks[look_i],
                            "Original is ZORV as released. Fen gives the world the look of Fennmark on the Wii: "
                            "softer, muted colour, milky shadows, a gentle glow and haze in the distance. Menus and "
                            "the HUD stay as they are.",
                            true, false))) {
    edit.look = look_i == 1 ? "fen" : "original";
  }
  switch_row(layout, "Bloom", edit.bloom, "The game's glow around bright light.");
  int dof_i = dof_index(edit.depth_of_field);
  if (step_choice(dof_i, static_cast<int>(std::size(kDofValues)),
                  panel_row(layout, Row::choice, "Depth of field", kDofNames[dof_i],
                            "Original: the game's own (cutscenes). Enhanced also softens the distance during play, "
                            "focused on your hunter.",
                            true, false))) {
    edit.depth_of_field = kDofValues[dof_i];
  }
  switch_row(layout, "Ambient occlusion", edit.ambient_occlusion,
             "Soft contact shadows where surfaces meet. Not in the original game.");
  switch_row(layout, "Global illumination", edit.global_illumination,
             "Light bounces between surfaces: sunlit ground and walls tint what is next to them. Not in the original "
             "game.");
  switch_row(layout, "Vignette", edit.vignette,
             "Gently darker screen corners, drawing the eye to the middle. Not in the original game.");
  group_end(layout);

  group_begin(layout, "Textures");
  switch_row(layout, "Texture packs", edit.texture_packs,
             "Replacement textures from the texture_replacements folder (DDS files named after the game texture).");
  // By the time switch_row returns true it has already flipped dump_textures, so the code below
  // passes on and reports the new state.
  if (switch_row(layout, "Dump textures", dump_textures,
                 "Saves every texture the game shows as a DDS file in the texture_dump folder, named so that a copy "
                 "in texture_replacements replaces it - the way to make a texture pack. Starts at once; off again "
                 "next start.")) {
    gfx::set_texture_dump(dump_textures);
    const std::uint64_t n = gfx::texture_dumps();
    // Both marks take the present total, whichever way the switch went, so a difference taken from
    // them counts just the files written after it.
    dump_base = dump_seen = n;
    show_toast(dump_textures ? "Dumping textures to " + dump_folder()
                             : "Texture dump off - " + std::to_string(n) + " files so far in " + dump_folder());
  }
  group_end(layout);
}

}  // namespace zorv::boot
