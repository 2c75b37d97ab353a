// nn_save: the game's save calls mapped onto the guest file-system functions
// under /vol/save (the one local account's folder, or /vol/save/common for
// slot 255); proc_ui answered as no-ops.
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/guest_memory.h"
#include "fs/overlay.h"
#include "os/call_layer.h"
#include "os/coreinit_fs.h"
#include "os/hle.h"
#include "os/registration.h"

namespace zorv::os {
namespace {

using ppc::Context;

constexpr std::uint32_t kPathBufSize = 512;

// Each thread builds its save paths in a guest buffer of its own, so that two
// threads saving at once never send a save to the other's file.
std::uint32_t path_buffer() {
  thread_local std::uint32_t t_path_buf = 0;
  if (t_path_buf == 0) t_path_buf = rt().memory->alloc_hle(kPathBufSize, 4);
  return t_path_buf;
}

const char* slot_folder(std::uint32_t slot) { return slot == 255 ? "/vol/save/common" : "/vol/save/80000001"; }

constexpr std::int32_t kNotFound = -6, kInvalid = -9;

// Depth of a relative save path below the slot's folder, with the guest
// path rules ("/" and "\" separate, "." stays, ".." goes up); -1 when it
// climbs above the folder at any point.
int depth_below_slot(const std::string& rel) {
  int depth = 0;
  std::size_t i = 0;
  while (i <= rel.size()) {
    const std::size_t j = std::min(rel.find_first_of("/\\", i), rel.size());
    const std::string_view part(rel.data() + i, j - i);
    if (part == "..") {
      if (--depth < 0) return -1;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return depth;
}

// The slot's folder, "/" unless the relative path starts with one, and the
// relative path, cut to what the 512-byte guest buffer holds.
std::string full_path(std::uint32_t slot, const std::string& rel) {
  std::string path = slot_folder(slot);
  if (!rel.empty() && rel[0] != '/') path += '/';
  path += rel;
  if (path.size() > kPathBufSize - 1) path.resize(kPathBufSize - 1);
  return path;
}

// Replaces slot and path (r5, r6) with the full path in the guest buffer,
// moves the later arguments down one register and calls the coreinit
// function. A path that climbs out of the slot's folder is refused with
// `refused` (not found for a read, invalid for a write), and so is one that
// names the folder itself where min_depth asks for something inside it.
void forward(Context& c, std::uint8_t* base, const char* name, unsigned later_args, std::int32_t refused,
             int min_depth = 0) {
  const std::uint32_t slot = c.gpr[5];
  const std::string path = full_path(slot, guest_string(base, c.gpr[6]));
  if (depth_below_slot(path.substr(std::strlen(slot_folder(slot)))) < min_depth) {
    set_fs_status(c, refused);
    return;
  }
  const std::uint32_t buf = path_buffer();
  std::memcpy(base + buf, path.c_str(), path.size() + 1);
  base[buf + kPathBufSize - 1] = 0;
  c.gpr[5] = buf;
  for (unsigned i = 0; i < later_args; ++i) c.gpr[6 + i] = c.gpr[7 + i];
  ppc::GuestFunction fn = ppc::resolve_import(name);
  if (!fn) ppc::unimplemented_import(name);
  fn(c, base);
}

void hle_nn_save_SAVEInit(Context& c, std::uint8_t*) { c.gpr[3] = 0; }
void hle_nn_save_SAVEShutdown(Context&, std::uint8_t*) {}
void hle_nn_save_SAVEInitSaveDir(Context& c, std::uint8_t*) {
  if (const fs::OverlayFs* vfs = rt().fs) {
    if (auto host = vfs->resolve_for_write(std::string(slot_folder(c.gpr[3])) + "/.")) {
      std::error_code ec;
      std::filesystem::create_directories(*host, ec);
    }
  }
  c.gpr[3] = 0;
}
// SAVEOpenFile(client, block, slot, path, mode, handle out, mask)
void hle_nn_save_SAVEOpenFile(Context& c, std::uint8_t* base) {
  const bool writing = guest_string(base, c.gpr[7]).find_first_of("wa+") != std::string::npos;
  forward(c, base, "coreinit.FSOpenFile", 3, writing ? kInvalid : kNotFound);
}
// SAVEGetStat(client, block, slot, path, stat out, mask)
void hle_nn_save_SAVEGetStat(Context& c, std::uint8_t* base) { forward(c, base, "coreinit.FSGetStat", 2, kNotFound); }
// SAVEMakeDir(client, block, slot, path, mask)
void hle_nn_save_SAVEMakeDir(Context& c, std::uint8_t* base) { forward(c, base, "coreinit.FSMakeDir", 1, kInvalid); }
// SAVERemove(client, block, slot, path, mask): never the slot's folder itself.
void hle_nn_save_SAVERemove(Context& c, std::uint8_t* base) {
  forward(c, base, "coreinit.FSRemove", 1, kInvalid, 1);
}
void hle_nn_save_SAVEGetFreeSpaceSize(Context& c, std::uint8_t* base) {
  if (c.gpr[6] != 0 && guest_span_ok(c.gpr[6], 8)) ppc::store64(base, c.gpr[6], 0x0000000004000000ull);
  c.gpr[3] = 0;
}
void hle_nn_save_SAVEFlushQuota(Context& c, std::uint8_t*) { c.gpr[3] = 0; }

void hle_proc_ui_ProcUIInit(Context&, std::uint8_t*) {}
void hle_proc_ui_ProcUIShutdown(Context&, std::uint8_t*) {}
void hle_proc_ui_ProcUIRegisterCallback(Context&, std::uint8_t*) {}
void hle_proc_ui_ProcUISetMEM1Storage(Context&, std::uint8_t*) {}
void hle_proc_ui_ProcUISetBucketStorage(Context&, std::uint8_t*) {}
void hle_proc_ui_ProcUIDrawDoneRelease(Context&, std::uint8_t*) {}
void hle_proc_ui_ProcUIProcessMessages(Context& c, std::uint8_t*) { c.gpr[3] = 0; }

}  // namespace

void register_nn_save(Runtime&) {
  path_buffer();  // the registering thread's buffer, taken up front as before any save
#define REG(lib, name) ppc::register_import(#lib "." #name, hle_##lib##_##name)
  REG(nn_save, SAVEInit);
  REG(nn_save, SAVEShutdown);
  REG(nn_save, SAVEInitSaveDir);
  REG(nn_save, SAVEOpenFile);
  REG(nn_save, SAVEGetStat);
  REG(nn_save, SAVEMakeDir);
  REG(nn_save, SAVERemove);
  REG(nn_save, SAVEGetFreeSpaceSize);
  REG(nn_save, SAVEFlushQuota);
  REG(proc_ui, ProcUIInit);
  REG(proc_ui, ProcUIShutdown);
  REG(proc_ui, ProcUIRegisterCallback);
  REG(proc_ui, ProcUISetMEM1Storage);
  REG(proc_ui, ProcUISetBucketStorage);
  REG(proc_ui, ProcUIDrawDoneRelease);
  REG(proc_ui, ProcUIProcessMessages);
#undef REG
}

}  // namespace zorv::os
