// The launcher's hand-off of its picture to the presenter (a deep copy of
// the last pass's draw lists, drawn into every presented frame), its fonts
// and its interface sounds.
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "boot/launcher/launcher_impl.h"
#include "gfx/vk/presenter.h"

namespace zorv::boot {

SoundBank g_sound;

namespace {
constexpr int kRate = 48000;

const char* const kFontFiles[] = {
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/google-noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
};
}  // namespace

std::vector<Tone> sfx_tones(Sfx sound, float& amplitude) {
  switch (sound) {
    case Sfx::move:
      amplitude = 0.10f;
      return {{1760, 0.035f}};
    case Sfx::select:
      amplitude = 0.16f;
      return {{988, 0.05f}, {1480, 0.09f}};
    case Sfx::back:
      amplitude = 0.16f;
      return {{740, 0.05f}, {494, 0.09f}};
    case Sfx::tab:
      amplitude = 0.12f;
      return {{1319, 0.04f}};
    case Sfx::confirm:
      amplitude = 0.16f;
      return {{784, 0.06f}, {988, 0.06f}, {1568, 0.14f}};
    case Sfx::key:
      amplitude = 0.08f;
      return {{2349, 0.025f}};
  }
  amplitude = 0;
  return {};
}

std::vector<float> synthesize(const std::vector<Tone>& tones, float amplitude) {
  std::vector<float> out;
  constexpr float kTwoPi = 6.28318530717958647692f;
  for (const Tone& tone : tones) {
    const int n = static_cast<int>(tone.seconds * static_cast<float>(kRate));
    for (int i = 0; i < n; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(kRate);
      const float envelope = std::exp(-5.0f * t / tone.seconds) * std::min(400.0f * t, 1.0f);
      out.push_back(envelope * amplitude *
                    (std::sin(kTwoPi * tone.frequency * t) + 0.25f * std::sin(2.0f * kTwoPi * tone.frequency * t)));
    }
  }
  return out;
}

void SoundBank::open() {
  if (stream) return;
  if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
    std::fprintf(stderr, "launcher: no sound (%s)\n", SDL_GetError());
    return;
  }
  SDL_AudioSpec format{SDL_AUDIO_F32LE, 1, kRate};
  stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format, nullptr, nullptr);
  if (!stream) {
    std::fprintf(stderr, "launcher: no sound (%s)\n", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return;
  }
  for (int i = 0; i < kSfxCount; ++i) {
    float amplitude = 0;
    const std::vector<Tone> tones = sfx_tones(static_cast<Sfx>(i), amplitude);
    buffers[i] = synthesize(tones, amplitude);
  }
  SDL_ResumeAudioStreamDevice(stream);
}

void SoundBank::play(Sfx sound) {
  const int i = static_cast<int>(sound);
  last = i;
  ++plays;
  if (!stream || i < 0 || i >= kSfxCount) return;
  SDL_ClearAudioStream(stream);
  const std::size_t bytes = buffers[i].size() * sizeof(float) / 4 * 4;
  SDL_PutAudioStreamData(stream, buffers[i].data(), static_cast<int>(bytes));
}

void SoundBank::close() {
  if (!stream) return;
  SDL_DestroyAudioStream(stream);
  stream = nullptr;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

DrawSnapshot::DrawSnapshot() : data(IM_NEW(ImDrawData)()) {}

DrawSnapshot::~DrawSnapshot() {
  if (!data) return;
  for (ImDrawList* list : data->CmdLists) IM_DELETE(list);
  data->CmdLists.clear();  // the pointer array goes back through ImGui's allocator
  IM_DELETE(data);
}

std::unique_ptr<DrawSnapshot> make_snapshot(const ImDrawData& source) {
  // Built in place: should a copy fail half-way, the snapshot's destructor
  // releases the clones made so far and the array.
  auto s = std::make_unique<DrawSnapshot>();
  ImDrawData& d = *s->data;
  d.Valid = source.Valid;
  d.TotalIdxCount = source.TotalIdxCount;
  d.TotalVtxCount = source.TotalVtxCount;
  d.DisplayPos = source.DisplayPos;
  d.DisplaySize = source.DisplaySize;
  d.FramebufferScale = source.FramebufferScale;
  d.OwnerViewport = source.OwnerViewport;
  // Textures are brought up to date by the draw pass on the main thread,
  // never while a frame is recorded.
  d.Textures = nullptr;
  d.CmdLists.reserve(source.CmdLists.Size);
  for (const ImDrawList* list : source.CmdLists) {
    d.CmdLists.push_back(list->CloneOutput());
    d.CmdListsCount = d.CmdLists.Size;
  }
  d.CmdListsCount = d.CmdLists.Size;
  return s;
}

std::vector<std::filesystem::path> system_font_files() { return {std::begin(kFontFiles), std::end(kFontFiles)}; }

std::filesystem::path find_font_file(const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& file : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return file;
  }
  return {};
}

Fonts load_fonts(float scale, const std::vector<std::filesystem::path>& candidates) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const std::filesystem::path file = find_font_file(candidates);
  ImFont* got[3] = {};
  const float sizes[3] = {20.0f, 30.0f, 16.0f};
  for (int i = 0; i < 3; ++i) {
    const float pixels = sizes[i] * scale;
    if (!file.empty()) got[i] = atlas->AddFontFromFileTTF(file.c_str(), pixels);
    if (!got[i]) {
      ImFontConfig config;
      config.SizePixels = pixels;
      got[i] = atlas->AddFontDefault(&config);
    }
  }
  return Fonts{got[0], got[1], got[2]};
}

void Launcher::Impl::render_overlay(VkCommandBuffer cmd) {
  std::lock_guard lock(snapshot_mutex);
  if (snapshot && imgui_vulkan) ImGui_ImplVulkan_RenderDrawData(snapshot->data, cmd, VK_NULL_HANDLE);
}

void Launcher::Impl::update_textures(bool destroys) {
  if (!imgui_vulkan) return;
  bool pending = false;
  for (ImTextureData* tex : ImGui::GetPlatformIO().Textures) {
    if (tex->Status == ImTextureStatus_WantDestroy ? destroys : tex->Status != ImTextureStatus_OK) pending = true;
  }
  if (!pending) return;
  // The upload submits to the presenter's queue; the queue is drained first
  // so that no frame still reads a texture that is rewritten or destroyed.
  const gfx::VulkanContext& vk = presenter.vk();
  std::unique_lock<std::mutex> lock;
  if (vk.queue_mutex) lock = std::unique_lock<std::mutex>(*vk.queue_mutex);
  vkQueueWaitIdle(vk.queue);
  for (ImTextureData* tex : ImGui::GetPlatformIO().Textures) {
    if (tex->Status == ImTextureStatus_OK) continue;
    if (tex->Status == ImTextureStatus_WantDestroy && !destroys) continue;
    ImGui_ImplVulkan_UpdateTexture(tex);
  }
}

}  // namespace zorv::boot
