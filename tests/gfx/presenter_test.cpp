// The presenter on lavapipe: headless device set-up, and (under Xvfb) the
// window, every kind of present, the overlay scope, screenshots and events.
// PresenterChecked reruns the window and headless suites in child processes
// with the validation layer on, in the modern mode and with ZORV_VK_LEGACY.
#include "gfx/vk/presenter.h"

#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gfx/gamepad_view.h"
#include "gfx/renderer.h"
#include "gfx/vk/presenter_impl.h"
#include "gfx/vk/vk_compat.h"
#include "tests/gfx/vk_validation.h"
#include "tests/support/hostile_files.h"

// Drives one presenter at a time through real presents and judges the result from outside: from
// the screenshot's bytes, the text it prints, the frame counter and a few fields of its
// implementation. The window fixture brings up a fresh presenter for each test, and its capture
// helpers arm a screenshot, run a present, check the printed line and load the file into a Bmp for
// pixel checks. Some tests swap process-wide state such as the Vulkan function table or an
// environment variable, and must put it back for the tests that follow. The last part starts this
// same program again with a changed environment and searches the child's output for validation
// messages.
extern char** environ;

using zorv::gfx::Presenter;

namespace {

// The process id in the name, as in zorv_pres_1234_shot.bmp, keeps a child rerun and its parent
// from touching each other's files.
std::string temp_path(char const* name) {
  return (std::filesystem::temp_directory_path() / (std::string("zorv_pres_") + std::to_string(getpid()) + "_" + name))
      .string();
}

// A file that cannot be opened yields an empty vector, not an error, so callers notice a missing
// file by its size or content.
std::vector<std::uint8_t> read_file(std::string const& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The members stand in the byte order of a 32-bit BMP pixel, so the four bytes at a pixel's offset
// fill them directly and {0, 0, 255, 255} is red.
struct Bgra {
  std::uint8_t b, g, r, a;
  bool operator==(Bgra const&) const = default;
};
// Lets a failed comparison print the colour; the casts to int are needed because a std::uint8_t
// would be streamed as a character.
std::ostream& operator<<(std::ostream& o, Bgra const& p) {
  return o << "BGRA(" << int(p.b) << "," << int(p.g) << "," << int(p.r) << "," << int(p.a) << ")";
}

// A screenshot checked byte by byte against the 32-bit bottom-up BMP layout.
struct Bmp {
  // The whole file, header included, so offsets into it are file offsets.
  std::vector<std::uint8_t> bytes;
  std::uint32_t w = 0, h = 0;
  // Reads a little-endian value without a bounds check, so the size must have been verified first.
  // The top byte is widened to unsigned before the shift because a byte of 128 or more moved up by
  // 24 does not fit a signed int.
  std::uint32_t u32(std::size_t at) const {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t(bytes[at + 3]) << 24;
  }
  // x, y from the top-left of the picture.
  Bgra at(std::uint32_t x, std::uint32_t y) const {
    // Rows are stored bottom first behind 54 header bytes. In a 1280x720 shot the top-left pixel
    // is in row 719, at 54 + 719 * 1280 * 4 = 3681334, and the bottom-left pixel is at 54.
    std::size_t o = 54 + (static_cast<std::size_t>(h - 1 - y) * w + x) * 4;
    return {bytes[o], bytes[o + 1], bytes[o + 2], bytes[o + 3]};
  }
};

::testing::AssertionResult load_bmp(std::string const& path, std::uint32_t w, std::uint32_t h, Bmp& out) {
  out.bytes = read_file(path);
  out.w = w;
  out.h = h;
  // A 14-byte file header and a 40-byte info header, then the pixels; four bytes per pixel need no
  // row padding. A 1280x720 shot is therefore 3686454 bytes.
  std::size_t const want = 54 + std::size_t(w) * h * 4;
  // This comes before any indexing, so an absent or truncated file fails here instead of being
  // read past its end.
  if (out.bytes.size() != want)
    return ::testing::AssertionFailure() << path << ": " << out.bytes.size() << " bytes, want " << want;
  if (out.bytes[0] != 'B' || out.bytes[1] != 'M') return ::testing::AssertionFailure() << "no BM signature";
  // In order: file size, reserved field, pixel offset, info header size, width, height, one plane,
  // 32 bits per pixel. The height must be positive, since that is what marks the rows as
  // bottom-up, the order Bmp::at relies on.
  if (out.u32(2) != want || out.u32(6) != 0 || out.u32(10) != 54 || out.u32(14) != 40 || out.u32(18) != w ||
      out.u32(22) != h || out.bytes[26] != 1 || out.bytes[27] != 0 || out.bytes[28] != 32 || out.bytes[29] != 0)
    return ::testing::AssertionFailure() << "header fields differ";
  // The rest of the info header: compression, image size, resolution and palette counts. Zero
  // compression means plain pixels, which the size check above presumes.
  for (int i = 30; i < 54; ++i)
    if (out.bytes[i] != 0) return ::testing::AssertionFailure() << "header byte " << i << " not zero";
  return ::testing::AssertionSuccess();
}

// Written blue first, as Bgra is. Alpha is 255 in all of them, so a comparison with one of these
// also checks the alpha byte in the file.
Bgra const kBlack{0, 0, 0, 255}, kRed{0, 0, 255, 255}, kGreen{0, 255, 0, 255}, kBlue{255, 0, 0, 255},
    kWhite{255, 255, 255, 255}, kMagenta{255, 0, 255, 255}, kYellow{0, 255, 255, 255}, kCyan{255, 255, 0, 255};

class PresenterWindow : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the bodies may take an
  // initialised presenter for granted.
  void SetUp() override {
    char const* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "no DISPLAY: window tests run under xvfb-run";
    // Xvfb resets itself when its last client leaves; a connection made
    // during the reset fails, so the display connection alone is retried.
    // A failed SDL_Init leaves nothing behind, so init may simply run again.
    for (int attempt = 0;; ++attempt) {
      // Only an error that begins with "SDL_Init: " is retried, with 100 ms between tries and 30
      // retries at most, about three seconds of waiting. Any other error fails the test at once.
      if (p.init("Zib-Zib", 1280, 720, false)) break;
      ASSERT_TRUE(p.error.rfind("SDL_Init: ", 0) == 0 && attempt < 30) << p.error;
      SDL_Delay(100);
    }
  }
  // Presents through fn with a capture armed and loads the screenshot.
  void capture(std::function<void()> fn, Bmp& bmp, std::uint32_t w = 1280, std::uint32_t h = 720) {
    std::string path = temp_path("shot.bmp");
    // A shot left by an earlier call is removed, so the file loaded afterwards can only come from
    // this present.
    std::remove(path.c_str());
    capture_to(path, fn, bmp, w, h);
  }
  // Unlike capture, this leaves whatever already exists at the path in place, which the test with
  // a link at the screenshot's name depends on.
  void capture_to(std::string const& path, std::function<void()> fn, Bmp& bmp, std::uint32_t w = 1280,
                  std::uint32_t h = 720) {
    // The capture is armed before fn runs and is taken by the present inside fn. Both the printed
    // line and the file are checked as soon as fn returns, so the screenshot has to be finished
    // within that present.
    p.capture(path);
    testing::internal::CaptureStdout();
    fn();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("capture: " + path + " (" + std::to_string(w) + "x" + std::to_string(h) + ")\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(load_bmp(path, w, h, bmp));
    std::remove(path.c_str());
  }
  Presenter p;
};

}  // namespace

TEST(PresenterHeadless, InitGivesDeviceWithoutWindow) {
  Presenter p;
  ASSERT_TRUE(p.init("Zib-Zib", 1280, 720, true)) << p.error;
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.window_handle(), nullptr);
  auto const& vk = p.vk();
  EXPECT_NE(vk.instance, VK_NULL_HANDLE);
  EXPECT_NE(vk.physical_device, VK_NULL_HANDLE);
  EXPECT_NE(vk.device, VK_NULL_HANDLE);
  EXPECT_NE(vk.queue, VK_NULL_HANDLE);
  EXPECT_NE(vk.queue_mutex, nullptr);
  // Vulkan packs the major version from bit 22, the minor from bit 12 and the patch in the low 12
  // bits. 0x400FFF is the highest value of 1.0, so the check demands at least 1.1.
  EXPECT_GT(vk.api_version, 0x400FFFu);
  EXPECT_FALSE(p.device_name().empty());
  // lavapipe offers these; the texture cache and the draw path rely on them.
  EXPECT_TRUE(vk.sampler_mirror_clamp_to_edge);
  EXPECT_TRUE(vk.depth_clip_control);
  EXPECT_TRUE(vk.depth_range_unrestricted);
  // Without a window every present returns at once and nothing is counted.
  EXPECT_TRUE(p.pump_events());
  p.present_clear(0, 0, 0);
  std::vector<std::uint8_t> px(4 * 4 * 4, 0xFF);
  p.present_image(px.data(), 4, 4);
  EXPECT_EQ(p.frames_presented(), 0u);
  EXPECT_FALSE(p.showing_image(250));
  // With no window there is no display to ask, and 60 is the expected answer.
  EXPECT_EQ(p.refresh_rate(), 60.0);
  // The queue is usable by borrowers under the queue lock.
  std::lock_guard lock(*vk.queue_mutex);
  // Vulkan requires that a queue is not used by two threads at once, and waiting for idle counts
  // as use, hence the lock above.
  EXPECT_EQ(vkQueueWaitIdle(vk.queue), VK_SUCCESS);
}

TEST(PresenterHeadless, LegacySwitchUsesRenderPasses) {
  char const* before = std::getenv("ZORV_VK_LEGACY");
  // The value is copied because setenv may invalidate the pointer getenv returned; later that
  // pointer is only compared with null.
  std::string saved = before ? before : "";
  setenv("ZORV_VK_LEGACY", "0", 1);  // any value counts
  {
    // The presenter lives in an inner scope, so it is gone before the environment variable is
    // restored.
    Presenter p;
    testing::internal::CaptureStderr();
    bool ok = p.init("Zib-Zib", 1280, 720, true);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << p.error;
    EXPECT_NE(err.find(" device (ZORV_VK_LEGACY): render passes, classic barriers\n"), std::string::npos) << err;
    EXPECT_FALSE(zorv::gfx::vkc::dynamic_rendering());
  }
  if (before)
    setenv("ZORV_VK_LEGACY", saved.c_str(), 1);
  else
    unsetenv("ZORV_VK_LEGACY");
}

TEST_F(PresenterWindow, OpensAndClears) {
  auto* window = static_cast<SDL_Window*>(p.window_handle());
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(SDL_GetWindowTitle(window), "Zib-Zib");
  EXPECT_FALSE(p.showing_image(250));
  Bmp bmp;
  capture([&] { p.present_clear(1.0f, 0.0f, 1.0f); }, bmp);
  EXPECT_EQ(p.frames_presented(), 1u);
  // Steps of 7 and 13 give 103 rows of 99 samples across the window, and the first wrong pixel
  // ends the test.
  for (std::uint32_t y = 0; y < 720; y += 7)
    for (std::uint32_t x = 0; x < 1280; x += 13) ASSERT_EQ(bmp.at(x, y), kMagenta) << x << "," << y;
  EXPECT_FALSE(p.showing_image(250));  // a clear shows no image
  // A CPU image of zero size behaves like a clear.
  std::uint8_t px[4] = {255, 255, 255, 255};
  p.present_image(px, 0, 1);
  // The buffer holds one pixel while the width claims 1048576, so the refusal must come before the
  // pixels are read.
  p.present_image(px, 1u << 20, 1);  // beyond the device's image limit: refused
  // The clear, the empty image and the refused image each count as a presented frame.
  EXPECT_EQ(p.frames_presented(), 3u);
  EXPECT_FALSE(p.showing_image(250));
}

// The scale is the smaller of 1280/640 = 2 and 720/480 = 1.5, giving a 960x720 picture with bars
// of (1280 - 960) / 2 = 160 pixels on either side.
TEST_F(PresenterWindow, CpuImageFittedWithAspectKept) {
  // 640x480 quadrants: red, green / blue, white. Fitted into 1280x720 at
  // (160, 0)-(1120, 720).
  std::uint32_t const w = 640, h = 480;
  std::vector<std::uint8_t> px(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* q = &px[(y * w + x) * 4];
      bool right = x >= w / 2, bottom = y >= h / 2;
      // The source bytes are red, green, blue, alpha, while the screenshot holds blue first. The
      // lower right quadrant sets all three colours and so comes out white.
      q[0] = (!bottom && !right) || (bottom && right) ? 255 : 0;
      q[1] = (!bottom && right) || (bottom && right) ? 255 : 0;
      q[2] = bottom ? 255 : 0;
      q[3] = 255;
    }
  // Sharp scaling keeps the seams exact, so pixels right beside an edge can be compared. The
  // vertical seam at source column 320 lands on 160 + 320 * 1.5 = 640, and the horizontal one at
  // row 240 lands on 360.
  p.set_sharp_scaling(true);
  Bmp bmp;
  capture([&] { p.present_image(px.data(), w, h); }, bmp);
  EXPECT_TRUE(p.showing_image(60000));  // loose bound: the capture write may be slow on a loaded machine
  EXPECT_EQ(bmp.at(159, 100), kBlack);
  EXPECT_EQ(bmp.at(160, 100), kRed);
  EXPECT_EQ(bmp.at(639, 359), kRed);
  EXPECT_EQ(bmp.at(640, 359), kGreen);
  EXPECT_EQ(bmp.at(1119, 100), kGreen);
  EXPECT_EQ(bmp.at(1120, 100), kBlack);
  EXPECT_EQ(bmp.at(160, 360), kBlue);
  EXPECT_EQ(bmp.at(1119, 719), kWhite);
  EXPECT_EQ(bmp.at(0, 0), kBlack);
  EXPECT_EQ(bmp.at(1279, 719), kBlack);

  // Linear filtering: the same picture, soft only along the seams.
  p.set_sharp_scaling(false);
  capture([&] { p.present_image(px.data(), w, h); }, bmp);
  // These four points are the centres of the scaled quadrants, far from the seams where filtering
  // mixes colours.
  EXPECT_EQ(bmp.at(400, 180), kRed);
  EXPECT_EQ(bmp.at(880, 180), kGreen);
  EXPECT_EQ(bmp.at(400, 540), kBlue);
  EXPECT_EQ(bmp.at(880, 540), kWhite);
  EXPECT_EQ(bmp.at(100, 360), kBlack);
  EXPECT_EQ(bmp.at(1200, 360), kBlack);
}

namespace {

// A device-local R8G8B8A8 image of w x h whose top half is yellow and bottom
// half cyan, left in TRANSFER_SRC_OPTIMAL with its upload finished.
struct TestImage {
  VkDevice dev = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // Either handle may still be null when make_image stopped early. The image goes before the
  // memory bound to it, and the object must die before its device; as a local in a test body it
  // does, because the presenter belongs to the fixture.
  ~TestImage() {
    if (image) vkDestroyImage(dev, image, nullptr);
    if (memory) vkFreeMemory(dev, memory, nullptr);
  }
};

// Bit i of bits says that memory type i is allowed: with bits 5 only types 0 and 2 are considered.
// The first allowed type having all the wanted flags wins, and UINT32_MAX means there is none.
std::uint32_t find_memory(VkPhysicalDevice pd, std::uint32_t bits, VkMemoryPropertyFlags flags) {
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(pd, &mp);
  for (std::uint32_t i = 0; i < mp.memoryTypeCount; ++i)
    if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & flags) == flags) return i;
  return UINT32_MAX;
}

// Returns void because the fatal assertions need it. Such an assertion leaves only this function,
// so the caller checks the image handle itself.
void make_image(zorv::gfx::VulkanContext const& vk, std::uint32_t w, std::uint32_t h, TestImage& out) {
  VkDevice dev = vk.device;
  // Set before anything is created, so the destructor can release whatever exists if a later step
  // fails.
  out.dev = dev;
  VkImageCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {w, h, 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The upload writes the image as a transfer destination, and the present later reads it as a
  // transfer source.
  ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ASSERT_EQ(vkCreateImage(dev, &ii, nullptr, &out.image), VK_SUCCESS);
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(dev, out.image, &req);
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                          find_memory(vk.physical_device, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)};
  ASSERT_EQ(vkAllocateMemory(dev, &ai, nullptr, &out.memory), VK_SUCCESS);
  ASSERT_EQ(vkBindImageMemory(dev, out.image, out.memory, 0), VK_SUCCESS);

  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = VkDeviceSize(w) * h * 4;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  VkBuffer buf;
  ASSERT_EQ(vkCreateBuffer(dev, &bi, nullptr, &buf), VK_SUCCESS);
  vkGetBufferMemoryRequirements(dev, buf, &req);
  // Host-coherent memory makes the bytes written through the mapping visible to the device without
  // an explicit flush.
  VkMemoryAllocateInfo bai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                           find_memory(vk.physical_device, req.memoryTypeBits,
                                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)};
  VkDeviceMemory bmem;
  ASSERT_EQ(vkAllocateMemory(dev, &bai, nullptr, &bmem), VK_SUCCESS);
  vkBindBufferMemory(dev, buf, bmem, 0);
  void* mapped;
  vkMapMemory(dev, bmem, 0, VK_WHOLE_SIZE, 0, &mapped);
  auto* q = static_cast<std::uint8_t*>(mapped);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x, q += 4) {
      // The split is at h / 2. For 1000 rows it is row 500, which a fit to 720 rows moves to 360.
      bool top = y < h / 2;
      q[0] = top ? 255 : 0;
      q[1] = 255;
      q[2] = top ? 0 : 255;
      q[3] = 255;
    }
  vkUnmapMemory(dev, bmem);

  VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, vk.queue_family};
  VkCommandPool pool;
  vkCreateCommandPool(dev, &pci, nullptr, &pool);
  VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                  VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer cmd;
  vkAllocateCommandBuffers(dev, &cai, &cmd);
  VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                               VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
  vkBeginCommandBuffer(cmd, &cbi);
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // An undefined old layout lets the driver discard the contents, which is fine because the copy
  // overwrites the whole image.
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = out.image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
  // The buffer row length and image height stay zero, which tells Vulkan that the rows are tightly
  // packed, as the loop above wrote them.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {w, h, 1};
  vkCmdCopyBufferToImage(cmd, buf, out.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  // Makes the copied pixels visible to later transfer reads and moves the image to the layout in
  // which present_vk_image is handed it.
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                       1, &b);
  vkEndCommandBuffer(cmd);
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  {
    // The queue is shared with the presenter, so the lock covers both the submission and the wait.
    // Once the queue is idle, the command pool, buffer and staging memory below may be destroyed.
    std::lock_guard lock(*vk.queue_mutex);
    ASSERT_EQ(vkQueueSubmit(vk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    vkQueueWaitIdle(vk.queue);
  }
  // Destroying the pool also frees the command buffer allocated from it.
  vkDestroyCommandPool(dev, pool, nullptr);
  vkDestroyBuffer(dev, buf, nullptr);
  vkFreeMemory(dev, bmem, nullptr);
}

}  // namespace

TEST_F(PresenterWindow, VulkanImageFittedWithAspectKept) {
  TestImage img;
  make_image(p.vk(), 1000, 1000, img);
  ASSERT_NE(img.image, VK_NULL_HANDLE);
  // 1000x1000 in 1280x720: (280, 0)-(1000, 720).
  p.set_sharp_scaling(true);
  Bmp bmp;
  capture([&] { p.present_vk_image(img.image, 1000, 1000); }, bmp);
  EXPECT_TRUE(p.showing_image(60000));
  EXPECT_EQ(bmp.at(279, 100), kBlack);
  // The scale is 720/1000 = 0.72, so the picture is 720 pixels wide and starts at (1280 - 720) / 2
  // = 280; column 279 is still bar and 999 is the last picture column.
  EXPECT_EQ(bmp.at(280, 100), kYellow);
  EXPECT_EQ(bmp.at(999, 359), kYellow);
  EXPECT_EQ(bmp.at(999, 360), kCyan);
  EXPECT_EQ(bmp.at(1000, 600), kBlack);
  EXPECT_EQ(bmp.at(640, 719), kCyan);
  // A renderer image of zero size is ignored: only the clear colour shows.
  capture([&] { p.present_vk_image(img.image, 0, 0); }, bmp);
  EXPECT_EQ(bmp.at(640, 360), kBlack);
  p.present_vk_image(VK_NULL_HANDLE, 1000, 1000);  // nothing rendered: a clear
}

// A present whose submission fails leaves its slot's fence signalled, so the
// presents after it go on; once for the empty batch that takes the acquired
// image's semaphore, once for a fresh fence when even that fails.
TEST_F(PresenterWindow, FailedSubmissionDoesNotHangTheNextPresent) {
  auto fns = zorv::gfx::vkc::detail::default_functions();
  // Only the submit entry is replaced; the rest of the table keeps the default functions.
  fns.queue_submit = zorv::test::failing_submit::submit;
  zorv::gfx::vkc::detail::set_functions(fns);
  for (int fails : {1, 2}) {
    std::uint64_t const before = p.frames_presented();
    zorv::test::failing_submit::failures = fails;
    p.present_clear(1, 0, 0);
    // The counter has to reach zero within the one present, which proves that with two failures
    // armed the second submission was tried as well.
    EXPECT_EQ(zorv::test::failing_submit::failures.load(), 0);
    EXPECT_EQ(p.frames_presented(), before) << "nothing was presented";
    // The presents run on another thread so that a hang can be timed out. Three of them go through
    // both frame slots and so return to the one whose submission failed.
    auto next = std::async(std::launch::async, [&] {
      for (int i = 0; i < 3; ++i) p.present_clear(0, 0, 1);
    });
    if (next.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the present after a failed submission waits for ever";
      // Ends the process directly, because the destructor of a future from std::async waits for
      // its thread, and a hung present would block the test there for good.
      std::_Exit(1);
    }
    EXPECT_EQ(p.frames_presented(), before + 3);
  }
  // The table is process-wide, so the defaults return before the final capture and before other
  // tests run.
  zorv::gfx::vkc::detail::set_functions(zorv::gfx::vkc::detail::default_functions());
  Bmp bmp;
  capture([&] { p.present_clear(0, 1, 0); }, bmp);
  EXPECT_EQ(bmp.at(640, 360), kGreen);
}

// The renderer's finished frame on the screen: its TV picture, handed over in
// TRANSFER_SRC_OPTIMAL after its own submission, fitted into the window.
TEST_F(PresenterWindow, RendererFrameIsPresented) {
  std::string error;
  std::unique_ptr<zorv::gfx::Renderer> r = zorv::gfx::Renderer::create(
      p.vk(), nullptr, std::filesystem::temp_directory_path() / "zorv_pres_shaders", &error);
  ASSERT_TRUE(r) << error;
  zorv::gfx::GuestSurface s;
  s.image = 0x10000000;
  // 640x360 has the window's shape, so at twice the size it fills all 1280x720 pixels, and the
  // corners checked below show the picture instead of a black bar.
  s.width = 640;
  s.height = 360;
  s.format = 0x1A;
  float const blue[4] = {0, 0, 1, 1};
  // Three frames are one more than the presenter's two frame slots, so a slot is used again.
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_TRUE(r->clear_color(s, blue));
    ASSERT_TRUE(r->scan_out(s, false));
    zorv::gfx::FrameImage img = r->end_frame();
    ASSERT_NE(img.image, VK_NULL_HANDLE);
    EXPECT_EQ(img.width, 640u);
    Bmp bmp;
    capture([&] { p.present_vk_image(img.image, img.width, img.height); }, bmp);
    EXPECT_EQ(bmp.at(0, 0), kBlue);
    EXPECT_EQ(bmp.at(1279, 719), kBlue);
  }
  r.reset();  // before the presenter's device goes
}

namespace {
// The overlay callback counts its calls here and stores the extent it was given; the test resets
// the count before installing it.
int g_overlay_calls = 0;
VkExtent2D g_overlay_extent{};
}  // namespace

TEST_F(PresenterWindow, OverlayDrawnOnEveryPresent) {
  g_overlay_calls = 0;
  p.set_overlay([](VkCommandBuffer cmd, VkExtent2D ext) {
    ++g_overlay_calls;
    g_overlay_extent = ext;
    VkClearAttachment ca{};
    ca.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    ca.colorAttachment = 0;
    ca.clearValue.color = {{1.0f, 1.0f, 1.0f, 1.0f}};
    // Starts at (100, 100) and is 200 wide and 50 high, so the last white pixel is (299, 149) and
    // column 300 keeps the clear colour.
    VkClearRect rect{{{100, 100}, {200, 50}}, 0, 1};
    // This command is valid only while colour attachments are being rendered to, so the overlay
    // has to be called inside the presenter's rendering scope.
    vkCmdClearAttachments(cmd, 1, &ca, 1, &rect);
  });
  Bmp bmp;
  capture([&] { p.present_clear(0.0f, 0.0f, 1.0f); }, bmp);
  EXPECT_EQ(g_overlay_calls, 1);
  EXPECT_EQ(g_overlay_extent.width, 1280u);
  EXPECT_EQ(g_overlay_extent.height, 720u);
  EXPECT_EQ(bmp.at(100, 100), kWhite);
  EXPECT_EQ(bmp.at(299, 149), kWhite);
  EXPECT_EQ(bmp.at(300, 149), kBlue);
  EXPECT_EQ(bmp.at(99, 100), kBlue);
  // Several frames through both slots, then the overlay removed.
  for (int i = 0; i < 4; ++i) p.present_clear(0, 0, 0);
  // One call from the captured present and four from the loop.
  EXPECT_EQ(g_overlay_calls, 5);
  p.set_overlay({});
  capture([&] { p.present_clear(0.0f, 0.0f, 1.0f); }, bmp);
  EXPECT_EQ(g_overlay_calls, 5);
  EXPECT_EQ(bmp.at(150, 120), kBlue);
}

TEST_F(PresenterWindow, CaptureThatCannotBeWrittenIsSilent) {
  // The parent directory is never created, so the file cannot be opened.
  std::string path = temp_path("no_such_dir") + "/shot.bmp";
  p.capture(path);
  testing::internal::CaptureStdout();
  p.present_clear(0, 0, 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("capture:"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(p.frames_presented(), 1u);  // the frame itself went out
  // A full disk: the writes fail, and the shot taken earlier under the same
  // name is kept as it was.
  path = temp_path("full.bmp");
  // The temporary stream closes at the end of this statement, so the earlier shot is fully on disk
  // before the capture is armed.
  std::ofstream(path, std::ios::binary) << "earlier shot";
  p.capture(path);
  testing::internal::CaptureStdout();
  {
    // The limit of 4096 bytes is far below the 3686454 a full shot needs, so writing must fail
    // partway. The block confines the limit to the present, and it is lifted before the captured
    // output is read.
    zorv::support::FileSizeLimit full(4096);
    p.present_clear(0, 0, 0);
  }
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("capture:"), std::string::npos) << out;
  std::vector<std::uint8_t> const kept = read_file(path);
  // The old bytes survive only if the presenter does not truncate the named file before the new
  // shot is complete.
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier shot");
  EXPECT_EQ(p.frames_presented(), 2u);
  std::remove(path.c_str());
}

// A FIFO at the screenshot's name is left alone with one line, without
// holding the presenter; a link there is replaced, its target untouched.
TEST_F(PresenterWindow, CaptureOverAFifoOrALink) {
  std::string const fifo = temp_path("fifo.bmp");
  // A FIFO cannot be created under a name that exists, so a leftover is removed first.
  std::remove(fifo.c_str());
  ASSERT_TRUE(zorv::support::make_fifo(fifo));
  p.capture(fifo);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    // An ordinary open of a FIFO for writing waits until a reader appears, and here there is none;
    // the watchdog reports if the present got stuck that way.
    zorv::support::FifoWatchdog watch(fifo);
    p.present_clear(0, 0, 0);
    EXPECT_FALSE(watch.fired()) << "the screenshot blocked on a FIFO";
  }
  std::string const out = testing::internal::GetCapturedStdout();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("capture:"), std::string::npos) << out;
  EXPECT_NE(err.find(fifo), std::string::npos) << err;
  // Exactly one line break means the refusal was reported once, and the check above it requires
  // that the line names the path.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  std::remove(fifo.c_str());

  std::string const target = temp_path("target.txt"), link = temp_path("link.bmp");
  std::ofstream(target) << "precious";
  std::remove(link.c_str());
  std::filesystem::create_symlink(target, link);
  Bmp bmp;
  // capture_to is used because capture picks its own path and would not meet the link. It removes
  // the link's name once the shot is loaded.
  capture_to(link, [&] { p.present_clear(0, 0, 1); }, bmp);
  EXPECT_EQ(bmp.at(0, 0), kBlue);
  std::vector<std::uint8_t> const kept = read_file(target);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious");
  std::remove(target.c_str());
  std::remove(link.c_str());
}

TEST_F(PresenterWindow, CaptureDroppedWithoutTransferSourceUsage) {
  // As on a surface whose images cannot be read back.
  p.impl->swapchain_transfer_src = false;
  std::string path = temp_path("dropped.bmp");
  std::remove(path.c_str());
  p.capture(path);
  testing::internal::CaptureStdout();
  p.present_clear(0, 0, 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("capture:"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(p.frames_presented(), 1u);
  EXPECT_TRUE(p.impl->capture_path.empty());  // dropped, not kept for later
}

TEST_F(PresenterWindow, ResizedWindowGetsNewSwapchain) {
  p.set_window_size(1600, 900);
  auto* window = static_cast<SDL_Window*>(p.window_handle());
  SDL_SyncWindow(window);
  // The new size can arrive with a delay, so events are pumped up to 20 times with 20 ms pauses,
  // about 400 ms, until the window reports it.
  for (int i = 0; i < 20; ++i) {
    p.pump_events();
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    if (w == 1600 && h == 900) break;
    SDL_Delay(20);
  }
  // Asks for the new swapchain explicitly, before the capture whose expected size is 1600x900.
  p.refresh_swapchain();
  Bmp bmp;
  capture([&] { p.present_clear(1.0f, 0.0f, 0.0f); }, bmp, 1600, 900);
  EXPECT_EQ(bmp.at(1599, 899), (Bgra{0, 0, 255, 255}));
}

TEST_F(PresenterWindow, PresentsFromTwoThreads) {
  // The main loop's clears and a game thread's images share one lock, the
  // two frame slots and the pixel source.
  std::vector<std::uint8_t> px(320 * 200 * 4, 0x80);
  std::thread game([&] {
    for (int i = 0; i < 12; ++i) p.present_image(px.data(), 320, 200);
  });
  for (int i = 0; i < 12; ++i) p.present_clear(0, 0, 0);
  game.join();
  // Twelve presents from each thread, none lost or counted twice.
  EXPECT_EQ(p.frames_presented(), 24u);
  Bmp bmp;
  capture([&] { p.present_image(px.data(), 320, 200); }, bmp);
  EXPECT_EQ(bmp.at(640, 360), (Bgra{0x80, 0x80, 0x80, 0x80}));
}

namespace {
int g_hooked = 0;
// The hook gets the SDL event as an untyped pointer. Only key presses are counted, so window
// events arriving in between do not disturb the totals.
void count_event(void const* e) {
  if (static_cast<SDL_Event const*>(e)->type == SDL_EVENT_KEY_DOWN) ++g_hooked;
}
// SDL copies the event into its queue, so the local one may go out of scope after the push.
void push_key(SDL_Keycode key, bool repeat) {
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = key;
  e.key.repeat = repeat;
  e.key.down = true;
  ASSERT_TRUE(SDL_PushEvent(&e));
}
}  // namespace

TEST_F(PresenterWindow, EventsF3AndCloseRequest) {
  p.event_hook = count_event;
  g_hooked = 0;
  // With a null argument SDL_PollEvent only tells whether an event is waiting and removes nothing;
  // pump_events then takes it. This empties the queue of start-up events before the scripted ones.
  while (SDL_PollEvent(nullptr) && p.pump_events()) {
  }
  zorv::gfx::g_gamepad_view.store(0);
  testing::internal::CaptureStdout();
  push_key(SDLK_F3, false);
  push_key(SDLK_F3, true);  // held key: ignored
  push_key(SDLK_F3, false);
  push_key(SDLK_F3, false);
  EXPECT_TRUE(p.pump_events());
  std::string out = testing::internal::GetCapturedStdout();
  // The hook sees the repeated press too, although it changes nothing: four events, but only three
  // steps of the view, from 0 through two others and back to 0.
  EXPECT_EQ(g_hooked, 4);
  EXPECT_EQ(zorv::gfx::g_gamepad_view.load(), 0);
  EXPECT_EQ(out, "GamePad screen: picture-in-picture\nGamePad screen: GamePad only\nGamePad screen: hidden\n");

  SDL_Event quit{};
  quit.type = SDL_EVENT_QUIT;
  ASSERT_TRUE(SDL_PushEvent(&quit));
  push_key(SDLK_A, false);
  g_hooked = 0;
  // The pump stops at the quit event and returns false, leaving later events for the next call.
  EXPECT_FALSE(p.pump_events());
  EXPECT_EQ(g_hooked, 0);  // the key after the quit is still queued
  EXPECT_TRUE(p.pump_events());
  EXPECT_EQ(g_hooked, 1);
}

TEST_F(PresenterWindow, F11TogglesTheLastFullscreenKind) {
  // Borderless only: Xvfb has no window manager to confirm a mode switch.
  p.set_display_mode(1);
  EXPECT_EQ(p.impl->display_mode, 1);
  // The kind of full screen is remembered apart from the current mode, so F11 can leave it and
  // later return to the same kind.
  EXPECT_EQ(p.impl->fullscreen_mode, 1);
  push_key(SDLK_F11, false);
  p.pump_events();
  EXPECT_EQ(p.impl->display_mode, 0);
  EXPECT_EQ(p.impl->fullscreen_mode, 1);
  push_key(SDLK_F11, false);
  push_key(SDLK_F11, true);  // held key: nothing more
  p.pump_events();
  // Two toggles would have ended at 0 again, so 1 proves that the held key was ignored.
  EXPECT_EQ(p.impl->display_mode, 1);
  p.toggle_fullscreen();
  EXPECT_EQ(p.impl->display_mode, 0);
  p.set_display_mode(7);  // unknown values mean windowed
  EXPECT_EQ(p.impl->display_mode, 0);
  EXPECT_EQ(p.impl->fullscreen_mode, 1);
  p.present_clear(0, 0, 0);
}

namespace {

struct ChildResult {
  // Stays -1 when the pipe or the spawn fails. WIFEXITED is false for that value, so the caller
  // reports a child that never ran as a failure.
  int status = -1;
  std::string output;
};

// Reruns this test program with the given filter and extra environment,
// collecting standard output and error together.
ChildResult run_self(std::string const& filter, std::vector<std::string> const& extra_env) {
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  std::vector<std::string> env_store;
  // Copies the parent's environment without the variables named in extra_env, so that no name
  // occurs twice once the new values are appended.
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    bool replaced = false;
    for (auto const& x : extra_env) {
      // Closing the key with an equals sign makes the match cover the whole name. For a bare name
      // find returns npos, substr keeps all of it, and "ZORV_VK_LEGACY" becomes "ZORV_VK_LEGACY=".
      std::string key = x.substr(0, x.find('=')) + "=";
      if (s.rfind(key, 0) == 0) replaced = true;
    }
    if (!replaced) env_store.push_back(s);
  }
  for (auto const& x : extra_env)
    if (x.find('=') != std::string::npos) env_store.push_back(x);  // a bare name unsets
  // These pointers refer to the strings in env_store, which must not change from here until the
  // spawn. The null entry marks the end of the list.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's output and error share the pipe's write end, so both arrive in one string; the
  // read end is closed in the child, which does not need it.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or the read loop would never see the end of the
  // output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
  // The pipe is drained before waiting for the child. In the other order a child with more output
  // than the pipe holds would block on writing while the parent waited for it to exit.
  close(fds[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// The layer's synchronization checks, on for the checked runs.
char const* const kSyncValidation = "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";

void expect_clean_run(std::vector<std::string> const& env, bool legacy) {
  // PresenterChecked is left out of the filter, so a child does not start children of its own.
  ChildResult r = run_self("PresenterWindow.*:PresenterHeadless.InitGivesDeviceWithoutWindow:VkcDevice.*", env);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  // The count must match exactly, because a filter that finds fewer tests still exits with 0. The
  // 13 window tests and the headless one make 14, and VkcDevice supplies the last; adding or
  // removing a test in these groups means changing this number.
  EXPECT_NE(r.output.find("[  PASSED  ] 15 tests."), std::string::npos) << r.output;
  // Validation messages do not make the child's tests fail by themselves, so its output is
  // searched for the words and identifier prefixes they carry.
  for (char const* bad : {"Validation", "VUID-", "UNASSIGNED-", "SYNC-"})
    EXPECT_EQ(r.output.find(bad), std::string::npos) << bad << " in:\n" << r.output;
  // The loader reports the layer it inserted: the checks ran with it.
  EXPECT_NE(r.output.find("Insert instance layer \"VK_LAYER_KHRONOS_validation\""), std::string::npos);
  // Shows that the child really ran in the requested mode: the line must appear in the legacy run
  // and be absent from the modern one.
  bool const has_line = r.output.find("(ZORV_VK_LEGACY): render passes, classic barriers") != std::string::npos;
  EXPECT_EQ(has_line, legacy) << r.output;
}

}  // namespace

TEST(PresenterChecked, ModernModeRunsWithoutValidationMessages) {
  char const* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "no DISPLAY: window tests run under xvfb-run";
  // ZORV_VK_LEGACY without a value removes it from the child's environment in case the parent has
  // it set. VK_LOADER_DEBUG=layer makes the loader print the line about the inserted layer that
  // expect_clean_run looks for.
  expect_clean_run({"ZORV_VK_VALIDATION=0", "ZORV_VK_LEGACY", "VK_LOADER_DEBUG=layer", kSyncValidation}, false);  // any value counts
}

TEST(PresenterChecked, LegacyModeRunsWithoutValidationMessages) {
  char const* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "no DISPLAY: window tests run under xvfb-run";
  expect_clean_run({"ZORV_VK_VALIDATION=1", "ZORV_VK_LEGACY=1", "VK_LOADER_DEBUG=layer", kSyncValidation}, true);
}
