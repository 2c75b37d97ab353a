/*
 * Prepares guest memory and the OS function tables for tests, in two independent steps.
 */
#include "tests/support/guest_os.h"

#include "core/guest_areas.h"
#include "os/registration.h"

namespace zorv::support {

bool commit_fixed_areas(core::GuestMemory& memory) {
  for (const core::GuestArea& a : core::kFixedAreas) {
    // Stops at the first area that fails; the areas before it stay committed, as nothing is rolled
    // back here.
    if (!memory.commit(a.start, a.size)) return false;
  }
  return true;
}

void register_os(os::Runtime& r) {
  os::register_coreinit_base(r);
  os::register_coreinit_memory(r);
  os::register_coreinit_sync(r);
  os::register_coreinit_time(r);
  os::register_nn_act(r);
  os::register_coreinit_fs(r);
  os::register_nn_save(r);
  os::register_coreinit_config(r);
  os::register_coreinit_thread(r);
  os::register_coreinit_dynload(r);
  os::register_applets(r);
  os::register_offline(r);
  os::register_coreinit_misc(r);
  os::register_h264(r);
}

}  // namespace zorv::support
