// State of text entry shared with the window and title code of host input
// and with tests. Guarded by detail::g_m.
#pragma once

#include "input/text_entry.h"

#include <cstddef>
#include <string>

namespace zorv::input::detail {

extern TextEntry g_text;
extern std::size_t g_text_max;   // 0: no limit
extern bool g_soft_keyboard;     // the launcher's on-screen keyboard serves the entry
extern bool g_text_start;        // the next update starts SDL text input
extern bool g_text_stop;         // the next update stops SDL text input
extern bool g_title_dirty;       // the next update rebuilds the window title

// True while the entry is open and neither confirmed nor cancelled.
bool typing_locked();
// UTF-8 of UTF-16 text, always valid: a surrogate pair becomes one
// four-byte character, a lone surrogate U+FFFD.
std::string utf8(const std::u16string& text);
// UTF-16 of UTF-8 text, leniently: see the definition.
std::u16string utf16(const char* text);
// Returns text entry to its start (tests).
void reset_text_locked();

}  // namespace zorv::input::detail
