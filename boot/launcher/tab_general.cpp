// The General tab of the SETTINGS panel: the game sources and their dialogs,
// the data folder, the start-up switch and, over the running game, the
// two-step quit.
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/panel_rows.h"

namespace zorv::boot {

void dialog_answered(void* user, const char* const* files, int) {
  auto* d = static_cast<DialogResult*>(user);
  std::lock_guard lock(d->mutex);
  d->pending = false;
  if (!files) return;
  for (; *files; ++files) d->paths.push_back(from_utf8(*files));
}

std::string shorten_path_text(const std::string& text) {
  constexpr std::size_t kLongest = 34, kKept = 31;
  // Start of every character: any byte that is not a continuation byte.
  std::size_t characters = 0;
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  if (characters <= kLongest) return text;
  std::size_t skip = characters - kKept, at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (skip-- == 0) break;
  }
  return "..." + text.substr(at);
}

void Launcher::Impl::draw_tab_general(PanelLayout& layout) {
  bool pending = false;
  {
    std::lock_guard lock(dialog.mutex);
    pending = dialog.pending;
  }
  static const SDL_DialogFileFilter kFilters[] = {{"Wii U archive (*.wua)", "wua"}, {"All files", "*"}};

  group_begin(layout, "Game");
  const std::string game_text = game ? "Skarnveil (v" + std::to_string(game->update.version) + ")" : "None";
  panel_row(layout, Row::info, "Game", game_text,
            "Your own dump of the game: a .wua file, or the game and update folders. Nothing is copied.", true,
            false);
  panel_row(layout, Row::info, "Data folder", shorten_path_text(paths.data.string()),
            "Where settings, saves, caches and input.ini are kept.", true, false);
  if (panel_row(layout, Row::action, "Change game...", "",
                "Pick a .wua file. Takes effect on the next start once the game runs.", !pending, false) == 2) {
    sources.clear();
    {
      std::lock_guard lock(dialog.mutex);
      dialog.pending = true;
    }
    pending = true;
    SDL_ShowOpenFileDialog(dialog_answered, &dialog, window, kFilters, 2, nullptr, false);
  }
  if (panel_row(layout, Row::action, "Choose a game folder...", "",
                "Pick a dumped game or update folder (code, content, meta).", !pending, false) == 2) {
    {
      std::lock_guard lock(dialog.mutex);
      dialog.pending = true;
    }
    SDL_ShowOpenFolderDialog(dialog_answered, &dialog, window, nullptr, false);
  }
  group_end(layout);

  group_begin(layout, "Startup");
  switch_row(layout, "Skip boot notices", edit.skip_boot_notices,
             "Answers the controller notice and the create-save prompts before the title screen by itself.");
  group_end(layout);

  if (mode == Mode::panel) {
    // The row's id follows its label, so arming it by key would drop the
    // keyboard focus: it is put back on the renamed row the next frame.
    static bool refocus = false;
    group_begin(layout, "Session");
    if (refocus) ImGui::SetKeyboardFocusHere();
    refocus = false;
    if (panel_row(layout, Row::action, quit_armed ? "Quit now" : "Quit game", "",
                  "Closes Zib-Zib. Progress since your last save in the game is lost. Select it twice to quit.", true,
                  false) == 2) {
      if (quit_armed) quit_requested = true;
      refocus = !quit_armed && GImGui->NavId == layout.last_row;
      quit_armed = true;
    }
    group_end(layout);
  }
}

}  // namespace zorv::boot
