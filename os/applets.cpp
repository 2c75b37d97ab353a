// swkbd and erreula: the game's software keyboard bridged to host text entry,
// and an error viewer that never has anything to show.
#include "os/applets.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/guest_memory.h"
#include "os/call_layer.h"
#include "os/hle.h"
#include "os/registration.h"

namespace zorv::os {
namespace {

using ppc::Context;

// Room for the longest form text and its terminator: (4095 + 1) units of 2 bytes are 8192 bytes.
constexpr std::uint32_t kFormStringSize = 8192;
constexpr std::uint32_t kFormMaxUnits = 4095;
constexpr std::uint32_t kLearnDicSize = 42080;

// The one keyboard. The font and prediction worker threads of the game call
// the sub-thread functions beside the thread that drives the keyboard, so the
// countdowns are atomic and the rest is guarded by g_kbd_m (never held across
// a guest call or a wait).
struct Keyboard {
  std::uint8_t state = 0;  // 0 hidden, 1 input form or keyboard shown
  std::uint32_t receiver = 0;
  std::uint32_t text_buffer = 0;
  std::uint32_t text_capacity = 0;  // UTF-16 units, the terminating 0 included
  std::uint32_t form_string = 0;
  std::uint32_t event_block = 0;
  // Revision of the host text that SwkbdCalc last took. Opening the keyboard sets it to 0, so a
  // snapshot still at revision 0 counts as nothing new.
  std::uint32_t last_revision = 0;
  std::atomic<std::int32_t> font_countdown{0};
  std::atomic<std::int32_t> predict_countdown{0};
};

Keyboard g_kbd;
std::mutex g_kbd_m;

TextEntryCalls g_calls;
std::mutex g_calls_m;

// Returns a copy so that the host functions run with g_calls_m released. SwkbdCalc and shown_flag
// reach this with g_kbd_m held, so the lock order is g_kbd_m, then g_calls_m, and a host state
// function that called back into the keyboard would deadlock.
TextEntryCalls calls() {
  std::lock_guard lock(g_calls_m);
  return g_calls;
}

void text_begin(const std::u16string& initial, std::size_t max) {
  if (auto c = calls(); c.begin) c.begin(initial, max);
}
void text_end() {
  if (auto c = calls(); c.end) c.end();
}
TextEntrySnapshot text_state() {
  if (auto c = calls(); c.state) return c.state();
  return {};
}

// Writes up to n units of text big-endian at addr, then a 0 unit.
void write_text(std::uint8_t* base, std::uint32_t addr, const std::u16string& text, std::size_t n) {
  // Cutting n first makes the span check cover just what is written: a text of 3 units with n =
  // 4095 needs 8 bytes. If those do not fit, nothing is written, not even the terminator.
  if (n > text.size()) n = text.size();
  if (!guest_span_ok(addr, (std::uint64_t{n} + 1) * 2)) return;
  for (std::size_t i = 0; i < n; ++i) ppc::store16(base, addr + static_cast<std::uint32_t>(i * 2), text[i]);
  ppc::store16(base, addr + static_cast<std::uint32_t>(n * 2), 0);
}

// Reads one big-endian word of a guest structure. A null or out-of-range structure reads as 0,
// which callers treat like a field that is not set. Offset 208, for example, needs 212 accessible
// bytes.
std::uint32_t word_at(const std::uint8_t* base, std::uint32_t struct_addr, std::uint32_t offset) {
  if (struct_addr == 0 || !guest_span_ok(struct_addr, std::uint64_t{offset} + 4)) return 0;
  return ppc::load32(base, struct_addr + offset);
}

// The host entry is ended before the lock is taken, so its function runs without g_kbd_m. Once the
// state is 0, SwkbdCalc delivers nothing and the OK and cancel queries answer 0.
void hide_keyboard() {
  text_end();
  std::lock_guard lock(g_kbd_m);
  g_kbd.state = 0;
}

void swkbd_reg(const char* symbol, ppc::GuestFunction fn) {
  const std::string full = std::string("swkbd.") + symbol;
  ppc::register_import(full.c_str(), fn);
}

void erreula_reg(const char* symbol, ppc::GuestFunction fn) {
  const std::string full = std::string("erreula.") + symbol;
  ppc::register_import(full.c_str(), fn);
}

// r3 carries a guest function's first argument in and its result out, so the handlers must read it
// before they store their answer.
void return0(Context& c, std::uint8_t*) { c.gpr[3] = 0; }
void return1(Context& c, std::uint8_t*) { c.gpr[3] = 1; }

void hle_swkbd_Create(Context& c, std::uint8_t*) {
  std::printf("swkbd: created\n");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Gives each worker three steps of work, counted down by the CalcSubThread functions.
  g_kbd.font_countdown.store(3);
  g_kbd.predict_countdown.store(3);
  {
    std::lock_guard lock(g_kbd_m);
    core::GuestMemory* mem = rt().memory;
    // Both blocks are allocated once and kept through SwkbdDestroy, so a later create reuses them
    // and addresses already handed to the game stay the same.
    if (mem && g_kbd.form_string == 0) g_kbd.form_string = mem->alloc_hle(kFormStringSize, 4);
    if (mem && g_kbd.event_block == 0) g_kbd.event_block = mem->alloc_hle(8, 4);
  }
  c.gpr[3] = 1;
}

void hle_swkbd_Destroy(Context& c, std::uint8_t*) {
  hide_keyboard();
  c.gpr[3] = 0;
}

void hle_swkbd_AppearInputForm(Context& c, std::uint8_t* base) {
  const std::uint32_t arg = c.gpr[3];
  std::uint32_t max = word_at(base, arg, 208);
  // A missing argument structure reads as 0 and so gets the full 4095 units, as does a limit above
  // it.
  if (max < 1 || max > kFormMaxUnits) max = kFormMaxUnits;
  std::u16string initial;
  // The span is checked for the full limit before the terminator is looked for. If it does not
  // fit, the form opens with an empty text.
  if (const std::uint32_t at = word_at(base, arg, 200); at != 0 && guest_span_ok(at, std::uint64_t{max} * 2)) {
    for (std::uint32_t i = 0; i < max; ++i) {
      const std::uint16_t u = ppc::load16(base, at + i * 2);
      if (u == 0) break;
      initial.push_back(static_cast<char16_t>(u));
    }
  }
  // Runs before the lock is taken, as it calls host code. A form opened from the hidden state is
  // marked shown only afterwards, so SwkbdCalc cannot pick up the text of the previous entry in
  // between.
  text_begin(initial, max);
  std::printf("swkbd: input form opened (max %u characters)\n", max);
  std::lock_guard lock(g_kbd_m);
  g_kbd.state = 1;
  g_kbd.last_revision = 0;
  c.gpr[3] = 1;
}

void hle_swkbd_AppearKeyboard(Context& c, std::uint8_t* base) {
  const std::uint32_t arg = c.gpr[3];
  const std::uint32_t receiver = word_at(base, arg, 168);
  const std::uint32_t buffer = word_at(base, arg, 172);
  const std::uint32_t capacity = word_at(base, arg, 176);
  {
    // This scope must close before text_begin and the second lock: g_kbd_m is not recursive, and
    // locking it twice in one thread would hang.
    std::lock_guard lock(g_kbd_m);
    g_kbd.receiver = receiver;
    g_kbd.text_buffer = buffer;
    g_kbd.text_capacity = capacity;
  }
  // The capacity includes the terminator, so a buffer of 17 units lets the user type 16. The test
  // for 0 keeps the subtraction from wrapping round to a huge limit.
  text_begin(std::u16string(), capacity == 0 ? 0 : std::size_t{capacity} - 1);
  std::printf("swkbd: keyboard opened (buffer %u characters)\n", capacity);
  std::lock_guard lock(g_kbd_m);
  g_kbd.state = 1;
  g_kbd.last_revision = 0;
  c.gpr[3] = 1;
}

void hle_swkbd_DisappearInputForm(Context& c, std::uint8_t*) {
  hide_keyboard();
  c.gpr[3] = 1;
}

void hle_swkbd_DisappearKeyboard(Context& c, std::uint8_t*) {
  hide_keyboard();
  c.gpr[3] = 1;
}

// Takes the same three words as SwkbdAppearKeyboard, here at offsets 0, 4 and 8. The last revision
// is left as it is, so a new receiver gets text only when the host text next changes.
void hle_swkbd_SetReceiver(Context& c, std::uint8_t* base) {
  const std::uint32_t arg = c.gpr[3];
  const std::uint32_t receiver = word_at(base, arg, 0);
  const std::uint32_t buffer = word_at(base, arg, 4);
  const std::uint32_t capacity = word_at(base, arg, 8);
  std::lock_guard lock(g_kbd_m);
  g_kbd.receiver = receiver;
  g_kbd.text_buffer = buffer;
  g_kbd.text_capacity = capacity;
  c.gpr[3] = 0;
}

// Passes changed host text to the game in two stages. Under the lock it takes the snapshot and
// copies the addresses it needs; with the lock released it fills the guest buffer and calls the
// receiver. The callback is guest code that may call other swkbd functions, which would deadlock
// if g_kbd_m were still held.
void hle_swkbd_Calc(Context& c, std::uint8_t* base) {
  std::uint32_t receiver, buffer, capacity, block;
  TextEntrySnapshot entry;
  {
    std::lock_guard lock(g_kbd_m);
    if (g_kbd.state != 1) return;
    entry = text_state();
    const auto rev = static_cast<std::uint32_t>(entry.revision);
    if (rev == g_kbd.last_revision) return;
    // Recorded before delivery, so a change that finds no buffer or receiver below is used up and
    // not tried again on the next call.
    g_kbd.last_revision = rev;
    receiver = g_kbd.receiver;
    buffer = g_kbd.text_buffer;
    capacity = g_kbd.text_capacity;
    // A receiver is never handed a null event block, even by a game that
    // shows the keyboard without creating it first.
    if (g_kbd.event_block == 0 && receiver != 0 && rt().memory) g_kbd.event_block = rt().memory->alloc_hle(8, 4);
    block = g_kbd.event_block;
  }
  // Without a usable buffer the receiver is not called either, since there would be no text for it
  // to read.
  if (buffer == 0 || capacity == 0) return;
  write_text(base, buffer, entry.text, std::size_t{capacity} - 1);

  if (receiver == 0) return;
  // The receiver's first word is the address of a function table, and the callback is the word at
  // byte 12 of that table. A zero at either step ends the delivery quietly.
  const std::uint32_t table = word_at(base, receiver, 0);
  if (table == 0) return;
  const std::uint32_t callback = word_at(base, table, 12);
  if (callback == 0 || block == 0) return;
  // The one event block serves every delivery, so it is cleared to keep the receiver from seeing
  // what an earlier call left in it.
  std::memset(base + block, 0, 8);
  // The callback runs on a copy of the registers, so the guest code that called SwkbdCalc finds
  // its own unchanged.
  Context copy = c;
  copy.gpr[3] = receiver;
  copy.gpr[4] = block;
  ppc::call_indirect(copy, base, callback);
}

// Reads one flag of the host snapshot, chosen by member pointer. A hidden keyboard answers 0
// without asking the host, so a confirmation left from the last entry is not reported.
std::uint32_t shown_flag(bool TextEntrySnapshot::*flag) {
  std::lock_guard lock(g_kbd_m);
  if (g_kbd.state != 1) return 0;
  return text_state().*flag ? 1 : 0;
}

void hle_swkbd_GetStateInputForm(Context& c, std::uint8_t*) {
  std::lock_guard lock(g_kbd_m);
  // Hidden reports 0 and shown reports 2. The form and the keyboard share this state, so while one
  // is open both queries answer 2.
  c.gpr[3] = g_kbd.state * 2u;
}

void hle_swkbd_GetStateKeyboard(Context& c, std::uint8_t* base) { hle_swkbd_GetStateInputForm(c, base); }

void hle_swkbd_IsDecideOkButton(Context& c, std::uint8_t*) { c.gpr[3] = shown_flag(&TextEntrySnapshot::confirmed); }

void hle_swkbd_IsDecideCancelButton(Context& c, std::uint8_t*) {
  c.gpr[3] = shown_flag(&TextEntrySnapshot::cancelled);
}

void hle_swkbd_GetInputFormString(Context& c, std::uint8_t* base) {
  std::uint32_t form;
  {
    std::lock_guard lock(g_kbd_m);
    form = g_kbd.form_string;
  }
  // Before the first SwkbdCreate there is no buffer to hand out.
  if (form == 0) {
    c.gpr[3] = 0;
    return;
  }
  // Each call refills the same guest block, so a pointer returned earlier shows the new text too.
  write_text(base, form, text_state().text, kFormMaxUnits);
  c.gpr[3] = form;
}

void hle_swkbd_GetDrawStringInfo(Context& c, std::uint8_t* base) {
  const std::uint32_t at = c.gpr[3];
  // Six words and one byte are written, 24 + 1 bytes.
  if (at == 0 || !guest_span_ok(at, 25)) return;
  for (std::uint32_t i = 0; i < 6; ++i) ppc::store32(base, at + i * 4, 0xFFFFFFFFu);
  base[at + 24] = 0;
}

void hle_swkbd_IsNeedCalcSubThreadFont(Context& c, std::uint8_t*) { c.gpr[3] = g_kbd.font_countdown.load() > 0; }

void hle_swkbd_IsNeedCalcSubThreadPredict(Context& c, std::uint8_t*) {
  c.gpr[3] = g_kbd.predict_countdown.load() > 0;
}

// Takes one step of work when there is one left, without going below 0 when
// two threads race for the last step.
void sub_thread_step(std::atomic<std::int32_t>& countdown) {
  std::int32_t n = countdown.load();
  // A failed exchange reloads n, and the loop tests it again. With one step left and two threads,
  // one moves the count from 1 to 0 while the other reads 0 and stops. After the loop, n above 0
  // means this thread took a step, and only then does it sleep.
  while (n > 0 && !countdown.compare_exchange_weak(n, n - 1)) {
  }
  if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void hle_swkbd_CalcSubThreadFont(Context&, std::uint8_t*) { sub_thread_step(g_kbd.font_countdown); }

void hle_swkbd_CalcSubThreadPredict(Context&, std::uint8_t*) { sub_thread_step(g_kbd.predict_countdown); }

// Fills the game's dictionary block with a fixed starting content. The form buffer doubles as the
// sign that SwkbdCreate has run; as it is never released, the call is still accepted after
// SwkbdDestroy.
void hle_swkbd_InitLearnDic(Context& c, std::uint8_t* base) {
  const std::uint32_t dic = c.gpr[3];
  bool created;
  {
    std::lock_guard lock(g_kbd_m);
    created = g_kbd.form_string != 0;
  }
  if (dic == 0 || !created || !guest_span_ok(dic, kLearnDicSize)) {
    c.gpr[3] = 0;
    return;
  }
  // Clears all but the first word, which the table below sets. The table's last entry, at offset
  // 42076, is the final word of the 42080 bytes.
  std::memset(base + dic + 4, 0, kLearnDicSize - 4);
  static const struct {
    std::uint32_t offset, value;
  } kWords[] = {{0, 0x4E4A4443u},  {4, 0x00030000u},  {8, 0x80020000u},  {12, 0x0000A418u}, {16, 0x0000002Cu},
                {20, 0x0000006Eu}, {24, 0x0000006Eu}, {28, 0x00000FECu}, {40, 0x000003E8u}, {44, 0x00000020u},
                {60, 0x00000048u}, {64, 0x0000081Au}, {68, 0x00008CECu}, {42076, 0x4E4A4443u}};
  for (const auto& w : kWords) ppc::store32(base, dic + w.offset, w.value);
  c.gpr[3] = 1;
}

}  // namespace

// Replaces the whole set under the lock. A thread that copied the old set just before may still
// call into it after this returns, so what the old functions use must outlive the swap.
void set_text_entry_calls(const TextEntryCalls& c) {
  std::lock_guard lock(g_calls_m);
  g_calls = c;
}

void register_applets(Runtime&) {
  swkbd_reg("SwkbdCreate__3RplFPUcQ3_2nn5swkbd10RegionTypeUiP8FSClient", hle_swkbd_Create);
  swkbd_reg("SwkbdDestroy__3RplFv", hle_swkbd_Destroy);
  swkbd_reg("SwkbdAppearInputForm__3RplFRCQ3_2nn5swkbd9AppearArg", hle_swkbd_AppearInputForm);
  swkbd_reg("SwkbdAppearKeyboard__3RplFRCQ3_2nn5swkbd11KeyboardArg", hle_swkbd_AppearKeyboard);
  swkbd_reg("SwkbdDisappearInputForm__3RplFv", hle_swkbd_DisappearInputForm);
  swkbd_reg("SwkbdDisappearKeyboard__3RplFv", hle_swkbd_DisappearKeyboard);
  swkbd_reg("SwkbdSetReceiver__3RplFRCQ3_2nn5swkbd11ReceiverArg", hle_swkbd_SetReceiver);
  swkbd_reg("SwkbdCalc__3RplFRCQ3_2nn5swkbd14ControllerInfo", hle_swkbd_Calc);
  swkbd_reg("SwkbdGetStateInputForm__3RplFv", hle_swkbd_GetStateInputForm);
  swkbd_reg("SwkbdGetStateKeyboard__3RplFv", hle_swkbd_GetStateKeyboard);
  swkbd_reg("SwkbdIsDecideOkButton__3RplFPb", hle_swkbd_IsDecideOkButton);
  swkbd_reg("SwkbdIsDecideCancelButton__3RplFPb", hle_swkbd_IsDecideCancelButton);
  swkbd_reg("SwkbdGetInputFormString__3RplFv", hle_swkbd_GetInputFormString);
  swkbd_reg("SwkbdGetDrawStringInfo__3RplFPQ3_2nn5swkbd14DrawStringInfo", hle_swkbd_GetDrawStringInfo);
  swkbd_reg("SwkbdIsNeedCalcSubThreadFont__3RplFv", hle_swkbd_IsNeedCalcSubThreadFont);
  swkbd_reg("SwkbdIsNeedCalcSubThreadPredict__3RplFv", hle_swkbd_IsNeedCalcSubThreadPredict);
  swkbd_reg("SwkbdCalcSubThreadFont__3RplFv", hle_swkbd_CalcSubThreadFont);
  swkbd_reg("SwkbdCalcSubThreadPredict__3RplFv", hle_swkbd_CalcSubThreadPredict);
  swkbd_reg("SwkbdInitLearnDic__3RplFPv", hle_swkbd_InitLearnDic);
  // These answer 0 whatever their arguments, and none of them touches the keyboard state.
  for (const char* name :
       {"SwkbdConfirmUnfixAll__3RplFv", "SwkbdDrawDRC__3RplFv", "SwkbdDrawTV__3RplFv",
        "SwkbdGetKeyboardCondition__3RplFPQ3_2nn5swkbd17KeyboardCondition", "SwkbdInactivateSelectCursor__3RplFv",
        "SwkbdIsCoveredWithSubWindow__3RplFv", "SwkbdIsKeyboardTarget__3RplFPQ3_2nn5swkbd14IEventReceiver",
        "SwkbdIsSelectCursorActive__3RplFv", "SwkbdSetControllerRemo__3RplFQ3_2nn5swkbd14ControllerType",
        "SwkbdSetCursorPos__3RplFi", "SwkbdSetEnableOkButton__3RplFb", "SwkbdSetSelectFrom__3RplFi",
        "SwkbdSetUserControllerEventObj__3RplFPQ3_2nn5swkbd19IControllerEventObj",
        "SwkbdSetUserSoundObj__3RplFPQ3_2nn5swkbd9ISoundObj"})
    swkbd_reg(name, return0);

  // Creation reports success, while every other erreula call below answers 0, so state and button
  // queries never show an open or answered viewer.
  erreula_reg("ErrEulaCreate__3RplFPUcQ3_2nn7erreula10RegionTypeQ3_2nn7erreula8LangTypeP8FSClient", return1);
  for (const char* name : {"ErrEulaAppearError__3RplFRCQ3_2nn7erreula9AppearArg",
                           "ErrEulaAppearHomeNixSign__3RplFRCQ3_2nn7erreula14HomeNixSignArg",
                           "ErrEulaCalc__3RplFRCQ3_2nn7erreula14ControllerInfo",
                           "ErrEulaChangeLang__3RplFQ3_2nn7erreula8LangType",
                           "ErrEulaDestroy__3RplFv",
                           "ErrEulaDisappearError__3RplFv",
                           "ErrEulaDisappearHomeNixSign__3RplFv",
                           "ErrEulaDrawDRC__3RplFv",
                           "ErrEulaDrawTV__3RplFv",
                           "ErrEulaGetResultCode__3RplFv",
                           "ErrEulaGetResultType__3RplFv",
                           "ErrEulaGetSelectButtonNumError__3RplFv",
                           "ErrEulaGetStateErrorViewer__3RplFv",
                           "ErrEulaIsAppearHomeNixSign__3RplFv",
                           "ErrEulaIsDecideSelectButtonError__3RplFv",
                           "ErrEulaIsDecideSelectLeftButtonError__3RplFv",
                           "ErrEulaIsDecideSelectRightButtonError__3RplFv",
                           "ErrEulaIsSelectCursorActive__3RplFv",
                           "ErrEulaSetControllerRemo__3RplFQ3_2nn7erreula14ControllerType"})
    erreula_reg(name, return0);
}

}  // namespace zorv::os
