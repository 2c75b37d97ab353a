// The host-file helpers against what a user or a game can put in the way:
// FIFOs, devices, folders, links and link loops, a full disk, a file-size
// limit and a second process.
#include "fs/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fs/replace_file.h"
#include "tests/fs/fs_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/hostile_files.h"

namespace zorv::fs {
namespace {

using test::TempDir;
namespace sfs = std::filesystem;

// Reads with std::ifstream instead of read_file, so the write tests do not lean on the reader they
// sit beside. A path that cannot be opened gives an empty string, just as an empty file does.
// Links are followed, and a FIFO without a writer would block here.
std::string read_all(const sfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Sorted because directory_iterator promises no order and callers compare whole vectors. Dot files
// are included, so a temporary file left behind shows up whatever its name.
std::vector<std::string> entries(const sfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// lstat looks at the entry itself: a link reports as a link, not as its target. 0 stands for a
// path that cannot be examined, and no S_IS... test matches it.
mode_t mode_of(const sfs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

mode_t new_file_mode() {
  // umask gives the old mask only while setting a new one, so it is cleared and put back at once.
  // With a mask of 022 the result is 0644, with 077 it is 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644 & ~mask;
}

// Each setup makes "f" (or something in its place) in a folder and gives
// the path to use.
using MakePath = std::function<sfs::path(const sfs::path& dir)>;

sfs::path regular(const sfs::path& dir, const std::string& text) {
  test::write_file(dir / "f", text);
  return dir / "f";
}
sfs::path fifo(const sfs::path& dir) {
  EXPECT_EQ(::mkfifo((dir / "f").c_str(), 0644), 0);
  return dir / "f";
}
sfs::path folder(const sfs::path& dir) {
  sfs::create_directory(dir / "f");
  return dir / "f";
}
// "f" leads to "g" and "g" back to "f", so following either one fails with ELOOP. The folder then
// holds two entries, not one.
sfs::path loop(const sfs::path& dir) {
  sfs::create_symlink("g", dir / "f");
  sfs::create_symlink("f", dir / "g");
  return dir / "f";
}
// The target is stored as given and need not exist. A relative one is resolved from dir, where the
// link lies, not from the working folder.
sfs::path link_to(const sfs::path& dir, const sfs::path& target) {
  sfs::create_symlink(target, dir / "f");
  return dir / "f";
}

TEST(ReadFile, WhatIsInTheWay) {
  struct Case {
    const char* name;
    MakePath setup;
    std::size_t cap;
    ReadStatus status;
    std::string data;
  };
  // The cap is inclusive: four bytes under a cap of 4 are ok, five are too_large and come back
  // without data. A link is followed and judged by what it leads to, so one to /dev/zero is
  // refused and one to a regular file is read.
  const std::vector<Case> cases = {
      {"regular", [](auto& d) { return regular(d, "abc\n"); }, 100, ReadStatus::ok, "abc\n"},
      {"empty", [](auto& d) { return regular(d, ""); }, 100, ReadStatus::ok, ""},
      {"exactly the cap", [](auto& d) { return regular(d, "abcd"); }, 4, ReadStatus::ok, "abcd"},
      {"one byte over the cap", [](auto& d) { return regular(d, "abcde"); }, 4, ReadStatus::too_large, ""},
      {"large, read in pieces", [](auto& d) { return regular(d, std::string(200000, 'q')); }, 200000, ReadStatus::ok,
       std::string(200000, 'q')},
      {"missing", [](auto& d) { return d / "f"; }, 100, ReadStatus::missing, ""},
      {"FIFO without a writer", fifo, 100, ReadStatus::not_regular, ""},
      {"folder", folder, 100, ReadStatus::not_regular, ""},
      {"device behind a link", [](auto& d) { return link_to(d, "/dev/zero"); }, 100, ReadStatus::not_regular, ""},
      {"link loop", loop, 100, ReadStatus::not_regular, ""},
      {"link to a regular file",
       [](auto& d) {
         test::write_file(d / "real", std::string("linked"));
         return link_to(d, "real");
       },
       100, ReadStatus::ok, "linked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, since the setups reuse the name "f".
    TempDir dir;
    const sfs::path p = c.setup(dir.path());
    const ReadResult r = read_file(p, c.cap);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.whole(), c.status == ReadStatus::ok);
    EXPECT_EQ(r.data, c.data);
    if (c.status == ReadStatus::ok) {
      EXPECT_TRUE(r.message.empty());
    } else {
      // The message has to name the path as the caller gave it, which for a link is the link and
      // not its target.
      EXPECT_NE(r.message.find(p.string()), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find('\n'), std::string::npos) << "one line";
    }
  }
}

TEST(ReadFile, HeadOfALargeFileIsGivenButNotAsWhole) {
  TempDir dir;
  const sfs::path p = regular(dir.path(), std::string(70000, 'a') + "tail");
  // The file has 70004 bytes. A cap of 70002 cuts the four-byte tail in half, so the data has to
  // end in "ta"; 70004 is the exact size and counts as whole.
  const ReadResult big = read_file_head(p, 70002);
  EXPECT_EQ(big.status, ReadStatus::too_large);
  EXPECT_EQ(big.data, std::string(70000, 'a') + "ta");
  const ReadResult fits = read_file_head(p, 70004);
  EXPECT_TRUE(fits.whole());
  EXPECT_EQ(fits.data.size(), 70004u);
  // fifo() uses the name "f", which the regular file already has here, so the FIFO goes into a
  // subfolder.
  sfs::create_directory(dir / "sub");
  EXPECT_EQ(read_file_head(fifo(dir / "sub"), 10).status, ReadStatus::not_regular);
}

TEST(ReadFile, FifoWithAWriterIsRefusedAtOnce) {
  // Another process holds the FIFO open for writing and never writes: the
  // read must not wait for it.
  TempDir dir;
  const sfs::path p = fifo(dir.path());
  // The read end comes first: a non-blocking open for writing fails with ENXIO while the FIFO has
  // no reader. With the write end held open, a blocking read would wait for data instead of seeing
  // the end of the file.
  const int rd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  const int wr = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(wr, 0);
  const ReadResult r = read_file(p, 100);
  EXPECT_EQ(r.status, ReadStatus::not_regular);
  EXPECT_NE(r.message.find("FIFO"), std::string::npos) << r.message;
  ::close(wr);
  ::close(rd);
}

// What lies at the path, for whom the file is kept, and whether write_file has to succeed. The
// check also runs after a refused write, where it shows that the obstacle is still there.
struct WriteCase {
  const char* name;
  MakePath setup;
  // It decides what happens at a link: with user the target is replaced and the link stays, with
  // program the link itself gives way to a regular file.
  Keeper keeper;
  bool ok;
  // Checked after the write of "new" (dir, path used).
  std::function<void(const sfs::path&, const sfs::path&)> check;
};

void run_write_cases(const std::vector<WriteCase>& cases) {
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const sfs::path p = c.setup(dir.path());
    // Taken after the setup and before the write, so that a temporary file left by a refused write
    // shows as a difference. After a success the lists may differ, because the write can add a
    // name.
    const std::vector<std::string> before = entries(dir.path());
    std::string error;
    EXPECT_EQ(write_file(p, "new", c.keeper, &error), c.ok);
    if (c.ok) {
      EXPECT_TRUE(error.empty()) << error;
    } else {
      EXPECT_NE(error.find(p.string()), std::string::npos) << error;
      EXPECT_EQ(entries(dir.path()), before) << "something was left beside the file";
    }
    c.check(dir.path(), p);
  }
}

// One table for the runs with unnamed and with named temporary files, so both ways of writing have
// to meet the same expectations. The setups keep no state and get a new folder from
// run_write_cases, which lets the static table be used twice.
const std::vector<WriteCase>& write_cases() {
  static const std::vector<WriteCase> cases = {
      {"new file", [](auto& d) { return d / "f"; }, Keeper::user, true,
       [](auto&, auto& p) {
         EXPECT_EQ(read_all(p), "new");
         // 07777 cuts off the file type and keeps the permission, setuid, setgid and sticky bits.
         EXPECT_EQ(mode_of(p) & 07777, new_file_mode());
       }},
      {"0600 file keeps its mode",
       [](auto& d) {
         const auto p = regular(d, "old");
         // Under a umask of 022 a new file would get 0644, so a replacement that did not take over
         // the old mode would be noticed.
         sfs::permissions(p, sfs::perms::owner_read | sfs::perms::owner_write);
         return p;
       },
       Keeper::user, true,
       [](auto&, auto& p) {
         EXPECT_EQ(read_all(p), "new");
         EXPECT_EQ(mode_of(p) & 07777, 0600u);
       }},
      {"user file behind a link: the target is replaced, the link kept",
       [](auto& d) {
         // The target lies in a folder of its own, so the link's folder and the target's folder
         // can be looked at separately.
         sfs::create_directory(d / "real");
         test::write_file(d / "real" / "config.ini", std::string("old"));
         sfs::permissions(d / "real" / "config.ini", sfs::perms::owner_read | sfs::perms::owner_write);
         return link_to(d, "real/config.ini");
       },
       Keeper::user, true,
       [](auto& d, auto& p) {
         EXPECT_TRUE(S_ISLNK(mode_of(p)));
         EXPECT_EQ(read_all(d / "real" / "config.ini"), "new");
         EXPECT_EQ(mode_of(d / "real" / "config.ini") & 07777, 0600u);
         // run_write_cases compares the outer folder, and only after a failure. A temporary file
         // left beside the target would be seen here.
         EXPECT_EQ(entries(d / "real"), std::vector<std::string>{"config.ini"});
       }},
      {"user file behind a dangling link: the target is made",
       [](auto& d) { return link_to(d, "made"); }, Keeper::user, true,
       [](auto& d, auto& p) {
         EXPECT_TRUE(S_ISLNK(mode_of(p)));
         EXPECT_EQ(read_all(d / "made"), "new");
       }},
      {"program file behind a link: the link is replaced, never written through",
       [](auto& d) {
         test::write_file(d / "victim", std::string("keep"));
         return link_to(d, "victim");
       },
       Keeper::program, true,
       [](auto& d, auto& p) {
         // mode_of does not follow links, so a regular file here means that the link itself is
         // gone.
         EXPECT_TRUE(S_ISREG(mode_of(p)));
         EXPECT_EQ(read_all(p), "new");
         EXPECT_EQ(read_all(d / "victim"), "keep");
       }},
      {"FIFO in the way", fifo, Keeper::user, false, [](auto&, auto& p) { EXPECT_TRUE(S_ISFIFO(mode_of(p))); }},
      {"FIFO in the way of a program file", fifo, Keeper::program, false,
       [](auto&, auto& p) { EXPECT_TRUE(S_ISFIFO(mode_of(p))); }},
      {"folder in the way", folder, Keeper::user, false, [](auto&, auto& p) { EXPECT_TRUE(sfs::is_directory(p)); }},
      {"user link to a FIFO",
       [](auto& d) {
         // Here the path itself is a link, which a user write would follow, so the refusal has to
         // come from looking at the target.
         EXPECT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
         return link_to(d, "pipe");
       },
       Keeper::user, false, [](auto& d, auto&) { EXPECT_TRUE(S_ISFIFO(mode_of(d / "pipe"))); }},
      {"link loop", loop, Keeper::user, false, [](auto&, auto& p) { EXPECT_TRUE(S_ISLNK(mode_of(p))); }},
      {"missing folder", [](auto& d) { return d / "missing" / "f"; }, Keeper::user, false,
       [](auto& d, auto&) { EXPECT_FALSE(sfs::exists(d / "missing")); }},
  };
  return cases;
}

TEST(WriteFile, WhatIsInTheWay) { run_write_cases(write_cases()); }

TEST(WriteFile, WhatIsInTheWayWithNamedTemporaryFiles) {
  // The setting holds for later writes too, so it is turned back on for the tests that follow in
  // this process.
  allow_unnamed_temp_files(false);
  run_write_cases(write_cases());
  allow_unnamed_temp_files(true);
}

// Runs body in a child whose writes fail: under a file-size limit of 4 KiB,
// or on a full tmpfs mounted on dir. The child's exit code is 0 when body
// returned true, 2 when the fault could not be set up.
int with_fault(const std::string& fault, const sfs::path& dir, const std::function<void()>& before,
               const std::function<bool()>& body) {
  // A file-size limit belongs to a process and would hit later tests if it were set here; in a
  // child it ends with the child.
  return zorv::test::run_in_child([&] {
    if (fault == "full disk") {
      // The mount comes before the setup because it hides what the folder held. The space is
      // filled last, once the setup has put its own files there.
      if (!zorv::test::mount_small_tmpfs(dir, 64 * 1024)) return 2;
      before();
      zorv::test::fill_file_system(dir);
    } else {
      // The setup runs before the limit is lowered, so its writes are not held to 4 KiB.
      before();
      if (!zorv::test::limit_file_size(4096)) return 2;
    }
    return body() ? 0 : 1;
  });
}

TEST(WriteFile, FailedWriteKeepsTheOldFileByteForByte) {
  const std::string old_text = "old contents\n";
  const std::string big(20000, 'n');  // over the limit and over what is left
  for (const char* fault : {"file-size limit", "full disk"}) {
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(fault) + (unnamed ? ", unnamed" : ", named"));
      TempDir dir;
      const int rc = with_fault(
          fault, dir.path(),
          [&] {
            test::write_file(dir / "f", old_text);
            // Set in the child, so the parent's setting stays as it was and nothing has to be put
            // back.
            allow_unnamed_temp_files(unnamed);
          },
          [&] {
            std::string error;
            const bool wrote = write_file(dir / "f", big, Keeper::user, &error);
            std::vector<std::string> left = entries(dir.path());
            // The full-disk setup puts "filler" into the folder itself; it is taken out so that
            // what remains is the work of write_file. Under the file-size limit there is nothing
            // to erase.
            std::erase(left, "filler");
            // A failed EXPECT in the child would not reach the parent's test result, so the
            // conditions are joined into one value that becomes the exit code.
            return !wrote && error.find((dir / "f").string()) != std::string::npos && read_all(dir / "f") == old_text &&
                   left == std::vector<std::string>{"f"};
          });
      ASSERT_NE(rc, 2) << "the fault could not be set up";
      EXPECT_EQ(rc, 0) << "the write reported success, or the old file or a temporary file was left wrong";
    }
  }
}

TEST(WriteFile, TwoProcessesEachPutWholeVersions) {
  TempDir dir;
  const sfs::path p = dir / "f";
  // A version is 32 KiB of one letter. A mix of two versions shows as a second letter, a cut one
  // as a size other than kLen.
  constexpr std::size_t kLen = 32 * 1024;
  ASSERT_TRUE(write_file(p, std::string(kLen, 'a'), Keeper::user));
  auto writer = [&](char letter) {
    // letter is copied because it is a parameter of the outer lambda and is gone by the time the
    // inner one runs. What is held by reference lives until the test ends.
    return [&, letter] {
      const std::string mine(kLen, letter);
      for (int i = 0; i < 100; ++i) {
        if (!write_file(p, mine, Keeper::user)) return 1;
        // What the other process writes meanwhile is seen whole or not at all.
        const ReadResult seen = read_file(p, kLen);
        // The size is tested before seen.data[0] is used, so an empty result is not indexed. 3
        // marks a torn or missing version and 1 a failed write, which the exit code keeps apart.
        if (!seen.whole() || seen.data.size() != kLen || seen.data.find_first_not_of(seen.data[0]) != std::string::npos)
          return 3;
      }
      return 0;
    };
  };
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // _exit skips destructors and the rest of the test run. Otherwise the child's copy of dir would
  // be destroyed while the parent still works in the folder.
  if (other == 0) ::_exit(writer('b')());
  // EXPECT and not ASSERT: a failure here must still reach waitpid, or the child would be left
  // running in the folder.
  EXPECT_EQ(writer('c')(), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

TEST(StreamFile, WhatIsInTheWay) {
  struct Case {
    const char* name;
    MakePath setup;
    StreamFile::Mode mode;
    bool opens;
    std::string after;  // the file's text after writing "ab" and finishing; "-" for removed
  };
  // A stream refuses a link even when it leads to a regular file, unlike write_file with
  // Keeper::user. Append keeps "old" and gives "oldab", truncate gives "ab".
  const std::vector<Case> cases = {
      {"new file", [](auto& d) { return d / "f"; }, StreamFile::Mode::append, true, "ab"},
      {"appended to", [](auto& d) { return regular(d, "old"); }, StreamFile::Mode::append, true, "oldab"},
      {"truncated", [](auto& d) { return regular(d, "old"); }, StreamFile::Mode::truncate, true, "ab"},
      {"FIFO", fifo, StreamFile::Mode::append, false, ""},
      {"folder", folder, StreamFile::Mode::truncate, false, ""},
      {"link to a file",
       [](auto& d) {
         test::write_file(d / "victim", std::string("keep"));
         return link_to(d, "victim");
       },
       StreamFile::Mode::truncate, false, ""},
      {"link to a device", [](auto& d) { return link_to(d, "/dev/null"); }, StreamFile::Mode::append, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const sfs::path p = c.setup(dir.path());
    // Taken without following links, so the comparison after a refused open also notices a link
    // that was swapped for a regular file.
    const mode_t before = mode_of(p);
    StreamFile s;
    std::string error;
    ASSERT_EQ(s.open(p, c.mode, &error), c.opens) << error;
    if (!c.opens) {
      EXPECT_FALSE(s.is_open());
      EXPECT_NE(error.find(p.string()), std::string::npos) << error;
      EXPECT_EQ(mode_of(p), before) << "what was in the way was changed";
      // Present in the case of the link to a file: truncating through the link would have emptied
      // it.
      if (sfs::exists(dir / "victim")) {
        EXPECT_EQ(read_all(dir / "victim"), "keep");
      }
      continue;
    }
    // Two writes show that the second one lands behind the first and does not start over.
    EXPECT_TRUE(s.write("a"));
    EXPECT_TRUE(s.write("b"));
    EXPECT_TRUE(s.good());
    EXPECT_TRUE(s.finish());
    EXPECT_EQ(read_all(p), c.after);
  }
}

TEST(StreamFile, FifoWithAReaderIsRefusedAtOnce) {
  TempDir dir;
  const sfs::path p = fifo(dir.path());
  // Without a reader a non-blocking open for writing fails with ENXIO by itself. With one it would
  // succeed, so the refusal has to come from the type of the file.
  const int rd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  StreamFile s;
  std::string error;
  EXPECT_FALSE(s.open(p, StreamFile::Mode::truncate, &error));
  EXPECT_NE(error.find("FIFO"), std::string::npos) << error;
  ::close(rd);
}

TEST(StreamFile, FileWithNothingValidIsRemoved) {
  TempDir dir;
  {
    // finish is not called, so the removal is left to the destructor at the end of this block.
    StreamFile s;  // nothing written: gone at the end
    ASSERT_TRUE(s.open(dir / "empty", StreamFile::Mode::truncate));
  }
  StreamFile dropped;
  ASSERT_TRUE(dropped.open(dir / "dropped", StreamFile::Mode::append));
  EXPECT_TRUE(dropped.write("partial"));
  // false marks the contents as not worth keeping: the file goes although it holds "partial" and
  // was opened for appending.
  EXPECT_TRUE(dropped.finish(false));
  // A file that had lines before keeps them even when nothing is added.
  test::write_file(dir / "log", std::string("line\n"));
  StreamFile log;
  ASSERT_TRUE(log.open(dir / "log", StreamFile::Mode::append));
  EXPECT_TRUE(log.finish());
  // One listing settles the three streams: "empty" and "dropped" are gone, "log" is still there.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"log"});
  EXPECT_EQ(read_all(dir / "log"), "line\n");
}

TEST(StreamFile, HeaderRewrittenInPlaceAlsoWhenAppending) {
  TempDir dir;
  for (const auto mode : {StreamFile::Mode::truncate, StreamFile::Mode::append}) {
    StreamFile s;
    ASSERT_TRUE(s.open(dir / "dump.wav", mode));
    EXPECT_TRUE(s.write("HDR0body"));
    // Offset 3 is the "0" of "HDR0". The position for later writes must not move, so "tail"
    // follows "body" and the size is 8 + 4 = 12. Append mode is tried as well because on Linux
    // pwrite to a descriptor opened with O_APPEND ignores the offset and adds at the end.
    EXPECT_TRUE(s.write_at(3, "9"));
    EXPECT_TRUE(s.write("tail"));
    EXPECT_EQ(s.size(), 12u);
    EXPECT_TRUE(s.finish());
    EXPECT_EQ(read_all(dir / "dump.wav"), "HDR9bodytail");
    // Removed so that the append round also starts without a file and can expect the same text.
    sfs::remove(dir / "dump.wav");
  }
}

TEST(StreamFile, FailedWriteIsReportedOnceAndAnEmptyStartIsRemoved) {
  for (const char* fault : {"file-size limit", "full disk"}) {
    SCOPED_TRACE(fault);
    TempDir dir;
    // Kept outside dir, since the full disk there would swallow the message too. The process id
    // keeps test runs at the same time apart.
    const sfs::path err_file = sfs::temp_directory_path() / ("zorv-stream-err-" + std::to_string(::getpid()));
    const int rc = with_fault(
        fault, dir.path(), [] {},
        [&] {
          if (!std::freopen(err_file.c_str(), "w", stderr)) return false;
          StreamFile s;
          if (!s.open(dir / "play.log", StreamFile::Mode::truncate)) return false;
          // 100000 bytes are more than the 4 KiB limit and more than the whole 64 KiB tmpfs, so
          // the write cannot fit under either fault.
          const bool first = s.write(std::string(100000, 'x'));
          // Four bytes might fit by themselves, but a stream that has failed once has to stay
          // failed.
          const bool second = s.write("more");
          const bool finished = s.finish();
          // Pushes out what stdio may still hold, so the message is in the file when the parent
          // reads it.
          std::fflush(stderr);
          return !first && !second && !finished && !s.good() && !sfs::exists(dir / "play.log");
        });
    ASSERT_NE(rc, 2) << "the fault could not be set up";
    EXPECT_EQ(rc, 0) << "a failed write was not reported as failure, or its file was kept";
    const std::string err = read_all(err_file);
    sfs::remove(err_file);
    // Two failed writes and a failed finish together give a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("play.log"), std::string::npos) << err;
  }
}

TEST(StreamFile, TwoProcessesAppendWholeLines) {
  TempDir dir;
  const sfs::path p = dir / "play.log";
  // Called after the fork, so the two processes share neither a StreamFile nor a file offset.
  // Keeping the lines apart is up to append mode.
  auto append = [&](char letter) {
    StreamFile s;
    if (!s.open(p, StreamFile::Mode::append)) return 1;
    for (int i = 0; i < 500; ++i)
      if (!s.write(std::string(99, letter) + "\n")) return 1;
    return s.finish() ? 0 : 1;
  };
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(append('b'));
  EXPECT_EQ(append('c'), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream lines(read_all(p));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Torn or interleaved writes show as a line that is not 99 long or that mixes the two letters.
    ASSERT_EQ(line.size(), 99u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  // Two processes with 500 lines each: a line overwritten by the other process would be missing
  // from the count.
  EXPECT_EQ(count, 1000);
}

TEST(FileLock, SecondProcessWaitsForTheHolder) {
  // Two processes each add one to a counter in a file 300 times, reading and
  // rewriting it whole under the lock: no update is lost.
  TempDir dir;
  const sfs::path p = dir / "config.ini";
  ASSERT_TRUE(write_file(p, "0", Keeper::user));
  auto count = [&] {
    for (int i = 0; i < 300; ++i) {
      // Taken before the read and held until the end of the round, past the write. If it covered
      // the write alone, both processes could read the same number and one step would be lost. The
      // lock sits on a file beside config.ini, because write_file replaces config.ini itself.
      FileLock lock(p);
      if (!lock.held()) return 1;
      const ReadResult r = read_file(p, 64);
      if (!r.whole()) return 1;
      if (!write_file(p, std::to_string(std::stoi(r.data) + 1), Keeper::user)) return 1;
    }
    return 0;
  };
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(count());
  EXPECT_EQ(count(), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 2 x 300 steps from the starting "0".
  EXPECT_EQ(read_all(p), "600");
}

// Another process keeps the lock (a stuck program, or flock(1)): a caller
// waits only as long as it asked, zero included, and one that waited says
// so in one line; once the holder is gone the lock is taken again.
TEST(FileLock, AHolderThatKeepsItIsWaitedForOnlyAsLongAsAsked) {
  TempDir dir;
  const sfs::path p = dir / "config.ini";
  zorv::support::LockHolder holder(dir / "config.ini.lock");
  ASSERT_TRUE(holder.held()) << "flock(1) did not take the lock";
  for (const int ms : {0, 300}) {
    SCOPED_TRACE(ms);
    // Both start as the opposite of what is expected, so a lock attempt that did not store its
    // result cannot pass.
    bool held = true, busy = false;
    testing::internal::CaptureStderr();
    // The second function releases the holder, so that even a lock that waits without bound can
    // come to its end.
    const bool ended = zorv::support::ends_within(
        [&] {
          const FileLock lock(p, std::chrono::milliseconds(ms));
          held = lock.held();
          busy = lock.busy();
        },
        [&] { holder.release(); });
    // The capture is closed before ASSERT_TRUE can leave the test, since gtest allows one stderr
    // capture at a time.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the lock waited for the other process without bound";
    EXPECT_FALSE(held);
    EXPECT_TRUE(busy);
    // A wait of 0 gives up silently; 300 ms gives the line, with the time written as 0.3 s.
    EXPECT_EQ(err, ms == 0 ? "" : (dir / "config.ini.lock").string() +
                                    " is held by another process: gave up waiting after 0.3 s\n");
  }
  holder.release();
  const FileLock lock(p, std::chrono::milliseconds(300));
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(lock.busy());
}

TEST(FileLock, FifoOrLinkInPlaceOfTheLockFileIsNotWaitedFor) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "a.ini.lock").c_str(), 0644), 0);
  // The name of the lock file is the path with ".lock" added, so the FIFO lies exactly where the
  // lock would be.
  EXPECT_FALSE(FileLock(dir / "a.ini").held());
  test::write_file(dir / "victim", std::string("keep"));
  sfs::create_symlink("victim", dir / "b.ini.lock");
  EXPECT_FALSE(FileLock(dir / "b.ini").held());
  // The lock must not be taken through the link, nor may the target's text change.
  EXPECT_EQ(read_all(dir / "victim"), "keep");
}

TEST(IgnoreFileSizeSignal, LimitMakesTheWriteFailAndTheProgramGoOn) {
  TempDir dir;
  auto write_past_limit = [&](bool ignore) {
    // Each run needs its own process: the lowered hard limit stays for good without privileges,
    // and the signal may end the process.
    return zorv::test::run_in_child([&] {
      const rlimit lim{1000, 1000};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
      // By default SIGXFSZ ends the process. When it is ignored, the write past the limit returns
      // the error EFBIG instead.
      if (ignore) ignore_file_size_signal();
      StreamFile s;
      // The run killed by the signal does not reach finish and may leave "big" behind; truncate
      // lets the next run start over.
      if (!s.open(dir / "big", StreamFile::Mode::truncate)) return 2;
      const bool wrote = s.write(std::string(5000, 'z'));
      s.finish(false);
      // 0 stands for the wanted outcome, a write that failed: 5000 bytes do not fit under a limit
      // of 1000.
      return wrote ? 1 : 0;
    });
  };
  // run_in_child reports a child ended by a signal as 128 plus its number, as a shell does.
  EXPECT_EQ(write_past_limit(false), 128 + SIGXFSZ) << "without it the limit kills the process";
  EXPECT_EQ(write_past_limit(true), 0) << "with it the write fails and the process goes on";
}

}  // namespace
}  // namespace zorv::fs
