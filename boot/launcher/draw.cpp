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
#include "fs/game_dump.h"

namespace zorv::boot {

namespace {

float g_menu_x = 0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void dialog_callback(void* user, const char* const* files, int) {
  auto* d = static_cast<DialogResult*>(user);
  std::lock_guard lock(d->mutex);
  d->pending = false;
  if (!files) return;
  for (; *files; ++files) d->paths.push_back(from_utf8(*files));
}

// One main-menu row; true when activated while enabled.
bool menu_item(const char* label, ImFont* font, float width, bool enabled) {
  ImGui::PushFont(font, font->LegacySize);
  const float fs = font->LegacySize;
  if (!enabled) ImGui::BeginDisabled();
  ImGui::SetCursorScreenPos(ImVec2(g_menu_x, ImGui::GetCursorScreenPos().y));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool pressed = ImGui::InvisibleButton(label, ImVec2(width, fs + 14));
  const bool hovered = ImGui::IsItemHovered();
  const bool focused = ImGui::IsItemFocused() && !ImGui::IsAnyItemHovered();
  const bool lit = hovered || focused;
  const ImU32 colour = !enabled ? 0x46ffffffu : lit ? 0xffc8ecffu : 0xd2cddce6u;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(font, fs, ImVec2(p.x + 36, p.y + 7), colour, label);
  if (lit && enabled) {
    dl->AddText(font, fs, ImVec2(p.x, p.y + 7), colour, "<");
    dl->AddText(font, fs, ImVec2(p.x + width - 16, p.y + 7), colour, ">");
    const float m = p.y + (fs + 14) / 2 + 0.62f * fs;
    const float w = font->CalcTextSizeA(fs, 1e9f, 0, label).x;
    dl->AddLine(ImVec2(p.x + 36, m), ImVec2(p.x + 36 + w, m), 0xc846aaf0u, 2);
  }
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopFont();
  return pressed && enabled;
}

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
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (keyboard_shown && mode != Mode::title) {
    // The on-screen keyboard is drawn here once it exists.
  } else if (mode != Mode::hidden) {
    if (mode == Mode::panel) {
      bg->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), 0x8c000000u);
    } else {
      if (!state.showing) {
        bg->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(W, 0.78f * H), 0xff080a0eu, 0xff4692d6u, 0xff1a4078u,
                                    0xff080a0eu);
        bg->AddRectFilledMultiColor(ImVec2(0, 0.78f * H), ImVec2(W, H), 0xff0e1828u, 0xff182a46u, 0xff090e18u,
                                    0xff05070au);
        bg->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(0.55f * W, H), 0xaa000000u, 0, 0, 0xaa000000u);
      }
      dl->AddText(font_body, fs_body, ImVec2(menu_x + 2, menu_y - fs_body - 14 * s), 0xff54b2ecu,
                  "ZIB-ZIB  PRESENTS...");
      if (panel == Panel::none) {
        ImGui::SetCursorScreenPos(ImVec2(menu_x - 6, menu_y));
        g_menu_x = menu_x - 6;
        if (focus_request) {
          ImGui::SetWindowFocus();
          ImGui::SetKeyboardFocusHere();
          focus_request = false;
        }
        const float width = std::max(0.22f * W, 360 * s);
        if (game) {
          if (menu_item("PLAY", font_large, width, state.booted && state.ready)) play = true;
        } else {
          bool pending = false;
          {
            std::lock_guard lock(dialog.mutex);
            pending = dialog.pending;
          }
          if (menu_item("CHOOSE GAME", font_large, width, !pending)) {
            {
              std::lock_guard lock(dialog.mutex);
              dialog.pending = true;
            }
            static const SDL_DialogFileFilter kFilters[] = {{"Wii U archive (*.wua)", "wua"},
                                                            {"All files", "*"}};
            SDL_ShowOpenFileDialog(dialog_callback, &dialog, window, kFilters, 2, nullptr, false);
          }
        }
        if (menu_item("SETTINGS", font_large, width, true)) {
          panel = Panel::settings;
          focus_request = true;
        }
        if (menu_item("MODS", font_large, width, true)) {
          panel = Panel::mods;
          quests.quests_dirty = true;
          focus_request = true;
        }
        if (menu_item("QUIT", font_large, width, true)) quit = true;
      }
    }
    if (panel != Panel::none) draw_panel(ImVec2(W, H));
    if (mode == Mode::title) {
      bool pending = false;
      {
        std::lock_guard lock(dialog.mutex);
        pending = dialog.pending;
      }
      const char* status = game ? "Game ready." : pending ? "Choose your game..." : "No game chosen.";
      dl->AddText(font_body, fs_body, ImVec2(menu_x + 4, status_y), game ? 0xff8ce6aau : 0xff78a0ffu, status);
      std::string detail;
      if (game) {
        detail = "Wii U  \xC2\xB7  USA  \xC2\xB7  update v" + std::to_string(game->update.version);
      } else if (!error.empty()) {
        detail = error;
      } else {
        detail = "A .wua file or the game + update folders (code, content, meta)";
      }
      dl->AddText(font_small, fs_small, ImVec2(menu_x + 4, footer_y), 0xdcafbec8u, detail.c_str(), nullptr,
                  0.5f * W);
      if (job_running || (game && !state.ready)) {
        std::uint64_t done = 0, total = 0;
        char label[64];
        if (job_running) {
          done = static_cast<std::uint64_t>(std::max(0, job.progress.done.load()));
          total = static_cast<std::uint64_t>(std::max(0, job.progress.total.load()));
          if (total == 0) {
            std::snprintf(label, sizeof label, "Reading the game files");
          } else {
            std::snprintf(label, sizeof label, "Compiling %d shaders", static_cast<int>(total));
          }
        } else {
          done = state.pipelines_done;
          total = state.pipelines_total;
          if (total == 0) {
            std::snprintf(label, sizeof label, "Starting the game");
          } else {
            std::snprintf(label, sizeof label, "Compiling %d pipelines", static_cast<int>(total));
          }
        }
        const float x0 = menu_x - 10, y0 = bar_y, x1 = menu_x + 250 * s, y1 = bar_y + 42 * s;
        dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), 0xdc0c1014u, 4);
        dl->AddRect(ImVec2(x0, y0), ImVec2(x1, y1), 0x28ffffffu, 4, 0, 1);
        dl->AddText(font_small, fs_small, ImVec2(x0 + 34 * s, (y0 + y1) / 2 - 4 - 0.5f * fs_small), 0xffd6e4ecu,
                    label);
        const float f = total ? std::min(1.0f, static_cast<float>(done) / static_cast<float>(total)) : 0.0f;
        dl->AddRectFilled(ImVec2(x0 + 2, y1 - 4), ImVec2(x0 + 2 + (x1 - x0 - 4) * f, y1 - 2), 0xff3caaf0u);
      }
    }
  }

  toast_shown = Clock::now() < toast_until;
  if (toast_shown) {
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    const float wrap = std::min(0.5f * W, 520 * s);
    const ImVec2 size = font_small->CalcTextSizeA(fs_small, 1e9f, wrap, toast.c_str());
    const float pad = 14 * s;
    const float right = W - 30 * s, top = 30 * s;
    const float left = right - (size.x + 2 * pad + 6 * s), bottom = top + size.y + 2 * pad;
    const double left_s = std::chrono::duration<double>(toast_until - Clock::now()).count();
    const float a = std::clamp(static_cast<float>(2 * left_s), 0.0f, 1.0f);
    auto alpha = [a](int n) { return static_cast<ImU32>(static_cast<int>(static_cast<float>(n) * a)) << 24; };
    fg->AddRectFilled(ImVec2(left, top), ImVec2(right, bottom), alpha(225) | 0x0c1014u, 4);
    fg->AddRect(ImVec2(left, top), ImVec2(right, bottom), alpha(40) | 0xffffffu, 4, 0, 1);
    fg->AddRectFilled(ImVec2(left, top + 4), ImVec2(left + 4 * s, bottom - 4), alpha(255) | 0x3caaf0u);
    fg->AddText(font_small, fs_small, ImVec2(left + pad + 6 * s, top + pad), alpha(255) | 0xd6e4ecu, toast.c_str(),
                nullptr, wrap);
  }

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
