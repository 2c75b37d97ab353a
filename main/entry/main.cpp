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
#include "core/guest_memory.h"
#include "core/image.h"
#include "fs/game_dump.h"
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
  std::fflush(nullptr);  // every open stream, the research logs too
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

int run(int argc, char** argv) {
  // ---- launch phase ----
  Args args = parse_args(argc, argv);
  boot::AppPaths paths = boot::find_paths(argc > 0 ? std::filesystem::path(argv[0]) : std::filesystem::path(),
                                          args.data_dir);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  boot::Settings settings = boot::load_settings(paths);
  std::printf("data folder: %s\n", paths.data.c_str());

  std::vector<std::filesystem::path> sources = args.games;
  if (sources.empty()) sources = boot::load_game_sources(paths);
  if (sources.empty()) sources = boot::repo_game_sources(paths);

  std::string error;
  std::optional<fs::GameImage> game;
  if (sources.empty()) {
    error = "No game set up yet. Start without --headless to choose it, or run: zorv --install <.wua or game folder>";
  } else {
    game = fs::open_game(sources, &error);
  }

  if (args.install) {
    if (!game) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    if (!boot::save_game_sources(paths, sources)) {
      std::fprintf(stderr, "cannot write %s\n", paths.config().c_str());
      return 1;
    }
    std::printf("installed: %s\n", paths.config().c_str());
  }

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
  const bool headless = args.headless || args.install;
  if (headless) {
    boot::SetupResult setup = boot::run_setup(paths, std::move(game), error);
    if (!setup.game) return 1;
    game = std::move(setup.game);
    shader_dir = setup.shader_dir;
  } else {
    settings_env(settings, false);
    input::set_hints();
    int width = 1280, height = 720;
    read_window_size(settings.window_size, width, height);
    if (const char* v = std::getenv("ZORV_WINDOW")) read_window_size(v, width, height);
    if (!presenter.init("Zib-Zib", width, height, false)) {
      std::fprintf(stderr, "window/Vulkan init failed: %s\n", presenter.error.c_str());
      return 1;
    }
    std::printf("Vulkan device: %s\n", presenter.device_name().c_str());
    input::init(paths.data, true);
    input::set_window(presenter.window_handle());
    input::set_suspended(true);
    presenter.set_display_mode(settings.display_mode == "fullscreen"   ? 2
                               : settings.display_mode == "borderless" ? 1
                                                                       : 0);
    presenter.set_sharp_scaling(settings.sharp_scaling);
    launcher = std::make_unique<boot::Launcher>(paths, presenter, sources, game, error, settings, !args.play);
    g_launcher = launcher.get();
    presenter.event_hook = on_event;
    while (!launcher->ready_to_boot()) {
      timed_actions(presenter, paths);
      if (!presenter.pump_events()) return 0;
      if (!launcher->frame(boot::LaunchState{})) return 0;
      input::update();
      presenter.present_clear(0, 0, 0);
      sleep_ns(15000000L);
    }
    game = launcher->take_game();
    settings = launcher->settings();
    shader_dir = launcher->shader_dir();
  }

  std::printf("game: base %s, update %s (v%u)\n", game->base.label.c_str(),
              game->update.tree ? game->update.label.c_str() : "merged", game->update.version);
  if (args.install) return 0;

  // ---- start-up ----
  std::optional<recomp::Image> image = recomp::load_image(game->rpx, &error);
  if (!image) {
    std::fprintf(stderr, "cannot load the executable: %s\n", error.c_str());
    return 1;
  }

  core::GuestMemory memory;
  core::GuestMemory::install_fault_reporter();
  read_watch::start_from_env(memory.base);
  std::printf("guest memory at %p\n", static_cast<void*>(memory.base));

  for (const recomp::Section& s : image->sections) {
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

  os::Runtime& rt = os::rt();
  rt.memory = &memory;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  os::read_runtime_environment(rt);
  if (rt.trace) ppc::import_trace_hook = trace_import;
  profiler::name_this_thread(L"host main (window events)");
  profiler::start_from_env();
  rt.main_thread = memory.alloc_hle(0x6A0, 8);

  os::register_coreinit_base(rt);
  os::register_coreinit_memory(rt);
  os::register_coreinit_sync(rt);
  os::register_coreinit_time(rt);
  os::register_nn_act(rt);

  fs::OverlayFs volumes = game->make_fs(paths.saves());
  rt.fs = &volumes;

  os::register_coreinit_fs(rt);
  os::register_nn_save(rt);
  os::register_coreinit_config(rt);
  os::register_coreinit_thread(rt);
  os::register_input(rt);
  os::register_coreinit_dynload(rt);
  os::register_applets(rt);
  os::register_offline(rt);

  const char* play_watch_env = std::getenv("ZORV_PLAY_WATCH");
  const bool play_watch = play_watch_env && std::strcmp(play_watch_env, "1") == 0;
  std::uint8_t* base = memory.base;
  game::HookSetup hooks;
  hooks.skip_boot_notices = settings.skip_boot_notices;
  hooks.bloom = settings.bloom;
  hooks.depth_of_field = settings.depth_of_field != "off";
  hooks.own_pacing = !headless;
  if (play_watch) {
    hooks.play_watch = [base](std::uint32_t addr) { read_watch::watch(base, addr, true); };
  } else {
    hooks.play_watch = [](std::uint32_t) {};
  }
  hooks.carving_repeat = [] { input::repeat_held(0x8000, 3000); };
  hooks.item_sets_folder = paths.data / "save" / "80000001";
  hooks.item_sets_notify = [](const std::string& text) {
    if (g_launcher) g_launcher->post_toast(text);
  };
  hooks.pointer = game::Pointer{input::set_menu_open, input::pointer_position, input::take_clicks, input::tap};
  game::register_hooks(std::move(hooks));
  game::set_frame_capture(gfx::dump_next_frame);

  os::register_coreinit_misc(rt);
  os::register_h264(rt);

  for (const recomp::Import& imp : image->imports) {
    if (imp.is_data || imp.name.size() < 7 || imp.name.compare(0, 7, "__sti__") != 0) continue;
    std::string lib = imp.library;
    if (lib.size() >= 5 && lib.compare(lib.size() - 4, 4, ".rpl") == 0) lib.resize(lib.size() - 4);
    ppc::register_import((lib + "." + imp.name).c_str(), static_init_stub);
  }

  ppc::store32(base, 0xC0007FD8u, 20);
  ppc::store32(base, 0xC0008000u, 0);
  ppc::Context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.gpr[1] = 0x600FFFE0u;
  const std::uint32_t arg_string = memory.alloc_hle(17, 16);
  std::memcpy(base + arg_string, "ZRVG_Cafe_US.rpx", 17);
  const std::uint32_t arg_vector = memory.alloc_hle(8, 4);
  ppc::store32(base, arg_vector, arg_string);
  ctx.gpr[3] = 1;
  ctx.gpr[4] = arg_vector;
  ctx.lr = 0;

  settings_env(settings, headless);
  if (std::getenv("ZORV_TEXTURE_DIR") == nullptr) {
    std::filesystem::path tex = paths.data / "texture_replacements";
    std::error_code ec;
    std::filesystem::create_directories(tex, ec);
    setenv("ZORV_TEXTURE_DIR", tex.c_str(), 1);
  }
  if (!headless) presenter.refresh_swapchain();
  rt.data_dir = paths.data;
  rt.shader_dir = shader_dir;
  if (!headless) {
    rt.presenter = &presenter;
  } else {
    if (presenter.init("Zib-Zib", 1280, 720, true)) {
      std::printf("Vulkan device: %s (headless)\n", presenter.device_name().c_str());
      rt.presenter = &presenter;
    } else {
      std::fprintf(stderr, "Vulkan init failed (%s): running without a GPU\n", presenter.error.c_str());
    }
    input::init(paths.data, false);
  }

  gfx::register_gx2(rt);
  audio::register_ax(rt, !headless);

  GuestMainState state;
  os::HostThread main_thread;
  if (!main_thread.start([&] { guest_main(state, ctx, base); })) {
    std::fprintf(stderr, "cannot start the guest main thread\n");
    // The renderer holds objects of the presenter's device: it goes first.
    gfx::shutdown_gx2();
    return 1;
  }

  // ---- main loop ----
  const auto loop_start = std::chrono::steady_clock::now();
  double time_limit = 0;
  if (const char* v = std::getenv("ZORV_EXIT_AFTER_SECONDS")) {
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end != v && std::isfinite(d)) time_limit = d;
  }
  auto last_black = loop_start;
  auto last_title = loop_start;
  std::uint32_t frames_at_title = 0;
  for (;;) {
    if (state.guest_finished.load()) break;
    bool closed = !headless && !presenter.pump_events();
    if (launcher) {
      boot::LaunchState ls;
      ls.booted = true;
      ls.showing = presenter.showing_image(250);
      ls.pipelines_done = state.pipelines_done.load();
      ls.pipelines_total = state.pipelines_total.load();
      ls.ready = state.pipelines_ready.load();
      const bool ok = launcher->frame(ls);
      // The overlay needs a picture under it while the game shows none.
      if (launcher->visible() && !ls.showing && std::chrono::steady_clock::now() - last_black > 15ms) {
        presenter.present_clear(0, 0, 0);
        last_black = std::chrono::steady_clock::now();
      }
      input::set_suspended(launcher->visible());
      if (!ok) closed = true;
    }
    if (!headless) timed_actions(presenter, paths);
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = seconds_since(loop_start);
    const double since = seconds_since(last_title);
    if (!headless && since >= 0.5) {
      const std::uint32_t frames = rt.frame_count.load();
      char text[32];
      std::snprintf(text, sizeof text, "%.0f FPS", static_cast<double>(frames - frames_at_title) / since);
      input::set_title_status(text);
      last_title = now;
      frames_at_title = frames;
    }
    const bool time_up = time_limit > 0 && elapsed >= time_limit;
    if (closed || rt.frame_limit_hit.load() || time_up) {
      const char* reason = closed    ? "window closed"
                           : time_up ? "ZORV_EXIT_AFTER_SECONDS reached"
                                     : "ZORV_EXIT_AFTER_FRAMES reached";
      std::printf("%s after %u frames (GX2SwapScanBuffers) in %.1f s\n", reason, rt.frame_count.load(), elapsed);
      print_import_summary();
      gfx::print_gx2_stats();
      gfx::save_gx2_caches();
      if (rt.trace) os::dump_threads();
      peek_objects(memory);
      end_process(0);
    }
    input::update();
    read_watch::poll();
    sleep_ns(5000000L);
  }

  // ---- normal end ----
  main_thread.join();
  gfx::save_gx2_caches();
  print_import_summary();
  gfx::shutdown_gx2();
  end_process(state.exit_code);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
  }
}
