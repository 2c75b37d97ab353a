// Shader modules, pipelines with their two caches, and the vertex cache on
// lavapipe with the validation layer (synchronization checks included) on
// for every device test, in both compatibility modes. The shader cache is
// built from the demo title's stand-in shaders into a temporary folder; guest
// memory is a 4 GiB reservation, so that reads near 2^32 are real reads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_renderer.h"
#include "latte/shader_cache.h"
#include "tests/gfx/guest_space.h"
#include "tests/gfx/vk_validation.h"
#include "tests/support/demo_shaders.h"
#include "tests/support/hostile_files.h"

using zorv::gfx::AttribStream;
using zorv::gfx::DrawState;
using zorv::gfx::Presenter;
using zorv::gfx::Renderer;
using zorv::gfx::VkRenderer;
using Desc = VkRenderer::PipelineDesc;
namespace fs = std::filesystem;
using zorv::test::guest;
using zorv::test::put_be32;
using zorv::test::put_shader;

namespace {

std::vector<std::uint8_t> read_all(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(fs::path const& p, std::vector<std::uint8_t> const& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(fs::path const& p, std::string const& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string stem(std::uint64_t key, char const* ext) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx.%s", static_cast<unsigned long long>(key), ext);
  return buf;
}

// The demo shaders translated into dir/shaders.
void build_cache(fs::path const& dir) { ASSERT_EQ(zorv::support::build_demo_shader_cache(dir / "shaders"), 2); }

// The pipeline the draw path would make for the demo shaders: both vertex
// inputs per vertex, one blended RGBA8 target, depth with stencil.
Desc demo_desc() {
  Desc d{};
  std::vector<zorv::latte::Shader> const s = zorv::support::demo_shaders();
  d.vs = s[0].key();
  d.ps = s[1].key();
  d.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  d.vertex_attrib_count = 2;
  d.vertex_semantics[0] = 0;
  d.vertex_semantics[1] = 1;
  d.color_count = 1;
  d.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
  d.blend_enable[0] = 1;
  std::uint32_t const blend[6] = {4, 5, 0, 1, 0, 0};
  std::memcpy(d.blend[0], blend, sizeof blend);
  d.write_mask[0] = 0xF;
  d.depth_format = VK_FORMAT_D32_SFLOAT_S8_UINT;
  d.depth_test = 1;
  d.depth_func = 3;
  d.stencil_test = 1;
  std::uint32_t const face[4] = {7, 2, 0, 0};
  std::memcpy(d.front, face, sizeof face);
  std::memcpy(d.back, face, sizeof face);
  d.cull_back = 1;
  d.depth_bias = 1;
  return d;
}

std::string key_of(Desc const& d) {
  std::string k;
  VkRenderer::append_key(k, d);
  return k;
}

// ---------------------------------------------------------------------------
// CPU: the key, its parser and the pipeline list.

TEST(PipelineKey, RoundTripsAndHasTheDocumentedSize) {
  Desc plain{};
  plain.vs = 1;
  plain.ps = 2;
  plain.vertex_attrib_count = 3;
  plain.instance_attrib_count = 1;
  plain.color_count = 2;
  Desc wide = demo_desc();
  wide.vertex_attrib_count = 24;
  wide.instance_attrib_count = 8;
  for (std::uint32_t i = 0; i < 24; ++i) wide.vertex_semantics[i] = i;
  for (std::uint32_t i = 0; i < 8; ++i) wide.instance_semantics[i] = 24 + i;
  wide.color_count = 8;
  struct {
    Desc d;
    std::size_t size;
  } const cases[] = {
      {plain, 24 + 16 + 4 * 4 + 4 + 40 * 2 + 20 + 16},
      {demo_desc(), 24 + 16 + 4 * 2 + 4 + 40 + 20 + 32 + 16},
      {wide, 24 + 16 + 4 * 32 + 4 + 40 * 8 + 20 + 32 + 16},
  };
  for (auto const& c : cases) {
    std::string const k = key_of(c.d);
    EXPECT_EQ(k.size(), c.size);
    Desc back{};
    ASSERT_TRUE(VkRenderer::parse_pipeline_key(k, back));
    EXPECT_EQ(key_of(back), k);
    EXPECT_EQ(std::memcmp(&back, &c.d, sizeof back), 0) << "fields beyond the counts stay 0";
    // Cut short or with a byte too many, the key is refused.
    EXPECT_FALSE(VkRenderer::parse_pipeline_key(std::string_view(k).substr(0, k.size() - 1), back));
    EXPECT_FALSE(VkRenderer::parse_pipeline_key(k + '\0', back));
  }
  // Stencil faces only count with the stencil test on.
  Desc a = plain, b = plain;
  b.front[0] = 5;
  EXPECT_EQ(key_of(a), key_of(b));
  // A count over its limit ends the key; the parser refuses it.
  Desc over = plain;
  over.vertex_attrib_count = 33;
  Desc back{};
  EXPECT_EQ(key_of(over).size(), 40u);
  EXPECT_FALSE(VkRenderer::parse_pipeline_key(key_of(over), back));
  over = plain;
  over.color_count = 9;
  EXPECT_FALSE(VkRenderer::parse_pipeline_key(key_of(over), back));
}

TEST(PipelineKey, OnlyFieldsTheRendererProducesAreAccepted) {
  Desc const good = demo_desc();
  EXPECT_TRUE(VkRenderer::pipeline_desc_producible(good, 32));
  struct {
    char const* what;
    void (*change)(Desc&);
    std::uint32_t limit;
  } const cases[] = {
      {"topology past the fan", [](Desc& d) { d.topology = 6; }, 32},
      {"colour format no target has", [](Desc& d) { d.color_formats[0] = VK_FORMAT_BC1_RGBA_UNORM_BLOCK; }, 32},
      {"colour format out of range", [](Desc& d) { d.color_formats[0] = 0x7FFFFFFF; }, 32},
      {"depth format no target has", [](Desc& d) { d.depth_format = VK_FORMAT_R8_UNORM; }, 32},
      {"repeated location", [](Desc& d) { d.vertex_semantics[1] = 0; }, 32},
      {"location repeated across the lists",
       [](Desc& d) {
         d.instance_attrib_count = 1;
         d.instance_semantics[0] = 1;
       },
       32},
      {"location at the device limit", [](Desc& d) { d.vertex_semantics[1] = 16; }, 16},
      {"no vertex shader", [](Desc& d) { d.vs = 0; }, 32},
  };
  for (auto const& c : cases) {
    Desc d = good;
    c.change(d);
    EXPECT_FALSE(VkRenderer::pipeline_desc_producible(d, c.limit)) << c.what;
  }
  // Empty colour slots and every depth format of the target table pass.
  Desc d = good;
  d.color_count = 3;
  d.color_formats[2] = VK_FORMAT_R16G16B16A16_SFLOAT;
  for (std::uint32_t f : {0u, 124u, 126u, 129u, 130u}) {
    d.depth_format = f;
    EXPECT_TRUE(VkRenderer::pipeline_desc_producible(d, 32)) << f;
  }
}

TEST(PipelineKey, CreateInfoFollowsTheBlendAndStateRules) {
  Desc d = demo_desc();
  d.color_count = 2;
  d.color_formats[1] = 0;  // an empty slot
  d.blend_enable[1] = 1;
  d.write_mask[0] = 0x1F;
  std::uint32_t const blend[6] = {20, 99, 4, 10, 13, 7};
  std::memcpy(d.blend[0], blend, sizeof blend);
  d.separate_alpha[0] = 1;
  d.front[1] = 0xF9;  // masked to 3 bits: 1
  d.clip_neg_one = 1;
  VkShaderModule const modules[3] = {reinterpret_cast<VkShaderModule>(1), reinterpret_cast<VkShaderModule>(2),
                                     VK_NULL_HANDLE};
  VkRenderer::PipelineEnv env;
  env.blendable = [](VkFormat) { return true; };
  auto b = std::make_unique<VkRenderer::PipelineBuild>();
  VkRenderer::build_pipeline(d, VK_NULL_HANDLE, modules, env, *b);
  EXPECT_EQ(b->stage_count, 2u);
  EXPECT_EQ(b->bindings[0].stride, 32u);
  EXPECT_EQ(b->attributes[1].offset, 16u);
  EXPECT_TRUE(b->input_assembly.primitiveRestartEnable);
  EXPECT_EQ(b->viewport.pNext, nullptr) << "no depth clip control without the device feature";
  VkPipelineColorBlendAttachmentState const& a = b->blend[0];
  EXPECT_TRUE(a.blendEnable);
  EXPECT_EQ(a.srcColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA);
  EXPECT_EQ(a.dstColorBlendFactor, VK_BLEND_FACTOR_ONE);  // above 20
  EXPECT_EQ(a.colorBlendOp, VK_BLEND_OP_REVERSE_SUBTRACT);
  EXPECT_EQ(a.srcAlphaBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE);
  EXPECT_EQ(a.dstAlphaBlendFactor, VK_BLEND_FACTOR_CONSTANT_COLOR);
  EXPECT_EQ(a.alphaBlendOp, VK_BLEND_OP_ADD);
  EXPECT_EQ(a.colorWriteMask, 0xFu);
  EXPECT_FALSE(b->blend[1].blendEnable) << "empty slot";
  EXPECT_EQ(b->blend[1].colorWriteMask, 0u);
  EXPECT_EQ(b->depth_stencil.front.passOp, VK_STENCIL_OP_ZERO);
  EXPECT_EQ(b->rendering.stencilAttachmentFormat, VK_FORMAT_D32_SFLOAT_S8_UINT);
  EXPECT_EQ(b->dynamic_count, 7u);
  EXPECT_EQ(b->dynamic[6], VK_DYNAMIC_STATE_DEPTH_BIAS);
  // The debug switch and an unblendable format turn blending off; the
  // device feature lets the clip control through.
  env.debug_bits = 0x2;
  env.depth_clip_control = true;
  VkRenderer::build_pipeline(d, VK_NULL_HANDLE, modules, env, *b);
  EXPECT_FALSE(b->blend[0].blendEnable);
  EXPECT_EQ(b->viewport.pNext, &b->clip_control);
  env.debug_bits = 0;
  env.blendable = [](VkFormat) { return false; };
  VkRenderer::build_pipeline(d, VK_NULL_HANDLE, modules, env, *b);
  EXPECT_FALSE(b->blend[0].blendEnable);
}

TEST(PipelineList, WalkStopsAtATornRecord) {
  std::vector<std::uint8_t> f = {'Z', 'O', 'R', 'V', 'P', 'I', 'P', 'E', 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'};
  VkRenderer::PipelineList l = VkRenderer::walk_pipeline_list(f.data(), f.size());
  ASSERT_EQ(l.status, VkRenderer::PipelineList::ok);
  ASSERT_EQ(l.keys.size(), 1u);
  EXPECT_EQ(l.keys[0], (std::pair<std::size_t, std::size_t>{16, 2}));
  EXPECT_EQ(l.whole_end, f.size());
  // A length past the end, and a length field cut short.
  for (std::vector<std::uint8_t> tail : {std::vector<std::uint8_t>{9, 0, 0, 0, 'x'}, {1, 0}}) {
    std::vector<std::uint8_t> g = f;
    g.insert(g.end(), tail.begin(), tail.end());
    l = VkRenderer::walk_pipeline_list(g.data(), g.size());
    EXPECT_EQ(l.keys.size(), 1u);
    EXPECT_EQ(l.whole_end, f.size());
  }
  EXPECT_EQ(VkRenderer::walk_pipeline_list(f.data(), 11).status, VkRenderer::PipelineList::too_short);
  f[8] = 1;
  EXPECT_EQ(VkRenderer::walk_pipeline_list(f.data(), f.size()).status, VkRenderer::PipelineList::foreign);
  f[8] = 2;
  f[0] = 'X';
  EXPECT_EQ(VkRenderer::walk_pipeline_list(f.data(), f.size()).status, VkRenderer::PipelineList::foreign);
}

// Processes starting the list at the same moment: one header, then every
// record whole.
TEST(PipelineList, ProcessesStartingTheListAtOnceWriteOneHeader) {
  fs::path const dir = fs::temp_directory_path() / ("zorv_pipelist_" + std::to_string(getpid()));
  for (int round = 0; round < 16; ++round) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path const list = dir / "pipelines.bin";
    std::vector<std::function<int()>> children;
    for (int c = 0; c < 4; ++c)
      children.push_back([&list, c] {
        zorv::fs::StreamFile f;
        std::string rec(4, '\0');
        rec[0] = 5;
        rec += "key-" + std::to_string(c);
        zorv::fs::FileLock const lock(list);
        if (!lock.held() || !VkRenderer::open_pipeline_list(f, list, nullptr) || !f.write(rec)) return 1;
        return f.finish() ? 0 : 1;
      });
    ASSERT_TRUE(zorv::support::race_in_children(children)) << "round " << round;
    std::vector<std::uint8_t> const bytes = read_all(list);
    VkRenderer::PipelineList const l = VkRenderer::walk_pipeline_list(bytes.data(), bytes.size());
    EXPECT_EQ(l.status, VkRenderer::PipelineList::ok) << "round " << round;
    EXPECT_EQ(l.keys.size(), 4u) << "round " << round;
    EXPECT_EQ(l.whole_end, bytes.size()) << "round " << round;
  }
  fs::remove_all(dir);
}

TEST(PipelineList, WorkersAreOneFewerThanTheHardwareThreads) {
  for (auto [hw, want] : {std::pair<unsigned, unsigned>{0, 1}, {1, 1}, {2, 1}, {3, 2}, {8, 7}})
    EXPECT_EQ(VkRenderer::precompile_workers(hw), want) << hw;
}

TEST(ShaderMeta, EntriesAndRefusals) {
  VkRenderer::ShaderInfo info;
  ASSERT_TRUE(VkRenderer::parse_shader_meta("ubo 1 4\nsampler 0 1\ninput 3\n", info));
  ASSERT_EQ(info.ubos.size(), 1u);
  EXPECT_EQ(info.ubos[0].rows, 4u);
  EXPECT_EQ(info.samplers[0].type, 1u);
  EXPECT_EQ(info.inputs, std::vector<std::uint32_t>{3});
  EXPECT_EQ(VkRenderer::binding_signature(info), "u1s0");
  // Unknown words are skipped; parsing ends at the first bad number.
  VkRenderer::ShaderInfo cut;
  ASSERT_TRUE(VkRenderer::parse_shader_meta("junk ubo 2 1 input x input 5", cut));
  EXPECT_EQ(cut.ubos.size(), 1u);
  EXPECT_TRUE(cut.inputs.empty());
  for (char const* bad : {"ubo 16 1", "ubo 1 1 ubo 1 2", "sampler 32 1", "sampler 3 1 sampler 3 0", "input 32",
                          "input 4 input 4"}) {
    VkRenderer::ShaderInfo i;
    EXPECT_FALSE(VkRenderer::parse_shader_meta(bad, i)) << bad;
  }
}

TEST(ShaderMeta, SpirvHeaderIsChecked) {
  std::vector<std::uint8_t> ok(20, 0);
  std::uint32_t const magic = 0x07230203;
  std::memcpy(ok.data(), &magic, 4);
  EXPECT_TRUE(VkRenderer::spirv_ok(ok));
  std::vector<std::uint8_t> odd = ok;
  odd.push_back(0);
  EXPECT_FALSE(VkRenderer::spirv_ok(odd));
  EXPECT_FALSE(VkRenderer::spirv_ok(std::vector<std::uint8_t>(ok.begin(), ok.begin() + 16)));
  std::vector<std::uint8_t> swapped = ok;
  std::reverse(swapped.begin(), swapped.begin() + 4);
  EXPECT_FALSE(VkRenderer::spirv_ok(swapped));
}

// A valid module against the meta beside it: what it declares must be what
// the pipeline layout and vertex input made from the meta give it.
TEST(ShaderMeta, ModuleInterfaceMustAgreeWithItsMeta) {
  using zorv::latte::Stage;
  std::string const head = "#version 450\n";
  std::string const ubo1 = "layout(set = 1, binding = 0, std140) uniform B { ivec4 d[1]; } ub0;\n";
  std::string const frag_body =
      "layout(location = 0) in vec4 v0;\nlayout(location = 0) out vec4 o0;\n"
      "void main() { o0 = v0 * intBitsToFloat(ub0.d[0]); }\n";
  auto frag = [&](std::string const& decls, std::string const& use) {
    return head + ubo1 + decls + "layout(location = 0) in vec4 v0;\nlayout(location = 0) out vec4 o0;\n" +
           "void main() { o0 = v0 * intBitsToFloat(ub0.d[0])" + use + "; }\n";
  };
  std::string const vert =
      head + "layout(location = 0) in uvec4 a0;\nlayout(location = 5) in uvec4 a5;\n"
             "layout(location = 0) out vec4 v0;\n"
             "void main() { gl_Position = uintBitsToFloat(a0); v0 = uintBitsToFloat(a5); }\n";
  struct Case {
    char const* name;
    Stage stage;
    std::string glsl;
    char const* meta;
    char const* why;  // empty: agrees
    int checked_as = -1;  // the stage it is looked at as, when not its own
  } const cases[] = {
      {"agrees", Stage::pixel, head + ubo1 + frag_body, "ubo 0 1", ""},
      {"lists more than it uses", Stage::pixel, head + ubo1 + frag_body, "ubo 0 1 ubo 3 2 sampler 1 1", ""},
      {"samples set 1 binding 32, meta has only ubo 0", Stage::pixel,
       frag("layout(set = 1, binding = 32) uniform sampler2D tex0;\n", " * texture(tex0, v0.xy)"), "ubo 0 1",
       "set 1 binding 32 (sampler) is not in its meta"},
      {"uniform block larger than its meta's rows", Stage::pixel,
       head + "layout(set = 1, binding = 0, std140) uniform B { ivec4 d[4]; } ub0;\n" +
           "layout(location = 0) in vec4 v0;\nlayout(location = 0) out vec4 o0;\n" +
           "void main() { o0 = v0 * intBitsToFloat(ub0.d[3]); }\n",
       "ubo 0 3", "set 1 binding 0 reads more than the 3 rows of its meta"},
      {"uniform block of its meta's rows", Stage::pixel,
       head + "layout(set = 1, binding = 0, std140) uniform B { ivec4 d[4]; } ub0;\n" +
           "layout(location = 0) in vec4 v0;\nlayout(location = 0) out vec4 o0;\n" +
           "void main() { o0 = v0 * intBitsToFloat(ub0.d[3]); }\n",
       "ubo 0 4", ""},
      {"uniform block not listed", Stage::pixel,
       frag("layout(set = 1, binding = 3, std140) uniform C { ivec4 d[1]; } ub3;\n", " * intBitsToFloat(ub3.d[0])"),
       "ubo 0 1", "set 1 binding 3 (uniform block) is not in its meta"},
      {"uniform block in another stage's set", Stage::pixel,
       head + "layout(set = 0, binding = 0, std140) uniform B { ivec4 d[1]; } ub0;\n" + frag_body, "ubo 0 1",
       "a resource in descriptor set 0, not 1"},
      {"2D sampler where the meta says depth compare", Stage::pixel,
       frag("layout(set = 1, binding = 32) uniform sampler2D tex0;\n", " * texture(tex0, v0.xy)"),
       "ubo 0 1 sampler 0 6", "set 1 binding 32 samples another kind of texture than its meta's type 6"},
      {"storage buffer", Stage::pixel,
       frag("layout(set = 1, binding = 1, std430) buffer S { vec4 x; } sb;\n", " * sb.x"), "ubo 0 1 ubo 1 1",
       "set 1 binding 1 is of a kind no binding has"},
      {"vertex input the meta does not list", Stage::vertex, vert, "input 0 input 1",
       "vertex input location 5 is not in its meta"},
      {"vertex inputs listed", Stage::vertex, vert, "input 0 input 5", ""},
      {"a vertex module where a pixel shader belongs", Stage::vertex, vert, "input 0 input 5",
       "its entry point is not one of this stage", 1},
      {"varying beyond the device's locations", Stage::vertex,
       head + "layout(location = 0) in uvec4 a0;\nlayout(location = 31) out vec4 v31;\n"
              "void main() { gl_Position = uintBitsToFloat(a0); v31 = vec4(1.0); }\n",
       "input 0", "varying location 31 is beyond the device's 16"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::vector<std::uint32_t> const words = zorv::latte::compile_glsl(c.glsl, c.stage, c.name, false, &error);
    ASSERT_FALSE(words.empty()) << error;
    std::vector<std::uint8_t> code(words.size() * 4);
    std::memcpy(code.data(), words.data(), code.size());
    ASSERT_TRUE(VkRenderer::spirv_ok(code) && VkRenderer::spirv_valid(code));
    VkRenderer::ShaderInfo meta;
    ASSERT_TRUE(VkRenderer::parse_shader_meta(c.meta, meta));
    int const stage = c.checked_as >= 0 ? c.checked_as : static_cast<int>(c.stage);
    EXPECT_EQ(VkRenderer::spirv_interface_mismatch(code, stage, meta, 16), c.why);
  }
}

// ---------------------------------------------------------------------------
// On the device.

class RendererPipelines : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_NE(guest(), nullptr) << "no 4 GiB guest reservation";
    dir = fs::temp_directory_path() / ("zorv_pipe_" + std::to_string(getpid()));
    fs::remove_all(dir);
    build_cache(dir);
    zorv::test::arm_validation(GetParam());
    presenter = std::make_unique<Presenter>();
    ASSERT_TRUE(presenter->init("Zib-Zib", 1280, 720, true)) << "no Vulkan device: " << presenter->error;
    start();
  }
  void TearDown() override {
    r.reset();
    presenter.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    EXPECT_EQ(zorv::test::take_validation_messages(), "") << "the validation layer reported messages";
  }
  // A new renderer over the same cache folder (a later run).
  void start() {
    r.reset();
    std::string error;
    std::unique_ptr<Renderer> made = Renderer::create(presenter->vk(), guest(), dir / "shaders", &error);
    ASSERT_TRUE(made) << error;
    r.reset(static_cast<VkRenderer*>(made.release()));
  }
  VkPipeline demo_pipeline(Desc const& d) {
    VkRenderer::ShaderInfo const* sh[3] = {r->shader_by_key(0, d.vs), r->shader_by_key(1, d.ps), nullptr};
    return r->pipeline_for(d, sh);
  }
  fs::path list() const { return dir / "pipelines.bin"; }

  fs::path dir;
  std::unique_ptr<Presenter> presenter;
  std::unique_ptr<VkRenderer> r;
  std::vector<zorv::latte::Shader> demo = zorv::support::demo_shaders();
};

INSTANTIATE_TEST_SUITE_P(Modes, RendererPipelines, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& i) { return i.param ? "Legacy" : "Modern"; });

TEST_P(RendererPipelines, StandInShadersLoadByKeyAndByGuestAddress) {
  std::uint64_t const vkey = demo[0].key(), pkey = demo[1].key();
  // Two guest copies of the vertex shader: two bindings, one record.
  put_shader(demo[0], 0x10000000, 0x10001000);
  put_shader(demo[0], 0x10002000, 0x10003000);
  VkRenderer::ShaderInfo const* a = r->shader(0, 0x10000000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(r->shader(0, 0x10002000), a);
  EXPECT_EQ(r->shader_map.size(), 2u);
  EXPECT_EQ(a->key, vkey);
  EXPECT_EQ(a->inputs, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(a->layout, r->set_layouts.at("")) << "no uniform blocks or samplers: the empty layout";
  // No geometry shader: nothing is looked up.
  EXPECT_EQ(r->shader(2, 0), nullptr);
  EXPECT_EQ(r->shader_map.size(), 2u);

  VkRenderer::ShaderInfo const* p = r->shader_by_key(1, pkey);
  ASSERT_TRUE(p->ok);
  ASSERT_EQ(p->ubos.size(), 1u);
  EXPECT_EQ(p->ubos[0].slot, 0u);
  EXPECT_EQ(p->layout, r->set_layouts.at("u0"));

  // A signature of a uniform block and a sampler.
  fs::path const sh = dir / "shaders";
  fs::copy_file(sh / (stem(vkey, "vert") + ".spv"), sh / (stem(7, "vert") + ".spv"));
  // (The module's own inputs 0 and 1 listed too: a meta may list more than its
  // module uses, not less.)
  write_text(sh / (stem(7, "vert") + ".meta"), "ubo 1 4\nsampler 0 1\ninput 0\ninput 1\ninput 3\n");
  VkRenderer::ShaderInfo const* s7 = r->shader_by_key(0, 7);
  ASSERT_TRUE(s7->ok);
  EXPECT_EQ(r->set_layouts.count("u1s0"), 1u);
  EXPECT_EQ(s7->layout, r->set_layouts.at("u1s0"));
}

TEST_P(RendererPipelines, BrokenCacheFilesFailOnceWithTheirText) {
  fs::path const sh = dir / "shaders";
  std::vector<std::uint8_t> const spv = read_all(sh / (stem(demo[0].key(), "vert") + ".spv"));
  std::vector<std::uint8_t> torn(spv.begin(), spv.end() - 2);
  write_all(sh / (stem(11, "vert") + ".spv"), torn);
  write_all(sh / (stem(12, "vert") + ".spv"), spv);
  write_text(sh / (stem(12, "vert") + ".meta"), "input 2 input 2\n");
  struct {
    std::uint64_t key;
    std::string text;
  } const cases[] = {
      {10, "no translated shader " + stem(10, "vert") + " (the shader cache is incomplete)"},
      {11, "bad SPIR-V " + stem(11, "vert")},
      {12, "bad shader interface " + stem(12, "vert")},
  };
  for (auto const& c : cases) {
    VkRenderer::ShaderInfo* info = r->shader_by_key(0, c.key);
    EXPECT_FALSE(info->ok);
    EXPECT_EQ(info->module, VK_NULL_HANDLE);
    EXPECT_EQ(r->warned.count(c.text), 1u) << c.text;
    // Remembered: the same record, no second attempt.
    EXPECT_EQ(r->shader_by_key(0, c.key), info);
  }
  // A program reaching past 2^32 is hashed only up to the end of the guest
  // space: a key no cache file has, and no read past the reservation.
  put_shader(demo[1], 0x10004000, 0x10005000);
  put_be32(0x10004000 + 164, 0x1000);
  put_be32(0x10004000 + 168, 0xFFFFFF00u);
  EXPECT_EQ(r->shader(1, 0x10004000), nullptr);
  // A register block that would run past 2^32 is not read at all.
  EXPECT_EQ(r->shader(0, 0xFFFFFF40u), nullptr);
}

TEST_P(RendererPipelines, FirstRunRecordsSecondRunPrecompiles) {
  Desc const d = demo_desc();
  VkPipeline first = demo_pipeline(d);
  ASSERT_NE(first, VK_NULL_HANDLE);
  EXPECT_EQ(demo_pipeline(d), first);
  std::vector<std::uint8_t> file = read_all(list());
  std::string const key = key_of(d);
  ASSERT_EQ(file.size(), 12 + 4 + key.size());
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "ZORVPIPE");
  EXPECT_EQ(file[8], 2);
  EXPECT_EQ(std::string(file.begin() + 16, file.end()), key);
  r->save_caches();
  EXPECT_TRUE(fs::exists(dir / "pipeline_cache.bin"));
  EXPECT_FALSE(fs::exists(dir / "pipeline_cache.tmp"));

  start();
  // The driver's cache of this run is saved by the precompile that built
  // something, before the game adds any pipeline.
  fs::remove(dir / "pipeline_cache.bin");
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  EXPECT_EQ(r->precompile([&](std::size_t done, std::size_t total) { calls.emplace_back(done, total); }), 1u);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_TRUE(fs::exists(dir / "pipeline_cache.bin"));
  ASSERT_EQ(r->pipelines.count(key), 1u);
  VkPipeline const pre = r->pipelines.at(key);
  EXPECT_NE(pre, VK_NULL_HANDLE);
  // The draw path finds it and records nothing more.
  EXPECT_EQ(demo_pipeline(d), pre);
  EXPECT_EQ(read_all(list()).size(), file.size());
  EXPECT_EQ(r->pipelines_saved, r->pipelines.size());
}

TEST_P(RendererPipelines, DriverCacheIsReplacedNotRewritten) {
  ASSERT_NE(demo_pipeline(demo_desc()), VK_NULL_HANDLE);
  // pipeline_cache.bin shares its data with another name: writing in place
  // would change both, a rename of a new file leaves the other alone.
  write_text(dir / "old", "old cache");
  fs::create_hard_link(dir / "old", dir / "pipeline_cache.bin");
  r->save_caches();
  EXPECT_EQ(read_all(dir / "old"), (std::vector<std::uint8_t>{'o', 'l', 'd', ' ', 'c', 'a', 'c', 'h', 'e'}));
  std::vector<std::uint8_t> const saved = read_all(dir / "pipeline_cache.bin");
  EXPECT_GT(saved.size(), 16u);
  // Nothing new since: no write at all.
  fs::remove(dir / "pipeline_cache.bin");
  r->save_caches();
  EXPECT_FALSE(fs::exists(dir / "pipeline_cache.bin"));
}

// FIFOs and links where the pipeline files go: nothing blocks the draw or
// the cache save, nothing is written through a link; a full disk leaves no
// empty list behind.
TEST_P(RendererPipelines, FifosLinksAndAFullDisk) {
  fs::path const outside = dir / "outside";
  std::string const precious = "precious";
  write_text(outside, precious);
  Desc const d = demo_desc();
  Desc other = d;
  other.cull_back = 0;
  Desc third = d;
  third.cull_front = 1;

  // The driver's cache at start-up: a FIFO is named once and left alone.
  ASSERT_TRUE(zorv::support::make_fifo(dir / "pipeline_cache.bin"));
  start();
  EXPECT_EQ(std::count_if(r->warned.begin(), r->warned.end(),
                          [&](std::string const& w) { return w.find("pipeline_cache.bin") != std::string::npos; }),
            1);
  fs::remove(dir / "pipeline_cache.bin");

  ASSERT_TRUE(zorv::support::make_fifo(list()));
  ASSERT_TRUE(zorv::support::make_fifo(dir / "pipeline_cache.tmp"));
  {
    zorv::support::FifoWatchdog watch_list(list()), watch_tmp(dir / "pipeline_cache.tmp");
    EXPECT_EQ(r->precompile(nullptr), 0u);
    EXPECT_NE(demo_pipeline(d), VK_NULL_HANDLE);
    EXPECT_NE(demo_pipeline(other), VK_NULL_HANDLE);
    r->save_caches();
    EXPECT_FALSE(watch_list.fired()) << "the draw blocked on a FIFO at pipelines.bin";
    EXPECT_FALSE(watch_tmp.fired()) << "the cache save blocked on a FIFO at pipeline_cache.tmp";
  }
  // One warning naming the list, whatever the reason's wording.
  auto warned_about_list = [&] {
    std::string const prefix = "can't write " + list().string() + ": ";
    return std::count_if(r->warned.begin(), r->warned.end(),
                         [&](std::string const& w) { return w.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(warned_about_list(), 1);
  EXPECT_TRUE(fs::is_fifo(list()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "pipeline_cache.bin")));

  // Links at both names, and a list behind a link that has a torn record.
  fs::remove(list());
  fs::remove(dir / "pipeline_cache.tmp");
  fs::remove(dir / "pipeline_cache.bin");
  std::vector<std::uint8_t> linked = {'Z', 'O', 'R', 'V', 'P', 'I', 'P', 'E', 2, 0, 0, 0, 9, 0, 0, 0, 'x'};
  write_all(outside, linked);
  fs::create_symlink(outside, list());
  fs::create_symlink(outside, dir / "pipeline_cache.tmp");
  start();
  EXPECT_EQ(r->precompile(nullptr), 0u);
  EXPECT_NE(demo_pipeline(d), VK_NULL_HANDLE);
  r->save_caches();
  EXPECT_EQ(read_all(outside), linked);
  EXPECT_TRUE(fs::is_symlink(list()));
  EXPECT_EQ(warned_about_list(), 1);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "pipeline_cache.bin")));

  // No room for the header: no list at all, and the draw goes on.
  fs::remove(list());
  start();
  {
    zorv::support::FileSizeLimit full(0);
    EXPECT_NE(demo_pipeline(third), VK_NULL_HANDLE);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(list())));
}

// Another process holding the list's lock (a stuck one, or flock(1)) never
// stops a draw: the new pipeline's record waits, the cache save says so in
// one line, and the record is written once the lock is free.
TEST_P(RendererPipelines, ListHeldByAnotherProcessNeverStopsADraw) {
  Desc const d = demo_desc();
  zorv::support::LockHolder holder(dir / "pipelines.bin.lock");
  ASSERT_TRUE(holder.held());
  VkPipeline p = VK_NULL_HANDLE;
  ASSERT_TRUE(zorv::support::ends_within([&] { p = demo_pipeline(d); }, [&] { holder.release(); }))
      << "the draw waited for the other process";
  EXPECT_NE(p, VK_NULL_HANDLE);
  EXPECT_FALSE(fs::exists(list()));
  ASSERT_TRUE(zorv::support::ends_within([&] { r->save_caches(); }, [&] { holder.release(); }));
  EXPECT_EQ(r->warned.count("1 new pipelines not recorded yet: " + (dir / "pipelines.bin.lock").string() +
                            " is held by another process"),
            1u);
  holder.release();
  r->save_caches();
  std::vector<std::uint8_t> const file = read_all(list());
  VkRenderer::PipelineList const l = VkRenderer::walk_pipeline_list(file.data(), file.size());
  ASSERT_EQ(l.keys.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(file.data() + l.keys[0].first), l.keys[0].second), key_of(d));
  EXPECT_EQ(l.whole_end, file.size());
}

// A torn last record is cut only under the lock: while another process
// holds it (that record may be its append in the making) the list is read
// as it is and left whole, and this run adds nothing after the tail.
TEST_P(RendererPipelines, TornListIsCutOnlyUnderTheLock) {
  Desc const d = demo_desc();
  std::string const key = key_of(d);
  std::vector<std::uint8_t> f = {'Z', 'O', 'R', 'V', 'P', 'I', 'P', 'E', 2, 0, 0, 0};
  std::uint32_t const n = static_cast<std::uint32_t>(key.size());
  f.insert(f.end(), reinterpret_cast<std::uint8_t const*>(&n), reinterpret_cast<std::uint8_t const*>(&n) + 4);
  f.insert(f.end(), key.begin(), key.end());
  std::size_t const whole = f.size();
  f.insert(f.end(), {40, 0, 0, 0, 'x', 'y'});
  write_all(list(), f);
  {
    zorv::support::LockHolder holder(dir / "pipelines.bin.lock");
    ASSERT_TRUE(holder.held());
    start();
    EXPECT_EQ(r->precompile(nullptr), 1u);
    EXPECT_EQ(read_all(list()), f) << "cut while another process held the list";
    Desc other = d;
    other.cull_back = 0;
    ASSERT_NE(demo_pipeline(other), VK_NULL_HANDLE);
    holder.release();
    r->save_caches();
    EXPECT_EQ(read_all(list()), f) << "a record was added after the torn tail";
  }
  start();
  EXPECT_EQ(r->precompile(nullptr), 1u);
  EXPECT_EQ(fs::file_size(list()), whole);
}

TEST_P(RendererPipelines, DamagedListsRecover) {
  Desc const d = demo_desc();
  std::string const key = key_of(d);
  std::vector<std::uint8_t> header = {'Z', 'O', 'R', 'V', 'P', 'I', 'P', 'E', 2, 0, 0, 0};
  auto record = [](std::string const& k) {
    std::vector<std::uint8_t> rec(4 + k.size());
    std::uint32_t const n = static_cast<std::uint32_t>(k.size());
    std::memcpy(rec.data(), &n, 4);
    std::memcpy(rec.data() + 4, k.data(), k.size());
    return rec;
  };

  // Another version or another magic: deleted, and the next new pipeline
  // starts a fresh file.
  for (std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{1}}) {
    std::vector<std::uint8_t> f = header;
    (bad == 0 ? f[0] : f[8]) = bad == 0 ? 'X' : 1;
    std::vector<std::uint8_t> rec = record(key);
    f.insert(f.end(), rec.begin(), rec.end());
    write_all(list(), f);
    start();
    EXPECT_EQ(r->precompile(nullptr), 0u);
    EXPECT_FALSE(fs::exists(list()));
  }
  ASSERT_NE(demo_pipeline(d), VK_NULL_HANDLE);
  EXPECT_EQ(read_all(list()).size(), 16 + key.size());

  // Eleven bytes: ignored and kept.
  write_all(list(), std::vector<std::uint8_t>(header.begin(), header.begin() + 11));
  start();
  EXPECT_EQ(r->precompile(nullptr), 0u);
  EXPECT_EQ(fs::file_size(list()), 11u);

  // Over the size limit: not read, and removed rather than left to grow.
  write_all(list(), header);
  fs::resize_file(list(), (std::uintmax_t{64} << 20) + 1);
  start();
  EXPECT_EQ(r->precompile(nullptr), 0u);
  EXPECT_FALSE(fs::exists(list()));

  // A whole record, a record of garbage, one of a missing shader, one of a
  // location past the limit, then a torn record: the good one is built, the
  // three bad ones counted once, and the torn tail cut off.
  Desc missing = d;
  missing.ps = 0x1234;
  Desc far = d;
  far.vertex_semantics[1] = 40;
  std::vector<std::uint8_t> f = header;
  for (std::string const& k : {key, std::string("garbage"), key_of(missing), key_of(far)}) {
    std::vector<std::uint8_t> rec = record(k);
    f.insert(f.end(), rec.begin(), rec.end());
  }
  std::size_t const whole = f.size();
  std::vector<std::uint8_t> torn = record(key);
  f.insert(f.end(), torn.begin(), torn.begin() + 20);
  write_all(list(), f);
  start();
  EXPECT_EQ(r->precompile(nullptr), 1u);
  EXPECT_EQ(r->warned.count("3 recorded pipelines refer to shaders that are not in the cache"), 1u);
  EXPECT_EQ(fs::file_size(list()), whole);
  // A new pipeline appends a record the next walk reads whole.
  Desc other = d;
  other.cull_back = 0;
  ASSERT_NE(demo_pipeline(other), VK_NULL_HANDLE);
  std::vector<std::uint8_t> now = read_all(list());
  VkRenderer::PipelineList l = VkRenderer::walk_pipeline_list(now.data(), now.size());
  ASSERT_EQ(l.keys.size(), 5u);
  EXPECT_EQ(l.whole_end, now.size());
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(now.data() + l.keys[4].first), l.keys[4].second),
            key_of(other));
}

TEST_P(RendererPipelines, VertexCacheConvertsOnceAndStreamsChangingData) {
  constexpr std::uint32_t kData = 0x20000000;
  DrawState state;
  state.attrib_buffers[3] = {kData, 36, 12};
  AttribStream st;
  st.buffer = 3;
  st.format = 17;  // three big-endian floats
  st.endianSwap = 2;
  st.mask = 0x00010205;
  for (std::uint32_t i = 0; i < 9; ++i) put_be32(kData + 4 * i, 0x3F800000 + i);
  std::vector<AttribStream const*> streams = {&st, nullptr};
  VkRenderer::Alloc out;
  ASSERT_TRUE(r->convert_streams(streams, 3, false, false, out, state, 0));
  EXPECT_EQ(r->vertex_conversions, 1u);
  EXPECT_NE(out.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(out.data, nullptr) << "static copy";
  VkBuffer const static_buffer = out.buffer;
  ASSERT_TRUE(r->convert_streams(streams, 3, false, false, out, state, 0));
  EXPECT_EQ(r->vertex_conversions, 1u);
  EXPECT_EQ(out.buffer, static_buffer);
  // A host read copies into streaming memory although a static copy exists.
  ASSERT_TRUE(r->convert_streams(streams, 3, false, true, out, state, 0));
  EXPECT_EQ(r->vertex_conversions, 1u);
  ASSERT_NE(out.data, nullptr);
  std::uint32_t words[24];
  std::memcpy(words, out.data, sizeof words);
  EXPECT_EQ(words[4 * 2 + 1], 0x3F800004u) << "vertex 1, y";
  EXPECT_EQ(words[4 * 2 + 3], 0x3F800000u) << "selector 5: one";
  EXPECT_EQ(words[4 * 3], 0u) << "no stream: zero words";
  EXPECT_EQ(r->streamed_vertex_bytes, 96u);

  // Bytes that change in every frame: dynamic at the first reconversion.
  for (int f = 0; f < 3; ++f) {
    put_be32(kData, 0x40000000 + static_cast<std::uint32_t>(f));
    r->end_frame();
    ASSERT_TRUE(r->convert_streams(streams, 3, false, false, out, state, 0));
    EXPECT_NE(out.data, nullptr) << "frame " << f << " streams";
  }
  EXPECT_EQ(r->vertex_conversions, 4u);

  // No streams still give 16 bytes; a length past the cap skips the draw.
  ASSERT_TRUE(r->convert_streams({}, 5, false, true, out, state, 0));
  EXPECT_NE(out.data, nullptr);
  EXPECT_FALSE(r->convert_streams(streams, 0xFFFFFFFFu, true, false, out, state, 0));
  EXPECT_EQ(r->skip_reasons["vertex data too large"], 1u);
  r->end_frame();
}

}  // namespace
