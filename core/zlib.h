// Decoder of zlib streams (a two-byte header, raw deflate data and a
// big-endian Adler-32 of the decoded bytes). Our own small canonical Huffman
// decoder; the executable reader inflates compressed sections with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zorv::recomp {

// Decodes one zlib stream of `size` bytes at `data` and appends the decoded
// bytes to `out`. Returns true when the whole stream decoded and its checksum
// matched. `limit` is the most bytes this call may append: a stream that
// would produce more fails as soon as it passes the limit. On failure `out`
// may hold part of the output; the caller discards it. Bytes after the
// checksum are ignored. Safe to call from several threads at once.
bool zlib_inflate(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                  std::size_t limit = std::numeric_limits<std::size_t>::max());

// The Adler-32 of `size` bytes, continuing from `adler` (1 for a fresh sum).
std::uint32_t adler32(const std::uint8_t* data, std::size_t size, std::uint32_t adler = 1);

}  // namespace zorv::recomp
