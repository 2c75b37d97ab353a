// The demo title's shader containers: a vertex and a pixel shader that the
// demo program draws with, written with the container writer and the
// microcode assembler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "latte/gfd.h"

namespace zorv::support {

// Path of the demo container inside the title folder (under content/, where
// the shader cache builder looks for containers).
inline constexpr const char* kDemoShaderPath = "content/nativeCafe/es/demo.gsh";

// Vertex shader: attribute semantic 0 (position) to the position, attribute
// semantic 1 (colour) to parameter 0 (varying semantic 0). Pixel shader: the
// colour times the tint of uniform block 0 ("DemoTint"), to colour target 0.
std::vector<latte::Shader> demo_shaders();

// The container holding both.
std::vector<std::uint8_t> demo_shader_container();

// The shader cache the builder makes of content holding only the demo
// container, built into dir with one worker; the number of shaders written.
int build_demo_shader_cache(const std::filesystem::path& dir);

}  // namespace zorv::support
