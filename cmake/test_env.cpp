// Linked into every test executable: the test environment that tests rely
// on, set before main unless the caller already set it.
#include <cstdlib>

namespace {
const bool g_test_env = [] {
  setenv("ZORV_SOURCE_DIR", ZORV_TEST_SOURCE_DIR, 0);
  setenv("ZORV_BINARY_DIR", ZORV_TEST_BINARY_DIR, 0);
  setenv("SDL_AUDIO_DRIVER", "dummy", 0);
  return true;
}();
}  // namespace
