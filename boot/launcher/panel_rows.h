// The building blocks of the launcher's panels: the layout cursor, cards
// and uniform rows drawn with Dear ImGui in immediate mode. A row never
// changes a value itself (except switch_row): it returns a step that the
// tab turns into a new value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <imgui.h>

namespace zorv::boot {

// The panel palette (ImGui packed colours).
constexpr ImU32 panel_rgba(int r, int g, int b, int a) {
  return (static_cast<ImU32>(a) << 24) | (static_cast<ImU32>(b) << 16) | (static_cast<ImU32>(g) << 8) |
         static_cast<ImU32>(r);
}
inline constexpr ImU32 kTextBright = panel_rgba(236, 228, 214, 255);
inline constexpr ImU32 kTextNormal = panel_rgba(208, 198, 183, 255);
inline constexpr ImU32 kTextDim = panel_rgba(170, 160, 145, 255);
inline constexpr ImU32 kTextDisabled = panel_rgba(255, 255, 255, 90);
inline constexpr ImU32 kAccent = panel_rgba(236, 178, 84, 255);
inline constexpr ImU32 kCardFill = panel_rgba(39, 34, 27, 255);
inline constexpr ImU32 kCurrentFill = panel_rgba(255, 236, 200, 14);
inline constexpr ImU32 kSeparator = panel_rgba(255, 236, 200, 20);

// The kind of a row.
enum class Row : int { choice = 0, toggle = 1, action = 2, info = 3 };

// The layout of one panel frame, handed to every row and card call; the
// frame reads back what the rows left in it.
struct PanelLayout {
  ImFont* label_font = nullptr;
  ImFont* value_font = nullptr;
  ImFont* title_font = nullptr;
  float x = 0;           // screen x of the row column
  float width = 0;       // width of the row column
  float row_height = 0;  // 28s + body font size
  float scale = 1;       // s
  float indent = 0;      // extra indent of the next labels
  // The current row: the last row drawn that was hovered, or focused with
  // no item hovered.
  const char* help_label = nullptr;
  const char* help_text = nullptr;
  // Picture shown with the current row's help; the current row clears it and
  // the tab sets it right after drawing that row (see row_is_current).
  std::filesystem::path picture;
  bool help_adjustable = false;  // an enabled choice or toggle row
  bool help_choice = false;      // an enabled choice row
  bool confirm_applies = false;  // activating a choice row asks for Apply
  bool apply_requested = false;  // such an activation happened this frame
  bool in_group = false;
  bool outline = false;
  float group_top = 0;
  std::vector<float> separators;
  ImVec2 highlight_min{0, 0}, highlight_max{0, 0};
  ImU32 highlight_colour = 0;  // 0: no current row in the open group
  // The ImGui id of the current row and of the row drawn last, so that a
  // tab tells its rows apart by identity even where labels repeat.
  ImGuiID help_id = 0;
  ImGuiID last_row = 0;
};

// The row drawn last is the current row.
inline bool row_is_current(const PanelLayout& layout) {
  return layout.last_row != 0 && layout.help_id == layout.last_row;
}

// The highlight rule of the launcher's rows, binding cells, on-screen keys
// and menu items, for the item submitted last: hovered, or focused while no
// other of these items is hovered (the mouse on a tab, the close button or
// Apply leaves the highlight on the focused one).
bool item_highlighted();
// An invisible button with keyboard and gamepad navigation whose
// activation keys (Return, keypad Enter, Space, the pad's a) act on it
// exactly when it is drawn highlighted (lit, set here: enabled and
// item_highlighted()): while the mouse highlights another such item,
// navigation does not act on the focused one, and a highlighted item takes
// the key also where navigation would not, the focus moving to it. True
// when pressed.
bool highlighted_button(const char* id, ImVec2 size, bool enabled, bool& lit);

// Opens a card; title may be null.
void group_begin(PanelLayout& layout, const char* title);
// Closes the card opened last.
void group_end(PanelLayout& layout);
// Draws one row and returns its step: 0 nothing, -1 previous / off,
// +1 next / on, 2 activated. value: the text at the right (empty: none);
// help may be null; on is read by toggle rows only.
int panel_row(PanelLayout& layout, Row kind, const char* label, const std::string& value, const char* help,
              bool enabled, bool on);
// A toggle row bound to value; true when it changed the value.
bool switch_row(PanelLayout& layout, const char* label, bool& value, const char* help);

// Steps a choice row's index over a table of n entries: -1 takes the
// previous entry, +1 and 2 the next, wrapping both ways. A non-zero step
// plays the move sound and returns true.
bool step_choice(int& index, int n, int step);

}  // namespace zorv::boot
