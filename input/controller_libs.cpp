// The controller libraries vpad (the GamePad) and padscore (WPAD and KPAD,
// here only a Pro Controller on channel 0), answered from the combined host
// controller state, with an optional scripted press sequence for unattended
// runs. The game's controller callbacks are queued and run on the reading
// guest thread at its next controller read.
#include "input/host_input.h"
#include "input/text_entry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/numbers.h"
#include "os/applets.h"
#include "os/call_layer.h"
#include "os/hle.h"
#include "os/registration.h"

namespace zorv::os {
namespace {

using ppc::Context;

// A press is active for script frames from start up to, but not including, start + frames. An
// entry that gives no length lasts 6 frames.
struct ScriptPress {
  std::uint32_t start = 0;
  std::uint32_t frames = 6;
  std::uint32_t buttons = 0;
  float lx = 0, ly = 0, rx = 0, ry = 0;
};

// The address of a guest function and its two arguments.
struct PendingCallback {
  std::uint32_t function;
  std::int32_t first;
  std::int32_t second;
};

// Fixed by register_input before the guest runs.
bool g_pro = true;         // a Pro Controller on WPAD channel 0
// When set, VPADRead fails but still delivers queued callbacks.
bool g_no_gamepad = true;  // no GamePad
std::vector<ScriptPress> g_script;
// True counts script frames by the host clock, false by the runtime's frame counter.
bool g_script_time = false;
std::chrono::steady_clock::time_point g_script_start;

// Changed by the handlers on any guest thread: guarded by g_lib_m, which is
// never held across a guest call (a callback may call these imports again).
std::mutex g_lib_m;
std::deque<PendingCallback> g_pending;
// Guest addresses of the two registered callbacks; 0 means none.
std::uint32_t g_connect_cb = 0;
std::uint32_t g_extension_cb = 0;
// Buttons held at the previous VPADRead, in VPAD bits, from which the next read works out presses
// and releases.
std::uint32_t g_prev_hold = 0;
// The same for KPADReadEx, but in the Pro Controller's bits as pro_bits gives them.
std::uint32_t g_pro_prev = 0;

// Values for the error word of a read; a read that succeeds writes 0 there.
constexpr std::int32_t kErrNoSamples = -1;
constexpr std::int32_t kErrInvalidController = -2;
constexpr std::uint32_t kProController = 0x1F;
constexpr std::uint32_t kDeviceNotFound = 0xFD;

// ---- script --------------------------------------------------------------

// The decimal number at the start of s, up to the first character that is
// not a digit (0 when there is none; saturated at 32 bits).
std::uint32_t leading_number(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return 0;
  return static_cast<std::uint32_t>(read_integer(s.substr(0, n), 0, 0xFFFFFFFFll).value_or(0xFFFFFFFFll));
}

// Expects upper case. An unknown name gives 0 and so adds no button to the press.
std::uint32_t button_mask(std::string_view name) {
  static const struct {
    const char* name;
    std::uint32_t bit;
  } names[] = {{"A", 0x8000},    {"B", 0x4000},     {"X", 0x2000},    {"Y", 0x1000},    {"PLUS", 0x0008},
               {"L", 0x0020},    {"R", 0x0010},     {"ZL", 0x0080},   {"ZR", 0x0040},   {"HOME", 0x0002},
               {"MINUS", 0x0004}, {"UP", 0x0200},   {"DOWN", 0x0100}, {"LEFT", 0x0800}, {"RIGHT", 0x0400}};
  for (const auto& n : names)
    if (name == n.name) return n.bit;
  return 0;
}

// Reads "start+frames:NAME|NAME", the "+frames" part being optional. "120+10:a|lstick_up" gives
// start 120, frames 10, buttons 0x8000 and ly 1. The entry must contain a ':', which read_script
// checks: without one, colon + 1 wraps to 0 and the whole entry would be taken as names.
ScriptPress parse_press(std::string_view entry) {
  ScriptPress p;
  const std::size_t colon = entry.find(':');
  // The number ends at the first character that is no digit, so the '+' or ':' after it needs no
  // cutting.
  p.start = leading_number(entry);
  const std::string_view head = entry.substr(0, colon);
  // The search stays before the colon. A '+' with no digits after it gives 0 frames, a press that
  // is never active.
  if (const std::size_t plus = head.find('+'); plus != std::string_view::npos)
    p.frames = leading_number(head.substr(plus + 1));
  std::string names(entry.substr(colon + 1));
  for (char& ch : names)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  std::size_t at = 0;
  for (;;) {
    const std::size_t bar = names.find('|', at);
    const std::string_view name = std::string_view(names).substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    // Stick names set a value instead of adding to it, so of two opposite directions the later one
    // counts.
    if (name == "LSTICK_LEFT") p.lx = -1;
    else if (name == "LSTICK_RIGHT") p.lx = 1;
    else if (name == "LSTICK_UP") p.ly = 1;
    else if (name == "LSTICK_DOWN") p.ly = -1;
    else if (name == "RSTICK_LEFT") p.rx = -1;
    else if (name == "RSTICK_RIGHT") p.rx = 1;
    else if (name == "RSTICK_UP") p.ry = 1;
    else if (name == "RSTICK_DOWN") p.ry = -1;
    else p.buttons |= button_mask(name);
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  return p;
}

// Splits the value at ';' and appends to g_script, which the caller must have emptied. Entries
// that are empty or have no ':' are skipped without a message.
void read_script(const char* value) {
  std::string_view rest(value);
  for (;;) {
    const std::size_t semi = rest.find(';');
    const std::string_view entry = rest.substr(0, semi);
    if (!entry.empty() && entry.find(':') != std::string_view::npos) g_script.push_back(parse_press(entry));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  const char* clock = std::getenv("ZORV_INPUT_CLOCK");
  g_script_time = clock && std::strcmp(clock, "time") == 0;
  // Frame 0 of the clock mode is this moment, during registration, not the first read by the game.
  g_script_start = std::chrono::steady_clock::now();
  std::printf("input: script with %zu presses%s\n", g_script.size(), g_script_time ? " (1/60 s clock)" : "");
}

// In clock mode, 500000 microseconds give 500000 * 60 / 1000000 = frame 30.
std::uint32_t script_frame() {
  if (!g_script_time) return rt().frame_count.load();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_script_start)
                      .count();
  // Multiplying first keeps fractions of a second, and it needs 64 bits: a 32-bit product would
  // wrap after about 71 seconds.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)) * 60 / 1000000);
}

// Lays the active presses over the host state. Buttons are added to those held, while a stick
// named by a press replaces the host's.
void apply_script(input::InputState& st) {
  if (g_script.empty()) return;
  const std::uint32_t frame = script_frame();
  for (const ScriptPress& p : g_script) {
    // Testing frame < p.start first keeps the unsigned subtraction from wrapping, and start +
    // frames, which could overflow, is not formed. With start 120 and frames 6 the press covers
    // frames 120 to 125.
    if (frame < p.start || frame - p.start >= p.frames) continue;
    st.hold |= p.buttons;
    // Both axes are set together: a press of left alone gives -1 and 0, so no vertical tilt of the
    // host stick remains. When active presses overlap, the later entry wins.
    if (p.lx != 0 || p.ly != 0) {
      st.lx = p.lx;
      st.ly = p.ly;
    }
    if (p.rx != 0 || p.ry != 0) {
      st.rx = p.rx;
      st.ry = p.ry;
    }
  }
}

// ---- guest writes ----------------------------------------------------------

void store_float(std::uint8_t* base, std::uint32_t at, float v) {
  // The float's bits are copied into an integer so that it is stored by store32 like the integer
  // fields.
  std::uint32_t raw;
  std::memcpy(&raw, &v, 4);
  ppc::store32(base, at, raw);
}

// A null or out-of-range address is skipped, so callers can pass the guest's error pointer as it
// came.
void write_error(std::uint8_t* base, std::uint32_t at, std::int32_t code) {
  if (at != 0 && guest_span_ok(at, 4)) ppc::store32(base, at, static_cast<std::uint32_t>(code));
}

// ---- callbacks -------------------------------------------------------------

void queue_callback(std::uint32_t function, std::int32_t first, std::int32_t second) {
  // Takes g_lib_m, which is not recursive, so a caller must not hold it already.
  std::lock_guard lock(g_lib_m);
  g_pending.push_back({function, first, second});
}

// Runs the queued callbacks on the caller's thread, below the caller's stack
// frame, each on a fresh context; callbacks queued meanwhile run too.
void deliver_callbacks(const Context& caller, std::uint8_t* base) {
  for (;;) {
    PendingCallback cb;
    {
      std::lock_guard lock(g_lib_m);
      if (g_pending.empty()) return;
      // The entry is copied and removed before the lock is dropped, so two threads delivering at
      // once do not run the same one twice.
      cb = g_pending.front();
      g_pending.pop_front();
    }
    Context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // Leaves 512 bytes below the caller's stack pointer and rounds down to a multiple of 16:
    // 0x10001238 becomes 0x10001030. The callback's frames then stay clear of the caller's.
    ctx.gpr[1] = (caller.gpr[1] - 512u) & ~0xFu;
    // PowerPC code takes its first two integer arguments in r3 and r4.
    ctx.gpr[3] = static_cast<std::uint32_t>(cb.first);
    ctx.gpr[4] = static_cast<std::uint32_t>(cb.second);
    ctx.lr = 0;
    ppc::call_indirect(ctx, base, cb.function);
    // Locked again after the guest call has returned. The test below therefore sees the callbacks
    // as they are now, including a change the callback itself made.
    std::lock_guard lock(g_lib_m);
    // A connected Pro Controller is also announced to the extension callback.
    if (cb.function == g_connect_cb && cb.second == 0 && g_extension_cb != 0)
      g_pending.push_back({g_extension_cb, 0, static_cast<std::int32_t>(kProController)});
  }
}

// Translates VPAD button bits bit by bit: A and X together, 0xA000, become 0x0010 | 0x0008 =
// 0x0018. A bit with no row, such as TV (0x10000), is dropped.
std::uint32_t pro_bits(std::uint32_t vpad) {
  static const std::uint32_t map[][2] = {
      {0x0200, 0x0001}, {0x0800, 0x0002}, {0x0040, 0x0004}, {0x2000, 0x0008}, {0x8000, 0x0010}, {0x1000, 0x0020},
      {0x4000, 0x0040}, {0x0080, 0x0080}, {0x0010, 0x0200}, {0x0008, 0x0400}, {0x0002, 0x0800}, {0x0004, 0x1000},
      {0x0020, 0x2000}, {0x0100, 0x4000}, {0x0400, 0x8000}, {0x20000, 0x10000}, {0x40000, 0x20000}};
  std::uint32_t out = 0;
  for (const auto& m : map)
    if (vpad & m[0]) out |= m[1];
  return out;
}

// ---- vpad ------------------------------------------------------------------

constexpr std::uint32_t kVpadStatusSize = 0xAC;
constexpr std::uint32_t kKpadStatusSize = 0xF0;

// Takes channel, buffer, count and error pointer in r3 to r6 and returns the number of samples in
// r3. A success writes one sample, however many the game asked for.
void hle_vpad_VPADRead(Context& c, std::uint8_t* base) {
  const std::uint32_t channel = c.gpr[3], buffer = c.gpr[4], count = c.gpr[5], error = c.gpr[6];
  // A null or out-of-range buffer reads as a zero count: nothing is written.
  const bool no_buffer = buffer == 0 || !guest_span_ok(buffer, kVpadStatusSize);
  if (count == 0 || no_buffer || channel != 0 || g_no_gamepad) {
    write_error(base, error, kErrInvalidController);
    c.gpr[3] = 0;
    // Without a GamePad the read fails, yet it still serves as a point where queued callbacks run.
    if (g_no_gamepad) deliver_callbacks(c, base);
    return;
  }
  input::InputState st;
  if (!g_pro) {
    st = input::read();
    apply_script(st);
  }
  std::uint32_t prev;
  {
    // Reading the old state and storing the new one is one step under the lock, so reads on two
    // threads do not both report the same press.
    std::lock_guard lock(g_lib_m);
    prev = g_prev_hold;
    g_prev_hold = st.hold;
  }
  // Fields not written below read as zero.
  std::memset(base + buffer, 0, kVpadStatusSize);
  ppc::store32(base, buffer + 0x00, st.hold);
  // Newly pressed, then newly released: with 0x8000 held before and 0xA000 now, the first word is
  // 0x2000 and the second 0.
  ppc::store32(base, buffer + 0x04, st.hold & ~prev);
  ppc::store32(base, buffer + 0x08, prev & ~st.hold);
  store_float(base, buffer + 0x0C, st.lx);
  store_float(base, buffer + 0x10, st.ly);
  store_float(base, buffer + 0x14, st.rx);
  store_float(base, buffer + 0x18, st.ry);
  const std::uint16_t tx = st.touched ? st.touch_x : 0, ty = st.touched ? st.touch_y : 0;
  // The same point fills three records of eight bytes: x, y, the touched flag and a zero.
  for (std::uint32_t at : {0x52u, 0x5Au, 0x62u}) {
    ppc::store16(base, buffer + at, tx);
    ppc::store16(base, buffer + at + 2, ty);
    ppc::store16(base, buffer + at + 4, st.touched ? 1 : 0);
    ppc::store16(base, buffer + at + 6, 0);
  }
  base[buffer + 0xA1] = 6;
  write_error(base, error, 0);
  c.gpr[3] = 1;
  // Comes last, when the sample and the result are in place. The callbacks run on contexts of
  // their own, so they do not change r3 here.
  deliver_callbacks(c, base);
}

void hle_vpad_VPADInit(Context&, std::uint8_t*) {}
void hle_vpad_VPADShutdown(Context&, std::uint8_t*) {}

// Passes the point through unchanged. memmove allows the game to give the same or overlapping
// buffers for input and output.
void hle_vpad_VPADGetTPCalibratedPoint(Context& c, std::uint8_t* base) {
  const std::uint32_t out = c.gpr[4], in = c.gpr[5];
  if (out == 0 || in == 0 || !guest_span_ok(out, 8) || !guest_span_ok(in, 8)) return;
  std::memmove(base + out, base + in, 8);
}

void hle_vpad_VPADGetLcdMode(Context& c, std::uint8_t* base) {
  if (c.gpr[4] != 0 && guest_span_ok(c.gpr[4], 4)) ppc::store32(base, c.gpr[4], 1);
  c.gpr[3] = 0;
}

// The pattern is a row of bits, highest bit of a byte first, and its length is the low byte of r5,
// limited to 120. Its shape is not played: one set bit is enough to start a rumble of fixed
// strength, with n * 8 as its second argument, 960 for 120 bits. A pattern of zeros starts
// nothing.
void hle_vpad_VPADControlMotor(Context& c, std::uint8_t* base) {
  const std::uint32_t pattern = c.gpr[4];
  const std::uint32_t n = std::min<std::uint32_t>(c.gpr[5] & 0xFF, 120);
  c.gpr[3] = 0;
  // The length is rounded up to whole bytes for the check: 9 bits need 2 bytes.
  if (n == 0 || pattern == 0 || !guest_span_ok(pattern, (n + 7) / 8)) return;
  bool any = false;
  // Bit 9, for example, is in byte 1 at shift 7 - 1 = 6. The loop stops at the first set bit.
  for (std::uint32_t i = 0; i < n && !any; ++i) any = (base[pattern + i / 8] >> (7 - i % 8)) & 1;
  if (any) input::rumble(0.6f, n * 8);
}

void hle_vpad_VPADStopMotor(Context&, std::uint8_t*) { input::rumble(0, 0); }

// Shared answer for imports that have no effect here; r3 carries the result.
void return0(Context& c, std::uint8_t*) { c.gpr[3] = 0; }

// ---- padscore ----------------------------------------------------------------

bool pro_present(std::uint32_t channel) { return g_pro && channel == 0; }

// The channel must be read before r3 is overwritten with the result. An unusable type pointer is
// skipped and the result stays the same.
void hle_padscore_WPADProbe(Context& c, std::uint8_t* base) {
  const bool present = pro_present(c.gpr[3]);
  if (c.gpr[4] != 0 && guest_span_ok(c.gpr[4], 4)) ppc::store32(base, c.gpr[4], present ? kProController : kDeviceNotFound);
  c.gpr[3] = present ? 0 : 0xFFFFFFFFu;
}

// The Pro Controller's counterpart of VPADRead, with the same arguments and at most one sample.
void hle_padscore_KPADReadEx(Context& c, std::uint8_t* base) {
  const std::uint32_t channel = c.gpr[3], buffer = c.gpr[4], count = c.gpr[5], error = c.gpr[6];
  const bool present = pro_present(channel);
  if (buffer == 0 || count == 0 || !present || !guest_span_ok(buffer, kKpadStatusSize)) {
    // A missing controller takes precedence over a bad buffer or a zero count. Queued callbacks
    // are not delivered on this path; they wait for a later read.
    write_error(base, error, present ? kErrNoSamples : kErrInvalidController);
    c.gpr[3] = 0;
    return;
  }
  input::InputState st = input::read();
  apply_script(st);
  // Translated before the comparison, so that hold and g_pro_prev use the same bits.
  const std::uint32_t hold = pro_bits(st.hold);
  std::uint32_t prev;
  {
    std::lock_guard lock(g_lib_m);
    prev = g_pro_prev;
    g_pro_prev = hold;
  }
  std::memset(base + buffer, 0, kKpadStatusSize);
  base[buffer + 0x5C] = kProController;
  base[buffer + 0x5D] = 0;
  base[buffer + 0x5F] = 0x16;
  ppc::store32(base, buffer + 0x60, hold);
  ppc::store32(base, buffer + 0x64, hold & ~prev);
  ppc::store32(base, buffer + 0x68, prev & ~hold);
  store_float(base, buffer + 0x6C, st.lx);
  store_float(base, buffer + 0x70, st.ly);
  store_float(base, buffer + 0x74, st.rx);
  store_float(base, buffer + 0x78, st.ry);
  ppc::store32(base, buffer + 0x80, 1);
  write_error(base, error, 0);
  c.gpr[3] = 1;
  deliver_callbacks(c, base);
}

// Fills info at once and queues the callback, which gets the channel and the status at a later
// controller read. It is queued for a missing controller too, with status -1.
void hle_padscore_WPADGetInfoAsync(Context& c, std::uint8_t* base) {
  const std::uint32_t channel = c.gpr[3], info = c.gpr[4], callback = c.gpr[5];
  const bool present = pro_present(channel);
  const std::int32_t status = present ? 0 : -1;
  // An unusable info pointer means nothing is written, while the status still depends on the
  // controller alone.
  if (present && info != 0 && guest_span_ok(info, 24)) {
    std::memset(base + info, 0, 24);
    base[info + 0x14] = 4;
    base[info + 0x15] = 1;
  }
  if (callback != 0) queue_callback(callback, static_cast<std::int32_t>(channel), status);
  c.gpr[3] = static_cast<std::uint32_t>(status);
}

// Returns the callback it replaces; channels other than 0 store nothing and get 0. Registering
// queues no call: deliver_callbacks queues one after a connect callback has run, if this one is
// set by then.
void hle_padscore_WPADSetExtensionCallback(Context& c, std::uint8_t*) {
  if (c.gpr[3] != 0) {
    c.gpr[3] = 0;
    return;
  }
  std::lock_guard lock(g_lib_m);
  const std::uint32_t previous = g_extension_cb;
  g_extension_cb = c.gpr[4];
  c.gpr[3] = previous;
}

// A non-zero r4 starts the rumble and zero stops it. Without a controller on the channel the call
// does nothing.
void hle_padscore_WPADControlMotor(Context& c, std::uint8_t*) {
  if (!pro_present(c.gpr[3])) return;
  if (c.gpr[4] != 0)
    input::rumble(0.6f, 1000);
  else
    input::rumble(0, 0);
}

// Registering also reports the controller: with a Pro Controller present the new callback is
// queued at once for the next delivery. Setting the same function again queues it again.
void hle_padscore_KPADSetConnectCallback(Context& c, std::uint8_t*) {
  if (c.gpr[3] != 0) {
    c.gpr[3] = 0;
    return;
  }
  const std::uint32_t fn = c.gpr[4];
  std::lock_guard lock(g_lib_m);
  const std::uint32_t previous = g_connect_cb;
  g_connect_cb = fn;
  // Pushes directly because the lock is held; queue_callback would lock g_lib_m a second time and
  // hang. The second argument 0 is what deliver_callbacks tests before it calls on the extension
  // callback.
  if (fn != 0 && g_pro) g_pending.push_back({fn, 0, 0});
  c.gpr[3] = previous;
}

// ---- text entry for the software keyboard -----------------------------------

void text_begin(const std::u16string& initial, std::size_t max) { input::begin_text(initial, max); }
void text_end() { input::end_text(); }
TextEntrySnapshot text_state() {
  // The fields are handed over by position, so their order must match the members of
  // TextEntrySnapshot.
  const input::TextEntry e = input::text_state();
  return {e.active, e.confirmed, e.cancelled, e.text, e.revision};
}

void reg(const char* name, ppc::GuestFunction fn) { ppc::register_import(name, fn); }

}  // namespace

// Brings the state back to its start, reads the environment and registers the imports. It must run
// before the guest does, because the settings above are later read without a lock.
void register_input(Runtime&) {
  {
    std::lock_guard lock(g_lib_m);
    g_pending.clear();
    g_connect_cb = g_extension_cb = 0;
    g_prev_hold = g_pro_prev = 0;
  }
  // Needed before read_script, which appends.
  g_script.clear();
  g_script_time = false;
  if (const char* script = std::getenv("ZORV_INPUT_SCRIPT")) read_script(script);

  const char* mode = std::getenv("ZORV_CONTROLLER");
  // An unset or unknown mode gives a Pro Controller alone, "gamepad" gives the GamePad alone, and
  // "pro" gives both.
  g_pro = true;
  g_no_gamepad = true;
  if (mode && std::strcmp(mode, "gamepad") == 0) {
    g_pro = false;
    g_no_gamepad = false;
  } else if (mode && std::strcmp(mode, "pro") == 0) {
    g_no_gamepad = false;
  }
  std::printf("input: host controller is %s\n",
              !g_pro           ? "the GamePad"
              : g_no_gamepad ? "a Pro Controller (WPAD channel 0), no GamePad"
                             : "a Pro Controller (WPAD channel 0) + GamePad touch screen");
  std::fflush(stdout);

  set_text_entry_calls({text_begin, text_end, text_state});

  reg("vpad.VPADRead", hle_vpad_VPADRead);
  reg("vpad.VPADInit", hle_vpad_VPADInit);
  reg("vpad.VPADShutdown", hle_vpad_VPADShutdown);
  reg("vpad.VPADGetTPCalibratedPoint", hle_vpad_VPADGetTPCalibratedPoint);
  reg("vpad.VPADGetLcdMode", hle_vpad_VPADGetLcdMode);
  reg("vpad.VPADControlMotor", hle_vpad_VPADControlMotor);
  reg("vpad.VPADStopMotor", hle_vpad_VPADStopMotor);
  // These setters are accepted and answered with 0; what the game sets is not kept.
  for (const char* name : {"vpad.VPADDisableGyroAccRevise", "vpad.VPADDisableGyroZeroPlay",
                           "vpad.VPADEnableGyroAccRevise", "vpad.VPADEnableGyroZeroPlay", "vpad.VPADSetAccParam",
                           "vpad.VPADSetAccPlayMode", "vpad.VPADSetGyroAccReviseParam", "vpad.VPADSetGyroAngle",
                           "vpad.VPADSetGyroDirection", "vpad.VPADSetGyroDirectionMag",
                           "vpad.VPADSetGyroMagnification", "vpad.VPADSetGyroZeroDriftMode",
                           "vpad.VPADSetGyroZeroPlayParam"})
    reg(name, return0);

  reg("padscore.WPADProbe", hle_padscore_WPADProbe);
  reg("padscore.KPADReadEx", hle_padscore_KPADReadEx);
  reg("padscore.WPADGetInfoAsync", hle_padscore_WPADGetInfoAsync);
  reg("padscore.WPADRegisterAllocator", return0);
  reg("padscore.WPADSetAcceptConnection", return0);
  reg("padscore.WPADSetExtensionCallback", hle_padscore_WPADSetExtensionCallback);
  reg("padscore.WPADControlMotor", hle_padscore_WPADControlMotor);
  reg("padscore.WPADDisconnect", return0);
  reg("padscore.WPADEnableURCC", return0);
  reg("padscore.KPADInitEx", return0);
  reg("padscore.KPADShutdown", return0);
  reg("padscore.KPADReset", return0);
  reg("padscore.KPADSetConnectCallback", hle_padscore_KPADSetConnectCallback);
  for (const char* name :
       {"padscore.KPADSetControlMplsCallback", "padscore.KPADDisableDPD", "padscore.KPADEnableDPD",
        "padscore.KPADDisableMplsAccRevise", "padscore.KPADEnableMplsAccRevise", "padscore.KPADDisableMplsZeroPlay",
        "padscore.KPADEnableMplsZeroPlay", "padscore.KPADSetAccParam", "padscore.KPADSetAccPlayMode",
        "padscore.KPADSetMplsAccReviseParam", "padscore.KPADSetMplsAngle", "padscore.KPADSetMplsDirection",
        "padscore.KPADSetMplsDirectionMag", "padscore.KPADSetMplsMagnification", "padscore.KPADSetMplsZeroDriftMode",
        "padscore.KPADSetMplsZeroPlayParam"})
    reg(name, return0);
}

}  // namespace zorv::os
