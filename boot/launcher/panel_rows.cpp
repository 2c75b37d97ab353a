// Cards and rows of the launcher's panels.
#include "boot/launcher/panel_rows.h"

#include <imgui_internal.h>

#include <algorithm>

#include "boot/launcher/launcher_impl.h"

namespace zorv::boot {

namespace {

ImU32 lerp_colour(ImU32 a, ImU32 b, float t) {
  ImU32 out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const float ca = static_cast<float>((a >> shift) & 0xff), cb = static_cast<float>((b >> shift) & 0xff);
    const int c = std::clamp(static_cast<int>(ca + (cb - ca) * t + 0.5f), 0, 255);
    out |= static_cast<ImU32>(c) << shift;
  }
  return out;
}

ImU32 scale_alpha(ImU32 colour, float f) {
  const int a = static_cast<int>(static_cast<float>(colour >> 24) * f);
  return (colour & 0x00ffffffu) | (static_cast<ImU32>(std::clamp(a, 0, 255)) << 24);
}

// Corner rounding of a highlight by whether it touches the card's top and
// bottom.
ImDrawFlags corners(bool top, bool bottom) {
  if (top && bottom) return ImDrawFlags_RoundCornersAll;
  if (top) return ImDrawFlags_RoundCornersTop;
  if (bottom) return ImDrawFlags_RoundCornersBottom;
  return ImDrawFlags_RoundCornersNone;
}

float text_width(ImFont* font, const std::string& text) {
  if (text.empty()) return 0;
  return font->CalcTextSizeA(font->LegacySize, 1e9f, 0, text.c_str(), text.c_str() + text.size()).x;
}

// The keys that step a focused choice or toggle row: taken from ImGui's
// navigation while the row has the focus.
constexpr ImGuiKey kLeftKeys[] = {ImGuiKey_LeftArrow, ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft};
constexpr ImGuiKey kRightKeys[] = {ImGuiKey_RightArrow, ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight};

bool any_pressed(const ImGuiKey (&keys)[3], ImGuiID owner) {
  bool pressed = false;
  for (ImGuiKey key : keys) {
    ImGui::SetKeyOwner(key, owner);
    if (ImGui::IsKeyPressed(key, ImGuiInputFlags_Repeat, owner)) pressed = true;
  }
  return pressed;
}

// Return, keypad Enter, Space or the pad's a, pressed in this frame; Enter
// with Ctrl held is the panel's apply key, never an activation.
bool activation_key_pressed() {
  if (ImGui::IsKeyPressed(ImGuiKey_Space, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceDown, false)) return true;
  return !ImGui::GetIO().KeyCtrl &&
         (ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false));
}

// The item under the mouse among those that take the highlight (rows,
// binding cells, on-screen keys, menu items): in this frame so far, and in
// the last one. Tabs, the close button and Apply are not among them: the
// mouse on one of those leaves the highlight on the focused item.
struct HighlightHover {
  const ImGuiContext* context = nullptr;
  int frame = -1;
  ImGuiID now = 0, last = 0;
};
HighlightHover g_hover;

HighlightHover& hover_state() {
  const ImGuiContext& g = *GImGui;
  if (g_hover.context != &g || g_hover.frame != g.FrameCount) {
    const bool follows = g_hover.context == &g && g_hover.frame == g.FrameCount - 1;
    g_hover.last = follows ? g_hover.now : 0;
    g_hover.now = 0;
    g_hover.context = &g;
    g_hover.frame = g.FrameCount;
  }
  return g_hover;
}

}  // namespace

bool item_highlighted() {
  HighlightHover& hover = hover_state();
  if (ImGui::IsItemHovered()) {
    hover.now = ImGui::GetItemID();
    return true;
  }
  return ImGui::IsItemFocused() && hover.now == 0 && hover.last == 0;
}

bool highlighted_button(const char* id, ImVec2 size, bool enabled, bool& lit) {
  ImGuiContext& g = *GImGui;
  // The mouse highlighted another item in the picture the user sees (the
  // last frame's): navigation must not act on its focused item, the
  // highlighted one takes the key itself below. Done before any button of
  // the frame that navigation could activate, so idempotent here.
  const ImGuiID pointed = hover_state().last;
  if (g.NavActivateId != 0 && pointed != 0 && pointed != g.NavActivateId) drop_nav_activation();
  if (!enabled) ImGui::BeginDisabled();
  bool pressed = ImGui::InvisibleButton(id, size, ImGuiButtonFlags_EnableNav);
  if (!enabled) ImGui::EndDisabled();
  lit = enabled && item_highlighted();
  if (!pressed && lit && activation_key_pressed()) {
    // Also where navigation would not act (focus elsewhere or its cursor
    // hidden): focus and navigation cursor follow the item, and it turns
    // active as any activated item does (the press sound).
    const ImGuiID item = g.LastItemData.ID;
    ImGui::SetFocusID(item, g.CurrentWindow);
    ImGui::SetNavCursorVisible(true);
    if (g.ActiveId != item) {
      ImGui::SetActiveID(item, g.CurrentWindow);
      g.ActiveIdSource = ImGuiInputSource_Keyboard;
    }
    drop_nav_activation();
    pressed = true;
  }
  return pressed;
}

void group_begin(PanelLayout& layout, const char* title) {
  const float s = layout.scale;
  ImGui::SetCursorScreenPos(ImVec2(layout.x, ImGui::GetCursorScreenPos().y));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (title) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float fs = layout.title_font->LegacySize;
    dl->AddText(layout.title_font, fs, ImVec2(p.x + 16 * s, p.y), kTextDim, title);
    ImGui::Dummy(ImVec2(layout.width, 8 * s + fs));
  }
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  layout.in_group = true;
  layout.outline = false;
  layout.group_top = ImGui::GetCursorScreenPos().y;
  layout.separators.clear();
  layout.highlight_colour = 0;
}

int panel_row(PanelLayout& layout, Row kind, const char* label, const std::string& value, const char* help,
              bool enabled, bool on) {
  const float s = layout.scale;
  ImGui::PushID(label);
  const float x = layout.x, y = ImGui::GetCursorScreenPos().y;
  const float w = layout.width, h = layout.row_height;
  if (layout.in_group && y > layout.group_top + 0.5f) layout.separators.push_back(y);

  ImGui::SetCursorScreenPos(ImVec2(x, y));
  // A disabled row never becomes current. The activation keys act on the
  // current row, the one drawn highlighted.
  bool current = false;
  const bool pressed = highlighted_button("row", ImVec2(w, h), enabled, current);
  const ImGuiID id = ImGui::GetItemID();
  const bool focused = ImGui::IsItemFocused();
  layout.last_row = id;
  const bool adjustable = kind == Row::choice || kind == Row::toggle;
  if (current) {
    layout.help_label = label;
    layout.help_text = help;
    layout.help_adjustable = adjustable && enabled;
    layout.help_choice = kind == Row::choice && enabled;
    layout.help_id = id;
    layout.picture.clear();
  }

  int step = 0;
  if (focused && enabled && adjustable) {
    const bool left = any_pressed(kLeftKeys, id);
    const bool right = any_pressed(kRightKeys, id);
    if (right) {
      step = 1;
    } else if (left) {
      step = -1;
    }
  }
  if (pressed && enabled && kind != Row::info) {
    if (kind == Row::choice) {
      if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
        step = ImGui::GetIO().MousePos.x >= x + w / 2 ? 1 : -1;
      } else if (layout.confirm_applies) {
        // Pending changes: the activation asks for Apply, the value stays.
        layout.apply_requested = true;
        step = 0;
      } else {
        step = 2;
      }
    } else {
      step = 2;
    }
  }

  if (current && layout.in_group) {
    layout.highlight_min = ImVec2(x, y);
    layout.highlight_max = ImVec2(x + w, y + h);
    layout.highlight_colour = kCurrentFill;
    layout.outline = focused && enabled && GImGui->NavCursorVisible;
  }

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float right = x + w - 16 * s, cy = y + h / 2;
  ImFont* vf = layout.value_font;
  const float vfs = vf->LegacySize;
  float clip = right;
  switch (kind) {
    case Row::toggle: {
      const float target = on ? 1.0f : 0.0f;
      float* t = ImGui::GetStateStorage()->GetFloatRef(id, target);
      *t += (target - *t) * std::min(20.0f * ImGui::GetIO().DeltaTime, 1.0f);
      const float left = right - 46 * s;
      ImU32 track = lerp_colour(panel_rgba(255, 236, 200, 40), kAccent, *t);
      if (!enabled) track = scale_alpha(track, 0.4f);
      dl->AddRectFilled(ImVec2(left, cy - 13 * s), ImVec2(right, cy + 13 * s), track, 13 * s);
      const ImVec2 knob(left + 13 * s + 20 * s * *t, cy);
      dl->AddCircleFilled(ImVec2(knob.x, knob.y + 1.5f * s), 10 * s, panel_rgba(0, 0, 0, 60));
      dl->AddCircleFilled(knob, 10 * s, enabled ? panel_rgba(250, 244, 232, 255) : panel_rgba(150, 144, 135, 255));
      clip = left - 16 * s;
      break;
    }
    case Row::action: {
      const ImU32 c = !enabled ? kTextDisabled : current ? kTextBright : kTextDim;
      const ImVec2 chevron[3] = {ImVec2(right - 6 * s, cy - 7.2f * s), ImVec2(right, cy),
                                 ImVec2(right - 6 * s, cy + 7.2f * s)};
      dl->AddPolyline(chevron, 3, c, ImDrawFlags_None, 2 * s);
      if (!value.empty()) {
        const float vw = text_width(vf, value);
        dl->AddText(vf, vfs, ImVec2(right - 16 * s - vw, cy - vfs / 2), enabled ? kTextNormal : kTextDisabled,
                    value.c_str());
        clip = right - 32 * s - vw;
      } else {
        clip = right - 24 * s;
      }
      break;
    }
    case Row::choice: {
      const float tx = right - 20 * s - text_width(vf, value);
      const ImU32 vc = !enabled ? kTextDisabled : current ? kTextBright : kTextNormal;
      dl->AddText(vf, vfs, ImVec2(tx, cy - vfs / 2), vc, value.c_str());
      const ImU32 ac = !enabled ? panel_rgba(255, 255, 255, 40) : current ? kAccent : panel_rgba(170, 160, 145, 150);
      dl->AddTriangleFilled(ImVec2(tx - 19 * s, cy), ImVec2(tx - 11 * s, cy - 5 * s), ImVec2(tx - 11 * s, cy + 5 * s),
                            ac);
      dl->AddTriangleFilled(ImVec2(right + 1 * s, cy), ImVec2(right - 7 * s, cy + 5 * s),
                            ImVec2(right - 7 * s, cy - 5 * s), ac);
      clip = tx - 28 * s;
      break;
    }
    case Row::info: {
      // The label stops short of the value's own left edge.
      const float vx = right - text_width(vf, value);
      dl->AddText(vf, vfs, ImVec2(vx, cy - vfs / 2), enabled ? kTextNormal : kTextDisabled, value.c_str());
      clip = vx - 16 * s;
      break;
    }
  }

  ImFont* lf = layout.label_font;
  const float lfs = lf->LegacySize;
  const ImVec4 clip_rect(x, y, std::max(x, clip), y + h);
  dl->AddText(lf, lfs, ImVec2(x + 16 * s + layout.indent, cy - lfs / 2), enabled ? kTextBright : kTextDisabled,
              label, nullptr, 0, &clip_rect);

  ImGui::SetCursorScreenPos(ImVec2(x, y + h));
  ImGui::Dummy(ImVec2(1, 0));
  ImGui::PopID();
  return step;
}

bool switch_row(PanelLayout& layout, const char* label, bool& value, const char* help) {
  const int step = panel_row(layout, Row::toggle, label, std::string(), help, true, value);
  bool next = value;
  if (step == -1) next = false;
  if (step == 1) next = true;
  if (step == 2) next = !value;
  if (next == value) return false;
  g_sound.play(Sfx::move);
  value = next;
  return true;
}

void group_end(PanelLayout& layout) {
  const float s = layout.scale;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float y_end = ImGui::GetCursorScreenPos().y;
  const float x = layout.x, w = layout.width;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(ImVec2(x, layout.group_top), ImVec2(x + w, y_end), kCardFill, 12 * s);
  if (layout.highlight_colour != 0) {
    const ImVec2 a = layout.highlight_min, b = layout.highlight_max;
    const bool top = a.y <= layout.group_top + 0.5f, bottom = b.y >= y_end - 0.5f;
    dl->AddRectFilled(a, b, layout.highlight_colour, 12 * s, corners(top, bottom));
    if (layout.outline) {
      const bool middle = !top && !bottom;
      dl->AddRect(ImVec2(a.x + 1, a.y + 1), ImVec2(b.x - 1, b.y - 1), kAccent, middle ? 6 * s : 12 * s - 1,
                  middle ? ImDrawFlags_RoundCornersAll : corners(top, bottom), 2 * s);
    }
  }
  for (float y : layout.separators) {
    if (y > layout.group_top + 1 && y < y_end - 1) {
      dl->AddLine(ImVec2(x + 16 * s, y), ImVec2(x + w - 16 * s, y), kSeparator, 1);
    }
  }
  dl->ChannelsMerge();
  ImGui::PopStyleVar();
  layout.in_group = false;
  ImGui::Dummy(ImVec2(1, 24 * s));
}

bool step_choice(int& index, int n, int step) {
  if (step == 0 || n <= 0) return false;
  g_sound.play(Sfx::move);
  index = ((index % n) + n) % n;
  index = step == -1 ? (index - 1 + n) % n : (index + 1) % n;
  return true;
}

}  // namespace zorv::boot
