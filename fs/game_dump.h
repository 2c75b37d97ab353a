// Recognition and check of the user's game dump: finds every title in the
// given sources, picks this game's base and update by title ID and accepts
// the dump only when its executable is the one the port was built for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/game_image.h"

namespace zorv::fs {

inline constexpr std::uint64_t kBaseTitleId = 0x000500001F7A2D00ull;
inline constexpr std::uint64_t kUpdateTitleId = 0x0005000E1F7A2D00ull;
inline constexpr std::uint32_t kRequiredUpdateVersion = 32;
inline constexpr const char* kRpxName = "ZRVG_Cafe_US.rpx";
inline constexpr const char* kRpxGuestPath = "/vol/code/ZRVG_Cafe_US.rpx";

// The titles in one source (possibly none), or nothing with the message.
std::optional<std::vector<Title>> scan_source(const std::filesystem::path& source, std::string* err);

// The accepted game, or nothing with the user's message in *err.
std::optional<GameImage> open_game(const std::vector<std::filesystem::path>& sources, std::string* err);

// The first occurrence of <name ...>value< in text (a plain text search).
std::optional<std::string> xml_value(const std::string& text, const char* name);

}  // namespace zorv::fs
