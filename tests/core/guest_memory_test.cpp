#include "core/guest_memory.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ppc/guest.h"

namespace {

using zorv::core::GuestMemory;

// ---- helpers -------------------------------------------------------------------

struct ChildResult {
  int status = 0;
  std::string err;  // everything the child wrote on standard error

  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

std::string describe(const ChildResult& r) {
  std::string s;
  if (WIFEXITED(r.status)) s = "exit code " + std::to_string(WEXITSTATUS(r.status));
  else if (WIFSIGNALED(r.status)) s = "signal " + std::to_string(WTERMSIG(r.status));
  return s + ", stderr:\n" + r.err;
}

// Runs body in a forked child whose standard error is captured. The child
// builds its own guest memory; it ends with exit code 0 when body returns,
// 100 when body throws, and is killed after 30 s (a fault loop).
ChildResult run_child(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    alarm(30);
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception: %s\n", e.what());
      _exit(100);
    }
    _exit(0);
  }
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.err.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// A read of a host address the compiler cannot see through.
void read_host(std::uintptr_t address) {
  volatile std::uintptr_t where = address;
  (void)*reinterpret_cast<volatile std::uint8_t*>(where);
}
std::uint8_t read_byte(const GuestMemory& m, std::uint32_t a) { return *reinterpret_cast<volatile std::uint8_t*>(m.base + a); }
void write_byte(GuestMemory& m, std::uint32_t a, std::uint8_t v) { *reinterpret_cast<volatile std::uint8_t*>(m.base + a) = v; }

// In a child: a failed check ends it with exit code 101.
void check(bool ok) {
  if (!ok) {
    std::fprintf(stderr, "check failed\n");
    _exit(101);
  }
}

// Waits until the scanner has completed `target` scans in all; throws after
// 10 s (a test failure, or exit code 100 in a child).
void wait_scans(const GuestMemory& m, std::uint64_t target) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m.scans.load() < target) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("scanner stuck at " + std::to_string(m.scans.load()) + " scans");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Waits until done() holds; false after 10 s.
bool wait_for(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Reader threads that read every page of a list once per round, all in the
// same order and each at a byte of its own: the first reader of a watched
// page fires the watch, the others fault on it at about the same moment and
// find it fired. More readers than cores on small machines, so that some are
// preempted in the middle of a fault.
class PageReaders {
 public:
  PageReaders(GuestMemory& m, std::vector<std::uint32_t> pages)
      : m_(m), pages_(std::move(pages)), count_(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 8u, 16u))) {
    for (int t = 0; t < count_; ++t) threads_.emplace_back([this, t] { read(static_cast<std::uint32_t>(t)); });
  }
  ~PageReaders() {
    quit_.store(true);
    for (auto& th : threads_) th.join();
  }
  // Starts the next round.
  void start() { go_.fetch_add(1); }
  bool finished() const { return done_.load() == go_.load() * count_; }

 private:
  void read(std::uint32_t t) {
    for (int round = 1;; ++round) {
      while (go_.load() < round && !quit_.load()) std::this_thread::yield();
      if (quit_.load()) return;
      for (std::uint32_t page : pages_) read_byte(m_, page + 64 * t);
      done_.fetch_add(1);
    }
  }

  GuestMemory& m_;
  const std::vector<std::uint32_t> pages_;
  const int count_;
  std::atomic<int> go_{0}, done_{0};
  std::atomic<bool> quit_{false};
  std::vector<std::thread> threads_;
};

// ---- lifecycle -----------------------------------------------------------------

TEST(GuestMemoryLifecycle, CurrentFollowsTheLiveInstance) {
  EXPECT_EQ(GuestMemory::current(), nullptr);
  {
    GuestMemory m;
    EXPECT_EQ(GuestMemory::current(), &m);
    EXPECT_NE(m.base, nullptr);
    EXPECT_THROW(GuestMemory second, std::logic_error);
    EXPECT_EQ(GuestMemory::current(), &m);
  }
  // Cleared by the destructor: never a dangling pointer.
  EXPECT_EQ(GuestMemory::current(), nullptr);
  GuestMemory again;
  EXPECT_EQ(GuestMemory::current(), &again);
  EXPECT_FALSE(again.committed(0x10000000));
  ASSERT_TRUE(again.commit(0x10000000, 4));
  EXPECT_EQ(read_byte(again, 0x10000000), 0);
}

TEST(GuestMemoryLifecycle, ScannerOfAnInstanceNeverDestroyedSurvivesExit) {
  // An owner that never destroys its instance (a process-wide one in a
  // test program) leaves the scanner running while exit() runs the static
  // destructors: they must not free the page tables under it. Watching the
  // whole space keeps the scanner walking the tables nearly all the time.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ChildResult r = run_child([] {
      auto* m = new GuestMemory();
      check(m->commit(0x10000000, 0x100000));
      m->set_watched({{0, 0xFFFFFFFF}});
      wait_scans(*m, 3);
      std::exit(0);
    });
    EXPECT_TRUE(r.exited(0)) << describe(r);
  }
}

TEST(GuestMemoryLifecycle, ReservationFailureThrowsItsMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit breaks the sanitizer runtime";
#endif
  ChildResult r = run_child([] {
    rlimit limit{1ull << 30, 1ull << 30};
    setrlimit(RLIMIT_AS, &limit);
    GuestMemory m;
  });
  EXPECT_TRUE(r.exited(100)) << describe(r);
  EXPECT_EQ(r.err, "exception: cannot reserve 4 GB of address space for guest memory\n");
}

// ---- commit --------------------------------------------------------------------

TEST(GuestMemoryCommit, CommitsEveryTouchedPage) {
  struct Case {
    std::uint32_t address, size;
    bool ok;
    std::vector<std::uint32_t> committed, untouched;
  };
  const Case cases[] = {
      {0x10000FFF, 2, true, {0x10000000, 0x10001000}, {0x0FFFF000, 0x10002000}},
      {0x20000000, 0, true, {}, {0x20000000, 0x1FFFF000}},
      {0x20000000, 0x1000, true, {0x20000000}, {0x20001000}},
      {0xFFFFF000, 0x1000, true, {0xFFFFF000}, {0xFFFFE000}},  // ends exactly at 2^32
      {0xFFFFF800, 0x800, true, {0xFFFFF000}, {0xFFFFE000}},
      // Ranges ending past 2^32 are refused and change nothing.
      {0xFFFFE000, 0x3000, false, {}, {0xFFFFE000, 0xFFFFF000}},
      {0x30000000, 0xFFFFFFFF, false, {}, {0x30000000, 0x40000000, 0xFFFFF000}},
      {0xFFFFFFFF, 2, false, {}, {0xFFFFF000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "commit(0x" << c.address << ", 0x" << c.size << ")");
    GuestMemory m;
    EXPECT_EQ(m.commit(c.address, c.size), c.ok);
    for (std::uint32_t a : c.committed) {
      EXPECT_TRUE(m.committed(a)) << std::hex << a;
      EXPECT_EQ(read_byte(m, a), 0);
      write_byte(m, a + 0xFFF, 0x5A);
    }
    for (std::uint32_t a : c.untouched) EXPECT_FALSE(m.committed(a)) << std::hex << a;
  }
}

TEST(GuestMemoryCommit, RefusedRangeKeepsCommittedPagesAndContents) {
  GuestMemory m;
  ASSERT_TRUE(m.commit(0xFFFFE000, 0x1000));
  zorv::ppc::store32(m.base, 0xFFFFE010, 0x11223344);
  EXPECT_FALSE(m.commit(0xFFFFE000, 0x3000));
  EXPECT_TRUE(m.committed(0xFFFFE000));
  EXPECT_FALSE(m.committed(0xFFFFF000));
  EXPECT_EQ(zorv::ppc::load32(m.base, 0xFFFFE010), 0x11223344u);

  // Also when the host has memory right after the reservation, so that only
  // the range check (not a failing protection change) can refuse.
  void* after = mmap(m.base + GuestMemory::kSize, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_TRUE(after != MAP_FAILED || errno == EEXIST);
  EXPECT_FALSE(m.commit(0xFFFFF000, 0x2000));
  EXPECT_FALSE(m.committed(0xFFFFF000));
  if (after != MAP_FAILED) munmap(after, 0x1000);

  // Committing again keeps what is there; values are big-endian, also across
  // a page boundary.
  ASSERT_TRUE(m.commit(0x10000000, 0x2000));
  zorv::ppc::store32(m.base, 0x10000FFE, 0xA1B2C3D4);
  ASSERT_TRUE(m.commit(0x10000000, 0x2000));
  const std::uint8_t expect[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(std::memcmp(m.base + 0x10000FFE, expect, 4), 0);
  EXPECT_EQ(zorv::ppc::load32(m.base, 0x10000FFE), 0xA1B2C3D4u);
}

// ---- HLE object area -----------------------------------------------------------

TEST(GuestMemoryAlloc, BumpsAlignsAndReportsExhaustion) {
  GuestMemory m;
  ASSERT_TRUE(m.commit(GuestMemory::kHleStart, GuestMemory::kHleEnd - GuestMemory::kHleStart));
  EXPECT_EQ(m.alloc_hle(16, 16), 0x70000000u);
  EXPECT_EQ(m.hle_cursor.load(), 0x70000010u);
  EXPECT_EQ(m.alloc_hle(1, 8), 0x70000010u);
  EXPECT_EQ(m.hle_cursor.load(), 0x70000011u);
  EXPECT_EQ(m.alloc_hle(4, 0x1000), 0x70001000u);

  // Requests that do not fit, including ones whose rounding or end would wrap
  // in 32 bits, throw and leave the cursor alone.
  const std::pair<std::uint32_t, std::uint32_t> too_big[] = {
      {0x01000000, 1}, {0x00FFF000, 1}, {0xFFFFFFFF, 1}, {16, 0x80000000}, {1, 0x01000000}};
  for (auto [size, align] : too_big) {
    SCOPED_TRACE(testing::Message() << std::hex << "size 0x" << size << " align 0x" << align);
    try {
      m.alloc_hle(size, align);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "HLE guest object area exhausted");
    }
    EXPECT_EQ(m.hle_cursor.load(), 0x70001004u);
  }
  // A smaller request still succeeds, and the area can be filled exactly.
  EXPECT_EQ(m.alloc_hle(8, 8), 0x70001008u);
  EXPECT_EQ(m.alloc_hle(GuestMemory::kHleEnd - 0x70001010, 16), 0x70001010u);
  EXPECT_EQ(m.hle_cursor.load(), GuestMemory::kHleEnd);
  EXPECT_THROW(m.alloc_hle(1, 1), std::runtime_error);
  EXPECT_EQ(m.alloc_hle(0, 1), GuestMemory::kHleEnd);
}

TEST(GuestMemoryAlloc, ConcurrentAllocationsNeverOverlap) {
  GuestMemory m;
  constexpr int kThreads = 8, kEach = 5000;
  struct Block {
    std::uint32_t address, size, align;
  };
  std::vector<std::vector<Block>> got(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        std::uint32_t size = 1 + rng() % 64, align = 1u << (rng() % 5);
        got[t].push_back({m.alloc_hle(size, align), size, align});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Block> all;
  for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end(), [](const Block& a, const Block& b) { return a.address < b.address; });
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_GE(all.front().address, GuestMemory::kHleStart);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].address % all[i].align, 0u) << std::hex << all[i].address;
    if (i + 1 < all.size()) {
      ASSERT_LE(all[i].address + all[i].size, all[i + 1].address) << std::hex << all[i].address;
    }
  }
  EXPECT_LE(all.back().address + all.back().size, m.hle_cursor.load());
}

// ---- fault reporter --------------------------------------------------------------

TEST(GuestMemoryFault, UncommittedReadIsReportedWithExitCode3) {
  ChildResult r = run_child([] {
    GuestMemory m;
    GuestMemory::install_fault_reporter();
    read_byte(m, 0x12345678);
    std::fprintf(stderr, "read returned\n");
  });
  EXPECT_TRUE(r.exited(3)) << describe(r);
  const std::string head = "guest memory fault: read from guest address 12345678 (uncommitted)";
  EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
  EXPECT_EQ(r.err.find("read returned"), std::string::npos);
}

TEST(GuestMemoryFault, ReportTexts) {
  struct Case {
    const char* name;
    std::function<void(GuestMemory&)> access;
    std::string first_line;
  };
  const Case cases[] = {
      {"write", [](GuestMemory& m) { write_byte(m, 0xFFFFFFFF, 1); },
       "guest memory fault: write to guest address FFFFFFFF (uncommitted)\n"},
      {"read of page 0", [](GuestMemory& m) { read_byte(m, 0); },
       "guest memory fault: read from guest address 00000000 (uncommitted)\n"},
      {"host", [](GuestMemory&) { read_host(0x10); },
       "host access violation at 0x10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = run_child([&] {
      GuestMemory m;
      check(m.commit(0x10000000, 0x1000));
      GuestMemory::install_fault_reporter();
      c.access(m);
    });
    EXPECT_TRUE(r.exited(3)) << describe(r);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.first_line);
  }
}

TEST(GuestMemoryFault, AccessStraddlingTheTopIsReported) {
  // With the last page committed, a word access at 0xFFFFFFFE or 0xFFFFFFFD
  // runs past 2^32: it must end in the guest memory report, not in host
  // memory after the reservation.
  struct Case {
    std::uint32_t address;
    bool write;
  };
  for (const Case c : {Case{0xFFFFFFFE, true}, Case{0xFFFFFFFD, true}, Case{0xFFFFFFFE, false}, Case{0xFFFFFFFD, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << (c.write ? " write" : " read"));
    ChildResult r = run_child([c] {
      GuestMemory m;
      check(m.commit(0xFFFFF000, 0x1000));
      GuestMemory::install_fault_reporter();
      volatile std::uint32_t a = c.address;
      if (c.write) {
        zorv::ppc::store32(m.base, a, 0x11223344);
      } else {
        std::fprintf(stderr, "read %08X\n", zorv::ppc::load32(m.base, a));
      }
      std::fprintf(stderr, "access returned\n");
    });
    EXPECT_TRUE(r.exited(3)) << describe(r);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              std::string("guest memory fault: ") + (c.write ? "write to" : "read from") +
                  " guest address 100000000 (past the top of the address space)\n");
  }
}

TEST(GuestMemoryFault, NamesTheFaultingFunction) {
  // adler32 is an exported symbol of the zlib shared library, so the loader
  // can name the instruction that read the uncommitted page.
  ChildResult r = run_child([] {
    GuestMemory m;
    GuestMemory::install_fault_reporter();
    std::fprintf(stderr, "%lu\n", adler32(1, m.base + 0x20000000, 64));
  });
  EXPECT_TRUE(r.exited(3)) << describe(r);
  EXPECT_EQ(r.err.rfind("guest memory fault: read from guest address 20000000 (uncommitted)\n  at adler32", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("+0x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" (/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("libz.so"), std::string::npos) << r.err;
}

TEST(GuestMemoryFault, WithoutReporterThePreviousActionDecides) {
  // The process dies as it would without guest memory: compare with a child
  // that reads an inaccessible page of its own (SIGSEGV, or the sanitizer's
  // report in a sanitizer build).
  ChildResult plain = run_child([] {
    void* p = mmap(nullptr, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    (void)*static_cast<volatile std::uint8_t*>(p);
  });
  EXPECT_FALSE(plain.exited(0)) << describe(plain);
  // Once with the first instance, once after a second one was made: its
  // constructor must not save its own handler as the previous action.
  for (int instances : {1, 2}) {
    SCOPED_TRACE(instances);
    ChildResult r = run_child([instances] {
      for (int i = 1; i < instances; ++i) {
        GuestMemory earlier;
      }
      GuestMemory m;
      read_byte(m, 0x12345678);
      std::fprintf(stderr, "read returned\n");
    });
    EXPECT_EQ(r.status, plain.status) << describe(r);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(r.killed_by(SIGSEGV)) << describe(r);
    EXPECT_EQ(r.err, "");
#endif
    EXPECT_EQ(r.err.find("read returned"), std::string::npos);
    EXPECT_EQ(r.err.find("guest memory fault"), std::string::npos);
  }
  // A host fault with a handler of the program's own installed before guest
  // memory reaches that handler.
  ChildResult r = run_child([] {
    struct sigaction sa {};
    sa.sa_handler = [](int) { _exit(42); };
    sigaction(SIGSEGV, &sa, nullptr);
    GuestMemory m;
    read_host(0x10);
  });
  EXPECT_TRUE(r.exited(42)) << describe(r);
}

// ---- debug watches -------------------------------------------------------------

TEST(GuestMemoryWatch, FiresOnceAndRestoresTheWholeRange) {
  ChildResult r = run_child([] {
    GuestMemory m;
    check(m.commit(0x10000000, 0x10000));
    GuestMemory::install_fault_reporter();
    zorv::ppc::store32(m.base, 0x10001230, 0xCAFEF00D);
    m.watch(0x10001000, 0x2000, 0xABCD);
    std::fprintf(stderr, "value %08X\n", zorv::ppc::load32(m.base, 0x10001230));
    write_byte(m, 0x10002FFF, 7);  // same watch: already gone
    m.watch(0x10004800, 0x2000, 0x12);  // covers only page 0x10005000
    write_byte(m, 0x10004800, 1);
    write_byte(m, 0x10005004, 2);
    read_byte(m, 0x10005000);
  });
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err,
            "watch: CPU read from guest 10001230 in watched range 10001000-10003000 (tag 0000ABCD)\n"
            "value CAFEF00D\n"
            "watch: CPU write to guest 10005004 in watched range 10005000-10006000 (tag 00000012)\n");
}

TEST(GuestMemoryWatch, RangesThatSetNoWatch) {
  ChildResult r = run_child([] {
    GuestMemory m;
    check(m.commit(0x00000000, 0x1000));
    check(m.commit(0x10000000, 0x10000));
    check(m.commit(0xFFFFF000, 0x1000));
    GuestMemory::install_fault_reporter();
    m.watch(0x10000800, 0x1000, 1);   // no whole page
    m.watch(0x10002000, 0, 2);        // empty
    m.watch(0xFFFFF001, 0x2000, 3);   // wraps in 32 bits: would watch page 0
    m.watch(0x10004000, 0x2000, 4);   // set
    m.watch(0x10005000, 0x2000, 5);   // overlaps the last: ignored
    for (std::uint32_t a : {0x10000000u, 0x10000800u, 0x10001000u, 0x10002000u, 0x00000000u, 0xFFFFF000u,
                            0xFFFFFFFFu, 0x10006000u})
      read_byte(m, a);
    read_byte(m, 0x10005000);
    read_byte(m, 0x10004000);
  });
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, "watch: CPU read from guest 10005000 in watched range 10004000-10006000 (tag 00000004)\n");
}

TEST(GuestMemoryWatch, LastPageOfTheAddressSpace) {
  ChildResult r = run_child([] {
    GuestMemory m;
    check(m.commit(0xFFFFE000, 0x2000));
    GuestMemory::install_fault_reporter();
    m.watch(0xFFFFF000, 0x1000, 9);
    write_byte(m, 0xFFFFFFFF, 1);
  });
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, "watch: CPU write to guest FFFFFFFF in watched range FFFFF000-100000000 (tag 00000009)\n");
}

TEST(GuestMemoryWatch, FiredWatchKeepsPageStates) {
  // A watch over an uncommitted page must not make it usable, and a page
  // protected for tracking stays protected, so its next write is still seen.
  ChildResult r = run_child([] {
    GuestMemory m;
    check(m.commit(0x10000000, 0x2000));
    GuestMemory::install_fault_reporter();
    m.set_watched({{0x10001000, 0x1000}});
    wait_scans(m, 2);
    const std::uint64_t before = m.written_pages.load();
    m.watch(0x10000000, 0x3000, 7);
    read_byte(m, 0x10001000);  // fires; the page stays read-only for tracking
    const std::uint64_t s = m.scans.load();
    wait_scans(m, s + 2);
    if (m.written_pages.load() != before) std::fprintf(stderr, "stamped without a write\n");
    // The write must be stamped. Waiting for the stamps themselves, not for
    // a number of scans: a scan that protects the page again just before
    // the faulting write is retried gives it a second fault and more stamps.
    const std::uint32_t g = m.generation.load();
    write_byte(m, 0x10001000, 1);
    if (!wait_for([&] { return m.written_pages.load() >= before + 2 && m.written_since(0x10001000, 1, g); }))
      std::fprintf(stderr, "tracked write lost\n");
    read_byte(m, 0x10002000);  // uncommitted: reported
  });
  EXPECT_TRUE(r.exited(3)) << describe(r);
  EXPECT_EQ(r.err,
            "watch: CPU read from guest 10001000 in watched range 10000000-10003000 (tag 00000007)\n"
            "guest memory fault: read from guest address 10002000 (uncommitted)\n");
}

TEST(GuestMemoryWatch, CommittedPageWithoutWatchIsRetried) {
  // The state the second of two readers of a watched page finds: the first
  // already removed the watch, the page is committed. It must retry, not
  // report a false "uncommitted" fault.
  ChildResult r = run_child([] {
    GuestMemory m;
    check(m.commit(0x10000000, 0x1000));
    GuestMemory::install_fault_reporter();
    write_byte(m, 0x10000010, 0x77);
    mprotect(m.base + 0x10000000, 0x1000, PROT_NONE);
    std::fprintf(stderr, "read %02X\n", read_byte(m, 0x10000010));
    mprotect(m.base + 0x10000000, 0x1000, PROT_NONE);
    write_byte(m, 0x10000011, 0x78);
    std::fprintf(stderr, "wrote %02X\n", read_byte(m, 0x10000011));

    // The same on a page protected for tracking: the read must leave it
    // read-only, so that the write after it is still tracked.
    check(m.commit(0x20000000, 0x1000));
    m.set_watched({{0x20000000, 0x1000}});
    wait_scans(m, 2);
    const std::uint32_t before = m.generation.load();
    mprotect(m.base + 0x20000000, 0x1000, PROT_NONE);
    std::fprintf(stderr, "read %02X\n", read_byte(m, 0x20000000));
    write_byte(m, 0x20000000, 1);
    wait_scans(m, m.scans.load() + 3);
    std::fprintf(stderr, "stamps %lu, written %d\n", static_cast<unsigned long>(m.written_pages.load()),
                 m.written_since(0x20000000, 1, before));
  });
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, "read 77\nwrote 78\nread 00\nstamps 2, written 1\n");
}

TEST(GuestMemoryWatch, WatchPlacedWhileReadersRestoreThePageStands) {
  // Readers fire one watch per page; while the readers that came second
  // restore the page, a second watch is placed on it. None may undo that
  // watch's protection: a watch left listed over an accessible page never
  // fires, and no later watch on the page is ever accepted. Such a page is
  // found by the pattern search, which skips watched pages: after each round
  // every watch has fired, so every page's marker must be found.
  ChildResult r = run_child([] {
    constexpr std::uint32_t kPages = 64, kStart = 0x10000000;
    GuestMemory m;
    check(m.commit(kStart, kPages * 0x1000));
    GuestMemory::install_fault_reporter();
    static const char kMarker[] = "page-mark";
    std::vector<std::uint32_t> pages;
    for (std::uint32_t p = 0; p < kPages; ++p) {
      pages.push_back(kStart + p * 0x1000);
      std::memcpy(m.base + pages.back() + 0xF00, kMarker, 9);
    }
    PageReaders readers(m, pages);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t found = kPages;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < deadline && found == kPages) {
      ++rounds;
      for (std::uint32_t page : pages) m.watch(page, 0x1000, 0);
      readers.start();
      // Second watches, again and again while the readers run: each is
      // refused until the page's first watch has fired.
      while (!readers.finished())
        for (std::uint32_t page : pages) m.watch(page, 0x1000, 1);
      for (std::uint32_t page : pages) read_byte(m, page);  // fires what is left
      found = m.find(kMarker, 9, kStart, kStart + kPages * 0x1000, kPages + 1).size();
    }
    if (found != kPages) std::fprintf(stderr, "%zu pages left watched in round %d\n", kPages - found, rounds);
  });
  EXPECT_TRUE(r.exited(0)) << describe(r).substr(0, 2000);
  EXPECT_EQ(count_of(r.err, "\n"), count_of(r.err, "watch: CPU read from guest 1"));
  const std::size_t left = r.err.find("left watched");
  EXPECT_EQ(left, std::string::npos) << r.err.substr(left);
}

TEST(GuestMemoryWatch, ConcurrentReadersOfAWatchedPage) {
  constexpr int kRounds = 300, kReaders = 4;
  ChildResult r = run_child([] {
    GuestMemory m;
    check(m.commit(0x10000000, 0x1000));
    GuestMemory::install_fault_reporter();
    std::barrier sync(kReaders + 1);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          sync.arrive_and_wait();  // the watch is set
          read_byte(m, 0x10000000 + 64 * static_cast<std::uint32_t>(t));
          sync.arrive_and_wait();
        }
      });
    }
    for (int i = 0; i < kRounds; ++i) {
      m.watch(0x10000000, 0x1000, static_cast<std::uint32_t>(i));
      sync.arrive_and_wait();
      sync.arrive_and_wait();
    }
    for (auto& th : readers) th.join();
  });
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(count_of(r.err, "watch: CPU read from guest 100000"), static_cast<std::size_t>(kRounds)) << r.err.substr(0, 2000);
  EXPECT_EQ(count_of(r.err, "guest memory fault"), 0u);
}

// ---- pattern search ------------------------------------------------------------

class GuestMemoryFind : public testing::Test {
 protected:
  void SetUp() override {
    // Pages 0x10000000-0x10003000 committed, 0x10003000 not, 0x10004000 committed.
    ASSERT_TRUE(m.commit(0x10000000, 0x3000));
    ASSERT_TRUE(m.commit(0x10004000, 0x1000));
    put(0x10000100, "aaa");
    put(0x10000FFE, "XYZW");  // across two committed pages
    put(0x10002FFE, "XY");    // followed by the uncommitted page
    put(0x10004000, "ZW");
    put(0x10001800, std::string("XY\0\0", 4));
  }
  void put(std::uint32_t a, const std::string& s) { std::memcpy(m.base + a, s.data(), s.size()); }
  std::vector<std::uint32_t> find(const std::string& pattern, std::uint32_t from = 0x10000000,
                                  std::uint32_t to = 0x10005000, std::size_t max = 100) {
    return m.find(pattern.data(), pattern.size(), from, to, max);
  }
  GuestMemory m;
};

TEST_F(GuestMemoryFind, Cases) {
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(find(""), V{});
  EXPECT_EQ(find("aa", 0x10000000, 0x10005000, 0), V{});
  EXPECT_EQ(find("aa"), (V{0x10000100, 0x10000101}));
  EXPECT_EQ(find("aa", 0x10000000, 0x10005000, 1), V{0x10000100});
  EXPECT_EQ(find("aa", 0x10000101), V{0x10000101});
  EXPECT_EQ(find("aa", 0x10000000, 0x10000102), V{0x10000100});
  EXPECT_EQ(find("aa", 0x10000000, 0x10000101), V{});
  EXPECT_EQ(find("XYZW"), V{0x10000FFE});
  // "XY" then zeros would continue into the uncommitted page: not found
  // there, found where the bytes really are.
  EXPECT_EQ(find(std::string("XY\0\0", 4)), V{0x10001800});
  EXPECT_EQ(find("XY"), (V{0x10000FFE, 0x10001800, 0x10002FFE}));
  // from >= to finds nothing, also when the two lie in one page.
  EXPECT_EQ(find("aa", 0x10000180, 0x10000100), V{});
  EXPECT_EQ(find("aa", 0x10000100, 0x10000100), V{});
  EXPECT_EQ(find("aa", 0x10002000, 0x10001000), V{});
  // Nothing committed in the range.
  EXPECT_EQ(find("aa", 0x20000000, 0x30000000), V{});
}

TEST_F(GuestMemoryFind, TopOfTheAddressSpace) {
  ASSERT_TRUE(m.commit(0xFFFFE000, 0x2000));
  put(0xFFFFEFFC, "ENDS");
  put(0xFFFFFFF0, "ENDS");
  put(0xFFFFFFFC, "ENDS");  // its last byte is past `to`
  EXPECT_EQ(m.find("ENDS", 4, 0xFFFF0000, 0xFFFFFFFF, 10), (std::vector<std::uint32_t>{0xFFFFEFFC, 0xFFFFFFF0}));
}

TEST_F(GuestMemoryFind, AgreesWithABruteForceSearch) {
  // Pages 0x20000000-0x20008000 of a two-letter alphabet with two pages left
  // uncommitted; every match must lie inside one run of committed pages.
  const std::uint32_t lo = 0x20000000, hi = 0x20008000;
  std::mt19937 rng(7);
  for (std::uint32_t page = lo; page < hi; page += 0x1000) {
    if (page == 0x20003000 || page == 0x20006000) continue;
    ASSERT_TRUE(m.commit(page, 0x1000));
    for (std::uint32_t i = 0; i < 0x1000; ++i) m.base[page + i] = "ab"[rng() % 2];
  }
  auto run_end = [&](std::uint64_t a) {
    std::uint64_t p = a & ~0xFFFull;
    while (p < hi && m.committed(static_cast<std::uint32_t>(p))) p += 0x1000;
    return p;
  };
  for (int iter = 0; iter < 200; ++iter) {
    std::string pat(1 + rng() % 9, 'a');
    for (char& c : pat) c = "ab"[rng() % 2];
    std::uint32_t from = lo + rng() % (hi - lo), to = lo + rng() % (hi - lo);
    if (iter % 4 == 0) from = lo, to = hi;
    std::size_t max = iter % 3 == 0 ? 5 : 100000;
    std::vector<std::uint32_t> expect;
    for (std::uint64_t a = from; a + pat.size() <= to && expect.size() < max; ++a) {
      if (!m.committed(static_cast<std::uint32_t>(a)) || a + pat.size() > run_end(a)) continue;
      if (std::memcmp(m.base + a, pat.data(), pat.size()) == 0) expect.push_back(static_cast<std::uint32_t>(a));
    }
    ASSERT_EQ(m.find(pat.data(), pat.size(), from, to, max), expect) << pat << " " << std::hex << from << "-" << to;
  }
}

TEST(GuestMemoryFindWatched, SkipsWatchedPagesWithoutFiringThem) {
  ChildResult r = run_child([] {
    GuestMemory m;
    check(m.commit(0x10000000, 0x3000));
    GuestMemory::install_fault_reporter();
    std::memcpy(m.base + 0x10000FFC, "PATTERN!", 8);  // across pages 0 and 1
    std::memcpy(m.base + 0x10001800, "PATTERN!", 8);  // page 1
    std::memcpy(m.base + 0x10002000, "PATTERN!", 8);  // page 2
    m.watch(0x10001000, 0x1000, 1);
    auto hits = m.find("PATTERN!", 8, 0x10000000, 0x10003000, 10);
    for (std::uint32_t a : hits) std::fprintf(stderr, "hit %08X\n", a);
    read_byte(m, 0x10001000);  // the watch is still there
  });
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err,
            "hit 10002000\n"
            "watch: CPU read from guest 10001000 in watched range 10001000-10002000 (tag 00000001)\n");
}

// ---- write tracking ------------------------------------------------------------

TEST(GuestMemoryTracking, TrackedWriteIsStampedByTwoScans) {
  GuestMemory m;
  const std::uint32_t start = 0x10000000, size = 0x10000;
  ASSERT_TRUE(m.commit(start, size));
  EXPECT_EQ(m.scans.load(), 0u);
  m.set_watched({{start, size}});
  wait_scans(m, 1);  // every page is read-only now
  auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "guest-writes"), names.end());

  const std::uint32_t before = m.generation.load();
  EXPECT_EQ(m.written_pages.load(), 0u);
  EXPECT_FALSE(m.written_since(start, size, 0));
  zorv::ppc::store32(m.base, 0x10003010, 0xDEADBEEF);  // a tracked write fault
  zorv::ppc::store32(m.base, 0x10003020, 0x01020304);  // free until the next scan protects again
  wait_scans(m, m.scans.load() + 3);

  EXPECT_EQ(zorv::ppc::load32(m.base, 0x10003010), 0xDEADBEEFu);
  EXPECT_EQ(zorv::ppc::load32(m.base, 0x10003020), 0x01020304u);
  // Both writes normally fall between two scans: one fault, two stamps. A
  // scan between them gives the second write its own fault and stamps.
  const std::uint64_t stamps = m.written_pages.load();
  EXPECT_TRUE(stamps == 2 || stamps == 3 || stamps == 4) << stamps;
  // The last stamp L: written_since is true for every generation recorded
  // before it (so also for L - 1, the first of the two stamps), false from L.
  std::uint32_t last = before;
  while (m.written_since(0x10003000, 1, last)) ++last;
  EXPECT_GE(last, before + 2);
  EXPECT_LE(last, m.generation.load());
  for (std::uint32_t g = before; g < last; ++g) EXPECT_TRUE(m.written_since(0x10003000, 0x1000, g)) << g;
  EXPECT_FALSE(m.written_since(0x10003000, 0x1000, last));
  EXPECT_TRUE(m.written_since(start, size, before));
  EXPECT_FALSE(m.written_since(start, 0x3000, 0));
  EXPECT_FALSE(m.written_since(0x10004000, 0xC000, 0));

  // No write: the page stays quiet however many scans pass.
  const std::uint64_t quiet = m.written_pages.load();
  wait_scans(m, m.scans.load() + 3);
  EXPECT_EQ(m.written_pages.load(), quiet);
  EXPECT_FALSE(m.written_since(0x10003000, 0x1000, last));
}

// A watch placed before write tracking first protects its page keeps the
// page inaccessible: the scanner's read-only protection does not replace it,
// so the next read still fires the watch; a write to a page both watched and
// tracked fires the watch and is then seen by the tracker too.
TEST(GuestMemoryTracking, WatchedPagesStayInaccessibleUnderTracking) {
  ChildResult r = run_child([] {
    GuestMemory m;
    check(m.commit(0x10000000, 0x10000));
    GuestMemory::install_fault_reporter();
    m.watch(0x10002000, 0x1000, 0x1);
    m.watch(0x10004000, 0x1000, 0x2);
    m.set_watched({{0x10000000, 0x10000}});
    wait_scans(m, 3);
    read_byte(m, 0x10002010);
    const std::uint32_t g = m.generation.load();
    write_byte(m, 0x10004020, 5);
    wait_scans(m, m.scans.load() + 3);
    check(m.written_since(0x10004000, 0x1000, g));
    check(read_byte(m, 0x10004020) == 5);
    // Fired watches leave the pages to the tracker: no further lines.
    read_byte(m, 0x10002010);
    write_byte(m, 0x10002010, 1);
  });
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err,
            "watch: CPU read from guest 10002010 in watched range 10002000-10003000 (tag 00000001)\n"
            "watch: CPU write to guest 10004020 in watched range 10004000-10005000 (tag 00000002)\n");
}

TEST(GuestMemoryTracking, WrittenSinceEdgesAndRangesAtTheTop) {
  GuestMemory m;
  ASSERT_TRUE(m.commit(0xFFFF0000, 0x10000));
  // A range running past 2^32 is cut at the last page, by the scanner and by
  // written_since.
  m.set_watched({{0xFFFF8000, 0xFFFFFFFF}, {0x20000000, 0x1000}});
  wait_scans(m, 1);
  const std::uint32_t before = m.generation.load();
  write_byte(m, 0xFFFFFFFF, 1);
  // The write is stamped by two scans at least: a scan that protects the page
  // again between the fault and the retried write gives it a second fault and
  // more stamps. Waiting for the stamps, not for a number of scans.
  ASSERT_TRUE(wait_for([&] { return m.written_pages.load() >= 2 && m.written_since(0xFFFFF000, 0x1000, before + 1); }))
      << m.written_pages.load() << " stamps";
  EXPECT_TRUE(m.written_since(0xFFFFF000, 0xFFFFFFFF, before));
  EXPECT_TRUE(m.written_since(0xFFFFFFFF, 1, before));
  EXPECT_FALSE(m.written_since(0xFFFFFFFF, 0, before));
  EXPECT_FALSE(m.written_since(0xFFFF0000, 0xF000, before));
  EXPECT_FALSE(m.written_since(0x20000000, 0x1000, 0));
  // Without another write the stamps stop.
  wait_scans(m, m.scans.load() + 3);
  const std::uint64_t quiet = m.written_pages.load();
  const std::uint32_t settled = m.generation.load();
  wait_scans(m, m.scans.load() + 3);
  EXPECT_EQ(m.written_pages.load(), quiet);
  EXPECT_FALSE(m.written_since(0xFFFFF000, 0x1000, settled));

  // Ranges can be replaced; the scanner is the same thread, and only the new
  // range is stamped.
  m.set_watched({{0xFFFF0000, 0x1000}});
  const std::uint64_t s = m.scans.load();
  wait_scans(m, s + 2);
  const std::uint32_t replaced = m.generation.load();
  write_byte(m, 0xFFFF0000, 2);
  write_byte(m, 0xFFFFF000, 3);  // no longer tracked
  ASSERT_TRUE(wait_for([&] { return m.written_pages.load() >= quiet + 2 && m.written_since(0xFFFF0000, 1, replaced + 1); }))
      << m.written_pages.load() << " stamps";
  wait_scans(m, m.scans.load() + 3);
  EXPECT_FALSE(m.written_since(0xFFFFF000, 0x1000, settled));
  EXPECT_FALSE(m.written_since(0xFFFF1000, 0xE000, before));
  auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "guest-writes"), 1);
}

TEST(GuestMemoryTracking, BusyWritersLeaveNoPageUntracked) {
  // More writers than cores fault on many tracked pages while the scanner
  // protects them again and again, so that writers are often preempted in
  // the middle of a fault. Afterwards every page must still be tracked: one
  // more write to each is seen.
  constexpr std::uint32_t kPages = 512;
  constexpr int kThreads = 48, kWrites = 40000;
  ChildResult r = run_child([] {
    GuestMemory m;
    const std::uint32_t start = 0x10000000;
    check(m.commit(start, kPages * 0x1000));
    GuestMemory::install_fault_reporter();
    m.set_watched({{start, kPages * 0x1000}});
    wait_scans(m, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, t] {
        for (std::uint32_t i = 0; i < kWrites; ++i) {
          const std::uint32_t page = (i * 7 + static_cast<std::uint32_t>(t) * 61) % kPages;
          write_byte(m, start + page * 0x1000 + static_cast<std::uint32_t>(t), 1);
        }
      });
    }
    for (auto& th : threads) th.join();
    wait_scans(m, m.scans.load() + 3);
    const std::uint32_t g = m.generation.load();
    for (std::uint32_t p = 0; p < kPages; ++p) write_byte(m, start + p * 0x1000 + 0x800, 2);
    auto unseen = [&] {
      std::uint32_t n = 0;
      for (std::uint32_t p = 0; p < kPages; ++p) n += !m.written_since(start + p * 0x1000, 0x1000, g);
      return n;
    };
    if (!wait_for([&] { return unseen() == 0; })) std::fprintf(stderr, "%u pages with a lost write\n", unseen());
  });
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, "");
}

TEST(GuestMemoryTracking, FiringWatchesRacedAgainstTheFirstScanLoseNoWrite) {
  // Readers fire debug watches on pages that tracking has not protected yet
  // while the scanner's first scan of those pages makes them read-only. The
  // readers that find a watch already fired restore the page themselves; none
  // may leave it writable once the scan has marked it protected, or every
  // later write to it goes unseen. Each round starts with fresh pages
  // (commit() makes them unprotected again) and lets the scan and the
  // readers go at the same moment: the scanner waits for the range lock at
  // the start of its next scan while the round is set up.
  ChildResult r = run_child([] {
    constexpr std::uint32_t kPages = 64, kStart = 0x10000000;  // every other page: each a run of its own
    GuestMemory m;
    check(m.commit(kStart, 2 * kPages * 0x1000));
    GuestMemory::install_fault_reporter();
    std::vector<GuestMemory::Range> ranges;
    std::vector<std::uint32_t> pages;
    for (std::uint32_t p = 0; p < kPages; ++p) {
      pages.push_back(kStart + 2 * p * 0x1000);
      ranges.push_back({pages.back(), 0x1000});
    }
    m.set_watched(ranges);
    wait_scans(m, 1);
    PageReaders readers(m, pages);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::uint32_t lost = 0;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < deadline && lost == 0) {
      ++rounds;
      std::uint64_t first_scan = 0;
      {
        std::lock_guard<std::mutex> hold(m.watched_m);
        // Past its sleep, the scanner now waits for this lock.
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
        check(m.commit(kStart, 2 * kPages * 0x1000));
        for (std::uint32_t page : pages) m.watch(page, 0x1000, 0);
        first_scan = m.scans.load() + 1;
        readers.start();
      }
      while (!readers.finished()) std::this_thread::yield();
      // Once the first scan since the commit is over, every page is
      // protected; a write to each must then be seen by the next scans.
      wait_scans(m, first_scan);
      const std::uint32_t g = m.generation.load();
      for (std::uint32_t page : pages) write_byte(m, page + 1, 1);
      wait_scans(m, m.scans.load() + 2);
      for (std::uint32_t page : pages) lost += !m.written_since(page, 0x1000, g);
    }
    if (lost != 0) std::fprintf(stderr, "%u writes lost in round %d\n", lost, rounds);
  });
  EXPECT_TRUE(r.exited(0)) << describe(r).substr(0, 2000);
  // Only watch lines, one per page and round.
  EXPECT_EQ(count_of(r.err, "\n"), count_of(r.err, "watch: CPU read from guest 1"));
  const std::size_t lost = r.err.find("writes lost");
  EXPECT_EQ(lost, std::string::npos) << r.err.substr(lost);
}

TEST(GuestMemoryTracking, ManyWritersOfTrackedPages) {
  // Threads write the same tracked pages while the scanner protects them
  // again and again; faults of two writers on one page must all be absorbed
  // (with the reporter on, a wrong fault ends the child with code 3).
  constexpr int kThreads = 8, kWrites = 20000;
  ChildResult r = run_child([] {
    GuestMemory m;
    const std::uint32_t start = 0x10000000;
    check(m.commit(start, 0x4000));
    GuestMemory::install_fault_reporter();
    m.set_watched({{start, 0x4000}});
    wait_scans(m, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, t] {
        for (std::uint32_t i = 1; i <= kWrites; ++i) {
          std::uint32_t page = start + 0x1000 * (i % 4);
          zorv::ppc::store32(m.base, page + 4 * static_cast<std::uint32_t>(t), i);
        }
      });
    }
    for (auto& th : threads) th.join();
    wait_scans(m, m.scans.load() + 3);
    for (int t = 0; t < kThreads; ++t)
      for (std::uint32_t p = 0; p < 4; ++p) {
        std::uint32_t expect = kWrites - ((kWrites - p) % 4 + 4) % 4;
        std::uint32_t got = zorv::ppc::load32(m.base, start + 0x1000 * p + 4 * static_cast<std::uint32_t>(t));
        if (got != expect) std::fprintf(stderr, "thread %d page %u: %u, not %u\n", t, p, got, expect);
      }
    if (m.written_pages.load() < 8) std::fprintf(stderr, "only %lu stamps\n", static_cast<unsigned long>(m.written_pages.load()));
  });
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, "");
}

}  // namespace
