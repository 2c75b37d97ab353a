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

void Launcher::Impl::draw_panel_with(ImVec2 display, const std::function<void(PanelLayout&)>& rows) {
  const float s = ui_scale;
  const bool settings_panel = panel == Panel::settings;
  const bool input_tab = settings_panel && settings_tab != 0 && settings_tab != 1;
  ImDrawList* dl = ImGui::GetWindowDrawList();

  // 1. The card and its shadow.
  const ScreenBox card = panel_box(display, s);
  const ImVec2 size(card.right - card.left, card.bottom - card.top);
  const float left = card.left, top = card.top, right = card.right, bottom = card.bottom;
  for (int i = 1; i <= 8; ++i) {
    const float k = 3 * s * static_cast<float>(i);
    dl->AddRectFilled(ImVec2(left - k / 2, top - k / 2 + 8 * s), ImVec2(right + k / 2, bottom + k / 2 + 8 * s),
                      panel_rgba(0, 0, 0, 14), 14 * s + k);
  }
  dl->AddRectFilled(ImVec2(left, top), ImVec2(right, bottom), panel_rgba(24, 21, 16, 255), 14 * s);
  dl->AddRect(ImVec2(left, top), ImVec2(right, bottom), panel_rgba(255, 236, 200, 24), 14 * s, 0, 1);

  // 2. The quest library is read again before the MODS panel shows it.
  if (panel == Panel::mods && quests.quests_dirty) refresh_quests();

  // 3. Tab bar.
  const Tab* tabs = settings_panel ? kSettingsTabs : kModsTabs;
  const int tab_count = settings_panel ? 3 : 1;
  int& tab = settings_panel ? settings_tab : mods_tab;
  ImFont* body = font_body;
  const float body_size = body->LegacySize;
  float strip_width = 0;
  for (int i = 0; i < tab_count; ++i) strip_width += text_width(body, tabs[i].name) + 48 * s;
  const float strip_h = 38 * s, strip_top = top + 17 * s;
  const float strip_left = left + (size.x - strip_width) / 2, strip_right = strip_left + strip_width;
  const float strip_mid = strip_top + strip_h / 2;
  if (settings_panel) {
    dl->AddRectFilled(ImVec2(strip_left - 3 * s, strip_top - 3 * s), ImVec2(strip_right + 3 * s, strip_top + strip_h + 3 * s),
                      panel_rgba(0, 0, 0, 70), strip_h / 2 + 3 * s);
  }
  float tx = strip_left;
  for (int i = 0; i < tab_count; ++i) {
    const float w = text_width(body, tabs[i].name) + 48 * s;
    const int value = settings_panel ? tabs[i].id : i;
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
      focus_request = true;
    }
    if (settings_panel) {
      if (tab == value) {
        dl->AddRectFilled(ImVec2(tx, strip_top), ImVec2(tx + w, strip_top + strip_h), panel_rgba(255, 236, 200, 34),
                          19 * s);
      } else if (hovered) {
        dl->AddRectFilled(ImVec2(tx, strip_top), ImVec2(tx + w, strip_top + strip_h), panel_rgba(255, 236, 200, 14),
                          19 * s);
      }
    }
    const ImU32 colour = tab == value ? kTextBright : hovered ? kTextNormal : kTextDim;
    dl->AddText(body, body_size, ImVec2(tx + 24 * s, strip_mid - body_size / 2), colour, tabs[i].name);
    tx += w;
  }

  if (settings_panel) {
    // 4. The keys that change tabs, beside the strip.
    const std::string prev_pad = input::pad_prompt("l"), next_pad = input::pad_prompt("r");
    const char* prev_key = prev_pad.empty() ? "Q" : prev_pad.c_str();
    const char* next_key = next_pad.empty() ? "E" : next_pad.c_str();
    const float prev_w = key_cap(dl, ImVec2(0, strip_mid), prev_key, false);
    key_cap(dl, ImVec2(strip_left - 16 * s - prev_w, strip_mid), prev_key, true);
    key_cap(dl, ImVec2(strip_right + 16 * s, strip_mid), next_key, true);

    // 5. Tab keys, not while a binding capture waits.
    if (!capturing) {
      const bool prev = ImGui::IsKeyPressed(ImGuiKey_GamepadL1, true) || ImGui::IsKeyPressed(ImGuiKey_Q, false);
      const bool next = ImGui::IsKeyPressed(ImGuiKey_GamepadR1, true) || ImGui::IsKeyPressed(ImGuiKey_E, false);
      if (prev || next) {
        const int step = next ? 1 : -1;
        settings_tab = (settings_tab + step + 3) % 3;
        g_sound.play(Sfx::tab);
        focus_request = true;
      }
    }
  }

  // 6. Close button.
  const ImVec2 close_centre(right - 50 * s, top + 36 * s);
  ImGui::SetCursorScreenPos(ImVec2(close_centre.x - 18 * s, close_centre.y - 18 * s));
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
  const bool close_clicked = ImGui::InvisibleButton("close", ImVec2(36 * s, 36 * s));
  ImGui::PopItemFlag();
  const bool close_hovered = ImGui::IsItemHovered();
  dl->AddCircleFilled(close_centre, 18 * s, close_hovered ? panel_rgba(255, 236, 200, 40) : panel_rgba(255, 236, 200, 26));
  const ImU32 x_colour = close_hovered ? kTextBright : kTextNormal;
  const float d = 6 * s;
  dl->AddLine(ImVec2(close_centre.x - d, close_centre.y - d), ImVec2(close_centre.x + d, close_centre.y + d), x_colour,
              2 * s);
  dl->AddLine(ImVec2(close_centre.x - d, close_centre.y + d), ImVec2(close_centre.x + d, close_centre.y - d), x_colour,
              2 * s);

  // 7. Closing.
  const bool close_key =
      !capturing && (ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false));
  if (close_clicked || close_key) {
    close_panel();
    return;
  }

  // 8. The working copy.
  if (!edit_ready) {
    edit = settings;
    edit_ready = true;
  }

  // 9. Layout.
  PanelLayout layout;
  layout.label_font = body;
  layout.value_font = body;
  layout.title_font = font_small;
  layout.row_height = 28 * s + body_size;
  layout.scale = s;
  layout.confirm_applies = settings_panel && (settings_tab == 0 || settings_tab == 1) && !(edit == settings);

  // The apply keys act on the working copy only, never on the focused row:
  // ImGui's navigation took Enter as activating it when the frame began.
  const bool apply_key = settings_panel && apply_key_pressed();
  if (apply_key) drop_nav_activation();

  // 10. Row column.
  const float header = 72 * s, footer = 64 * s;
  const float column_x = left + 32 * s, column_top = top + header;
  const float column_w = input_tab ? size.x - 64 * s : 0.58f * size.x - 48 * s;
  ImGui::SetCursorScreenPos(ImVec2(column_x, column_top));
  const ImVec2 child_size(column_w + 16 * s + ImGui::GetStyle().ScrollbarSize / 2, size.y - header - footer - 16 * s);
  if (ImGui::BeginChild("rows", child_size, ImGuiChildFlags_NavFlattened, ImGuiWindowFlags_NoBackground)) {
    layout.x = ImGui::GetCursorScreenPos().x;
    layout.width = column_w;
    ImGui::Dummy(ImVec2(1, 4 * s));
    if (focus_request) {
      ImGui::SetKeyboardFocusHere();
      focus_request = false;
    }
    rows(layout);
  }
  ImGui::EndChild();

  const float footer_top = bottom - footer;
  const float help_left = column_x + column_w + 32 * s, help_right = right - 32 * s;
  const float help_w = std::max(0.0f, help_right - help_left);

  // 11. Help column.
  if (!input_tab && layout.help_label) {
    ImFont* large = font_large;
    const float label_y = top + header + 4 * s + font_small->LegacySize + 8 * s;
    dl->AddText(large, large->LegacySize, ImVec2(help_left, label_y), kTextBright, layout.help_label);
    const float text_y = label_y + large->LegacySize + 12 * s;
    const char* help = layout.help_text ? layout.help_text : "";
    dl->AddText(body, body_size, ImVec2(help_left, text_y), kTextNormal, help, nullptr, help_w);
    const float text_h = body->CalcTextSizeA(body_size, FLT_MAX, help_w, help).y;
    if (const LauncherImage* img = image(layout.picture); img && img->size.x > 0 && img->size.y > 0) {
      const float pic_top = text_y + text_h + 24 * s;
      const float room = footer_top - 32 * s - pic_top;
      if (room > 40 * s) {
        const float f = std::min(help_w / img->size.x, room / img->size.y);
        const ImVec2 p(help_left, pic_top);
        dl->AddImageRounded(ImTextureRef(reinterpret_cast<ImTextureID>(img->texture)), p,
                            ImVec2(p.x + img->size.x * f, p.y + img->size.y * f), ImVec2(0, 0), ImVec2(1, 1),
                            IM_COL32_WHITE, 10 * s);
      }
    }
  }

  // 12. Restart notice.
  if (settings_panel && !input_tab && needs_restart()) {
    ImFont* small = font_small;
    const float wrap = std::max(0.0f, help_w - 40 * s);
    const float text_h = small->CalcTextSizeA(small->LegacySize, FLT_MAX, wrap, kRestartNotice).y;
    const float box_bottom = footer_top - 32 * s, box_top = box_bottom - (text_h + 24 * s);
    dl->AddRectFilled(ImVec2(help_left, box_top), ImVec2(help_right, box_bottom), panel_rgba(236, 178, 84, 26), 10 * s);
    dl->AddCircleFilled(ImVec2(help_left + 20 * s, (box_top + box_bottom) / 2), 4 * s, kAccent);
    dl->AddText(small, small->LegacySize, ImVec2(help_left + 36 * s, box_top + 12 * s), kTextBright, kRestartNotice,
                nullptr, wrap);
  }

  // 13. Footer with the button legend.
  const float footer_mid = footer_top + footer / 2;
  dl->AddRectFilled(ImVec2(left + 1, footer_top), ImVec2(right - 1, bottom - 1), panel_rgba(0, 0, 0, 46), 14 * s - 1,
                    ImDrawFlags_RoundCornersBottom);
  dl->AddLine(ImVec2(left + 1, footer_top), ImVec2(right - 1, footer_top), kSeparator, 1);
  draw_guide(dl, ImVec2(left + 32 * s, footer_mid), layout.help_adjustable,
             layout.confirm_applies && layout.help_choice);

  // 14. Apply.
  if (!settings_panel) return;
  if (layout.apply_requested && !(edit == settings)) apply();
  const bool dirty = !(edit == settings);
  const ImVec2 button(text_width(body, "Apply") + 48 * s, 40 * s);
  const ImVec2 bp(right - 32 * s - button.x, footer_mid - button.y / 2);
  ImGui::SetCursorScreenPos(bp);
  if (!dirty) ImGui::BeginDisabled();
  const bool pressed = ImGui::InvisibleButton("apply", button, ImGuiButtonFlags_EnableNav);
  const bool lit = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  if (!dirty) ImGui::EndDisabled();
  const ImU32 fill = !dirty ? panel_rgba(255, 236, 200, 26) : lit ? panel_rgba(246, 192, 104, 255) : kAccent;
  dl->AddRectFilled(bp, ImVec2(bp.x + button.x, bp.y + button.y), fill, 20 * s);
  const float aw = text_width(body, "Apply");
  dl->AddText(body, body_size, ImVec2(bp.x + (button.x - aw) / 2, bp.y + (button.y - body_size) / 2),
              dirty ? panel_rgba(32, 24, 14, 255) : kTextDisabled, "Apply");
  if (dirty) {
    ImFont* small = font_small;
    const char* note = "Unapplied changes";
    const float nw = text_width(small, note);
    dl->AddText(small, small->LegacySize, ImVec2(bp.x - 16 * s - nw, footer_mid - small->LegacySize / 2), kAccent,
                note);
    if (pressed || apply_key) apply();
  }
}

}  // namespace zorv::boot
