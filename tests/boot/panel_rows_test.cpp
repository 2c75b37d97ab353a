// Panel rows under a headless ImGui: steps from mouse, keys and pad, key
// ownership against ImGui's own navigation, disabled and info rows, the
// switch and its knob, cards, and the current row told apart by identity.
#include "boot/launcher/panel_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "boot/launcher/launcher_impl.h"
#include "tests/boot/panel_test_util.h"

namespace zorv::boot {
namespace {

using testing::HeadlessImGui;

constexpr float kX = 100, kWidth = 600, kTop = 50;

class RowsTest : public ::testing::Test {
 protected:
  PanelLayout base() const {
    PanelLayout l;
    l.label_font = l.value_font = gui_->body();
    l.title_font = gui_->small();
    l.x = kX;
    l.width = kWidth;
    l.row_height = 28 + gui_->body()->LegacySize;
    l.scale = 1;
    return l;
  }
  // One frame of rows at the top of the column; focus puts the keyboard
  // focus on the first row.
  void frame(const std::function<void(PanelLayout&)>& rows, bool focus = false) {
    gui_->frame([&] {
      ImGui::SetCursorScreenPos(ImVec2(kX, kTop));
      layout_ = base();
      layout_.confirm_applies = confirm_applies_;
      if (focus) {
        // As after a key press: the navigation cursor shows.
        ImGui::SetNavCursorVisible(true);
        ImGui::SetKeyboardFocusHere();
      }
      rows(layout_);
    });
  }
  float row_mid(int i) const { return kTop + (static_cast<float>(i) + 0.5f) * base().row_height; }

  std::unique_ptr<HeadlessImGui> gui_ = std::make_unique<HeadlessImGui>();
  PanelLayout layout_;
  bool confirm_applies_ = false;
};

// Steps that one choice row returned over a run of frames.
struct Recorder {
  std::vector<int> steps;
  bool apply = false;
  ImGuiID id = 0;
  void operator()(PanelLayout& l, Row kind = Row::choice, bool enabled = true) {
    const int step = panel_row(l, kind, "Display mode", "Windowed", "help", enabled, false);
    id = l.last_row;
    if (step) steps.push_back(step);
    apply = apply || l.apply_requested;
  }
};

TEST_F(RowsTest, ChoiceRowStepsByMouseHalfAndActivation) {
  enum Input { click, enter, pad_a };
  struct Case {
    const char* what;
    Input input;
    float x;
    bool confirm_applies;
    std::vector<int> steps;
    bool apply;
  };
  const Case cases[] = {
      {"click in the left half steps back", click, kX + 10, false, {-1}, false},
      {"click at the middle steps forward", click, kX + kWidth / 2, false, {1}, false},
      {"click in the right half steps forward", click, kX + kWidth - 10, false, {1}, false},
      {"a click steps also with changes pending", click, kX + 10, true, {-1}, false},
      {"Enter activates", enter, 0, false, {2}, false},
      {"the pad's A activates", pad_a, 0, false, {2}, false},
      {"Enter with changes pending asks for Apply", enter, 0, true, {}, true},
      {"A with changes pending asks for Apply", pad_a, 0, true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    confirm_applies_ = c.confirm_applies;
    Recorder rec;
    auto row = [&](PanelLayout& l) { rec(l); };
    if (c.input == click) {
      HeadlessImGui::mouse(c.x, row_mid(0));
      frame(row);
      frame(row);
      HeadlessImGui::button(true);
      frame(row);
      HeadlessImGui::button(false);
      frame(row);
    } else {
      HeadlessImGui::mouse(-100, -100);
      frame(row, true);
      frame(row);
      const ImGuiKey k = c.input == enter ? ImGuiKey_Enter : ImGuiKey_GamepadFaceDown;
      HeadlessImGui::key(k, true);
      frame(row);
      HeadlessImGui::key(k, false);
      frame(row);
    }
    EXPECT_EQ(rec.steps, c.steps);
    EXPECT_EQ(rec.apply, c.apply);
  }
}

TEST_F(RowsTest, DirectionKeysStepTheFocusedRowAndDoNotMoveFocus) {
  struct Case {
    ImGuiKey key;
    int step;
  };
  const Case cases[] = {{ImGuiKey_RightArrow, 1},       {ImGuiKey_LeftArrow, -1},
                        {ImGuiKey_GamepadDpadRight, 1}, {ImGuiKey_GamepadDpadLeft, -1},
                        {ImGuiKey_GamepadLStickRight, 1}, {ImGuiKey_GamepadLStickLeft, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ImGui::GetKeyName(c.key));
    Recorder rec;
    // A button right of the row: ImGui's navigation would move there if it
    // saw the key.
    auto rows = [&](PanelLayout& l) {
      rec(l);
      ImGui::SetCursorScreenPos(ImVec2(kX + kWidth + 20, kTop));
      ImGui::Button("beside");
    };
    HeadlessImGui::mouse(-100, -100);
    frame(rows, true);
    frame(rows);
    ASSERT_EQ(HeadlessImGui::nav_id(), rec.id);
    HeadlessImGui::key(c.key, true);
    frame(rows);
    HeadlessImGui::key(c.key, false);
    frame(rows);
    frame(rows);
    EXPECT_EQ(rec.steps, std::vector<int>{c.step});
    EXPECT_EQ(HeadlessImGui::nav_id(), rec.id);
  }
}

TEST_F(RowsTest, HeldRightRepeatsAndWinsOverLeft) {
  Recorder rec;
  auto row = [&](PanelLayout& l) { rec(l); };
  HeadlessImGui::mouse(-100, -100);
  frame(row, true);
  frame(row);
  HeadlessImGui::key(ImGuiKey_RightArrow, true);
  HeadlessImGui::key(ImGuiKey_LeftArrow, true);
  // Two thirds of a second at 60 frames a second: the first press, then
  // repeats at the keyboard's rate after its delay.
  for (int i = 0; i < 40; ++i) frame(row);
  HeadlessImGui::key(ImGuiKey_RightArrow, false);
  HeadlessImGui::key(ImGuiKey_LeftArrow, false);
  frame(row);
  ASSERT_GT(rec.steps.size(), 3u);
  EXPECT_TRUE(std::all_of(rec.steps.begin(), rec.steps.end(), [](int s) { return s == 1; }));
  EXPECT_EQ(HeadlessImGui::nav_id(), rec.id);
}

TEST_F(RowsTest, DisabledRowsIgnoreEverythingAndInfoRowsOnlyShowHelp) {
  struct Case {
    const char* what;
    Row kind;
    bool enabled;
    bool current;
  };
  const Case cases[] = {{"disabled choice", Row::choice, false, false},
                        {"disabled toggle", Row::toggle, false, false},
                        {"info", Row::info, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    const char* help = nullptr;
    auto row = [&](PanelLayout& l) {
      rec(l, c.kind, c.enabled);
      help = l.help_label;
    };
    HeadlessImGui::mouse(kX + kWidth - 10, row_mid(0));
    frame(row, true);
    frame(row);
    HeadlessImGui::button(true);
    frame(row);
    HeadlessImGui::button(false);
    frame(row);
    HeadlessImGui::key(ImGuiKey_RightArrow, true);
    frame(row);
    HeadlessImGui::key(ImGuiKey_RightArrow, false);
    frame(row);
    EXPECT_TRUE(rec.steps.empty());
    EXPECT_EQ(help != nullptr, c.current);
  }
}

TEST_F(RowsTest, SwitchFlipsAndItsKnobGlides) {
  bool value = false;
  bool changed = false;
  float knob = -1;
  auto row = [&](PanelLayout& l) {
    changed = switch_row(l, "Bloom", value, "help") || changed;
    knob = ImGui::GetStateStorage()->GetFloat(l.last_row, -1);
  };
  HeadlessImGui::mouse(kX + 50, row_mid(0));
  frame(row);
  frame(row);
  // At its first drawing the knob sits at its side.
  EXPECT_EQ(knob, 0.0f);
  g_sound.last = -1;
  HeadlessImGui::button(true);
  frame(row);
  HeadlessImGui::button(false);
  frame(row);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(value);
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::move));
  // One frame later it is on its way.
  frame(row);
  EXPECT_GT(knob, 0.0f);
  EXPECT_LT(knob, 0.5f);
  // About a tenth of a second later it has arrived.
  for (int i = 0; i < 5; ++i) frame(row);
  EXPECT_GT(knob, 0.9f);

  // Left switches off, Right on, Enter flips; a step to the side it is on
  // changes nothing.
  struct Step {
    ImGuiKey key;
    bool want, changes;
  };
  const Step steps[] = {{ImGuiKey_LeftArrow, false, true},
                        {ImGuiKey_LeftArrow, false, false},
                        {ImGuiKey_RightArrow, true, true},
                        {ImGuiKey_Enter, false, true}};
  HeadlessImGui::mouse(-100, -100);
  frame(row, true);
  frame(row);
  for (const Step& s : steps) {
    SCOPED_TRACE(ImGui::GetKeyName(s.key));
    changed = false;
    HeadlessImGui::key(s.key, true);
    frame(row);
    HeadlessImGui::key(s.key, false);
    frame(row);
    EXPECT_EQ(value, s.want);
    EXPECT_EQ(changed, s.changes);
  }
}

TEST_F(RowsTest, CardsSeparateTheirRowsAndHighlightTheCurrentOne) {
  float top = 0;
  std::vector<float> separators;
  ImU32 highlight = 0;
  ImVec2 hmin, hmax;
  float y_end = 0;
  auto card = [&](int count) {
    return [&, count](PanelLayout& l) {
      group_begin(l, nullptr);
      top = l.group_top;
      for (int i = 0; i < count; ++i) {
        ImGui::PushID(i);
        panel_row(l, Row::action, "Row", "", nullptr, true, false);
        ImGui::PopID();
      }
      separators = l.separators;
      highlight = l.highlight_colour;
      hmin = l.highlight_min;
      hmax = l.highlight_max;
      y_end = ImGui::GetCursorScreenPos().y;
      group_end(l);
    };
  };
  const float h = base().row_height;
  HeadlessImGui::mouse(kX + 10, row_mid(1));
  frame(card(3));
  frame(card(3));
  // A card without title starts its rows where it begins; the first row
  // has no separator above it.
  EXPECT_EQ(top, kTop);
  ASSERT_EQ(separators.size(), 2u);
  EXPECT_FLOAT_EQ(separators[0], kTop + h);
  EXPECT_FLOAT_EQ(separators[1], kTop + 2 * h);
  EXPECT_EQ(highlight, kCurrentFill);
  EXPECT_FLOAT_EQ(hmin.y, kTop + h);

  // A card whose only row is current: the highlight touches top and bottom.
  HeadlessImGui::mouse(kX + 10, row_mid(0));
  frame(card(1));
  frame(card(1));
  EXPECT_TRUE(separators.empty());
  EXPECT_FLOAT_EQ(hmin.y, top);
  EXPECT_FLOAT_EQ(hmax.y, y_end);
}

TEST_F(RowsTest, FocusOutlineOnlyWhileTheNavigationCursorShows) {
  bool outline = false;
  ImU32 highlight = 0;
  auto card = [&](PanelLayout& l) {
    group_begin(l, "Display");
    panel_row(l, Row::choice, "Display mode", "Windowed", nullptr, true, false);
    outline = l.outline;
    highlight = l.highlight_colour;
    group_end(l);
  };
  // Focused by keys: highlight and outline.
  HeadlessImGui::mouse(-100, -100);
  frame(card, true);
  frame(card);
  EXPECT_EQ(highlight, kCurrentFill);
  EXPECT_TRUE(outline);
  // Under the pointer after a click (the row starts below the 16-pixel
  // title, its 8-pixel gap and the item spacing): the highlight stays, the
  // outline goes.
  HeadlessImGui::mouse(kX + 10, kTop + 16 + 8 + 10 + 24);
  frame(card);
  HeadlessImGui::button(true);
  frame(card);
  HeadlessImGui::button(false);
  frame(card);
  frame(card);
  EXPECT_EQ(highlight, kCurrentFill);
  EXPECT_FALSE(outline);
}

TEST_F(RowsTest, CurrentRowIsKnownByIdentityNotByItsLabel) {
  // Two quests of the same title: only the hovered one's picture is taken.
  std::vector<bool> current;
  std::filesystem::path picture;
  auto rows = [&](PanelLayout& l) {
    current.clear();
    l.picture = "left over.png";
    for (int i = 0; i < 2; ++i) {
      ImGui::PushID(i);
      panel_row(l, Row::action, "Hunt", "", "help", true, false);
      current.push_back(row_is_current(l));
      if (row_is_current(l)) l.picture = i == 0 ? "first.png" : "second.png";
      ImGui::PopID();
    }
    picture = l.picture;
  };
  // The first frame with the pointer over the window finds it hovered; the
  // next one sees the hover from the start.
  HeadlessImGui::mouse(kX + 10, row_mid(1));
  for (int i = 0; i < 3; ++i) frame(rows);
  EXPECT_EQ(current, (std::vector<bool>{false, true}));
  EXPECT_EQ(picture, "second.png");
  // No row current: the picture of another frame's row is not kept.
  HeadlessImGui::mouse(-100, -100);
  frame(rows);
  EXPECT_EQ(current, (std::vector<bool>{false, false}));
  EXPECT_EQ(picture, "left over.png");
}

TEST_F(RowsTest, InfoLabelStopsShortOfTheValue) {
  // A label long enough to run into the value: its glyphs end 16 pixels
  // before the value's left edge.
  const std::string value = "3 / 60 event, 11 / 20 challenge";
  auto row = [&](PanelLayout& l) {
    panel_row(l, Row::info, "Installed quests of every pack in the folder and the save", value, nullptr, true,
              false);
  };
  HeadlessImGui::mouse(-100, -100);
  float label_right = 0, value_left = 1e9f;
  gui_->frame([&] {
    ImGui::SetCursorScreenPos(ImVec2(kX, kTop));
    layout_ = base();
    row(layout_);
    const ImDrawList* dl = ImGui::GetWindowDrawList();
    for (const ImDrawVert& v : dl->VtxBuffer) {
      if (v.col == kTextBright) label_right = std::max(label_right, v.pos.x);
      if (v.col == kTextNormal) value_left = std::min(value_left, v.pos.x);
    }
  });
  ASSERT_LT(value_left, 1e9f);
  ASSERT_GT(label_right, kX);
  EXPECT_LE(label_right, value_left - 16 + 0.5f);
}

TEST(ChoiceSteps, WrapBothWaysAndActivationMovesOn) {
  struct Case {
    int index, n, step, want;
    bool moved;
  };
  const Case cases[] = {{0, 7, -1, 6, true}, {6, 7, 1, 0, true}, {3, 7, 2, 4, true},
                        {3, 7, 0, 3, false}, {0, 1, 1, 0, true}};
  for (const Case& c : cases) {
    int i = c.index;
    g_sound.last = -1;
    EXPECT_EQ(step_choice(i, c.n, c.step), c.moved);
    EXPECT_EQ(i, c.want);
    EXPECT_EQ(g_sound.last, c.moved ? static_cast<int>(Sfx::move) : -1);
  }
}

}  // namespace
}  // namespace zorv::boot
