// The title screen (backdrop, heading, main menu), the status area with its
// progress box, the toast, and the sink of the file dialogs' answers.
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/panel_rows.h"

namespace zorv::boot {

namespace {

// Where menu_item places its row; draw_title sets it before the menu.
float g_menu_x = 0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One main-menu row; true when activated while enabled. The keys act on the
// row drawn highlighted (draw_title takes them from ImGui's navigation,
// which would act on its focused row only while its cursor shows, and on
// that one even when the mouse highlights another).
bool menu_item(const char* label, ImFont* font, float width, bool enabled) {
  const float fs = font->LegacySize;
  ImGui::PushFont(font, fs);
  if (!enabled) ImGui::BeginDisabled();
  // x is set afresh for the row while y goes on from where the previous item left the cursor. The
  // position is kept in p because the button below moves the cursor on.
  ImGui::SetCursorScreenPos(ImVec2(g_menu_x, ImGui::GetCursorScreenPos().y));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  bool lit = false;
  const bool activated = highlighted_button(label, ImVec2(width, fs + 14), enabled, lit);
  const ImU32 colour = !enabled ? 0x46ffffffu : lit ? 0xffc8ecffu : 0xd2cddce6u;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(font, fs, ImVec2(p.x + 36, p.y + 7), colour, label);
  if (lit && enabled) {
    dl->AddText(font, fs, ImVec2(p.x, p.y + 7), colour, "<");
    dl->AddText(font, fs, ImVec2(p.x + width - 16, p.y + 7), colour, ">");
    // The underline's height: with a font size of 50 the row is 64 high and the line lies at 32 +
    // 31 = 63, just inside its foot.
    const float m = p.y + (fs + 14) / 2 + 0.62f * fs;
    const float w = font->CalcTextSizeA(fs, FLT_MAX, 0, label).x;
    dl->AddLine(ImVec2(p.x + 36, m), ImVec2(p.x + 36 + w, m), 0xc846aaf0u, 2);
  }
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopFont();
  return activated && enabled;
}

}  // namespace

// SDL may call this on another thread, hence the lock around both fields. `pending` is cleared
// before the list is looked at, so that a failed or cancelled dialog also lets the player open a
// new one. `user` must outlive the dialog.
void DialogResult::callback(void* user, const char* const* files, int) {
  auto* d = static_cast<DialogResult*>(user);
  std::lock_guard lock(d->mutex);
  d->pending = false;
  if (!files) return;  // the dialog failed
  // The list ends with a null pointer; a cancelled dialog gives an empty list and adds no path.
  // SDL owns the strings and frees them after the callback, so converted copies are stored.
  for (; *files; ++files) d->paths.push_back(from_utf8(*files));
}

// A running job takes precedence over the launch state's pipeline counts. In both cases a total of
// 0 gives a label without a number and an empty bar. 3 of 12 gives 0.25, and a done count above
// the total is held at 1.
ProgressBox progress_box(bool job_running, std::uint64_t job_done, std::uint64_t job_total,
                         const LaunchState& state) {
  ProgressBox box;
  char label[64];
  if (job_running) {
    box.done = job_done;
    box.total = job_total;
    if (box.total == 0) {
      std::snprintf(label, sizeof label, "Reading the game files");
    } else {
      std::snprintf(label, sizeof label, "Compiling %" PRIu64 " shaders", box.total);
    }
  } else {
    box.done = state.pipelines_done;
    box.total = state.pipelines_total;
    if (box.total == 0) {
      std::snprintf(label, sizeof label, "Starting the game");
    } else {
      std::snprintf(label, sizeof label, "Compiling %" PRIu64 " pipelines", box.total);
    }
  }
  box.label = label;
  // In floating point, so that the bar moves with every finished item.
  box.fraction = box.total == 0 ? 0.0
                                : std::clamp(static_cast<double>(box.done) / static_cast<double>(box.total), 0.0, 1.0);
  return box;
}

// Draws back to front: backdrop, edge shades, heading, then the menu. `play` and `quit` are set to
// true on activation and never to false here, so the caller must clear them beforehand.
void Launcher::Impl::draw_title(const LaunchState& state, ImVec2 size, bool& play, bool& quit) {
  const float s = ui_scale, W = size.x, H = size.y;
  const float fs_body = font_body->LegacySize;
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  if (!state.showing) {
    const float t = static_cast<float>(0.2 * seconds_since(started));
    bg->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(W, 0.78f * H), 0xff080a0eu, 0xff4692d6u, 0xff1a4078u,
                                0xff080a0eu);
    bg->AddRectFilledMultiColor(ImVec2(0, 0.78f * H), ImVec2(W, H), 0xff0e1828u, 0xff182a46u, 0xff090e18u,
                                0xff05070au);
    // Heights above the horizon as fractions of the window's: for H = 1000 the first band starts
    // at 780 - 60 = 720, swaying by 6 pixels. Adding i to the sine's angle keeps the bands out of
    // step.
    const float mist[] = {0.06f, 0.11f, 0.16f};
    for (int i = 0; i < 3; ++i) {
      const float y = 0.78f * H - mist[i] * H + 6 * std::sin(t + static_cast<float>(i));
      bg->AddRectFilledMultiColor(ImVec2(0, y), ImVec2(W, y + 0.05f * H), 0x0078beffu, 0x1678beffu, 0x0078beffu,
                                  0x0078beffu);
    }
    bg->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(0.55f * W, H), 0xaa000000u, 0, 0, 0xaa000000u);
  }
  constexpr ImU32 c = 0x96000000u;
  bg->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(0.22f * W, H), c, 0, 0, c);
  bg->AddRectFilledMultiColor(ImVec2(W - 0.22f * W, 0), ImVec2(W, H), 0, c, c, 0);
  bg->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(W, 0.22f * H), c, c, 0, 0);
  bg->AddRectFilledMultiColor(ImVec2(0, H - 0.22f * H), ImVec2(W, H), 0, 0, c, c);
  bg->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(W, H), 0, 0, 0, 0xaa000000u);

  ImGui::GetWindowDrawList()->AddText(font_body, fs_body, ImVec2(menu_x + 2, menu_y - fs_body - 14 * s), 0xff54b2ecu,
                                      "ZIB-ZIB  PRESENTS...");
  // An open panel replaces the menu. Returning here also leaves focus_request set, which SETTINGS
  // and MODS raise together with their panel.
  if (panel != Panel::none) return;

  ImGui::SetCursorScreenPos(ImVec2(menu_x - 6, menu_y));
  g_menu_x = menu_x - 6;
  if (focus_request) {
    // The keyboard focus goes to the next item drawn, so this must come before the first menu row.
    ImGui::SetWindowFocus();
    ImGui::SetKeyboardFocusHere();
    // Shown, so that Enter or the gamepad's a activates the highlighted row
    // without a move first.
    ImGui::SetNavCursorVisible(true);
    focus_request = false;
  }
  const float width = std::max(0.22f * W, 360 * s);
  // Has to run before the rows, which handle the activation keys themselves; otherwise ImGui could
  // act on its focused row as well.
  drop_nav_activation();
  if (game) {
    if (menu_item("PLAY", font_large, width, state.booted && state.ready)) play = true;
  } else {
    bool pending = false;
    {
      std::lock_guard lock(dialog.mutex);
      pending = dialog.pending;
    }
    if (menu_item("CHOOSE GAME", font_large, width, !pending)) {
      // Set before SDL is called: the answer may come at once, even on this
      // thread, and clears it.
      {
        // The lock ends with this block: an answer given on this thread during the SDL call locks
        // the same mutex, which would deadlock if it were still held.
        std::lock_guard lock(dialog.mutex);
        dialog.pending = true;
      }
      // Static because SDL may read the filters after the call has returned, until the callback
      // has run.
      static const SDL_DialogFileFilter kFilters[] = {{"Wii U archive (*.wua)", "wua"}, {"All files", "*"}};
      SDL_ShowOpenFileDialog(DialogResult::callback, &dialog, window, kFilters, 2, nullptr, false);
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

// Chooses the texts first, measures them to see whether an open panel covers them, and draws after
// that. The measuring and the drawing must use the same fonts, positions and wrap width, or the
// overlap test misjudges the area.
void Launcher::Impl::draw_status(const LaunchState& state, ImVec2 size) {
  const float s = ui_scale, W = size.x;
  const float fs_body = font_body->LegacySize, fs_small = font_small->LegacySize;
  ImDrawList* dl = ImGui::GetWindowDrawList();

  bool pending = false;
  {
    std::lock_guard lock(dialog.mutex);
    pending = dialog.pending;
  }
  const char* status = game ? "Game ready." : pending ? "Choose your game..." : "No game chosen.";
  std::string detail;
  if (game) {
    detail = "Wii U  \xC2\xB7  USA  \xC2\xB7  update v" + std::to_string(game->update.version);
  } else if (!error.empty()) {
    detail = error;
  } else {
    detail = "A .wua file or the game + update folders (code, content, meta)";
  }
  const bool progress = job_running || (game && !state.ready);

  // Where the open panel covers the status area (small displays), the
  // area is left out rather than drawn over the panel's rows and legend.
  if (panel != Panel::none) {
    const float status_w = font_body->CalcTextSizeA(fs_body, FLT_MAX, 0, status).x;
    const ImVec2 detail_size = font_small->CalcTextSizeA(fs_small, FLT_MAX, 0.5f * W, detail.c_str());
    // The left edge takes in the tick, which starts at menu_x - 18s, and the progress box, which
    // starts at menu_x - 10. With progress the area begins at the box's top, so bar_y is expected
    // to lie above status_y.
    ScreenBox area{std::min(menu_x - 18 * s, menu_x - 10), progress ? bar_y : status_y,
                   menu_x + 4 + std::max(status_w, detail_size.x), footer_y + detail_size.y};
    if (progress) area.right = std::max(area.right, menu_x + 250 * s);
    if (boxes_overlap(area, panel_box(size, s))) return;
  }

  if (game) {
    constexpr ImU32 green = 0xff8ce6aau;
    dl->AddText(font_body, fs_body, ImVec2(menu_x + 4, status_y), green, status);
    const ImVec2 k(menu_x - 18 * s, status_y + 0.55f * fs_body);
    const ImVec2 tick[] = {k, ImVec2(k.x + 5 * s, k.y + 5 * s), ImVec2(k.x + 13 * s, k.y - 6 * s)};
    dl->AddPolyline(tick, 3, green, ImDrawFlags_None, 2 * s);
  } else {
    dl->AddText(font_body, fs_body, ImVec2(menu_x + 4, status_y), 0xff78a0ffu, status);
  }
  dl->AddText(font_small, fs_small, ImVec2(menu_x + 4, footer_y), 0xdcafbec8u, detail.c_str(), nullptr, 0.5f * W);

  if (!progress) return;
  // Negative counts become 0; a direct conversion would turn -1 into a huge unsigned number.
  const auto counter = [](int v) { return static_cast<std::uint64_t>(std::max(0, v)); };
  // The two counters are loaded one after the other and may stem from different moments of the
  // job; the clamp in progress_box keeps the bar within its box even so.
  const ProgressBox box =
      progress_box(job_running, counter(job.progress.done.load()), counter(job.progress.total.load()), state);
  const float x0 = menu_x - 10, y0 = bar_y, x1 = menu_x + 250 * s, y1 = bar_y + 42 * s;
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), 0xdc0c1014u, 4);
  dl->AddRect(ImVec2(x0, y0), ImVec2(x1, y1), 0x28ffffffu, 4, 0, 1);
  const float u = static_cast<float>(seconds_since(started));
  dl->PathArcTo(ImVec2(x0 + 18 * s, (y0 + y1) / 2 - 2), 7 * s, 6 * u, 6 * u + 4.4f, 16);
  dl->PathStroke(0xff5ab4f0u, ImDrawFlags_None, 2);
  dl->AddText(font_small, fs_small, ImVec2(x0 + 34 * s, (y0 + y1) / 2 - 4 - 0.5f * fs_small), 0xffd6e4ecu,
              box.label.c_str());
  const float f = static_cast<float>(box.fraction);
  dl->AddRectFilled(ImVec2(x0 + 2, y1 - 4), ImVec2(x0 + 2 + (x1 - x0 - 4) * f, y1 - 2), 0xff3caaf0u);
}

// An alpha byte in the top position, to be combined with a 24-bit colour, so n must lie in 0 to
// 255. It stays at n until half a second is left and then fades: toast_alpha(225, 0.25) has an
// alpha of 112. Time already past gives 0.
ImU32 toast_alpha(int n, double seconds_left) {
  const float a = std::clamp(static_cast<float>(2 * seconds_left), 0.0f, 1.0f);
  return static_cast<ImU32>(static_cast<int>(static_cast<float>(n) * a)) << 24;
}

bool boxes_overlap(const ScreenBox& a, const ScreenBox& b) {
  // Strict comparisons: boxes that merely touch do not overlap.
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

ToastPlace toast_place(ImVec2 display, float s, ImVec2 text, ImVec2 line, bool over_panel) {
  const float pad = 14 * s;
  ToastPlace place;
  place.pad_y = pad;
  // The extra 6s leaves room for the accent stripe on the left. With s = 1, a display 1280 wide
  // and a 200 x 20 text, the box is 234 x 48 and spans 1016 to 1250 across.
  const float width = text.x + 2 * pad + 6 * s, height = text.y + 2 * pad;
  place.box = ScreenBox{display.x - 30 * s - width, 30 * s, display.x - 30 * s, 30 * s + height};
  if (!over_panel) return place;
  const ScreenBox card = panel_box(display, s);
  if (!boxes_overlap(place.box, card)) return place;
  // The band above the panel and its shadow (which reaches 4s above it), at
  // least 36s high at every window size, holds one line: inside the panel
  // every spot may hold the help, the restart notice or a row. The line is
  // as wide as the display allows.
  const float band = std::max(0.0f, card.top - 4 * s), margin = 4 * s;
  place.one_line = true;
  place.pad_y = std::clamp((band - 2 * margin - line.y) / 2, 0.0f, pad);
  place.line_width = std::max(0.0f, display.x - 60 * s - 2 * pad - 6 * s);
  const float h = line.y + 2 * place.pad_y;
  place.box.right = display.x - 30 * s;
  place.box.left = place.box.right - (std::min(line.x, place.line_width) + 2 * pad + 6 * s);
  place.box.top = std::max(0.0f, (band - h) / 2);
  place.box.bottom = place.box.top + h;
  return place;
}

// Keeps the start and the end of the text with "..." between them, finding by bisection the most
// characters that fit. When not even one fits, the result is the bare "...", which may still
// exceed the width.
std::string text_cut_to_width(ImFont* font, float size, const std::string& text, float width) {
  auto width_of = [&](const std::string& t) { return font->CalcTextSizeA(size, FLT_MAX, 0, t.c_str()).x; };
  if (width_of(text) <= width) return text;
  // Offsets where a character starts (never inside a UTF-8 sequence).
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const std::size_t n = starts.size();
  auto cut = [&](std::size_t kept) {
    // An odd count favours the end: "abcdefgh" with 5 kept gives "ab...fgh". With nothing kept,
    // tail is 0 and starts[n] would lie past the end, hence the separate case.
    const std::size_t head = kept / 2, tail = kept - head;
    const std::size_t head_end = head < n ? starts[head] : text.size();
    const std::size_t tail_start = tail == 0 ? text.size() : starts[n - tail];
    return text.substr(0, head_end) + "..." + text.substr(tail_start);
  };
  // The most characters kept (half from each end) that still fit.
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    // Rounded up, because lo = mid would never advance from lo = 4, hi = 5 if mid came out as 4.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (width_of(cut(mid)) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return cut(lo);
}

void Launcher::Impl::draw_toast(ImVec2 size, bool over_panel) {
  const float s = ui_scale, W = size.x;
  const float fs_small = font_small->LegacySize;
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  const float wrap = std::min(0.5f * W, 520 * s);
  std::string line_text = toast;
  // The one-line form must not break, so newlines become spaces before it is measured and cut.
  std::replace(line_text.begin(), line_text.end(), '\n', ' ');
  const ImVec2 text = font_small->CalcTextSizeA(fs_small, FLT_MAX, wrap, toast.c_str());
  const ImVec2 line = font_small->CalcTextSizeA(fs_small, FLT_MAX, 0, line_text.c_str());
  // Must equal the padding in toast_place, which sized the box for a text inset by it.
  const float pad = 14 * s;
  const ToastPlace place = toast_place(size, s, text, line, over_panel);
  const float left = place.box.left, top = place.box.top, right = place.box.right, bottom = place.box.bottom;
  const double left_s = std::chrono::duration<double>(toast_until - Clock::now()).count();
  fg->AddRectFilled(ImVec2(left, top), ImVec2(right, bottom), toast_alpha(225, left_s) | 0x0c1014u, 4);
  fg->AddRect(ImVec2(left, top), ImVec2(right, bottom), toast_alpha(40, left_s) | 0xffffffu, 4, 0, 1);
  fg->AddRectFilled(ImVec2(left, top + 4), ImVec2(left + 4 * s, bottom - 4), toast_alpha(255, left_s) | 0x3caaf0u);
  const ImVec2 at(left + pad + 6 * s, top + place.pad_y);
  const ImU32 colour = toast_alpha(255, left_s) | 0xd6e4ecu;
  if (place.one_line) {
    const std::string shown = text_cut_to_width(font_small, fs_small, line_text, place.line_width);
    fg->AddText(font_small, fs_small, at, colour, shown.c_str());
  } else {
    fg->AddText(font_small, fs_small, at, colour, toast.c_str(), nullptr, wrap);
  }
}

}  // namespace zorv::boot
