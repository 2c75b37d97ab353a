// Hands several settings to the graphics code through ZORV_ environment
// variables, which the frame pacing, the presenter and the renderer read when
// they start. A variable the user had set before the first export keeps the
// user's value for the whole run.
#pragma once

#include <string>

#include "boot/settings.h"

namespace zorv {

// Exports ZORV_FPS and ZORV_VSYNC (not when headless), then ZORV_LOOK,
// ZORV_AO, ZORV_GI, ZORV_VIGNETTE, ZORV_DOF, ZORV_RENDER_SCALE and
// ZORV_TEXTURE_PACKS. Host main thread only, before the readers start.
void settings_env(const boot::Settings& settings, bool headless);

// Sets the variable unless the user set it. The first call in the process
// records which of the exported variables were already present (an empty
// value counts as set).
void export_setting(const char* name, const std::string& value);

}  // namespace zorv
