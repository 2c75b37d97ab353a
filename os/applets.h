// The software keyboard (swkbd) and error viewer (erreula) libraries.
//
// The keyboard is answered by the host's text entry, which belongs to the
// input area above this one. So that the OS layer never depends on it, the
// keyboard reaches text entry only through the calls below, which host input
// installs when it registers (until then the keyboard sees an idle entry and
// its requests go nowhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/runtime.h"

namespace zorv::os {

// A copy of the one pending host text entry.
struct TextEntrySnapshot {
  bool active = false;
  bool confirmed = false;
  bool cancelled = false;
  std::u16string text;         // UTF-16 code units
  std::uint64_t revision = 0;  // changes with every change of the entry
};

struct TextEntryCalls {
  // Opens an entry with an initial text and a maximum length (0: no limit).
  void (*begin)(const std::u16string& initial, std::size_t max) = nullptr;
  // Closes the entry; its outcome stays readable.
  void (*end)() = nullptr;
  // A consistent copy of the entry.
  TextEntrySnapshot (*state)() = nullptr;
};

// Installs the text-entry calls (start-up, before the guest runs). Calls left
// null do nothing (state: an idle entry).
void set_text_entry_calls(const TextEntryCalls& calls);

// Registered by register_applets (declared in os/registration.h).

}  // namespace zorv::os
