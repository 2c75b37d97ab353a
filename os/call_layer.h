// The call-layer services the OS emulation uses.
#pragma once

#include "ppc/call_layer.h"
