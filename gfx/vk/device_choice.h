// The presenter's device rules as pure functions: which physical device and
// queue family are taken, and which extensions and features a device is
// created with. Kept apart from the Vulkan calls so that every rule can be
// checked without a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace zorv::gfx {

struct QueueFamilyInfo {
  bool graphics = false;
  bool present = false;  // can present to the window's surface (windowed only)
};

struct DeviceCandidate {
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  std::vector<QueueFamilyInfo> families;
};

struct DevicePick {
  std::size_t device = 0;
  std::uint32_t family = 0;
};

// Devices in enumeration order; the first discrete GPU with a suitable family
// wins, else the first suitable device. Headless ignores presentation.
std::optional<DevicePick> pick_device(std::vector<DeviceCandidate> const& devices, bool headless);

// What is known about the chosen device before it is created.
struct DeviceQuery {
  std::uint32_t api_version = 0;
  std::vector<std::string> extensions;
  bool windowed = false;
  bool legacy_switch = false;  // ZORV_VK_LEGACY is set
  bool no_depth_range = false; // ZORV_NO_DEPTH_RANGE starts with '1'
  bool depth_clip_control_feature = true;     // the extension's feature, when it is offered
  bool mirror_clamp_feature = false;          // Vulkan 1.2 samplerMirrorClampToEdge
};

enum class Via { none, core, ext };

struct DevicePlan {
  std::string error;  // non-empty: the device is refused with this text
  bool modern = false;
  Via demote = Via::none;
  Via dynamic_rendering = Via::none;
  Via synchronization2 = Via::none;
  Via mirror_clamp = Via::none;
  bool depth_clip_control = false;
  bool depth_range_unrestricted = false;
  std::vector<std::string> extensions;  // to enable, in this order
  // Legacy path only: the line printed on standard error; empty on the modern
  // path.
  std::string device_line;
};

// The switches ZORV_VSYNC and ZORV_NO_DEPTH_RANGE are on when their value
// starts with '1' ("1", "10"); unset, empty or any other value is off.
bool starts_with_one(char const* value);

bool has_extension(std::vector<std::string> const& list, char const* name);
DevicePlan plan_device(DeviceQuery const& q);

// Swapchain format choice: index into the offered list, -1 when none offered.
int score_surface_format(VkSurfaceFormatKHR f);
int pick_surface_format(std::vector<VkSurfaceFormatKHR> const& offered);

// Present mode from ZORV_VSYNC (null when unset) and the offered modes.
VkPresentModeKHR pick_present_mode(char const* vsync, std::vector<VkPresentModeKHR> const& offered);
char const* present_mode_name(VkPresentModeKHR m);

struct FitRect {
  std::int32_t x0, y0, x1, y1;
};
// Fits a w x h source into W x H with its aspect ratio kept, centred.
FitRect fit_rect(std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H);

// Converts one row of swapchain pixels to the 32-bit BMP's blue, green, red,
// alpha order. Formats other than the 8-bit RGBA and 10-bit ones are copied
// as stored.
void row_to_bgra(VkFormat format, std::uint8_t const* src, std::uint8_t* dst, std::uint32_t width);

// Display modes: 0 windowed, 1 borderless fullscreen, 2 fullscreen. Values
// other than 1 and 2 mean windowed.
int normalise_display_mode(int mode);
// The mode the fullscreen toggle (F11) switches to: windowed from either
// fullscreen kind, else back to the last fullscreen kind used.
int toggled_display_mode(int display_mode, int fullscreen_mode);

// The 54-byte header of a bottom-up 32-bit BMP of width x height.
std::vector<std::uint8_t> bmp_header(std::uint32_t width, std::uint32_t height);

}  // namespace zorv::gfx
