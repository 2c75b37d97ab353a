// Settings exported to the environment. The record of the user's own
// variables is taken once per process, so every case runs in a child
// process of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/settings_export.h"

using zorv::boot::Settings;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;  // nullopt: unset

// Each child unsets these before it applies a case. A value inherited from the shell that runs the
// tests would otherwise count as the user's and win over the export.
const char* const kNames[] = {"ZORV_FPS", "ZORV_VSYNC", "ZORV_LOOK", "ZORV_AO", "ZORV_GI",
                              "ZORV_VIGNETTE", "ZORV_DOF", "ZORV_RENDER_SCALE", "ZORV_TEXTURE_PACKS"};

// The arguments of one settings_env call.
struct Export {
  Settings settings;
  bool headless;
};

// In expect, nullopt demands that the variable is unset, and a variable not listed there is not
// checked. In user, nullopt adds nothing, because the child has already cleared the names.
struct Case {
  const char* name;
  Env user;                     // the user's environment before the first export
  std::vector<Export> exports;  // in call order
  Env expect;                   // variables checked afterwards
};

// The quotes keep an empty value apart from a missing one: "" in quotes against the bare word
// unset. The comparison in run_case works on these texts, so it depends on that difference.
std::string quoted(const std::string& s) {
  std::string q(1, '"');
  q.append(s);
  q.push_back('"');
  return q;
}

// Runs the case in a child; returns "" or the mismatches.
std::string run_case(const Case& c) {
  // The child cannot report through the parent's gtest state, so its mismatches travel back as
  // text through this pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // The child leaves through _exit, which skips the exit handlers and stream buffers it inherited
  // from the test program.
  if (pid == 0) {
    ::close(fds[0]);
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : c.user) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
    }
    // All exports of a case run in this one process, since the record of the user's variables made
    // by the first call decides what the later ones may write.
    for (const Export& e : c.exports) zorv::settings_env(e.settings, e.headless);
    std::string report;
    for (const auto& [n, want] : c.expect) {
      const char* got = std::getenv(n.c_str());
      const std::string got_text = got ? quoted(got) : std::string("unset");
      const std::string want_text = want ? quoted(*want) : std::string("unset");
      if (got_text != want_text) report += n + " is " + got_text + ", expected " + want_text + "; ";
    }
    const ssize_t w = ::write(fds[1], report.data(), report.size());
    (void)w;
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closes its own write end first, because read reports the end only when no write end
  // is open. Reading comes before waitpid so that a child with a long report cannot block on a
  // full pipe while the parent waits for it.
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed may have written nothing, and an empty report means success, so the exit
  // status has to be checked too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child did not exit cleanly";
  return report;
}

// Default settings with the given change applied, so a case names only the fields it is about.
Settings with(const std::function<void(Settings&)>& change) {
  Settings s;
  change(s);
  return s;
}

TEST(SettingsExport, Table) {
  const Settings defaults;
  // Asks for ambient occlusion, which would export "1"; the case that uses it expects the user's
  // "0" to remain after both calls.
  const Settings ao = with([](Settings& s) { s.ambient_occlusion = true; });
  const Case cases[] = {
      {"defaults, windowed",
       {},
       {{defaults, false}},
       {{"ZORV_FPS", ""},
        {"ZORV_VSYNC", "0"},
        {"ZORV_LOOK", "original"},
        {"ZORV_AO", "0"},
        {"ZORV_GI", "0"},
        {"ZORV_VIGNETTE", "0"},
        {"ZORV_DOF", "0"},
        {"ZORV_RENDER_SCALE", "1.000000"},
        {"ZORV_TEXTURE_PACKS", "1"}}},
      {"every field set",
       {},
       {{with([](Settings& s) {
           // Each field here differs from its default, so an export that ignored one would show.
           // The scale is written with six decimals: 0.25 becomes "0.250000".
           s.fps_limit = 60, s.vsync = true, s.look = "fen", s.ambient_occlusion = true;
           s.global_illumination = true, s.vignette = true, s.depth_of_field = "enhanced";
           s.render_scale = 0.25f, s.texture_packs = false;
         }),
         false}},
       {{"ZORV_FPS", "60"},
        {"ZORV_VSYNC", "1"},
        {"ZORV_LOOK", "fen"},
        {"ZORV_AO", "1"},
        {"ZORV_GI", "1"},
        {"ZORV_VIGNETTE", "1"},
        {"ZORV_DOF", "1"},
        {"ZORV_RENDER_SCALE", "0.250000"},
        {"ZORV_TEXTURE_PACKS", "0"}}},
      {"unlimited frame rate",
       {},
       {{with([](Settings& s) { s.fps_limit = -1; }), false}},
       {{"ZORV_FPS", "max"}}},
      {"render scale 1.5",
       {},
       {{with([](Settings& s) { s.render_scale = 1.5f; }), false}},
       {{"ZORV_RENDER_SCALE", "1.500000"}}},
      {"depth of field original and off give 0",
       {{"ZORV_GI", "x"}},
       {{with([](Settings& s) { s.depth_of_field = "off"; }), false}},
       {{"ZORV_DOF", "0"}, {"ZORV_GI", "x"}}},
      {"the user's ZORV_AO stays over both exports",
       {{"ZORV_AO", "0"}},
       {{ao, false}, {ao, false}},
       {{"ZORV_AO", "0"}, {"ZORV_GI", "0"}}},
      {"an empty user value counts as set",
       {{"ZORV_LOOK", ""}},
       {{with([](Settings& s) { s.look = "fen"; }), false}, {with([](Settings& s) { s.look = "fen"; }), false}},
       {{"ZORV_LOOK", ""}}},
      {"the second export replaces the first",
       {},
       {{with([](Settings& s) { s.fps_limit = 30, s.vignette = true; }), false},
        {with([](Settings& s) { s.fps_limit = -1; }), false}},
       {{"ZORV_FPS", "max"}, {"ZORV_VIGNETTE", "0"}}},
      {"headless writes neither ZORV_FPS nor ZORV_VSYNC",
       {},
       {{with([](Settings& s) { s.fps_limit = 60, s.vsync = true; }), true}},
       {{"ZORV_FPS", std::nullopt}, {"ZORV_VSYNC", std::nullopt}, {"ZORV_LOOK", "original"}}},
      {"the snapshot is taken at the first export only",
       {},
       {{defaults, true}, {with([](Settings& s) { s.fps_limit = 75; }), false}},
       {{"ZORV_FPS", "75"}, {"ZORV_VSYNC", "0"}}},
      {"the user's ZORV_FPS and ZORV_VSYNC survive a windowed run",
       {{"ZORV_FPS", "144"}, {"ZORV_VSYNC", "1"}},
       {{with([](Settings& s) { s.fps_limit = 60; }), false}, {defaults, false}},
       {{"ZORV_FPS", "144"}, {"ZORV_VSYNC", "1"}, {"ZORV_TEXTURE_PACKS", "1"}}},
  };
  // The parent's environment is never changed, so the cases do not depend on their order.
  for (const Case& c : cases) {
    EXPECT_EQ(run_case(c), "") << c.name;
  }
}

// A variable set between the first and a later export was not the user's:
// later exports overwrite it.
TEST(SettingsExport, OnlyVariablesPresentAtTheFirstExportAreTheUsers) {
  // Forks by hand because run_case has no step for changing a variable between two exports.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const char* n : kNames) ::unsetenv(n);
    // The first export finds all names unset, so none is recorded as the user's. Being headless it
    // also leaves ZORV_FPS unwritten.
    zorv::settings_env(Settings{}, true);
    ::setenv("ZORV_FPS", "999", 1);
    ::setenv("ZORV_AO", "x", 1);
    // This one is windowed, so it writes ZORV_FPS as well: the default limit turns "999" into an
    // empty string, and ZORV_AO goes from "x" back to "0".
    zorv::settings_env(Settings{}, false);
    // Both pointers are tested for null before a std::string is built from them, which would be
    // undefined for null.
    const char* fps = std::getenv("ZORV_FPS");
    const char* ao = std::getenv("ZORV_AO");
    ::_exit(fps && std::string(fps).empty() && ao && std::string(ao) == "0" ? 0 : 1);
  }
  int status = 0;
  // The exit code may be read only after a normal exit, hence the two ASSERT checks before it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
