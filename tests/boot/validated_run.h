// Runs tests of this program again in a child process with the Vulkan
// validation layer on (synchronization checks too) and checks that they
// pass without a single validation message.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace zorv::boot::testing {

// legacy selects the render-pass path of the device; the child's output is
// returned for further checks.
inline std::string expect_clean_run(const std::string& filter, bool legacy) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = std::string("env ") + (legacy ? "ZORV_VK_LEGACY=1" : "-u ZORV_VK_LEGACY") +
                          " ZORV_VK_VALIDATION=1 VK_LOADER_DEBUG=layer"
                          " VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT '" +
                          exe + "' '--gtest_filter=" + filter + "' 2>&1";
  FILE* child = popen(cmd.c_str(), "r");
  EXPECT_NE(child, nullptr);
  if (!child) return {};
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, child)) > 0) output.append(buf, n);
  const int status = pclose(child);
  EXPECT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
  EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
  for (const char* bad : {"Validation", "VUID-", "UNASSIGNED-", "SYNC-HAZARD"}) {
    EXPECT_EQ(output.find(bad), std::string::npos) << bad << " in:\n" << output;
  }
  EXPECT_NE(output.find("Insert instance layer \"VK_LAYER_KHRONOS_validation\""), std::string::npos);
  return output;
}

}  // namespace zorv::boot::testing
