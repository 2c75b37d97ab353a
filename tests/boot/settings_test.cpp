// config.ini: reading values, the written text, remembered game sources and
// the development fallback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "boot/settings.h"
#include "gfx/vk/vk_renderer.h"
#include "boot_test_util.h"

namespace fs = std::filesystem;
using namespace zorv::boot;
using namespace zorv::boot::testing;

namespace {

constexpr const char* kHeader =
    "# Zib-Zib settings. game = your own dump of Skarnveil (US) + update v32:\n"
    "# a .wua file or game folders (code, content, meta). Several game lines are combined.\n";

class SettingsFile : public ::testing::Test {
 protected:
  SettingsFile() { paths_.data = tmp_.path(); }
  void write(const std::string& text) { write_file(paths_.config(), text); }
  std::string text() const { return read_file(paths_.config()); }

  TempDir tmp_;
  AppPaths paths_;
};

Settings with(std::function<void(Settings&)> change) {
  Settings s;
  change(s);
  return s;
}

TEST_F(SettingsFile, LoadTable) {
  struct Case {
    const char* text;
    Settings expect;
  };
  const Case cases[] = {
      {"", Settings{}},
      // Booleans: "1", "true" and "on" are true; anything else false.
      {"vsync=1\n", with([](Settings& s) { s.vsync = true; })},
      {"vsync=true\n", with([](Settings& s) { s.vsync = true; })},
      {"vsync=on\n", with([](Settings& s) { s.vsync = true; })},
      {"vsync=yes\nvignette=TRUE\n", Settings{}},
      {"bloom=\nskip_boot_notices=0\ntexture_packs=off\n",
       with([](Settings& s) { s.bloom = false, s.skip_boot_notices = false, s.texture_packs = false; })},
      {"ambient_occlusion=on\nglobal_illumination=1\nvignette=true\n",
       with([](Settings& s) { s.ambient_occlusion = s.global_illumination = s.vignette = true; })},
      // render_scale: strtod, clamped to 0.25..4 (infinities too); NaN reads
      // as no number, 0.
      {"render_scale=8\n", with([](Settings& s) { s.render_scale = 4.0f; })},
      {"render_scale=abc\n", with([](Settings& s) { s.render_scale = 0.25f; })},
      {"render_scale=0.3\n", with([](Settings& s) { s.render_scale = 0.3f; })},
      {"render_scale= 1.5x\n", with([](Settings& s) { s.render_scale = 1.5f; })},
      {"render_scale=-2\n", with([](Settings& s) { s.render_scale = 0.25f; })},
      {"render_scale=1e39\n", with([](Settings& s) { s.render_scale = 4.0f; })},
      {"render_scale=nan\n", with([](Settings& s) { s.render_scale = 0.25f; })},
      {"render_scale=-nan\n", with([](Settings& s) { s.render_scale = 0.25f; })},
      {"render_scale=inf\n", with([](Settings& s) { s.render_scale = 4.0f; })},
      {"render_scale=1e400\n", with([](Settings& s) { s.render_scale = 4.0f; })},
      {"render_scale=-infinity\n", with([](Settings& s) { s.render_scale = 0.25f; })},
      {"render_scale=-1e400\n", with([](Settings& s) { s.render_scale = 0.25f; })},
      // Strings with a fixed vocabulary.
      {"display_mode=Fullscreen\n", Settings{}},
      {"display_mode=borderless\n", with([](Settings& s) { s.display_mode = "borderless"; })},
      {"display_mode=fullscreen\n", with([](Settings& s) { s.display_mode = "fullscreen"; })},
      {"window_size=800x600 \n", with([](Settings& s) { s.window_size = "800x600 "; })},
      {"look=fen\n", with([](Settings& s) { s.look = "fen"; })},
      {"look=Fen\n", Settings{}},
      {"depth_of_field=on\n", Settings{}},
      {"depth_of_field=true\n", Settings{}},
      {"depth_of_field=0\n", with([](Settings& s) { s.depth_of_field = "off"; })},
      {"depth_of_field=\n", with([](Settings& s) { s.depth_of_field = "off"; })},
      {"depth_of_field=2\n", with([](Settings& s) { s.depth_of_field = "enhanced"; })},
      {"depth_of_field=enhanced\n", with([](Settings& s) { s.depth_of_field = "enhanced"; })},
      // The key scaling stands for sharp_scaling.
      {"scaling=sharp\n", with([](Settings& s) { s.sharp_scaling = true; })},
      {"scaling=Sharp\n", Settings{}},
      {"sharp_scaling=1\n", Settings{}},
      // fps_limit: "unlimited", else strtol; 0 or less gives 0; the 32-bit range.
      {"fps_limit=unlimited\n", with([](Settings& s) { s.fps_limit = -1; })},
      {"fps_limit=-5\n", Settings{}},
      {"fps_limit=60\n", with([](Settings& s) { s.fps_limit = 60; })},
      {"fps_limit=144hz\n", with([](Settings& s) { s.fps_limit = 144; })},
      {"fps_limit=abc\n", Settings{}},
      {"fps_limit=4294967357\n", with([](Settings& s) { s.fps_limit = 2147483647; })},
      {"fps_limit=99999999999999999999999\n", with([](Settings& s) { s.fps_limit = 2147483647; })},
      {"fps_limit=-4294967236\n", Settings{}},
      // Duplicates: the later wins.
      {"vsync=1\nvsync=0\nlook=fen\nlook=original\nfps_limit=30\nfps_limit=unlimited\n",
       with([](Settings& s) { s.fps_limit = -1; })},
      // One trailing "\r" is dropped; a second one stays in the value.
      {"look=fen\r\nvsync=1\r\n", with([](Settings& s) { s.look = "fen", s.vsync = true; })},
      {"look=fen\r\r\nwindow_size=640x480\r\r\n", with([](Settings& s) { s.window_size = "640x480\r"; })},
      // Nothing is trimmed: "bloom " is an unknown key.
      {"bloom = 0\n", Settings{}},
      {" vsync=1\n", Settings{}},
      // Comments, blank lines and lines without "=" are skipped.
      {"# vsync=1\n; vsync=1\n\nvsync\n", Settings{}},
      // Everything after the first "=" is the value.
      {"window_size=a=b\n", with([](Settings& s) { s.window_size = "a=b"; })},
      // No newline after the last line.
      {"vsync=1", with([](Settings& s) { s.vsync = true; })},
      // Keys are compared exactly.
      {"VSYNC=1\nvsync_=1\n", Settings{}},
  };
  for (const Case& c : cases) {
    write(c.text);
    const Settings got = load_settings(paths_);
    EXPECT_EQ(got, c.expect) << "config.ini: \"" << c.text << "\"";
  }
}

// config.ini's render_scale reads a value as ZORV_RENDER_SCALE does, NaN
// included: like text without a number it gives the smallest scale.
TEST_F(SettingsFile, RenderScaleReadsAsTheRendererReadsIt) {
  for (const char* v : {"nan", "-nan", "NAN", "nan(7)", "abc", "", "0.3", " 1.5x", "8", "-2", "inf", "-inf", "1e39",
                        "0x1p-1"}) {
    write(std::string("render_scale=") + v + "\n");
    EXPECT_EQ(load_settings(paths_).render_scale, zorv::gfx::parse_render_scale(v)) << '"' << v << '"';
  }
  EXPECT_EQ(zorv::gfx::parse_render_scale("nan"), 0.25f);
}

TEST_F(SettingsFile, MissingFileGivesDefaults) {
  EXPECT_EQ(load_settings(paths_), Settings{});
  EXPECT_TRUE(load_game_sources(paths_).empty());
}

TEST_F(SettingsFile, NanRecordsAreNeverEqual) {
  Settings a;
  a.render_scale = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(a == a);
  EXPECT_EQ(Settings{}, Settings{});
  EXPECT_NE(Settings{}, with([](Settings& s) { s.vsync = true; }));
}

TEST_F(SettingsFile, SavedText) {
  ASSERT_TRUE(save_settings(paths_, Settings{}));
  EXPECT_EQ(text(), std::string(kHeader) +
                        "skip_boot_notices=1\n"
                        "render_scale=1\n"
                        "display_mode=windowed\n"
                        "window_size=1280x720\n"
                        "scaling=smooth\n"
                        "bloom=1\n"
                        "depth_of_field=original\n"
                        "ambient_occlusion=0\n"
                        "global_illumination=0\n"
                        "vignette=0\n"
                        "texture_packs=1\n"
                        "look=original\n"
                        "fps_limit=0\n"
                        "vsync=0\n");

  Settings s;
  s.skip_boot_notices = false;
  s.render_scale = 0.75f;
  s.display_mode = "borderless";
  s.window_size = "1920x1080";
  s.sharp_scaling = true;
  s.bloom = false;
  s.depth_of_field = "enhanced";
  s.ambient_occlusion = s.global_illumination = s.vignette = true;
  s.texture_packs = false;
  s.look = "fen";
  s.fps_limit = -1;
  s.vsync = true;
  ASSERT_TRUE(save_settings(paths_, s));
  EXPECT_EQ(text(), std::string(kHeader) +
                        "skip_boot_notices=0\n"
                        "render_scale=0.75\n"
                        "display_mode=borderless\n"
                        "window_size=1920x1080\n"
                        "scaling=sharp\n"
                        "bloom=0\n"
                        "depth_of_field=enhanced\n"
                        "ambient_occlusion=1\n"
                        "global_illumination=1\n"
                        "vignette=1\n"
                        "texture_packs=0\n"
                        "look=fen\n"
                        "fps_limit=unlimited\n"
                        "vsync=1\n");
  EXPECT_EQ(load_settings(paths_), s);
}

TEST_F(SettingsFile, RenderScaleInStreamFormat) {
  const struct {
    float value;
    const char* text;
  } cases[] = {{1.0f, "1"}, {0.75f, "0.75"}, {1.5f, "1.5"}, {0.3f, "0.3"}, {0.25f, "0.25"}, {4.0f, "4"},
               {1.2345678f, "1.23457"}};
  for (const auto& c : cases) {
    Settings s;
    s.render_scale = c.value;
    ASSERT_TRUE(save_settings(paths_, s));
    EXPECT_NE(text().find(std::string("\nrender_scale=") + c.text + "\n"), std::string::npos) << c.text;
  }
  Settings s;
  s.fps_limit = 60;
  ASSERT_TRUE(save_settings(paths_, s));
  EXPECT_NE(text().find("\nfps_limit=60\n"), std::string::npos);
}

TEST_F(SettingsFile, SaveSettingsKeepsGameLinesOnly) {
  write("# old comment\n"
        "game=/games/a.wua\r\n"
        "unknown=1\n"
        "\n"
        "game=\n"
        "vsync=1\n"
        "game=/games/b folder\n");
  ASSERT_TRUE(save_settings(paths_, Settings{}));
  const std::string t = text();
  EXPECT_EQ(t.rfind(std::string(kHeader) + "game=/games/a.wua\ngame=\ngame=/games/b folder\nskip_boot_notices=1\n", 0), 0u)
      << t;
  EXPECT_EQ(t.find("unknown"), std::string::npos);
  EXPECT_EQ(t.find("old comment"), std::string::npos);
  EXPECT_NE(t.find("\nvsync=0\n"), std::string::npos);
  // The empty game line is no source.
  EXPECT_EQ(load_game_sources(paths_), (std::vector<fs::path>{"/games/a.wua", "/games/b folder"}));
}

// A game line whose value ends in "\r" (the file had two before its line
// break) is written back so that it reads the same.
TEST_F(SettingsFile, GameLineEndingInCarriageReturnIsKept) {
  write("game=/games/a.wua\r\r\n");
  ASSERT_EQ(load_game_sources(paths_), (std::vector<fs::path>{"/games/a.wua\r"}));
  ASSERT_TRUE(save_settings(paths_, Settings{}));
  EXPECT_EQ(load_game_sources(paths_), (std::vector<fs::path>{"/games/a.wua\r"}));
}

// A file larger than the 1 MiB read cap: the complete lines inside the cap
// count and the line the cap cuts is dropped (not read as a shortened game
// path); the file is never rewritten, or the lines past the cap would be lost.
TEST_F(SettingsFile, FileOverTheCapKeepsWholeLinesAndIsNotRewritten) {
  const std::string path_line = "game=/games/" + std::string(100, 'p') + ".wua\n";
  std::string big = "vsync=1\n";
  while (big.size() + 2 * path_line.size() <= (1u << 20)) big += path_line;
  // Pad so that the cap falls in the middle of the next game line.
  big += std::string((1u << 20) - big.size() - 21, '#') + "\n";
  big += path_line + "look=fen\n";
  write(big);
  EXPECT_TRUE(load_settings(paths_).vsync);
  EXPECT_EQ(load_settings(paths_).look, "original") << "past the cap";
  for (const fs::path& p : load_game_sources(paths_)) ASSERT_EQ(p.string().size(), path_line.size() - 6) << p;
  EXPECT_FALSE(save_settings(paths_, Settings{}));
  EXPECT_FALSE(save_game_sources(paths_, {"/games/new.wua"}));
  EXPECT_EQ(text(), big);
}

// Only a regular file is read: a FIFO (or a folder) named config.ini neither
// blocks the start nor is replaced by a save.
TEST_F(SettingsFile, FifoOrFolderIsNotReadNorReplaced) {
  ASSERT_EQ(::mkfifo(paths_.config().c_str(), 0600), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(5);  // a blocking open would hang here
    const bool ok = load_settings(paths_) == Settings{} && load_game_sources(paths_).empty() &&
                    !save_settings(paths_, Settings{}) && !save_game_sources(paths_, {"/a.wua"});
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_fifo(paths_.config()));
  fs::remove(paths_.config());
  fs::create_directory(paths_.config());
  EXPECT_EQ(load_settings(paths_), Settings{});
  EXPECT_FALSE(save_settings(paths_, Settings{}));
  EXPECT_TRUE(fs::is_directory(paths_.config()));
}

TEST_F(SettingsFile, GameSources) {
  write("game=/x/one.wua\nGame=/x/no.wua\ngame =/x/no2.wua\ngame=\ngame=/x/two\ngame=/x/one.wua\n");
  EXPECT_EQ(load_game_sources(paths_), (std::vector<fs::path>{"/x/one.wua", "/x/two", "/x/one.wua"}));
}

TEST_F(SettingsFile, SaveGameSourcesKeepsOtherPairs) {
  write("# comment\nfoo=bar\ngame=/old.wua\nvsync=1\nfoo=baz\nx=a=b\n");
  fs::create_directories(tmp_.path() / "work");
  CwdGuard cwd(tmp_.path() / "work");
  ASSERT_TRUE(save_game_sources(paths_, {"/new/base", "rel/game.wua"}));
  EXPECT_EQ(text(), std::string(kHeader) + "game=/new/base\ngame=" + (tmp_.path() / "work" / "rel" / "game.wua").string() +
                        "\nfoo=bar\nvsync=1\nfoo=baz\nx=a=b\n");
  EXPECT_TRUE(load_settings(paths_).vsync);

  // And the settings written afterwards keep the new game lines.
  ASSERT_TRUE(save_settings(paths_, Settings{}));
  EXPECT_EQ(load_game_sources(paths_),
            (std::vector<fs::path>{"/new/base", tmp_.path() / "work" / "rel" / "game.wua"}));
}

TEST_F(SettingsFile, LineBreakInSourceIsRefused) {
  write("game=/good.wua\nvsync=1\n");
  const std::string before = text();
  for (const char* bad : {"/evil\nvsync=0", "/evil\rgame=/other", "/trailing\r"}) {
    EXPECT_FALSE(save_game_sources(paths_, {"/fine.wua", bad})) << bad;
    EXPECT_EQ(text(), before);
  }
  Settings s;
  s.window_size = "800x600\ngame=/forged.wua";
  EXPECT_FALSE(save_settings(paths_, s));
  EXPECT_EQ(text(), before);
}

TEST_F(SettingsFile, FailedWriteKeepsTheOldFile) {
  // A data folder that does not exist.
  AppPaths gone;
  gone.data = tmp_.path() / "missing";
  EXPECT_FALSE(save_settings(gone, Settings{}));
  EXPECT_FALSE(save_game_sources(gone, {"/a.wua"}));
  EXPECT_FALSE(fs::exists(gone.data));

  // A write that fails part-way (file size limit, as on a full disk), in a
  // child process so the limit stays there.
  std::string game_lines = "game=/games/base\ngame=/games/update\n";
  for (int i = 0; i < 20; ++i) game_lines += "game=/games/dlc" + std::to_string(i) + "\n";
  write(game_lines + "vsync=1\n");
  const std::string before = text();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100, 100};  // less than the header
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const bool a = save_settings(paths_, Settings{});
    const bool b = save_game_sources(paths_, {"/games/other"});
    ::_exit(!a && !b ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a write that failed reported success";
  EXPECT_EQ(text(), before);
  EXPECT_EQ(load_game_sources(paths_).size(), 22u);
  // No temporary file is left behind (the lock file of the updates stays).
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp_.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{"config.ini", "config.ini.lock"}));
}

// A private config.ini keeps its mode; a config.ini linked from elsewhere
// (a dotfiles folder) keeps its link, and the file it leads to is updated.
TEST_F(SettingsFile, SaveKeepsModeAndLink) {
  write("vsync=1\n");
  ::chmod(paths_.config().c_str(), 0600);
  ASSERT_TRUE(save_settings(paths_, Settings{}));
  struct stat st{};
  ASSERT_EQ(::stat(paths_.config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path kept = tmp_.path() / "dotfiles" / "zib.ini";
  fs::create_directories(kept.parent_path());
  fs::rename(paths_.config(), kept);
  fs::create_symlink(kept, paths_.config());
  ASSERT_TRUE(save_game_sources(paths_, {"/games/linked.wua"}));
  EXPECT_TRUE(fs::is_symlink(paths_.config()));
  EXPECT_EQ(load_game_sources(paths_), std::vector<fs::path>{"/games/linked.wua"});
  EXPECT_EQ(read_file(kept), text());
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two processes on one data folder, one saving the settings and the other
// the game sources, 1000 times each: every update is still in the file right
// after it was made (the other's read-modify-write never undoes it).
TEST_F(SettingsFile, TwoProcessesLoseNoUpdate) {
  ASSERT_TRUE(save_settings(paths_, Settings{}));
  constexpr int kRounds = 1000;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int lost = 0;
    for (int i = 1; i <= kRounds; ++i) {
      const fs::path source = "/games/" + std::to_string(i) + ".wua";
      if (!save_game_sources(paths_, {source})) ::_exit(100);
      if (load_game_sources(paths_) != std::vector<fs::path>{source}) ++lost;
    }
    ::_exit(std::min(lost, 99));
  }
  int lost = 0;
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(save_settings(paths_, with([i](Settings& s) { s.fps_limit = i; })));
    if (load_settings(paths_).fps_limit != i) ++lost;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "game-source updates lost (100: a save failed)";
  EXPECT_EQ(lost, 0) << "settings updates lost";
  EXPECT_EQ(load_settings(paths_).fps_limit, kRounds);
  EXPECT_EQ(load_game_sources(paths_), std::vector<fs::path>{"/games/1000.wua"});
}

TEST_F(SettingsFile, RepoGameSources) {
  AppPaths p = paths_;
  EXPECT_TRUE(repo_game_sources(p).empty());  // no checkout

  p.repo = tmp_.path() / "co";
  fs::create_directories(p.repo);
  EXPECT_TRUE(repo_game_sources(p).empty());  // no game folder

  write_file(p.repo / "game" / "notes.txt", "");
  write_file(p.repo / "game" / "c.WUA", "");
  write_file(p.repo / "game" / "d.wua.bak", "");
  EXPECT_TRUE(repo_game_sources(p).empty());  // nothing ending exactly in .wua

  write_file(p.repo / "game" / "b.wua", "");
  write_file(p.repo / "game" / "a.wua", "");
  EXPECT_EQ(repo_game_sources(p), std::vector<fs::path>{p.repo / "game" / "a.wua"});

  fs::create_directories(p.repo / "extracted" / "0005000e1F7A2D00_v32");
  EXPECT_EQ(repo_game_sources(p), std::vector<fs::path>{p.repo / "extracted"});
}

}  // namespace
