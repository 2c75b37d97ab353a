// Display lists: recording, filing, replay on other threads, replacement
// during a replay, storage reuse and nesting.
#include <atomic>
#include <thread>

#include "tests/gfx/gx2_env_test.h"

namespace zorv::test {
namespace {

using gfx::detail::g_frame_draws;
using gfx::detail::g_replayed;

constexpr std::uint32_t kList = 0x7E000000u;  // list addresses are keys only; the buffer is never written

std::uint32_t begin_list(std::uint32_t at, std::uint32_t size = 0x1000) {
  return call("gx2.GX2BeginDisplayListEx", {at, size, 0}).gpr[3];
}
std::uint32_t end_list() { return call("gx2.GX2EndDisplayList", {}).gpr[3]; }
void call_list(std::uint32_t at) { call("gx2.GX2DirectCallDisplayList", {at, 0}); }

TEST(Gx2DisplayList, RecordsInsteadOfRunning) {
  MockRenderer* mock = gx2_env();
  call_f("gx2.GX2SetViewport", {}, {0, 0, 100, 100, 0, 1});
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  ASSERT_EQ(mock->draws.size(), 1u);
  begin_list(kList);
  call_f("gx2.GX2SetViewport", {}, {0, 0, 640, 360, 0, 1});
  ppc::Context c = call("gx2.GX2DrawEx", {4, 6, 0, 2});
  EXPECT_EQ(c.gpr[3], 4u);  // r3 is left as it was
  // A call that is not recordable runs at once while recording.
  call("gx2.GX2InitSampler", {kGx2Data, 2, 1});
  EXPECT_EQ(get32(kGx2Data), 0x0001C092u);
  EXPECT_EQ(mock->draws.size(), 1u);
  EXPECT_EQ(g_frame_draws.size(), 1u);
  EXPECT_EQ(end_list(), 32u);
  // The state is as before the list until it is called.
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  ASSERT_EQ(mock->draws.size(), 2u);
  EXPECT_EQ(mock->draws[1].state.viewport[2], 100.0f);
  std::uint64_t replayed = g_replayed;
  call_list(kList);
  ASSERT_EQ(mock->draws.size(), 3u);
  EXPECT_EQ(mock->draws[2].state.viewport[2], 640.0f);
  EXPECT_EQ(mock->draws[2].call.count, 6u);
  EXPECT_EQ(mock->draws[2].call.instances, 2u);
  EXPECT_EQ(g_frame_draws.size(), 3u);
  EXPECT_EQ(g_replayed, replayed + 2);
  EXPECT_FALSE(gfx::detail::t_state_locked);
  // Lists at other addresses, and calls without a list, do nothing.
  call_list(kList + 4);
  EXPECT_EQ(mock->draws.size(), 3u);
  EXPECT_EQ(end_list(), 0u);
}

TEST(Gx2DisplayList, ReportedSizes) {
  gx2_env();
  struct Case {
    std::uint32_t commands, buffer, expect;
  } cases[] = {{0, 0x1000, 32}, {1, 0x1000, 32}, {2, 0x1000, 32}, {3, 0x1000, 48},
               {100, 1024, 1024}, {0, 16, 16}, {5, 16, 16}, {0, 20, 20}};
  for (Case const& k : cases) {
    begin_list(kList + 0x100, k.buffer);
    for (std::uint32_t i = 0; i < k.commands; ++i) call("gx2.GX2SetScissor", {i, 0, 1, 1});
    EXPECT_EQ(end_list(), k.expect) << k.commands << " in " << k.buffer;
  }
  // An empty list changes nothing when called.
  MockRenderer* mock = gx2_env();
  begin_list(kList + 0x200);
  end_list();
  std::uint64_t replayed = g_replayed;
  call_list(kList + 0x200);
  EXPECT_EQ(g_replayed, replayed);
  EXPECT_TRUE(mock->calls.empty());
}

TEST(Gx2DisplayList, StackArgumentsAndDiscardedRecording) {
  MockRenderer* mock = gx2_env();
  ppc::Context c = fresh_context();
  for (std::uint32_t i = 0; i < 5; ++i) put32(c.gpr[1] + 8 + 4 * i, 1 + i);
  begin_list(kList + 0x300);
  call("gx2.GX2SetScissor", {9, 9, 9, 9});
  // A second begin drops the first recording.
  begin_list(kList + 0x400);
  call("gx2.GX2SetDepthStencilControl", {1, 0, 2, 1, 1, 3, 4, 5}, c);
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  for (std::uint32_t i = 0; i < 5; ++i) put32(c.gpr[1] + 8 + 4 * i, 0);  // the list holds its own copy
  EXPECT_EQ(end_list(), 32u);
  call_list(kList + 0x300);
  EXPECT_TRUE(mock->draws.empty());
  call_list(kList + 0x400);
  ASSERT_EQ(mock->draws.size(), 1u);
  gfx::DrawState const& s = mock->draws[0].state;
  EXPECT_FALSE(s.scissor_set && s.scissor[0] == 9);
  EXPECT_EQ(s.front.func, 3u);
  EXPECT_EQ(s.front.zpass, 4u);
  EXPECT_EQ(s.front.zfail, 5u);
  EXPECT_EQ(s.front.fail, 1u);
  EXPECT_EQ(s.back.func, 2u);
  EXPECT_EQ(s.back.zpass, 3u);
  EXPECT_EQ(s.back.zfail, 4u);
  EXPECT_EQ(s.back.fail, 5u);
  EXPECT_EQ(s.depth_func, 2u);
}

TEST(Gx2DisplayList, ReplayOnAnotherThread) {
  MockRenderer* mock = gx2_env();
  begin_list(kList + 0x500);
  call("gx2.GX2SetVertexShader", {kGx2Data});
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  end_list();
  std::thread t([] {
    call_list(kList + 0x500);
    call_list(kList + 0x500);
  });
  t.join();
  ASSERT_EQ(mock->draws.size(), 2u);
  EXPECT_EQ(mock->draws[1].state.vs, kGx2Data);
}

TEST(Gx2DisplayList, ReplacementDuringAReplay) {
  MockRenderer* mock = gx2_env();
  const std::uint32_t at = kList + 0x600;
  begin_list(at);
  for (std::uint32_t i = 0; i < 3; ++i) call("gx2.GX2DrawEx", {4, 10 + i, 0, 1});
  end_list();
  bool replaced = false;
  mock->on_draw = [&] {
    if (replaced) return;
    replaced = true;
    // Another thread files a new list under the same address while this
    // replay holds the state lock.
    std::thread other([at] {
      begin_list(at);
      call("gx2.GX2DrawEx", {4, 99, 0, 1});
      end_list();
    });
    other.join();
  };
  call_list(at);
  mock->on_draw = nullptr;
  ASSERT_EQ(mock->draws.size(), 3u);  // the running replay finished with the first list
  EXPECT_EQ(mock->draws[2].call.count, 12u);
  call_list(at);
  ASSERT_EQ(mock->draws.size(), 4u);
  EXPECT_EQ(mock->draws[3].call.count, 99u);
}

TEST(Gx2DisplayList, StorageIsReused) {
  gx2_env();
  const std::uint32_t at = kList + 0x700;
  // Drain the pool so that the next filed-and-replaced list is the one we see.
  while (gfx::detail::spare_cmd_lists() > 0) {
    begin_list(kList + 0x10000);
    begin_list(kList + 0x10000);  // dropped recordings free their storage
    call("gx2.GX2EndDisplayList", {});
  }
  begin_list(at);
  for (int i = 0; i < 200; ++i) call("gx2.GX2SetScissor", {0, 0, 1, 1});
  end_list();
  EXPECT_EQ(gfx::detail::spare_cmd_lists(), 0u);
  begin_list(at);
  end_list();  // replaces the 200-command list: its storage goes to the pool
  EXPECT_EQ(gfx::detail::spare_cmd_lists(), 1u);
  begin_list(kList + 0x800);
  EXPECT_GE(gfx::detail::open_list_capacity(), 200u);
  EXPECT_EQ(gfx::detail::spare_cmd_lists(), 0u);
  end_list();
  // Steady re-recording of one list moves one vector between the list and
  // the pool: nothing accumulates.
  for (int i = 0; i < 50; ++i) {
    begin_list(at);
    call("gx2.GX2SetScissor", {0, 0, 1, 1});
    end_list();
  }
  EXPECT_EQ(gfx::detail::spare_cmd_lists(), 1u);
}

TEST(Gx2DisplayList, NestedListsAndTheDepthLimit) {
  MockRenderer* mock = gx2_env();
  const std::uint32_t inner = kList + 0x900, outer = kList + 0xA00;
  begin_list(inner);
  call("gx2.GX2SetPixelShader", {kGx2Data + 0x100});
  call("gx2.GX2DrawEx", {4, 1, 0, 1});
  call("gx2.GX2Invalidate", {1, 2, 3});
  end_list();
  begin_list(outer);
  call("gx2.GX2SetVertexShader", {kGx2Data + 0x300});
  call_list(inner);  // recorded as one command
  end_list();
  // The inner list is replaced before the outer list runs: the nested call
  // runs what is filed at that moment.
  begin_list(inner);
  call("gx2.GX2SetPixelShader", {kGx2Data + 0x200});
  call("gx2.GX2DrawEx", {4, 2, 0, 1});
  call("gx2.GX2SetContextState", {0});
  end_list();
  std::uint64_t replayed = g_replayed;
  call_list(outer);
  EXPECT_EQ(g_replayed, replayed + 5);  // two outer commands and three inner
  ASSERT_EQ(mock->draws.size(), 1u);
  EXPECT_EQ(mock->draws[0].state.vs, kGx2Data + 0x300);
  EXPECT_EQ(mock->draws[0].state.ps, kGx2Data + 0x200);

  // A list that calls itself stops after 32 levels, with one line on
  // standard error for that list however often it is replayed.
  const std::uint32_t self = kList + 0xB00;
  auto file_self = [&] {
    begin_list(self);
    call("gx2.GX2DrawEx", {4, 3, 0, 1});
    call_list(self);
    call_list(self);
    end_list();
  };
  file_self();
  const std::string line = "gx2: display list 7E000B00 nested too deeply\n";
  auto replay = [&] {
    mock->draws.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call_list(self);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(replay(), line);
  EXPECT_EQ(mock->draws.size(), 32u);
  EXPECT_FALSE(gfx::detail::t_state_locked);
  // The limit holds per replay: the next call runs again, without a line.
  EXPECT_EQ(replay(), "");
  EXPECT_EQ(mock->draws.size(), 32u);
  // A new list filed at that address is a list of its own.
  file_self();
  EXPECT_EQ(replay(), line);
}

TEST(Gx2DisplayList, ReplaysOnTwoThreadsWhileAThirdFilesLists) {
  MockRenderer* mock = gx2_env();
  mock->record_state = false;
  const std::uint32_t at = kList + 0xC00;
  begin_list(at);
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  end_list();
  std::atomic<bool> stop{false};
  std::thread filer([&] {
    for (int i = 0; i < 500; ++i) {
      begin_list(at);
      call("gx2.GX2SetScissor", {0, 0, 1, 1});
      call("gx2.GX2DrawEx", {4, 3, 0, 1});
      end_list();
    }
    stop = true;
  });
  auto replayer = [&] {
    for (int i = 0; i < 500; ++i) call_list(at);
  };
  std::thread a(replayer), b(replayer);
  a.join();
  b.join();
  filer.join();
  EXPECT_EQ(mock->draw_count, 1000u);
}

}  // namespace
}  // namespace zorv::test
