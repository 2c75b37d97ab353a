// Linked into the program and every test executable of an AddressSanitizer
// build. The Vulkan loader unloads the driver and its layers with the last
// instance; their static data, which still points at what they allocated,
// goes with them, and the leak check at exit then reports those blocks from
// modules it can no longer name. Held open from the start, they stay mapped
// until the process ends, as they do while an instance lives.
#include <dlfcn.h>

namespace {
const bool g_outside_libraries_kept = [] {
  const char* const libs[] = {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so",
                              "libVkLayer_MESA_device_select.so"};
  for (const char* lib : libs) dlopen(lib, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  return true;
}();
}  // namespace
