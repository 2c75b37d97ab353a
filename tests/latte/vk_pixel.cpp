/*
 * Runs a caller-supplied SPIR-V fragment shader over a one-pixel image on a CPU Vulkan device and
 * hands back the pixel as four raw 32-bit words. Construction loads the Vulkan library at run
 * time, fills a table of function pointers and creates the device; a failure there is kept as text
 * instead of thrown, so callers test ok() and read error(). A draw then builds its own image,
 * buffers, pipeline and command buffer, submits, waits for the queue, copies the result out and
 * destroys what it built. The instance, device, queue and memory table are shared by successive
 * draws and live until the destructor.
 */
#include "tests/latte/vk_pixel.h"

#define VK_NO_PROTOTYPES
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>

#include "latte/shader_cache.h"

// Vulkan structures are written {sType} with the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zorv::glsl_test {

namespace {

// Builds one triangle from the vertex index alone, so no vertex buffer is needed. Indices 0, 1 and
// 2 give p = (0,0), (2,0) and (0,2), which become positions (-1,-1), (3,-1) and (-1,3). That
// triangle encloses the whole -1 to 1 clip square, so the single pixel is covered.
const char kVertex[] =
    "#version 450\n"
    "void main() {\n"
    "    vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));\n"
    "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

}  // namespace

// Declares a member pointer with the same name as the Vulkan function. VK_NO_PROTOTYPES keeps the
// header from declaring the real functions, so a plain call such as vkCreateImage(...) inside Impl
// goes through the pointer. Calling one before it has been loaded would jump through null.
#define VKFN(name) PFN_##name name = nullptr;

// Holds the loader handle, the function table and the long-lived Vulkan state. It has no
// destructor of its own: ~VkPixel releases the handles before the unique_ptr frees this memory.
struct VkPixel::Impl {
  void* lib = nullptr;
  // Text of the latest failure. A later success does not clear it, so it is meaningful after a
  // call has returned false.
  std::string error;
  std::string name;
  PFN_vkGetInstanceProcAddr gipa = nullptr;
  VKFN(vkCreateInstance)
  VKFN(vkDestroyInstance)
  VKFN(vkEnumeratePhysicalDevices)
  VKFN(vkGetPhysicalDeviceProperties)
  VKFN(vkGetPhysicalDeviceQueueFamilyProperties)
  VKFN(vkGetPhysicalDeviceMemoryProperties)
  VKFN(vkGetPhysicalDeviceFeatures2)
  VKFN(vkEnumerateDeviceExtensionProperties)
  VKFN(vkCreateDevice)
  VKFN(vkGetDeviceProcAddr)
  VKFN(vkDestroyDevice)
  VKFN(vkGetDeviceQueue)
  VKFN(vkCreateImage)
  VKFN(vkDestroyImage)
  VKFN(vkGetImageMemoryRequirements)
  VKFN(vkAllocateMemory)
  VKFN(vkFreeMemory)
  VKFN(vkBindImageMemory)
  VKFN(vkCreateImageView)
  VKFN(vkDestroyImageView)
  VKFN(vkCreateBuffer)
  VKFN(vkDestroyBuffer)
  VKFN(vkGetBufferMemoryRequirements)
  VKFN(vkBindBufferMemory)
  VKFN(vkMapMemory)
  VKFN(vkUnmapMemory)
  VKFN(vkCreateRenderPass)
  VKFN(vkDestroyRenderPass)
  VKFN(vkCreateFramebuffer)
  VKFN(vkDestroyFramebuffer)
  VKFN(vkCreateShaderModule)
  VKFN(vkDestroyShaderModule)
  VKFN(vkCreateDescriptorSetLayout)
  VKFN(vkDestroyDescriptorSetLayout)
  VKFN(vkCreatePipelineLayout)
  VKFN(vkDestroyPipelineLayout)
  VKFN(vkCreateGraphicsPipelines)
  VKFN(vkDestroyPipeline)
  VKFN(vkCreateDescriptorPool)
  VKFN(vkDestroyDescriptorPool)
  VKFN(vkAllocateDescriptorSets)
  VKFN(vkUpdateDescriptorSets)
  VKFN(vkCreateCommandPool)
  VKFN(vkDestroyCommandPool)
  VKFN(vkAllocateCommandBuffers)
  VKFN(vkBeginCommandBuffer)
  VKFN(vkEndCommandBuffer)
  VKFN(vkCmdBeginRenderPass)
  VKFN(vkCmdEndRenderPass)
  VKFN(vkCmdBindPipeline)
  VKFN(vkCmdBindDescriptorSets)
  VKFN(vkCmdPushConstants)
  VKFN(vkCmdDraw)
  VKFN(vkCmdCopyImageToBuffer)
  VKFN(vkCmdPipelineBarrier)
  VKFN(vkQueueSubmit)
  VKFN(vkQueueWaitIdle)
  VKFN(vkDeviceWaitIdle)

  VkInstance instance = VK_NULL_HANDLE;
  // Chosen by open() from the instance's list. Physical devices and queues are not created by the
  // application, so neither has a destroy call; they go away with the instance and the device.
  VkPhysicalDevice phys = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  // Queue family index used both to create the device's queue and for the command pool in draw().
  // The two must match, because a command buffer can be submitted only to a queue of its pool's
  // family.
  std::uint32_t family = 0;
  // Copy of the device's memory types, filled once in open() and searched by memory_type() for
  // each allocation.
  VkPhysicalDeviceMemoryProperties mem{};

  // Returns false so that a caller can record the reason and leave in one statement, as in "return
  // fail(...)".
  bool fail(const std::string& what) {
    error = what;
    return false;
  }
  // Treats every result except VK_SUCCESS as a failure, including positive status codes. A result
  // of -1 from vkCreateImage is stored as "vkCreateImage failed (-1)".
  bool check(VkResult r, const char* what) {
    if (r == VK_SUCCESS) return true;
    return fail(std::string(what) + " failed (" + std::to_string(int(r)) + ")");
  }
  // Finds the first memory type that the resource allows and that has all the wanted properties.
  // Bit i of bits stands for type i: with bits = 6, type 0 is skipped whatever its flags, then
  // types 1 and 2 are tried. A want of 0 accepts the first allowed type, and UINT32_MAX means none
  // matched.
  std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const {
    for (std::uint32_t i = 0; i < mem.memoryTypeCount; ++i)
      if ((bits >> i & 1) && (mem.memoryTypes[i].propertyFlags & want) == want) return i;
    return UINT32_MAX;
  }

  bool open();
  bool draw(const std::vector<std::uint32_t>& frag, const std::vector<std::uint32_t>& ubo,
            std::array<std::uint32_t, 4>& out);
};

// Instance-level lookup through the loader. The macro reads the current instance member, so it
// works for vkCreateInstance while that is still null, but the other instance functions have to be
// loaded after the instance exists.
#define LOADI(name) name = reinterpret_cast<PFN_##name>(gipa(instance, #name));
// Device-level lookup. It needs vkGetDeviceProcAddr to be loaded and the device to be created
// first; the pointers it returns are valid for that device.
#define LOADD(name) name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device, #name));

// Goes from library to instance to physical device to logical device, loading the functions for
// each level once its handle exists. A failed step returns at once and leaves the earlier handles
// in place for ~VkPixel to release.
bool VkPixel::Impl::open() {
  lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail("no Vulkan loader (libvulkan.so.1)");
  gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
  if (!gipa) return fail("the Vulkan loader has no vkGetInstanceProcAddr");
  // The instance is still null here, which Vulkan permits for the few global functions such as
  // this one.
  LOADI(vkCreateInstance)
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "zorv-glsl-test";
  // Version 1.1 makes vkGetPhysicalDeviceFeatures2 a core function, so it can be loaded below
  // under its unsuffixed name without enabling an instance extension.
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  if (!check(vkCreateInstance(&ici, nullptr, &instance), "vkCreateInstance")) return false;
  LOADI(vkDestroyInstance)
  LOADI(vkEnumeratePhysicalDevices)
  LOADI(vkGetPhysicalDeviceProperties)
  LOADI(vkGetPhysicalDeviceQueueFamilyProperties)
  LOADI(vkGetPhysicalDeviceMemoryProperties)
  LOADI(vkGetPhysicalDeviceFeatures2)
  LOADI(vkEnumerateDeviceExtensionProperties)
  LOADI(vkCreateDevice)
  LOADI(vkGetDeviceProcAddr)

  std::uint32_t n = 0;
  // The first call with a null array yields the count, the second fills the array. With no devices
  // the vector is empty, the loop does nothing and phys stays null.
  vkEnumeratePhysicalDevices(instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devs(n);
  if (n) vkEnumeratePhysicalDevices(instance, &n, devs.data());
  for (VkPhysicalDevice d : devs) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    // Takes the first device that reports itself as a CPU. If a GPU is listed first and a CPU
    // device second, the second is used; a machine with GPUs alone ends in the failure below.
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
      phys = d;
      name = p.deviceName;
      break;
    }
  }
  if (!phys) return fail("no CPU Vulkan device (lavapipe) found");
  vkGetPhysicalDeviceMemoryProperties(phys, &mem);

  std::uint32_t qn = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(phys, &qn, nullptr);
  std::vector<VkQueueFamilyProperties> qf(qn);
  vkGetPhysicalDeviceQueueFamilyProperties(phys, &qn, qf.data());
  // UINT32_MAX marks "not found", since 0 is a valid family index.
  family = UINT32_MAX;
  for (std::uint32_t i = 0; i < qn; ++i)
    if (qf[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      family = i;
      break;
    }
  if (family == UINT32_MAX) return fail("the device has no graphics queue");

  // Translated pixel shaders demote: the feature must be there.
  std::uint32_t en = 0;
  vkEnumerateDeviceExtensionProperties(phys, nullptr, &en, nullptr);
  std::vector<VkExtensionProperties> exts(en);
  vkEnumerateDeviceExtensionProperties(phys, nullptr, &en, exts.data());
  // Two conditions are tested: the extension must be listed, because it is enabled by name below,
  // and its feature bit must be set. The bit starts at zero, so it still reads as unsupported if
  // the driver does not fill in the chained structure.
  bool has_demote = false;
  for (const auto& e : exts)
    if (std::strcmp(e.extensionName, VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME) == 0)
      has_demote = true;
  VkPhysicalDeviceShaderDemoteToHelperInvocationFeaturesEXT demote{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES_EXT};
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  f2.pNext = &demote;
  vkGetPhysicalDeviceFeatures2(phys, &f2);
  if (!has_demote || !demote.shaderDemoteToHelperInvocation)
    return fail("the device lacks shader demote-to-helper-invocation");

  const float prio = 1.0f;
  VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &prio;
  const char* ext = VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME;
  // Listing the extension is not enough to use it; the feature also has to be switched on through
  // this chained structure. No other optional feature is requested, so a shader that needs one is
  // outside what this device was created for.
  VkPhysicalDeviceShaderDemoteToHelperInvocationFeaturesEXT on{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES_EXT};
  on.shaderDemoteToHelperInvocation = VK_TRUE;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.pNext = &on;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = 1;
  dci.ppEnabledExtensionNames = &ext;
  // This is the last step that can fail. The loads after it are not checked, which is why ok() can
  // take a non-null device as the sign that open() finished.
  if (!check(vkCreateDevice(phys, &dci, nullptr, &device), "vkCreateDevice")) return false;
  LOADD(vkDestroyDevice)
  LOADD(vkGetDeviceQueue)
  LOADD(vkCreateImage)
  LOADD(vkDestroyImage)
  LOADD(vkGetImageMemoryRequirements)
  LOADD(vkAllocateMemory)
  LOADD(vkFreeMemory)
  LOADD(vkBindImageMemory)
  LOADD(vkCreateImageView)
  LOADD(vkDestroyImageView)
  LOADD(vkCreateBuffer)
  LOADD(vkDestroyBuffer)
  LOADD(vkGetBufferMemoryRequirements)
  LOADD(vkBindBufferMemory)
  LOADD(vkMapMemory)
  LOADD(vkUnmapMemory)
  LOADD(vkCreateRenderPass)
  LOADD(vkDestroyRenderPass)
  LOADD(vkCreateFramebuffer)
  LOADD(vkDestroyFramebuffer)
  LOADD(vkCreateShaderModule)
  LOADD(vkDestroyShaderModule)
  LOADD(vkCreateDescriptorSetLayout)
  LOADD(vkDestroyDescriptorSetLayout)
  LOADD(vkCreatePipelineLayout)
  LOADD(vkDestroyPipelineLayout)
  LOADD(vkCreateGraphicsPipelines)
  LOADD(vkDestroyPipeline)
  LOADD(vkCreateDescriptorPool)
  LOADD(vkDestroyDescriptorPool)
  LOADD(vkAllocateDescriptorSets)
  LOADD(vkUpdateDescriptorSets)
  LOADD(vkCreateCommandPool)
  LOADD(vkDestroyCommandPool)
  LOADD(vkAllocateCommandBuffers)
  LOADD(vkBeginCommandBuffer)
  LOADD(vkEndCommandBuffer)
  LOADD(vkCmdBeginRenderPass)
  LOADD(vkCmdEndRenderPass)
  LOADD(vkCmdBindPipeline)
  LOADD(vkCmdBindDescriptorSets)
  LOADD(vkCmdPushConstants)
  LOADD(vkCmdDraw)
  LOADD(vkCmdCopyImageToBuffer)
  LOADD(vkCmdPipelineBarrier)
  LOADD(vkQueueSubmit)
  LOADD(vkQueueWaitIdle)
  LOADD(vkDeviceWaitIdle)
  vkGetDeviceQueue(device, family, 0, &queue);
  return true;
}

// Builds the whole pipeline afresh on each call, so nothing carries over between draws except the
// shared device state. Any failure records its reason and returns false; out is written just
// before the successful return, so until then it keeps the caller's values.
bool VkPixel::Impl::draw(const std::vector<std::uint32_t>& frag,
                         const std::vector<std::uint32_t>& ubo, std::array<std::uint32_t, 4>& out) {
  // Every object of one draw, destroyed on every path.
  struct Objects {
    // Borrowed pointer to the enclosing Impl, needed because a local struct has no access to the
    // outer this. The destructor calls the Vulkan functions through it.
    Impl* v;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory image_mem = VK_NULL_HANDLE, ubo_mem = VK_NULL_HANDLE, read_mem = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer ubo_buf = VK_NULL_HANDLE, read_buf = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkFramebuffer fb = VK_NULL_HANDLE;
    VkShaderModule vs = VK_NULL_HANDLE, fs = VK_NULL_HANDLE;
    VkDescriptorSetLayout set0 = VK_NULL_HANDLE, set1 = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkCommandPool cmd_pool = VK_NULL_HANDLE;
    // Handles start null and are tested here, so an early return frees just what had been created.
    // The wait comes first because objects must not be destroyed while the queue still uses them.
    // Users go before what they use: the pipeline before its layout, the framebuffer before the
    // view, the view before the image, and memory last. The descriptor set and command buffer have
    // no entry because destroying their pools frees them.
    ~Objects() {
      VkDevice d = v->device;
      v->vkDeviceWaitIdle(d);
      if (cmd_pool) v->vkDestroyCommandPool(d, cmd_pool, nullptr);
      if (pool) v->vkDestroyDescriptorPool(d, pool, nullptr);
      if (pipe) v->vkDestroyPipeline(d, pipe, nullptr);
      if (layout) v->vkDestroyPipelineLayout(d, layout, nullptr);
      if (set1) v->vkDestroyDescriptorSetLayout(d, set1, nullptr);
      if (set0) v->vkDestroyDescriptorSetLayout(d, set0, nullptr);
      if (fs) v->vkDestroyShaderModule(d, fs, nullptr);
      if (vs) v->vkDestroyShaderModule(d, vs, nullptr);
      if (fb) v->vkDestroyFramebuffer(d, fb, nullptr);
      if (pass) v->vkDestroyRenderPass(d, pass, nullptr);
      if (view) v->vkDestroyImageView(d, view, nullptr);
      if (image) v->vkDestroyImage(d, image, nullptr);
      if (ubo_buf) v->vkDestroyBuffer(d, ubo_buf, nullptr);
      if (read_buf) v->vkDestroyBuffer(d, read_buf, nullptr);
      for (VkDeviceMemory m : {image_mem, ubo_mem, read_mem})
        if (m) v->vkFreeMemory(d, m, nullptr);
    }
  } o{this};
  // Four 32-bit floats, 16 bytes per pixel, in red, green, blue, alpha order. The caller therefore
  // receives float bit patterns: a red output of 1.0 arrives as out[0] = 0x3F800000.
  const VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;

  VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {1, 1, 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  // Optimal tiling has an opaque memory layout, so the pixel cannot simply be read by mapping the
  // image. It is copied to a buffer instead, which is why the usage below includes transfer
  // source.
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (!check(vkCreateImage(device, &ii, nullptr, &o.image), "vkCreateImage")) return false;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device, o.image, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = memory_type(req.memoryTypeBits, 0);
  if (!check(vkAllocateMemory(device, &mai, nullptr, &o.image_mem), "vkAllocateMemory")) return false;
  vkBindImageMemory(device, o.image, o.image_mem, 0);
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = o.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (!check(vkCreateImageView(device, &vi, nullptr, &o.view), "vkCreateImageView")) return false;

  // Creates a buffer the CPU can map and binds memory to it. The handles are written straight into
  // the caller's references, which are members of o, so a failure halfway still leaves them to be
  // destroyed. Host-coherent memory means that CPU writes need no explicit flush and CPU reads
  // need no invalidate.
  auto host_buffer = [&](VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buf,
                         VkDeviceMemory& m) {
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    if (!check(vkCreateBuffer(device, &bi, nullptr, &buf), "vkCreateBuffer")) return false;
    VkMemoryRequirements r;
    vkGetBufferMemoryRequirements(device, buf, &r);
    VkMemoryAllocateInfo a{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    a.allocationSize = r.size;
    a.memoryTypeIndex = memory_type(r.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                          VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!check(vkAllocateMemory(device, &a, nullptr, &m), "vkAllocateMemory")) return false;
    return check(vkBindBufferMemory(device, buf, m, 0), "vkBindBufferMemory");
  };
  // Vulkan does not allow a zero-sized buffer, so an empty ubo still gets 16 bytes. Three words
  // (12 bytes) are also rounded up to 16, while five words give 20.
  const VkDeviceSize ubo_size = std::max<VkDeviceSize>(16, ubo.size() * 4);
  if (!host_buffer(ubo_size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, o.ubo_buf, o.ubo_mem)) return false;
  if (!host_buffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, o.read_buf, o.read_mem)) return false;
  void* p = nullptr;
  if (!check(vkMapMemory(device, o.ubo_mem, 0, VK_WHOLE_SIZE, 0, &p), "vkMapMemory")) return false;
  // Clears the full size before copying, so bytes beyond the caller's words read as zero in the
  // shader. With three words, the last 4 of the 16 bytes stay zero.
  std::memset(p, 0, ubo_size);
  if (!ubo.empty()) std::memcpy(p, ubo.data(), ubo.size() * 4);
  vkUnmapMemory(device, o.ubo_mem);

  VkAttachmentDescription att{};
  att.format = format;
  att.samples = VK_SAMPLE_COUNT_1_BIT;
  att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // An undefined initial layout lets the driver drop the old contents, which is fine because the
  // load operation clears them. The final layout makes the render pass itself move the image to
  // the state that the copy command names, so no separate image barrier is recorded.
  att.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  att.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  // Makes the copy after the pass wait for the colour write and the layout change. Without it the
  // transfer could read the pixel before the shader's result is visible.
  VkSubpassDependency dep{};
  dep.srcSubpass = 0;
  dep.dstSubpass = VK_SUBPASS_EXTERNAL;
  dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
  dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dep.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  VkRenderPassCreateInfo rpi{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rpi.attachmentCount = 1;
  rpi.pAttachments = &att;
  rpi.subpassCount = 1;
  rpi.pSubpasses = &sub;
  rpi.dependencyCount = 1;
  rpi.pDependencies = &dep;
  if (!check(vkCreateRenderPass(device, &rpi, nullptr, &o.pass), "vkCreateRenderPass")) return false;
  VkFramebufferCreateInfo fbi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fbi.renderPass = o.pass;
  fbi.attachmentCount = 1;
  fbi.pAttachments = &o.view;
  fbi.width = fbi.height = fbi.layers = 1;
  if (!check(vkCreateFramebuffer(device, &fbi, nullptr, &o.fb), "vkCreateFramebuffer")) return false;

  std::string err;
  const std::vector<std::uint32_t> vs_words =
      latte::compile_glsl(kVertex, latte::Stage::vertex, "harness.vert", false, &err);
  // An empty word list is how a failed compile shows itself; the compiler's message is then passed
  // on through err.
  if (vs_words.empty()) return fail("harness vertex shader: " + err);
  // Wraps SPIR-V words in a shader module. Vulkan wants the code size in bytes, hence the factor
  // of 4.
  auto module = [&](const std::vector<std::uint32_t>& words, VkShaderModule& m) {
    VkShaderModuleCreateInfo si{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    si.codeSize = words.size() * 4;
    si.pCode = words.data();
    return check(vkCreateShaderModule(device, &si, nullptr, &m), "vkCreateShaderModule");
  };
  if (!module(vs_words, o.vs) || !module(frag, o.fs)) return false;

  // Set 0 has no bindings and exists to hold its place: a layout's set number is its position in
  // the array, so the uniform buffer ends up at set 1, binding 0. The fragment shader must declare
  // it there.
  VkDescriptorSetLayoutCreateInfo empty{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  if (!check(vkCreateDescriptorSetLayout(device, &empty, nullptr, &o.set0), "set layout")) return false;
  VkDescriptorSetLayoutBinding b{};
  b.binding = 0;
  b.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  b.descriptorCount = 1;
  b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo one{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  one.bindingCount = 1;
  one.pBindings = &b;
  if (!check(vkCreateDescriptorSetLayout(device, &one, nullptr, &o.set1), "set layout")) return false;
  const VkDescriptorSetLayout sets[2] = {o.set0, o.set1};
  // Eight bytes, visible to the fragment stage, matching the two words pushed before the draw. The
  // stage, offset and size must agree with that push.
  VkPushConstantRange pcr{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8};
  VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pli.setLayoutCount = 2;
  pli.pSetLayouts = sets;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &pcr;
  if (!check(vkCreatePipelineLayout(device, &pli, nullptr, &o.layout), "vkCreatePipelineLayout"))
    return false;

  VkPipelineShaderStageCreateInfo st[2]{};
  st[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  st[0].module = o.vs;
  st[0].pName = "main";
  st[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  st[1].module = o.fs;
  st[1].pName = "main";
  // Left without bindings or attributes because the vertex shader works from the vertex index
  // alone.
  VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkViewport vp{0, 0, 1, 1, 0, 1};
  VkRect2D sc{{0, 0}, {1, 1}};
  VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vps.viewportCount = 1;
  vps.pViewports = &vp;
  vps.scissorCount = 1;
  vps.pScissors = &sc;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // With culling off, the winding of the triangle does not matter.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // Blending stays disabled by the zeroed structure and the mask 0xF enables all four channels, so
  // the shader's output reaches the image without being mixed with the clear colour.
  VkPipelineColorBlendAttachmentState cba{};
  cba.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &cba;
  VkGraphicsPipelineCreateInfo gpi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gpi.stageCount = 2;
  gpi.pStages = st;
  gpi.pVertexInputState = &vin;
  gpi.pInputAssemblyState = &ia;
  gpi.pViewportState = &vps;
  gpi.pRasterizationState = &rs;
  gpi.pMultisampleState = &ms;
  gpi.pColorBlendState = &cb;
  gpi.layout = o.layout;
  gpi.renderPass = o.pass;
  if (!check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &gpi, nullptr, &o.pipe),
             "vkCreateGraphicsPipelines"))
    return false;

  // Room for a single set with a single uniform buffer. Set 0 is not allocated, since its layout
  // is empty.
  VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1};
  VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dpi.maxSets = 1;
  dpi.poolSizeCount = 1;
  dpi.pPoolSizes = &ps;
  if (!check(vkCreateDescriptorPool(device, &dpi, nullptr, &o.pool), "vkCreateDescriptorPool")) return false;
  VkDescriptorSetAllocateInfo dsa{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  dsa.descriptorPool = o.pool;
  dsa.descriptorSetCount = 1;
  dsa.pSetLayouts = &o.set1;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!check(vkAllocateDescriptorSets(device, &dsa, &set), "vkAllocateDescriptorSets")) return false;
  VkDescriptorBufferInfo dbi{o.ubo_buf, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = set;
  w.dstBinding = 0;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  w.pBufferInfo = &dbi;
  // The descriptor is written before the command buffer binds it. Updating it after recording
  // would invalidate the command buffer.
  vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);

  VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  cpi.queueFamilyIndex = family;
  if (!check(vkCreateCommandPool(device, &cpi, nullptr, &o.cmd_pool), "vkCreateCommandPool")) return false;
  VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cai.commandPool = o.cmd_pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (!check(vkAllocateCommandBuffers(device, &cai, &cmd), "vkAllocateCommandBuffers")) return false;
  VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(cmd, &cbi);
  // The pixel starts as four zeros. If the shader discards or demotes it, nothing is written and
  // out holds zero words, which looks the same as a shader that outputs 0.0 in each channel.
  VkClearValue clear{};
  VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  rbi.renderPass = o.pass;
  rbi.framebuffer = o.fb;
  rbi.renderArea = sc;
  rbi.clearValueCount = 1;
  rbi.pClearValues = &clear;
  vkCmdBeginRenderPass(cmd, &rbi, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.pipe);
  // The first 1 is the starting set number, which places the set at index 1 of the layout; the
  // second is the number of sets.
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.layout, 1, 1, &set, 0, nullptr);
  const std::uint32_t push[2] = {7, 0};  // alpha_func 7: always pass
  vkCmdPushConstants(cmd, o.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8, push);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRenderPass(cmd);
  // The zeroed row length and image height mean tightly packed data, so the one pixel fills
  // exactly the 16 bytes of read_buf from offset 0.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {1, 1, 1};
  vkCmdCopyImageToBuffer(cmd, o.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, o.read_buf, 1, &copy);
  // Makes the copied bytes visible to the CPU. Waiting for the queue shows that the work is
  // finished, but by itself does not cover host reads of the written memory, and coherent memory
  // does not replace this barrier.
  VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                       nullptr, 0, nullptr);
  vkEndCommandBuffer(cmd);
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  if (!check(vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE), "vkQueueSubmit")) return false;
  // No fence was passed to the submit, so this wait is what guarantees that the copy has finished
  // before the buffer is mapped and read.
  if (!check(vkQueueWaitIdle(queue), "vkQueueWaitIdle")) return false;
  if (!check(vkMapMemory(device, o.read_mem, 0, VK_WHOLE_SIZE, 0, &p), "vkMapMemory")) return false;
  std::memcpy(out.data(), p, 16);
  vkUnmapMemory(device, o.read_mem);
  return true;
}

// The result of open() is dropped on purpose of the interface: the object is always constructed,
// and a failed setup shows through ok() and error().
VkPixel::VkPixel() : impl_(std::make_unique<Impl>()) { impl_->open(); }

// Tears down in reverse order of creation. The library is closed last because the destroy
// functions are reached through pointers obtained from it. The null tests cover an open() that
// stopped partway, for example with an instance but no device.
VkPixel::~VkPixel() {
  Impl& v = *impl_;
  if (v.device) v.vkDestroyDevice(v.device, nullptr);
  if (v.instance) v.vkDestroyInstance(v.instance, nullptr);
  if (v.lib) dlclose(v.lib);
}

bool VkPixel::ok() const { return impl_->device != VK_NULL_HANDLE; }
// Returns a reference into Impl, so the text changes with the next failure and is gone once the
// VkPixel is destroyed; copy it to keep it.
const std::string& VkPixel::error() const { return impl_->error; }
// Empty until a CPU device has been found. It can be set even when ok() is false, if a later setup
// step failed.
std::string VkPixel::device_name() const { return impl_->name; }

bool VkPixel::draw(const std::vector<std::uint32_t>& frag, const std::vector<std::uint32_t>& ubo,
                   std::array<std::uint32_t, 4>& out) {
  // Without a device the device-level pointers are still null, so the draw must stop here. The
  // error text from construction is left in place and still explains why.
  if (!ok()) return false;
  return impl_->draw(frag, ubo, out);
}

}  // namespace zorv::glsl_test
