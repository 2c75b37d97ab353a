// Guest volumes: path rules, volume choice, layer order, merged listings and
// the writable volume.
#include <unistd.h>

#include "fs/archive.h"
#include "fs/game_image.h"
#include "fs/overlay.h"
#include "tests/fs/fs_test_util.h"
#include "tests/support/mem_tree.h"
#include "tests/support/wua_writer.h"

namespace zorv::fs {
namespace {

using support::mem_tree;
using test::TempDir;
using test::write_file;

// "(none)" stands for no reader, which keeps a missing file or a folder apart from an empty file.
std::string read_text(const OverlayFs& fs, std::string_view guest) {
  auto r = fs.open(guest);
  if (!r) return "(none)";
  std::string s(r->size(), '\0');
  // Cut to what read returned, so a short read shows as a shorter text and not as trailing NULs.
  s.resize(r->read(0, s.data(), s.size()));
  return s;
}

// The lower layer. shared.bin is longer here than in update_tree, so the size alone tells which
// layer a result came from, and content/hidden/file is a file here but a folder there.
std::shared_ptr<Tree> base_tree() {
  return mem_tree({
      {"code/app.xml", "base app"},
      {"code/ZRVG_Cafe_US.rpx", "base rpx"},
      {"content/b.bin", "base b"},
      {"content/shared.bin", "base shared, longer"},
      {"content/base_only.bin", "base only"},
      {"content/only_base_dir/one.txt", "1"},
      {"content/x", "x in content"},
      {"content/hidden/file", "a file in base"},
      {"content/Common/x.bin", "common"},
  });
}

// The upper layer: it replaces two files of the base, adds one and puts a folder where the base
// has a file.
std::shared_ptr<Tree> update_tree() {
  return mem_tree({
      {"code/ZRVG_Cafe_US.rpx", "update rpx"},
      {"content/shared.bin", "upd shared"},
      {"content/update_only.bin", "update only"},
      {"content/hidden/file/inside", "update has a folder here"},
  });
}

TEST(GuestPaths, SplitRules) {
  struct Case {
    const char* path;
    std::optional<std::vector<std::string>> parts;
  };
  using V = std::vector<std::string>;
  // An empty list is the root and nullopt a path that climbs above it. "/vol/.." comes back to the
  // root and is accepted; "/vol/../../x" goes one step further and is refused, not held at the
  // root. "..." is an ordinary name, and spaces, control bytes and case are kept.
  const Case cases[] = {
      {"/vol/content/a/../b.bin", V{"vol", "content", "b.bin"}},
      {"\\vol\\content\\b.bin", V{"vol", "content", "b.bin"}},
      {"vol//content/./b.bin", V{"vol", "content", "b.bin"}},
      {"/vol/content/", V{"vol", "content"}},
      {"", V{}},
      {"///", V{}},
      {"/vol/..", V{}},
      {"/vol/../../x", std::nullopt},
      {"..", std::nullopt},
      {"/a/.../.x/ b/A", V{"a", "...", ".x", " b", "A"}},
      {"/\xC3\xA9/\x01", V{"\xC3\xA9", "\x01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split_guest(c.path), c.parts);
  }
}

TEST(GuestVolumes, VolumeChoice) {
  TempDir save;
  const OverlayFs fs = make_title_fs(base_tree(), update_tree(), save.path());
  struct Case {
    const char* guest;
    const char* prefix;  // nullptr: no volume
    const char* rel;
  };
  // The prefix is compared by whole parts, so /vol/codex does not hit /vol/code. Dots are resolved
  // before the choice: /vol/save/../content/x belongs to content. /vol has no volume of its own,
  // although volumes lie below it.
  const Case cases[] = {
      {"/vol/content/a/../b.bin", "/vol/content", "b.bin"},
      {"\\vol\\content\\b.bin", "/vol/content", "b.bin"},
      {"vol//content/./b.bin", "/vol/content", "b.bin"},
      {"/vol/content", "/vol/content", ""},
      {"/vol/content/", "/vol/content", ""},
      {"/vol/save/../content/x", "/vol/content", "x"},
      {"/vol/save/a/b", "/vol/save", "a/b"},
      {"/vol/code/x", "/vol/code", "x"},
      {"/vol/../../x", nullptr, nullptr},
      {"/vol/codex", nullptr, nullptr},
      {"/vol/contents/x", nullptr, nullptr},
      {"/VOL/content/x", nullptr, nullptr},
      {"/vol", nullptr, nullptr},
      {"/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    const auto hit = fs.find(c.guest);
    if (!c.prefix) {
      EXPECT_FALSE(hit);
      continue;
    }
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first->prefix, c.prefix);
    EXPECT_EQ(hit->second, c.rel);
  }
  // The same spellings go through open, stat and list too, which have to follow the same path
  // rules as find.
  EXPECT_EQ(read_text(fs, "/vol/content/a/../b.bin"), "base b");
  EXPECT_EQ(read_text(fs, "\\vol\\content\\b.bin"), "base b");
  EXPECT_EQ(read_text(fs, "vol//content/./b.bin"), "base b");
  EXPECT_EQ(read_text(fs, "/vol/save/../content/x"), "x in content");
  EXPECT_FALSE(fs.stat("/vol/../../x"));
  EXPECT_EQ(fs.open("/vol/../../x"), nullptr);
  EXPECT_TRUE(fs.list("/vol/../../x").empty());
  EXPECT_FALSE(fs.stat("/vol/codex"));
}

TEST(GuestVolumes, LongestPrefixEarlierOnTiesAndRootMounts) {
  OverlayFs fs;
  EXPECT_FALSE(fs.find("/x"));
  fs.mount("/vol", {mem_tree({{"content/x", "outer"}})});
  // The prefix is brought to the form "/vol/content", and the two null layers are dropped, so one
  // layer remains.
  fs.mount("vol\\content\\", {nullptr, mem_tree({{"x", "inner"}}), nullptr});
  fs.mount("/vol/content", {mem_tree({{"x", "later twin"}})});
  ASSERT_EQ(fs.mounts().size(), 3u);
  EXPECT_EQ(fs.mounts()[1].prefix, "/vol/content");
  EXPECT_EQ(fs.mounts()[1].layers.size(), 1u);
  // Three volumes could answer. /vol loses because its prefix is shorter, and of the two with the
  // same prefix the one mounted first wins.
  EXPECT_EQ(read_text(fs, "/vol/content/x"), "inner");
  EXPECT_EQ(read_text(fs, "/vol/other/../content/x"), "inner");
  // The root has no volume yet. Once one is mounted below, the same place is found.
  EXPECT_FALSE(fs.find(""));

  // "" and "/" both mean the root. Three volumes came before, so the first root has index 3 and
  // wins over its twin.
  fs.mount("", {mem_tree({{"top.txt", "root"}})});
  fs.mount("/", {mem_tree({{"top.txt", "second root"}})});
  EXPECT_EQ(read_text(fs, "/top.txt"), "root");
  auto root = fs.find("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->first, &fs.mounts()[3]);
  EXPECT_EQ(root->second, "");
  // A root volume matches every path within the tree but has the shortest prefix, so it takes only
  // what no other volume claims.
  EXPECT_EQ(read_text(fs, "/vol/content/x"), "inner");
  EXPECT_EQ(fs.find("/elsewhere/y")->first, &fs.mounts()[3]);
}

TEST(GuestVolumes, LayerOrderAndMerge) {
  TempDir save;
  const OverlayFs fs = make_title_fs(base_tree(), update_tree(), save.path());

  auto st = fs.stat("/vol/content");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);
  EXPECT_EQ(read_text(fs, "/vol/content/shared.bin"), "upd shared");
  EXPECT_EQ(read_text(fs, "/vol/content/base_only.bin"), "base only");
  EXPECT_EQ(read_text(fs, "/vol/code/ZRVG_Cafe_US.rpx"), "update rpx");
  EXPECT_EQ(read_text(fs, "/vol/code/app.xml"), "base app");
  // Layers count from the top: 0 is the update and 1 the base.
  EXPECT_EQ(fs.layer_of("/vol/content/shared.bin"), 0u);
  EXPECT_EQ(fs.layer_of("/vol/content/base_only.bin"), 1u);
  // No value covers both a missing file in a known volume and a path without a volume.
  EXPECT_EQ(fs.layer_of("/vol/content/missing"), std::nullopt);
  EXPECT_EQ(fs.layer_of("/vol/nothing"), std::nullopt);

  // A folder in the update hides the base's file of the same name.
  st = fs.stat("/vol/content/hidden/file");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);
  // open must not fall through to the base's file once the update has a folder of that name.
  EXPECT_EQ(fs.open("/vol/content/hidden/file"), nullptr);
  EXPECT_EQ(fs.open("/vol/content"), nullptr);

  const auto entries = fs.list("/vol/content");
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // In byte order, so the capital "Common" comes first. "shared.bin" and "hidden" exist in both
  // layers and appear once.
  EXPECT_EQ(names, (std::vector<std::string>{"Common", "b.bin", "base_only.bin", "hidden", "only_base_dir",
                                             "shared.bin", "update_only.bin", "x"}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    if (e.name == "shared.bin") {
      EXPECT_EQ(e.layer, 0u);
      // The size has to come from the same layer as the name, not from the base's longer file.
      EXPECT_EQ(e.size, std::string("upd shared").size());
    }
    if (e.name == "update_only.bin" || e.name == "hidden") {
      EXPECT_EQ(e.layer, 0u);
    }
    if (e.name == "b.bin" || e.name == "Common") {
      EXPECT_EQ(e.layer, 1u);
    }
  }
  const auto only_base = fs.list("/vol/content/only_base_dir");
  ASSERT_EQ(only_base.size(), 1u);
  EXPECT_EQ(only_base[0].name, "one.txt");
  EXPECT_EQ(only_base[0].layer, 1u);
  // "hidden/file" is a file in the base and a folder in the update: only the
  // update's folder is listed.
  const auto hidden = fs.list("/vol/content/hidden/file");
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].name, "inside");
  EXPECT_TRUE(fs.list("/vol/content/b.bin").empty());
}

TEST(GuestVolumes, BaseAloneAndNullTrees) {
  const OverlayFs fs = make_title_fs(base_tree(), nullptr, {});
  // Without an update there is no empty place above the base, which moves up to layer 0.
  EXPECT_EQ(fs.layer_of("/vol/content/base_only.bin"), 0u);
  EXPECT_EQ(read_text(fs, "/vol/code/ZRVG_Cafe_US.rpx"), "base rpx");
  // Code and content: the empty save path adds no third volume.
  ASSERT_EQ(fs.mounts().size(), 2u);
  EXPECT_EQ(fs.mounts()[0].layers.size(), 1u);

  const OverlayFs none = make_title_fs(nullptr, nullptr, {});
  EXPECT_FALSE(none.stat("/vol/content"));
  EXPECT_TRUE(none.list("/vol/content").empty());

  GameImage image;
  image.base.tree = base_tree();
  image.update.tree = update_tree();
  TempDir save;
  // make_fs has to put the update above the base and mount the save folder, as the direct call of
  // make_title_fs does.
  const OverlayFs from_image = image.make_fs(save.path());
  EXPECT_EQ(read_text(from_image, "/vol/code/ZRVG_Cafe_US.rpx"), "update rpx");
  EXPECT_TRUE(from_image.resolve_for_write("/vol/save/x"));
}

TEST(GuestVolumes, WritableVolume) {
  TempDir save;
  // "slot" does not exist yet. Asking for a path to write makes it, together with the folders
  // below it.
  const OverlayFs fs = make_title_fs(base_tree(), update_tree(), save / "slot");
  // The volume's own folder is no place for a file, with or without a slash at the end.
  EXPECT_FALSE(fs.resolve_for_write("/vol/save"));
  EXPECT_FALSE(fs.resolve_for_write("/vol/save/"));
  EXPECT_FALSE(fs.resolve_for_write("/vol/code/x"));
  EXPECT_FALSE(fs.resolve_for_write("/vol/content/b.bin"));
  EXPECT_FALSE(fs.resolve_for_write("/vol/codex"));

  auto p = fs.resolve_for_write("/vol/save/a/b/c.dat");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, save.path() / "slot/a/b/c.dat");
  EXPECT_TRUE(std::filesystem::is_directory(save / "slot/a/b"));
  // The parents are made but the file is not: creating it is left to the caller.
  EXPECT_FALSE(std::filesystem::exists(*p));
  write_file(*p, "saved");
  EXPECT_EQ(read_text(fs, "/vol/save/a/b/c.dat"), "saved");
  EXPECT_EQ(fs.layer_of("/vol/save/a/b/c.dat"), 0u);
  auto again = fs.resolve_for_write("/vol/save/a/b/d.dat");
  ASSERT_TRUE(again);

  // Parent that is a file: no path.
  EXPECT_FALSE(fs.resolve_for_write("/vol/save/a/b/c.dat/e"));

  // Hostile paths either find no writable volume or stay inside its folder.
  const char* hostile[] = {
      "/vol/save/../../etc/passwd", "/vol/save/..\\..\\x",     "/vol/save/a/../../../x", "/vol/save/./../save/y",
      "\\vol\\save\\..\\save\\z",    "/vol/save//..//..//..//w", "/vol/save/.../v",        "/vol/save/a/./../u",
  };
  // The slash at the end matters: without it a neighbour such as "slot2" would pass as lying
  // inside.
  const std::string root = (save.path() / "slot").lexically_normal().string() + "/";
  for (const char* g : hostile) {
    SCOPED_TRACE(g);
    auto h = fs.resolve_for_write(g);
    // Having no path is a fair answer for these inputs, so the check applies when one is given.
    if (h) {
      const std::string s = h->lexically_normal().string();
      EXPECT_EQ(s.compare(0, root.size(), root), 0) << s;
    }
  }
  EXPECT_EQ(fs.resolve_for_write("/vol/save/./../save/y"), save.path() / "slot/y");
  // The lengths count the NUL: 10 + 1 + 4 = 15 here and 11 + 1 + 8 = 20 below. Without them the
  // views would end at the NUL, and the first would merely repeat "/vol/save/".
  EXPECT_FALSE(fs.resolve_for_write(std::string_view("/vol/save/\0evil", 15)));
  EXPECT_FALSE(fs.resolve_for_write(std::string_view("/vol/save/a\0/../../x", 20)));
}

// With no save folder there is no /vol/save: nothing resolves against the
// working folder.
TEST(GuestVolumes, EmptySaveFolderMountsNoSaveVolume) {
  TempDir cwd;
  const auto old = std::filesystem::current_path();
  // Moved to an empty folder, so that a save path wrongly taken as relative would leave something
  // to find there.
  std::filesystem::current_path(cwd.path());
  const OverlayFs fs = make_title_fs(base_tree(), update_tree(), {});
  EXPECT_FALSE(fs.find("/vol/save/x"));
  EXPECT_FALSE(fs.resolve_for_write("/vol/save/a/b.dat"));
  EXPECT_FALSE(fs.stat("/vol/save"));
  // Put back before cwd is destroyed, and because later tests share the working folder.
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  for (const auto& m : fs.mounts()) EXPECT_FALSE(m.writable);
}

// ASCII case is ignored inside archive layers only; the volume prefix always
// compares exactly.
TEST(GuestVolumes, CaseFoldingOnlyInArchiveLayers) {
  TempDir dir;
  // The same files go into the archive and into a host folder, so a difference in the results
  // comes from the kind of layer.
  const std::vector<support::WuaEntry> files = {
      {"base/code/app.xml", {'a', 'p', 'p'}},
      {"base/content/Sound/Theme.bin", {'t', 'h', 'm'}},
  };
  ASSERT_TRUE(support::write_wua(dir / "game.wua", files));
  for (const auto& f : files) write_file(dir / "host" / f.path, f.data);
  std::string err;
  auto archive = ZArchive::open(dir / "game.wua", &err);
  ASSERT_NE(archive, nullptr) << err;

  // Both trees start at "base", which puts code and content at the top, where the volumes look for
  // them.
  const OverlayFs in_archive = make_title_fs(archive->subtree("base"), nullptr, {});
  const OverlayFs on_host = make_title_fs(host_tree(dir / "host/base"), nullptr, {});
  for (const OverlayFs* fs : {&in_archive, &on_host}) {
    EXPECT_EQ(read_text(*fs, "/vol/code/app.xml"), "app");
    EXPECT_EQ(read_text(*fs, "/vol/content/Sound/Theme.bin"), "thm");
    EXPECT_FALSE(fs->stat("/VOL/code/app.xml"));
    EXPECT_FALSE(fs->stat("/vol/Code/app.xml"));
  }
  EXPECT_EQ(read_text(in_archive, "/vol/code/App.XML"), "app");
  EXPECT_EQ(read_text(in_archive, "/vol/content/sound/THEME.bin"), "thm");
  // The host tree passes the name on as it is, so this holds on a file system that tells case
  // apart, as is usual on Linux.
  EXPECT_EQ(read_text(on_host, "/vol/code/App.XML"), "(none)");
  EXPECT_FALSE(on_host.stat("/vol/content/sound/THEME.bin"));
}

}  // namespace
}  // namespace zorv::fs
