// A title found in a game dump, and the opened game.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs/overlay.h"
#include "fs/tree.h"

namespace zorv::fs {

struct Title {
  std::uint64_t title_id = 0;
  std::uint32_t version = 0;     // 0 when the metadata gives none
  std::string label;             // where it was found, for messages
  std::shared_ptr<Tree> tree;    // the title folder (code, content, meta)
};

struct GameImage {
  std::vector<std::filesystem::path> sources;  // as the caller passed them
  Title base;
  Title update;  // title ID 0 and a null tree when there is no update
  std::vector<std::uint8_t> rpx;  // the whole game executable
  std::string sha1;               // its digest, 40 lower-case hex digits

  // The game's guest volumes over the base and update trees and save_dir.
  OverlayFs make_fs(const std::filesystem::path& save_dir) const;
};

}  // namespace zorv::fs
