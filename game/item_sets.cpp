// Item sets: the current hunter's pouch as the game keeps it, and the two
// actions of the Item Box picker, registering the pouch as a set and loading
// a set (the pouch goes into the Item Box, then the set comes out of it).
#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/guest_memory.h"
#include "game/item_sets_internal.h"
#include "ppc/guest.h"
#include "recomp/out/translated.h"

namespace zorv::game::item_sets {

namespace {

constexpr std::uint64_t kGuestEnd = 0x100000000ull;
constexpr std::uint32_t kHunterOffset = 0x38;
constexpr std::uint32_t kBoxOffset = 0x1C0;
// The hunter record up to the end of the gunner's pouch.
constexpr std::uint32_t kHunterBytes = 0x108 + 32 * 4;
constexpr std::size_t kMaxName = 24;
constexpr std::size_t kMaxItemName = 64;
constexpr std::uint16_t kMaxStack = 99;

std::function<void(const std::string&)> g_notify;  // set at registration

}  // namespace

bool readable(std::uint64_t address, std::uint64_t size) { return guest_committed(address, size); }

std::vector<Slot> read_slots(const std::uint8_t* base, std::uint32_t address, std::uint32_t n) {
  std::vector<Slot> slots;
  if (!readable(address, std::uint64_t{n} * 4)) return slots;
  slots.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    slots[i].item = ppc::load16(base, address + 4 * i);
    slots[i].count = ppc::load16(base, address + 4 * i + 2);
  }
  return slots;
}

void write_slots(std::uint8_t* base, std::uint32_t address, const std::vector<Slot>& slots) {
  if (!readable(address, std::uint64_t{slots.size()} * 4)) return;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto at = static_cast<std::uint32_t>(address + 4 * i);
    ppc::store16(base, at, slots[i].item);
    ppc::store16(base, at + 2, slots[i].count);
  }
}

std::string item_name(ppc::Context& ctx, std::uint8_t* base, std::uint16_t item) {
  std::string name;
  const std::uint32_t at = game_call(ctx, base, sub_0205AD00, {4, item});
  if (at == 0) return name;
  for (std::uint64_t a = at; name.size() < kMaxItemName && a < kGuestEnd; ++a) {
    if ((a == at || (a & 0xFFF) == 0) && !readable(a, 1)) break;
    const std::uint8_t c = base[a];
    if (c == 0) break;
    name.push_back(static_cast<char>(c));
  }
  return name;
}

std::uint32_t box_slots(ppc::Context& ctx, std::uint8_t* base, std::uint32_t user_data, std::uint32_t hunter) {
  const auto n = static_cast<std::int32_t>(game_call(ctx, base, sub_0219880C, {user_data, hunter}));
  return static_cast<std::uint32_t>(std::clamp<std::int32_t>(n, 0, kMaxBoxSlots));
}

void menu_sound(ppc::Context& ctx, std::uint8_t* base, std::uint32_t s) {
  const ppc::Context saved = ctx;
  const std::uint32_t r1 = ctx.gpr[1];
  ctx.gpr[1] = r1 - 0x40;
  ctx.gpr[3] = r1 - 0x20;
  ctx.gpr[4] = s;
  sub_020BFC74(ctx, base);
  ctx = saved;
}

Pouch pouch(ppc::Context& ctx, std::uint8_t* base) {
  Pouch p;
  if (!readable(kUserDataWord, 4)) return p;
  const std::uint32_t user = ppc::load32(base, kUserDataWord);
  if (user == 0) return p;
  const std::uint64_t hunter = std::uint64_t{user} + kHunterOffset;
  // A user-data word that points outside guest memory is no save either.
  if (!readable(hunter, kHunterBytes)) return p;
  p.hunter = static_cast<std::uint32_t>(hunter);
  p.gunner = game_call(ctx, base, sub_02199E48, {user, p.hunter}) != 0;
  p.address = p.hunter + (p.gunner ? 0x108u : 0xA8u);
  p.count = p.gunner ? 32 : 24;
  std::string name;
  for (std::uint32_t a = p.hunter + 3; name.size() < kMaxName; ++a) {
    const std::uint8_t c = base[a];
    if (c == 0) break;
    name.push_back(static_cast<char>(c));
  }
  if (name.empty()) name = "hunter";
  p.name = name + (p.gunner ? "/gunner" : "/blademaster");
  return p;
}

std::string set_key(const Pouch& p, int index) { return p.name + "#" + std::to_string(index + 1); }

Loaded simulate_load(std::vector<Slot> pouch, std::vector<Slot> box, const std::vector<Slot>& set) {
  // The pouch into the box: top up the stacks of the same item, then one
  // empty box slot takes the rest.
  for (Slot& p : pouch) {
    if (p.item == 0) continue;
    if (!box.empty() && p.count != 0) {
      for (Slot& b : box) {
        if (p.count == 0) break;
        if (b.item != p.item || b.count >= kMaxStack) continue;
        const std::uint16_t d = std::min<std::uint16_t>(kMaxStack - b.count, p.count);
        b.count += d;
        p.count -= d;
      }
    }
    if (p.count != 0 && !box.empty()) {
      auto empty = std::find_if(box.begin(), box.end(), [](const Slot& b) { return b.item == 0; });
      if (empty != box.end()) {
        *empty = p;
        p.count = 0;
      }
    }
    if (p.count == 0) p.item = 0;
  }
  // The set out of the box, slot by slot.
  int missing = 0;
  for (std::size_t k = 0; k < set.size() && k < pouch.size(); ++k) {
    const Slot s = set[k];
    if (s.item == 0) continue;
    std::size_t t = k;
    if (pouch[k].item != 0 && pouch[k].item != s.item) {
      auto empty = std::find_if(pouch.begin(), pouch.end(), [](const Slot& p) { return p.item == 0; });
      if (empty == pouch.end()) {
        missing += s.count;
        continue;
      }
      t = static_cast<std::size_t>(empty - pouch.begin());
    }
    Slot& target = pouch[t];
    int want = target.item == s.item ? int{s.count} - int{target.count} : int{s.count};
    for (Slot& b : box) {
      if (want <= 0) break;
      if (b.item != s.item) continue;
      // A stack never passes 65535; what would is counted missing.
      const int take = std::min({want, int{b.count}, 0xFFFF - int{target.count}});
      if (take <= 0) continue;
      b.count = static_cast<std::uint16_t>(b.count - take);
      if (b.count == 0) b.item = 0;
      target.item = s.item;
      target.count = static_cast<std::uint16_t>(target.count + take);
      want -= take;
    }
    if (want > 0) missing += want;
  }
  return {std::move(pouch), std::move(box), missing};
}

void set_notify(std::function<void(const std::string&)> notify) { g_notify = std::move(notify); }

void report(const std::string& text) {
  std::printf("item sets: %s\n", text.c_str());
  std::fflush(stdout);
  if (g_notify) g_notify(text);
}

void register_step(ppc::Context& ctx, std::uint8_t* base, int index) {
  const Pouch rec = pouch(ctx, base);
  if (rec.address == 0) return;
  SetFile file = load_file();
  bool saved = false;
  int n = 0;
  // A file that exists but cannot be read is not replaced by one holding
  // only this set.
  if (file.state != FileState::unreadable) {
    std::vector<Slot> slots = read_slots(base, rec.address, rec.count);
    n = static_cast<int>(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.item != 0; }));
    file.sets[set_key(rec, index)] = std::move(slots);
    saved = write_file(file_path(), file.sets);
  }
  if (!saved) {
    menu_sound(ctx, base, 2);
    report("Couldn't save the item set");
    return;
  }
  menu_sound(ctx, base, 5);
  report("Item set " + std::to_string(index + 1) + " registered (" + std::to_string(n) +
         (n == 1 ? " item, " : " items, ") + (rec.gunner ? "Gunner's Pouch)" : "Blademaster's Pouch)"));
}

void load_step(ppc::Context& ctx, std::uint8_t* base, int index) {
  const Pouch rec = pouch(ctx, base);
  if (rec.address == 0) return;
  const SetFile file = load_file();
  // A file that is there but cannot be read holds sets the player may have:
  // say so instead of calling the set empty (standard error has the reason).
  if (file.state == FileState::unreadable) {
    menu_sound(ctx, base, 2);
    report("Couldn't read the item sets");
    return;
  }
  const auto found = file.sets.find(set_key(rec, index));
  if (found == file.sets.end()) {
    menu_sound(ctx, base, 2);
    report("Item set " + std::to_string(index + 1) + " is empty");
    return;
  }
  const std::uint32_t user = ppc::load32(base, kUserDataWord);
  if (user == 0) return;
  const std::uint32_t n = box_slots(ctx, base, user, rec.hunter);
  const std::uint64_t box = std::uint64_t{user} + kBoxOffset;
  if (!readable(box, std::uint64_t{n} * 4)) return;
  const auto box_at = static_cast<std::uint32_t>(box);
  Loaded l = simulate_load(read_slots(base, rec.address, rec.count), read_slots(base, box_at, n), found->second);
  write_slots(base, box_at, l.box_slots);
  write_slots(base, rec.address, l.pouch_slots);
  menu_sound(ctx, base, 5);
  std::string text = "Item set " + std::to_string(index + 1) + " loaded";
  if (l.missing > 0) text += " - " + std::to_string(l.missing) + " missing (not in the Item Box)";
  report(text);
}

}  // namespace zorv::game::item_sets
