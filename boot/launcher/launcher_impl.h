// The launcher's state, shared by its source files (core, overlay, draw
// pass and, later, the panels). Main thread only unless a member says
// otherwise.
#pragma once

#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "boot/launcher/launcher.h"
#include "boot/launcher/pictures.h"
#include "boot/quests/quest_state.h"
#include "boot/shader_job.h"

struct ImDrawData;
struct ImDrawList;
struct ImFont;
struct ImVec2;
struct SDL_Window;
struct SDL_AudioStream;
typedef unsigned int ImGuiID;
typedef unsigned int ImU32;

namespace zorv::boot {

struct PanelLayout;

using Clock = std::chrono::steady_clock;

// The interface sounds.
enum class Sfx : int { move = 0, select = 1, back = 2, tab = 3, confirm = 4, key = 5 };
inline constexpr int kSfxCount = 6;

// The six interface sounds, synthesised once, played on one audio stream.
struct SoundBank {
  SDL_AudioStream* stream = nullptr;  // null: no sound
  std::vector<float> buffers[kSfxCount];  // mono, 48000 samples per second
  // What was played last and how often anything was (also without a stream).
  int last = -1;
  std::uint64_t plays = 0;

  void open();
  void play(Sfx sound);
  void close();
};
extern SoundBank g_sound;

// One sound from its tones (frequency in Hz, duration in seconds) and
// amplitude, at 48000 samples per second.
struct Tone {
  float frequency, seconds;
};
std::vector<float> synthesize(const std::vector<Tone>& tones, float amplitude);
// The tone list and amplitude of each sound.
std::vector<Tone> sfx_tones(Sfx sound, float& amplitude);

// A deep copy of one pass's draw data: its command lists belong to it and
// are released through ImGui's allocator.
struct DrawSnapshot {
  ImDrawData* data = nullptr;
  DrawSnapshot();
  ~DrawSnapshot();
  DrawSnapshot(const DrawSnapshot&) = delete;
  DrawSnapshot& operator=(const DrawSnapshot&) = delete;
};
std::unique_ptr<DrawSnapshot> make_snapshot(const ImDrawData& source);

struct Fonts {
  ImFont* body = nullptr;
  ImFont* large = nullptr;
  ImFont* small = nullptr;
};
// The system fonts the launcher looks for, in order of preference.
std::vector<std::filesystem::path> system_font_files();
// The first existing file of the candidates, or empty.
std::filesystem::path find_font_file(const std::vector<std::filesystem::path>& candidates);
// Loads the body, large and small fonts (20, 30, 16 pixels times scale) into
// ImGui's atlas, the body font first: from the first candidate file that
// exists, else (or when it cannot be read as a font) ImGui's built-in font.
Fonts load_fonts(float scale, const std::vector<std::filesystem::path>& candidates = system_font_files());

// Answers of the file dialogs and dropped files, taken in by the draw pass.
struct DialogResult {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
  bool pending = false;

  // Handed to SDL's file and folder dialogs with the DialogResult as user
  // data; may run on SDL's dialog thread. A null list (a failed dialog) and
  // an empty one (cancelled) only clear pending.
  static void callback(void* user, const char* const* files, int filter);
};

// What the title screen's progress box shows.
struct ProgressBox {
  std::string label;
  std::uint64_t done = 0, total = 0;
  double fraction = 0;  // done / total in 0..1, 0 without a total
};
// The shader job's counters while it runs, else the pipelines of the state.
ProgressBox progress_box(bool job_running, std::uint64_t job_done, std::uint64_t job_total,
                         const LaunchState& state);
// A rectangle in screen pixels.
struct ScreenBox {
  float left = 0, top = 0, right = 0, bottom = 0;
};
// True when the two share more than an edge.
bool boxes_overlap(const ScreenBox& a, const ScreenBox& b);
// The open panel's card on a display of this size at UI scale s.
ScreenBox panel_box(ImVec2 display, float s);
// Where the toast goes: its box, the text's distance from the box's top,
// and whether the text is drawn on one line (cut in the middle where it is
// wider than line_width) instead of wrapped.
struct ToastPlace {
  ScreenBox box;
  float pad_y = 0;
  bool one_line = false;
  float line_width = 0;
};
// The toast for a text of this size wrapped at the toast's width (text) and
// on one line (line): the top right of the display; where that would cover
// the open panel (over_panel), one line in the band above the panel, which
// covers nothing of it at any window size.
ToastPlace toast_place(ImVec2 display, float s, ImVec2 text, ImVec2 line, bool over_panel);
// The text as it fits in width pixels of the font at this size: whole, or
// with its middle replaced by "..." (characters are never split).
std::string text_cut_to_width(ImFont* font, float size, const std::string& text, float width);

// The alpha byte (shifted into place) of a toast part of opacity n with this
// many seconds left: it fades out during the last half second.
ImU32 toast_alpha(int n, double seconds_left);

// Drops the activation of the focused item that ImGui's navigation took from
// the keys at the start of this frame; called before the items are drawn,
// by code that gives those keys a meaning of its own.
void drop_nav_activation();

// A path from UTF-8 bytes, unchanged.
std::filesystem::path from_utf8(const char* text);

// SDL's answer to a file or folder dialog opened with a DialogResult as its
// user data: the chosen paths are kept for the next draw, pending cleared
// (also when the dialog was cancelled or failed).
void dialog_answered(void* user, const char* const* files, int filter);

// A path for a row value: when it has more than 34 characters, "..." and
// its last 31; characters are UTF-8 sequences, never cut.
std::string shorten_path_text(const std::string& text);
// "file://" and the absolute path, every byte but the unreserved URL
// characters and '/' percent-encoded, so that spaces, '#', '%' and '?' in
// folder names reach the file manager as part of the path.
std::string file_url(const std::filesystem::path& folder);
// The Installed row's value: "<n> / 60 event, <m> / 20 challenge".
std::string installed_count_text(const std::vector<quests::Quest>& installed);

struct Launcher::Impl {
  enum class Mode : int { title = 0, hidden = 1, panel = 2 };
  enum class Panel : int { none = 0, settings = 1, mods = 2 };

  Impl(const AppPaths& paths, gfx::Presenter& presenter);

  const AppPaths& paths;
  gfx::Presenter& presenter;
  SDL_Window* window = nullptr;
  std::vector<std::filesystem::path> sources;
  std::optional<fs::GameImage> game;
  std::string error;
  Settings settings;
  Settings boot_settings;
  std::vector<std::filesystem::path> boot_sources;
  std::filesystem::path shader_dir;
  Mode mode = Mode::title;
  Panel panel = Panel::none;
  int settings_tab = 0;
  int mods_tab = 0;
  quests::QuestState quests;
  PictureCache picture_cache;  // pictures and failed_pictures
  VkSampler sampler = VK_NULL_HANDLE;
  bool open = true;
  bool taken = false;
  bool job_running = false;
  bool focus_request = false;
  ShaderJob job;
  DialogResult dialog;
  Settings edit;
  bool edit_ready = false;
  std::string scale_help;
  float ui_scale = 1.0f;
  ImFont* font_body = nullptr;
  ImFont* font_large = nullptr;
  ImFont* font_small = nullptr;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  VkFormat surface_format = VK_FORMAT_UNDEFINED;
  std::mutex snapshot_mutex;
  std::unique_ptr<DrawSnapshot> snapshot;  // under snapshot_mutex
  Clock::time_point started;
  Clock::time_point last_draw{};
  bool capturing = false;
  bool capture_slot = false;
  std::string capture_target;
  Clock::time_point capture_started{};
  // A reserved key or button (one that never reaches the game) was refused
  // during this capture: the Input tab's hint names them.
  bool capture_refused = false;
  bool keyboard_shown = false;
  bool keyboard_shift = false;
  ImGuiID last_item = 0;
  std::string toast;
  Clock::time_point toast_until{};
  bool toast_shown = false;
  std::mutex toast_mutex;
  std::vector<std::string> toast_queue;  // under toast_mutex
  bool dump_textures = false;
  bool quit_armed = false;
  bool quit_requested = false;
  std::uint64_t dump_base = 0;
  std::uint64_t dump_seen = 0;
  float menu_x = 0, footer_y = 0, status_y = 0, bar_y = 0, menu_y = 0;
  // The ImGui backends were started (and so must be shut down).
  bool imgui_sdl = false;
  bool imgui_vulkan = false;

  // The panel machine.
  void toggle_panel(Panel p);
  void close_panel();
  // Opens or switches to a panel.
  void show_panel(Panel p);
  // Hides the launcher over the game (PLAY, the entry by itself with
  // --play, closing the panel over the game): saves the settings.
  void hide();
  void save_settings();
  void clear_snapshot();
  void replace_snapshot(std::unique_ptr<DrawSnapshot> s);
  void show_toast(std::string text);

  void apply();
  void apply_live();
  std::vector<std::string> window_sizes() const;
  std::string dump_folder() const;
  void start_shaders();
  void refresh_quests();
  bool draw(const LaunchState& state);
  // Parts of the draw pass, given the viewport size in framebuffer pixels.
  void draw_title(const LaunchState& state, ImVec2 size, bool& play, bool& quit);
  void draw_status(const LaunchState& state, ImVec2 size);
  // over_panel: a panel is drawn in this pass.
  void draw_toast(ImVec2 size, bool over_panel);
  void draw_keyboard(ImVec2 size);
  // Brings ImGui's textures up to date on the device, outside any frame.
  void update_textures(bool destroys);
  // Renders the snapshot into a presented frame (the presenter's thread).
  void render_overlay(VkCommandBuffer cmd);

  // The open panel's frame (display size in pixels); draw_panel_with takes
  // the rows of the current tab as a callable.
  void draw_panel(ImVec2 display);
  void draw_panel_with(ImVec2 display, const std::function<void(PanelLayout&)>& rows);
  void draw_tab(PanelLayout& layout);
  // The rows of each tab (General, Video, Input, Quests).
  void draw_tab_general(PanelLayout& layout);
  void draw_tab_video(PanelLayout& layout);
  void draw_tab_input(PanelLayout& layout);
  void draw_tab_quests(PanelLayout& layout);
  // The applied settings differ from this boot's in what only a new start
  // takes up.
  bool needs_restart() const;
  // The picture of a file for the panel, null when there is none.
  const LauncherImage* image(const std::filesystem::path& file);
  // The controller legend and the key and button glyphs (width returned).
  float draw_guide(ImDrawList* dl, ImVec2 origin, bool adjustable, bool apply_on_select);
  float key_cap(ImDrawList* dl, ImVec2 pos, const char* name, bool draw);
};

// The render scales and display modes the SETTINGS panel's Video rows offer.
inline constexpr float kScales[] = {0.5f, 0.75f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f};
inline constexpr const char* kScaleNames[] = {"0.5x", "0.75x", "1x (native)", "1.5x", "2x", "3x", "4x"};
inline constexpr const char* kDisplayModes[] = {"windowed", "borderless", "fullscreen"};
inline constexpr const char* kDisplayNames[] = {"Windowed", "Borderless", "Fullscreen"};

// The capture of the Input tab ends after this long without input.
inline constexpr auto kCaptureLimit = std::chrono::seconds(6);
inline constexpr auto kToastTime = std::chrono::milliseconds(3500);
inline constexpr auto kDrawInterval = std::chrono::milliseconds(15);

// Both numbers of "%dx%d" (read_window_size), each clamped to 1..16384;
// false (outputs untouched) when fewer were read.
bool parse_window_size(const std::string& text, int& width, int& height);
// The sizes offered for a display's usable area (width and height both not
// larger); bounds of 0 x 0 mean unknown (every size fits).
std::vector<std::string> fitting_window_sizes(int usable_width, int usable_height);

}  // namespace zorv::boot
