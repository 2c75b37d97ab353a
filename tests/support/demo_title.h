// The files of the demo title's dump: base game and update at version 32,
// each a title folder with code, content and meta.
#pragma once

#include <vector>

#include "tests/support/wua_writer.h"

namespace zorv::support {

// Folder names of the two titles inside the demo archive.
inline constexpr const char* kDemoBaseFolder = "000500001F7A2D00";
inline constexpr const char* kDemoUpdateFolder = "0005000E1F7A2D00";

struct DemoTitle {
  std::vector<WuaEntry> base;    // paths relative to the title folder
  std::vector<WuaEntry> update;
};

// app.xml and meta.xml texts of a title.
std::vector<std::uint8_t> app_xml(std::uint64_t title_id, std::uint32_t version);
std::vector<std::uint8_t> meta_xml(std::uint64_t title_id, std::uint32_t version);

DemoTitle demo_title();

}  // namespace zorv::support
