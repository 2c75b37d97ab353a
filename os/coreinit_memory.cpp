// coreinit memory: the MEM1, MEM2 and foreground arenas, expanded and frame
// heaps, base-heap handles, allocators and the default-heap functions that the
// game calls through fixed guest words.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/guest_memory.h"
#include "os/call_layer.h"
#include "os/coreinit_memory.h"
#include "os/hle.h"
#include "os/registration.h"

namespace zorv::os {
namespace {

using ppc::Context;

// Bump allocator state for one frame heap. The free space is the gap from head up to tail: blocks
// taken from the bottom raise head, blocks taken from the top lower tail, and start <= head <=
// tail <= end holds throughout. No per-block record is kept, so memory comes back only by
// resetting a whole end.
struct FrmHeap {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t head;
  std::uint32_t tail;
};

// The two frame heaps (MEM1 and foreground); head and tail move under g_frm_m
// because several guest threads allocate.
std::map<std::uint32_t, FrmHeap> g_frm;
std::mutex g_frm_m;
// Base-heap handle changes (read-modify-write of a slot) are serialised.
std::mutex g_base_heap_m;
// Guest address of a two-word table, allocate at +0 and free at +4, that every allocator record
// set up here points to. It is filled during registration and not changed afterwards.
std::uint32_t g_allocator_funcs = 0;

std::uint64_t frame_alignment(std::int32_t align) { return heap_alignment(align); }
// Rounds v up to a multiple of a, which must be a power of two for the mask to work; 0xF4000041
// with a = 64 gives 0xF4000080. The 64-bit type keeps a value near the top of the guest address
// space from wrapping to 0.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) & ~(a - 1); }

// The heap among those whose range holds addr that has a used block starting
// exactly there (the first in handle order). A game heap created inside MEM2
// lies in the MEM2 heap's range too; asking only the first range match would
// never find its blocks.
std::shared_ptr<ExpHeap> heap_of_block(std::uint32_t addr) {
  return rt().find_heap_if([addr](const ExpHeap& h) { return h.start <= addr && addr < h.end && h.owns_block(addr); });
}

void hle_coreinit_MEMCreateExpHeapEx(Context& ctx, std::uint8_t*) {
  std::uint32_t size = ctx.gpr[4];
  std::uint32_t r = create_exp_heap(ctx.gpr[3], size);
  ZORV_TRACE_LINE("  MEMCreateExpHeapEx(%08X, %08X) -> %08X\n", r, size, r);
  ctx.gpr[3] = r;
}
void hle_coreinit_MEMDestroyExpHeap(Context& ctx, std::uint8_t*) { rt().remove_heap(ctx.gpr[3]); }
void hle_coreinit_MEMAllocFromExpHeapEx(Context& ctx, std::uint8_t*) {
  std::uint32_t size = ctx.gpr[4];
  auto align = static_cast<std::int32_t>(ctx.gpr[5]);
  auto h = rt().find_heap(ctx.gpr[3]);
  std::uint32_t r = h ? h->alloc(size, align) : 0;
  if (size >= 0x100000) ZORV_TRACE_LINE("  MEMAllocFromExpHeapEx(%08X, %08X, %d) -> %08X\n", r, size, align, r);
  ctx.gpr[3] = r;
}
void hle_coreinit_MEMFreeToExpHeap(Context& ctx, std::uint8_t*) {
  if (auto h = rt().find_heap(ctx.gpr[3])) h->free(ctx.gpr[4]);
}
// The caller passes only a block address and no heap handle, so the owning heap has to be searched
// for; an address that starts no used block gives 0.
void hle_coreinit_MEMGetSizeForMBlockExpHeap(Context& ctx, std::uint8_t*) {
  auto h = heap_of_block(ctx.gpr[3]);
  ctx.gpr[3] = h ? h->size_of(ctx.gpr[3]) : 0;
}
void hle_coreinit_MEMGetAllocatableSizeForExpHeapEx(Context& ctx, std::uint8_t*) {
  auto h = rt().find_heap(ctx.gpr[3]);
  ctx.gpr[3] = h ? h->largest_free(static_cast<std::int32_t>(ctx.gpr[4])) : 0;
}
void hle_coreinit_MEMGetTotalFreeSizeForExpHeap(Context& ctx, std::uint8_t*) {
  auto h = rt().find_heap(ctx.gpr[3]);
  ctx.gpr[3] = h ? h->total_free() : 0;
}
// The arena numbers are 0 for MEM1, 1 for MEM2 and 8 for foreground; any other number yields a
// null handle.
void hle_coreinit_MEMGetBaseHeapHandle(Context& ctx, std::uint8_t*) {
  Runtime& r = rt();
  switch (ctx.gpr[3]) {
    case 0: ctx.gpr[3] = r.mem1_heap; break;
    case 1: ctx.gpr[3] = r.mem2_heap; break;
    case 8: ctx.gpr[3] = r.fg_heap; break;
    default: ctx.gpr[3] = 0; break;
  }
}
void hle_coreinit_MEMSetBaseHeapHandle(Context& ctx, std::uint8_t*) {
  Runtime& r = rt();
  std::atomic<std::uint32_t>* slot = ctx.gpr[3] == 0 ? &r.mem1_heap : ctx.gpr[3] == 1 ? &r.mem2_heap : &r.fg_heap;
  std::lock_guard<std::mutex> g(g_base_heap_m);
  // The exchange installs the new handle and hands the previous one back to the game in r3.
  ctx.gpr[3] = slot->exchange(ctx.gpr[4]);
}
void hle_coreinit_OSGetMemBound(Context& ctx, std::uint8_t* base) {
  std::uint32_t type = ctx.gpr[3], start, size;
  if (type == 1) {
    start = 0xF4000000u;
    size = 0x02000000u;
  } else if (type == 2) {
    start = 0x10600000u;
    size = 0x3FA00000u;
  } else {
    ctx.gpr[3] = 0xFFFFFFFFu;
    return;
  }
  // Both output pointers are optional: a null or out-of-range one is skipped and the call still
  // succeeds.
  if (ctx.gpr[4] != 0 && guest_span_ok(ctx.gpr[4], 4)) ppc::store32(base, ctx.gpr[4], start);
  if (ctx.gpr[5] != 0 && guest_span_ok(ctx.gpr[5], 4)) ppc::store32(base, ctx.gpr[5], size);
  ctx.gpr[3] = 0;
  ZORV_TRACE_LINE("  OSGetMemBound(%u) -> %08X + %08X\n", type, start, size);
}

// A non-negative alignment takes the block from the bottom of the heap, a negative one from the
// top. A request that does not fit returns 0 and leaves head and tail as they were.
void hle_coreinit_MEMAllocFromFrmHeapEx(Context& ctx, std::uint8_t*) {
  std::uint32_t handle = ctx.gpr[3], size = ctx.gpr[4];
  auto align = static_cast<std::int32_t>(ctx.gpr[5]);
  std::lock_guard<std::mutex> g(g_frm_m);
  auto it = g_frm.find(handle);
  ZORV_TRACE_LINE("  MEMAllocFromFrmHeapEx(%08X, %08X, %d)%s\n", handle, size, align,
                  it == g_frm.end() ? " unknown heap" : "");
  if (it == g_frm.end()) {
    ctx.gpr[3] = 0;
    return;
  }
  FrmHeap& h = it->second;
  // Sizes are rounded up to whole words, so 5 becomes 8. In 64 bits 0xFFFFFFFF becomes 0x100000000
  // and fails the fit test below, where 32 bits would wrap it to 0 and let it succeed.
  std::uint64_t s = (std::uint64_t{size} + 3) & ~std::uint64_t{3};
  std::uint64_t a = frame_alignment(align);
  if (align >= 0) {
    std::uint64_t p = align_up(h.head, a);
    if (p + s > h.tail) {
      ctx.gpr[3] = 0;
      return;
    }
    h.head = static_cast<std::uint32_t>(p + s);
    ctx.gpr[3] = static_cast<std::uint32_t>(p);
  } else {
    // Without this test the unsigned subtraction below would wrap to a huge address that passes
    // the comparison with head.
    if (h.tail < s) {
      ctx.gpr[3] = 0;
      return;
    }
    // Rounding down keeps the block's end at or below the old tail; the slack stays unused above
    // it. With tail 0xF6000000, size 100 and a = 64, the difference 0xF5FFFF9C becomes 0xF5FFFF80.
    std::uint64_t p = (h.tail - s) & ~(a - 1);
    if (p < h.head) {
      ctx.gpr[3] = 0;
      return;
    }
    h.tail = static_cast<std::uint32_t>(p);
    ctx.gpr[3] = static_cast<std::uint32_t>(p);
  }
}
// r4 is a bit mask: 1 drops everything allocated from the bottom, 2 everything from the top, 3
// both. All blocks at that end become invalid at once.
void hle_coreinit_MEMFreeToFrmHeap(Context& ctx, std::uint8_t*) {
  std::lock_guard<std::mutex> g(g_frm_m);
  auto it = g_frm.find(ctx.gpr[3]);
  if (it == g_frm.end()) return;
  if (ctx.gpr[4] & 1) it->second.head = it->second.start;
  if (ctx.gpr[4] & 2) it->second.tail = it->second.end;
}
void hle_coreinit_MEMGetAllocatableSizeForFrmHeapEx(Context& ctx, std::uint8_t*) {
  std::lock_guard<std::mutex> g(g_frm_m);
  auto it = g_frm.find(ctx.gpr[3]);
  if (it == g_frm.end()) {
    ctx.gpr[3] = 0;
    return;
  }
  std::uint64_t a = align_up(it->second.head, frame_alignment(static_cast<std::int32_t>(ctx.gpr[4])));
  std::uint64_t tail = it->second.tail;
  // Aligning head can carry it past tail, so the comparison must come before the subtraction. An
  // untouched MEM1 heap with 64-byte alignment reports 0xF6000000 - 0xF4000040 = 0x01FFFFC0 bytes.
  ctx.gpr[3] = tail > a ? static_cast<std::uint32_t>((tail - a) & ~std::uint64_t{3}) : 0;
}

// Fills the game's 16-byte record: function table at +0, heap handle at +4, alignment at +8, zero
// at +12. allocator_alloc and allocator_free read the handle and alignment back from these
// offsets.
void hle_coreinit_MEMInitAllocatorForExpHeap(Context& ctx, std::uint8_t* base) {
  std::uint32_t rec = ctx.gpr[3];
  if (!guest_span_ok(rec, 16)) return;
  ppc::store32(base, rec + 0, g_allocator_funcs);
  ppc::store32(base, rec + 4, ctx.gpr[4]);
  ppc::store32(base, rec + 8, ctx.gpr[5]);
  ppc::store32(base, rec + 12, 0);
}
// Dispatches through the table named in the guest record, so a record whose table the game wrote
// itself works too. The registers are passed on untouched: the callee finds the record in r3 and
// the size or block in r4.
void call_allocator(Context& ctx, std::uint8_t* base, std::uint32_t slot) {
  std::uint32_t rec = ctx.gpr[3];
  if (!guest_span_ok(rec, 4)) return;
  std::uint32_t table = ppc::load32(base, rec);
  if (!guest_span_ok(table, slot + 4)) return;
  ppc::call_indirect(ctx, base, ppc::load32(base, table + slot));
}
void hle_coreinit_MEMAllocFromAllocator(Context& ctx, std::uint8_t* base) { call_allocator(ctx, base, 0); }
void hle_coreinit_MEMFreeToAllocator(Context& ctx, std::uint8_t* base) { call_allocator(ctx, base, 4); }

// Reports the same range that the foreground frame heap covers, 0xE0000000 up to 0xE2800000; the
// two must be changed together.
void write_bucket(Context& ctx, std::uint8_t* base) {
  if (ctx.gpr[3] != 0 && guest_span_ok(ctx.gpr[3], 4)) ppc::store32(base, ctx.gpr[3], 0xE0000000u);
  if (ctx.gpr[4] != 0 && guest_span_ok(ctx.gpr[4], 4)) ppc::store32(base, ctx.gpr[4], 0x02800000u);
  ctx.gpr[3] = 1;
}
void hle_coreinit_OSGetForegroundBucketFreeArea(Context& ctx, std::uint8_t* base) { write_bucket(ctx, base); }
void hle_coreinit_OSGetForegroundBucket(Context& ctx, std::uint8_t* base) { write_bucket(ctx, base); }

void allocator_alloc(Context& ctx, std::uint8_t* base) {
  std::uint32_t rec = ctx.gpr[3];
  if (!guest_span_ok(rec, 12)) {
    ctx.gpr[3] = 0;
    return;
  }
  auto h = rt().find_heap(ppc::load32(base, rec + 4));
  ctx.gpr[3] = h ? h->alloc(ctx.gpr[4], static_cast<std::int32_t>(ppc::load32(base, rec + 8))) : 0;
}
void allocator_free(Context& ctx, std::uint8_t* base) {
  std::uint32_t rec = ctx.gpr[3];
  if (!guest_span_ok(rec, 8)) return;
  if (auto h = rt().find_heap(ppc::load32(base, rec + 4))) h->free(ctx.gpr[4]);
}

// The MEM2 handle is looked up on every call, so a heap installed with MEMSetBaseHeapHandle serves
// later default allocations.
void default_alloc(Context& ctx, std::uint8_t*) {
  auto h = rt().find_heap(rt().mem2_heap);
  ctx.gpr[3] = h ? h->alloc(ctx.gpr[3], 64) : 0;
}
void default_alloc_ex(Context& ctx, std::uint8_t*) {
  auto h = rt().find_heap(rt().mem2_heap);
  ctx.gpr[3] = h ? h->alloc(ctx.gpr[3], static_cast<std::int32_t>(ctx.gpr[4])) : 0;
}
// The block's owner is searched for instead of assuming the current MEM2 heap, so blocks handed
// out before a handle change still go back to the right heap.
void default_free(Context& ctx, std::uint8_t*) {
  if (auto h = heap_of_block(ctx.gpr[3])) h->free(ctx.gpr[3]);
}

}  // namespace

std::uint32_t create_exp_heap(std::uint32_t base_addr, std::uint32_t size) {
  if (size <= 64) return 0;
  std::uint64_t end = std::uint64_t{base_addr} + size;
  if (end > 0x100000000ull) return 0;  // a heap must lie inside the address space
  Runtime& r = rt();
  // The first 64 bytes are kept out of the allocatable range because the header written below
  // lives there. The base address itself serves as the handle.
  r.add_heap(base_addr, std::make_shared<ExpHeap>(base_addr + 64, static_cast<std::uint32_t>(end)));
  std::uint8_t* base = r.memory->base;
  std::memset(base + base_addr, 0, 64);
  std::memcpy(base + base_addr, "EXPH", 4);
  return base_addr;
}

void register_coreinit_memory(Runtime& r) {
  r.mem2_heap = create_exp_heap(0x10600000u, 0x3FA00000u);
#define REG(name) ppc::register_import("coreinit." #name, hle_coreinit_##name)
  REG(MEMCreateExpHeapEx);
  REG(MEMDestroyExpHeap);
  REG(MEMAllocFromExpHeapEx);
  REG(MEMFreeToExpHeap);
  REG(MEMGetSizeForMBlockExpHeap);
  REG(MEMGetAllocatableSizeForExpHeapEx);
  REG(MEMGetTotalFreeSizeForExpHeap);
  REG(MEMGetBaseHeapHandle);
  REG(MEMSetBaseHeapHandle);
  REG(OSGetMemBound);
  REG(MEMAllocFromFrmHeapEx);
  REG(MEMFreeToFrmHeap);
  REG(MEMGetAllocatableSizeForFrmHeapEx);
  REG(MEMInitAllocatorForExpHeap);
  REG(MEMAllocFromAllocator);
  REG(MEMFreeToAllocator);
  {
    std::lock_guard<std::mutex> g(g_frm_m);
    r.mem1_heap = 0xF4000000u;
    // The fields are start, end, head, tail; head at start and tail at end make the heap empty.
    // The handle is the arena base, 0x40 below the first usable byte.
    g_frm[0xF4000000u] = FrmHeap{0xF4000040u, 0xF6000000u, 0xF4000040u, 0xF6000000u};
    r.fg_heap = 0xE0000000u;
    g_frm[0xE0000000u] = FrmHeap{0xE0000040u, 0xE2800000u, 0xE0000040u, 0xE2800000u};
  }
  std::uint8_t* base = r.memory->base;
  // The table must lie in guest memory because call_allocator loads it, and the game may too,
  // through guest addresses.
  g_allocator_funcs = r.memory->alloc_hle(8, 4);
  ppc::store32(base, g_allocator_funcs + 0, hle_function_address(allocator_alloc));
  ppc::store32(base, g_allocator_funcs + 4, hle_function_address(allocator_free));
  REG(OSGetForegroundBucketFreeArea);
  REG(OSGetForegroundBucket);
#undef REG
  ppc::store32(base, kDefaultAllocWord, hle_function_address(default_alloc));
  ppc::store32(base, kDefaultAllocExWord, hle_function_address(default_alloc_ex));
  ppc::store32(base, kDefaultFreeWord, hle_function_address(default_free));
}

}  // namespace zorv::os
