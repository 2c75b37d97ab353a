/*
 * Checks the decisions the Vulkan renderer takes about devices, swapchains, window layout and
 * screenshots. The functions under test work on plain values, so the tests build their input by
 * hand and need no GPU or window. A DeviceQuery goes into plan_device, and the DevicePlan that
 * comes back holds either an error or the chosen features with the extensions to enable. Device
 * and surface choices depend on the order of the lists passed in, which is why many expectations
 * are indices. The tests share no state beyond constants and one helper.
 */
#include "gfx/vk/device_choice.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zorv::gfx;

namespace {

// The patch number sits in the lowest bits, so 1.0.255 still compares below 1.1.0. The large patch
// values here make sure that only major and minor count.
constexpr std::uint32_t v10 = VK_MAKE_API_VERSION(0, 1, 0, 255);
constexpr std::uint32_t v11 = VK_MAKE_API_VERSION(0, 1, 1, 0);
constexpr std::uint32_t v12 = VK_MAKE_API_VERSION(0, 1, 2, 190);
constexpr std::uint32_t v13 = VK_MAKE_API_VERSION(0, 1, 3, 0);

// Looks in the list the plan wants enabled, not in what the device offers.
bool enabled(DevicePlan const& p, char const* name) { return has_extension(p.extensions, name); }

}  // namespace

// The outcomes follow from version, offered extensions and legacy switch. 1.3 takes all three
// features from core; older versions take them from extensions. The legacy switch gives up dynamic
// rendering and synchronization2 even where they are offered, but demote is kept, because the
// renderer has a fallback for the other two only.
TEST(DevicePlan, DecisionTable) {
  std::vector<std::string> const all = {
      VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME, VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME,
      VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME, VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME,
      VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME};
  // Still offers dynamic rendering itself. On 1.1 that extension depends on render-pass-2, so the
  // plan must fall back to render passes while synchronization2 stays.
  std::vector<std::string> const no_rp2 = {VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME,
                                           VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME,
                                           VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME,
                                           VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME};
  // Dynamic rendering and synchronization2 are present, so the refusal on 1.2 can come only from
  // the missing demote extension.
  std::vector<std::string> const no_demote = {VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME,
                                              VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME};
  struct Row {
    char const* what;
    std::uint32_t api;
    std::vector<std::string> exts;
    bool legacy;
    char const* error;  // null: accepted
    // True in one row alone: 1.3 without the legacy switch, where the device line is empty too.
    bool modern;
    // Where each feature comes from: core, an extension that must then be enabled, or none,
    // meaning the fallback is used.
    Via demote, dynamic, sync2;
    char const* line;
  };
  std::vector<Row> const rows = {
      {"1.0 refused", v10, all, false, "device supports only Vulkan 1.0 (Zib-Zib needs 1.1 or newer)", false,
       Via::none, Via::none, Via::none, ""},
      {"1.1 with render-pass-2", v11, all, false, nullptr, false, Via::ext, Via::ext, Via::ext,
       "Vulkan 1.1 device: dynamic rendering, synchronization2\n"},
      {"1.1 without render-pass-2", v11, no_rp2, false, nullptr, false, Via::ext, Via::none, Via::ext,
       "Vulkan 1.1 device: render passes, synchronization2\n"},
      {"1.2 with demote", v12, all, false, nullptr, false, Via::ext, Via::ext, Via::ext,
       "Vulkan 1.2 device: dynamic rendering, synchronization2\n"},
      {"1.2 without demote", v12, no_demote, false, "device lacks VK_EXT_shader_demote_to_helper_invocation", false,
       Via::none, Via::none, Via::none, ""},
      {"1.2 with the legacy switch", v12, all, true, nullptr, false, Via::ext, Via::none, Via::none,
       "Vulkan 1.2 device (ZORV_VK_LEGACY): render passes, classic barriers\n"},
      {"1.3 modern", v13, {}, false, nullptr, true, Via::core, Via::core, Via::core, ""},
      {"1.3 with the legacy switch, no demote extension", v13, {}, true, nullptr, false, Via::core, Via::none,
       Via::none, "Vulkan 1.3 device (ZORV_VK_LEGACY): render passes, classic barriers\n"},
      {"1.3 with the legacy switch and demote extension", v13, all, true, nullptr, false, Via::ext, Via::none,
       Via::none, "Vulkan 1.3 device (ZORV_VK_LEGACY): render passes, classic barriers\n"},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.what);
    DeviceQuery q;
    q.api_version = r.api;
    q.extensions = r.exts;
    q.legacy_switch = r.legacy;
    DevicePlan p = plan_device(q);
    // A refused plan is judged by its message alone; the remaining columns of such a row are
    // fillers.
    if (r.error) {
      EXPECT_EQ(p.error, r.error);
      continue;
    }
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.modern, r.modern);
    EXPECT_EQ(p.demote, r.demote);
    EXPECT_EQ(p.dynamic_rendering, r.dynamic);
    EXPECT_EQ(p.synchronization2, r.sync2);
    EXPECT_EQ(p.device_line, r.line);
    // Equality checks both directions: a feature taken from an extension has it enabled, and one
    // that is core or unused must not, even if offered. The 1.2 legacy row offers dynamic
    // rendering and must leave it out.
    EXPECT_EQ(enabled(p, VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME), r.demote == Via::ext);
    EXPECT_EQ(enabled(p, VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME), r.dynamic == Via::ext);
    EXPECT_EQ(enabled(p, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME), r.sync2 == Via::ext);
    // Render-pass-2 and depth-stencil-resolve travel with dynamic rendering on
    // 1.1 only.
    bool const rp2 = r.api < v12 && r.dynamic == Via::ext;
    // Both became core in 1.2, so the 1.2 rows offer them and still expect them absent.
    EXPECT_EQ(enabled(p, VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME), rp2);
    EXPECT_EQ(enabled(p, VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME), rp2);
    EXPECT_FALSE(enabled(p, VK_KHR_SWAPCHAIN_EXTENSION_NAME));  // headless query
  }
}

TEST(DevicePlan, OptionalExtensions) {
  DeviceQuery q;
  q.api_version = v13;
  q.windowed = true;
  q.extensions = {VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME, VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME,
                  VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME};
  q.mirror_clamp_feature = true;
  DevicePlan p = plan_device(q);
  // A windowed query puts the swapchain extension first in the list.
  EXPECT_EQ(p.extensions.front(), VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  EXPECT_TRUE(p.depth_clip_control);
  EXPECT_TRUE(p.depth_range_unrestricted);
  EXPECT_EQ(p.mirror_clamp, Via::core);
  EXPECT_FALSE(enabled(p, VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME));  // core on 1.2+

  // The same query is changed step by step, so earlier settings stay in force. Here the extension
  // is still offered, and the switch alone has to keep it out of the plan.
  q.no_depth_range = true;
  q.depth_clip_control_feature = false;
  p = plan_device(q);
  EXPECT_FALSE(p.depth_range_unrestricted);
  EXPECT_FALSE(enabled(p, VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME));
  EXPECT_FALSE(p.depth_clip_control);  // offered, but the feature is missing

  // 1.1: mirror-clamp comes from its extension.
  q.api_version = v11;
  // Demote is not core in 1.1, and without its extension the plan could end in an error before
  // mirror-clamp is looked at.
  q.extensions.push_back(VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME);
  p = plan_device(q);
  EXPECT_EQ(p.mirror_clamp, Via::ext);
  EXPECT_TRUE(enabled(p, VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME));
}

TEST(DevicePick, FirstDiscreteElseFirstSuitable) {
  using F = QueueFamilyInfo;
  // The second flag of F says whether the queue family can present. Several devices put a family
  // that cannot in front, so that a pick of family 0 by default would be noticed.
  DeviceCandidate cpu{VK_PHYSICAL_DEVICE_TYPE_CPU, {F{true, true}}};
  DeviceCandidate igpu{VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, {F{false, false}, F{true, true}}};
  DeviceCandidate dgpu{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {F{true, false}, F{true, true}}};
  DeviceCandidate dgpu2{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {F{true, true}}};
  DeviceCandidate no_present{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {F{true, false}}};

  // With no discrete GPU the list order decides: the CPU device at index 0 wins over the
  // integrated GPU behind it.
  auto pick = pick_device({cpu, igpu}, false);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->device, 0u);
  // A discrete GPU beats an earlier device of another type, and of two discrete ones the first in
  // the list is taken.
  pick = pick_device({cpu, dgpu, dgpu2}, false);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->device, 1u);
  EXPECT_EQ(pick->family, 1u);  // the first family that can present
  // Being discrete does not help a device with no family that can present; the integrated GPU is
  // taken, with its second family.
  pick = pick_device({no_present, igpu}, false);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->device, 1u);
  EXPECT_EQ(pick->family, 1u);
  // Headless: presentation does not matter.
  pick = pick_device({cpu, no_present}, true);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->device, 1u);
  EXPECT_EQ(pick->family, 0u);
  // No suitable device and an empty list both give an empty result, so callers have to test it
  // before use.
  EXPECT_FALSE(pick_device({no_present}, false));
  EXPECT_FALSE(pick_device({}, true));
}

TEST(SwapchainChoice, FormatScoresAndPresentModes) {
  auto srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  // -1 stands for no format; otherwise the result is an index into the list.
  EXPECT_EQ(pick_surface_format({}), -1);
  // Index 2 wins as the first 8-bit UNORM format in the non-linear sRGB colour space. Index 0 is
  // an _SRGB format, index 1 has 10 bits, index 3 comes later, and index 4 has another colour
  // space.
  EXPECT_EQ(pick_surface_format({{VK_FORMAT_R8G8B8A8_SRGB, srgb},
                                 {VK_FORMAT_A2B10G10R10_UNORM_PACK32, srgb},
                                 {VK_FORMAT_R8G8B8A8_UNORM, srgb},
                                 {VK_FORMAT_A8B8G8R8_UNORM_PACK32, srgb},
                                 {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT}}),
            2);
  // UNORM beats the _SRGB format of the same layout although it comes second.
  EXPECT_EQ(pick_surface_format({{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}), 1);

  std::vector<VkPresentModeKHR> all = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR,
                                       VK_PRESENT_MODE_MAILBOX_KHR};
  // A setting that starts with 1 asks for FIFO even if faster modes exist. Otherwise the order is
  // mailbox, immediate, FIFO, the last being the mode Vulkan requires every surface to support.
  EXPECT_EQ(pick_present_mode("1", all), VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_EQ(pick_present_mode("10", all), VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_EQ(pick_present_mode("0", all), VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(pick_present_mode(nullptr, all), VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(pick_present_mode(nullptr, {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR}),
            VK_PRESENT_MODE_IMMEDIATE_KHR);
  EXPECT_EQ(pick_present_mode("", {VK_PRESENT_MODE_FIFO_KHR}), VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_STREQ(present_mode_name(VK_PRESENT_MODE_FIFO_KHR), "fifo (vsync)");

  // ZORV_NO_DEPTH_RANGE follows the same rule: "1" counts, "yes" does not.
  EXPECT_TRUE(starts_with_one("1"));
  EXPECT_TRUE(starts_with_one("10"));
  EXPECT_FALSE(starts_with_one("yes"));
  EXPECT_FALSE(starts_with_one(""));
  EXPECT_FALSE(starts_with_one(nullptr));
}

// The smaller of the two scale factors is used and the rest is split evenly. For 1280x720 in
// 1920x1200 the factor is 1.5, the picture is 1920x1080, and (1200 - 1080) / 2 = 60 rows stay free
// above and below.
TEST(Fit, KeepsAspectRatioCentred) {
  struct Case {
    std::uint32_t w, h, W, H;
    // Two corners, not a position and a size: the width is x1 - x0. In the third row 501 columns
    // are left over, so x0 rounds down to 250 and the odd column falls on the right.
    FitRect r;
  } const cases[] = {
      {1280, 720, 1920, 1200, {0, 60, 1920, 1140}},
      {1280, 720, 2560, 1080, {320, 0, 2240, 1080}},
      {1000, 1000, 1001, 500, {250, 0, 750, 500}},
      {1280, 720, 1280, 720, {0, 0, 1280, 720}},
      {640, 480, 1280, 720, {160, 0, 1120, 720}},
  };
  for (auto const& c : cases) {
    FitRect r = fit_rect(c.w, c.h, c.W, c.H);
    EXPECT_EQ(r.x0, c.r.x0) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    EXPECT_EQ(r.y0, c.r.y0);
    EXPECT_EQ(r.x1, c.r.x1);
    EXPECT_EQ(r.y1, c.r.y1);
  }
}

TEST(Screenshot, RowsConvertToBgra) {
  std::uint8_t const rgba[4] = {10, 20, 30, 40};
  std::uint8_t out[4];
  // Already in the target order, so the bytes pass unchanged. The last argument is the number of
  // pixels.
  row_to_bgra(VK_FORMAT_B8G8R8A8_UNORM, rgba, out, 1);
  EXPECT_EQ(0, std::memcmp(out, rgba, 4));
  row_to_bgra(VK_FORMAT_R8G8B8A8_UNORM, rgba, out, 1);
  EXPECT_EQ(out[0], 30);
  EXPECT_EQ(out[1], 20);
  EXPECT_EQ(out[2], 10);
  EXPECT_EQ(out[3], 40);
  // This packed format keeps red in the lowest bits, so in little-endian memory its bytes lie as
  // R, G, B, A and the result matches the case before.
  row_to_bgra(VK_FORMAT_A8B8G8R8_UNORM_PACK32, rgba, out, 1);
  EXPECT_EQ(out[0], 30);
  EXPECT_EQ(out[2], 10);
  // 10-bit: A2R10G10B10 with R = 1023, G = 512, B = 4, A = 3.
  std::uint32_t v = (3u << 30) | (1023u << 20) | (512u << 10) | 4u;
  // Splits the value by shifts, lowest byte first, so that the test pixel does not depend on the
  // host's byte order.
  std::uint8_t px[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  // Ten bits become eight by dropping the lowest two: 4 gives 1, 512 gives 128 and 1023 gives 255.
  // The two alpha bits are widened instead, so 3 becomes 255.
  row_to_bgra(VK_FORMAT_A2R10G10B10_UNORM_PACK32, px, out, 1);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 128);
  EXPECT_EQ(out[2], 255);
  EXPECT_EQ(out[3], 255);
  // The same bytes read with red and blue exchanged: the low field, 4, is now red and the high
  // field, 1023, is blue.
  row_to_bgra(VK_FORMAT_A2B10G10R10_UNORM_PACK32, px, out, 1);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[2], 1);

  auto h = bmp_header(1920, 1080);
  // 14 bytes of file header and 40 of info header.
  ASSERT_EQ(h.size(), 54u);
  // Reads a little-endian value. The top byte is made unsigned first, since shifting it by 24 as
  // an int could reach the sign bit.
  auto u32 = [&](int at) { return h[at] | h[at + 1] << 8 | h[at + 2] << 16 | std::uint32_t(h[at + 3]) << 24; };
  EXPECT_EQ(h[0], 'B');
  EXPECT_EQ(h[1], 'M');
  // Header plus pixels: 54 + 8294400. Four bytes per pixel make every row a multiple of four, so
  // BMP row padding never arises.
  EXPECT_EQ(u32(2), 54u + 1920u * 1080u * 4u);
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(u32(18), 1920u);
  // A positive height means that a BMP stores its bottom row first, so pixel rows have to follow
  // this header in that order.
  EXPECT_EQ(u32(22), 1080u);
  EXPECT_EQ(h[26], 1);
  EXPECT_EQ(h[28], 32);
  for (int i = 30; i < 54; ++i) EXPECT_EQ(h[i], 0) << i;
}

TEST(DisplayMode, F11ReturnsToTheSameFullscreenKind) {
  // Starting in mode 2: F11 goes windowed, a second F11 back to mode 2.
  int mode = 2, fullscreen = 2;
  // The fullscreen kind is passed in separately because mode is 0 while windowed and no longer
  // tells which kind to return to.
  mode = toggled_display_mode(mode, fullscreen);
  EXPECT_EQ(mode, 0);
  mode = toggled_display_mode(mode, fullscreen);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(toggled_display_mode(0, 1), 1);
  EXPECT_EQ(toggled_display_mode(1, 1), 0);
  // Values out of range fall back to windowed; 3 is not clamped to 2.
  EXPECT_EQ(normalise_display_mode(3), 0);
  EXPECT_EQ(normalise_display_mode(-1), 0);
  EXPECT_EQ(normalise_display_mode(1), 1);
}
