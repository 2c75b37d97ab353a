// The frame of the launcher's open panel: card and shadow, tab bar and its
// keys, close button and closing keys, the working copy of the settings,
// the scrolling row column, the help column with its picture, the restart
// notice, the footer legend and Apply.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/panel_rows.h"
#include "gfx/vk/presenter.h"
#include "input/controls_page.h"

namespace zorv::boot {

namespace {

struct Tab {
  int id;
  const char* name;
};
constexpr Tab kSettingsTabs[] = {{0, "General"}, {1, "Video"}, {2, "Input"}};
constexpr Tab kModsTabs[] = {{0, "Quests"}};

constexpr const char* kRestartNotice = "Internal resolution, frame rate, VSync and game changes apply on the next start.";

float text_width(ImFont* font, const char* text) { return font->CalcTextSizeA(font->LegacySize, FLT_MAX, 0, text).x; }

// Start, or Enter with Ctrl held (either Enter key, with repeat): the keys
// that apply the SETTINGS panel's working copy.
bool apply_key_pressed() {
  return ImGui::IsKeyPressed(ImGuiKey_GamepadStart, true) ||
         (ImGui::GetIO().KeyCtrl &&
          (ImGui::IsKeyPressed(ImGuiKey_Enter, true) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, true)));
}

}  // namespace

ScreenBox panel_box(ImVec2 display, float s) {
  const ImVec2 size(std::min(1240 * s, display.x - 60 * s), std::min(720 * s, display.y - 80 * s));
  const float left = (display.x - size.x) / 2, top = (display.y - size.y) / 2;
  return {left, top, left + size.x, top + size.y};
}

void drop_nav_activation() {
  ImGuiContext& g = *GImGui;
  g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = 0;
  g.NavActivateFlags = ImGuiActivateFlags_None;
}

const LauncherImage* Launcher::Impl::image(const std::filesystem::path& file) {
  // Textures are registered with the ImGui Vulkan backend and sampled with
  // the launcher's sampler: none without them.
  if (file.empty() || !imgui_vulkan || !sampler) return nullptr;
  return picture_cache.get(file, presenter.vk(), sampler);
}

bool Launcher::Impl::needs_restart() const {
  if (!taken) return false;
  return settings.render_scale != boot_settings.render_scale || settings.fps_limit != boot_settings.fps_limit ||
         settings.vsync != boot_settings.vsync || (!sources.empty() && sources != boot_sources);
}

void Launcher::Impl::draw_panel(ImVec2 display) {
  draw_panel_with(display, [this](PanelLayout& layout) { draw_tab(layout); });
}

// The rows of the current tab: SETTINGS 0 General, 1 Video, any other
// Input; MODS Quests.
void Launcher::Impl::draw_tab(PanelLayout& layout) {
  if (panel == Panel::mods) {
    draw_tab_quests(layout);
  } else if (settings_tab == 0) {
    draw_tab_general(layout);
  } else if (settings_tab == 1) {
    draw_tab_video(layout);
  } else {
    draw_tab_input(layout);
  }
}

namespace {

// The open panel's place and the parts of it every step draws into.
struct PanelFrame {
  float s = 1;
  bool settings_panel = false;
  bool input_tab = false;
  ImDrawList* dl = nullptr;
  ImFont* body = nullptr;
  float body_size = 0;
  float left = 0, top = 0, right = 0, bottom = 0;
  ImVec2 size;
  float header = 0, footer = 0, footer_top = 0, footer_mid = 0;
  float column_x = 0, column_w = 0;
  float help_left = 0, help_right = 0, help_w = 0;
};

PanelFrame place_panel(const Launcher::Impl& l, ImVec2 display) {
  PanelFrame f;
  f.s = l.ui_scale;
  const float s = f.s;
  f.settings_panel = l.panel == Launcher::Impl::Panel::settings;
  f.input_tab = f.settings_panel && l.settings_tab != 0 && l.settings_tab != 1;
  f.dl = ImGui::GetWindowDrawList();
  f.body = l.font_body;
  f.body_size = f.body->LegacySize;
  const ScreenBox card = panel_box(display, s);
  f.size = ImVec2(card.right - card.left, card.bottom - card.top);
  f.left = card.left, f.top = card.top, f.right = card.right, f.bottom = card.bottom;
  f.header = 72 * s, f.footer = 64 * s;
  f.footer_top = f.bottom - f.footer;
  f.footer_mid = f.footer_top + f.footer / 2;
  f.column_x = f.left + 32 * s;
  f.column_w = f.input_tab ? f.size.x - 64 * s : 0.58f * f.size.x - 48 * s;
  f.help_left = f.column_x + f.column_w + 32 * s, f.help_right = f.right - 32 * s;
  f.help_w = std::max(0.0f, f.help_right - f.help_left);
  return f;
}

// 1. The card and its shadow.
void draw_card(const PanelFrame& f) {
  const float s = f.s;
  for (int i = 1; i <= 8; ++i) {
    const float k = 3 * s * static_cast<float>(i);
    f.dl->AddRectFilled(ImVec2(f.left - k / 2, f.top - k / 2 + 8 * s), ImVec2(f.right + k / 2, f.bottom + k / 2 + 8 * s),
                        panel_rgba(0, 0, 0, 14), 14 * s + k);
  }
  f.dl->AddRectFilled(ImVec2(f.left, f.top), ImVec2(f.right, f.bottom), panel_rgba(24, 21, 16, 255), 14 * s);
  f.dl->AddRect(ImVec2(f.left, f.top), ImVec2(f.right, f.bottom), panel_rgba(255, 236, 200, 24), 14 * s, 0, 1);
}

// 3. The tab bar; a click on another tab goes to it.
void draw_tab_bar(Launcher::Impl& l, const PanelFrame& f, float& strip_left, float& strip_right, float& strip_mid) {
  const float s = f.s;
  const Tab* tabs = f.settings_panel ? kSettingsTabs : kModsTabs;
  const int tab_count = f.settings_panel ? 3 : 1;
  int& tab = f.settings_panel ? l.settings_tab : l.mods_tab;
  float strip_width = 0;
  for (int i = 0; i < tab_count; ++i) strip_width += text_width(f.body, tabs[i].name) + 48 * s;
  const float strip_h = 38 * s, strip_top = f.top + 17 * s;
  strip_left = f.left + (f.size.x - strip_width) / 2, strip_right = strip_left + strip_width;
  strip_mid = strip_top + strip_h / 2;
  if (f.settings_panel) {
    f.dl->AddRectFilled(ImVec2(strip_left - 3 * s, strip_top - 3 * s),
                        ImVec2(strip_right + 3 * s, strip_top + strip_h + 3 * s), panel_rgba(0, 0, 0, 70),
                        strip_h / 2 + 3 * s);
  }
  float tx = strip_left;
  for (int i = 0; i < tab_count; ++i) {
    const float w = text_width(f.body, tabs[i].name) + 48 * s;
    const int value = f.settings_panel ? tabs[i].id : i;
    ImGui::PushID(tabs[i].name);
    ImGui::SetCursorScreenPos(ImVec2(tx, strip_top));
    ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
    const bool clicked = ImGui::InvisibleButton("tab", ImVec2(w, strip_h));
    ImGui::PopItemFlag();
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const bool is_current = tab == value;
    if (clicked && !is_current) {
      tab = value;
      g_sound.play(Sfx::tab);
      l.focus_request = true;
    }
    if (f.settings_panel) {
      if (tab == value) {
        f.dl->AddRectFilled(ImVec2(tx, strip_top), ImVec2(tx + w, strip_top + strip_h), panel_rgba(255, 236, 200, 34),
                            19 * s);
      } else if (hovered) {
        f.dl->AddRectFilled(ImVec2(tx, strip_top), ImVec2(tx + w, strip_top + strip_h), panel_rgba(255, 236, 200, 14),
                            19 * s);
      }
    }
    const ImU32 colour = tab == value ? kTextBright : hovered ? kTextNormal : kTextDim;
    f.dl->AddText(f.body, f.body_size, ImVec2(tx + 24 * s, strip_mid - f.body_size / 2), colour, tabs[i].name);
    tx += w;
  }
}

// 4 and 5. SETTINGS: the keys that change tabs, drawn beside the strip and
// read while no binding capture waits.
void tab_keys(Launcher::Impl& l, const PanelFrame& f, float strip_left, float strip_right, float strip_mid) {
  const float s = f.s;
  const std::string prev_pad = input::pad_prompt("l"), next_pad = input::pad_prompt("r");
  const char* prev_key = prev_pad.empty() ? "Q" : prev_pad.c_str();
  const char* next_key = next_pad.empty() ? "E" : next_pad.c_str();
  const float prev_w = l.key_cap(f.dl, ImVec2(0, strip_mid), prev_key, false);
  l.key_cap(f.dl, ImVec2(strip_left - 16 * s - prev_w, strip_mid), prev_key, true);
  l.key_cap(f.dl, ImVec2(strip_right + 16 * s, strip_mid), next_key, true);

  if (l.capturing) return;
  const bool prev = ImGui::IsKeyPressed(ImGuiKey_GamepadL1, true) || ImGui::IsKeyPressed(ImGuiKey_Q, false);
  const bool next = ImGui::IsKeyPressed(ImGuiKey_GamepadR1, true) || ImGui::IsKeyPressed(ImGuiKey_E, false);
  if (prev || next) {
    const int step = next ? 1 : -1;
    l.settings_tab = (l.settings_tab + step + 3) % 3;
    g_sound.play(Sfx::tab);
    l.focus_request = true;
  }
}

// 6 and 7. The close button; true when it, Escape or the back button
// (while no capture waits) closes the panel.
bool close_button(const Launcher::Impl& l, const PanelFrame& f) {
  const float s = f.s;
  const ImVec2 close_centre(f.right - 50 * s, f.top + 36 * s);
  ImGui::SetCursorScreenPos(ImVec2(close_centre.x - 18 * s, close_centre.y - 18 * s));
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
  const bool close_clicked = ImGui::InvisibleButton("close", ImVec2(36 * s, 36 * s));
  ImGui::PopItemFlag();
  const bool close_hovered = ImGui::IsItemHovered();
  f.dl->AddCircleFilled(close_centre, 18 * s,
                        close_hovered ? panel_rgba(255, 236, 200, 40) : panel_rgba(255, 236, 200, 26));
  const ImU32 x_colour = close_hovered ? kTextBright : kTextNormal;
  const float d = 6 * s;
  f.dl->AddLine(ImVec2(close_centre.x - d, close_centre.y - d), ImVec2(close_centre.x + d, close_centre.y + d),
                x_colour, 2 * s);
  f.dl->AddLine(ImVec2(close_centre.x - d, close_centre.y + d), ImVec2(close_centre.x + d, close_centre.y - d),
                x_colour, 2 * s);

  const bool close_key = !l.capturing && (ImGui::IsKeyPressed(ImGuiKey_Escape, false) ||
                                          ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false));
  return close_clicked || close_key;
}

// 9. The rows' layout.
PanelLayout row_layout(const Launcher::Impl& l, const PanelFrame& f) {
  PanelLayout layout;
  layout.label_font = f.body;
  layout.value_font = f.body;
  layout.title_font = l.font_small;
  layout.row_height = 28 * f.s + f.body_size;
  layout.scale = f.s;
  layout.confirm_applies =
      f.settings_panel && (l.settings_tab == 0 || l.settings_tab == 1) && !(l.edit == l.settings);
  return layout;
}

// 10. The scrolling row column with the tab's rows.
void row_column(Launcher::Impl& l, const PanelFrame& f, PanelLayout& layout,
                const std::function<void(PanelLayout&)>& rows) {
  const float s = f.s;
  ImGui::SetCursorScreenPos(ImVec2(f.column_x, f.top + f.header));
  const ImVec2 child_size(f.column_w + 16 * s + ImGui::GetStyle().ScrollbarSize / 2,
                          f.size.y - f.header - f.footer - 16 * s);
  if (ImGui::BeginChild("rows", child_size, ImGuiChildFlags_NavFlattened, ImGuiWindowFlags_NoBackground)) {
    layout.x = ImGui::GetCursorScreenPos().x;
    layout.width = f.column_w;
    ImGui::Dummy(ImVec2(1, 4 * s));
    if (l.focus_request) {
      ImGui::SetKeyboardFocusHere();
      l.focus_request = false;
    }
    rows(layout);
  }
  ImGui::EndChild();
}

// 11. The help column: the current row's label, help text and picture.
void help_column(Launcher::Impl& l, const PanelFrame& f, const PanelLayout& layout) {
  const float s = f.s;
  ImFont* large = l.font_large;
  const float label_y = f.top + f.header + 4 * s + l.font_small->LegacySize + 8 * s;
  f.dl->AddText(large, large->LegacySize, ImVec2(f.help_left, label_y), kTextBright, layout.help_label);
  const float text_y = label_y + large->LegacySize + 12 * s;
  const char* help = layout.help_text ? layout.help_text : "";
  f.dl->AddText(f.body, f.body_size, ImVec2(f.help_left, text_y), kTextNormal, help, nullptr, f.help_w);
  const float text_h = f.body->CalcTextSizeA(f.body_size, FLT_MAX, f.help_w, help).y;
  if (const LauncherImage* img = l.image(layout.picture); img && img->size.x > 0 && img->size.y > 0) {
    const float pic_top = text_y + text_h + 24 * s;
    const float room = f.footer_top - 32 * s - pic_top;
    if (room > 40 * s) {
      const float k = std::min(f.help_w / img->size.x, room / img->size.y);
      const ImVec2 p(f.help_left, pic_top);
      f.dl->AddImageRounded(ImTextureRef(reinterpret_cast<ImTextureID>(img->texture)), p,
                            ImVec2(p.x + img->size.x * k, p.y + img->size.y * k), ImVec2(0, 0), ImVec2(1, 1),
                            IM_COL32_WHITE, 10 * s);
    }
  }
}

// 12. The notice that some applied settings take effect at the next start.
void restart_notice(const Launcher::Impl& l, const PanelFrame& f) {
  const float s = f.s;
  ImFont* small = l.font_small;
  const float wrap = std::max(0.0f, f.help_w - 40 * s);
  const float text_h = small->CalcTextSizeA(small->LegacySize, FLT_MAX, wrap, kRestartNotice).y;
  const float box_bottom = f.footer_top - 32 * s, box_top = box_bottom - (text_h + 24 * s);
  f.dl->AddRectFilled(ImVec2(f.help_left, box_top), ImVec2(f.help_right, box_bottom), panel_rgba(236, 178, 84, 26),
                      10 * s);
  f.dl->AddCircleFilled(ImVec2(f.help_left + 20 * s, (box_top + box_bottom) / 2), 4 * s, kAccent);
  f.dl->AddText(small, small->LegacySize, ImVec2(f.help_left + 36 * s, box_top + 12 * s), kTextBright,
                kRestartNotice, nullptr, wrap);
}

// 13. The footer band with the button legend.
void footer(Launcher::Impl& l, const PanelFrame& f, const PanelLayout& layout) {
  f.dl->AddRectFilled(ImVec2(f.left + 1, f.footer_top), ImVec2(f.right - 1, f.bottom - 1), panel_rgba(0, 0, 0, 46),
                      14 * f.s - 1, ImDrawFlags_RoundCornersBottom);
  f.dl->AddLine(ImVec2(f.left + 1, f.footer_top), ImVec2(f.right - 1, f.footer_top), kSeparator, 1);
  l.draw_guide(f.dl, ImVec2(f.left + 32 * f.s, f.footer_mid), layout.help_adjustable,
               layout.confirm_applies && layout.help_choice);
}

// 14. SETTINGS: Apply, by a row's request, the button or the apply keys.
void apply_button(Launcher::Impl& l, const PanelFrame& f, const PanelLayout& layout, bool apply_key) {
  const float s = f.s;
  if (layout.apply_requested && !(l.edit == l.settings)) l.apply();
  const bool dirty = !(l.edit == l.settings);
  const ImVec2 button(text_width(f.body, "Apply") + 48 * s, 40 * s);
  const ImVec2 bp(f.right - 32 * s - button.x, f.footer_mid - button.y / 2);
  ImGui::SetCursorScreenPos(bp);
  if (!dirty) ImGui::BeginDisabled();
  const bool pressed = ImGui::InvisibleButton("apply", button, ImGuiButtonFlags_EnableNav);
  const bool lit = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  if (!dirty) ImGui::EndDisabled();
  const ImU32 fill = !dirty ? panel_rgba(255, 236, 200, 26) : lit ? panel_rgba(246, 192, 104, 255) : kAccent;
  f.dl->AddRectFilled(bp, ImVec2(bp.x + button.x, bp.y + button.y), fill, 20 * s);
  const float aw = text_width(f.body, "Apply");
  f.dl->AddText(f.body, f.body_size, ImVec2(bp.x + (button.x - aw) / 2, bp.y + (button.y - f.body_size) / 2),
                dirty ? panel_rgba(32, 24, 14, 255) : kTextDisabled, "Apply");
  if (dirty) {
    ImFont* small = l.font_small;
    const char* note = "Unapplied changes";
    const float nw = text_width(small, note);
    f.dl->AddText(small, small->LegacySize, ImVec2(bp.x - 16 * s - nw, f.footer_mid - small->LegacySize / 2), kAccent,
                  note);
    if (pressed || apply_key) l.apply();
  }
}

}  // namespace

void Launcher::Impl::draw_panel_with(ImVec2 display, const std::function<void(PanelLayout&)>& rows) {
  const PanelFrame f = place_panel(*this, display);
  draw_card(f);
  // 2. The quest library is read again before the MODS panel shows it.
  if (panel == Panel::mods && quests.quests_dirty) refresh_quests();
  float strip_left = 0, strip_right = 0, strip_mid = 0;
  draw_tab_bar(*this, f, strip_left, strip_right, strip_mid);
  if (f.settings_panel) tab_keys(*this, f, strip_left, strip_right, strip_mid);
  if (close_button(*this, f)) {
    close_panel();
    return;
  }
  // 8. The working copy.
  if (!edit_ready) {
    edit = settings;
    edit_ready = true;
  }
  PanelLayout layout = row_layout(*this, f);
  // The apply keys act on the working copy only, never on the focused row:
  // ImGui's navigation took Enter as activating it when the frame began.
  const bool apply_key = f.settings_panel && apply_key_pressed();
  if (apply_key) drop_nav_activation();
  row_column(*this, f, layout, rows);
  if (!f.input_tab && layout.help_label) help_column(*this, f, layout);
  if (f.settings_panel && !f.input_tab && needs_restart()) restart_notice(*this, f);
  footer(*this, f, layout);
  if (f.settings_panel) apply_button(*this, f, layout, apply_key);
}

}  // namespace zorv::boot
