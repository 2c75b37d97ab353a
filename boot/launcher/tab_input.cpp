// The Input tab of the SETTINGS panel: controller layout and mouse options,
// the table of bindings with a keyboard / mouse and a controller cell per
// game button, and the reset. Every change goes to host input at once and
// is saved to input.ini; a cell press starts a capture that the launcher's
// event handling finishes with the next bindable input.
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <string>

#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/panel_rows.h"
#include "input/controls_page.h"
#include "input/host_input.h"

namespace zorv::boot {

namespace {

constexpr float kSens[] = {0.025f, 0.05f, 0.08f, 0.12f};
constexpr const char* kSensNames[] = {"Low", "Medium", "High", "Very high"};

// The entry nearest to the sensitivity, the first of equal ones.
int nearest_sensitivity(float value) {
  int best = 0;
  for (std::size_t i = 1; i < std::size(kSens); ++i) {
    if (std::fabs(kSens[i] - value) < std::fabs(kSens[best] - value)) best = static_cast<int>(i);
  }
  return best;
}

}  // namespace

void Launcher::Impl::draw_tab_input(PanelLayout& layout) {
  const float s = layout.scale;
  ImDrawList* dl = ImGui::GetWindowDrawList();

  // 1. Options, written with one call when any of the three changed.
  group_begin(layout, "Controller and mouse");
  input::ControlOptions options = input::control_options();
  bool changed = false;
  int layout_i = options.nintendo_layout ? 0 : 1;
  static constexpr const char* kLayouts[] = {"Nintendo (by position)", "Xbox (A / Cross confirms)"};
  if (step_choice(layout_i, 2, panel_row(layout, Row::choice, "Controller layout", kLayouts[layout_i], nullptr, true, false))) {
    options.nintendo_layout = layout_i == 0;
    changed = true;
  }
  int sens_i = nearest_sensitivity(options.sensitivity);
  if (step_choice(sens_i, static_cast<int>(std::size(kSens)),
                  panel_row(layout, Row::choice, "Mouse sensitivity", kSensNames[sens_i], nullptr, true, false))) {
    changed = true;
  }
  changed |= switch_row(layout, "Invert camera Y", options.invert_y, nullptr);
  if (changed) {
    options.sensitivity = kSens[sens_i];
    input::set_control_options(options);
    input::save_bindings();
  }
  group_end(layout);

  // 2. The capture's time limit.
  if (capturing && Clock::now() - capture_started >= kCaptureLimit) capturing = false;

  // 3. Bindings.
  group_begin(layout, "Bindings");
  const float x = layout.x, w = layout.width, h = layout.row_height;
  ImFont* small = font_small;
  ImFont* body = layout.label_font;
  {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float hy = top.y + 14 * s;
    dl->AddText(small, small->LegacySize, ImVec2(x + 16 * s, hy), kTextDim, "Game button");
    dl->AddText(small, small->LegacySize, ImVec2(x + 0.34f * w, hy), kTextDim, "Keyboard / mouse");
    dl->AddText(small, small->LegacySize, ImVec2(x + 0.67f * w, hy), kTextDim, "Controller");
    ImGui::SetCursorScreenPos(ImVec2(x, top.y));
    ImGui::Dummy(ImVec2(w, 14 * s + 22 * s + small->LegacySize));
  }
  for (const input::BindingRow& row : input::binding_rows()) {
    ImGui::PushID(row.target);
    const ImVec2 row_pos(x, ImGui::GetCursorScreenPos().y);
    layout.separators.push_back(row_pos.y);
    dl->AddText(body, body->LegacySize, ImVec2(x + 16 * s, row_pos.y + (h - body->LegacySize) / 2), kTextBright,
                row.label);

    auto binding_cell = [&](const char* id, float column_x, float cell_w, bool pad, bool allowed) {
      const ImVec2 a(row_pos.x + column_x - 12 * s, row_pos.y + 5 * s);
      const ImVec2 b(a.x + cell_w, row_pos.y + h - 5 * s);
      ImGui::SetCursorScreenPos(a);
      // Return and the pad's a start the capture of the cell drawn current.
      bool current = false;
      const bool pressed = highlighted_button(id, ImVec2(b.x - a.x, b.y - a.y), allowed, current);
      const bool focused = ImGui::IsItemFocused();
      const bool captured = capturing && capture_target == row.target && capture_slot == pad;
      if (current || captured) {
        dl->AddRectFilled(a, b, captured ? panel_rgba(236, 178, 84, 60) : kCurrentFill, 8 * s);
        if (captured || (focused && GImGui->NavCursorVisible)) dl->AddRect(a, b, kAccent, 8 * s, 0, 2 * s);
      }
      const std::string names = captured ? std::string() : pad ? input::pad_names(row.target) : input::key_names(row.target);
      const char* text = captured ? (pad ? "Press a button..." : "Press a key...") : names.empty() ? "-" : names.c_str();
      const ImU32 colour = captured ? panel_rgba(255, 220, 150, 255) : allowed ? kTextNormal : kTextDisabled;
      ImGui::PushClipRect(a, b, true);
      dl->AddText(body, body->LegacySize, ImVec2(a.x + 12 * s, row_pos.y + (h - body->LegacySize) / 2), colour,
                  text);
      ImGui::PopClipRect();
      if (allowed && pressed && !capturing) {
        capturing = true;
        capture_slot = pad;
        capture_target = row.target;
        capture_started = Clock::now();
        capture_refused = false;
      }
    };
    binding_cell("key", 0.34f * w, 0.33f * w - 8 * s, false, true);
    binding_cell("pad", 0.67f * w, 0.33f * w + 4 * s, true, row.pad_allowed);
    ImGui::SetCursorScreenPos(ImVec2(x, row_pos.y + h));
    ImGui::Dummy(ImVec2(1, 0));
    ImGui::PopID();
  }
  group_end(layout);

  // 4. Reset.
  group_begin(layout, nullptr);
  if (panel_row(layout, Row::action, "Reset controls to defaults", "", nullptr, true, false) == 2) {
    input::reset_bindings();
    input::save_bindings();
  }
  group_end(layout);

  // 5. Hint, naming every key that stays reserved.
  const float hint_y = ImGui::GetCursorScreenPos().y - 14 * s;
  // A capture that refused a reserved key names them again.
  const char* hint = "Esc cancels, Delete clears this binding.";
  if (!capturing) {
    hint = "Choose a cell, then press the key or button for it. F1, F2, F11 and Home stay reserved.";
  } else if (capture_refused) {
    hint = "F1, F2, F11 and Home stay reserved. Esc cancels, Delete clears this binding.";
  }
  dl->AddText(small, small->LegacySize, ImVec2(x + 6 * s, hint_y), kTextDim, hint);
  // The hint's line ends the rows' content (with a margin under it), so
  // that the rows scrolled to their end show it whole.
  const float hint_end = hint_y + small->LegacySize + 8 * s;
  ImGui::SetCursorScreenPos(ImVec2(x, hint_y));
  ImGui::Dummy(ImVec2(1, hint_end - hint_y));

  // The hint lies below every binding, out of view unless the rows were
  // scrolled to their end: when it turns to naming the refused keys, the
  // rows scroll as little as it takes to show it at the column's foot (so
  // as many rows above it as fit, the waiting cell's too when it is among
  // them).
  bool& told = *ImGui::GetStateStorage()->GetBoolRef(ImGui::GetID("refused hint"), false);
  const bool refused = capturing && capture_refused;
  if (refused && !told) {
    ImGui::ScrollToRect(ImGui::GetCurrentWindow(), ImRect(x, hint_y, x + w, hint_end),
                        ImGuiScrollFlags_KeepVisibleEdgeY);
  }
  told = refused;
}

}  // namespace zorv::boot
