// Helpers of the Vulkan tests. The Khronos validation layer, synchronization
// validation included: arm_validation() before the presenter's instance is
// made writes a layer settings file that logs every error and warning to a
// file of this process, and validation_messages() reads what the layer
// logged. And a queue submission that fails on request.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "gfx/vk/vk_compat.h"

namespace zorv::test {

inline std::filesystem::path validation_dir() {
  return std::filesystem::temp_directory_path() / ("zorv_vkcheck_" + std::to_string(getpid()));
}

inline std::filesystem::path validation_log() { return validation_dir() / "validation.log"; }

// A queue submission that fails while failures is above 0 (counting it
// down), installed through the compatibility layer's function table.
namespace failing_submit {
inline std::atomic<int> failures{0};
inline VKAPI_ATTR VkResult VKAPI_CALL submit(VkQueue q, std::uint32_t n, VkSubmitInfo const* s, VkFence f) {
  if (failures.load() > 0) {
    failures.fetch_sub(1);
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  return vkQueueSubmit(q, n, s, f);
}

// Ends renderer r's frame with its queue submission failing once: the
// message the renderer prints is swallowed and the real submission put back.
template <class Renderer>
void end_frame(Renderer& r) {
  auto fns = gfx::vkc::detail::default_functions();
  fns.queue_submit = submit;
  gfx::vkc::detail::set_functions(fns);
  failures = 1;
  testing::internal::CaptureStderr();
  r.end_frame();
  testing::internal::GetCapturedStderr();
  gfx::vkc::detail::set_functions(gfx::vkc::detail::default_functions());
}
}  // namespace failing_submit

// Sets the environment the presenter and the layer read at instance
// creation; legacy picks ZORV_VK_LEGACY.
inline void arm_validation(bool legacy) {
  std::filesystem::create_directories(validation_dir());
  std::filesystem::path const settings = validation_dir() / "vk_layer_settings.txt";
  {
    std::ofstream f(settings);
    f << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
      << "khronos_validation.log_filename = " << validation_log().string() << "\n"
      << "khronos_validation.report_flags = error,warn\n"
      << "khronos_validation.enable_message_limit = false\n"
      << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
  }
  std::filesystem::remove(validation_log());
  setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
  setenv("ZORV_VK_VALIDATION", "1", 1);
  if (legacy)
    setenv("ZORV_VK_LEGACY", "1", 1);
  else
    unsetenv("ZORV_VK_LEGACY");
}

// What the layer logged since arm_validation (read once the instance is
// gone, so that the log is complete); the environment and the files of
// arm_validation go.
inline std::string take_validation_messages() {
  std::string log;
  {
    std::ifstream f(validation_log());
    log.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  std::filesystem::remove_all(validation_dir(), ec);
  unsetenv("VK_LAYER_SETTINGS_PATH");
  unsetenv("ZORV_VK_VALIDATION");
  unsetenv("ZORV_VK_LEGACY");
  return log;
}

}  // namespace zorv::test
