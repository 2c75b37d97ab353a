#include "ppc/call_layer.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorv::ppc {

std::atomic<ImportTraceHook> import_trace_hook{nullptr};
constinit thread_local std::uint32_t t_indirect_target = 0;

namespace {

// ---- the registry: import names, and the writers of the fake-address map ----

struct FakeTable;

struct Registry {
  std::mutex lock;  // guards by_name and every change of the fake-address map
  std::unordered_map<std::string, GuestFunction> by_name;
  std::vector<FakeTable*> retired;  // replaced fake-address tables, kept alive
};

// Built on first use and never destroyed: threads that outlive main may still
// resolve names or register addresses while static destructors run.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// ---- fake-address map -------------------------------------------------------
//
// Host functions handed out under fake guest addresses are called through
// function pointers on hot paths (the default-heap functions on every
// allocation), so lookups take no lock. The map is an open-addressing hash
// table: writers insert under the registry lock, publishing each new key with a
// release store after its function; readers probe with acquire loads. A full
// table is replaced by one of twice the size, published atomically; the old one
// stays alive because a reader may still be probing it (the tables together
// hold at most twice the entries of the last one).

struct FakeSlot {
  std::atomic<std::uint64_t> key{0};  // 0 = empty, else kUsed | address
  std::atomic<GuestFunction> fn{nullptr};
};

constexpr std::uint64_t kUsed = std::uint64_t{1} << 32;

struct FakeTable {
  unsigned bits;      // capacity = 1 << bits
  std::size_t used;   // written only under the registry lock
  FakeSlot* slots;
};

std::atomic<FakeTable*> g_fake{nullptr};

std::size_t fake_hash(std::uint32_t address, unsigned bits) {
  return static_cast<std::size_t>((std::uint64_t{address} * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

FakeTable* new_fake_table(unsigned bits) {
  auto* t = new FakeTable;
  t->bits = bits;
  t->used = 0;
  t->slots = new FakeSlot[std::size_t{1} << bits];
  return t;
}

// Under the registry lock. Inserts or replaces; the table has room.
void fake_put(FakeTable& t, std::uint32_t address, GuestFunction fn) {
  const std::uint64_t want = kUsed | address;
  const std::size_t mask = (std::size_t{1} << t.bits) - 1;
  for (std::size_t i = fake_hash(address, t.bits);; i = (i + 1) & mask) {
    FakeSlot& s = t.slots[i];
    std::uint64_t k = s.key.load(std::memory_order_relaxed);
    if (k == want) {
      s.fn.store(fn, std::memory_order_release);
      return;
    }
    if (k == 0) {
      s.fn.store(fn, std::memory_order_relaxed);
      s.key.store(want, std::memory_order_release);
      ++t.used;
      return;
    }
  }
}

// ---- direct table -----------------------------------------------------------

struct Direct {
  std::uint32_t lo = 0;
  std::uint64_t words = 0;       // (hi - lo) / 4, at most 2^30
  GuestFunction* fns = nullptr;  // one per guest word of [lo, hi)
};

Direct build_direct() {
  Direct d;
  if (kFunctionCount == 0) return d;
  const std::uint32_t lo = kFunctionTable[0].address & ~3u;
  const std::uint64_t hi = std::uint64_t{kFunctionTable[kFunctionCount - 1].address} + 4;
  if (hi <= lo) return d;
  const std::uint64_t words = (hi - lo) / 4;
  // calloc: the untouched parts of the table cost no memory. Never freed; the
  // process releases it.
  auto* fns = static_cast<GuestFunction*>(std::calloc(words, sizeof(GuestFunction)));
  if (fns == nullptr) return d;  // lookups fall back to a search of the table
  for (std::uint64_t i = 0; i < kFunctionCount; ++i) {
    const FunctionEntry& e = kFunctionTable[i];
    if ((e.address & 3u) != 0 || e.address < lo || e.address >= hi) continue;
    fns[(e.address - lo) / 4] = e.fn;
  }
  d.lo = lo;
  d.words = words;
  d.fns = fns;
  return d;
}

// The direct table in use: an empty one until the first indirect call builds
// the real one, so that the common path needs no initialisation check.
const Direct kNoDirect;
std::atomic<const Direct*> g_direct{&kNoDirect};

const Direct& direct() {
  static const Direct d = build_direct();
  return d;
}

GuestFunction find_function_slow(std::uint32_t target) {
  const FunctionEntry* end = kFunctionTable + kFunctionCount;
  const FunctionEntry* it = std::lower_bound(kFunctionTable, end, target,
                                             [](const FunctionEntry& e, std::uint32_t a) { return e.address < a; });
  return (it != end && it->address == target && (target & 3u) == 0) ? it->fn : nullptr;
}

GuestFunction find_import_thunk(std::uint32_t target) {
  if (kImportCount == 0 || target < kImportTable[0].address || target > kImportTable[kImportCount - 1].address)
    return nullptr;
  const ImportEntry* end = kImportTable + kImportCount;
  const ImportEntry* it = std::lower_bound(kImportTable, end, target,
                                           [](const ImportEntry& e, std::uint32_t a) { return e.address < a; });
  return (it != end && it->address == target) ? it->thunk : nullptr;
}

// ---- override slots ---------------------------------------------------------

struct Overrides {
  std::mutex m;
  std::map<std::uint32_t, OverrideSlot> slots;  // nodes never move
};

Overrides& overrides() {
  static Overrides* o = new Overrides;
  return *o;
}

}  // namespace

// ---- imports ----------------------------------------------------------------

void register_import(const char* name, GuestFunction fn) {
  if (name == nullptr) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.by_name.insert_or_assign(std::string(name), fn);
}

GuestFunction resolve_import(const char* name) {
  if (name == nullptr) return nullptr;
  Registry& r = registry();
  std::string key(name);
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.by_name.find(key);
  return it == r.by_name.end() ? nullptr : it->second;
}

// ---- indirect calls ---------------------------------------------------------

namespace {

// Everything but a hit in the direct table, kept out of line so that the
// common path of call_indirect stays a range test, a load and a tail call. The
// first call of the process comes here and builds the direct table.
[[gnu::noinline]] void call_slow(Context& ctx, std::uint8_t* base, std::uint32_t target) {
  const Direct& d = direct();
  if (g_direct.load(std::memory_order_relaxed) != &d) g_direct.store(&d, std::memory_order_release);
  GuestFunction fn = nullptr;
  const std::uint32_t offset = target - d.lo;
  if (offset < d.words * 4) {
    if ((target & 3u) == 0) fn = d.fns[offset / 4];
  } else if (d.fns == nullptr) {
    fn = find_function_slow(target);
  }
  if (fn == nullptr) fn = find_import_thunk(target);
  if (fn == nullptr) fn = find_indirect(target);
  if (fn == nullptr) unimplemented_function(target);
  t_indirect_target = target;
  fn(ctx, base);
}

}  // namespace

void call_indirect(Context& ctx, std::uint8_t* base, std::uint32_t target) {
  const Direct* d = g_direct.load(std::memory_order_acquire);
  // lo is a multiple of 4, so an unaligned target leaves one of the two low
  // bits set in the offset; rotated into the top bits it makes the index at
  // least 2^30, above any table size: one compare tests range and alignment.
  const std::uint32_t index = std::rotr(static_cast<std::uint32_t>(target - d->lo), 2);
  if (index < d->words) [[likely]] {
    if (GuestFunction fn = d->fns[index]) [[likely]] {
      t_indirect_target = target;
      return fn(ctx, base);
    }
  }
  call_slow(ctx, base, target);
}

std::uint32_t current_indirect_target() { return t_indirect_target; }

void register_indirect(std::uint32_t address, GuestFunction fn) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  FakeTable* t = g_fake.load(std::memory_order_relaxed);
  // Keep the load at or below one half so that probes stay short.
  if (t == nullptr || (t->used + 1) * 2 > (std::size_t{1} << t->bits)) {
    FakeTable* bigger = new_fake_table(t == nullptr ? 8 : t->bits + 1);
    if (t != nullptr) {
      for (std::size_t i = 0; i < (std::size_t{1} << t->bits); ++i) {
        std::uint64_t k = t->slots[i].key.load(std::memory_order_relaxed);
        if (k != 0) fake_put(*bigger, static_cast<std::uint32_t>(k), t->slots[i].fn.load(std::memory_order_relaxed));
      }
    }
    g_fake.store(bigger, std::memory_order_release);
    if (t != nullptr) r.retired.push_back(t);  // readers may still probe it
    t = bigger;
  }
  fake_put(*t, address, fn);
}

GuestFunction find_indirect(std::uint32_t address) {
  const FakeTable* t = g_fake.load(std::memory_order_acquire);
  if (t == nullptr) return nullptr;
  const std::uint64_t want = kUsed | address;
  const std::size_t mask = (std::size_t{1} << t->bits) - 1;
  for (std::size_t i = fake_hash(address, t->bits);; i = (i + 1) & mask) {
    const FakeSlot& s = t->slots[i];
    std::uint64_t k = s.key.load(std::memory_order_acquire);
    if (k == want) return s.fn.load(std::memory_order_acquire);
    if (k == 0) return nullptr;
  }
}

// ---- overrides --------------------------------------------------------------

OverrideSlot* override_slot(std::uint32_t address) {
  Overrides& o = overrides();
  std::lock_guard<std::mutex> g(o.m);
  return &o.slots.try_emplace(address, nullptr).first->second;
}

OverrideSlot* set_override(std::uint32_t address, GuestFunction fn) {
  OverrideSlot* slot = override_slot(address);
  slot->store(fn, std::memory_order_release);
  return slot;
}

}  // namespace zorv::ppc
