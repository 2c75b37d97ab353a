// The game's file-system calls over the guest volumes, and the save-read log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ppc/context.h"

namespace zorv::os {

// Answers a file-system call with status: r3 and the value FSGetLastError
// gives from now on.
void set_fs_status(ppc::Context& c, std::int32_t status);

// One read of a save file by the game.
struct SaveRead {
  std::uint32_t guest_address;  // where the bytes were copied to
  std::uint64_t offset;         // file offset of the first byte
  std::uint32_t length;         // bytes read
};

// The last reads (at most 64, oldest first) of the save file with this name
// (the last component of its guest path); empty when there were none.
std::vector<SaveRead> save_reads(const std::string& name);

// How many reads of the save file with this name were recorded since the
// start; unlike the list above it never stops growing, so a change in it
// always means the game read the file again.
std::uint64_t save_read_count(const std::string& name);

}  // namespace zorv::os
