#include "input/text_entry.h"

#include "input/host_state.h"
#include "input/text_entry_state.h"

#include <cstdio>
#include <cstdlib>

namespace zorv::input {

namespace detail {

TextEntry g_text;
std::size_t g_text_max = 0;
bool g_soft_keyboard = false;
bool g_text_start = false;
bool g_text_stop = false;
bool g_title_dirty = false;

bool typing_locked() { return g_text.active && !g_text.confirmed && !g_text.cancelled; }

std::string utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t u = text[i];
    if (u <= 0x7F) {
      out.push_back(static_cast<char>(u));
    } else if (u <= 0x7FF) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // A surrogate pair is one character outside the basic plane.
      const char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner (guest text can hold one) has no
      // UTF-8 form: U+FFFD stands in, so the text stays valid UTF-8.
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// Lenient: a lead byte announces its continuation bytes; a byte that does not
// continue the sequence ends it early with the value so far and is decoded
// again as a lead byte. Only values from 0x20 to 0xFFFF are kept (no control
// characters, nothing outside the basic plane).
std::u16string utf16(const char* text) {
  std::u16string out;
  if (!text) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    const unsigned b = *p++;
    unsigned more;
    char32_t v;
    if (b >= 0xF0) {
      more = 3;
      v = b & 0x07;
    } else if (b >= 0xE0) {
      more = 2;
      v = b & 0x0F;
    } else if (b >= 0xC0) {
      more = 1;
      v = b & 0x1F;
    } else {
      more = 0;
      v = b;
    }
    for (; more > 0 && (*p & 0xC0) == 0x80; --more) v = (v << 6) | (*p++ & 0x3F);
    if (v >= 0x20 && v <= 0xFFFF) out.push_back(static_cast<char16_t>(v));
  }
  return out;
}

void reset_text_locked() {
  g_text = TextEntry{};
  g_text_max = 0;
  g_soft_keyboard = false;
  g_text_start = g_text_stop = false;
  g_title_dirty = false;
}

}  // namespace detail

using namespace detail;

namespace {

void changed() {
  ++g_text.revision;
  g_title_dirty = true;
}

// The event rules while an entry is being typed (host input's first step for
// key, text and gamepad-button events, under g_m). True when the entry took
// the event.
bool text_event(const SDL_Event& e) {
  if (!typing_locked()) return false;
  switch (e.type) {
    case SDL_EVENT_KEY_DOWN:
      switch (e.key.scancode) {
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_KP_ENTER:
          g_text.confirmed = true;
          changed();
          break;
        case SDL_SCANCODE_ESCAPE:
          g_text.cancelled = true;
          changed();
          break;
        case SDL_SCANCODE_BACKSPACE:
          if (!g_text.text.empty()) {
            delete_last_char(g_text.text);
            changed();
          }
          break;
        default:
          break;
      }
      return true;
    case SDL_EVENT_KEY_UP:
      return true;
    case SDL_EVENT_TEXT_INPUT:
      for (char16_t u : utf16(e.text.text)) {
        if (g_text_max != 0 && g_text.text.size() >= g_text_max) break;
        g_text.text.push_back(u);
      }
      changed();
      return true;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN: {
      if (g_soft_keyboard) return true;
      const int b = e.gbutton.button;
      const int ok = g_cfg.nintendo ? SDL_GAMEPAD_BUTTON_EAST : SDL_GAMEPAD_BUTTON_SOUTH;
      const int cancel = g_cfg.nintendo ? SDL_GAMEPAD_BUTTON_SOUTH : SDL_GAMEPAD_BUTTON_EAST;
      if (b == ok || b == SDL_GAMEPAD_BUTTON_START) {
        g_text.confirmed = true;
        changed();
      } else if (b == cancel) {
        g_text.cancelled = true;
        changed();
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void begin_text(const std::u16string& initial, std::size_t max) {
  std::lock_guard lock(g_m);
  g_text_hook = &text_event;
  g_text = TextEntry{};
  g_text.active = true;
  g_text_max = max;
  g_text.text = max != 0 && initial.size() > max ? initial.substr(0, max) : initial;

  drop_held_locked();
  // The mouse is let go here; switching SDL's relative mode off is an SDL
  // window call and is left to the next update on the main thread, which
  // does it whether or not the entry is still open by then.
  if (g_captured && g_window) g_release_pending = true;
  g_captured = false;
  g_mouse_dx = g_mouse_dy = 0;
  g_prev_rx = g_prev_ry = 0;

  if (g_window) {
    g_text_start = true;
    g_text_stop = false;
    ++g_text.revision;
    return;
  }
  const char* env = std::getenv("ZORV_TEXT_INPUT");
  g_text.text = env ? utf16(env) : std::u16string(u"Hunter");
  if (max != 0 && g_text.text.size() > max) g_text.text.resize(max);
  g_text.confirmed = true;
  std::printf("input: text entry -> \"%s\"\n", utf8(g_text.text).c_str());
  std::fflush(stdout);
  ++g_text.revision;
}

void end_text() {
  std::lock_guard lock(g_m);
  if (!g_text.active) return;
  g_text.active = false;
  if (g_window) {
    g_text_stop = true;
    g_text_start = false;
  }
}

TextEntry text_state() {
  std::lock_guard lock(g_m);
  return g_text;
}

void set_soft_keyboard(bool on) {
  std::lock_guard lock(g_m);
  g_soft_keyboard = on;
  g_title_dirty = true;
}

void set_text(const std::u16string& text) {
  std::lock_guard lock(g_m);
  if (!typing_locked()) return;
  g_text.text = g_text_max != 0 && text.size() > g_text_max ? text.substr(0, g_text_max) : text;
  changed();
}

void finish_text(bool ok) {
  std::lock_guard lock(g_m);
  if (!typing_locked()) return;
  if (ok)
    g_text.confirmed = true;
  else
    g_text.cancelled = true;
  changed();
}

std::size_t text_max() {
  std::lock_guard lock(g_m);
  return g_text_max;
}

void delete_last_char(std::u16string& text) {
  if (text.empty()) return;
  const std::size_t n = text.size();
  const bool pair = n >= 2 && text[n - 1] >= 0xDC00 && text[n - 1] <= 0xDFFF && text[n - 2] >= 0xD800 &&
                    text[n - 2] <= 0xDBFF;
  text.resize(pair ? n - 2 : n - 1);
}

}  // namespace zorv::input
