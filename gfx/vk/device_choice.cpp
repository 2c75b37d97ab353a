/*
 * Works on values a caller has already queried and returns decisions: the device and queue family,
 * the extensions and features to enable, the swapchain format and the present mode. It also does
 * the arithmetic for fitting an image, reordering pixel rows and heading a BMP. The device plan
 * runs from version checks to optional features, adding an extension name when a feature comes by
 * that route, and stops with an error text if the device will not do.
 */
#include "gfx/vk/device_choice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zorv::gfx {

// Scores 2 for a discrete GPU and 1 for any other; the strict comparison keeps the earlier of
// equals, so integrated, discrete, discrete gives index 1. Without a suitable family the result is
// empty.
std::optional<DevicePick> pick_device(std::vector<DeviceCandidate> const& devices, bool headless) {
  std::optional<DevicePick> best;
  int best_score = 0;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    auto const& fams = devices[d].families;
    for (std::uint32_t f = 0; f < fams.size(); ++f) {
      // One family index is returned, so in windowed mode a device whose graphics and present
      // abilities sit in separate families is passed over.
      if (!fams[f].graphics || (!headless && !fams[f].present)) continue;
      int score = devices[d].type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 2 : 1;
      if (score > best_score) {
        best_score = score;
        best = DevicePick{d, f};
      }
      break;  // the first suitable family makes the device a candidate
    }
  }
  return best;
}

bool starts_with_one(char const* value) { return value && value[0] == '1'; }

bool has_extension(std::vector<std::string> const& list, char const* name) {
  for (auto const& e : list)
    if (e == name) return true;
  return false;
}

DevicePlan plan_device(DeviceQuery const& q) {
  DevicePlan p;
  auto offered = [&](char const* n) { return has_extension(q.extensions, n); };
  // Vulkan packs major from bit 22, minor from bit 12 and patch below, so 0x400FFF is the highest
  // 1.0 patch and 1.1.0, 0x401000, is the first to pass.
  if (q.api_version <= 0x400FFFu) {
    p.error = "device supports only Vulkan 1.0 (Zib-Zib needs 1.1 or newer)";
    return p;
  }
  if (q.windowed) p.extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  bool const at_least_12 = q.api_version > 0x401FFFu;
  bool const at_least_13 = q.api_version >= 0x403000u;
  if (at_least_13 && !q.legacy_switch) {
    p.modern = true;
    p.demote = p.dynamic_rendering = p.synchronization2 = Via::core;
  } else {
    // Reached below 1.3, or from 1.3 up with the legacy switch. The extension is preferred when
    // offered; core serves only 1.3 and up, and anything older is refused.
    if (offered(VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME)) {
      p.demote = Via::ext;
      p.extensions.push_back(VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME);
    } else if (!at_least_13) {
      p.error = "device lacks VK_EXT_shader_demote_to_helper_invocation";
      return p;
    } else {
      p.demote = Via::core;
    }
    if (!q.legacy_switch) {
      if (offered(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME)) {
        // On 1.1 dynamic rendering depends on two more extensions that are core from 1.2. If
        // either is absent it stays off and no name is added.
        if (at_least_12) {
          p.dynamic_rendering = Via::ext;
          p.extensions.push_back(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME);
        } else if (offered(VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME) &&
                   offered(VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME)) {
          p.dynamic_rendering = Via::ext;
          p.extensions.push_back(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME);
          p.extensions.push_back(VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME);
          p.extensions.push_back(VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME);
        }
      }
      if (offered(VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME)) {
        p.synchronization2 = Via::ext;
        p.extensions.push_back(VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME);
      }
    }
  }
  if (offered(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME) && q.depth_clip_control_feature) {
    p.depth_clip_control = true;
    p.extensions.push_back(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
  }
  if (!q.no_depth_range && offered(VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME)) {
    p.depth_range_unrestricted = true;
    p.extensions.push_back(VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME);
  }
  // The texture cache uses the mirror-once address modes: core feature from
  // 1.2, an extension before.
  if (at_least_12) {
    // From 1.2 only the feature bit counts; an offered extension is not looked at.
    if (q.mirror_clamp_feature) p.mirror_clamp = Via::core;
  } else if (offered(VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME)) {
    p.mirror_clamp = Via::ext;
    p.extensions.push_back(VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME);
  }
  if (!p.modern) {
    char line[160];
    std::snprintf(line, sizeof line, "Vulkan %u.%u device%s: %s, %s\n", (q.api_version >> 22) & 0x7Fu,
                  (q.api_version >> 12) & 0x3FFu, q.legacy_switch ? " (ZORV_VK_LEGACY)" : "",
                  p.dynamic_rendering != Via::none ? "dynamic rendering" : "render passes",
                  p.synchronization2 != Via::none ? "synchronization2" : "classic barriers");
    p.device_line = line;
  }
  return p;
}

int score_surface_format(VkSurfaceFormatKHR f) {
  if (f.colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return 0;
  switch (f.format) {
    case VK_FORMAT_B8G8R8A8_UNORM: return 3;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_A8B8G8R8_UNORM_PACK32: return 2;
    case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32: return 1;
    default: return 0;
  }
}

// Falls back to the first entry even when it scores 0, and a later one must score strictly higher:
// scores 0, 2, 3, 3 give index 2.
int pick_surface_format(std::vector<VkSurfaceFormatKHR> const& offered) {
  if (offered.empty()) return -1;
  int best = 0;
  for (std::size_t i = 1; i < offered.size(); ++i)
    if (score_surface_format(offered[i]) > score_surface_format(offered[best])) best = static_cast<int>(i);
  return best;
}

VkPresentModeKHR pick_present_mode(char const* vsync, std::vector<VkPresentModeKHR> const& offered) {
  if (starts_with_one(vsync)) return VK_PRESENT_MODE_FIFO_KHR;
  auto has = [&](VkPresentModeKHR m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
  if (has(VK_PRESENT_MODE_MAILBOX_KHR)) return VK_PRESENT_MODE_MAILBOX_KHR;
  if (has(VK_PRESENT_MODE_IMMEDIATE_KHR)) return VK_PRESENT_MODE_IMMEDIATE_KHR;
  // Vulkan requires FIFO of every surface that can present, so it needs no check against the list.
  return VK_PRESENT_MODE_FIFO_KHR;
}

char const* present_mode_name(VkPresentModeKHR m) {
  switch (m) {
    case VK_PRESENT_MODE_MAILBOX_KHR: return "mailbox";
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "immediate";
    default: return "fifo (vsync)";
  }
}

// 1280x720 into 1920x1200 scales by 1.5 to 1920x1080 and gives (0, 60) to (1920, 1140). An empty
// source returns early to avoid dividing by zero.
FitRect fit_rect(std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H) {
  if (w == 0 || h == 0) return FitRect{0, 0, 0, 0};
  double scale = std::min(static_cast<double>(W) / w, static_cast<double>(H) / h);
  auto dw = static_cast<std::int64_t>(w * scale);
  auto dh = static_cast<std::int64_t>(h * scale);
  std::int64_t x0 = (static_cast<std::int64_t>(W) - dw) / 2;
  std::int64_t y0 = (static_cast<std::int64_t>(H) - dh) / 2;
  return FitRect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                 static_cast<std::int32_t>(x0 + dw), static_cast<std::int32_t>(y0 + dh)};
}

// src and dst must not overlap, because the swap writes d[0] before it reads s[0].
void row_to_bgra(VkFormat format, std::uint8_t const* src, std::uint8_t* dst, std::uint32_t width) {
  // Drops the low two bits: 1023 gives 255 and 512 gives 128.
  auto ten_to_8 = [](std::uint32_t v) { return static_cast<std::uint8_t>((v & 0x3FFu) >> 2); };
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint8_t const* s = src + 4u * x;
    std::uint8_t* d = dst + 4u * x;
    switch (format) {
      case VK_FORMAT_R8G8B8A8_UNORM:
      case VK_FORMAT_A8B8G8R8_UNORM_PACK32:  // little-endian words: R, G, B, A in memory
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = s[3];
        break;
      case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
      case VK_FORMAT_A2B10G10R10_UNORM_PACK32: {
        std::uint32_t v = s[0] | (s[1] << 8) | (s[2] << 16) | (static_cast<std::uint32_t>(s[3]) << 24);
        std::uint8_t lo = ten_to_8(v), mid = ten_to_8(v >> 10), hi = ten_to_8(v >> 20);
        bool const blue_low = format == VK_FORMAT_A2R10G10B10_UNORM_PACK32;
        d[0] = blue_low ? lo : hi;
        d[1] = mid;
        d[2] = blue_low ? hi : lo;
        // Two-bit alpha 0 to 3 becomes 0, 85, 170 or 255.
        d[3] = static_cast<std::uint8_t>((v >> 30) * 85u);
        break;
      }
      default:
        std::memcpy(d, s, 4);
        break;
    }
  }
}

int normalise_display_mode(int mode) { return mode == 1 || mode == 2 ? mode : 0; }

// A fullscreen_mode other than 1 or 2 yields 0, so toggling from windowed then stays windowed.
int toggled_display_mode(int display_mode, int fullscreen_mode) {
  return display_mode != 0 ? 0 : normalise_display_mode(fullscreen_mode);
}

// Made of 14 bytes of file header and 40 of info header; bytes not set stay 0, which among other
// things marks the pixels as uncompressed.
std::vector<std::uint8_t> bmp_header(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> h(54, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  h[0] = 'B';
  h[1] = 'M';
  std::uint64_t size = static_cast<std::uint64_t>(width) * height * 4u + 54u;
  put32(2, static_cast<std::uint32_t>(size));
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  // A positive height makes the rows bottom-up, so the last image row must come first after the
  // header.
  put32(22, height);
  h[26] = 1;
  h[28] = 32;
  return h;
}

}  // namespace zorv::gfx
