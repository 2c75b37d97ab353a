// The vpad and padscore imports: controller modes, status records, the press
// script, rumble and the queued controller callbacks.
#include "tests/input/guest_env.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <bit>
#include <thread>
#include <mutex>
#include <vector>

#include "os/runtime.h"

namespace zorv::test {
namespace {

namespace d = input::detail;
using ppc::Context;

// Guest addresses shared by the tests. The error and output words lie just below the record, so
// filling the record area upwards from kStatus does not touch them.
constexpr std::uint32_t kStatus = kData + 0x1000;
constexpr std::uint32_t kError = kData + 0x0F00;
constexpr std::uint32_t kOut = kData + 0x0F10;

// Reads through the same ppc helpers as the stores, so the checks do not depend on the byte order
// of the host.
std::uint32_t u32(std::uint32_t at) { return ppc::load32(gmem(), at); }
std::uint16_t u16(std::uint32_t at) { return ppc::load16(gmem(), at); }
// Reinterprets the stored 32 bits as a float without any numeric conversion.
float f32(std::uint32_t at) { return std::bit_cast<float>(u32(at)); }

void fill(std::uint32_t at, std::size_t n, std::uint8_t v) { std::memset(gmem() + at, v, n); }

// A VPADRead of one record at kStatus on channel 0; returns r3.
std::uint32_t vpad_read(std::uint32_t count = 1) {
  // The marker makes an error word that was not written stand out. A leftover 0 from an earlier
  // read would otherwise look like success.
  ppc::store32(gmem(), kError, 0x12345678u);
  return r3("vpad.VPADRead", {0, kStatus, count, kError});
}
// Asks for one sample and returns r3, the number of samples delivered. The error word is marked
// first, as in vpad_read.
std::uint32_t kpad_read(std::uint32_t channel = 0) {
  ppc::store32(gmem(), kError, 0x12345678u);
  return r3("padscore.KPADReadEx", {channel, kStatus, 1, kError});
}
std::int32_t error_word() { return static_cast<std::int32_t>(u32(kError)); }

// Changes the set of held keys directly, without SDL events. The lock is released on return,
// before the test goes on to a read.
void hold_key(int scancode, bool down) {
  std::lock_guard lock(d::g_m);
  if (down)
    d::g_down.insert(scancode);
  else
    d::g_down.erase(scancode);
}

TEST(ControllerLibs, ModesDecideWhichControllersExist) {
  // One row per mode setting: the start-up line, then what VPADRead, WPADProbe and KPADReadEx must
  // return and leave in their output words.
  const struct {
    const char* value;
    const char* line;
    std::uint32_t vpad, probe_type, probe_result, kpad;
    std::int32_t vpad_error, kpad_error;
  } cases[] = {
      {nullptr, "a Pro Controller (WPAD channel 0), no GamePad", 0, 0x1F, 0, 1, -2, 0},
      {"gamepad", "the GamePad", 1, 0xFD, 0xFFFFFFFFu, 0, 0, -2},
      {"pro", "a Pro Controller (WPAD channel 0) + GamePad touch screen", 1, 0x1F, 0, 1, 0, 0},
      {"GAMEPAD", "a Pro Controller (WPAD channel 0), no GamePad", 0, 0x1F, 0, 1, -2, 0},
      {"", "a Pro Controller (WPAD channel 0), no GamePad", 0, 0x1F, 0, 1, -2, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value ? k.value : "(unset)");
    EXPECT_EQ(register_controllers(k.value), std::string("input: host controller is ") + k.line + "\n");
    EXPECT_EQ(vpad_read(), k.vpad);
    EXPECT_EQ(error_word(), k.vpad_error);
    // Cleared first, so the type checked below must come from the probe. An absent controller
    // returns -1 but still writes the type 0xFD.
    ppc::store32(gmem(), kOut, 0);
    EXPECT_EQ(r3("padscore.WPADProbe", {0, kOut}), k.probe_result);
    EXPECT_EQ(u32(kOut), k.probe_type);
    EXPECT_EQ(kpad_read(), k.kpad);
    EXPECT_EQ(error_word(), k.kpad_error);
    // Other channels never carry a controller.
    EXPECT_EQ(r3("padscore.WPADProbe", {1, kOut}), 0xFFFFFFFFu);
    EXPECT_EQ(u32(kOut), 0xFDu);
    EXPECT_EQ(kpad_read(1), 0u);
    EXPECT_EQ(error_word(), -2);
    EXPECT_EQ(r3("vpad.VPADRead", {1, kStatus, 1, kError}), 0u);
  }
}

TEST(ControllerLibs, AllImportsRegisteredAndStubsAnswerZero) {
  register_controllers("gamepad");
  // Imports that accept their arguments and do nothing but answer 0.
  const char* stubs[] = {
      "vpad.VPADDisableGyroAccRevise", "vpad.VPADDisableGyroZeroPlay", "vpad.VPADEnableGyroAccRevise",
      "vpad.VPADEnableGyroZeroPlay", "vpad.VPADSetAccParam", "vpad.VPADSetAccPlayMode",
      "vpad.VPADSetGyroAccReviseParam", "vpad.VPADSetGyroAngle", "vpad.VPADSetGyroDirection",
      "vpad.VPADSetGyroDirectionMag", "vpad.VPADSetGyroMagnification", "vpad.VPADSetGyroZeroDriftMode",
      "vpad.VPADSetGyroZeroPlayParam", "padscore.WPADRegisterAllocator", "padscore.WPADSetAcceptConnection",
      "padscore.WPADDisconnect", "padscore.WPADEnableURCC", "padscore.KPADInitEx", "padscore.KPADShutdown",
      "padscore.KPADReset", "padscore.KPADSetControlMplsCallback", "padscore.KPADDisableDPD",
      "padscore.KPADEnableDPD", "padscore.KPADDisableMplsAccRevise", "padscore.KPADEnableMplsAccRevise",
      "padscore.KPADDisableMplsZeroPlay", "padscore.KPADEnableMplsZeroPlay", "padscore.KPADSetAccParam",
      "padscore.KPADSetAccPlayMode", "padscore.KPADSetMplsAccReviseParam", "padscore.KPADSetMplsAngle",
      "padscore.KPADSetMplsDirection", "padscore.KPADSetMplsDirectionMag", "padscore.KPADSetMplsMagnification",
      "padscore.KPADSetMplsZeroDriftMode", "padscore.KPADSetMplsZeroPlayParam"};
  EXPECT_EQ(std::size(stubs), 36u);
  // r3 goes in as 7, so a function that merely left its registers alone would return 7 and fail.
  for (const char* name : stubs) EXPECT_EQ(r3(name, {7, 7, 7}), 0u) << name;
  // Init and Shutdown leave r3 alone.
  for (const char* name : {"vpad.VPADInit", "vpad.VPADShutdown"}) EXPECT_EQ(r3(name, {7}), 7u) << name;
  // These have effects of their own, so this loop checks just that the names resolve. Most of them
  // are called in the tests below.
  for (const char* name : {"vpad.VPADRead", "vpad.VPADGetTPCalibratedPoint", "vpad.VPADGetLcdMode",
                           "vpad.VPADControlMotor", "vpad.VPADStopMotor", "padscore.WPADProbe",
                           "padscore.KPADReadEx", "padscore.WPADGetInfoAsync", "padscore.WPADSetExtensionCallback",
                           "padscore.WPADControlMotor", "padscore.KPADSetConnectCallback"})
    EXPECT_NE(ppc::resolve_import(name), nullptr) << name;
}

TEST(ControllerLibs, VpadRecordAndEdges) {
  register_controllers("gamepad");
  {
    // The scope ends before the read, so the lock on the shared controller state is not held while
    // the import runs.
    std::lock_guard lock(d::g_m);
    d::Pad pad;
    pad.buttons = 0x40000;  // left stick press
    pad.lx = 0.25f;
    pad.ly = -0.5f;
    pad.touching = true;
    pad.touch_x = 0.5f;
    pad.touch_y = 1.0f;
    d::g_pads[77] = pad;  // no SDL pad behind it; read() only looks at the values
  }
  // Fills two records with a non-zero byte, so any byte the read leaves untouched can be told from
  // one it sets to zero.
  fill(kStatus, 2 * 0xAC, 0xEE);
  // Count 5 writes only the first record.
  EXPECT_EQ(vpad_read(5), 1u);
  EXPECT_EQ(error_word(), 0);
  // The first three words are buttons held, newly pressed and newly released. Nothing was held
  // before, so the stick press appears in the first two.
  EXPECT_EQ(u32(kStatus + 0x00), 0x40000u);
  EXPECT_EQ(u32(kStatus + 0x04), 0x40000u);
  EXPECT_EQ(u32(kStatus + 0x08), 0u);
  EXPECT_EQ(f32(kStatus + 0x0C), 0.25f);
  EXPECT_EQ(f32(kStatus + 0x10), -0.5f);
  EXPECT_EQ(f32(kStatus + 0x14), 0.0f);
  // The touch point is stored three times, eight bytes apart. Each copy holds x, y, a touch flag
  // of 1 and a zero: the host's 0.5 and 1.0 become 426 and 479.
  for (std::uint32_t at : {0x52u, 0x5Au, 0x62u}) {
    EXPECT_EQ(u16(kStatus + at), 426u);
    EXPECT_EQ(u16(kStatus + at + 2), 479u);
    EXPECT_EQ(u16(kStatus + at + 4), 1u);
    EXPECT_EQ(u16(kStatus + at + 6), 0u);
  }
  EXPECT_EQ(gmem()[kStatus + 0xA1], 6);
  std::uint32_t nonzero = 0;
  // Counts bytes that are not zero in the rest of the record, leaving out 0xA1, which was checked
  // above. The next loop covers the gap between the stick values and the first touch point.
  for (std::uint32_t i = 0x6A; i < 0xAC; ++i) nonzero += i != 0xA1 && gmem()[kStatus + i] != 0;
  for (std::uint32_t i = 0x1C; i < 0x52; ++i) nonzero += gmem()[kStatus + i] != 0;
  EXPECT_EQ(nonzero, 0u);
  EXPECT_EQ(gmem()[kStatus + 0xAC], 0xEE);  // the second record is left alone
  {
    // Removes the made-up pad, so the key checks that follow see the keyboard alone.
    std::lock_guard lock(d::g_m);
    d::g_pads.clear();
  }

  // Held A across reads: pressed once, held twice, released once.
  hold_key(SDL_SCANCODE_RETURN, true);
  EXPECT_EQ(vpad_read(), 1u);
  EXPECT_EQ(u32(kStatus), 0x8000u);
  EXPECT_EQ(u32(kStatus + 4), 0x8000u);
  EXPECT_EQ(u32(kStatus + 8), 0x40000u);  // the stick press of the previous read ended
  EXPECT_EQ(vpad_read(), 1u);
  EXPECT_EQ(u32(kStatus), 0x8000u);
  EXPECT_EQ(u32(kStatus + 4), 0u);
  EXPECT_EQ(u32(kStatus + 8), 0u);
  hold_key(SDL_SCANCODE_RETURN, false);
  EXPECT_EQ(vpad_read(), 1u);
  EXPECT_EQ(u32(kStatus), 0u);
  EXPECT_EQ(u32(kStatus + 8), 0x8000u);
  EXPECT_EQ(vpad_read(), 1u);
  EXPECT_EQ(u32(kStatus + 8), 0u);

  // A zero buffer or count is no read: error -2, and nothing is written at
  // address 0 (which is not even mapped here). No error word is fine too.
  ppc::store32(gmem(), kError, 7);
  EXPECT_EQ(r3("vpad.VPADRead", {0, 0, 1, kError}), 0u);
  EXPECT_EQ(error_word(), -2);
  EXPECT_EQ(r3("vpad.VPADRead", {0, kStatus, 0, 0}), 0u);
  // The record is 0xAC bytes long and 0xFFFFFF80 + 0xAC passes 2^32. The range must be checked
  // without letting the sum wrap to a small address.
  EXPECT_EQ(r3("vpad.VPADRead", {0, 0xFFFFFF80u, 1, 0}), 0u);  // a record past the top of memory

  // Touch point copy, LCD mode.
  const std::uint32_t in = kData + 0x3000, out = kData + 0x3010;
  // Eight different bytes, so a partial or reordered copy would show. The destination is the
  // second argument and the source the third.
  for (int i = 0; i < 8; ++i) gmem()[in + i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(call("vpad.VPADGetTPCalibratedPoint", {0, out, in}).gpr[3], 0u);
  EXPECT_EQ(std::memcmp(gmem() + in, gmem() + out, 8), 0);
  call("vpad.VPADGetTPCalibratedPoint", {0, out, 0});  // nothing to copy from
  ppc::store32(gmem(), kOut, 0);
  EXPECT_EQ(r3("vpad.VPADGetLcdMode", {0, kOut}), 0u);
  EXPECT_EQ(u32(kOut), 1u);
  EXPECT_EQ(r3("vpad.VPADGetLcdMode", {0, 0}), 0u);
}

TEST(ControllerLibs, ProModeGivesAZeroGamePadAndTheHostStateOnKpad) {
  register_controllers("pro");
  {
    std::lock_guard lock(d::g_m);
    d::Pad pad;
    // Translated for KPAD, the first three become 0x0010, 0x8000 and 0x10000. The last has no
    // counterpart and is dropped.
    pad.buttons = 0x8000 | 0x0400 | 0x20000 | 0x0001;  // A, right, right stick press, an unmapped bit
    pad.rx = 1.0f;
    pad.touching = true;
    pad.touch_x = 0.5f;
    d::g_pads[78] = pad;
  }
  fill(kStatus, 0xF0, 0xEE);
  // The GamePad counts as present in this mode, so the read succeeds with one record. That record
  // stays zero because the host's input goes to the Pro Controller.
  EXPECT_EQ(vpad_read(), 1u);
  EXPECT_EQ(u32(kStatus), 0u);
  EXPECT_EQ(f32(kStatus + 0x14), 0.0f);
  EXPECT_EQ(u16(kStatus + 0x56), 0u);  // touch too
  EXPECT_EQ(u16(kStatus + 0x52), 0u);

  fill(kStatus, 0xF0, 0xEE);
  EXPECT_EQ(kpad_read(), 1u);
  EXPECT_EQ(error_word(), 0);
  // The same type that WPADProbe reports for a Pro Controller.
  EXPECT_EQ(gmem()[kStatus + 0x5C], 0x1F);
  EXPECT_EQ(gmem()[kStatus + 0x5D], 0);
  EXPECT_EQ(gmem()[kStatus + 0x5E], 0);
  EXPECT_EQ(gmem()[kStatus + 0x5F], 0x16);
  EXPECT_EQ(u32(kStatus + 0x60), 0x0010u | 0x8000u | 0x10000u);
  EXPECT_EQ(u32(kStatus + 0x64), 0x0010u | 0x8000u | 0x10000u);
  EXPECT_EQ(f32(kStatus + 0x74), 1.0f);
  EXPECT_EQ(u32(kStatus + 0x80), 1u);
  EXPECT_EQ(u32(kStatus + 0x00), 0u);
  // The last byte of the 0xF0-byte record. It must have been cleared like the rest and no longer
  // hold the fill value.
  EXPECT_EQ(gmem()[kStatus + 0xEF], 0);
  {
    std::lock_guard lock(d::g_m);
    d::g_pads.clear();
  }
  EXPECT_EQ(kpad_read(), 1u);
  EXPECT_EQ(u32(kStatus + 0x60), 0u);
  // With the pad gone, everything held in the previous KPAD read shows up as released.
  EXPECT_EQ(u32(kStatus + 0x68), 0x0010u | 0x8000u | 0x10000u);

  // The whole button table, one bit at a time.
  const std::uint32_t table[][2] = {
      {0x0200, 0x0001}, {0x0800, 0x0002}, {0x0040, 0x0004}, {0x2000, 0x0008}, {0x8000, 0x0010}, {0x1000, 0x0020},
      {0x4000, 0x0040}, {0x0080, 0x0080}, {0x0010, 0x0200}, {0x0008, 0x0400}, {0x0002, 0x0800}, {0x0004, 0x1000},
      {0x0020, 0x2000}, {0x0100, 0x4000}, {0x0400, 0x8000}, {0x20000, 0x10000}, {0x40000, 0x20000},
      {0x10000000, 0}, {0x0001, 0}};
  for (const auto& row : table) {
    {
      std::lock_guard lock(d::g_m);
      d::Pad pad;
      pad.buttons = row[0];
      // The same entry is overwritten in each round, so exactly one bit is held at a time.
      d::g_pads[79] = pad;
    }
    EXPECT_EQ(kpad_read(), 1u);
    EXPECT_EQ(u32(kStatus + 0x60), row[1]) << std::hex << row[0];
  }
  {
    std::lock_guard lock(d::g_m);
    d::g_pads.clear();
  }

  // No buffer or count on a present controller: no samples.
  ppc::store32(gmem(), kError, 7);
  EXPECT_EQ(r3("padscore.KPADReadEx", {0, 0, 1, kError}), 0u);
  // The error differs by cause: -1 when the controller is there but no sample could be stored, -2
  // when there is no controller on the channel.
  EXPECT_EQ(error_word(), -1);
  EXPECT_EQ(r3("padscore.KPADReadEx", {0, kStatus, 0, kError}), 0u);
  EXPECT_EQ(error_word(), -1);
}

TEST(ControllerLibs, ScriptPressesArriveInVpadRead) {
  // Entries have the form start+length:names, split by semicolons, with names joined by "|". Empty
  // entries and "junk" are dropped and an unknown name is skipped within its entry, which leaves
  // five presses. Names are read in any case, and the entries need not be in frame order.
  const std::string out =
      register_controllers("gamepad", "120+30:a|lstick_up;400:PLUS;;junk;10:LSTICK_LEFT;500:x|bogus|;600+2:rstick_down|rstick_left");
  EXPECT_EQ(out, "input: script with 5 presses\ninput: host controller is the GamePad\n");
  // The host pushes the left stick up with W throughout.
  {
    std::lock_guard lock(d::g_m);
    d::g_cfg.keys[SDL_SCANCODE_W] = {0, 1, 1.0f};
    d::g_down.insert(SDL_SCANCODE_W);
  }
  // A press without a length lasts six frames: the one at 10 covers 10 to 15 and is gone at 16.
  // "120+30" covers 120 to 149.
  const struct {
    std::uint32_t frame, buttons;
    float lx, ly, rx, ry;
  } cases[] = {
      {9, 0, 0, 1, 0, 0},       {10, 0, -1, 0, 0, 0},   {15, 0, -1, 0, 0, 0},  {16, 0, 0, 1, 0, 0},
      {119, 0, 0, 1, 0, 0},     {120, 0x8000, 0, 1, 0, 0}, {149, 0x8000, 0, 1, 0, 0}, {150, 0, 0, 1, 0, 0},
      {400, 0x0008, 0, 1, 0, 0}, {405, 0x0008, 0, 1, 0, 0}, {406, 0, 0, 1, 0, 0},   {500, 0x2000, 0, 1, 0, 0},
      {600, 0, 0, 1, -1, -1},   {601, 0, 0, 1, -1, -1},  {602, 0, 0, 1, 0, 0},
  };
  for (const auto& k : cases) {
    // The runtime's frame counter is the script's clock here, so a test can jump to any frame
    // without waiting.
    os::rt().frame_count = k.frame;
    ASSERT_EQ(vpad_read(), 1u);
    EXPECT_EQ(u32(kStatus) & 0xFFFF, k.buttons) << "frame " << k.frame;
    EXPECT_EQ(f32(kStatus + 0x0C), k.lx) << "frame " << k.frame;
    EXPECT_EQ(f32(kStatus + 0x10), k.ly) << "frame " << k.frame;
    EXPECT_EQ(f32(kStatus + 0x14), k.rx) << "frame " << k.frame;
    EXPECT_EQ(f32(kStatus + 0x18), k.ry) << "frame " << k.frame;
  }
  // KPAD reads see the script too (in the Pro Controller's bits).
  register_controllers(nullptr, "0+1000000:b");
  os::rt().frame_count = 5;
  EXPECT_EQ(kpad_read(), 1u);
  EXPECT_EQ(u32(kStatus + 0x60), 0x0040u);
  // The counter belongs to the shared runtime. It goes back to 0 so that later scripts start from
  // a known frame.
  os::rt().frame_count = 0;
}

TEST(ControllerLibs, ScriptLinesAndTheWallClock) {
  // An empty script still prints its line with 0 presses, whereas without a script argument no
  // such line appears.
  EXPECT_EQ(register_controllers("gamepad", ""), "input: script with 0 presses\ninput: host controller is the GamePad\n");
  EXPECT_EQ(register_controllers("gamepad", ";;", "frames"),
            "input: script with 0 presses\ninput: host controller is the GamePad\n");
  // With the wall clock, frame 0 is the moment of registration: a press of
  // the first second is active now whatever the frame count says.
  os::rt().frame_count = 100000;
  EXPECT_EQ(register_controllers("gamepad", "0+60:y;99999999:x", "time"),
            "input: script with 2 presses (1/60 s clock)\ninput: host controller is the GamePad\n");
  EXPECT_EQ(vpad_read(), 1u);
  EXPECT_EQ(u32(kStatus), 0x1000u);
  os::rt().frame_count = 0;
  // Numbers too large for 32 bits do not wrap around to small frames.
  register_controllers("gamepad", "4294967296+5:a");
  EXPECT_EQ(vpad_read(), 1u);
  EXPECT_EQ(u32(kStatus), 0u);
}

TEST(ControllerLibs, MotorPatternsAndStops) {
  register_controllers(nullptr);
  // Takes the pending rumble request and clears it, so each check sees just the call before it. It
  // gives -1 when nothing was requested, which differs from a stop request of 0 ms.
  auto rumble = [] {
    std::lock_guard lock(d::g_m);
    const bool pending = d::g_rumble_pending;
    d::g_rumble_pending = false;
    return pending ? static_cast<int>(d::g_rumble_ms) : -1;
  };
  const std::uint32_t pattern = kData + 0x4000;
  fill(pattern, 32, 0);
  gmem()[pattern + 15] = 0xFF;  // bits 120 ... 127: beyond the 120 that count
  EXPECT_EQ(r3("vpad.VPADControlMotor", {0, pattern, 200}), 0u);
  EXPECT_EQ(rumble(), -1);
  // Bits are counted from the high end of each byte: byte 14 starts at bit 112, so its lowest bit
  // is 119. The length of 200 is cut to 120 bits, and at 8 ms per bit that gives 960.
  gmem()[pattern + 14] = 0x01;  // bit 119
  EXPECT_EQ(r3("vpad.VPADControlMotor", {0, pattern, 200}), 0u);
  EXPECT_EQ(rumble(), 960);
  // Only the low byte of the length counts: 0x105 is 5 bits, of which none is set.
  EXPECT_EQ(r3("vpad.VPADControlMotor", {0, pattern, 0x105}), 0u);
  EXPECT_EQ(rumble(), -1);
  // 0x80 is bit 0, so 0x08 is bit 4, the last one inside a length of 5. Five bits at 8 ms give 40.
  gmem()[pattern] = 0x08;  // bit 4
  EXPECT_EQ(r3("vpad.VPADControlMotor", {3, pattern, 5}), 0u);
  EXPECT_EQ(rumble(), 40);
  EXPECT_EQ(r3("vpad.VPADControlMotor", {0, 0, 5}), 0u);  // no pattern
  EXPECT_EQ(rumble(), -1);
  call("vpad.VPADStopMotor", {0});
  EXPECT_EQ(rumble(), 0);
  call("padscore.WPADControlMotor", {0, 1});
  // Switching the motor on requests 1000 ms and switching it off requests 0. A channel without a
  // controller requests nothing, and neither does channel 0 when the GamePad is the sole
  // controller.
  EXPECT_EQ(rumble(), 1000);
  call("padscore.WPADControlMotor", {0, 0});
  EXPECT_EQ(rumble(), 0);
  call("padscore.WPADControlMotor", {1, 1});
  EXPECT_EQ(rumble(), -1);
  register_controllers("gamepad");
  call("padscore.WPADControlMotor", {0, 1});
  EXPECT_EQ(rumble(), -1);
}

// ---- callbacks -------------------------------------------------------------

struct Seen {
  // One callback run: the number identifying which callback it was, the stack pointer it ran with,
  // and its first two arguments in r3 and r4.
  int which;
  std::uint32_t r1, r3, r4;
};
// Guards g_seen. It is separate from the controller lock, so recording a call does not depend on
// that one.
std::mutex g_seen_m;
std::vector<Seen> g_seen;

void note(int which, const Context& c) {
  std::lock_guard lock(g_seen_m);
  g_seen.push_back({which, c.gpr[1], c.gpr[3], c.gpr[4]});
}
// Returns the calls recorded so far and leaves the list empty. Tests also use it at the start to
// drop leftovers of earlier ones.
std::vector<Seen> take_seen() {
  std::lock_guard lock(g_seen_m);
  return std::exchange(g_seen, {});
}

// Wraps a host lambda as a function at a guest address. The static keeps that address the same on
// repeated calls, so it can be compared with what a setter returns.
std::uint32_t connect_fn() {
  static const std::uint32_t a = os::hle_function_address([](Context& c, std::uint8_t*) { note(1, c); });
  return a;
}
std::uint32_t extension_fn() {
  static const std::uint32_t a = os::hle_function_address([](Context& c, std::uint8_t*) { note(2, c); });
  return a;
}
std::uint32_t info_fn() {
  static const std::uint32_t a = os::hle_function_address([](Context& c, std::uint8_t*) { note(3, c); });
  return a;
}
// An information callback that asks for information again from inside the
// callback, once: the queue must not be locked while guest code runs.
std::uint32_t reentrant_fn() {
  static const std::uint32_t a = os::hle_function_address([](Context& c, std::uint8_t* base) {
    note(4, c);
    // Counts runs over the whole process, so just the first run of this callback makes a second
    // request.
    static int depth = 0;
    if (depth++ == 0) {
      // Works on a copy of the registers, so the nested import call does not change those of the
      // running callback.
      Context inner = c;
      inner.gpr[3] = 0;
      inner.gpr[4] = 0;
      inner.gpr[5] = info_fn();
      ppc::resolve_import("padscore.WPADGetInfoAsync")(inner, base);
    }
  });
  return a;
}

TEST(ControllerLibs, ConnectThenExtensionCallbacksAtTheFirstRead) {
  register_controllers(nullptr);
  take_seen();
  // Returns the previous callback, which is 0 because none has been set since registration.
  EXPECT_EQ(r3("padscore.KPADSetConnectCallback", {0, connect_fn()}), 0u);
  EXPECT_EQ(r3("padscore.WPADSetExtensionCallback", {0, extension_fn()}), 0u);
  EXPECT_TRUE(take_seen().empty());  // nothing runs before a read

  Context caller = guest_context();
  // Deliberately not aligned to 16 bytes, so the rounding of the stack pointer handed to callbacks
  // can be seen.
  caller.gpr[1] = 0x600FF123u;
  caller.gpr[31] = 0xABCD;
  caller.gpr[3] = 0;
  caller.gpr[4] = kStatus;
  caller.gpr[5] = 1;
  caller.gpr[6] = kError;
  Context after = caller;
  ppc::resolve_import("padscore.KPADReadEx")(after, gmem());
  EXPECT_EQ(after.gpr[3], 1u);
  // The callbacks run inside this read, on behalf of this caller. Its stack pointer and r31 must
  // come back unchanged, with r3 holding the result of the read.
  EXPECT_EQ(after.gpr[1], caller.gpr[1]);
  EXPECT_EQ(after.gpr[31], 0xABCDu);
  auto seen = take_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].which, 1);
  EXPECT_EQ(seen[0].r3, 0u);
  EXPECT_EQ(seen[0].r4, 0u);
  // The callback's stack starts 512 bytes below the caller's and is rounded down to 16: 0x600FF123
  // - 0x200 = 0x600FEF23, which becomes 0x600FEF20.
  EXPECT_EQ(seen[0].r1, (0x600FF123u - 512) & ~0xFu);
  EXPECT_EQ(seen[1].which, 2);
  EXPECT_EQ(seen[1].r3, 0u);
  // The extension callback receives the controller type as its second argument, where the connect
  // callback receives a status of 0.
  EXPECT_EQ(seen[1].r4, 0x1Fu);
  EXPECT_EQ(kpad_read(), 1u);
  EXPECT_TRUE(take_seen().empty());  // delivered once

  // The setters return the previous callback; other channels store nothing.
  EXPECT_EQ(r3("padscore.KPADSetConnectCallback", {1, info_fn()}), 0u);
  EXPECT_EQ(r3("padscore.WPADSetExtensionCallback", {1, info_fn()}), 0u);
  // Still the callback set for channel 0, so the calls for channel 1 just above did not replace
  // it.
  EXPECT_EQ(r3("padscore.WPADSetExtensionCallback", {0, 0}), extension_fn());
  EXPECT_EQ(r3("padscore.KPADSetConnectCallback", {0, 0}), connect_fn());
  EXPECT_EQ(kpad_read(), 1u);
  EXPECT_TRUE(take_seen().empty());  // clearing queues nothing
}

TEST(ControllerLibs, WithoutAGamePadEveryVpadReadDeliversCallbacks) {
  register_controllers(nullptr);
  take_seen();
  const std::uint32_t info = kData + 0x5000;
  fill(info, 24, 0xEE);
  EXPECT_EQ(r3("padscore.WPADGetInfoAsync", {0, info, reentrant_fn()}), 0u);
  // The 24-byte block is cleared except for two bytes, 4 at 0x14 and 1 at 0x15. It is filled in at
  // once, before the callback runs.
  for (std::uint32_t i = 0; i < 24; ++i) EXPECT_EQ(gmem()[info + i], i == 0x14 ? 4 : i == 0x15 ? 1 : 0) << i;
  // A channel without a controller returns -1 but still queues its callback, which is why the
  // second entry below carries that status.
  EXPECT_EQ(r3("padscore.WPADGetInfoAsync", {2, info, info_fn()}), 0xFFFFFFFFu);
  EXPECT_EQ(vpad_read(), 0u);  // no GamePad, but the queue empties
  auto seen = take_seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].which, 4);
  EXPECT_EQ(seen[0].r3, 0u);
  EXPECT_EQ(seen[0].r4, 0u);
  EXPECT_EQ(seen[1].which, 3);  // channel 2, status -1
  EXPECT_EQ(seen[1].r3, 2u);
  EXPECT_EQ(seen[1].r4, 0xFFFFFFFFu);
  EXPECT_EQ(seen[2].which, 3);  // queued by the first callback, delivered in the same read
  EXPECT_EQ(seen[2].r4, 0u);

  // With a GamePad and no Pro Controller, connecting queues nothing and a
  // failed read delivers nothing.
  register_controllers("gamepad");
  EXPECT_EQ(r3("padscore.KPADSetConnectCallback", {0, connect_fn()}), 0u);
  // Fails because this mode has no controller on channel 0, yet the callback is queued and must
  // wait for the VPAD read.
  EXPECT_EQ(r3("padscore.WPADGetInfoAsync", {0, info, info_fn()}), 0xFFFFFFFFu);
  EXPECT_EQ(kpad_read(), 0u);
  EXPECT_TRUE(take_seen().empty());
  EXPECT_EQ(vpad_read(), 1u);
  seen = take_seen();
  ASSERT_EQ(seen.size(), 1u);
  // The information callback alone. A connect callback (1) would have come first if setting it had
  // queued anything.
  EXPECT_EQ(seen[0].which, 3);
}

}  // namespace
}  // namespace zorv::test

namespace zorv::test {
namespace {

// Atomic because callbacks run on whichever thread happens to be reading.
std::atomic<int> g_counted{0};

TEST(ControllerLibs, ReadsAndQueuedCallbacksFromSeveralThreads) {
  register_controllers(nullptr);
  static const std::uint32_t counter =
      os::hle_function_address([](ppc::Context&, std::uint8_t*) { g_counted.fetch_add(1); });
  g_counted = 0;
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Buffers are 0x200 bytes apart and the largest record is 0xF0, so the threads do not write
      // into each other's records.
      const std::uint32_t buffer = kData + 0x20000 + static_cast<std::uint32_t>(t) * 0x200;
      for (int i = 0; i < kRounds; ++i) {
        ppc::Context c = guest_context();
        // Gives each thread a stack area of its own, 0x8000 bytes apart, because callbacks run
        // just below the caller's stack pointer.
        c.gpr[1] = 0x60080000u + static_cast<std::uint32_t>(t) * 0x8000;
        c.gpr[3] = 0;
        c.gpr[4] = 0;
        c.gpr[5] = counter;
        ppc::resolve_import("padscore.WPADGetInfoAsync")(c, gmem());
        c.gpr[3] = 0;
        c.gpr[4] = buffer;
        c.gpr[5] = 1;
        c.gpr[6] = 0;
        // Alternates between the two reads. In this mode VPADRead finds no GamePad but still
        // delivers what is queued, so both of them empty the same queue.
        ppc::resolve_import(i % 2 ? "padscore.KPADReadEx" : "vpad.VPADRead")(c, gmem());
      }
    });
  }
  // Each thread reads after each request, so an entry is run either by its own thread or by one
  // that took it earlier and finishes it before ending. Once all have joined, 4 * 300 = 1200 calls
  // must have been counted.
  for (auto& th : threads) th.join();
  // Every queued callback ran exactly once, on one of the reading threads.
  EXPECT_EQ(g_counted.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace zorv::test
