// Tools for unattended runs and for diagnosis, switched by environment
// variables: timed screenshots and settings toggles, the frame-dump key, the
// import trace with its summary, the exit report of guest words, and the
// profiler and read-watch interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::boot {
struct AppPaths;
}
namespace zorv::core {
class GuestMemory;
}
namespace zorv::gfx {
class Presenter;
}

namespace zorv {

// A schedule of seconds since the process start, read from one variable.
struct Timed {
  explicit Timed(const char* variable);
  std::vector<double> times;  // ascending
  std::uint64_t next = 0;     // first entry not yet used
};

// True when ZORV_DUMP_KEY is set and starts with "1": F9 schedules frame dumps.
extern bool g_dump_key;
// Whether a ZORV_DUMP_KEY value (null when unset) arms the key.
bool dump_key_armed(const char* value);

// One call per pass of the launcher loop and of the windowed main loop.
void timed_actions(gfx::Presenter& presenter, const boot::AppPaths& paths);
// The import trace hook: counts every import call, and prints the first three
// calls of each name while tracing.
void trace_import(const char* name);
// At both ends of the run: the call counts, most called first (tracing only).
void print_import_summary();
// At the immediate end of the run: the words ZORV_PEEK asks for.
void peek_objects(const core::GuestMemory& memory);

// The schedules as read at start (for tests).
Timed& shot_schedule();
Timed& settings_schedule();

}  // namespace zorv

namespace zorv::profiler {
void start_from_env();
bool running();
void report();
// Names the calling host thread: at most 15 characters, non-ASCII as "?".
void name_this_thread(const wchar_t* name);
}  // namespace zorv::profiler

namespace zorv::read_watch {
void start_from_env(std::uint8_t* base);
void watch(std::uint8_t* base, std::uint32_t address, bool on);
void poll();
void report();
}  // namespace zorv::read_watch
