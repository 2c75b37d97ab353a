// printf into a string of whatever length the text has, for messages and
// reports that are never cut.
#pragma once

#include <string>

namespace zorv::gfx {

std::string text_printf(char const* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zorv::gfx
