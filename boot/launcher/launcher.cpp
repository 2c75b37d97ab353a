// The launcher core: construction and teardown, the per-frame driver, the
// event filter, the mode and panel machine and the settings actions.
#include "boot/launcher/launcher.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "boot/launcher/launcher_impl.h"
#include "game/hooks.h"
#include "gfx/gx2.h"
#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_compat.h"
#include "input/controls_page.h"
#include "input/host_input.h"
#include "input/text_entry.h"
#include "latte/shader_cache.h"

namespace zorv::boot {

namespace {

struct WindowSize {
  int width, height;
};
constexpr WindowSize kWindowSizes[] = {{1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3200, 1800}, {3840, 2160}};

// The presenter's display mode for a display_mode setting.
int display_mode_of(const std::string& mode) {
  if (mode == "fullscreen") return 2;
  if (mode == "borderless") return 1;
  return 0;
}

void style_launcher(float scale) {
  ImGui::StyleColorsDark();
  ImGuiStyle& st = ImGui::GetStyle();
  st.WindowRounding = 0;
  st.WindowBorderSize = 0;
  st.FramePadding = ImVec2(14, 8);
  st.FrameRounding = 4;
  st.ItemSpacing = ImVec2(10, 10);
  st.ScrollbarSize = 8;
  st.ScrollbarRounding = 4;
  ImVec4* c = st.Colors;
  c[ImGuiCol_WindowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_Button] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ButtonHovered] = ImVec4(1, 1, 1, 0.06f);
  c[ImGuiCol_ButtonActive] = ImVec4(1, 1, 1, 0.12f);
  c[ImGuiCol_FrameBg] = ImVec4(1, 1, 1, 0.1f);
  c[ImGuiCol_PlotHistogram] = ImVec4(0.95f, 0.66f, 0.2f, 1);
  c[ImGuiCol_NavCursor] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = ImVec4(1, 0.93f, 0.78f, 0.16f);
  c[ImGuiCol_ScrollbarGrabHovered] = ImVec4(1, 0.93f, 0.78f, 0.28f);
  c[ImGuiCol_ScrollbarGrabActive] = ImVec4(0.93f, 0.7f, 0.33f, 0.9f);
  st.ScaleAllSizes(scale);
}

// The ImGui gamepad keys of the Wii U buttons, in the order they are sent.
struct PadKey {
  std::uint32_t vpad;
  ImGuiKey key;
};
constexpr PadKey kPadKeys[] = {
    {0x8000, ImGuiKey_GamepadFaceDown}, {0x4000, ImGuiKey_GamepadFaceRight}, {0x2000, ImGuiKey_GamepadFaceLeft},
    {0x1000, ImGuiKey_GamepadFaceUp},   {0x0020, ImGuiKey_GamepadL1},        {0x0010, ImGuiKey_GamepadR1},
    {0x0200, ImGuiKey_GamepadDpadUp},   {0x0100, ImGuiKey_GamepadDpadDown},  {0x0800, ImGuiKey_GamepadDpadLeft},
    {0x0400, ImGuiKey_GamepadDpadRight}, {0x0008, ImGuiKey_GamepadStart},
};

void stick_key(ImGuiKey key, float value) {
  const bool pressed = value > 0.25f;
  ImGui::GetIO().AddKeyAnalogEvent(key, pressed, pressed ? (value - 0.25f) / 0.75f : 0.0f);
}

}  // namespace

std::filesystem::path from_utf8(const char* text) {
  const std::string bytes(text);
  return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
}

bool parse_window_size(const std::string& text, int& width, int& height) {
  // Both numbers of "%dx%d", each clamped to 1..16384, as start-up reads it.
  int w = 0, h = 0;
  if (read_window_size(text, w, h) != 2) return false;
  width = w;
  height = h;
  return true;
}

std::vector<std::string> fitting_window_sizes(int usable_width, int usable_height) {
  std::vector<std::string> out;
  const bool known = usable_width > 0 && usable_height > 0;
  for (const WindowSize& s : kWindowSizes) {
    if (known && (s.width > usable_width || s.height > usable_height)) continue;
    out.push_back(std::to_string(s.width) + "x" + std::to_string(s.height));
  }
  if (out.empty()) out.emplace_back("1280x720");
  return out;
}

Launcher::Impl::Impl(const AppPaths& p, gfx::Presenter& pr) : paths(p), presenter(pr), quests(p.data) {}

Launcher::Launcher(const AppPaths& paths, gfx::Presenter& presenter, std::vector<std::filesystem::path> sources,
                   std::optional<fs::GameImage> game, std::string error, Settings settings, bool open)
    : impl(std::make_unique<Impl>(paths, presenter)) {
  Impl& m = *impl;
  m.started = Clock::now();
  m.window = static_cast<SDL_Window*>(presenter.window_handle());
  const bool have_sources = !sources.empty();
  m.sources = std::move(sources);
  m.game = std::move(game);
  if (have_sources) m.error = std::move(error);
  m.settings = std::move(settings);
  m.open = open;

  m.shader_dir = paths.cache() / "shaders";
  m.start_shaders();

  if (m.window) {
    const float scale = SDL_GetWindowDisplayScale(m.window);
    if (scale > 0) m.ui_scale = scale;
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  // Escape is the launcher's closing key: ImGui dropping the focus on it as
  // well would play the move sound over the closing sound.
  io.ConfigNavEscapeClearFocusItem = false;
  style_launcher(m.ui_scale);

  const Fonts fonts = load_fonts(m.ui_scale);
  m.font_body = fonts.body;
  m.font_large = fonts.large;
  m.font_small = fonts.small;

  if (m.window) {
    m.imgui_sdl = ImGui_ImplSDL3_InitForVulkan(m.window);
    if (m.imgui_sdl) ImGui_ImplSDL3_SetGamepadMode(ImGui_ImplSDL3_GamepadMode_Manual, nullptr, 0);
  }

  const gfx::VulkanContext& vk = presenter.vk();
  if (vk.device) {
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = 64;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(vk.device, &pi, nullptr, &m.descriptor_pool) != VK_SUCCESS) {
      m.descriptor_pool = VK_NULL_HANDLE;
    }
  }
  m.surface_format = presenter.surface_format();
  if (m.descriptor_pool && m.surface_format != VK_FORMAT_UNDEFINED) {
    ImGui_ImplVulkan_InitInfo info{};
    info.ApiVersion = vk.api_version;
    info.Instance = vk.instance;
    info.PhysicalDevice = vk.physical_device;
    info.Device = vk.device;
    info.QueueFamily = vk.queue_family;
    info.Queue = vk.queue;
    info.DescriptorPool = m.descriptor_pool;
    info.MinImageCount = 3;
    info.ImageCount = 3;
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &m.surface_format;
    info.RenderPass = gfx::vkc::render_pass_for(rendering);
    if (!info.RenderPass) {
      info.UseDynamicRendering = true;
      info.PipelineRenderingCreateInfo = rendering;
    }
    m.imgui_vulkan = ImGui_ImplVulkan_Init(&info);
  }
  // The font atlas becomes a texture at the first draw pass, which uploads
  // it while holding the queue mutex (update_textures).

  if (const char* v = std::getenv("ZORV_LAUNCHER_OPEN")) {
    const std::string value(v);
    m.panel = value.size() >= 4 && value.compare(0, 4, "mods") == 0 ? Impl::Panel::mods : Impl::Panel::settings;
    if (value.find("video") != std::string::npos) {
      m.settings_tab = 1;
    } else if (value.find("input") != std::string::npos) {
      m.settings_tab = 2;
    } else {
      m.settings_tab = 0;
    }
  }

  g_sound.open();

  if (vk.device) {
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.anisotropyEnable = VK_FALSE;
    si.compareEnable = VK_FALSE;
    si.minLod = 0;
    si.maxLod = 0;
    if (vkCreateSampler(vk.device, &si, nullptr, &m.sampler) != VK_SUCCESS) m.sampler = VK_NULL_HANDLE;
  }

  m.refresh_quests();

  Impl* self = impl.get();
  presenter.set_overlay([self](VkCommandBuffer cmd, VkExtent2D) { self->render_overlay(cmd); });
}

Launcher::~Launcher() {
  Impl& m = *impl;
  m.presenter.set_overlay({});
  const gfx::VulkanContext& vk = m.presenter.vk();
  if (vk.device) {
    std::unique_lock<std::mutex> lock;
    if (vk.queue_mutex) lock = std::unique_lock<std::mutex>(*vk.queue_mutex);
    vkDeviceWaitIdle(vk.device);
  }
  m.clear_snapshot();
  m.picture_cache.destroy_all(vk.device);
  if (m.sampler) vkDestroySampler(vk.device, m.sampler, nullptr);
  m.sampler = VK_NULL_HANDLE;
  g_sound.close();
  if (m.imgui_vulkan) ImGui_ImplVulkan_Shutdown();
  if (m.imgui_sdl) ImGui_ImplSDL3_Shutdown();
  ImGui::DestroyContext();
  if (m.descriptor_pool) vkDestroyDescriptorPool(vk.device, m.descriptor_pool, nullptr);
  m.descriptor_pool = VK_NULL_HANDLE;
  impl.reset();  // the shader job's destructor waits for a running job
}

bool Launcher::frame(const LaunchState& state) {
  Impl& m = *impl;
  const Clock::time_point now = Clock::now();

  {
    std::vector<std::string> queued;
    {
      std::lock_guard lock(m.toast_mutex);
      queued.swap(m.toast_queue);
    }
    for (std::string& text : queued) {
      m.toast = std::move(text);
      m.toast_until = now + kToastTime;
    }
  }

  const input::TextEntry entry = input::text_state();
  const bool wanted = entry.active && !entry.confirmed && !entry.cancelled;
  if (wanted != m.keyboard_shown) {
    m.keyboard_shown = wanted;
    m.keyboard_shift = false;
    m.focus_request = true;
    m.last_draw = Clock::time_point{};
    input::set_soft_keyboard(wanted);
    // The game's text entry takes the keys: a binding capture waiting for
    // one would otherwise take the first key typed.
    if (wanted) m.capturing = false;
    if (m.mode == Impl::Mode::hidden) {
      if (wanted) {
        ImGui::GetIO().ClearInputKeys();
      } else {
        m.clear_snapshot();
      }
    }
  }

  // A capture that waited too long ends here, whichever panel is drawn.
  if (m.capturing && now - m.capture_started >= kCaptureLimit) {
    m.capturing = false;
    m.last_draw = Clock::time_point{};
  }

  if (m.dump_textures) {
    const std::uint64_t count = gfx::texture_dumps();
    if (count != m.dump_seen) {
      m.dump_seen = count;
      m.toast = "Dumped " + std::to_string(count - m.dump_base) + " textures to " + m.dump_folder();
      m.toast_until = now + kToastTime;
    }
  }

  const bool wanted_draw = m.mode != Impl::Mode::hidden || m.keyboard_shown || now < m.toast_until;
  if (!wanted_draw) {
    if (m.toast_shown) {
      m.toast_shown = false;
      m.clear_snapshot();
    }
    return true;
  }
  if (now - m.last_draw < kDrawInterval) return true;
  m.last_draw = now;
  if (!m.open && m.mode == Impl::Mode::title && state.booted && state.ready) {
    m.hide();
    return true;
  }
  return m.draw(state);
}

void Launcher::handle_event(const void* event) {
  Impl& m = *impl;
  const auto* e = static_cast<const SDL_Event*>(event);
  const bool pad_change = e->type == SDL_EVENT_GAMEPAD_ADDED || e->type == SDL_EVENT_GAMEPAD_REMOVED;
  if (m.mode == Impl::Mode::hidden && !m.keyboard_shown && !pad_change) return;
  if (m.keyboard_shown &&
      (e->type == SDL_EVENT_KEY_DOWN || e->type == SDL_EVENT_KEY_UP || e->type == SDL_EVENT_TEXT_INPUT)) {
    return;
  }

  if (m.capturing && !pad_change) {
    if (e->type == SDL_EVENT_KEY_DOWN && e->key.key == SDLK_ESCAPE) {
      m.capturing = false;
      m.last_draw = Clock::time_point{};
    } else if (e->type == SDL_EVENT_KEY_DOWN && e->key.key == SDLK_DELETE) {
      input::clear_binding(m.capture_target, m.capture_slot);
      input::save_bindings();
      m.capturing = false;
      m.last_draw = Clock::time_point{};
    } else if (input::bind_from_event(m.capture_target, m.capture_slot, event)) {
      input::save_bindings();
      m.capturing = false;
      m.last_draw = Clock::time_point{};
    }
    return;
  }

  ImGuiIO& io = ImGui::GetIO();
  if (e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || e->type == SDL_EVENT_GAMEPAD_BUTTON_UP) {
    const std::uint32_t bits = input::pad_buttons_for(e->gbutton.button);
    const bool down = e->gbutton.down;
    for (const PadKey& k : kPadKeys) {
      if (bits & k.vpad) io.AddKeyEvent(k.key, down);
    }
    return;
  }
  if (e->type == SDL_EVENT_GAMEPAD_AXIS_MOTION && (e->gaxis.axis == 0 || e->gaxis.axis == 1)) {
    const float v = std::clamp(static_cast<float>(e->gaxis.value) / 32767.0f, -1.0f, 1.0f);
    if (e->gaxis.axis == 0) {
      stick_key(ImGuiKey_GamepadLStickLeft, -v);
      stick_key(ImGuiKey_GamepadLStickRight, v);
    } else {
      stick_key(ImGuiKey_GamepadLStickUp, -v);
      stick_key(ImGuiKey_GamepadLStickDown, v);
    }
    return;
  }
  if (e->type == SDL_EVENT_MOUSE_MOTION) {
    SDL_Event scaled = *e;
    const float density = m.window ? SDL_GetWindowPixelDensity(m.window) : 0.0f;
    if (density > 0) {
      scaled.motion.x *= density;
      scaled.motion.y *= density;
    }
    if (m.imgui_sdl) ImGui_ImplSDL3_ProcessEvent(&scaled);
    return;
  }
  if (m.imgui_sdl) ImGui_ImplSDL3_ProcessEvent(e);
  if (e->type == SDL_EVENT_DROP_FILE && e->drop.data) {
    std::lock_guard lock(m.dialog.mutex);
    m.dialog.paths.push_back(from_utf8(e->drop.data));
  }
}

bool Launcher::visible() const { return impl->mode != Impl::Mode::hidden || impl->keyboard_shown; }
void Launcher::toggle_settings() { impl->toggle_panel(Impl::Panel::settings); }
void Launcher::toggle_mods() { impl->toggle_panel(Impl::Panel::mods); }
bool Launcher::ready_to_boot() const { return impl->game.has_value() && !impl->job_running && !impl->taken; }

fs::GameImage Launcher::take_game() {
  Impl& m = *impl;
  m.taken = true;
  m.boot_settings = m.settings;
  m.boot_sources = m.sources;
  m.save_settings();
  return *m.game;
}

const Settings& Launcher::settings() const { return impl->settings; }
std::filesystem::path Launcher::shader_dir() const { return impl->shader_dir; }

void Launcher::post_toast(std::string text) {
  std::lock_guard lock(impl->toast_mutex);
  impl->toast_queue.push_back(std::move(text));
}

void Launcher::Impl::save_settings() { (void)boot::save_settings(paths, settings); }

void Launcher::Impl::clear_snapshot() { replace_snapshot(nullptr); }

void Launcher::Impl::replace_snapshot(std::unique_ptr<DrawSnapshot> s) {
  std::unique_ptr<DrawSnapshot> old;
  {
    std::lock_guard lock(snapshot_mutex);
    old = std::exchange(snapshot, std::move(s));
  }
  // The old copy is freed outside the lock: the presenter no longer sees it.
}

void Launcher::Impl::show_toast(std::string text) {
  toast = std::move(text);
  toast_until = Clock::now() + kToastTime;
}

void Launcher::Impl::show_panel(Panel p) {
  panel = p;
  capturing = false;  // a capture belongs to the panel it was started on
  quests.quests_dirty = true;
  focus_request = true;
}

void Launcher::Impl::toggle_panel(Panel p) {
  if (keyboard_shown) return;
  switch (mode) {
    case Mode::hidden:
      ImGui::GetIO().ClearInputKeys();
      mode = Mode::panel;
      show_panel(p);
      last_draw = Clock::time_point{};
      break;
    case Mode::panel:
      if (p == panel) {
        hide();
      } else {
        show_panel(p);
        g_sound.play(Sfx::tab);
      }
      break;
    case Mode::title:
      if (p == panel) {
        close_panel();
      } else {
        g_sound.play(panel != Panel::none ? Sfx::tab : Sfx::select);
        show_panel(p);
      }
      break;
  }
}

void Launcher::Impl::close_panel() {
  g_sound.play(Sfx::back);
  if (mode == Mode::panel) {
    hide();
    return;
  }
  save_settings();
  edit_ready = false;
  capturing = false;
  if (mode == Mode::title) {
    panel = Panel::none;
    focus_request = true;
  }
}

void Launcher::Impl::hide() {
  save_settings();
  mode = Mode::hidden;
  panel = Panel::none;
  edit_ready = false;
  capturing = false;
  clear_snapshot();
}

void Launcher::Impl::apply() {
  g_sound.play(Sfx::confirm);
  settings = edit;
  save_settings();
  apply_live();
}

void Launcher::Impl::apply_live() {
  presenter.set_display_mode(display_mode_of(settings.display_mode));
  presenter.set_sharp_scaling(settings.sharp_scaling);
  int w = 0, h = 0;
  if (settings.display_mode == "windowed" && parse_window_size(settings.window_size, w, h)) {
    presenter.set_window_size(w, h);
  }
  game::set_filters(settings.bloom, settings.depth_of_field != "off");
  gfx::set_effects(settings.look == "fen", settings.ambient_occlusion, settings.depth_of_field == "enhanced",
                   settings.vignette, settings.global_illumination);
  gfx::set_texture_packs(settings.texture_packs);
}

std::vector<std::string> Launcher::Impl::window_sizes() const {
  SDL_Rect usable{};
  if (window) {
    const SDL_DisplayID display = SDL_GetDisplayForWindow(window);
    if (display == 0 || !SDL_GetDisplayUsableBounds(display, &usable)) usable = SDL_Rect{};
  }
  return fitting_window_sizes(usable.w, usable.h);
}

std::string Launcher::Impl::dump_folder() const {
  // The renderer writes its dumps beside the texture-replacement folder.
  const char* dir = std::getenv("ZORV_TEXTURE_DIR");
  if (dir && *dir) {
    std::filesystem::path replacements(dir);
    if (!replacements.has_filename()) replacements = replacements.parent_path();
    return (replacements.parent_path() / "texture_dump").string();
  }
  return (paths.data / "texture_dump").string();
}

void Launcher::Impl::start_shaders() {
  if (!game || job_running) return;
  const std::string stamp = latte::cache_stamp(game->sha1);
  if (!latte::cache_is_current(shader_dir, stamp)) {
    job.run(*game, shader_dir, stamp);
    job_running = true;
  }
}

void Launcher::Impl::refresh_quests() {
  std::string text = quests.refresh_quests();
  if (!text.empty()) show_toast(std::move(text));
}

}  // namespace zorv::boot
