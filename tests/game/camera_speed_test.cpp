// The camera hooks scale the game's per-frame camera steps by the camera's
// frame-time factor.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "game/hooks.h"
#include "hook_test.h"

namespace {

using zorv::bench::CaptureStdout;
using zorv::bench::Guest;
using zorv::test::call;
using zorv::test::expect_in_child;
using zorv::test::fresh_guest;

constexpr std::uint32_t kEase = 0x0227FFC0u;
constexpr std::uint32_t kAutoTurn = 0x02286DE8u;
constexpr std::uint32_t kTurnInput = 0x02286F18u;
constexpr std::uint32_t kPitchInput = 0x02286890u;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The camera object, its controller, a turn state and a player with a pad
// state, after registration.
struct Camera {
  // Declaration order matters here: the camera stores the controller's address at +0x8E0 and the
  // player the pad's at +0xE30, so the objects pointed to must be created first.
  Guest& g = fresh_guest();
  std::uint32_t controller = g.object(0x700).at;
  std::uint32_t camera = g.object(0x900).u32(0x8E0, controller).at;
  std::uint32_t turn = g.object(0x200).at;
  std::uint32_t pad = g.object(0x200).at;
  std::uint32_t player = g.object(0xF00).u32(0xE30, pad).at;

  // Runs after the members above are initialised, so the hooks are registered on the fresh guest.
  Camera() { zorv::game::register_camera_speed(); }

  // The hooks read the frame-time factor from the camera at +0x8E4; 1 stands for an unscaled step.
  void factor(float p) { g.put_float(camera + 0x8E4, p); }

  // Arguments go in r3 to r6 as the game passes them, and r3 comes back signed, since a step
  // towards a smaller angle is negative.
  std::int32_t ease(std::uint32_t target, std::uint32_t current, std::uint32_t shift) {
    zorv::ppc::Context c = g.context();
    c.gpr[3] = camera;
    c.gpr[4] = target;
    c.gpr[5] = current;
    c.gpr[6] = shift;
    call(c, kEase);
    return static_cast<std::int32_t>(c.gpr[3]);
  }
  // The programmed body plays the game's function, so the return value is that result after the
  // hook has scaled it.
  std::uint32_t auto_turn(std::uint32_t game_result) {
    zorv::bench::program(kAutoTurn, zorv::bench::returns(game_result));
    zorv::ppc::Context c = g.context();
    c.gpr[3] = camera;
    call(c, kAutoTurn);
    return c.gpr[3];
  }
  // The turn or pitch input with the game's own step moving the word at
  // turn + offset from old to moved; the word afterwards.
  std::uint32_t input(std::uint32_t address, std::uint32_t offset, std::uint32_t old, std::uint32_t moved) {
    // The old value must be in place before the call: the hook works out the game's step from the
    // word before and after the body runs.
    g.put32(turn + offset, old);
    // Offset and moved are captured by value because the body stays programmed after this method
    // returns.
    zorv::bench::program(address, [this, offset, moved](zorv::ppc::Context&, std::uint8_t*) {
      g.put32(turn + offset, moved);
    });
    zorv::ppc::Context c = g.context();
    c.gpr[3] = camera;
    c.gpr[4] = turn;
    c.gpr[5] = player;
    call(c, address);
    return g.get32(turn + offset);
  }
};

TEST(CameraSpeed, RegistrationHooksTheFourCameraFunctions) {
  expect_in_child([] {
    zorv::game::register_camera_speed();
    // Compares the whole set, so a hook missing or one too many fails the test.
    EXPECT_EQ(zorv::test::hooked_slots(), (std::set<std::uint32_t>{kEase, kPitchInput, kAutoTurn, kTurnInput}));
  });
}

TEST(CameraSpeed, EaseClosesFactorFramesOfDistanceWithoutTheGamesBody) {
  // The result is the signed 16-bit difference target - current times 1 - (1 - 2^-shift)^p,
  // rounded to nearest with halves away from zero. For p = 2 and shift 1 that is 1 - 0.5^2 = 0.75.
  // Counts of 16 and more, after the modulo, give 0 or -1 by the sign of the difference instead.
  struct Case {
    float p;
    std::uint32_t target, current, shift;
    std::int32_t expected;
  } cases[] = {
      {1.0f, 1000, 0, 2, 250},
      {2.0f, 1000, 0, 2, 438},  // 1000 x (1 - 0.75^2) = 437.5, away from zero
      {2.0f, 0, 1000, 2, -438},
      {2.0f, 0x7FFF, 0x8001, 1, -2},  // diff -2 (16-bit wrap): -1.5 rounds to -2
      {1.0f, 0x0010, 0xFFF0, 1, 16},  // diff 32 through the wrap
      {2.0f, 1000, 0, 0, 1000},       // shift 0 closes the whole distance
      {2.0f, 1000, 0, 66, 438},       // the count is taken modulo 64
      {2.0f, 1000, 0, 40, 0},         // counts of 16 and more leave the sign
      {2.0f, 0, 1000, 40, -1},
      {1.0f, 0, 1000, 63, -1},
      {1.0f, 0, 1000, 20, -1},
      {1.5f, 1000, 0, 16, 0},
      // Unusable factors are 1.
      {0.0f, 1000, 0, 2, 250},
      {kNaN, 1000, 0, 2, 250},
      {kInf, 1000, 0, 2, 250},
      {150.0f, 1000, 0, 2, 250},
      {-2.0f, 1000, 0, 2, 250},
  };
  expect_in_child([&] {
    Camera cam;
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << k.p << " " << k.target << " " << k.current << " " << k.shift);
      cam.factor(k.p);
      EXPECT_EQ(cam.ease(k.target, k.current, k.shift), k.expected);
    }
    // The hook replaces this function outright, also for factor 1, so the expected values above
    // are all its own arithmetic.
    EXPECT_EQ(zorv::bench::count(kEase), 0u) << "the game's ease never runs";
  });
}

TEST(CameraSpeed, AutoTurnScalesTheGamesResultAsS16) {
  // The low 16 bits are read as signed, multiplied, rounded with halves away from zero, cut to 16
  // bits and sign-extended: 20000 x 2 = 40000 is 0x9C40, so r3 becomes 0xFFFF9C40. With factor 1
  // or an unusable one r3 keeps its upper half too, as the 0x1234 case shows.
  struct Case {
    float p;
    std::uint32_t game, expected;
  } cases[] = {
      {2.0f, 0xFFFFFED4u, 0xFFFFFDA8u},  // -300 -> -600
      {1.0f, 0x1234FED4u, 0x1234FED4u},  // left exactly as the game gave it
      {2.0f, 0x1234FED4u, 0xFFFFFDA8u},  // only the low 16 bits count
      {1.5f, 0xFFFFFFFDu, 0xFFFFFFFBu},  // -4.5 -> -5
      {2.0f, 20000, 0xFFFF9C40u},        // 40000 taken as s16
      {kNaN, 77, 77},
  };
  expect_in_child([&] {
    Camera cam;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.p);
      cam.factor(k.p);
      EXPECT_EQ(cam.auto_turn(k.game), k.expected);
    }
    // The factor is the one before the game's body ran.
    cam.factor(2.0f);
    zorv::bench::program(kAutoTurn, [&cam](zorv::ppc::Context& ctx, std::uint8_t*) {
      cam.factor(1.0f);
      ctx.gpr[3] = 100;
    });
    zorv::ppc::Context c = cam.g.context();
    c.gpr[3] = cam.camera;
    call(c, kAutoTurn);
    // 100 x 2: a factor read after the body would be 1 and leave 100.
    EXPECT_EQ(c.gpr[3], 200u);
  });
}

TEST(CameraSpeed, TurnInputRescalesOnlyThePlainYawStep) {
  expect_in_child([] {
    Camera cam;
    // Has a bit above the low 16, so a result cut to 16 bits would not pass.
    const std::uint32_t old = 0x00012000u;
    // Speed 10, divisor 10, scale 1035: step 1035, twice that with factor 2.
    const auto setup = [&] {
      cam.factor(2.0f);
      cam.g.put_float(cam.turn + 0xE4, 10.0f);
      cam.g.put8(cam.turn + 0xC0, 0);
      cam.g.put8(cam.turn + 0x129, 0);
      cam.g.put8(cam.pad + 0x3D, 3);
      cam.g.put32(cam.pad + 0x1C8, 0x200 | 0x100 | 0x40);
      cam.g.put8(cam.controller + 0x697, 0);
      cam.g.put32(cam.player + 0xE30, cam.pad);
      cam.g.put32(cam.camera + 0x8E0, cam.controller);
    };
    setup();
    // The game moved the yaw by exactly the plain step, so the hook replaces 1035 with 1035 x 2 =
    // 2070.
    EXPECT_EQ(cam.input(kTurnInput, 0x94, old, old + 1035), old + 2070);
    cam.g.put32(cam.pad + 0x1C8, 0x200 | 0x100);  // the other direction
    EXPECT_EQ(cam.input(kTurnInput, 0x94, old, old - 1035), old - 2070);
    // Reversed turn: the steps are negated and taken as u16.
    setup();
    cam.g.put8(cam.controller + 0x697, 1);
    // -1035 as u16 is 0xFBF5 and -2070 is 0xF7EA. The step is added without its sign, so the word
    // grows although the 16-bit angle turns back.
    EXPECT_EQ(cam.input(kTurnInput, 0x94, old, old + 0xFBF5u), old + 0xF7EAu);
    // The fixed scale 843 with divisor 5: step 1686; the second scale 747.
    setup();
    // The value 5 here selects the divisor 5 in place of 10, and the byte at turn + 0xC0 selects
    // the scale 843: 10 / 5 x 843 = 1686.
    cam.g.put8(cam.pad + 0x3D, 5);
    cam.g.put8(cam.turn + 0xC0, 1);
    EXPECT_EQ(cam.input(kTurnInput, 0x94, old, old + 1686), old + 3372);
    // No setup in between, so the divisor 5 still holds: 10 / 5 x 747 = 1494, doubled to 2988.
    cam.g.put8(cam.turn + 0xC0, 0);
    cam.g.put8(cam.turn + 0x129, 1);
    EXPECT_EQ(cam.input(kTurnInput, 0x94, old, old + 1494), old + 2988);

    // Everything else leaves the game's yaw as it is.
    struct Case {
      const char* name;
      std::function<void()> change;
      std::uint32_t moved;
    } cases[] = {
        {"a snap", [] {}, old + 5000},
        {"factor 1", [&] { cam.factor(1.0f); }, old + 1035},
        {"factor 150", [&] { cam.factor(150.0f); }, old + 1035},
        {"no yaw input bit", [&] { cam.g.put32(cam.pad + 0x1C8, 0x100 | 0x40); }, old + 1035},
        {"none of 0x140", [&] { cam.g.put32(cam.pad + 0x1C8, 0x200); }, old - 1035},
        {"no pad state", [&] { cam.g.put32(cam.player + 0xE30, 0); }, old + 1035},
        {"no controller", [&] { cam.g.put32(cam.camera + 0x8E0, 0); }, old + 1035},
        {"infinite speed", [&] { cam.g.put_float(cam.turn + 0xE4, kInf); }, old + 1035},
        {"huge speed", [&] { cam.g.put_float(cam.turn + 0xE4, 1e30f); }, old + 1035},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      setup();
      k.change();
      // The change comes after setup, which would otherwise undo it.
      EXPECT_EQ(cam.input(kTurnInput, 0x94, old, k.moved), k.moved);
    }
  });
}

TEST(CameraSpeed, PitchInputRescalesThePitchStepWithinItsLimits) {
  expect_in_child([] {
    Camera cam;
    // Speed 12 / 12 x 560: step 560, 1120 with factor 2.
    const auto setup = [&](std::uint32_t bits) {
      cam.factor(2.0f);
      cam.g.put_float(cam.turn + 0xD8, 12.0f);
      cam.g.put8(cam.turn + 0x110, 1);
      cam.g.put_float(cam.turn + 0x114, 30.0f);
      cam.g.put8(cam.turn + 0xC0, 0);
      cam.g.put8(cam.turn + 0x129, 0);
      cam.g.put8(cam.pad + 0x3D, 3);
      cam.g.put32(cam.pad + 0x1C8, bits);
      cam.g.put8(cam.controller + 0x697, 0);
      cam.g.put32(cam.player + 0xE30, cam.pad);
    };
    // Guest words are unsigned, so negative pitches are compared as two's complement: -120 is
    // 0xFFFFFF88.
    const auto s = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
    struct Case {
      const char* name;
      std::uint32_t bits;
      std::uint8_t options;
      // The pitch stays within +-16020. From 15000 the doubled step would reach 16120 and is held
      // at 16020. From 15800 the game itself stops at 16020, a move of 220 and not 560, and the
      // result must stay there. Option bit 2 swaps the meaning of the direction bits 0x4 and 0x10.
      std::int32_t old, moved, expected;
    } cases[] = {
        {"up", 0x4, 0, 1000, 1560, 2120},
        {"down", 0x10, 0, 1000, 440, -120},
        {"up reversed", 0x10, 2, 1000, 1560, 2120},
        {"down reversed", 0x4, 2, 1000, 440, -120},
        {"up to the limit", 0x4, 0, 15000, 15560, 16020},
        {"up at the limit", 0x4, 0, 15800, 16020, 16020},
        {"down to the limit", 0x10, 0, -15000, -15560, -16020},
        {"down at the limit", 0x10, 0, -15800, -16020, -16020},
        {"no direction", 0, 0, 1000, 1560, 1560},
        {"a snap", 0x4, 0, 1000, 3000, 3000},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      setup(k.bits);
      // Written after setup, which clears this byte.
      cam.g.put8(cam.controller + 0x697, k.options);
      EXPECT_EQ(cam.input(kPitchInput, 0x90, s(k.old), s(k.moved)), s(k.expected));
    }
    // The second scale 368: step 368.
    setup(0x4);
    cam.g.put8(cam.turn + 0x129, 1);
    // 12 / 12 x 368 = 368, so 1000 + 2 x 368 = 1736.
    EXPECT_EQ(cam.input(kPitchInput, 0x90, 1000, 1368), 1736u);

    struct Off {
      const char* name;
      std::function<void()> change;
    } offs[] = {
        {"factor 1", [&] { cam.factor(1.0f); }},
        {"factor NaN", [&] { cam.factor(kNaN); }},
        {"pad mode 5", [&] { cam.g.put8(cam.pad + 0x3D, 5); }},
        {"steps off", [&] { cam.g.put8(cam.turn + 0x110, 0); }},
        {"rate 60", [&] { cam.g.put_float(cam.turn + 0x114, 60.0f); }},
        {"no pad state", [&] { cam.g.put32(cam.player + 0xE30, 0); }},
        {"no controller", [&] { cam.g.put32(cam.camera + 0x8E0, 0); }},
        {"NaN speed", [&] { cam.g.put_float(cam.turn + 0xD8, kNaN); }},
    };
    for (const Off& k : offs) {
      SCOPED_TRACE(k.name);
      setup(0x4);
      k.change();
      // 1560 is the plain step of 560, which the hook would turn into 2120 if the changed
      // condition did not hold it back.
      EXPECT_EQ(cam.input(kPitchInput, 0x90, 1000, 1560), 1560u);
      // Setup leaves this pointer alone, so without this line the "no controller" case would also
      // switch off the case after it.
      cam.g.put32(cam.camera + 0x8E0, cam.controller);
    }
  });
}

TEST(CameraSpeed, LogReportsTheCallRatesOncePerSecond) {
  // The value "10" starts with the accepted "1" but must not turn the log on.
  for (const char* value : {"1", "10"}) {
    SCOPED_TRACE(value);
    zorv::bench::ChildRun run = expect_in_child({{"ZORV_CAMERA_LOG", value}}, [&] {
      Camera cam;
      cam.factor(2.0f);
      // The log prints these two controller fields as hexadecimal: +0x96 as the yaw target and
      // +0x9E as the current yaw.
      cam.g.put16(cam.controller + 0x96, 0x1234);
      cam.g.put16(cam.controller + 0x9E, 0xABCD);
      CaptureStdout out;
      cam.ease(10, 0, 1);  // notes the time
      // The inputs are counted even though the yaw does not move.
      for (int i = 0; i < 3; ++i) cam.input(kTurnInput, 0x94, 0, 0);
      cam.ease(10, 0, 1);
      EXPECT_EQ(out.take(), "") << "not a second yet";
      // A little over a second, so the next ease finds the interval passed and reports.
      std::this_thread::sleep_for(std::chrono::milliseconds(1050));
      cam.ease(10, 0, 1);
      // The three eases include the one that noted the time and the one that prints the report.
      const std::string expected =
          std::string(value) == "1" ? "camera: 3 eases/s, 3 turn inputs/s, frame time 2.000, yaw target 1234 now ABCD\n"
                                    : "";
      EXPECT_EQ(out.take(), expected);
      cam.ease(10, 0, 1);
      EXPECT_EQ(out.take(), "") << "the time was noted again";
    });
  }
}

}  // namespace
