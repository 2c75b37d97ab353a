#include "core/guest_memory.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zorv::core {
namespace {

// A lock that the signal handler may take: lock-free atomic operations are
// safe in a signal handler, a pthread mutex is not. Nobody touches guest
// memory while holding it, so a fault never arrives on a thread that holds it.
class SpinLock {
 public:
  void lock() noexcept {
    unsigned spins = 0;
    while (flag_.test_and_set(std::memory_order_acquire)) {
      if (++spins > 64) {
        sched_yield();
        spins = 0;
      }
    }
  }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// A debug watch over the whole pages [start, end); end may be 2^32.
struct Watch {
  std::uint64_t start;
  std::uint64_t end;
  std::uint32_t tag;
};

constexpr std::uint8_t kCommitted = 1;
constexpr std::uint8_t kProtected = 2;
// Under a debug watch: the page stays inaccessible until the watch fires,
// whatever write tracking does with it. Set and cleared under g_watch_m,
// together with g_watches.
constexpr std::uint8_t kWatched = 4;

// State shared with the signal handler, so kept outside the object.
std::atomic<std::uint8_t*> g_base{nullptr};
std::atomic<GuestMemory*> g_instance{nullptr};
// The page tables are plain pointers, owned by the live instance and freed
// only by its destructor after the scanner has ended: a static destructor at
// process exit must not pull them from under a scanner that still runs (an
// instance that is never destroyed keeps both until the process is gone).
std::atomic<std::uint8_t>* g_page_state = nullptr;  // bit 0 committed, bit 1 write-protected, bit 2 watched
std::atomic<std::uint8_t>* g_dirty = nullptr;       // 2 after a tracked write, counted down by scans
std::vector<Watch> g_watches;
SpinLock g_watch_m;  // guards g_watches
struct sigaction g_previous[2];  // SIGSEGV, SIGBUS before ours
std::atomic<bool> g_report{false};

static_assert(std::atomic<std::uint8_t*>::is_always_lock_free);
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

std::uint8_t* page_host(std::uint8_t* base, std::uint64_t page) { return base + (page << GuestMemory::kPageShift); }

// ---- signal handler --------------------------------------------------------

// A line of text built on the stack and written with write(2): the handler
// may call neither printf nor malloc.
class Line {
 public:
  Line& text(const char* s) {
    while (*s && n_ < sizeof(buf_)) buf_[n_++] = *s++;
    return *this;
  }
  Line& hex(std::uint64_t v, int min_digits, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[16];
    int k = 0;
    do {
      tmp[k++] = digits[v & 15];
      v >>= 4;
    } while (v != 0);
    while (k < min_digits && k < 16) tmp[k++] = '0';
    while (k > 0 && n_ < sizeof(buf_)) buf_[n_++] = tmp[--k];
    return *this;
  }
  // As printf's %p does on this platform.
  Line& pointer(std::uintptr_t v) {
    if (v == 0) return text("(nil)");
    return text("0x").hex(v, 1, false);
  }
  void write_to(int fd) const {
    std::size_t done = 0;
    while (done < n_) {
      ssize_t r = ::write(fd, buf_ + done, n_ - done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      done += static_cast<std::size_t>(r);
    }
  }

 private:
  char buf_[1024];
  std::size_t n_ = 0;
};

struct FaultContext {
  bool write;
  bool kind_known;  // whether `write` tells the access kind
  std::uintptr_t ip;
};

FaultContext decode(void* uc) {
  FaultContext f{false, false, 0};
#if defined(__x86_64__)
  auto* ctx = static_cast<ucontext_t*>(uc);
  f.write = (ctx->uc_mcontext.gregs[REG_ERR] & 2) != 0;  // page-fault error code, bit 1 = write
  f.kind_known = true;
  f.ip = static_cast<std::uintptr_t>(ctx->uc_mcontext.gregs[REG_RIP]);
#else
  // Other hosts: the access kind is unknown and reported as a read.
  (void)uc;
#endif
  return f;
}

// Gives the pages of [start, end) the access their state asks for: read-only
// while protected for tracking, read and write when committed, none
// otherwise. Runs of equal access are changed at once.
void restore_pages(std::uint8_t* base, std::uint64_t start, std::uint64_t end) {
  auto access = [](std::uint64_t p) {
    std::uint8_t s = g_page_state[p].load(std::memory_order_acquire);
    if (s & kWatched) return PROT_NONE;
    if (s & kProtected) return PROT_READ;
    if (s & kCommitted) return PROT_READ | PROT_WRITE;
    return PROT_NONE;
  };
  std::uint64_t p = start >> GuestMemory::kPageShift;
  const std::uint64_t last = end >> GuestMemory::kPageShift;
  while (p < last) {
    int prot = access(p);
    std::uint64_t q = p + 1;
    while (q < last && access(q) == prot) ++q;
    mprotect(page_host(base, p), (q - p) << GuestMemory::kPageShift, prot);
    p = q;
  }
}

// The fault cases guest memory handles itself; true when the access can be
// retried.
bool handle_guest_fault(std::uint8_t* base, std::uint32_t a, const FaultContext& f) {
  const bool write = f.write;
  const std::uint32_t p = a >> GuestMemory::kPageShift;
  std::atomic<std::uint8_t>& state = g_page_state[p];
  const std::uint8_t st = state.load(std::memory_order_acquire);

  // A write to a page protected for tracking: mark it written and let the
  // write through. (A read never faults on a page that is only read-only: a
  // read fault there is a debug watch that also covers the page.) A watched
  // page goes to its watch first, even when tracking protects it too.
  //
  // The counter is set only after the page is writable: a scan that sees it
  // then protects the page after this change, never before. Set first, two
  // scans could run while this thread waits to make the page writable, and
  // the page would stay writable with nothing left to stamp or protect it,
  // so every later write to it would go unseen.
  if ((st & kProtected) && !(st & kWatched) && (write || !f.kind_known)) {
    state.fetch_and(static_cast<std::uint8_t>(~kProtected), std::memory_order_acq_rel);
    mprotect(page_host(base, p), GuestMemory::kPageSize, PROT_READ | PROT_WRITE);
    // A watch placed on the page meanwhile made it inaccessible before this
    // change (or after it, and then it stands): put its protection back.
    if (state.load(std::memory_order_seq_cst) & kWatched) {
      std::lock_guard<SpinLock> lock(g_watch_m);
      if (state.load(std::memory_order_acquire) & kWatched)
        mprotect(page_host(base, p), GuestMemory::kPageSize, PROT_NONE);
    }
    g_dirty[p].store(2, std::memory_order_seq_cst);
    return true;
  }

  // A debug watch: fires once.
  bool fired = false;
  Watch w{};
  {
    std::lock_guard<SpinLock> lock(g_watch_m);
    for (auto it = g_watches.begin(); it != g_watches.end(); ++it) {
      if (it->start <= a && a < it->end) {
        w = *it;
        for (std::uint64_t q = w.start >> GuestMemory::kPageShift; q < w.end >> GuestMemory::kPageShift; ++q)
          g_page_state[q].fetch_and(static_cast<std::uint8_t>(~kWatched), std::memory_order_acq_rel);
        restore_pages(base, w.start, w.end);
        g_watches.erase(it);  // moves elements, never allocates
        fired = true;
        break;
      }
    }
  }
  if (fired) {
    Line line;
    line.text("watch: CPU ").text(write ? "write to" : "read from").text(" guest ").hex(a, 8, true);
    line.text(" in watched range ").hex(w.start, 8, true).text("-").hex(w.end, 8, true);
    line.text(" (tag ").hex(w.tag, 8, true).text(")\n");
    line.write_to(STDERR_FILENO);
    return true;
  }

  // A committed page that is still inaccessible: another thread is handling
  // the same page at this moment (two writers of a tracked page, two
  // accesses of a watched page). Restore access and retry. A read leaves a
  // page protected for tracking read-only, so its next write is still seen;
  // a write is marked, and the next scan protects the page again.
  //
  // The state is read and the protection changed in one step under the
  // watch lock, under which the scanner makes pages read-only and watches
  // make them inaccessible. Read apart, a scan that protects the page in
  // between (its first scan of a page just unwatched, say) would be undone:
  // the page would stay writable while its state says protected, and no
  // later write to it would be seen. A watch placed in between would be
  // undone the same way.
  if (st & kCommitted) {
    bool restored = false;
    {
      std::lock_guard<SpinLock> lock(g_watch_m);
      const std::uint8_t now = state.load(std::memory_order_acquire);
      // A watch placed since the state was read: the next fault finds it.
      if (now & kWatched) return true;
      const int prot = !write && (now & kProtected) ? PROT_READ : PROT_READ | PROT_WRITE;
      restored = mprotect(page_host(base, p), GuestMemory::kPageSize, prot) == 0;
    }
    // As above, a write is marked only once the page is writable.
    if (restored && write) g_dirty[p].store(2, std::memory_order_seq_cst);
    if (restored) return true;
  }
  return false;
}

// Where a fault lies: inside the 4 GiB, in the guard after it, or elsewhere.
enum class Where { guest, guard, host };

[[noreturn]] void report_and_exit(Where where, std::uint64_t a, std::uintptr_t host_address, const FaultContext& f) {
  Line line;
  if (where == Where::guest) {
    line.text("guest memory fault: ").text(f.write ? "write to" : "read from").text(" guest address ");
    line.hex(a, 8, true).text(" (uncommitted)\n");
  } else if (where == Where::guard) {
    // An access that began below 2^32 and ran on past it.
    line.text("guest memory fault: ").text(f.write ? "write to" : "read from").text(" guest address ");
    line.hex(a, 8, true).text(" (past the top of the address space)\n");
  } else {
    line.text("host access violation at ").pointer(host_address).text("\n");
  }
  line.write_to(STDERR_FILENO);

  // The process ends here, so the loader's symbol lookup (not safe in a
  // signal handler in general) is acceptable now.
  Dl_info info;
  if (f.ip != 0 && dladdr(reinterpret_cast<void*>(f.ip), &info) != 0 && info.dli_sname != nullptr) {
    Line at;
    at.text("  at ").text(info.dli_sname).text("+0x");
    at.hex(f.ip - reinterpret_cast<std::uintptr_t>(info.dli_saddr), 1, true);
    at.text(" (").text(info.dli_fname && *info.dli_fname ? info.dli_fname : "?").text(")\n");
    at.write_to(STDERR_FILENO);
  }
  _exit(3);
}

void on_fault(int sig, siginfo_t* info, void* uc) {
  const int saved_errno = errno;
  const FaultContext f = decode(uc);
  const auto host_address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // A signal sent by kill() or raise() carries no fault address.
  const bool sent = info->si_code <= 0;

  std::uint8_t* base = g_base.load(std::memory_order_acquire);
  const std::uint64_t offset = host_address - reinterpret_cast<std::uintptr_t>(base);
  Where where = Where::host;
  if (!sent && base != nullptr && offset < GuestMemory::kReservation)
    where = offset < GuestMemory::kSize ? Where::guest : Where::guard;
  if (where == Where::guest && handle_guest_fault(base, static_cast<std::uint32_t>(offset), f)) {
    errno = saved_errno;
    return;
  }

  if (!g_report.load(std::memory_order_acquire)) {
    // Not ours: hand the signal to whoever had it before. A fault repeats
    // when the instruction runs again; a sent signal is sent again.
    sigaction(sig, &g_previous[sig == SIGBUS ? 1 : 0], nullptr);
    if (sent) raise(sig);
    errno = saved_errno;
    return;
  }
  report_and_exit(where, offset, host_address, f);
}

void install_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  const int signals[2] = {SIGSEGV, SIGBUS};
  for (int i = 0; i < 2; ++i) {
    struct sigaction old;
    if (sigaction(signals[i], &sa, &old) != 0) continue;
    // A later instance finds its own handler installed: keep the action that
    // was there before the first, or a foreign fault would come back here
    // for ever.
    if (!((old.sa_flags & SA_SIGINFO) && old.sa_sigaction == on_fault)) g_previous[i] = old;
  }
}

// Makes the pages [first, last) read-only for write tracking, except those
// under a debug watch, which stay inaccessible. Under the watch lock, so that
// a watch placed at the same moment is never undone.
void protect_read_only(std::uint8_t* base, std::uint64_t first, std::uint64_t last) {
  std::lock_guard<SpinLock> lock(g_watch_m);
  std::uint64_t p = first;
  while (p < last) {
    while (p < last && (g_page_state[p].load(std::memory_order_acquire) & kWatched)) ++p;
    std::uint64_t q = p;
    while (q < last && !(g_page_state[q].load(std::memory_order_acquire) & kWatched)) ++q;
    if (q > p) mprotect(page_host(base, p), (q - p) << GuestMemory::kPageShift, PROT_READ);
    p = q;
  }
}

}  // namespace

// ---- lifecycle ---------------------------------------------------------------

GuestMemory::GuestMemory() {
  if (g_instance.load(std::memory_order_acquire) != nullptr) throw std::logic_error("guest memory already exists");
  // The guard after the 4 GiB stays inaccessible for good: an access that
  // straddles the top of the space faults there instead of running into
  // whatever host mapping follows the reservation.
  void* p = mmap(nullptr, kReservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot reserve 4 GB of address space for guest memory");
  base = static_cast<std::uint8_t*>(p);
  std::unique_ptr<std::atomic<std::uint8_t>[]> state, dirty;
  try {
    generations = std::make_unique<std::uint32_t[]>(kPageCount);
    state = std::make_unique<std::atomic<std::uint8_t>[]>(kPageCount);
    dirty = std::make_unique<std::atomic<std::uint8_t>[]>(kPageCount);
  } catch (...) {
    munmap(base, kReservation);
    throw;
  }
  g_page_state = state.release();
  g_dirty = dirty.release();
  {
    std::lock_guard<SpinLock> lock(g_watch_m);
    g_watches.clear();
  }
  g_base.store(base, std::memory_order_release);
  g_instance.store(this, std::memory_order_release);
  install_handler();
}

GuestMemory::~GuestMemory() {
  stop.store(true);
  if (scanner.joinable()) scanner.join();
  std::uint8_t* expected_base = base;
  const bool ours = g_base.compare_exchange_strong(expected_base, nullptr, std::memory_order_acq_rel);
  GuestMemory* expected = this;
  g_instance.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  if (ours) {
    {
      std::lock_guard<SpinLock> lock(g_watch_m);
      g_watches.clear();
    }
    delete[] std::exchange(g_page_state, nullptr);
    delete[] std::exchange(g_dirty, nullptr);
  }
  munmap(base, kReservation);
}

GuestMemory* GuestMemory::current() { return g_instance.load(std::memory_order_acquire); }

void GuestMemory::install_fault_reporter() { g_report.store(true, std::memory_order_release); }

// ---- commit and allocation -----------------------------------------------------

bool GuestMemory::commit(std::uint32_t address, std::uint32_t size) {
  const std::uint64_t end = static_cast<std::uint64_t>(address) + size;
  if (end > kSize) return false;
  const std::uint64_t first = address >> kPageShift;
  const std::uint64_t last = (end + kPageSize - 1) >> kPageShift;
  if (first == last) return true;
  if (mprotect(page_host(base, first), (last - first) << kPageShift, PROT_READ | PROT_WRITE) != 0) return false;
  for (std::uint64_t p = first; p < last; ++p) g_page_state[p].store(kCommitted, std::memory_order_release);
  return true;
}

bool GuestMemory::committed(std::uint32_t address) const {
  return (g_page_state[address >> kPageShift].load(std::memory_order_acquire) & kCommitted) != 0;
}

bool GuestMemory::committed(std::uint64_t address, std::uint64_t size) const {
  if (address >= kSize || size > kSize - address) return false;
  const std::uint64_t end = address + size;
  for (std::uint64_t page = address & ~std::uint64_t{kPageSize - 1}; page < end; page += kPageSize)
    if (!committed(static_cast<std::uint32_t>(page))) return false;
  return true;
}

std::uint32_t GuestMemory::alloc_hle(std::uint32_t size, std::uint32_t align) {
  if (align == 0) align = 1;
  std::uint32_t cursor = hle_cursor.load(std::memory_order_relaxed);
  for (;;) {
    // 64-bit arithmetic: neither the rounding nor the end may wrap.
    const std::uint64_t aligned = (static_cast<std::uint64_t>(cursor) + align - 1) / align * align;
    const std::uint64_t end = aligned + size;
    if (end > kHleEnd) throw std::runtime_error("HLE guest object area exhausted");
    if (hle_cursor.compare_exchange_weak(cursor, static_cast<std::uint32_t>(end), std::memory_order_relaxed))
      return static_cast<std::uint32_t>(aligned);
  }
}

// ---- write tracking ------------------------------------------------------------

void GuestMemory::set_watched(std::vector<Range> ranges) {
  std::vector<Range> old;
  std::lock_guard<std::mutex> lock(watched_m);
  old.swap(watched);
  watched = std::move(ranges);
  if (!scanner.joinable()) scanner = std::thread(&GuestMemory::scan_loop, this);
}

void GuestMemory::scan_loop() {
  pthread_setname_np(pthread_self(), "guest-writes");
  std::vector<Range> ranges;
  while (!stop.load()) {
    {
      std::lock_guard<std::mutex> lock(watched_m);
      ranges = watched;
    }
    const std::uint32_t g = generation.load(std::memory_order_relaxed) + 1;
    std::uint64_t stamped = 0;
    for (const Range& r : ranges) {
      const std::uint64_t first = r.start >> kPageShift;
      const std::uint64_t last =
          std::min<std::uint64_t>((static_cast<std::uint64_t>(r.start) + r.size + kPageSize - 1) >> kPageShift, kPageCount);
      std::uint64_t run_start = 0, run_end = 0;  // pages to make read-only
      auto flush = [&] {
        if (run_end > run_start) protect_read_only(base, run_start, run_end);
        run_start = run_end = 0;
      };
      for (std::uint64_t p = first; p < last; ++p) {
        std::atomic<std::uint8_t>& state = g_page_state[p];
        std::atomic<std::uint8_t>& dirty = g_dirty[p];
        bool protect = false;
        std::uint8_t d = dirty.load(std::memory_order_acquire);
        if (d != 0) {
          state.fetch_or(kProtected, std::memory_order_acq_rel);
          std::atomic_ref<std::uint32_t>(generations[p]).store(g, std::memory_order_relaxed);
          ++stamped;
          // A write fault that set the counter back to 2 meanwhile wins.
          dirty.compare_exchange_strong(d, static_cast<std::uint8_t>(d - 1), std::memory_order_acq_rel);
          protect = true;
        } else if ((state.load(std::memory_order_acquire) & (kCommitted | kProtected)) == kCommitted) {
          state.fetch_or(kProtected, std::memory_order_acq_rel);
          protect = true;
        }
        if (!protect) continue;
        if (run_end != p) {
          flush();
          run_start = p;
        }
        run_end = p + 1;
      }
      flush();
    }
    generation.store(g, std::memory_order_release);
    written_pages.fetch_add(stamped);
    scans.fetch_add(1);

    timespec req{0, 500000};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }
}

bool GuestMemory::written_since(std::uint32_t address, std::uint32_t size, std::uint32_t since) const {
  if (size == 0) return false;
  const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(address) + size, kSize);
  const std::uint64_t last = (end + kPageSize - 1) >> kPageShift;
  for (std::uint64_t p = address >> kPageShift; p < last; ++p)
    if (std::atomic_ref<std::uint32_t>(generations[p]).load(std::memory_order_relaxed) > since) return true;
  return false;
}

// ---- debug watches -------------------------------------------------------------

void GuestMemory::watch(std::uint32_t address, std::uint32_t size, std::uint32_t tag) {
  // 64-bit rounding: a range near the top must not wrap to page 0.
  const std::uint64_t start = (static_cast<std::uint64_t>(address) + kPageSize - 1) & ~std::uint64_t{kPageSize - 1};
  const std::uint64_t end =
      std::min<std::uint64_t>((static_cast<std::uint64_t>(address) + size) & ~std::uint64_t{kPageSize - 1}, kSize);
  if (end <= start) return;
  std::lock_guard<SpinLock> lock(g_watch_m);
  for (const Watch& w : g_watches)
    if (w.start < end && start < w.end) return;
  // The state first: a tracked write racing with this sees the mark and
  // leaves the page inaccessible.
  for (std::uint64_t p = start >> kPageShift; p < end >> kPageShift; ++p)
    g_page_state[p].fetch_or(kWatched, std::memory_order_seq_cst);
  if (mprotect(base + start, end - start, PROT_NONE) != 0) {
    for (std::uint64_t p = start >> kPageShift; p < end >> kPageShift; ++p)
      g_page_state[p].fetch_and(static_cast<std::uint8_t>(~kWatched), std::memory_order_acq_rel);
    restore_pages(base, start, end);
    return;
  }
  g_watches.push_back(Watch{start, end, tag});
}

// ---- pattern search ------------------------------------------------------------

std::vector<std::uint32_t> GuestMemory::find(const void* pattern, std::size_t length, std::uint32_t from,
                                             std::uint32_t to, std::size_t max) const {
  std::vector<std::uint32_t> out;
  if (length == 0 || max == 0 || from >= to) return out;

  // Committed pages that no debug watch covers (watched pages are
  // inaccessible). The page state tells both without taking a lock.
  auto usable = [](std::uint64_t p) {
    return (g_page_state[p].load(std::memory_order_acquire) & (kCommitted | kWatched)) == kCommitted;
  };

  const std::uint64_t last = (static_cast<std::uint64_t>(to) + kPageSize - 1) >> kPageShift;
  std::uint64_t p = from >> kPageShift;
  while (p < last && out.size() < max) {
    if (!usable(p)) {
      ++p;
      continue;
    }
    std::uint64_t q = p + 1;
    while (q < last && usable(q)) ++q;
    const std::uint64_t lo = std::max<std::uint64_t>(p << kPageShift, from);
    const std::uint64_t hi = std::min<std::uint64_t>(q << kPageShift, to);
    p = q;
    // One run of usable pages: the C library's substring search (vectorised,
    // linear in the worst case), restarted one byte after each match so that
    // overlapping matches are all found.
    const std::uint8_t* s = base + lo;
    const std::uint8_t* const e = base + hi;
    while (static_cast<std::size_t>(e - s) >= length) {
      const void* hit = memmem(s, static_cast<std::size_t>(e - s), pattern, length);
      if (hit == nullptr) break;
      const auto* h = static_cast<const std::uint8_t*>(hit);
      out.push_back(static_cast<std::uint32_t>(h - base));
      if (out.size() >= max) break;
      s = h + 1;
    }
  }
  return out;
}

}  // namespace zorv::core
