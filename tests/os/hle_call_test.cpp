// The hle_call tool, run as a child process the way later checks use it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace {

// status holds the tool's exit code, or -1 when the pipe can't be opened or the tool ends by a
// signal.
struct ToolRun {
  std::string out;
  int status;
};

// args reaches the shell unescaped, so each call needs its own single quotes to stay one argument.
ToolRun run_tool(const std::string& args) {
  const char* dir = std::getenv("ZORV_BINARY_DIR");
  std::string cmd = std::string(dir ? dir : ".") + "/tools/hle_call " + args + " 2>&1";
  ToolRun r{{}, -1};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Reading to end of file first keeps the tool from blocking on a full pipe while pclose waits
  // for it.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(HleCall, FrameHeapAndReport) {
  ToolRun r = run_tool(
      "'coreinit.MEMAllocFromFrmHeapEx F4000000 100 4' 'coreinit.MEMAllocFromFrmHeapEx F4000000 100 FFFFFFE0' "
      "'coreinit.OSReport @str:%d_%s FFFFFFFF @str:ab'");
  EXPECT_EQ(r.status, 0) << r.out;
  auto first = r.out.find("r3=F4000040\n");
  // Alignment FFFFFFE0 is -32, which allocates from the heap's end: F5FFFF00 + 100 = F6000000.
  auto second = r.out.find("r3=F5FFFF00\n");
  auto report = r.out.find("[OSReport] -1_ab\n");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  ASSERT_NE(report, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, report);
}

TEST(HleCall, OutputWordsExitAndMissingImports) {
  ToolRun r = run_tool("'coreinit.OSGetMemBound 2 @out @out'");
  // Each @out gets its own line, in argument order.
  EXPECT_NE(r.out.find("out=10600000\nout=3FA00000\n"), std::string::npos) << r.out;
  r = run_tool("'coreinit.exit 5'");
  EXPECT_EQ(r.status, 5);
  r = run_tool("'nn_fp.IsInitialized__Q2_2nn2fpFv'");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("recomp: import nn_fp.IsInitialized__Q2_2nn2fpFv has no HLE implementation"),
            std::string::npos);
  r = run_tool("'nn_act.GetTransferableId__Q2_2nn3actFUi 0' 'nsysnet.htonl 12345678' 'nlibcurl.curl_easy_perform 0'");
  // One search string pins the order of all three calls' results; htonl returns its input because
  // the guest is big-endian.
  EXPECT_NE(r.out.find("r3=00000000\nr4=5A4F5256\nr3=12345678\nr4=00000000\nr3=00000007\n"), std::string::npos)
      << r.out;
  r = run_tool("'coreinit.__ghs_flock_ptr'");
  EXPECT_EQ(r.status, 2);
  r = run_tool("'coreinit.memset zz'");
  // A malformed argument exits with 1, distinct from 2 for a missing import.
  EXPECT_EQ(r.status, 1);
}

}  // namespace
