// The on-screen keyboard over the game for its text entry: character keys,
// shift, space, delete, cancel and OK, picked with the mouse or the
// gamepad, with gamepad shortcuts. Each pass starts from text entry's
// current text and writes its edits back, so the host keyboard and the
// on-screen keys mix freely.
#include "boot/launcher/osk.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/panel_rows.h"
#include "input/controls_page.h"
#include "input/text_entry.h"

namespace zorv::boot {

namespace {

// The gamepad shortcuts belong to the keyboard, not to ImGui's navigation,
// which would otherwise also take y as "activate", b as "clear the focus"
// and x as "menu".
constexpr ImGuiID kShortcutOwner = 0x6f736b31;  // any id no item has
// The bottom face button is left out on purpose: navigation still needs it to activate the
// highlighted key.
constexpr ImGuiKey kShortcuts[] = {ImGuiKey_GamepadFaceRight, ImGuiKey_GamepadFaceUp, ImGuiKey_GamepadFaceLeft,
                                   ImGuiKey_GamepadStart};

// Repeat makes a held button act again at ImGui's key repeat rate, so holding delete removes one
// character after another. The owner id must be the one claim_keyboard_shortcuts sets, or a
// claimed key reads as not pressed.
bool shortcut(ImGuiKey key) { return ImGui::IsKeyPressed(key, ImGuiInputFlags_Repeat, kShortcutOwner); }

// Each row must hold ten characters, since the drawing loop reads ten columns unchecked, and they
// must be ASCII because a label is a single char.
constexpr const char* kRows[4] = {"1234567890", "qwertyuiop", "asdfghjkl'", "zxcvbnm,.?"};

// UTF-16 stores a character above U+FFFF as a high unit followed by a low one; either alone is no
// character.
bool high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Appends one to four bytes by the size of c: U+00E9 gives C3 A9, U+20AC gives E2 82 AC.
// Surrogates are not checked here; display_utf8 replaces them first.
void put_utf8(std::string& out, char32_t c) {
  if (c <= 0x7F) {
    out += static_cast<char>(c);
  } else if (c <= 0x7FF) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One key: an invisible button with its own look; true when activated.
bool key(const char* id, const char* label, ImVec2 pos, float width, float height, ImFont* font) {
  ImGui::SetCursorScreenPos(pos);
  // The pad's a types the key drawn highlighted, also while the focus is
  // on another one.
  bool lit = false;
  // Submitted before anything is drawn, because the button fills in lit, which picks the colours
  // below.
  const bool pressed = highlighted_button(id, ImVec2(width, height), true, lit);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(pos.x + width, pos.y + height);
  dl->AddRectFilled(pos, end, lit ? 0x4654b2ecu : 0x0effffffu, 5);
  dl->AddRect(pos, end, lit ? 0xc854b2ecu : 0x1effffffu, 5, 0, 1);
  const float fs = font->LegacySize;
  const ImVec2 ts = font->CalcTextSizeA(fs, FLT_MAX, 0, label);
  dl->AddText(font, fs, ImVec2(pos.x + (width - ts.x) / 2, pos.y + (height - ts.y) / 2), 0xffd6e4ecu, label);
  return pressed;
}

}  // namespace

// Everything derives from the window size, the scale and the two font heights. For 1280 x 720 at
// scale 1 with fonts of 20 and 16: pw 860, kw 77.4, kh 52 (54.18 clamped), fh 42, ph 392, x0 210,
// y0 304.
KeyboardGeometry keyboard_geometry(float w, float h, float s, float body, float small) {
  KeyboardGeometry k;
  k.g = 6 * s;
  k.p = 16 * s;
  k.pw = std::min(860 * s, w - 40 * s);
  // Ten keys and the nine gaps between them fill the width inside the padding.
  k.kw = (k.pw - 2 * k.p - 9 * k.g) / 10;
  k.kh = std::clamp(0.7f * k.kw, 30 * s, 52 * s);
  k.fh = 22 * s + body;
  // Padding, text field, a double gap, five key rows with a gap after each, and the legend line.
  k.ph = 2 * k.p + k.fh + 2 * k.g + 5 * k.kh + 5 * k.g + small;
  k.x0 = (w - k.pw) / 2;
  k.y0 = h - k.ph - 24 * s;
  return k;
}

// row must be 0..3 and column 0..9. Shift changes letters only: row 1, column 0 gives 'Q' instead
// of 'q', while digits and punctuation stay the same.
char16_t keyboard_char(int row, int column, bool shift) {
  const char c = kRows[row][column];
  if (shift && c >= 'a' && c <= 'z') return static_cast<char16_t>(c - 'a' + 'A');
  return static_cast<char16_t>(c);
}

std::string display_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // A high unit at the very end of the text has no partner and takes the replacement branch.
    if (high_surrogate(u) && i + 1 < text.size() && low_surrogate(text[i + 1])) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      put_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (high_surrogate(u) || low_surrogate(u)) {
      put_utf8(out, 0xFFFD);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

// Buttons with an empty label are skipped: with only a = "A" and plus = "+" the line is "A  type
// +  OK". When all five are empty, the text explains the host keyboard and the mouse instead.
std::string keyboard_legend(const std::string& a, const std::string& b, const std::string& y, const std::string& x,
                            const std::string& plus) {
  const std::pair<const std::string*, const char*> pairs[] = {
      {&a, "type"}, {&b, "delete"}, {&y, "space"}, {&x, "shift"}, {&plus, "OK"}};
  std::string line;
  for (const auto& [label, word] : pairs) {
    if (label->empty()) continue;
    if (!line.empty()) line += "     ";
    line += *label + "  " + word;
  }
  if (line.empty()) line = "Type on your keyboard or click the keys.   Enter OK   Esc cancel";
  return line;
}

// ImGui drops a key's owner once the key is up, so the claim must be renewed on each pass that
// shows the keyboard.
void claim_keyboard_shortcuts() {
  for (ImGuiKey k : kShortcuts) ImGui::SetKeyOwner(k, kShortcutOwner);
}

// Works on a copy of the entry's text: shortcuts and keys change the copy or set flags, and the
// end of the pass writes the result back. It must run inside an ImGui window, whose draw list and
// items it uses.
void Launcher::Impl::draw_keyboard(ImVec2 size) {
  const input::TextEntry entry = input::text_state();
  const std::size_t max = input::text_max();
  std::u16string text = entry.text;
  // A max of 0 means no limit. The length counts UTF-16 units, so a surrogate pair uses up two.
  const auto room = [&] { return max == 0 || text.size() < max; };
  bool erase = false, confirm = false, cancel = false;

  if (shortcut(ImGuiKey_GamepadFaceRight)) erase = true;
  if (shortcut(ImGuiKey_GamepadFaceUp) && room()) text.push_back(u' ');
  // Shift is a lock, not a one-shot: it stays on over later characters and passes until toggled
  // again.
  if (shortcut(ImGuiKey_GamepadFaceLeft)) keyboard_shift = !keyboard_shift;
  if (shortcut(ImGuiKey_GamepadStart)) confirm = true;

  const float s = ui_scale;
  const float fs_body = font_body->LegacySize, fs_small = font_small->LegacySize;
  const KeyboardGeometry k = keyboard_geometry(size.x, size.y, s, fs_body, fs_small);

  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), size, 0x5a000000u);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(k.x0, k.y0), ImVec2(k.x0 + k.pw, k.y0 + k.ph), 0xff101518u, 8);
  dl->AddRect(ImVec2(k.x0, k.y0), ImVec2(k.x0 + k.pw, k.y0 + k.ph), 0x18c8ecffu, 8, 0, 1.5f);

  // The text field, with what the entry holds at the start of this pass.
  const ImVec2 f0(k.x0 + k.p, k.y0 + k.p), f1(k.x0 + k.pw - k.p, k.y0 + k.p + k.fh);
  dl->AddRectFilled(f0, f1, 0x78000000u, 4);
  dl->AddRect(f0, f1, 0x7854b2ecu, 4, 0, 1);
  // A space from the gamepad shortcut is already in the copy; keys pressed further down and
  // deletions show on the next pass.
  const std::string shown = display_utf8(text);
  const float text_y = f0.y + (k.fh - fs_body) / 2;
  dl->AddText(font_body, fs_body, ImVec2(f0.x + 12 * s, text_y), 0xffd6e4ecu, shown.c_str());
  const double since = std::chrono::duration<double>(Clock::now() - started).count();
  // The caret shows for the first 0.6 of each second: at 2.45 s it is drawn, at 2.7 s it is not.
  if (since - std::floor(since) < 0.6) {
    const float caret_x = f0.x + 14 * s + font_body->CalcTextSizeA(fs_body, FLT_MAX, 0, shown.c_str()).x;
    dl->AddLine(ImVec2(caret_x, text_y), ImVec2(caret_x, text_y + fs_body), 0xff54b2ecu, 2 * s);
  }
  if (max != 0) {
    const std::string counter = std::to_string(text.size()) + " / " + std::to_string(max);
    const ImVec2 cs = font_small->CalcTextSizeA(fs_small, FLT_MAX, 0, counter.c_str());
    dl->AddText(font_small, fs_small, ImVec2(f1.x - 12 * s - cs.x, f0.y + (k.fh - cs.y) / 2), 0xff91a0aau,
                counter.c_str());
  }

  const std::string pad_a = input::pad_prompt("a"), pad_b = input::pad_prompt("b"), pad_y = input::pad_prompt("y"),
                    pad_x = input::pad_prompt("x"), pad_plus = input::pad_prompt("plus");

  // The focus goes to the next item submitted, the "1" key, so this must stay ahead of the key
  // loop. The request is cleared because repeating it would pull the focus back on each pass.
  if (focus_request) {
    ImGui::SetKeyboardFocusHere();
    // Shown, so that the first press of a activates the highlighted key.
    ImGui::SetNavCursorVisible(true);
    focus_request = false;
  }

  ImGui::PushFont(font_body, fs_body);
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 10; ++i) {
      const char16_t c = keyboard_char(r, i, keyboard_shift);
      char id[16], label[2] = {static_cast<char>(c), 0};
      // The id comes from the position, not the character, so a key keeps its focus when shift
      // changes its label.
      std::snprintf(id, sizeof id, "k%d_%d", r, i);
      // key() comes first so that the key is drawn even when the text is full; with room() first,
      // the keys would vanish at the limit.
      if (key(id, label, ImVec2(k.key_x(i), k.key_y(r)), k.kw, k.kh, font_body) && room()) text.push_back(c);
    }
  }

  struct Wide {
    const char* id;
    const char* label;
    float width;
    const std::string* badge;
  };
  static const std::string kNone;
  const float row_y = k.key_y(4), row_end = k.x0 + k.pw - k.p;
  // The widths span whole columns and the gaps between them, so shift, space and delete line up
  // with the rows above. OK is left with 1.5 kw + 0.5 g, the same as CANCEL. The shift label names
  // the case a press switches to.
  const Wide wide[] = {{"shift", keyboard_shift ? "abc" : "ABC", 2 * k.kw + k.g, &pad_x},
                       {"space", "SPACE", 3 * k.kw + 2 * k.g, &pad_y},
                       {"delete", "DELETE", 2 * k.kw + k.g, &pad_b},
                       {"cancel", "CANCEL", 1.5f * k.kw + 0.5f * k.g, &kNone},
                       {"ok", "OK", 0, &pad_plus}};
  float x = k.x0 + k.p;
  for (const Wide& w : wide) {
    const float width = w.width > 0 ? w.width : row_end - x;  // OK takes the rest of the row
    if (key(w.id, w.label, ImVec2(x, row_y), width, k.kh, font_body)) {
      // A string_view compares the characters; comparing the raw pointers would not.
      const std::string_view id = w.id;
      if (id == "shift") {
        keyboard_shift = !keyboard_shift;
      } else if (id == "space") {
        if (room()) text.push_back(u' ');
      } else if (id == "delete") {
        erase = true;
      } else if (id == "cancel") {
        cancel = true;
      } else {
        confirm = true;
      }
    }
    // CANCEL has no shortcut and so no badge, and neither has a key whose prompt is empty.
    if (!w.badge->empty()) {
      const ImVec2 bs = font_small->CalcTextSizeA(fs_small, FLT_MAX, 0, w.badge->c_str());
      const float right = x + width, top = row_y;
      const ImVec2 b0(right - 4 * s - bs.x - 10 * s, top + 4 * s), b1(right - 4 * s, top + 6 * s + bs.y);
      dl->AddRectFilled(b0, b1, 0xe654b2ecu, (b1.y - b0.y) / 2);
      dl->AddText(font_small, fs_small, ImVec2(b0.x + 5 * s, b0.y + s), 0xff0e161cu, w.badge->c_str());
    }
    x += width + k.g;
  }
  ImGui::PopFont();

  const std::string legend = keyboard_legend(pad_a, pad_b, pad_y, pad_x, pad_plus);
  dl->AddText(font_small, fs_small, ImVec2(k.x0 + k.p, row_y + k.kh + k.g), 0xff91a0aau, legend.c_str());

  // The order matters: the deletion sees what this pass typed, and the text is stored before the
  // entry is finished. The erase flag limits a pass to one deletion even when button and key
  // coincide, and confirm wins over cancel.
  if (erase) delete_last_char(text);
  if (text != entry.text) input::set_text(text);
  if (confirm || cancel) input::finish_text(confirm);
}

}  // namespace zorv::boot
