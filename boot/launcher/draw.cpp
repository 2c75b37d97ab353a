// One draw pass of the launcher: takes in dialog answers and the shader
// job's outcome, paints the title screen, status and toast, plays the
// interface sounds, hands a copy of the picture to the overlay and carries
// out PLAY and QUIT.
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_vulkan.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/osk.h"
#include "fs/game_dump.h"

namespace zorv::boot {

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

bool Launcher::Impl::draw(const LaunchState& state) {
  // Dialog answers and dropped files.
  {
    std::lock_guard lock(dialog.mutex);
    if (!dialog.paths.empty()) {
      for (const std::filesystem::path& p : dialog.paths) {
        if (std::find(sources.begin(), sources.end(), p) == sources.end()) sources.push_back(p);
      }
      dialog.paths.clear();
      std::optional<fs::GameImage> opened = fs::open_game(sources, &error);
      if (taken) {
        if (opened) {
          error.clear();
          (void)save_game_sources(paths, sources);
        }
      } else {
        game = std::move(opened);
        if (game) {
          error.clear();
          (void)save_game_sources(paths, sources);
          start_shaders();
        }
      }
    }
  }

  // The shader job's outcome.
  if (job_running && job.done()) {
    job_running = false;
    if (!(job.found > 0 && job.written == job.found)) {
      error = std::to_string(job.found - job.written) + " of " + std::to_string(job.found) +
              " shaders could not be prepared; some effects may be missing.";
    }
    std::printf("shaders: %d/%d ready in %.1f s\n", job.written, job.found,
                seconds_since(job.started));
  }

  if (!imgui_vulkan) return !quit_requested;

  ImGui_ImplVulkan_NewFrame();
  if (imgui_sdl) ImGui_ImplSDL3_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  // The gamepad keys come from handle_event, not from the backend, which
  // would otherwise mark the gamepad absent and have ImGui drop them.
  io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
  if (!imgui_sdl) io.DisplaySize = ImVec2(1280, 720);
  if (io.DisplayFramebufferScale.x > 1 || io.DisplayFramebufferScale.y > 1) {
    io.DisplaySize.x *= io.DisplayFramebufferScale.x;
    io.DisplaySize.y *= io.DisplayFramebufferScale.y;
    io.DisplayFramebufferScale = ImVec2(1, 1);
  }
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  const bool keyboard_drawn = keyboard_shown && mode != Mode::title;
  if (keyboard_drawn) claim_keyboard_shortcuts();
  ImGui::NewFrame();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos, 0, ImVec2(0, 0));
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::Begin("launcher", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);

  const float s = ui_scale;
  const float W = vp->Size.x, H = vp->Size.y;
  const float fs_body = font_body->LegacySize, fs_large = font_large->LegacySize, fs_small = font_small->LegacySize;
  menu_x = std::max(0.045f * W, 24 * s);
  footer_y = H - 22 * s - fs_small;
  status_y = footer_y - 6 * s - fs_body;
  bar_y = status_y - 56 * s;
  menu_y = bar_y - 16 * s - 4 * (fs_large + 14 + ImGui::GetStyle().ItemSpacing.y);

  bool play = false, quit = false;
  const ImVec2 size(W, H);
  if (keyboard_drawn) {
    draw_keyboard(size);
  } else if (mode != Mode::hidden) {
    if (mode == Mode::panel) {
      // Dims the game's picture under the panel.
      ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), size, 0x8c000000u);
    } else {
      draw_title(state, size, play, quit);
    }
    if (panel != Panel::none) draw_panel(size);
    if (mode == Mode::title) draw_status(state, size);
  }
  toast_shown = Clock::now() < toast_until;
  if (toast_shown) draw_toast(size, !keyboard_drawn && mode != Mode::hidden && panel != Panel::none);

  // Interface sounds: focus moves and presses.
  {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiID id = g.HoveredId ? g.HoveredId : g.NavId;
    if (id != last_item && last_item != 0) g_sound.play(Sfx::move);
    last_item = id;
    if (g.ActiveId != 0 && g.ActiveIdIsJustActivated) g_sound.play(keyboard_shown ? Sfx::key : Sfx::select);
  }

  ImGui::End();
  ImGui::Render();
  update_textures(false);
  if ((mode != Mode::hidden || keyboard_shown || toast_shown) && !play) {
    replace_snapshot(make_snapshot(*ImGui::GetDrawData()));
  } else {
    clear_snapshot();
  }
  update_textures(true);

  if (play) hide();
  quit = quit || quit_requested;
  if (mode == Mode::hidden) quit_armed = false;
  if (quit) save_settings();
  return !quit;
}

}  // namespace zorv::boot
