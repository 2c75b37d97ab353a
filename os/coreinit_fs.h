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

}  // namespace zorv::os
