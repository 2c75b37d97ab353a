// Display lists: recording of GX2 calls per thread, the filed lists shared
// read-only with a pool of spare command storage, and replay on fresh guest
// contexts under the GX2 state lock.
#include <cstdio>
#include <map>
#include <set>

#include "gfx/gx2_internal.h"
#include "ppc/guest.h"

namespace zorv::gfx::detail {

namespace {

struct Cmd {
  ppc::GuestFunction handler;
  u32 gpr[8];     // r3 .. r10
  double fpr[8];  // f1 .. f8
  u32 stack[8];   // guest words at r1 + 8 .. r1 + 36
};

using CmdList = std::vector<Cmd>;
using SharedList = std::shared_ptr<CmdList const>;

struct Recording {
  u32 address = 0;
  u32 size = 0;
  CmdList cmds;
};

thread_local std::unique_ptr<Recording> t_rec;

std::mutex g_dl_m;  // guards g_lists and g_spare_cmds; taken after the state lock, never before
// The pool is built before the lists so that it outlives them: the last
// lists freed at exit still return their storage to it.
std::vector<CmdList> g_spare_cmds;
std::map<u32, SharedList> g_lists;
constexpr std::size_t kMaxSpare = 16;

// Nesting of replays on this thread; past kMaxDepth the whole replay stops.
constexpr int kMaxDepth = 32;
thread_local int t_depth = 0;
thread_local bool t_too_deep = false;
// Lists already reported as nested too deeply, by address; a list filed anew
// at an address may be reported again. Guarded by g_dl_m.
std::set<u32> g_deep_reported;

// Returns the storage of a list whose last reference went to the pool.
struct ReturnToPool {
  void operator()(CmdList const* list) const {
    CmdList storage = std::move(*const_cast<CmdList*>(list));
    delete list;
    storage.clear();
    std::unique_lock lock(g_dl_m);
    if (g_spare_cmds.size() < kMaxSpare) {
      g_spare_cmds.push_back(std::move(storage));
      return;
    }
    lock.unlock();  // storage is freed outside the lock
  }
};

SharedList share_cmds(CmdList&& cmds) { return SharedList(new CmdList(std::move(cmds)), ReturnToPool{}); }

}  // namespace

std::size_t spare_cmd_lists() {
  std::lock_guard lock(g_dl_m);
  return g_spare_cmds.size();
}

std::size_t open_list_capacity() { return t_rec ? t_rec->cmds.capacity() : 0; }

bool record_call(ppc::GuestFunction handler, ppc::Context& ctx, u8* base) {
  Recording* rec = t_rec.get();
  if (rec == nullptr) return false;
  Cmd cmd;
  cmd.handler = handler;
  for (int i = 0; i < 8; ++i) {
    cmd.gpr[i] = ctx.gpr[3 + i];
    cmd.fpr[i] = ctx.fpr[1 + i].ps0;
    cmd.stack[i] = ppc::load32(base, ctx.gpr[1] + 8 + 4 * static_cast<u32>(i));
  }
  rec->cmds.push_back(cmd);
  return true;
}

void hle_gx2_GX2BeginDisplayListEx(ppc::Context& c, u8*) {
  auto rec = std::make_unique<Recording>();
  rec->address = c.gpr[3];
  rec->size = c.gpr[4];
  {
    std::lock_guard lock(g_dl_m);
    if (!g_spare_cmds.empty()) {
      rec->cmds = std::move(g_spare_cmds.back());
      g_spare_cmds.pop_back();
    }
  }
  t_rec = std::move(rec);  // an open recording is dropped with its commands
}

void hle_gx2_GX2EndDisplayList(ppc::Context& c, u8*) {
  if (!t_rec) {
    c.gpr[3] = 0;
    return;
  }
  std::unique_ptr<Recording> rec = std::move(t_rec);
  u32 n = static_cast<u32>(rec->cmds.size());
  u32 reported = std::min(std::max(16u * n, 32u), rec->size);
  if (rec->cmds.size() > 0x0FFFFFFFu) reported = rec->size;  // 16 * n would wrap
  SharedList list = share_cmds(std::move(rec->cmds));
  SharedList replaced;
  {
    std::lock_guard lock(g_dl_m);
    g_deep_reported.erase(rec->address);
    SharedList& slot = g_lists[rec->address];
    replaced = std::move(slot);
    slot = std::move(list);
  }
  replaced.reset();  // its deleter takes g_dl_m
  c.gpr[3] = reported;
}

void hle_gx2_GX2DirectCallDisplayList(ppc::Context& c, u8* base) {
  SharedList list;
  {
    std::lock_guard lock(g_dl_m);
    auto it = g_lists.find(c.gpr[3]);
    if (it == g_lists.end()) return;
    list = it->second;
  }
  if (t_too_deep) return;
  if (t_depth >= kMaxDepth) {
    bool first;
    {
      std::lock_guard dl(g_dl_m);
      first = g_deep_reported.insert(c.gpr[3]).second;
    }
    // Once per list: a game that replays it every frame would flood the log.
    if (first) std::fprintf(stderr, "gx2: display list %08X nested too deeply\n", c.gpr[3]);
    t_too_deep = true;
    return;
  }
  StateLock lock;
  struct Depth {
    Depth() { ++t_depth; }
    ~Depth() {
      if (--t_depth == 0) t_too_deep = false;
    }
  } depth;
  u32 sp = (c.gpr[1] - 256u) & ~15u;
  for (Cmd const& cmd : *list) {
    if (t_too_deep) break;
    ppc::Context fresh{};
    fresh.gpr[1] = sp;
    for (int i = 0; i < 8; ++i) {
      fresh.gpr[3 + i] = cmd.gpr[i];
      fresh.fpr[1 + i].ps0 = cmd.fpr[i];
      ppc::store32(base, sp + 8 + 4 * static_cast<u32>(i), cmd.stack[i]);
    }
    cmd.handler(fresh, base);
    g_replayed.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace zorv::gfx::detail
