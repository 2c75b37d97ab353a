// The guest's 4 GiB address space inside the host process.
//
// Guest address A lies at host address base + A. The whole 4 GiB is reserved
// at once without backing store; pages (4 KiB) become usable through commit()
// and are never given back. On top of the reservation this class offers the
// bump allocator of the host-made guest objects, write tracking for caches of
// guest data, one-shot debug watches, a byte-pattern search, and the
// process's SIGSEGV/SIGBUS handler, which serves tracking and watches and,
// once the fault reporter is on, reports every other fault and ends the
// process with exit code 3.
//
// One instance exists at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::core {

class GuestMemory {
 public:
  // One guest range under write tracking.
  struct Range {
    std::uint32_t start;
    std::uint32_t size;
  };

  static constexpr std::uint64_t kSize = 0x100000000ull;
  // An inaccessible guard past the 4 GiB, part of the reservation: an access
  // that straddles the top of the space ends in the guest memory fault report
  // and never touches host memory.
  static constexpr std::uint64_t kGuardSize = 0x10000;
  static constexpr std::uint64_t kReservation = kSize + kGuardSize;
  static constexpr std::uint32_t kPageShift = 12;
  static constexpr std::uint32_t kPageSize = 0x1000;
  static constexpr std::uint32_t kPageCount = 0x100000;
  // The area of guest objects made by the runtime itself (alloc_hle).
  static constexpr std::uint32_t kHleStart = 0x70000000;
  static constexpr std::uint32_t kHleEnd = 0x71000000;

  // Reserves the 4 GiB and installs the fault handler. Throws
  // std::runtime_error("cannot reserve 4 GB of address space for guest
  // memory") when the reservation fails.
  GuestMemory();
  // Stops the scanner, releases the reservation and clears current(). The
  // signal handler stays installed.
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  // The live instance, or null.
  static GuestMemory* current();

  // Makes every page touching [address, address + size) readable and
  // writable (page state exactly "committed"). A range ending past 2^32 is
  // refused. Returns false, with every page state unchanged, on failure.
  bool commit(std::uint32_t address, std::uint32_t size);
  bool committed(std::uint32_t address) const;
  // Every page of [address, address + size) is committed; false for a range
  // that passes 2^32. An empty range below 2^32 counts as committed.
  bool committed(std::uint64_t address, std::uint64_t size) const;

  // Bump allocation in [0x70000000, 0x71000000); align is a power of two.
  // Safe from any thread. Throws std::runtime_error("HLE guest object area
  // exhausted") when the block does not fit; the cursor is then unchanged.
  std::uint32_t alloc_hle(std::uint32_t size, std::uint32_t align);

  // Write tracking: replaces the tracked ranges and starts the scanner
  // thread "guest-writes" on the first call.
  void set_watched(std::vector<Range> ranges);
  // True when a scan newer than `since` (a value of `generation` recorded
  // earlier) saw a page of the range written.
  bool written_since(std::uint32_t address, std::uint32_t size, std::uint32_t since) const;

  // One-shot debug watch over the whole pages inside [address, address +
  // size): the first access prints one "watch:" line on standard error.
  // Watched pages stay inaccessible whatever write tracking does with them.
  void watch(std::uint32_t address, std::uint32_t size, std::uint32_t tag);

  // Guest addresses of the matches of the pattern inside [from, to), in
  // ascending order, at most `max` of them, overlapping ones included.
  // Uncommitted and watched pages are skipped; a match never spans one of
  // them. Reads guest memory without a lock.
  std::vector<std::uint32_t> find(const void* pattern, std::size_t length, std::uint32_t from, std::uint32_t to,
                                  std::size_t max) const;

  // From now on a fault that is neither a tracked write nor a watch is
  // reported and ends the process with exit code 3.
  static void install_fault_reporter();

  std::uint8_t* base = nullptr;
  // Next free address of the HLE object area.
  std::atomic<std::uint32_t> hle_cursor{kHleStart};
  // Per page: the number of the scan that last saw it written (0 = never).
  // Written by the scanner only; read through std::atomic_ref.
  std::unique_ptr<std::uint32_t[]> generations;
  // Number of scans completed so far; callers record it when they take a
  // copy of guest data and later pass it to written_since().
  std::atomic<std::uint32_t> generation{0};
  std::mutex watched_m;  // guards watched
  std::vector<Range> watched;
  std::thread scanner;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> scans{0};
  std::atomic<std::uint64_t> written_pages{0};

 private:
  void scan_loop();
};

}  // namespace zorv::core
