/*
 * Shows frames in an SDL window through Vulkan, or sets up a device alone when headless. init
 * builds the window, instance, surface, device, frame objects and swapchain in that order, each
 * step using handles the earlier ones left in Impl. The three public present calls meet in
 * present, which records clear, blit, overlay and readback into one command buffer, submits it and
 * queues the image. Impl's mutex covers the queue and the frame state, and the renderer gets a
 * pointer to it through the Vulkan context. Resizes and failed acquires or submits only set
 * swapchain_dirty; the next present rebuilds.
 */
#include "gfx/vk/presenter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include "fs/host_file.h"
#include "gfx/vk/device_choice.h"
#include "gfx/gamepad_view.h"
#include "gfx/vk/presenter_impl.h"
#include "gfx/vk/vk_compat.h"

namespace zorv::gfx {

namespace {

// The steady clock does not jump when the system time is changed, so differences stay meaningful.
// The values mean something only against each other, as blit_source stores one and showing_image
// subtracts it.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One mip level and one array layer, starting at zero. Barriers, the clear and the swapchain views
// share it, so an image with more levels or layers would be covered only in part.
VkImageSubresourceRange colour_range() { return {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}; }

// The from layout must be the one the image is really in, or UNDEFINED when its contents may be
// lost. Queue families are ignored because a single family does all the work and no ownership
// changes hands.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                   VkAccessFlags2 dst_access) {
  VkImageMemoryBarrier2 b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  b.srcStageMask = src_stage;
  b.srcAccessMask = src_access;
  b.dstStageMask = dst_stage;
  b.dstAccessMask = dst_access;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = colour_range();
  VkDependencyInfo di{};
  di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  di.imageMemoryBarrierCount = 1;
  di.pImageMemoryBarriers = &b;
  vkc::cmd_pipeline_barrier2(cmd, di);
}

// Presence alone counts: ZORV_VK_VALIDATION=0 still turns the layer on.
bool env_set(char const* name) { return std::getenv(name) != nullptr; }

}  // namespace


// Bit i of allowed stands for memory type i, so allowed = 6 considers types 1 and 2 only. The
// first match in the driver's order wins. UINT32_MAX means no match and must be tested before it
// is used as an index.
std::uint32_t Presenter::Impl::memory_type(std::uint32_t allowed, VkMemoryPropertyFlags flags) const {
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(physical_device, &mp);
  for (std::uint32_t i = 0; i < mp.memoryTypeCount; ++i)
    if ((allowed & (1u << i)) && (mp.memoryTypes[i].propertyFlags & flags) == flags) return i;
  return UINT32_MAX;
}

// True does not promise a swapchain: a window without an area also returns true and leaves the
// handle null, so callers that need one test the handle. The previous swapchain must be destroyed
// first, since its handle, images and semaphores are overwritten here. surface_format and extent
// change with each call.
bool Presenter::Impl::create_swapchain(std::string& err) {
  VkSurfaceCapabilitiesKHR caps{};
  vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, surface, &caps);
  std::uint32_t n = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  if (n) vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &n, formats.data());
  // The second query can return fewer entries than the first announced; the resize drops the rest
  // so that no zeroed format is offered to the picker.
  formats.resize(n);
  int pick = pick_surface_format(formats);
  VkSurfaceFormatKHR chosen =
      pick < 0 ? VkSurfaceFormatKHR{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR} : formats[pick];
  // Logged the first time and then only on a change, so resizing does not repeat the line. The
  // comparison has to come before surface_format takes the new value.
  if (chosen.format != surface_format || !format_logged) {
    std::printf("presenter: swapchain format %d, colour space %d (%zu offered)\n", static_cast<int>(chosen.format),
                static_cast<int>(chosen.colorSpace), formats.size());
    format_logged = true;
  }
  surface_format = chosen.format;

  // This width is Vulkan's way of saying that the swapchain decides the size. The size is then
  // taken in pixels, which on a high-density display is larger than the window size in its own
  // units.
  if (caps.currentExtent.width == 0xFFFFFFFFu) {
    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(window, &pw, &ph);
    extent.width = static_cast<std::uint32_t>(pw > 0 ? pw : 0);
    extent.height = static_cast<std::uint32_t>(ph > 0 ? ph : 0);
    // A zero size must skip the clamp, which would raise it to the surface's minimum and hide the
    // fact that the window has no area.
    if (extent.width && extent.height) {
      extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
      extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
  } else {
    extent = caps.currentExtent;
  }
  if (extent.width == 0 || extent.height == 0) return true;  // minimised: no swapchain until it has an area

  int ww = 0, wh = 0;
  SDL_GetWindowSize(window, &ww, &wh);
  bool fullscreen = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
  std::printf("presenter: window %dx%d, swapchain %ux%u pixels, display scale %.2f, %s\n", ww, wh, extent.width,
              extent.height, static_cast<double>(SDL_GetWindowDisplayScale(window)),
              fullscreen ? "fullscreen" : "windowed");

  // One image beyond the minimum keeps acquiring from waiting on the presentation engine so often.
  // A maximum of 0 means no limit: minimum 2 with maximum 0 gives 3, minimum 2 with maximum 2
  // gives 2.
  std::uint32_t count = std::max(caps.minImageCount + 1, 2u);
  if (caps.maxImageCount != 0 && count > caps.maxImageCount) count = caps.maxImageCount;

  std::uint32_t pm = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &pm, nullptr);
  std::vector<VkPresentModeKHR> modes(pm);
  if (pm) vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &pm, modes.data());
  modes.resize(pm);
  // The variable is read anew for each swapchain, so a changed value takes effect at the next
  // rebuild.
  present_mode = pick_present_mode(std::getenv("ZORV_VSYNC"), modes);
  std::printf("swapchain: %ux%u, %s\n", extent.width, extent.height, present_mode_name(present_mode));
  std::fflush(stdout);

  // Reading the image back is optional for a surface. The flag is kept because record_capture may
  // copy from the image only if the usage was requested here.
  swapchain_transfer_src = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
  VkSwapchainCreateInfoKHR ci{};
  ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  ci.surface = surface;
  ci.minImageCount = count;
  ci.imageFormat = chosen.format;
  ci.imageColorSpace = chosen.colorSpace;
  ci.imageExtent = extent;
  ci.imageArrayLayers = 1;
  // Transfer destination serves the clear and the blit, colour attachment serves the overlay.
  ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                  (swapchain_transfer_src ? VkImageUsageFlags{VK_IMAGE_USAGE_TRANSFER_SRC_BIT} : 0u);
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  ci.presentMode = present_mode;
  ci.clipped = VK_TRUE;
  // No old swapchain is handed over, because ensure_swapchain has already destroyed it.
  ci.oldSwapchain = VK_NULL_HANDLE;
  if (vkCreateSwapchainKHR(device, &ci, nullptr, &swapchain) != VK_SUCCESS) {
    swapchain = VK_NULL_HANDLE;
    err = "vkCreateSwapchainKHR failed";
    return false;
  }

  std::uint32_t ic = 0;
  vkGetSwapchainImagesKHR(device, swapchain, &ic, nullptr);
  images.resize(ic);
  vkGetSwapchainImagesKHR(device, swapchain, &ic, images.data());
  images.resize(ic);
  views.assign(ic, VK_NULL_HANDLE);
  // These semaphores belong to images, not frame slots. Presenting may still be waiting on one
  // after the slot's fence has signalled; getting the same image index back shows that its
  // semaphore is free for another round.
  render_done.assign(ic, VK_NULL_HANDLE);
  for (std::uint32_t i = 0; i < ic; ++i) {
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = images[i];
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = surface_format;
    vi.subresourceRange = colour_range();
    vkCreateImageView(device, &vi, nullptr, &views[i]);
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    vkCreateSemaphore(device, &si, nullptr, &render_done[i]);
  }
  return true;
}

// The device must be idle, as the views and semaphores may still be in use by a frame. Null
// handles are skipped, so a missing or half-built swapchain is fine. The handle ends up null,
// which is what ensure_swapchain tests.
void Presenter::Impl::destroy_swapchain() {
  for (VkSemaphore& s : render_done)
    if (s) vkDestroySemaphore(device, s, nullptr);
  render_done.clear();
  for (VkImageView& v : views) {
    if (!v) continue;
    // Vulkan may give a later view the same handle value, so vkc has to drop this one before it is
    // destroyed.
    vkc::forget_view(v);
    vkDestroyImageView(device, v, nullptr);
  }
  views.clear();
  images.clear();
  if (swapchain) vkDestroySwapchainKHR(device, swapchain, nullptr);
  swapchain = VK_NULL_HANDLE;
}

// Takes down whatever part exists, so ensure_source can call it from the middle of a failed build.
// It does not wait for the GPU; the caller must have made sure that no frame uses the image or
// buffer.
void Presenter::Impl::destroy_source() {
  if (source_mapped) vkUnmapMemory(device, source_buffer_memory);
  if (source_buffer) vkDestroyBuffer(device, source_buffer, nullptr);
  if (source_image) vkDestroyImage(device, source_image, nullptr);
  if (source_buffer_memory) vkFreeMemory(device, source_buffer_memory, nullptr);
  if (source_image_memory) vkFreeMemory(device, source_image_memory, nullptr);
  source_mapped = nullptr;
  source_buffer = VK_NULL_HANDLE;
  source_image = VK_NULL_HANDLE;
  source_buffer_memory = VK_NULL_HANDLE;
  source_image_memory = VK_NULL_HANDLE;
  // Zero sizes match no size that present lets through, so the next ensure_source builds afresh.
  source_width = source_height = 0;
}

// Keeps a staging buffer and an image of exactly w by h, rebuilt together when the size changes.
// present has already refused zero and oversized dimensions. On failure nothing is left behind and
// false comes back; present then shows the clear colour alone.
bool Presenter::Impl::ensure_source(std::uint32_t w, std::uint32_t h) {
  if (source_image && source_width == w && source_height == h) return true;
  // Frames of either slot may still read the old image, so it cannot be destroyed before the
  // device is idle.
  vkDeviceWaitIdle(device);
  destroy_source();
  // Four bytes a pixel, widened before the multiplication: 32768 by 32768 needs 4294967296 bytes,
  // one more than 32 bits can hold. 1920 by 1080 needs 8294400.
  VkDeviceSize const bytes = static_cast<VkDeviceSize>(w) * h * 4u;

  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = bytes;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(device, &bi, nullptr, &source_buffer) != VK_SUCCESS) {
    source_buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, source_buffer, &req);
  // Host-coherent memory lets upload_pixels write with a plain memcpy and no flush. The buffer
  // stays mapped until destroy_source.
  std::uint32_t type =
      memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  // The comma runs the clean-up first and then returns false. The failure exits below use the same
  // form.
  if (type == UINT32_MAX) return destroy_source(), false;
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, type};
  if (vkAllocateMemory(device, &ai, nullptr, &source_buffer_memory) != VK_SUCCESS) {
    source_buffer_memory = VK_NULL_HANDLE;
    return destroy_source(), false;
  }
  if (vkBindBufferMemory(device, source_buffer, source_buffer_memory, 0) != VK_SUCCESS ||
      vkMapMemory(device, source_buffer_memory, 0, VK_WHOLE_SIZE, 0, &source_mapped) != VK_SUCCESS) {
    source_mapped = nullptr;
    return destroy_source(), false;
  }

  // The image is the destination of the buffer copy and then the source of the blit, hence both
  // usages.
  const VkImageCreateInfo ii = rgba_image_info(w, h, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  if (vkCreateImage(device, &ii, nullptr, &source_image) != VK_SUCCESS) {
    source_image = VK_NULL_HANDLE;
    return destroy_source(), false;
  }
  vkGetImageMemoryRequirements(device, source_image, &req);
  type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (type == UINT32_MAX) return destroy_source(), false;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = type;
  if (vkAllocateMemory(device, &ai, nullptr, &source_image_memory) != VK_SUCCESS) {
    source_image_memory = VK_NULL_HANDLE;
    return destroy_source(), false;
  }
  if (vkBindImageMemory(device, source_image, source_image_memory, 0) != VK_SUCCESS)
    return destroy_source(), false;
  // The size is recorded last, once everything is bound, so the early return at the top cannot
  // take a half-built source for a finished one.
  source_width = w;
  source_height = h;
  return true;
}

// Takes over the buffer and its memory and frees both, even when mapping fails. The caller must
// first wait for the frame's fence, or the copy may not have finished. It relies on extent still
// being that of the captured frame, which holds because present keeps the mutex until the file is
// written.
void Presenter::Impl::write_capture(std::string const& path, VkBuffer buffer, VkDeviceMemory memory) {
  std::uint32_t const W = extent.width, H = extent.height;
  void* mapped = nullptr;
  if (vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) mapped = nullptr;
  if (mapped) {
    std::vector<std::uint8_t> const header = bmp_header(W, H);
    // Rows are packed without padding, matching the copy in record_capture, which leaves the
    // buffer's row length at zero.
    std::size_t const row = static_cast<std::size_t>(W) * 4u;
    std::string bmp(header.size() + row * H, '\0');
    std::memcpy(bmp.data(), header.data(), header.size());
    auto const* px = static_cast<std::uint8_t const*>(mapped);
    auto* out = reinterpret_cast<std::uint8_t*>(bmp.data()) + header.size();
    // BMP pixel rows run from the bottom up, so the last image row goes out first: for H = 3 the
    // loop takes rows 2, 1 and 0. Testing before the decrement lets the unsigned counter end at
    // zero without wrapping into the body.
    for (std::uint32_t y = H; y-- > 0; out += row) row_to_bgra(surface_format, px + y * row, out, W);
    // A new file renamed over the old one: a failed write keeps the old
    // shot, and a link in the way is replaced, not written through.
    std::error_code ec;
    // The name is examined before the write and without following a link, so the branch below
    // judges what stood there beforehand.
    std::filesystem::file_status const st = std::filesystem::symlink_status(path, ec);
    std::string error;
    if (zorv::fs::write_file(path, bmp, zorv::fs::Keeper::program, &error)) {
      std::printf("capture: %s (%ux%u)\n", path.c_str(), W, H);
      std::fflush(stdout);
    } else if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
               !std::filesystem::is_symlink(st)) {
      // A FIFO, device or folder under the name is left alone, with one line.
      std::fprintf(stderr, "%s\n", error.c_str());
    }
    vkUnmapMemory(device, memory);
  }
  vkDestroyBuffer(device, buffer, nullptr);
  vkFreeMemory(device, memory, nullptr);
}

Presenter::Presenter() : impl(std::make_unique<Impl>()) {}

// Works after an init that stopped half-way, since each handle is tested. Children go before
// parents: swapchain, source and frame objects before the device, the surface before the instance,
// the window last. Objects others made from the context returned by vk() must be gone before this
// runs, because Vulkan requires a device's children to be destroyed first.
Presenter::~Presenter() {
  Impl& p = *impl;
  if (p.device) {
    // Nothing below may be destroyed while a submitted frame still uses it.
    vkDeviceWaitIdle(p.device);
    p.destroy_swapchain();
    p.destroy_source();
    for (int i = 0; i < 2; ++i) {
      if (p.in_flight[i]) vkDestroyFence(p.device, p.in_flight[i], nullptr);
      if (p.image_ready[i]) vkDestroySemaphore(p.device, p.image_ready[i], nullptr);
    }
    // Destroying the pool also frees the two command buffers allocated from it.
    if (p.command_pool) vkDestroyCommandPool(p.device, p.command_pool, nullptr);
    vkc::shutdown();
    vkDestroyDevice(p.device, nullptr);
  }
  if (p.surface) vkDestroySurfaceKHR(p.instance, p.surface, nullptr);
  if (p.instance) vkDestroyInstance(p.instance, nullptr);
  if (p.window) SDL_DestroyWindow(p.window);
  SDL_Quit();
}

namespace {

// Set-up step 1: the window, and the instance extensions it needs.
bool open_window(Presenter::Impl& p, std::string const& title, int width, int height,
                 std::vector<char const*>& instance_exts, std::string& err) {
  // The icon hints name a resource of the Windows executable and have to be set before SDL is
  // initialised.
  SDL_SetHint("SDL_WINDOWS_INTRESOURCE_ICON", "1");
  SDL_SetHint("SDL_WINDOWS_INTRESOURCE_ICON_SMALL", "1");
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    err = std::string("SDL_Init: ") + SDL_GetError();
    return false;
  }
  // With high pixel density the window's size and its pixel count can differ, which is why
  // create_swapchain asks SDL for pixels.
  p.window = SDL_CreateWindow(title.c_str(), width, height,
                              SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY);
  if (!p.window) {
    err = std::string("SDL_CreateWindow: ") + SDL_GetError();
    return false;
  }
  SDL_SetWindowMinimumSize(p.window, 960, 540);
  Uint32 n = 0;
  char const* const* exts = SDL_Vulkan_GetInstanceExtensions(&n);
  if (!exts) {
    err = std::string("SDL_Vulkan_GetInstanceExtensions: ") + SDL_GetError();
    return false;
  }
  // Only pointers are copied. The names remain SDL's, so they must not be freed and are used while
  // SDL is still running.
  instance_exts.assign(exts, exts + n);
  return true;
}

// Set-up step 2: the instance, with the validation layer when asked for.
bool create_instance(Presenter::Impl& p, std::vector<char const*> const& instance_exts, std::string& err) {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Zib-Zib";
  // This is the highest version the program means to use, not a demand on the device.
  // read_device_offer looks at the device's own version and handles older ones separately.
  app.apiVersion = VK_API_VERSION_1_3;
  char const* layer = "VK_LAYER_KHRONOS_validation";
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  ici.enabledExtensionCount = static_cast<std::uint32_t>(instance_exts.size());
  ici.ppEnabledExtensionNames = instance_exts.empty() ? nullptr : instance_exts.data();
  // If the layer is not installed, vkCreateInstance fails and init fails with it.
  if (env_set("ZORV_VK_VALIDATION")) {
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = &layer;
  }
  if (vkCreateInstance(&ici, nullptr, &p.instance) != VK_SUCCESS) {
    p.instance = VK_NULL_HANDLE;
    err = "vkCreateInstance failed";
    return false;
  }
  return true;
}

// Set-up step 3: the window's surface.
bool create_surface(Presenter::Impl& p, std::string& err) {
  if (!SDL_Vulkan_CreateSurface(p.window, p.instance, nullptr, &p.surface)) {
    // A null handle keeps the destructor from destroying a surface that was never made.
    p.surface = VK_NULL_HANDLE;
    err = std::string("SDL_Vulkan_CreateSurface: ") + SDL_GetError();
    return false;
  }
  return true;
}

// Set-up step 4: the physical device and its queue family.
bool choose_device(Presenter::Impl& p, bool headless, std::string& err) {
  // Turns devices and families into plain records and leaves the choice to pick_device. The
  // records keep Vulkan's order, since the returned device and family numbers are used directly as
  // indices into it.
  std::uint32_t dc = 0;
  vkEnumeratePhysicalDevices(p.instance, &dc, nullptr);
  std::vector<VkPhysicalDevice> devices(dc);
  if (dc) vkEnumeratePhysicalDevices(p.instance, &dc, devices.data());
  devices.resize(dc);
  std::vector<DeviceCandidate> candidates(devices.size());
  for (std::size_t d = 0; d < devices.size(); ++d) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(devices[d], &props);
    candidates[d].type = props.deviceType;
    std::uint32_t fc = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(devices[d], &fc, nullptr);
    std::vector<VkQueueFamilyProperties> fams(fc);
    if (fc) vkGetPhysicalDeviceQueueFamilyProperties(devices[d], &fc, fams.data());
    for (std::uint32_t f = 0; f < fc; ++f) {
      QueueFamilyInfo qi;
      qi.graphics = (fams[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
      // Headless there is no surface to ask about. A family without graphics is not asked either,
      // because one family must both draw and present.
      if (!headless && qi.graphics) {
        VkBool32 ok = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(devices[d], f, p.surface, &ok);
        qi.present = ok == VK_TRUE;
      }
      candidates[d].families.push_back(qi);
    }
  }
  std::optional<DevicePick> pick = pick_device(candidates, headless);
  if (!pick) {
    err = "no Vulkan device can present to the window";
    return false;
  }
  p.physical_device = devices[pick->device];
  p.queue_family = pick->family;
  return true;
}

// What the chosen device offers: its properties, core features, extensions
// and the optional features asked for before they are enabled.
struct DeviceOffer {
  VkPhysicalDeviceProperties props{};
  // What the driver supports, not what is enabled. create_device copies from it, so it never
  // requests a core feature the driver lacks.
  VkPhysicalDeviceFeatures core{};
  DeviceQuery query;
};

// Set-up step 5.
DeviceOffer read_device_offer(Presenter::Impl& p, bool headless) {
  DeviceOffer offer;
  VkPhysicalDeviceProperties& props = offer.props;
  vkGetPhysicalDeviceProperties(p.physical_device, &props);
  p.device_name = props.deviceName;
  // present refuses any source wider or higher than this.
  p.max_image_dimension = props.limits.maxImageDimension2D;
  std::uint32_t ec = 0;
  vkEnumerateDeviceExtensionProperties(p.physical_device, nullptr, &ec, nullptr);
  std::vector<VkExtensionProperties> ext_props(ec);
  if (ec) vkEnumerateDeviceExtensionProperties(p.physical_device, nullptr, &ec, ext_props.data());
  ext_props.resize(ec);

  DeviceQuery& q = offer.query;
  // The device's own version counts here, which may be below the one the instance asked for.
  q.api_version = props.apiVersion;
  for (auto const& e : ext_props) q.extensions.emplace_back(e.extensionName);
  q.windowed = !headless;
  q.legacy_switch = env_set("ZORV_VK_LEGACY");
  q.no_depth_range = starts_with_one(std::getenv("ZORV_NO_DEPTH_RANGE"));

  // Ask which optional features exist before enabling them.
  bool const at_least_11 = props.apiVersion > 0x400FFFu;
  // Vulkan packs the major version from bit 22 and the minor from bit 12, so 1.1.0 is 0x401000 and
  // 1.2.0 is 0x402000. Comparing with the largest value just below ignores the patch number.
  bool const at_least_12 = props.apiVersion > 0x401FFFu;
  vkGetPhysicalDeviceFeatures(p.physical_device, &offer.core);
  if (at_least_11) {
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, nullptr, {}};
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceDepthClipControlFeaturesEXT dcc{};
    dcc.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT;
    // A structure joins the chain only if the device knows it: the 1.2 features need version 1.2,
    // the depth-clip one its extension. Each is put at the front, so with both present the order
    // is f2, dcc, f12.
    if (at_least_12) {
      f12.pNext = f2.pNext;
      f2.pNext = &f12;
    }
    bool const has_dcc = has_extension(q.extensions, VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
    if (has_dcc) {
      dcc.pNext = f2.pNext;
      f2.pNext = &dcc;
    }
    vkGetPhysicalDeviceFeatures2(p.physical_device, &f2);
    // When f12 was not linked it is still zeroed, so the feature counts as absent.
    q.mirror_clamp_feature = f12.samplerMirrorClampToEdge == VK_TRUE;
    // Without the extension this reads true, which leaves the extension list to decide. It is
    // false only when the extension is there but its feature is not.
    q.depth_clip_control_feature = !has_dcc || dcc.depthClipControl == VK_TRUE;
  }
  return offer;
}

// Set-up steps 7 to 11: the device with the plan's features and extensions,
// the supported core features and one queue.
bool create_device(Presenter::Impl& p, DevicePlan const& plan, VkPhysicalDeviceFeatures const& core,
                   std::string& err) {
  // One features-2 structure at the head of the chain carries everything.
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, nullptr, {}};
  // The feature structures are locals whose addresses go into the chain, so they have to stay in
  // scope until vkCreateDevice returns. Each remains zeroed and unlinked unless the plan asks for
  // it.
  VkPhysicalDeviceVulkan13Features f13{};
  f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  VkPhysicalDeviceVulkan12Features f12{};
  f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  VkPhysicalDeviceShaderDemoteToHelperInvocationFeaturesEXT demote{};
  demote.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES_EXT;
  VkPhysicalDeviceDynamicRenderingFeaturesKHR dyn{};
  dyn.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES_KHR;
  VkPhysicalDeviceSynchronization2FeaturesKHR sync2{};
  sync2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES_KHR;
  VkPhysicalDeviceDepthClipControlFeaturesEXT dcc{};
  dcc.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT;
  // Puts a structure at the front of the chain. Linking the same one twice would make the chain
  // point back at itself.
  auto link = [&](auto& s) {
    s.pNext = features.pNext;
    features.pNext = &s;
  };
  // Up to three features share the 1.3 structure; the flag gathers them so that it is linked once.
  bool use13 = false;
  if (plan.demote == Via::core) f13.shaderDemoteToHelperInvocation = VK_TRUE, use13 = true;
  if (plan.synchronization2 == Via::core) f13.synchronization2 = VK_TRUE, use13 = true;
  if (plan.dynamic_rendering == Via::core) f13.dynamicRendering = VK_TRUE, use13 = true;
  if (use13) link(f13);
  if (plan.mirror_clamp == Via::core) {
    f12.samplerMirrorClampToEdge = VK_TRUE;
    link(f12);
  }
  if (plan.demote == Via::ext) demote.shaderDemoteToHelperInvocation = VK_TRUE, link(demote);
  if (plan.dynamic_rendering == Via::ext) dyn.dynamicRendering = VK_TRUE, link(dyn);
  if (plan.synchronization2 == Via::ext) sync2.synchronization2 = VK_TRUE, link(sync2);
  if (plan.depth_clip_control) dcc.depthClipControl = VK_TRUE, link(dcc);

  // Features are copied one by one, so a core feature not listed here stays off even where the
  // driver has it. Code that comes to depend on another one needs a line here.
  VkPhysicalDeviceFeatures& en = features.features;
  en.robustBufferAccess = core.robustBufferAccess;
  en.independentBlend = core.independentBlend;
  en.geometryShader = core.geometryShader;
  en.dualSrcBlend = core.dualSrcBlend;
  en.logicOp = core.logicOp;
  en.depthClamp = core.depthClamp;
  en.depthBiasClamp = core.depthBiasClamp;
  en.fillModeNonSolid = core.fillModeNonSolid;
  en.largePoints = core.largePoints;
  en.samplerAnisotropy = core.samplerAnisotropy;
  en.textureCompressionBC = core.textureCompressionBC;

  float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = p.queue_family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  std::vector<char const*> dev_exts;
  // The pointers lead into plan.extensions, which must stay unchanged until the device is created.
  for (auto const& e : plan.extensions) dev_exts.push_back(e.c_str());
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  // The core features travel inside the chain, so pEnabledFeatures stays null; Vulkan does not
  // allow both.
  dci.pNext = &features;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = static_cast<std::uint32_t>(dev_exts.size());
  dci.ppEnabledExtensionNames = dev_exts.empty() ? nullptr : dev_exts.data();
  if (vkCreateDevice(p.physical_device, &dci, nullptr, &p.device) != VK_SUCCESS) {
    p.device = VK_NULL_HANDLE;
    err = "vkCreateDevice failed";
    return false;
  }
  return true;
}

// Set-up step 14: the queue, the context the renderer shares, the command
// pool with a command buffer, a semaphore and a fence per frame slot.
void create_frame_objects(Presenter::Impl& p, DevicePlan const& plan, DeviceOffer const& offer) {
  vkGetDeviceQueue(p.device, p.queue_family, 0, &p.queue);
  p.vk.instance = p.instance;
  p.vk.physical_device = p.physical_device;
  p.vk.device = p.device;
  p.vk.queue = p.queue;
  p.vk.queue_family = p.queue_family;
  // Vulkan requires calls on one queue to be serialised. The renderer submits to the same queue,
  // so it needs this very mutex, and the pointer holds only as long as the presenter lives.
  p.vk.queue_mutex = &p.mutex;
  p.vk.depth_clip_control = plan.depth_clip_control;
  p.vk.depth_range_unrestricted = plan.depth_range_unrestricted;
  p.vk.depth_bias_clamp = offer.core.depthBiasClamp == VK_TRUE;
  p.vk.sampler_mirror_clamp_to_edge = plan.mirror_clamp != Via::none;
  p.vk.api_version = offer.props.apiVersion;

  VkCommandPoolCreateInfo cpi{};
  cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets begin_frame reset one slot's command buffer while the other slot's is still running.
  cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cpi.queueFamilyIndex = p.queue_family;
  vkCreateCommandPool(p.device, &cpi, nullptr, &p.command_pool);
  VkCommandBufferAllocateInfo cai{};
  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = p.command_pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 2;
  vkAllocateCommandBuffers(p.device, &cai, p.commands);
  for (int i = 0; i < 2; ++i) {
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    vkCreateSemaphore(p.device, &si, nullptr, &p.image_ready[i]);
    // The fences start signalled because present waits on them before anything has been submitted;
    // otherwise the first frame would wait for ever.
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
    vkCreateFence(p.device, &fi, nullptr, &p.in_flight[i]);
  }
}

}  // namespace

// Runs the set-up steps in order and stops at the first failure, leaving its text in error. What
// was built up to then stays in Impl for the destructor. Headless skips window, surface and
// swapchain, and present then returns at once for want of a surface.
bool Presenter::init(std::string const& title, int width, int height, bool headless) {
  Impl& p = *impl;
  std::string err;
  auto fail = [&] {
    error = std::move(err);
    return false;
  };
  std::vector<char const*> instance_exts;
  if (!headless && !open_window(p, title, width, height, instance_exts, err)) return fail();
  if (!create_instance(p, instance_exts, err)) return fail();
  if (!headless && !create_surface(p, err)) return fail();
  if (!choose_device(p, headless, err)) return fail();
  DeviceOffer const offer = read_device_offer(p, headless);
  // Steps 6 to 10 decided from what the device offers.
  DevicePlan const plan = plan_device(offer.query);
  if (!plan.error.empty()) {
    err = plan.error;
    return fail();
  }
  if (!create_device(p, plan, offer.core, err)) return fail();
  // Barriers, rendering scopes and submits go through vkc, so it has to know the device and the
  // planned routes before the first frame is recorded.
  vkc::init(p.device, plan.modern, plan.dynamic_rendering != Via::none, plan.synchronization2 != Via::none,
            offer.core.geometryShader == VK_TRUE);
  if (!plan.modern) std::fprintf(stderr, "%s", plan.device_line.c_str());
  create_frame_objects(p, plan, offer);
  // A window that starts without an area is no failure: the call returns true and ensure_swapchain
  // tries again at each present.
  if (!headless && !p.create_swapchain(err)) return fail();
  return true;
}

// With no source, the zero size is refused inside present without effect and the colour fills the
// whole image.
void Presenter::present_clear(float r, float g, float b) { present(nullptr, VK_NULL_HANDLE, 0, 0, r, g, b); }

// pixels must hold w * h * 4 bytes in tightly packed rows. They are copied during the call, so the
// caller may reuse the memory afterwards.
void Presenter::present_image(std::uint8_t const* pixels, std::uint32_t w, std::uint32_t h) {
  present(pixels, VK_NULL_HANDLE, w, h, 0, 0, 0);
}

// The image must already be in the transfer-source layout, with w by h of it filled from the top
// left corner. It has to stay alive until the GPU has finished the frame, which is later than the
// return of this call.
void Presenter::present_vk_image(VkImage image, std::uint32_t w, std::uint32_t h) {
  present(nullptr, image, w, h, 0, 0, 0);
}

namespace {

// One frame being recorded: the slot, the acquired image, and the image's
// layout with the last stage and access that wrote it.
struct Frame {
  // slot, 0 or 1, selects the command buffer, fence and acquire semaphore; index selects the
  // swapchain image with its view and render_done. The two advance independently.
  std::uint32_t slot = 0;
  std::uint32_t index = 0;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkImage target = VK_NULL_HANDLE;
  VkExtent2D ext{};
  // The starting values describe the image as clear_target and blit_source leave it. A step that
  // changes the layout must update all three, because the next barrier takes them as its source
  // side.
  VkImageLayout layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  VkPipelineStageFlags2 last_stage = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
  VkAccessFlags2 last_access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
};

// A screenshot taken with the frame: where it goes and the buffer it is
// read back into.
struct Capture {
  std::string path;
  // Null means there is nothing to write, even if path is set.
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};

// Present step 3: a dirty or missing swapchain made anew; false when there
// still is none (a minimised window).
bool ensure_swapchain(Presenter::Impl& p) {
  if (p.swapchain_dirty || !p.swapchain) {
    // The other slot's frame may still be using the old images.
    vkDeviceWaitIdle(p.device);
    p.destroy_swapchain();
    // The error text is dropped on purpose: a failure shows as a null handle, skips this frame and
    // is tried again at the next present.
    std::string dropped;
    p.create_swapchain(dropped);
    p.swapchain_dirty = false;
    if (!p.swapchain) return false;
  }
  return true;
}

// Present steps 5 and 6: the next image acquired and recording begun.
bool begin_frame(Presenter::Impl& p, std::uint32_t s, Frame& f) {
  std::uint32_t index = 0;
  // Waits without a time limit for an image. A suboptimal result still delivers one, so the frame
  // goes ahead.
  VkResult acq = vkAcquireNextImageKHR(p.device, p.swapchain, UINT64_MAX, p.image_ready[s], VK_NULL_HANDLE, &index);
  if ((acq != VK_SUCCESS && acq != VK_SUBOPTIMAL_KHR) || index >= p.images.size()) {
    // Out of date, surface or device lost: nothing was acquired, so nothing
    // may be recorded against an image; try a new swapchain next time.
    p.swapchain_dirty = true;
    return false;
  }
  f.slot = s;
  f.index = index;
  f.cmd = p.commands[s];
  // The fence is reset only now that an image is in hand. Reset any earlier, a failed acquire
  // would leave it unsignalled with no submit to follow, and the next wait on this slot would
  // never end.
  vkResetFences(p.device, 1, &p.in_flight[s]);
  vkResetCommandBuffer(f.cmd, 0);
  VkCommandBufferBeginInfo cbi{};
  cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  cbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(f.cmd, &cbi);
  f.target = p.images[index];
  f.ext = p.extent;
  return true;
}

// Present step 7: the whole image cleared to the colour.
void clear_target(Frame const& f, float r, float g, float b) {
  // Naming UNDEFINED discards the old contents, which works equally for a new image and one
  // presented before. The clear also supplies the borders around a picture that does not fill the
  // window.
  image_barrier(f.cmd, f.target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT);
  VkClearColorValue clear{};
  clear.float32[0] = r;
  clear.float32[1] = g;
  clear.float32[2] = b;
  clear.float32[3] = 1.0f;
  VkImageSubresourceRange range = colour_range();
  vkCmdClearColorImage(f.cmd, f.target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
}

// Present step 8: the renderer's image, made visible to the blit.
VkImage take_renderer_image(Frame const& f, VkImage image) {
  // The layout is the same on both sides, so this only makes earlier writes visible. The source
  // covers all stages because the renderer's work comes from a submission made elsewhere.
  image_barrier(f.cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT);
  return image;
}

// Present step 9: CPU pixels copied into the source image.
VkImage upload_pixels(Presenter::Impl& p, Frame const& f, std::uint8_t const* pixels, std::uint32_t w,
                      std::uint32_t h) {
  // The CPU may overwrite the shared buffer here because present has waited for both slots'
  // fences. ensure_source has sized it for exactly this w and h.
  std::memcpy(p.source_mapped, pixels, static_cast<std::size_t>(w) * h * 4u);
  image_barrier(f.cmd, p.source_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {w, h, 1};
  vkCmdCopyBufferToImage(f.cmd, p.source_buffer, p.source_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  // The copy has to finish, and the layout change, before the blit may read the image.
  image_barrier(f.cmd, p.source_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT);
  return p.source_image;
}

// Present step 10: the source fitted into the image, centred.
void blit_source(Presenter::Impl& p, Frame const& f, VkImage source, std::uint32_t w, std::uint32_t h) {
  // The blit writes over part of the clear: both are transfer writes of
  // the same image and need an ordering between them.
  image_barrier(f.cmd, f.target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT);
  // Stamped only on frames that have a source, so clear-only frames let showing_image run out.
  p.last_image_ms.exchange(now_ms());
  FitRect fr = fit_rect(w, h, f.ext.width, f.ext.height);
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.dstOffsets[0] = {fr.x0, fr.y0, 0};
  blit.dstOffsets[1] = {fr.x1, fr.y1, 1};
  // A fitted rectangle without any area is not blitted, and the frame shows the clear colour.
  if (fr.x1 > fr.x0 && fr.y1 > fr.y0)
    vkCmdBlitImage(f.cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, f.target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   1, &blit, p.sharp_scaling.load() ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
}

// Present step 11: the overlay drawn over the image.
void draw_overlay(Presenter::Impl& p, Frame& f) {
  // The last write was the clear or the blit, both transfers, so that is what the overlay has to
  // wait for. Reading is included because blending reads what is already in the image.
  image_barrier(f.cmd, f.target, f.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  // The frame state is updated before rendering is attempted: the barrier is already recorded, so
  // the layout has changed even if the scope cannot begin.
  f.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  f.last_stage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
  f.last_access = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderingAttachmentInfo att{};
  att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  att.imageView = p.views[f.index];
  att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // Loading keeps the picture; clearing here would leave the overlay on an empty background.
  att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  ri.renderArea = {{0, 0}, f.ext};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &att;
  VkFormat fmt = p.surface_format;
  // A scope the layer could not begin is skipped: the frame goes out
  // without the overlay.
  if (vkc::cmd_begin_rendering(f.cmd, ri, &fmt, VK_FORMAT_UNDEFINED)) {
    // This runs while present holds the mutex, so calls such as capture or set_overlay from other
    // threads wait until the overlay returns.
    p.overlay(f.cmd, f.ext);
    vkc::cmd_end_rendering(f.cmd);
  }
}

// Present step 12: a screenshot asked for is copied into a host-visible
// buffer with the frame.
Capture record_capture(Presenter::Impl& p, Frame& f) {
  Capture cap;
  // The swap empties capture_path, so one request gives at most one screenshot, also when it is
  // dropped further down.
  cap.path.swap(p.capture_path);
  // A swapchain without transfer-source usage cannot be read back: the
  // screenshot is dropped.
  if (cap.path.empty() || !p.swapchain_transfer_src) return cap;
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = static_cast<VkDeviceSize>(f.ext.width) * f.ext.height * 4u;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(p.device, &bi, nullptr, &cap.buffer) != VK_SUCCESS) cap.buffer = VK_NULL_HANDLE;
  if (cap.buffer) {
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(p.device, cap.buffer, &req);
    std::uint32_t type =
        p.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, type};
    // A failed allocation gives up the screenshot only; the null buffer skips the copy and the
    // frame goes on.
    if (type == UINT32_MAX || vkAllocateMemory(p.device, &ai, nullptr, &cap.memory) != VK_SUCCESS ||
        vkBindBufferMemory(p.device, cap.buffer, cap.memory, 0) != VK_SUCCESS) {
      if (cap.memory) vkFreeMemory(p.device, cap.memory, nullptr);
      vkDestroyBuffer(p.device, cap.buffer, nullptr);
      cap.buffer = VK_NULL_HANDLE;
      cap.memory = VK_NULL_HANDLE;
    }
  }
  if (cap.buffer) {
    // The last writer was the overlay if there is one and a transfer if not, so both kinds of
    // write are named.
    image_barrier(f.cmd, f.target, f.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                  VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    f.layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    f.last_stage = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    // The copy only reads the image, so the next barrier has no writes to flush and needs just the
    // ordering.
    f.last_access = 0;
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {f.ext.width, f.ext.height, 1};
    vkCmdCopyImageToBuffer(f.cmd, f.target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, cap.buffer, 1, &copy);
  }
  return cap;
}

// Present steps 13 and 14: the image made ready for presenting and the
// commands submitted. False when the submission failed (nothing to present).
bool submit_frame(Presenter::Impl& p, Frame const& f, Capture const& cap) {
  // The source side comes from the frame state, so it fits with or without overlay and screenshot.
  // No destination access is needed, because the semaphore makes the image visible to the
  // presentation engine.
  image_barrier(f.cmd, f.target, f.layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, f.last_stage, f.last_access,
                VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, 0);
  vkEndCommandBuffer(f.cmd);

  std::uint32_t const s = f.slot;
  // Work on the image holds at these stages until it has really been handed over; commands in
  // earlier stages may already run.
  VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.waitSemaphoreCount = 1;
  si.pWaitSemaphores = &p.image_ready[s];
  si.pWaitDstStageMask = &wait_stage;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &f.cmd;
  si.signalSemaphoreCount = 1;
  si.pSignalSemaphores = &p.render_done[f.index];
  // Kept to compare with the slot's fence after a failed submit: a different handle shows that the
  // fence was replaced during the call.
  VkFence const fence_before = p.in_flight[s];
  if (vkc::queue_submit(p.device, p.queue, si, p.in_flight[s]) == VK_SUCCESS) return true;
  // Nothing will signal render_done: the acquired image cannot be
  // presented. The fence was left signalled; a new swapchain next time
  // takes the image back.
  p.swapchain_dirty = true;
  if (p.in_flight[s] != fence_before) {
    // Not even an empty batch took the acquire semaphore, which stays
    // signalled: the slot gets a new one.
    vkDeviceWaitIdle(p.device);
    // The old semaphore is still signalled, and Vulkan forbids acquiring with such a one, so a
    // fresh one takes its place. The idle wait above ensures that nothing uses it any more.
    vkDestroySemaphore(p.device, p.image_ready[s], nullptr);
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    if (vkCreateSemaphore(p.device, &sci, nullptr, &p.image_ready[s]) != VK_SUCCESS) p.image_ready[s] = VK_NULL_HANDLE;
  }
  // present returns early after this failure and never reaches write_capture, so the readback
  // buffer is freed here.
  if (cap.buffer) {
    vkDestroyBuffer(p.device, cap.buffer, nullptr);
    vkFreeMemory(p.device, cap.memory, nullptr);
  }
  return false;
}

// Present steps 15 and 16: the image presented and the slot turned over.
void present_frame(Presenter::Impl& p, Frame& f) {
  VkPresentInfoKHR pi{};
  pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  pi.waitSemaphoreCount = 1;
  // Presentation waits until the commands for this very image are done.
  pi.pWaitSemaphores = &p.render_done[f.index];
  pi.swapchainCount = 1;
  pi.pSwapchains = &p.swapchain;
  pi.pImageIndices = &f.index;
  VkResult pr = vkQueuePresentKHR(p.queue, &pi);
  // The image has been queued or refused by now, so the rebuild is left to the next present.
  if (pr == VK_SUBOPTIMAL_KHR || pr == VK_ERROR_OUT_OF_DATE_KHR) p.swapchain_dirty = true;

  // The slot changes only here. A frame that ended early uses the same slot again, whose fence is
  // still signalled.
  p.frame_slot = 1 - f.slot;
  p.frames_presented.fetch_add(1);
}

}  // namespace

// Takes at most one source; if both are given, image wins over pixels. The mutex is held
// throughout, including the waits for the GPU, so other users of the queue pause for that long. An
// unusable size drops the source but still presents the clear colour.
void Presenter::present(std::uint8_t const* pixels, VkImage image, std::uint32_t w, std::uint32_t h, float r,
                        float g, float b) {
  Impl& p = *impl;
  std::lock_guard lock(p.mutex);
  if (!p.device || !p.surface) return;

  // Sizes come from the guest: refuse what the device cannot hold.
  bool const size_ok = w != 0 && h != 0 && w <= p.max_image_dimension && h <= p.max_image_dimension;
  if (!size_ok) {
    pixels = nullptr;
    image = VK_NULL_HANDLE;
  }

  // CPU pixels share one source image between the slots: both must be done.
  std::uint32_t const s = p.frame_slot;
  if (pixels)
    vkWaitForFences(p.device, 2, p.in_flight, VK_TRUE, UINT64_MAX);
  else
    vkWaitForFences(p.device, 1, &p.in_flight[s], VK_TRUE, UINT64_MAX);
  if (!ensure_swapchain(p)) return;
  // Without a source image the frame falls back to the clear colour.
  if (pixels && !p.ensure_source(w, h)) pixels = nullptr;

  Frame f;
  if (!begin_frame(p, s, f)) return;
  clear_target(f, r, g, b);
  VkImage const source = image ? take_renderer_image(f, image) : pixels ? upload_pixels(p, f, pixels, w, h) : VK_NULL_HANDLE;
  if (source) blit_source(p, f, source, w, h);
  if (p.overlay) draw_overlay(p, f);
  Capture const cap = record_capture(p, f);
  if (!submit_frame(p, f, cap)) return;
  present_frame(p, f);

  // Step 17: the screenshot written once the frame is done.
  if (cap.buffer) {
    // Waits on s, the slot just submitted; p.frame_slot already names the other one. The fence
    // stays signalled, so the slot's next turn passes its wait at once.
    vkWaitForFences(p.device, 1, &p.in_flight[s], VK_TRUE, UINT64_MAX);
    p.write_capture(cap.path, cap.buffer, cap.memory);
  }
}

// The lock waits out a frame in progress, so after the return the old callable is not called again
// and whatever it used may be freed. An empty overlay switches the drawing off.
void Presenter::set_overlay(Overlay overlay) {
  std::lock_guard lock(impl->mutex);
  impl->overlay = std::move(overlay);  // the old callable dies under the lock
}

// Only notes the request; the next frame that gets as far as record_capture takes it. A second
// call before then replaces the first path, and an empty path cancels it.
void Presenter::capture(std::string const& path) {
  std::lock_guard lock(impl->mutex);
  impl->capture_path = path;
}

// Reads an atomic, so it does not wait for a frame in progress. With an image stamped at 1000 and
// ms = 500, it is true at 1499 and false at 1500.
bool Presenter::showing_image(int ms) const { return now_ms() - impl->last_image_ms.load() < ms; }

// Nothing is rebuilt here; the next present does it on its own thread. This is also how a changed
// ZORV_VSYNC gets picked up.
void Presenter::refresh_swapchain() {
  std::lock_guard lock(impl->mutex);
  impl->swapchain_dirty = true;
}

// Returns false when the user wants to quit, leaving later events in the queue. Headless it
// returns true, so a caller's loop keeps running. SDL expects events to be pumped on the thread
// that set up the video.
bool Presenter::pump_events() {
  Impl& p = *impl;
  if (!p.window) return true;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    // The hook sees each event first, including key presses handled below and the quit event.
    if (event_hook) event_hook(&e);
    // Repeats are ignored, or holding F11 would flip the window back and forth.
    if (e.type == SDL_EVENT_KEY_DOWN && !e.key.repeat) {
      if (e.key.key == SDLK_F3) cycle_gamepad_view();
      if (e.key.key == SDLK_F11) toggle_fullscreen();
    }
    if (e.type == SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED) {
      // present may be running on another thread, so the flag is set under the mutex. The lock
      // ends with this branch and is not held while the hook or the next event runs.
      std::lock_guard lock(p.mutex);
      p.swapchain_dirty = true;
    }
    if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) return false;
  }
  return true;
}

// Mode 0 is windowed. Mode 2 passes the desktop's display mode for exclusive fullscreen; other
// modes, and mode 2 on Wayland, pass null, which SDL takes as a borderless window over the
// desktop.
void Presenter::Impl::set_display_mode(int mode) {
  if (!window) return;
  mode = normalise_display_mode(mode);
  display_mode = mode;
  if (mode != 0) {
    // Remembers the last fullscreen mode and is left alone on going windowed, so toggle_fullscreen
    // can return to the same kind.
    fullscreen_mode = mode;
    char const* driver = SDL_GetCurrentVideoDriver();
    bool const wayland = driver && std::strcmp(driver, "wayland") == 0;
    SDL_DisplayMode const* dm = nullptr;
    if (mode == 2 && !wayland) dm = SDL_GetDesktopDisplayMode(SDL_GetDisplayForWindow(window));
    // Set before entering fullscreen, so the window goes straight into the wanted mode.
    SDL_SetWindowFullscreenMode(window, dm);
  }
  SDL_SetWindowFullscreen(window, mode != 0);
}

void Presenter::set_display_mode(int mode) { impl->set_display_mode(mode); }

void Presenter::toggle_fullscreen() {
  impl->set_display_mode(toggled_display_mode(impl->display_mode, impl->fullscreen_mode));
}

// The next blit_source reads the flag and picks nearest or linear filtering; no lock or swapchain
// rebuild is needed.
void Presenter::set_sharp_scaling(bool on) { impl->sharp_scaling.exchange(on); }

// Ignored in fullscreen and for sizes of zero or less. The size is in window units, not pixels.
// The window is centred again on the display it is on, and the swapchain follows when pump_events
// sees the pixel size change.
void Presenter::set_window_size(int w, int h) {
  Impl& p = *impl;
  if (!p.window || (SDL_GetWindowFlags(p.window) & SDL_WINDOW_FULLSCREEN) || w <= 0 || h <= 0) return;
  SDL_SetWindowSize(p.window, w, h);
  SDL_DisplayID d = SDL_GetDisplayForWindow(p.window);
  SDL_SetWindowPosition(p.window, static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(d)),
                        static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(d)));
}

// The reference points into the presenter and must not outlive it. The handles are filled in near
// the end of init, so they are of use only after it has succeeded.
VulkanContext const& Presenter::vk() const { return impl->vk; }
// An SDL window behind a plain pointer, null when headless. The presenter keeps ownership.
void* Presenter::window_handle() const { return impl->window; }
std::string const& Presenter::device_name() const { return impl->device_name; }

double Presenter::refresh_rate() const {
  if (!impl->window) return 60.0;
  SDL_DisplayMode const* dm = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(impl->window));
  // SDL gives 0 for an unknown rate, so 60 is used instead. A fractional rate such as 59.94 passes
  // through unrounded.
  if (dm && dm->refresh_rate > 1.0f) return dm->refresh_rate;
  return 60.0;
}

// Can change whenever the swapchain is rebuilt, so a pipeline made for this format has to be
// checked against it again.
VkFormat Presenter::surface_format() const { return impl->surface_format; }
// Counts frames handed to vkQueuePresentKHR, whatever it returned; frames dropped before that do
// not count.
std::uint64_t Presenter::frames_presented() const { return impl->frames_presented.load(); }

}  // namespace zorv::gfx
