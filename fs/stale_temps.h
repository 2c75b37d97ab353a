// Named temporary files that a process left behind when it was killed while
// it replaced a file ("<name>.tmp-<pid>-<n>", made by replace_file.cpp): a
// later process removes those of a folder whose writer no longer runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace zorv::fs {

// The writing process's id when name has exactly the form of a named
// temporary file: a non-empty name, ".tmp-", the process id and a counter,
// both decimal without a sign or a leading zero. 0 for any other name.
pid_t temp_file_writer(std::string_view name);

// Removes the regular files directly inside folder whose names have that
// form and whose writer no longer runs (kill(pid, 0) fails with ESRCH).
// Nothing else is touched: not a live process's temporary file, not a
// folder, link or FIFO of that name. Returns how many were removed.
std::size_t remove_stale_temps(const std::filesystem::path& folder);

}  // namespace zorv::fs
