/*
 * Debug aids for a running game, steered by environment variables and the runtime's trace flag.
 * Two schedules of seconds since process start are parsed during static initialisation, and
 * timed_actions compares them with the clock on each call to capture a picture or toggle the
 * settings. trace_import counts calls by name in one map under a mutex, and print_import_summary
 * later copies that map out and prints it sorted. peek_objects dumps chosen words of guest memory.
 * timed_actions takes no lock around the schedules, so its calls must come from one thread at a
 * time.
 */
#include "main/diagnostics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "boot/launcher/launcher.h"
#include "boot/paths.h"
#include "core/guest_memory.h"
#include "core/numbers.h"
#include "gfx/vk/presenter.h"
#include "main/launch.h"
#include "os/coreinit_thread.h"
#include "os/runtime.h"
#include "ppc/guest.h"

namespace zorv {
namespace {

// The import counts are shared by every guest thread that calls an import
// while tracing.
std::mutex g_import_calls_m;
std::map<std::string, std::uint64_t> g_import_calls;

// A steady clock, so changing the system time does not shift the schedules.
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

// Hexadecimal number at the start of text (0 when there is none), as the
// exit report reads its variable; the position after it goes to *end.
std::uint32_t leading_hex(const char* text, const char** end) {
  const NumberRead<unsigned long> v = c_strtoul(text, 16);
  if (end) *end = text + v.used;
  return static_cast<std::uint32_t>(v.value);
}

// Returns 0 for a word that cannot be read, so a printed 00000000 can mean either a zero or
// uncommitted memory. The upper limit is needed because addr + 3 wraps: 0xFFFFFFFD + 3 is 0.
std::uint32_t peek_word(const core::GuestMemory& m, std::uint32_t addr) {
  // Both the first and the last byte of the word must lie in committed
  // pages: a word at the end of a page reaches into the next.
  if (!m.committed(addr) || !m.committed(addr + 3) || addr > 0xFFFFFFFCu) return 0;
  return ppc::load32(m.base, addr);
}

}  // namespace

// Tests the first character only: "1" and "10" arm it, while null, "" and "0" do not.
bool dump_key_armed(const char* value) { return value != nullptr && value[0] == '1'; }

bool g_dump_key = dump_key_armed(std::getenv("ZORV_DUMP_KEY"));

// Any single character separates entries: "5,10.5" reads 5, skips the comma and reads 10.5.
// Parsing stops at the first entry that is not a number and keeps those before it.
Timed::Timed(const char* variable) {
  const char* v = std::getenv(variable);
  if (!v) return;
  const char* p = v;
  for (;;) {
    const NumberRead<double> d = c_strtod(p);
    if (!d.ok()) break;
    // A schedule entry must be a finite number of seconds.
    if (std::isfinite(d.value)) times.push_back(d.value);
    p += d.used;
    if (*p == '\0') break;
    ++p;
  }
  // timed_actions looks only at the entry at next, so the times must ascend. The finite check
  // above also keeps NaN out, which would break the ordering std::sort relies on.
  std::sort(times.begin(), times.end());
}

Timed& shot_schedule() {
  static Timed t("ZORV_SHOT");
  return t;
}
Timed& settings_schedule() {
  static Timed t("ZORV_SETTINGS_AT");
  return t;
}
// Read during static initialisation, like the process start time.
const bool g_schedules_read = (shot_schedule(), settings_schedule(), true);

void timed_actions(gfx::Presenter& presenter, const boot::AppPaths& paths) {
  const double t =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                              g_process_start)
                              .count()) /
      1e9;
  Timed& shots = shot_schedule();
  // At most one entry of each schedule is taken per call, so entries that are overdue together run
  // on successive calls. A negative entry is used up without any action.
  if (shots.next < shots.times.size() && t >= shots.times[shots.next]) {
    double entry = shots.times[shots.next++];
    if (entry >= 0) {
      std::filesystem::path folder = paths.repo.empty() ? paths.data : paths.repo / "build";
      char name[64];
      // The fraction is cut off: an entry of 12.7 writes shot_12.bmp.
      std::snprintf(name, sizeof name, "shot_%lld.bmp", static_cast<long long>(entry));
      presenter.capture((folder / name).string());
    }
  }
  Timed& settings = settings_schedule();
  if (settings.next < settings.times.size() && t >= settings.times[settings.next]) {
    const double entry = settings.times[settings.next++];
    if (entry >= 0 && g_launcher) g_launcher->toggle_settings();
  }
}

// Counts the call even when tracing is off; the flag governs only note_import and the printing.
void trace_import(const char* name) {
  const bool trace = os::rt().trace;
  if (trace) os::note_import(name);
  std::uint64_t n;
  {
    std::lock_guard<std::mutex> g(g_import_calls_m);
    // The new count is copied under the lock, so each call sees its own number and the printing
    // below can run unlocked. Exactly three calls per name are shown, however many threads call.
    n = ++g_import_calls[name];
  }
  if (trace && n <= 3) {
    std::fprintf(stderr, "[import f%u] %s%s\n", os::rt().frame_count.load(), name,
                 n == 3 ? " (further calls not shown)" : "");
  }
}

void print_import_summary() {
  profiler::report();
  read_watch::report();
  if (!os::rt().trace) return;
  std::vector<std::pair<std::uint64_t, std::string>> rows;
  std::uint64_t gx2 = 0;
  {
    // Rows are copied out so that sorting and printing do not hold up threads in trace_import.
    std::lock_guard<std::mutex> g(g_import_calls_m);
    for (const auto& [name, count] : g_import_calls) {
      rows.emplace_back(count, name);
      if (name.rfind("gx2.", 0) == 0) gx2 += count;
    }
  }
  std::printf("import calls: %zu distinct\n", rows.size());
  std::printf("gx2 calls: %llu\n", static_cast<unsigned long long>(gx2));
  // Highest count first; equal counts go by name in descending order.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  for (const auto& [count, name] : rows) {
    std::printf("  %10llu %s\n", static_cast<unsigned long long>(count), name.c_str());
  }
}

// ZORV_PEEK has two forms. "@10001000:0,1C" prints one line with the words at 10001000 and
// 1000101C. Without the "@", the number is a value to search for, and each aligned word equal to
// it gets such a line, with offsets counted from the match.
void peek_objects(const core::GuestMemory& memory) {
  const char* v = std::getenv("ZORV_PEEK");
  if (!v) return;
  bool address_form = false;
  if (*v == '@') {
    address_form = true;
    ++v;
  }
  const char* p = v;
  std::uint32_t value = leading_hex(p, &p);
  std::vector<std::uint32_t> offsets;
  if (const char* colon = std::strchr(v, ':')) {
    const char* q = colon + 1;
    if (*q != '\0') {
      for (;;) {
        const char* e = nullptr;
        offsets.push_back(leading_hex(q, &e));
        // Continues from the next comma, not from where the number ended, so "4x,8" gives 4 and 8,
        // and an empty entry gives offset 0.
        const char* comma = std::strchr(q, ',');
        if (!comma) break;
        q = comma + 1;
      }
    }
  }
  auto line = [&](std::uint32_t at) {
    std::string text;
    char b[32];
    std::snprintf(b, sizeof b, "peek %08X:", at);
    text += b;
    for (std::uint32_t off : offsets) {
      std::snprintf(b, sizeof b, " +%X=%08X", off, peek_word(memory, at + off));
      text += b;
    }
    std::printf("%s\n", text.c_str());
  };
  if (address_form) {
    line(value);
    return;
  }
  for (std::uint64_t page = 0x01000000; page <= 0xFFFFE000; page += 0x1000) {
    auto pa = static_cast<std::uint32_t>(page);
    // Checked once per 4 KiB page, which lets the inner loop load words directly instead of
    // through peek_word.
    if (!memory.committed(pa)) continue;
    for (std::uint32_t off = 0; off < 0x1000; off += 4) {
      if (ppc::load32(memory.base, pa + off) == value) line(pa + off);
    }
  }
}

}  // namespace zorv

namespace zorv::profiler {
void start_from_env() {}
bool running() { return false; }
void report() {}
void name_this_thread(const wchar_t* name) {
  // Wide characters outside ASCII become "?" here; the OS layer cuts the
  // name to the system's 15 characters.
  std::string ascii;
  // Each wide character yields one byte, so the loop itself keeps the name within 15 bytes. The c
  // >= 0 test matters where wchar_t is signed.
  for (std::size_t i = 0; name[i] != 0 && i < 15; ++i) {
    wchar_t c = name[i];
    ascii.push_back((c >= 0 && c < 128) ? static_cast<char>(c) : '?');
  }
  os::name_host_thread(ascii.c_str());
}
}  // namespace zorv::profiler

namespace zorv::read_watch {
void start_from_env(std::uint8_t*) {}
void watch(std::uint8_t*, std::uint32_t, bool) {}
void poll() {}
void report() {}
}  // namespace zorv::read_watch
