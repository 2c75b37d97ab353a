// A fixture for host-input tests with an optional window (SDL's offscreen video
// driver, set up by the test environment of this executable), starting from
// the start state of host input, text entry and the window side.
#pragma once

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>

#include "input/host_input.h"
#include "input/host_state.h"
#include "input/pointer_window.h"
#include "input/text_entry.h"
#include "input/text_entry_state.h"
#include "tests/input/sdl_events.h"

namespace zorv::test {

class InputWindow : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    input::set_window(nullptr);
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
    reset();
    // SDL's own mouse state outlives the window: back to its start.
    SDL_ShowCursor();
    SDL_SetCursor(SDL_GetDefaultCursor());
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
  }
  static void reset() {
    namespace d = input::detail;
    std::lock_guard lock(d::g_m);
    d::g_pads.clear();
    d::reset_locked();
    d::reset_text_locked();
    d::reset_window_locked();
  }
  void make_window(int w = 640, int h = 360, const char* title = "Zib-Zib") {
    window_ = SDL_CreateWindow(title, w, h, 0);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    input::set_window(window_);
  }
  std::string title() const { return SDL_GetWindowTitle(window_); }

  static void feed(const SDL_Event& e) { input::handle_event(&e); }
  static void press(SDL_Scancode sc) {
    feed(key(true, sc));
    feed(key(false, sc));
  }
  static void type(const char* utf8) {
    SDL_Event e{};
    e.type = SDL_EVENT_TEXT_INPUT;
    e.text.text = utf8;
    feed(e);
  }
  static void pad_button(SDL_GamepadButton b) { feed(gamepad_button(b)); }

  SDL_Window* window_ = nullptr;
};

}  // namespace zorv::test
