// Linked into every test executable: the test environment that tests rely
// on, set before main unless the caller already set it.
#include <cstdlib>
#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#endif

namespace {
const bool g_test_env = [] {
  setenv("ZORV_SOURCE_DIR", ZORV_TEST_SOURCE_DIR, 0);
  setenv("ZORV_BINARY_DIR", ZORV_TEST_BINARY_DIR, 0);
  setenv("SDL_AUDIO_DRIVER", "dummy", 0);
  return true;
}();

#if defined(__SANITIZE_ADDRESS__)
// The Vulkan loader unloads the driver and its layers with the last
// instance. Their static data, which still points at what they allocated,
// goes with them, and the leak check at exit then reports those blocks from
// modules it can no longer name. Held open here, they stay mapped until the
// process ends, as in a program whose instance lives as long as it does.
const bool g_outside_libraries_kept = [] {
  const char* const libs[] = {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so",
                              "libVkLayer_MESA_device_select.so"};
  for (const char* lib : libs) dlopen(lib, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  return true;
}();
#endif
}  // namespace
