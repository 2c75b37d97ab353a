// The on-screen keyboard's layout and text rules, apart from its drawing.
#pragma once

#include <string>

#include "input/text_entry.h"

namespace zorv::boot {

// Layout of the keyboard panel for a viewport of w x h pixels, UI scale s
// and the body and small font sizes.
struct KeyboardGeometry {
  float g = 0, p = 0;          // gap between keys, inner margin
  float pw = 0, ph = 0;        // panel size
  float kw = 0, kh = 0;        // key size
  float fh = 0;                // text field height
  float x0 = 0, y0 = 0;        // panel's top-left corner
  // Top-left corner of the character key in row (0..3) and column (0..9),
  // and of the fifth row.
  float key_x(int column) const { return x0 + p + static_cast<float>(column) * (kw + g); }
  float key_y(int row) const { return y0 + p + fh + 2 * g + static_cast<float>(row) * (kh + g); }
};
KeyboardGeometry keyboard_geometry(float w, float h, float s, float body, float small);

// The character of a character key, upper-cased when shift is on (letters
// only).
char16_t keyboard_char(int row, int column, bool shift);

// Removes the last character of a UTF-16 text (text entry's own rule).
using input::delete_last_char;

// UTF-8 for showing UTF-16 text: surrogate pairs become one character, a
// surrogate without its partner becomes U+FFFD.
std::string display_utf8(const std::u16string& text);

// Gives the keyboard's gamepad shortcuts (b, y, x, start) to the keyboard
// for the next ImGui frame, away from navigation. Called between frames.
void claim_keyboard_shortcuts();

// The legend line from the button labels of the targets a, b, y, x and plus
// (empty when unbound or no controller is connected).
std::string keyboard_legend(const std::string& a, const std::string& b, const std::string& y, const std::string& x,
                            const std::string& plus);

}  // namespace zorv::boot
