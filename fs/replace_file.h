// Replacing a host file whole: the new contents go to a temporary file
// beside it, are flushed to the disk and renamed over the old file, so a
// failed write leaves the old file as it was.
#pragma once

#include <filesystem>
#include <string_view>

namespace zorv::fs {

// False when anything failed; the temporary file is then removed.
bool replace_file(const std::filesystem::path& file, std::string_view contents);

}  // namespace zorv::fs
