// A guest OS for tests and tools: the fixed guest areas committed and the
// OS libraries registered as start-up does (without the controller, GX2 and
// audio libraries, which need their own set-up).
#pragma once

#include "core/guest_memory.h"
#include "os/runtime.h"

namespace zorv::support {

// Commits the fixed areas; false when one cannot be committed.
bool commit_fixed_areas(core::GuestMemory& memory);

// Registers the OS libraries in start-up's order (the file system functions
// use whatever the runtime's fs points to when they are called).
void register_os(os::Runtime& runtime);

}  // namespace zorv::support
