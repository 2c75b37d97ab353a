// zorv: the entry point. The launch phase chooses the game and the settings
// of this run; start-up loads the executable into guest memory, fills the OS
// runtime, registers every host implementation and hook, and starts the guest
// main thread; the host main thread then runs the main loop until the run
// ends.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/ax.h"
#include "boot/launcher/launcher.h"
#include "boot/paths.h"
#include "boot/settings.h"
#include "boot/shader_job.h"
#include "core/guest_areas.h"
#include "core/numbers.h"
#include "core/guest_memory.h"
#include "core/image.h"
#include "fs/game_dump.h"
#include "fs/host_file.h"
#include "fs/overlay.h"
#include "game/hooks.h"
#include "gfx/gx2.h"
#include "gfx/vk/presenter.h"
#include "input/controller_libs.h"
#include "input/host_input.h"
#include "input/pointer_window.h"
#include "main/diagnostics.h"
#include "main/launch.h"
#include "main/settings_export.h"
#include "os/coreinit_thread.h"
#include "os/registration.h"
#include "os/runtime.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"

namespace {

using namespace zorv;
using namespace std::chrono_literals;

constexpr std::uint32_t kEntry = 0x02E84370u;

void sleep_ns(long ns) {
  timespec req{ns / 1000000000L, ns % 1000000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count()) /
         1e9;
}

// Ends the process after the run's last output: standard I/O flushed, no
// static destructor run while other threads may still live.
[[noreturn]] void end_process(int code) {
  audio::finish_wav_dump();
  fs::finish_at_process_end();  // the play log and snapshots: on the disk, or gone when empty
  std::fflush(nullptr);         // every open stream, the research logs too
  _exit(code);
}

void static_init_stub(ppc::Context&, std::uint8_t*) {}

// State shared with the guest main thread.
struct GuestMainState {
  std::atomic<std::uint64_t> pipelines_done{0};
  std::atomic<std::uint64_t> pipelines_total{0};
  std::atomic<bool> pipelines_ready{false};
  std::atomic<bool> guest_finished{false};
  std::int32_t exit_code = 0;
};

void guest_main(GuestMainState& state, ppc::Context& ctx, std::uint8_t* base) {
  profiler::name_this_thread(L"guest main thread (core 1)");
  gfx::precompile_pipelines([&](std::size_t done, std::size_t total) {
    state.pipelines_done.store(done);
    state.pipelines_total.store(total);
  });
  state.pipelines_ready.store(true);
  std::printf("calling __rpx_start (%08X)\n", kEntry);
  try {
    os::GuestMainEnd end = os::run_guest_main(ctx, base, kEntry);
    switch (end.how) {
      case os::GuestMainEnd::returned:
        std::printf("__rpx_start returned, r3=%08X\n", static_cast<std::uint32_t>(end.code));
        break;
      case os::GuestMainEnd::exit:
        state.exit_code = end.code;
        std::printf("guest called exit(%d)\n", end.code);
        break;
      case os::GuestMainEnd::thread_exit:
        // A thread-exit request of the guest main thread ends the run with
        // its code, as the entry point returning would.
        state.exit_code = end.code;
        std::printf("guest main thread exited (%d)\n", end.code);
        break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    end_process(1);
  } catch (...) {
    std::fprintf(stderr, "guest main thread ended by an unknown exception\n");
    end_process(1);
  }
  state.guest_finished.store(true);
}

// Everything one run holds, in the order it is made; members are destroyed
// in the reverse order when start-up ends early.
struct Run {
  Args args;
  boot::AppPaths paths;
  boot::Settings settings;
  std::vector<std::filesystem::path> sources;
  std::string error;
  std::optional<fs::GameImage> game;
  gfx::Presenter presenter;
  // Destroyed before the presenter; the guard below clears the globals that
  // point at it first.
  std::unique_ptr<boot::Launcher> launcher;
  struct LauncherGlobals {
    gfx::Presenter& presenter;
    ~LauncherGlobals() {
      presenter.event_hook = nullptr;
      g_launcher = nullptr;
    }
  } launcher_globals{presenter};
  std::filesystem::path shader_dir;
  bool headless = false;
  std::optional<recomp::Image> image;
  std::optional<core::GuestMemory> memory;
  std::optional<fs::OverlayFs> volumes;
  std::uint8_t* base = nullptr;
  ppc::Context ctx;
  GuestMainState state;
  os::HostThread main_thread;
};

// ---- launch phase ----

// The game sources of this run: the command line's, else the remembered
// ones, else the repository's demo title; and the game opened from them.
void choose_game(Run& r) {
  r.sources = r.args.games;
  if (r.sources.empty()) r.sources = boot::load_game_sources(r.paths);
  if (r.sources.empty()) r.sources = boot::repo_game_sources(r.paths);
  if (r.sources.empty()) {
    r.error = "No game set up yet. Start without --headless to choose it, or run: zorv --install <.wua or game folder>";
  } else {
    r.game = fs::open_game(r.sources, &r.error);
  }
}

// --install: the checked game's sources are remembered in config.ini.
std::optional<int> remember_install(Run& r) {
  if (!r.game) {
    std::fprintf(stderr, "%s\n", r.error.c_str());
    return 1;
  }
  if (!boot::save_game_sources(r.paths, r.sources)) {
    std::fprintf(stderr, "cannot write %s\n", r.paths.config().c_str());
    return 1;
  }
  std::printf("installed: %s\n", r.paths.config().c_str());
  return std::nullopt;
}

// Windowed: the window, host input and the launcher, whose title screen
// runs until the user starts the game.
std::optional<int> open_window_and_launcher(Run& r) {
  settings_env(r.settings, false);
  input::set_hints();
  int width = 1280, height = 720;
  boot::read_window_size(r.settings.window_size, width, height);
  if (const char* v = std::getenv("ZORV_WINDOW")) boot::read_window_size(v, width, height);
  if (!r.presenter.init("Zib-Zib", width, height, false)) {
    std::fprintf(stderr, "window/Vulkan init failed: %s\n", r.presenter.error.c_str());
    return 1;
  }
  std::printf("Vulkan device: %s\n", r.presenter.device_name().c_str());
  input::init(r.paths.data, true);
  input::set_window(r.presenter.window_handle());
  input::set_suspended(true);
  r.presenter.set_display_mode(r.settings.display_mode == "fullscreen"   ? 2
                               : r.settings.display_mode == "borderless" ? 1
                                                                         : 0);
  r.presenter.set_sharp_scaling(r.settings.sharp_scaling);
  r.launcher = std::make_unique<boot::Launcher>(r.paths, r.presenter, r.sources, r.game, r.error, r.settings,
                                                !r.args.play);
  g_launcher = r.launcher.get();
  r.presenter.event_hook = on_event;
  while (!r.launcher->ready_to_boot()) {
    timed_actions(r.presenter, r.paths);
    if (!r.presenter.pump_events()) return 0;
    if (!r.launcher->frame(boot::LaunchState{})) return 0;
    input::update();
    r.presenter.present_clear(0, 0, 0);
    sleep_ns(15000000L);
  }
  r.game = r.launcher->take_game();
  r.settings = r.launcher->settings();
  r.shader_dir = r.launcher->shader_dir();
  return std::nullopt;
}

// Command line, paths, settings, the game, then the console set-up or the
// window and launcher. A value ends the run with that exit code.
std::optional<int> launch_phase(Run& r, int argc, char** argv) {
  // A file-size limit makes a write fail (and the file helpers report it)
  // instead of killing the program with SIGXFSZ.
  fs::ignore_file_size_signal();
  r.args = parse_args(argc, argv);
  r.paths = boot::find_paths(argc > 0 ? std::filesystem::path(argv[0]) : std::filesystem::path(), r.args.data_dir);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  r.settings = boot::load_settings(r.paths);
  std::printf("data folder: %s\n", r.paths.data.c_str());
  choose_game(r);
  if (r.args.install) {
    if (std::optional<int> code = remember_install(r)) return code;
  }
  r.headless = r.args.headless || r.args.install;
  if (r.headless) {
    boot::SetupResult setup = boot::run_setup(r.paths, std::move(r.game), r.error);
    if (!setup.game) return 1;
    r.game = std::move(setup.game);
    r.shader_dir = setup.shader_dir;
  } else if (std::optional<int> code = open_window_and_launcher(r)) {
    return code;
  }
  std::printf("game: base %s, update %s (v%u)\n", r.game->base.label.c_str(),
              r.game->update.tree ? r.game->update.label.c_str() : "merged", r.game->update.version);
  if (r.args.install) return 0;
  return std::nullopt;
}

// ---- start-up ----

// The executable loaded and its sections mapped into a new guest memory,
// with the fixed guest areas committed.
std::optional<int> load_and_map_executable(Run& r) {
  r.image = recomp::load_image(r.game->rpx, &r.error);
  if (!r.image) {
    std::fprintf(stderr, "cannot load the executable: %s\n", r.error.c_str());
    return 1;
  }
  core::GuestMemory& memory = r.memory.emplace();
  core::GuestMemory::install_fault_reporter();
  read_watch::start_from_env(memory.base);
  std::printf("guest memory at %p\n", static_cast<void*>(memory.base));

  for (const recomp::Section& s : r.image->sections) {
    if (s.addr == 0 || s.addr >= 0xC0000000u || s.size == 0 || (s.type != 1 && s.type != 8)) continue;
    // A section whose end passes 2^32 is refused like any uncommittable one.
    if (std::uint64_t{s.addr} + s.size > 0x100000000ull || !memory.commit(s.addr, s.size)) {
      std::fprintf(stderr, "cannot commit %s at %08X\n", s.name.c_str(), s.addr);
      return 1;
    }
    if (!s.data.empty()) {
      std::memcpy(memory.base + s.addr, s.data.data(), std::min<std::size_t>(s.data.size(), s.size));
    }
    std::printf("  mapped %-10s %08X-%08X\n", s.name.c_str(), s.addr, static_cast<std::uint32_t>(s.addr + s.size));
  }
  for (const core::GuestArea& a : core::kFixedAreas) {
    if (!memory.commit(a.start, a.size)) {
      std::fprintf(stderr, "cannot commit guest memory regions\n");
      return 1;
    }
  }
  r.base = memory.base;
  return std::nullopt;
}

// The OS runtime state: guest memory, the environment's limits and trace,
// the profiler, the main thread's block.
void fill_runtime(Run& r) {
  os::Runtime& rt = os::rt();
  rt.memory = &*r.memory;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  os::read_runtime_environment(rt);
  if (rt.trace) ppc::import_trace_hook = trace_import;
  profiler::name_this_thread(L"host main (window events)");
  profiler::start_from_env();
  rt.main_thread = r.memory->alloc_hle(0x6A0, 8);
}

// The game hooks, in their order.
void install_game_hooks(Run& r) {
  const char* play_watch_env = std::getenv("ZORV_PLAY_WATCH");
  const bool play_watch = play_watch_env && std::strcmp(play_watch_env, "1") == 0;
  std::uint8_t* base = r.base;
  game::HookSetup hooks;
  hooks.skip_boot_notices = r.settings.skip_boot_notices;
  hooks.bloom = r.settings.bloom;
  hooks.depth_of_field = r.settings.depth_of_field != "off";
  hooks.own_pacing = !r.headless;
  if (play_watch) {
    hooks.play_watch = [base](std::uint32_t addr) { read_watch::watch(base, addr, true); };
  } else {
    hooks.play_watch = [](std::uint32_t) {};
  }
  hooks.carving_repeat = [] { input::repeat_held(0x8000, 3000); };
  hooks.item_sets_folder = r.paths.data / "save" / "80000001";
  hooks.item_sets_notify = [](const std::string& text) {
    if (g_launcher) g_launcher->post_toast(text);
  };
  hooks.pointer = game::Pointer{input::set_menu_open, input::pointer_position, input::take_clicks, input::tap};
  game::register_hooks(std::move(hooks));
  game::set_frame_capture(gfx::dump_next_frame);
}

// Every host implementation of the system libraries, the game's volumes
// among them, the game hooks and the executable's static initialisers.
void register_libraries(Run& r) {
  os::Runtime& rt = os::rt();
  os::register_coreinit_base(rt);
  os::register_coreinit_memory(rt);
  os::register_coreinit_sync(rt);
  os::register_coreinit_time(rt);
  os::register_nn_act(rt);

  rt.fs = &r.volumes.emplace(r.game->make_fs(r.paths.saves()));

  os::register_coreinit_fs(rt);
  os::register_nn_save(rt);
  os::register_coreinit_config(rt);
  os::register_coreinit_thread(rt);
  os::register_input(rt);
  os::register_coreinit_dynload(rt);
  os::register_applets(rt);
  os::register_offline(rt);

  install_game_hooks(r);

  os::register_coreinit_misc(rt);
  os::register_h264(rt);

  for (const recomp::Import& imp : r.image->imports) {
    if (imp.is_data || imp.name.size() < 7 || imp.name.compare(0, 7, "__sti__") != 0) continue;
    std::string lib = imp.library;
    if (lib.size() >= 5 && lib.compare(lib.size() - 4, 4, ".rpl") == 0) lib.resize(lib.size() - 4);
    ppc::register_import((lib + "." + imp.name).c_str(), static_init_stub);
  }
}

// The import area's two words and the guest main context with its
// argument vector.
void prepare_guest_main(Run& r) {
  std::uint8_t* base = r.base;
  ppc::store32(base, 0xC0007FD8u, 20);
  ppc::store32(base, 0xC0008000u, 0);
  std::memset(&r.ctx, 0, sizeof r.ctx);
  r.ctx.gpr[1] = 0x600FFFE0u;
  const std::uint32_t arg_string = r.memory->alloc_hle(17, 16);
  std::memcpy(base + arg_string, "ZRVG_Cafe_US.rpx", 17);
  const std::uint32_t arg_vector = r.memory->alloc_hle(8, 4);
  ppc::store32(base, arg_vector, arg_string);
  r.ctx.gpr[3] = 1;
  r.ctx.gpr[4] = arg_vector;
  r.ctx.lr = 0;
}

// The settings exported again, the texture folder, the presenter handed to
// the runtime (a headless run opens a device without a window), then GX2
// and AX.
void hand_over_presenter(Run& r) {
  os::Runtime& rt = os::rt();
  settings_env(r.settings, r.headless);
  if (std::getenv("ZORV_TEXTURE_DIR") == nullptr) {
    std::filesystem::path tex = r.paths.data / "texture_replacements";
    std::error_code ec;
    std::filesystem::create_directories(tex, ec);
    setenv("ZORV_TEXTURE_DIR", tex.c_str(), 1);
  }
  if (!r.headless) r.presenter.refresh_swapchain();
  rt.data_dir = r.paths.data;
  rt.shader_dir = r.shader_dir;
  if (!r.headless) {
    rt.presenter = &r.presenter;
  } else {
    if (r.presenter.init("Zib-Zib", 1280, 720, true)) {
      std::printf("Vulkan device: %s (headless)\n", r.presenter.device_name().c_str());
      rt.presenter = &r.presenter;
    } else {
      std::fprintf(stderr, "Vulkan init failed (%s): running without a GPU\n", r.presenter.error.c_str());
    }
    input::init(r.paths.data, false);
  }

  gfx::register_gx2(rt);
  audio::register_ax(rt, !r.headless);
}

// Loads and maps the executable, fills the runtime, registers everything
// and starts the guest main thread. A value ends the run with that code.
std::optional<int> start_up(Run& r) {
  if (std::optional<int> code = load_and_map_executable(r)) return code;
  fill_runtime(r);
  register_libraries(r);
  prepare_guest_main(r);
  hand_over_presenter(r);
  if (!r.main_thread.start([&r] { guest_main(r.state, r.ctx, r.base); })) {
    std::fprintf(stderr, "cannot start the guest main thread\n");
    // The renderer holds objects of the presenter's device: it goes first.
    gfx::shutdown_gx2();
    return 1;
  }
  return std::nullopt;
}

// ---- main loop ----

struct LoopState {
  std::chrono::steady_clock::time_point start;
  double time_limit = 0;
  std::chrono::steady_clock::time_point last_black;
  std::chrono::steady_clock::time_point last_title;
  std::uint32_t frames_at_title = 0;
};

// The launcher's pass over the running game; false when the user quit.
bool launcher_pass(Run& r, LoopState& loop) {
  boot::LaunchState ls;
  ls.booted = true;
  ls.showing = r.presenter.showing_image(250);
  ls.pipelines_done = r.state.pipelines_done.load();
  ls.pipelines_total = r.state.pipelines_total.load();
  ls.ready = r.state.pipelines_ready.load();
  const bool ok = r.launcher->frame(ls);
  // The overlay needs a picture under it while the game shows none.
  if (r.launcher->visible() && !ls.showing && std::chrono::steady_clock::now() - loop.last_black > 15ms) {
    r.presenter.present_clear(0, 0, 0);
    loop.last_black = std::chrono::steady_clock::now();
  }
  input::set_suspended(r.launcher->visible());
  return ok;
}

// The frame rate in the window title, twice a second.
void update_title(LoopState& loop, std::chrono::steady_clock::time_point now) {
  const double since = seconds_since(loop.last_title);
  if (since < 0.5) return;
  const std::uint32_t frames = os::rt().frame_count.load();
  char text[32];
  std::snprintf(text, sizeof text, "%.0f FPS", static_cast<double>(frames - loop.frames_at_title) / since);
  input::set_title_status(text);
  loop.last_title = now;
  loop.frames_at_title = frames;
}

// Closed, or a frame or time limit reached: the report, the caches, and the
// process ends at once.
[[noreturn]] void immediate_end(Run& r, const char* reason, double elapsed) {
  os::Runtime& rt = os::rt();
  std::printf("%s after %u frames (GX2SwapScanBuffers) in %.1f s\n", reason, rt.frame_count.load(), elapsed);
  print_import_summary();
  gfx::print_gx2_stats();
  gfx::save_gx2_caches();
  if (rt.trace) os::dump_threads();
  peek_objects(*r.memory);
  end_process(0);
}

// Runs until the guest main thread has finished; a close or a limit ends
// the process from inside.
void main_loop(Run& r) {
  os::Runtime& rt = os::rt();
  LoopState loop;
  loop.start = std::chrono::steady_clock::now();
  if (const char* v = std::getenv("ZORV_EXIT_AFTER_SECONDS")) {
    const NumberRead<double> d = c_strtod(v);
    if (d.ok() && std::isfinite(d.value)) loop.time_limit = d.value;
  }
  loop.last_black = loop.start;
  loop.last_title = loop.start;
  for (;;) {
    if (r.state.guest_finished.load()) break;
    bool closed = !r.headless && !r.presenter.pump_events();
    if (r.launcher && !launcher_pass(r, loop)) closed = true;
    if (!r.headless) timed_actions(r.presenter, r.paths);
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = seconds_since(loop.start);
    if (!r.headless) update_title(loop, now);
    const bool time_up = loop.time_limit > 0 && elapsed >= loop.time_limit;
    if (closed || rt.frame_limit_hit.load() || time_up) {
      immediate_end(r,
                    closed    ? "window closed"
                    : time_up ? "ZORV_EXIT_AFTER_SECONDS reached"
                              : "ZORV_EXIT_AFTER_FRAMES reached",
                    elapsed);
    }
    input::update();
    read_watch::poll();
    sleep_ns(5000000L);
  }
}

// ---- normal end ----

[[noreturn]] void normal_end(Run& r) {
  r.main_thread.join();
  gfx::save_gx2_caches();
  print_import_summary();
  gfx::shutdown_gx2();
  end_process(r.state.exit_code);
}

int run(int argc, char** argv) {
  Run r;
  if (std::optional<int> code = launch_phase(r, argc, argv)) return *code;
  if (std::optional<int> code = start_up(r)) return *code;
  main_loop(r);
  normal_end(r);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    end_process(1);
  }
}
