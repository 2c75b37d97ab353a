// The Quests tab of the MODS panel: the quest folder and its rescan, the
// installed count, every pack with its mode (All, Choose, Off), the quests
// of packs in Choose and those without a pack, and the quests that are only
// in the save. At most one single install or removal is carried out a
// frame, the last one asked for.
#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/panel_rows.h"

namespace zorv::boot {

std::string file_url(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) absolute = folder;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char ch : absolute.generic_string()) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::string installed_count_text(const std::vector<quests::Quest>& installed) {
  int events = 0, challenges = 0;
  for (const quests::Quest& q : installed) (quests::is_challenge(q.id) ? challenges : events) += 1;
  char text[64];
  std::snprintf(text, sizeof text, "%d / 60 event, %d / 20 challenge", events, challenges);
  return text;
}

namespace {

using quests::Pack;
using quests::PackMode;
using quests::Quest;

constexpr const char* kModes[] = {"All", "Choose", "Off"};

bool has_quest_named(const std::vector<Quest>& list, const Quest& q) {
  return std::any_of(list.begin(), list.end(), [&](const Quest& i) { return i.name == q.name; });
}

// One frame of the tab: its cards in order, and the one change they ask for
// (a later row replaces an earlier one).
struct QuestsTab {
  Launcher::Impl& launcher;
  PanelLayout& layout;
  quests::QuestState& quests;
  const quests::Library& library;
  const Quest* change = nullptr;
  bool change_removes = false;

  // A quest's switch: on when the save holds it.
  void quest_row(const Quest& quest, float indent) {
    bool installed = has_quest_named(quests.installed_quests, quest);
    const bool before = installed;
    ImGui::PushID(quest.name.c_str());
    layout.indent = indent;
    if (switch_row(layout, quest.title.c_str(), installed, quest.text.c_str())) {
      change = &quest;
      change_removes = before;
    }
    layout.indent = 0;
    if (row_is_current(layout)) layout.picture = quest.image;
    ImGui::PopID();
  }

  // 1. The quest folder, its rescan and the installed count.
  void library_card(const std::string& folder_desc, const std::string& empty_desc) {
    group_begin(layout, "Library");
    if (panel_row(layout, Row::action, "Quest folder", "Open", folder_desc.c_str(), true, false) == 2) {
      (void)SDL_OpenURL(file_url(quests.quest_dir()).c_str());
    }
    if (panel_row(layout, Row::action, "Refresh", "Rescan",
                  "Read the quest folder again (after adding files while Zib-Zib runs).", true, false) == 2) {
      quests.quests_dirty = true;
      launcher.show_toast("Quest folder read again");
    }
    panel_row(layout, Row::info, "Installed", installed_count_text(quests.installed_quests),
              "Quests in your save. They are listed at the Port Brellow Gathering Hall with the event and challenge "
              "quests.",
              true, false);
    if (library.quests.empty()) {
      panel_row(layout, Row::info, "No quests in the folder yet", "", empty_desc.c_str(), true, false);
    }
    group_end(layout);
  }

  // A pack's mode row, stepped All, Choose, Off; in Choose its quests follow.
  void pack_row(const Pack& pack) {
    ImGui::PushID(pack.key.c_str());
    const int mode = static_cast<int>(quests.pack_mode(pack));
    std::string value = kModes[mode];
    if (mode == static_cast<int>(PackMode::all)) value += " (" + std::to_string(pack.quests.size()) + ")";
    const int step = panel_row(layout, Row::choice, pack.name.c_str(), value, pack.text.c_str(), true, false);
    if (row_is_current(layout)) layout.picture = pack.cover;
    if (step != 0) {
      g_sound.play(Sfx::move);
      const int next = step == -1 ? (mode + 2) % 3 : (mode + 1) % 3;
      quests.pack_modes[pack.key] = static_cast<PackMode>(next);
      quests.save_pack_modes();
      quests.quests_dirty = true;
      static constexpr const char* kToasts[] = {": every quest installed", ": choose quests one by one", ": removed"};
      launcher.show_toast(pack.name + kToasts[next]);
    }
    if (mode == static_cast<int>(PackMode::choose)) {
      for (const std::size_t q : pack.quests) {
        if (q < library.quests.size()) quest_row(library.quests[q], 24 * layout.scale);
      }
    }
    ImGui::PopID();
  }

  // 2. The packs, official ones first.
  void packs_card() {
    if (library.packs.empty()) return;
    std::vector<std::size_t> order(library.packs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return library.packs[a].official && !library.packs[b].official;
    });
    group_begin(layout, "Packs");
    for (const std::size_t p : order) pack_row(library.packs[p]);
    group_end(layout);
  }

  // 3. The quests without a pack.
  void single_quests_card() {
    if (std::none_of(library.quests.begin(), library.quests.end(), [](const Quest& q) { return q.pack < 0; })) return;
    group_begin(layout, "Single quests");
    for (const Quest& q : library.quests) {
      if (q.pack < 0) quest_row(q, 0);
    }
    group_end(layout);
  }

  // 4. The quests in the save that the folder no longer has.
  void only_in_save_card() {
    const auto gone = [&](const Quest& q) { return !has_quest_named(library.quests, q); };
    if (std::none_of(quests.installed_quests.begin(), quests.installed_quests.end(), gone)) return;
    group_begin(layout, "Only in your save");
    for (const Quest& q : quests.installed_quests) {
      if (!gone(q)) continue;
      ImGui::PushID(q.name.c_str());
      if (panel_row(layout, Row::action, q.title.c_str(), "Remove", q.text.c_str(), true, false) == 2) {
        change = &q;
        change_removes = true;
      }
      ImGui::PopID();
    }
    group_end(layout);
  }

  // 5. The change of this frame. The quest is copied: the change rereads
  // the save, which replaces the records it points into.
  void carry_out_change() {
    if (!change) return;
    const Quest quest = *change;
    quests.needs_reload = false;
    std::string error;
    if (quests.change_quest(quest, change_removes, error)) {
      g_sound.play(Sfx::confirm);
      launcher.show_toast((change_removes ? "Removed " : "Installed ") + quest.title +
                          (quests.needs_reload ? " - reload your save to see it" : ""));
    } else {
      g_sound.play(Sfx::back);
      launcher.show_toast("Couldn't " + std::string(change_removes ? "remove " : "install ") + quest.title + ": " +
                          error);
    }
    quests.quests_dirty = true;
  }
};

}  // namespace

void Launcher::Impl::draw_tab_quests(PanelLayout& layout) {
  // Strings the frame reads after the rows.
  static std::string folder_desc, empty_desc;
  const std::string folder = quests::utf8(quests.quest_dir());
  folder_desc =
      "Official DLC and custom quests. Put each pack in its own folder here: q_<number>.quest files (with "
      "q_<number>.png and .txt for a picture and a description), or the quest1-quest4 files from a Wii U save. A "
      "pack.json (name, author, description) and cover.png describe a pack.\n\n" +
      folder;
  empty_desc = "No quests in " + folder + " yet.";

  QuestsTab tab{*this, layout, quests, quests.library};
  tab.library_card(folder_desc, empty_desc);
  tab.packs_card();
  tab.single_quests_card();
  tab.only_in_save_card();
  tab.carry_out_change();
}

}  // namespace zorv::boot
