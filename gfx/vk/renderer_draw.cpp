// The draw path: turns the GX2 draw state and one draw into Vulkan commands.
// Not built yet: a draw records nothing.
#include <cstdarg>
#include <cstdio>

#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

void VkRenderer::draw(DrawState const&, DrawCall const&) {}

void VkRenderer::skip(std::string const& text) {
  ++skipped;
  ++skip_reasons[text];
}

void VkRenderer::tracef(char const* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  trace_text += buf;
}

}  // namespace zorv::gfx
