// Screen dimming answers, IPC buffer pools and the application switch.
#include <string>

#include "tests/os/os_env.h"

namespace zorv::test {
namespace {

using ppc::Context;

std::uint32_t r3(const char* name, std::initializer_list<std::uint32_t> args) { return call(name, args).gpr[3]; }

TEST(Dimming, FixedAnswers) {
  const std::uint32_t out = kScratch + 0x5000;
  const struct {
    const char* name;
    std::uint32_t want;
  } cases[] = {{"coreinit.IM_Open", 1},       {"coreinit.IM_Close", 0},   {"coreinit.IM_SetDeviceState", 0},
               {"coreinit.IMDisableDim", 0},  {"coreinit.IMEnableDim", 0}, {"coreinit.OSSendAppSwitchRequest", 0}};
  for (const auto& k : cases) EXPECT_EQ(r3(k.name, {7, 7, 7, 7}), k.want) << k.name;

  ppc::store32(gbase(), out, 0xFFFFFFFFu);
  EXPECT_EQ(r3("coreinit.IMIsDimEnabled", {out}), 0u);
  EXPECT_EQ(ppc::load32(gbase(), out), 0u);
  EXPECT_EQ(r3("coreinit.IMIsDimEnabled", {0}), 0u);  // writes nothing

  ppc::store32(gbase(), out, 0xFFFFFFFFu);
  EXPECT_EQ(r3("coreinit.IM_GetParameter", {1, 0, 3, out}), 0u);
  EXPECT_EQ(ppc::load32(gbase(), out), 0u);
  EXPECT_EQ(r3("coreinit.IM_GetParameter", {1, 0, 3, 0}), 0u);
}

// Creates a pool and returns the block count it reports.
std::uint32_t create_pool(std::uint32_t buffer, std::uint32_t size, std::uint32_t message_size) {
  const std::uint32_t count = kScratch + 0x5100;
  ppc::store32(gbase(), count, 0xFFFFFFFFu);
  EXPECT_EQ(r3("coreinit.IPCBufPoolCreate", {buffer, size, message_size, count}), buffer);
  return ppc::load32(gbase(), count);
}

TEST(IpcPools, RingOverTheBuffer) {
  const std::uint32_t p = kScratch + 0x10000;
  EXPECT_EQ(create_pool(p, 256, 100), 2u);
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, 10}), p);
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, 10}), p + 128);
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, 10}), p);  // starts over
  EXPECT_EQ(r3("coreinit.IPCBufPoolFree", {p, p}), 0u);
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, 0}), p + 128);

  // Creating again resets the cursor; the count may be left unwritten.
  EXPECT_EQ(r3("coreinit.IPCBufPoolCreate", {p, 256, 1, 0}), p);
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, 64}), p);
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, 65}), p + 64);
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, 64}), p + 192);  // ends exactly at the end
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, 1}), p);         // starts over
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, 256}), p);       // a whole-buffer block fits
}

TEST(IpcPools, RequestsThatDoNotFit) {
  const std::uint32_t p = kScratch + 0x11000;
  EXPECT_EQ(create_pool(p, 0x1000, 0), 0x1000u);  // message size 0 counts bytes
  EXPECT_EQ(create_pool(p, 0x1000, 1), 0x1000u);
  // Larger than the buffer, and so large that a 32-bit step would wrap to a
  // small one.
  const std::uint32_t sizes[] = {0x1001, 0x10000, 0xFFFFFFC1u, 0xFFFFFFFFu, 0x80000000u};
  for (std::uint32_t s : sizes) EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, s}), 0u) << std::hex << s;
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {p, 0x40}), p);  // the pool still works
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {kScratch + 0x12345, 0x40}), 0u);  // no such pool

  // A buffer whose end would pass the top of the address space hands out no
  // block beyond it.
  const std::uint32_t high = 0xFFFFFF00u;
  EXPECT_EQ(r3("coreinit.IPCBufPoolCreate", {high, 0x1000, 0x40, 0}), high);
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {high, 0x40}), high);
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {high, 0x80}), high + 0x40);
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {high, 0x80}), high);  // starts over
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {high, 0x101}), 0u);   // more than below 2^32
  EXPECT_EQ(r3("coreinit.IPCBufPoolAllocate", {high, 0x100}), high);
}

}  // namespace
}  // namespace zorv::test
