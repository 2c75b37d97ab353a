// Text entry: the one pending keyboard entry that the game's software
// keyboard asks for, typed on the physical keyboard (SDL text input), on the
// launcher's on-screen keyboard, or, without a window, answered at once with a
// fixed text (ZORV_TEXT_INPUT, else a built-in word).
//
// The game side runs on guest threads, the launcher and the event rules on
// the main thread; every operation holds the host input mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorv::input {

struct TextEntry {
  bool active = false;     // an entry is open
  bool confirmed = false;  // the typist accepted the text
  bool cancelled = false;  // the typist cancelled
  std::u16string text;     // the text so far, UTF-16 code units
  std::uint64_t revision = 0;  // incremented on every change of the entry
};

// Opens a new entry with an initial text cut to max units (0: no limit).
void begin_text(const std::u16string& initial, std::size_t max);
// Closes the entry; its outcome and text stay readable.
void end_text();
// A copy of the entry, consistent in itself.
TextEntry text_state();
// The launcher reports whether its on-screen keyboard serves the entry.
void set_soft_keyboard(bool on);
// The on-screen keyboard's new text (only while typing).
void set_text(const std::u16string& text);
// The on-screen keyboard's OK (true) or cancel (false), only while typing.
void finish_text(bool ok);
// The maximum length of the entry in UTF-16 units, 0 for none.
std::size_t text_max();

// Removes the last character of a UTF-16 text: a whole surrogate pair, else
// one unit. Nothing for an empty text. Backspace on the host keyboard and
// the on-screen keyboard's delete both use it.
void delete_last_char(std::u16string& text);

}  // namespace zorv::input
