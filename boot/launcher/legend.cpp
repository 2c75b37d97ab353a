// The controller legend at the foot of a panel and the key and button
// glyphs it is made of.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "boot/launcher/launcher_impl.h"
#include "input/controls_page.h"

namespace zorv::boot {

namespace {

// A filled triangle pointing right (direction 1) or left (-1).
void arrow(ImDrawList* dl, ImVec2 c, float direction, float size, ImU32 colour) {
  // Both x offsets are multiplied by direction, so -1 mirrors the shape around c. With size 5 and
  // direction -1 the tip lies at c.x - 5 and the upright edge at c.x + 3.
  dl->AddTriangleFilled(ImVec2(c.x + direction * size, c.y), ImVec2(c.x - 0.6f * direction * size, c.y - size),
                        ImVec2(c.x - 0.6f * direction * size, c.y + size), colour);
}

}  // namespace

// pos is the left edge and the vertical centre of the glyph, not its top corner. With draw false
// nothing reaches dl, but the width is the one the drawn glyph takes, so the two paths must stay
// in step.
float Launcher::Impl::key_cap(ImDrawList* dl, ImVec2 pos, const char* name, bool draw) {
  const float s = ui_scale, d = 26 * s;
  constexpr ImU32 kInk = 0xffd6e4ecu, kBack = 0x1ac8ecffu;
  ImFont* small = font_small;
  const float fs = small->LegacySize;
  static const char* const kRound[] = {"Cross", "Circle", "Square", "Triangle", "A", "B", "X", "Y"};
  // The match is exact and case-sensitive; a name outside the list, such as "Esc", falls through
  // to the rounded rectangle.
  const bool round = std::any_of(std::begin(kRound), std::end(kRound),
                                 [name](const char* n) { return std::strcmp(n, name) == 0; });
  if (round) {
    if (!draw) return d;
    const ImVec2 c(pos.x + d / 2, pos.y);
    dl->AddCircleFilled(c, d / 2, kBack);
    const float r = 5.5f * s, t = 1.8f * s;
    if (std::strcmp(name, "Cross") == 0) {
      dl->AddLine(ImVec2(c.x - r, c.y - r), ImVec2(c.x + r, c.y + r), kInk, t);
      dl->AddLine(ImVec2(c.x - r, c.y + r), ImVec2(c.x + r, c.y - r), kInk, t);
    } else if (std::strcmp(name, "Circle") == 0) {
      dl->AddCircle(c, 6 * s, kInk, 0, t);
    } else if (std::strcmp(name, "Square") == 0) {
      dl->AddRect(ImVec2(c.x - r, c.y - r), ImVec2(c.x + r, c.y + r), kInk, 0, 0, t);
    } else if (std::strcmp(name, "Triangle") == 0) {
      dl->AddTriangle(ImVec2(c.x, c.y - 1.1f * r), ImVec2(c.x + 1.15f * r, c.y + 0.85f * r),
                      ImVec2(c.x - 1.15f * r, c.y + 0.85f * r), kInk, t);
    } else {
      const ImVec2 ts = small->CalcTextSizeA(fs, FLT_MAX, 0, name);
      dl->AddText(small, fs, ImVec2(c.x - ts.x / 2, c.y - ts.y / 2), kInk, name);
    }
    return d;
  }
  if (std::strcmp(name, "<>") == 0) {
    const float w = 44 * s;
    if (draw) {
      dl->AddRectFilled(ImVec2(pos.x, pos.y - d / 2), ImVec2(pos.x + w, pos.y + d / 2), kBack, 7 * s);
      // At scale 1 the left tip lies at 14 - 5 = 9 and the right one at 30 + 5 = 35, which leaves
      // 9 pixels on both sides of the 44 wide cap.
      arrow(dl, ImVec2(pos.x + 14 * s, pos.y), -1, 5 * s, kInk);
      arrow(dl, ImVec2(pos.x + 30 * s, pos.y), 1, 5 * s, kInk);
    }
    return w;
  }
  const ImVec2 ts = small->CalcTextSizeA(fs, FLT_MAX, 0, name);
  // 9 units of padding on both sides, but never narrower than tall: at scale 1 a text 6 pixels
  // wide would give 24 and gets 26.
  const float w = std::max(ts.x + 18 * s, d);
  if (draw) {
    dl->AddRectFilled(ImVec2(pos.x, pos.y - d / 2), ImVec2(pos.x + w, pos.y + d / 2), kBack, 7 * s);
    dl->AddText(small, fs, ImVec2(pos.x + (w - ts.x) / 2, pos.y - ts.y / 2), kInk, name);
  }
  return w;
}

float Launcher::Impl::draw_guide(ImDrawList* dl, ImVec2 origin, bool adjustable, bool apply_on_select) {
  struct Item {
    std::string key;
    const char* label;
  };
  std::vector<Item> items;
  auto add = [&items](std::string key, const char* label) { items.push_back(Item{std::move(key), label}); };
  // A waiting capture replaces the whole legend, whatever the panel and the two flags say.
  if (capturing) {
    add("Esc", "Cancel");
    add("Delete", "Clear");
  } else {
    const std::string a = input::pad_prompt("a"), b = input::pad_prompt("b");
    // Both prompts must exist before gamepad names are used; otherwise these entries all fall back
    // to the host keyboard's names, so the two kinds never mix.
    const bool pad = !a.empty() && !b.empty();
    // apply_on_select wins over the tab. The panel is tested too because settings_tab keeps its
    // value while another panel is open.
    const char* select = apply_on_select                                       ? "Apply"
                         : panel == Panel::settings && settings_tab == 2 ? "Rebind"
                                                                                 : "Select";
    add(pad ? a : std::string("Enter"), select);
    if (adjustable) add("<>", "Change");
    // Offered only while the edited settings differ from the applied ones, and not when the select
    // entry already reads "Apply".
    if (panel == Panel::settings && !(edit == settings) && !apply_on_select) {
      std::string plus = pad ? input::pad_prompt("plus") : std::string();
      add(!pad ? std::string("Ctrl+Enter") : plus.empty() ? std::string("+") : plus, "Apply");
    }
    add(pad ? b : std::string("Esc"), "Close");
  }
  const float s = ui_scale;
  ImFont* small = font_small;
  const float fs = small->LegacySize;
  float x = origin.x;
  for (const Item& item : items) {
    const float w = key_cap(dl, ImVec2(x, origin.y), item.key.c_str(), true);
    const ImVec2 ls = small->CalcTextSizeA(fs, FLT_MAX, 0, item.label);
    const float lx = x + w + 8 * s;
    dl->AddText(small, fs, ImVec2(lx, origin.y - ls.y / 2), 0xffb7c6d0u, item.label);
    x = lx + ls.x + 24 * s;
  }
  // The width includes the 24 unit gap after the last label.
  return x - origin.x;
}

}  // namespace zorv::boot
