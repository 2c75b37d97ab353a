// A headless Dear ImGui context for the panel tests: no backends, default
// fonts, keyboard and gamepad navigation on; frames driven by hand.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <memory>

namespace zorv::boot::testing {

// Owns one ImGui context and stands in for the platform: tests queue key and pointer events
// through the static helpers, and the NewFrame inside the next frame() takes them in before the
// body builds its widgets. The helpers act on the current context, which the constructor sets, so
// an object must exist before they are called.
class HeadlessImGui {
 public:
  HeadlessImGui() {
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // Gamepad navigation needs this backend flag as well as the config flag. Claiming texture
    // support lets NewFrame run without a font atlas built beforehand.
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad | ImGuiBackendFlags_RendererHasTextures;
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60;
    for (float size : {20.0f, 30.0f, 16.0f}) {
      ImFontConfig config;
      config.SizePixels = size;
      // Sizes land in list order, 20 at index 0, 30 at 1 and 16 at 2, which the accessors rely on;
      // a fourth size would overrun fonts_.
      fonts_[n_++] = io.Fonts->AddFontDefault(&config);
    }
  }
  ~HeadlessImGui() { ImGui::DestroyContext(context_); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  ImFont* body() const { return fonts_[0]; }
  ImFont* large() const { return fonts_[1]; }
  ImFont* small() const { return fonts_[2]; }

  // One frame: the body runs inside a full-screen window like the
  // launcher's.
  template <class F>
  void frame(F&& body) {
    ImGuiIO& io = ImGui::GetIO();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("launcher", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                          ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
    ImGui::EndFrame();
  }

  static void key(ImGuiKey k, bool down) { ImGui::GetIO().AddKeyEvent(k, down); }
  static void mouse(float x, float y) { ImGui::GetIO().AddMousePosEvent(x, y); }
  static void button(bool down) { ImGui::GetIO().AddMouseButtonEvent(0, down); }
  static ImGuiID nav_id() { return GImGui->NavId; }

 private:
  ImGuiContext* context_ = nullptr;
  ImFont* fonts_[3] = {};
  int n_ = 0;
};

}  // namespace zorv::boot::testing
