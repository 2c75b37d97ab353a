// What start-up uses of host input beside host_input.h: the registration of
// the controller libraries (which also connects the software keyboard to text
// entry), the window side and text entry.
#pragma once

#include "input/pointer_window.h"
#include "input/text_entry.h"
#include "os/registration.h"
