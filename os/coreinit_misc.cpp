// Screen dimming (answered with fixed values), IPC buffer pools (a ring over
// the game's own buffer) and the application switch request (no other
// application exists); their registration also sets up the alarms.
#include <algorithm>
#include <map>
#include <mutex>

#include "os/coreinit_alarm.h"
#include "os/hle.h"
#include "os/registration.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"

namespace zorv::os {

namespace {

using ppc::Context;

struct Pool {
  std::uint32_t start = 0;
  std::uint64_t end = 0;  // start + size, at most 2^32: no block passes the address space
  std::uint32_t message_size = 1;
  std::uint64_t cursor = 0;  // may pass the end after a failed request
};

std::mutex g_pool_m;
auto& g_pools = *new std::map<std::uint32_t, Pool>();

void store_out(std::uint8_t* base, std::uint32_t at, std::uint32_t v) {
  if (at != 0 && guest_span_ok(at, 4)) ppc::store32(base, at, v);
}

void hle_IM_Open(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 1; }
void hle_IM_Close(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 0; }
void hle_IM_GetParameter(Context& ctx, std::uint8_t* base) {
  store_out(base, ctx.gpr[6], 0);
  ctx.gpr[3] = 0;
}
void hle_IM_SetDeviceState(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 0; }
void hle_IMDisableDim(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 0; }
void hle_IMEnableDim(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 0; }
void hle_IMIsDimEnabled(Context& ctx, std::uint8_t* base) {
  store_out(base, ctx.gpr[3], 0);
  ctx.gpr[3] = 0;
}

void hle_IPCBufPoolCreate(Context& ctx, std::uint8_t* base) {
  const std::uint32_t buffer = ctx.gpr[3];
  const std::uint32_t size = ctx.gpr[4];
  const std::uint32_t message_size = ctx.gpr[5] <= 1 ? 1 : ctx.gpr[5];
  {
    std::lock_guard<std::mutex> g(g_pool_m);
    g_pools[buffer] = Pool{buffer, std::min<std::uint64_t>(std::uint64_t{buffer} + size, 0x100000000ull), message_size, buffer};
  }
  store_out(base, ctx.gpr[6], size / message_size);
  ctx.gpr[3] = buffer;
}

void hle_IPCBufPoolAllocate(Context& ctx, std::uint8_t*) {
  std::lock_guard<std::mutex> g(g_pool_m);
  auto it = g_pools.find(ctx.gpr[3]);
  if (it == g_pools.end()) {
    ctx.gpr[3] = 0;
    return;
  }
  Pool& p = it->second;
  // In 64 bits: a huge request must not wrap into a small step.
  std::uint64_t step = std::max<std::uint64_t>(ctx.gpr[4], p.message_size);
  step = (step + 63) & ~std::uint64_t{63};
  if (p.cursor + step > p.end) p.cursor = p.start;
  const bool fits = p.cursor + step <= p.end;
  ctx.gpr[3] = fits ? static_cast<std::uint32_t>(p.cursor) : 0;
  p.cursor += step;  // in both cases
}

void hle_IPCBufPoolFree(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 0; }
void hle_OSSendAppSwitchRequest(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 0; }

}  // namespace

void register_coreinit_misc(Runtime& r) {
  setup_alarms(r);
#define REG(name) ppc::register_import("coreinit." #name, hle_##name)
  REG(IM_Open);
  REG(IM_Close);
  REG(IM_GetParameter);
  REG(IM_SetDeviceState);
  REG(IMDisableDim);
  REG(IMEnableDim);
  REG(IMIsDimEnabled);
  REG(IPCBufPoolCreate);
  REG(IPCBufPoolAllocate);
  REG(IPCBufPoolFree);
  REG(OSSendAppSwitchRequest);
#undef REG
  register_alarm_imports();
}

}  // namespace zorv::os
