// The SHA-1 of the executable the translated code was made from, as 40
// lower-case hexadecimal digits: the dump check accepts only that executable.
#pragma once

namespace zorv::recomp {
extern const char kExpectedRpxSha1[];
}
