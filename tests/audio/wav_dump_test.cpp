// The WAV dump's file: what is in the way of the path is left alone and
// named, and a dump that runs out of room ends with a header that counts the
// frames it holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/ax.h"
#include "audio/ax_internal.h"
#include "audio/mixer.h"
#include "tests/support/hooks/isolate.h"

namespace {

namespace fsys = std::filesystem;
using zorv::bench::ChildRun;
using zorv::bench::isolated;

// A folder of its own, removed at the end.
struct Folder {
  fsys::path path;
  Folder() {
    std::string pattern = (fsys::temp_directory_path() / "zorv-wav-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

std::string read_all(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Opens the outputs (no sound device) in a child with ZORV_AUDIO_WAV = path,
// then runs body there; a child that hangs is ended after 10 seconds.
ChildRun open_in_child(const fsys::path& path, const std::function<void()>& body = [] {}) {
  return isolated({{"ZORV_AUDIO_WAV", path.c_str()}}, [&] {
    ::alarm(10);
    zorv::audio::open_outputs(false);
    body();
  });
}

TEST(WavDump, SomethingInTheWayIsNamedAndLeftAlone) {
  Folder f;
  const fsys::path outside = f.path / "outside.txt";
  std::ofstream(outside) << "keep me";
  struct Case {
    const char* name;
    void (*make)(const fsys::path& at, const fsys::path& outside);
    fsys::file_type type;
  } cases[] = {
      {"a named pipe", [](const fsys::path& at, const fsys::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       fsys::file_type::fifo},
      {"a link to a file elsewhere", [](const fsys::path& at, const fsys::path& o) { fsys::create_symlink(o, at); },
       fsys::file_type::symlink},
      {"a folder", [](const fsys::path& at, const fsys::path&) { fsys::create_directory(at); },
       fsys::file_type::directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path at = f.path / "dump.wav";
    c.make(at, outside);
    const ChildRun run = open_in_child(at, [] {
      std::int16_t frame[2 * zorv::audio::kFrameSamples] = {1, 2, 3};
      zorv::audio::dump_frame(frame);
      EXPECT_EQ(zorv::audio::wav_bytes(), 0u);
    });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("audio: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(at.string()), std::string::npos) << run.output;
    EXPECT_EQ(fsys::symlink_status(at).type(), c.type);
    EXPECT_EQ(read_all(outside), "keep me");
    fsys::remove(at);
  }
  // A path in a folder that does not exist: no dump and no message.
  const ChildRun run = open_in_child(f.path / "none" / "dump.wav");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
}

// A file-size limit stands for a full disk: the write that fails is named
// once, the header counts the whole frames that made it, and a dump that
// could not take even its header is removed.
TEST(WavDump, RunningOutOfRoomEndsTheDumpWithAHeaderThatFitsIt) {
  struct Case {
    const char* name;
    rlim_t limit;
    std::uint32_t frames;  // whole frames that fit
  } cases[] = {
      {"room for ten frames and a bit", 44 + 384 * 10 + 100, 10},
      {"room for 70 frames", 44 + 384 * 70, 70},
      {"no room for the header", 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    const fsys::path at = f.path / "dump.wav";
    const ChildRun run = isolated({{"ZORV_AUDIO_WAV", at.c_str()}}, [&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{c.limit, c.limit};
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
      zorv::audio::open_outputs(false);
      std::int16_t frame[2 * zorv::audio::kFrameSamples];
      for (int i = 0; i < 2 * zorv::audio::kFrameSamples; ++i) frame[i] = static_cast<std::int16_t>(i);
      for (int i = 0; i < 200; ++i) zorv::audio::dump_frame(frame);
      zorv::audio::finish_wav_dump();
      EXPECT_EQ(zorv::audio::wav_bytes(), 384u * c.frames);
    });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(at.string()), std::string::npos) << "the failure is named: " << run.output;
    if (c.frames == 0) {
      EXPECT_FALSE(fsys::exists(at));
      continue;
    }
    const std::string wav = read_all(at);
    ASSERT_GE(wav.size(), 44u + 384u * c.frames);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(wav, 40), 384u * c.frames) << "data bytes";
    EXPECT_EQ(le32(wav, 4), 384u * c.frames + 36) << "RIFF size";
  }
}

}  // namespace
