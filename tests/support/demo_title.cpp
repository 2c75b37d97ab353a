/*
 * Assembles the demo title in memory as two lists of path and bytes, one for the base game and one
 * for its update. Both carry an executable and the two XML descriptions under the same paths,
 * while their content files differ, so a reader of both must combine them: the shader container
 * exists in the base alone.
 */
#include "tests/support/demo_title.h"

#include <cstdio>
#include <string>

#include "tests/support/demo_shaders.h"
#include "tests/support/rpx_writer.h"

namespace zorv::support {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

std::vector<std::uint8_t> app_xml(std::uint64_t title_id, std::uint32_t version) {
  char b[512];
  // The id is padded to 16 hex digits and the version to at least 4, so version 32 is written as
  // 0020.
  std::snprintf(b, sizeof b,
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<app type=\"complex\" access=\"777\">\n"
                "  <version type=\"unsignedInt\" length=\"4\">16</version>\n"
                "  <title_id type=\"hexBinary\" length=\"8\">%016llX</title_id>\n"
                "  <title_version type=\"hexBinary\" length=\"2\">%04X</title_version>\n</app>\n",
                static_cast<unsigned long long>(title_id), version);
  // The conversion to std::string stops at the terminating NUL, so the unused rest of the buffer
  // is not part of the file.
  return bytes(b);
}

std::vector<std::uint8_t> meta_xml(std::uint64_t title_id, std::uint32_t version) {
  char b[512];
  // Here the version is decimal: 32 stays 32, unlike the hex form in app.xml.
  std::snprintf(b, sizeof b,
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<menu type=\"complex\" access=\"777\">\n"
                "  <title_id type=\"hexBinary\" length=\"8\">%016llX</title_id>\n"
                "  <title_version type=\"unsignedInt\" length=\"4\">%u</title_version>\n"
                "  <longname_en type=\"string\" length=\"512\">Zorv Demo</longname_en>\n</menu>\n",
                static_cast<unsigned long long>(title_id), version);
  return bytes(b);
}

DemoTitle demo_title() {
  DemoTitle d;
  // The ids differ in the high word alone and match the folder names kDemoBaseFolder and
  // kDemoUpdateFolder; change them together.
  const std::uint64_t base_id = 0x000500001F7A2D00ull, update_id = 0x0005000E1F7A2D00ull;
  std::vector<std::uint8_t> rpx = build_demo_rpx();
  // The base game carries the executable of its first release: different
  // bytes, so that only the update's executable passes the check.
  std::vector<std::uint8_t> base_rpx = rpx;
  base_rpx.push_back(0);

  d.base.push_back({"code/app.xml", app_xml(base_id, 0)});
  d.base.push_back({"code/ZRVG_Cafe_US.rpx", base_rpx});
  d.base.push_back({"meta/meta.xml", meta_xml(base_id, 0)});
  d.base.push_back({"content/demo/hello.txt", bytes("Hello from the demo title's content.\n")});
  d.base.push_back({"content/demo/base_only.txt", bytes("base\n")});
  d.base.push_back({kDemoShaderPath, demo_shader_container()});

  d.update.push_back({"code/app.xml", app_xml(update_id, 32)});
  d.update.push_back({"code/ZRVG_Cafe_US.rpx", rpx});
  d.update.push_back({"meta/meta.xml", meta_xml(update_id, 32)});
  d.update.push_back({"content/demo/update.txt", bytes("update v32\n")});
  return d;
}

}  // namespace zorv::support
