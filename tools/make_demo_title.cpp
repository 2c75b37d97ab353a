// Writes the demo title's dump: the base game 000500001F7A2D00 and its update
// 0005000E1F7A2D00 at version 32, each a title folder (code, content, meta)
// with the synthetic executable in the update, and the same two titles in one
// .wua archive. The output depends only on the writers' input.
//
//   make_demo_title <folder>   writes <folder>/base, <folder>/update and
//                              <folder>/ZRVG_demo.wua
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/demo_title.h"
#include "tests/support/wua_writer.h"

namespace {

bool write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& data) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo_title <folder>\n");
    return 1;
  }
  const std::filesystem::path out = argv[1];
  std::error_code ec;
  std::filesystem::remove_all(out / "base", ec);
  std::filesystem::remove_all(out / "update", ec);
  const zorv::support::DemoTitle demo = zorv::support::demo_title();
  std::vector<zorv::support::WuaEntry> archive;
  for (const auto& [folder, files, archive_folder] :
       {std::tuple{"base", &demo.base, zorv::support::kDemoBaseFolder},
        std::tuple{"update", &demo.update, zorv::support::kDemoUpdateFolder}}) {
    for (const auto& f : *files) {
      if (!write_file(out / folder / f.path, f.data)) {
        std::fprintf(stderr, "make_demo_title: cannot write %s\n", (out / folder / f.path).c_str());
        return 1;
      }
      archive.push_back({std::string(archive_folder) + "/" + f.path, f.data});
    }
  }
  std::string err;
  if (!zorv::support::write_wua(out / "ZRVG_demo.wua", archive, {}, &err)) {
    std::fprintf(stderr, "make_demo_title: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
