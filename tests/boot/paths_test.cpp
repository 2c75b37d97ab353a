// The data folder decision and the development checkout walk, in temporary
// folder trees.
#include <gtest/gtest.h>

#include <filesystem>

#include "boot/paths.h"
#include "boot_test_util.h"

namespace fs = std::filesystem;
using namespace zorv::boot;
using namespace zorv::boot::testing;

namespace {

// Builds small folder trees under a temporary root, sets the environment and working folder, then
// calls find_paths and compares the folders it returns. Together the cases fix the order of
// precedence for the data folder: the explicit option, a portable marker beside the executable, a
// checkout root, XDG_DATA_HOME, HOME, and last a data folder beside the executable. A checkout is
// searched for upwards from the executable first and from the working folder after that.
class FindPaths : public ::testing::Test {
 protected:
  // Starts each test with these variables unset, so the environment of the machine running the
  // tests can't decide a result; a test that needs one sets it itself.
  FindPaths() : cwd_guard_(tmp_.path()) {
    env_.unset("APPIMAGE");
    env_.unset("XDG_DATA_HOME");
    env_.unset("HOME");
  }

  const fs::path& root() const { return tmp_.path(); }

  // A checkout root: config/target.txt and runtime.
  void make_checkout(const fs::path& dir) {
    write_file(dir / "config" / "target.txt", "x\n");
    fs::create_directories(dir / "runtime");
  }

  // Declaration order matters: cwd_guard_ is built from tmp_.path(), so tmp_ must come first.
  // Destruction runs in reverse, so the folder outlives both guards.
  TempDir tmp_;
  EnvGuard env_;
  CwdGuard cwd_guard_;
};

TEST_F(FindPaths, Accessors) {
  AppPaths p;
  p.data = "/d";
  EXPECT_EQ(p.config(), fs::path("/d/config.ini"));
  EXPECT_EQ(p.saves(), fs::path("/d/save"));
  EXPECT_EQ(p.cache(), fs::path("/d/cache"));
}

TEST_F(FindPaths, PortableMarkerBesideExecutable) {
  // An empty file is enough: the marker counts by being there, not by its content.
  write_file(root() / "bin" / "portable.txt", "");
  const AppPaths p = find_paths(root() / "bin" / "zorv", {});
  EXPECT_EQ(p.exe_dir, root() / "bin");
  EXPECT_EQ(p.data, root() / "bin" / "data");
  EXPECT_TRUE(p.repo.empty());
  EXPECT_TRUE(fs::is_directory(p.data));
}

TEST_F(FindPaths, DataDirOptionWinsAndIsMadeAbsolute) {
  write_file(root() / "bin" / "portable.txt", "");
  // The relative option resolves against the working folder, which the fixture set to root(), and
  // not against bin; the marker in bin would otherwise have given bin/data.
  const AppPaths p = find_paths(root() / "bin" / "zorv", "mine/data");
  EXPECT_EQ(p.data, root() / "mine" / "data");
  EXPECT_TRUE(fs::is_directory(root() / "mine" / "data"));
}

TEST_F(FindPaths, RelativeProgramNameIsTakenFromTheWorkingFolder) {
  fs::create_directories(root() / "bin");
  write_file(root() / "bin" / "portable.txt", "");
  const AppPaths p = find_paths("bin/zorv", {});
  EXPECT_EQ(p.exe_dir, root() / "bin");
  EXPECT_EQ(p.data, root() / "bin" / "data");
}

TEST_F(FindPaths, PortableMarkerBeatsCheckout) {
  make_checkout(root() / "co");
  write_file(root() / "co" / "build" / "portable.txt", "");
  const AppPaths p = find_paths(root() / "co" / "build" / "zorv", {});
  // The marker decides only the data folder; the checkout around it is still reported in repo.
  EXPECT_EQ(p.repo, root() / "co");
  EXPECT_EQ(p.data, root() / "co" / "build" / "data");
}

TEST_F(FindPaths, CheckoutFoundFromWorkingFolder) {
  make_checkout(root() / "co");
  fs::create_directories(root() / "co" / "sub" / "deeper");
  CwdGuard cwd(root() / "co" / "sub" / "deeper");
  // With HOME set, a result that skipped the checkout would show up as a folder under home.
  env_.set("HOME", (root() / "home").string());
  const AppPaths p = find_paths(root() / "elsewhere" / "zorv", {});
  EXPECT_EQ(p.repo, root() / "co");
  EXPECT_EQ(p.data, root() / "co");  // the checkout root is the data folder
}

TEST_F(FindPaths, CheckoutFoundFromExecutableFolder) {
  make_checkout(root() / "co");
  // The working folder is root(), above the checkout, so only the walk up from the executable, bin
  // to build to co, can find it.
  const AppPaths p = find_paths(root() / "co" / "build" / "bin" / "zorv", {});
  EXPECT_EQ(p.repo, root() / "co");
  EXPECT_EQ(p.data, root() / "co");
}

TEST_F(FindPaths, ExecutablesCheckoutWinsOverWorkingFolders) {
  make_checkout(root() / "a");
  make_checkout(root() / "b");
  fs::create_directories(root() / "a" / "work");
  CwdGuard cwd(root() / "a" / "work");
  const AppPaths p = find_paths(root() / "b" / "build" / "zorv", {});
  EXPECT_EQ(p.repo, root() / "b");
  EXPECT_EQ(p.data, root() / "b");
}

TEST_F(FindPaths, NestedCheckoutsTheInnerOneIsFound) {
  // One checkout above both the working folder and the executable, another
  // around the executable only: the walk from the executable stops at the
  // first (inner) root and that one is kept.
  make_checkout(root() / "outer");
  make_checkout(root() / "outer" / "inner");
  fs::create_directories(root() / "outer" / "work");
  CwdGuard cwd(root() / "outer" / "work");
  const AppPaths p = find_paths(root() / "outer" / "inner" / "bin" / "zorv", {});
  EXPECT_EQ(p.repo, root() / "outer" / "inner");
}

TEST_F(FindPaths, MarkerWithoutRuntimeIsNoCheckout) {
  make_checkout(root() / "co");
  // Makes tools look like half a root: the walk from tools must pass it and go on to co, which has
  // both parts.
  write_file(root() / "co" / "tools" / "config" / "target.txt", "x\n");  // no runtime beside it
  const AppPaths p = find_paths(root() / "co" / "tools" / "zorv", {});
  EXPECT_EQ(p.repo, root() / "co");
  // runtime alone is no checkout either
  fs::create_directories(root() / "lone" / "runtime");
  env_.set("HOME", (root() / "home").string());
  const AppPaths q = find_paths(root() / "lone" / "zorv", {});
  EXPECT_TRUE(q.repo.empty());
}

TEST_F(FindPaths, XdgThenHomeThenExecutableFolder) {
  const fs::path exe = root() / "bin" / "zorv";
  env_.set("XDG_DATA_HOME", (root() / "xdg").string());
  env_.set("HOME", (root() / "home").string());
  EXPECT_EQ(find_paths(exe, {}).data, root() / "xdg" / "Zib-Zib");
  EXPECT_TRUE(fs::is_directory(root() / "xdg" / "Zib-Zib"));

  env_.set("XDG_DATA_HOME", "");  // empty: ignored
  const AppPaths home = find_paths(exe, {});
  EXPECT_EQ(home.data, root() / "home" / ".local" / "share" / "Zib-Zib");
  EXPECT_TRUE(fs::is_directory(home.data));

  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  // The same path a portable marker would give, reached here with no marker, checkout or usable
  // variable.
  EXPECT_EQ(find_paths(exe, {}).data, root() / "bin" / "data");
}

TEST_F(FindPaths, AppImageFolderStandsForTheExecutables) {
  write_file(root() / "apps" / "portable.txt", "");
  // APPIMAGE names the image file itself, so its parent folder becomes exe_dir and the mount path
  // passed as the program is not used for it.
  env_.set("APPIMAGE", (root() / "apps" / "Game.AppImage").string());
  const AppPaths p = find_paths("/tmp/.mount_xyz/usr/bin/zorv", {});
  EXPECT_EQ(p.exe_dir, root() / "apps");
  EXPECT_EQ(p.data, root() / "apps" / "data");

  fs::remove(root() / "apps" / "portable.txt");
  const AppPaths q = find_paths("/tmp/.mount_xyz/usr/bin/zorv", {});
  EXPECT_EQ(q.data, root() / "apps" / "data");  // last resort, beside the AppImage too

  env_.set("APPIMAGE", "");  // empty: not an AppImage run
  EXPECT_EQ(find_paths(root() / "bin" / "zorv", {}).exe_dir, root() / "bin");
}

TEST_F(FindPaths, UncreatableDataFolderDoesNotThrow) {
  // A regular file where a parent folder is needed makes creation fail whatever the user's
  // permissions, which a read-only folder would not do for root.
  write_file(root() / "file", "not a folder");
  AppPaths p;
  EXPECT_NO_THROW(p = find_paths(root() / "bin" / "zorv", root() / "file" / "data"));
  // The chosen path is still returned after the failure, so a caller can't take a filled-in data
  // path as proof that the folder exists.
  EXPECT_EQ(p.data, root() / "file" / "data");
  EXPECT_FALSE(fs::exists(p.data));
}

}  // namespace
