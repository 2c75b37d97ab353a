// The guest file-system, save and dynamic-loading functions over real
// volumes: the demo title (as folders and as an archive) and a temporary save
// folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fs/archive.h"
#include "fs/overlay.h"
#include "os/coreinit_fs.h"
#include "tests/os/os_env.h"
#include "tests/support/demo_title.h"
#include "tests/support/wua_writer.h"

namespace sfs = std::filesystem;
using namespace zorv;
using namespace zorv::test;
using ppc::load32;
using ppc::store32;

namespace {

// These three regions lie 0x10000 bytes apart, so the strings one test passes to str() must total
// less than 64 KiB or they would run into the outputs at kOutH.
constexpr std::uint32_t kStr = kScratch + 0x20000;   // guest strings
constexpr std::uint32_t kOutH = kScratch + 0x30000;  // handle and stat outputs
constexpr std::uint32_t kBuf = kScratch + 0x40000;   // read and write buffers
// The calls return these in r3 as signed numbers. Calls that otherwise return a count use the same
// register, so tests of those compare with the unsigned form: kInvalid, -9, is then 0xFFFFFFF7.
constexpr std::int32_t kNotFound = -6, kIsFolder = -7, kNotFolder = -8, kInvalid = -9;

std::int32_t st(const ppc::Context& c) { return static_cast<std::int32_t>(c.gpr[3]); }

// Gives each test its own host tree with base, update and save folders, mounted as one guest file
// system. The runtime reaches it through the process-wide pointer os::rt().fs, so a test that puts
// another file system there must put vfs_ back before its own goes out of scope. Handle numbers
// and the save-read log outlive a test, which is why tests compare handles with each other and not
// with fixed numbers.
class GuestFs : public testing::Test {
 protected:
  void SetUp() override {
    os_env();
    // The process id keeps test processes running at the same time apart. It also gives the
    // re-executed child of on_full_disk a tree of its own, since that child runs SetUp again under
    // another id.
    root_ = sfs::temp_directory_path() / ("zorv-guestfs-" + std::to_string(getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    sfs::remove_all(root_);
    auto demo = support::demo_title();
    for (auto& [sub, files] : {std::pair{"base", &demo.base}, std::pair{"update", &demo.update}}) {
      for (auto& f : *files) {
        // An output stream creates the file but not the folders above it, so these must exist
        // first.
        sfs::create_directories((root_ / sub / f.path).parent_path());
        std::ofstream(root_ / sub / f.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
      }
    }
    save_ = root_ / "save";
    sfs::create_directories(save_);
    vfs_ = fs::make_title_fs(fs::host_tree(root_ / "base"), fs::host_tree(root_ / "update"), save_);
    os::rt().fs = &vfs_;
    // Each test starts again at the beginning of the string region and writes over the strings of
    // the test before.
    next_str_ = kStr;
  }
  void TearDown() override {
    // The pointer is cleared while vfs_ still exists, so it does not outlast the object it points
    // to.
    os::rt().fs = nullptr;
    sfs::remove_all(root_);
  }

  // Each string gets its own 16-byte-aligned place, so several can be used in one argument list.
  // The step leaves room for the terminating zero: 15 characters advance by 16 bytes, 16
  // characters by 32.
  std::uint32_t str(const std::string& s) {
    std::uint32_t a = put_string(next_str_, s);
    next_str_ += static_cast<std::uint32_t>((s.size() + 16) & ~std::size_t{15});
    return a;
  }
  // FSOpenFile; returns the status and puts the handle in *h.
  std::int32_t open(const std::string& path, const std::string& mode, std::uint32_t* h = nullptr) {
    // The marker shows whether the call wrote a handle. After a failed open, *h receives this
    // marker and not a usable handle.
    store32(gbase(), kOutH, 0xDEADBEEF);
    std::int32_t s = st(call("coreinit.FSOpenFile", {1, 2, str(path), str(mode), kOutH, 0xFFFFFFFF}));
    if (h) *h = load32(gbase(), kOutH);
    return s;
  }
  // size is the length of one element and count the number of elements. The result is a number of
  // whole elements, so it is a byte count when size is 1, and it can also be a negative status
  // seen as unsigned.
  std::uint32_t read(std::uint32_t h, std::uint32_t size, std::uint32_t count, std::uint32_t to = kBuf) {
    return call("coreinit.FSReadFile", {1, 2, to, size, count, h, 0, 0}).gpr[3];
  }
  // The data goes through kBuf, so anything an earlier read left there must be checked before the
  // next write. The element size is 1, which makes the result a byte count.
  std::uint32_t write(std::uint32_t h, const std::string& data) {
    std::memcpy(gbase() + kBuf, data.data(), data.size());
    return call("coreinit.FSWriteFile", {1, 2, kBuf, 1, static_cast<std::uint32_t>(data.size()), h, 0, 0}).gpr[3];
  }
  std::int32_t close(std::uint32_t h) { return st(call("coreinit.FSCloseFile", {1, 2, h, 0})); }
  std::string host_file(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // FSReadFile or FSWriteFile of 8 bytes at kBuf + 0x8000 on handle, from
  // any thread; returns r3.
  static std::uint32_t io8(const char* name, std::uint32_t handle) {
    // The call has a context of its own and touches no fixture member, so a second thread can run
    // it while the test thread opens and closes files. Its buffer lies 0x8000 bytes past the one
    // that read() and write() use by default.
    ppc::Context c = fresh_context();
    c.gpr[3] = 1;
    c.gpr[4] = 2;
    c.gpr[5] = kBuf + 0x8000;
    c.gpr[6] = 1;
    c.gpr[7] = 8;
    c.gpr[8] = handle;
    ppc::resolve_import(name)(c, gbase());
    return c.gpr[3];
  }
  std::string guest_bytes(std::uint32_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(gbase() + at), n);
  }

  sfs::path root_, save_;
  fs::OverlayFs vfs_;
  std::uint32_t next_str_ = kStr;
};

TEST_F(GuestFs, OpenModesAndStatuses) {
  std::uint32_t h1 = 0, h2 = 0, hd = 0;
  EXPECT_EQ(open("/vol/content/demo/hello.txt", "r", &h1), 0);
  EXPECT_EQ(open("/vol/content/demo/missing.txt", "r"), kNotFound);
  EXPECT_EQ(load32(gbase(), kOutH), 0xDEADBEEFu) << "a failed open writes no handle";
  EXPECT_EQ(open("/vol/content/demo", "r"), kIsFolder);
  EXPECT_EQ(open("/vol/content/demo/new.txt", "w"), kInvalid) << "not a writable volume";
  EXPECT_EQ(open("/nowhere/x", "r"), kNotFound);
  EXPECT_EQ(st(call("coreinit.FSOpenDir", {1, 2, str("/vol/content"), kOutH, 0})), 0);
  hd = load32(gbase(), kOutH);
  // Four opens failed between these two successes, yet the numbers are consecutive.
  EXPECT_EQ(hd, h1 + 1) << "files and folders share one counter; failed opens take none";
  // Only the save folder itself exists at this point, so opening for writing has to create
  // 80000001, sub and dir as well.
  EXPECT_EQ(open("/vol/save/80000001/sub/dir/new.bin", "wb", &h2), 0);
  EXPECT_EQ(h2, hd + 1);
  EXPECT_TRUE(sfs::is_regular_file(save_ / "80000001" / "sub" / "dir" / "new.bin"));
  EXPECT_EQ(st(call("coreinit.FSOpenDir", {1, 2, str("/vol/content/demo/hello.txt"), kOutH, 0})), kNotFolder);
  close(h1);
  close(h2);
  call("coreinit.FSCloseDir", {1, 2, hd, 0});
  // Closing is the lenient case: reading, seeking or listing with a closed handle gives kInvalid
  // instead.
  EXPECT_EQ(close(12345), 0) << "an invalid handle closes with status 0";
}

TEST_F(GuestFs, ReadsCountsAndPositions) {
  std::uint32_t h = 0;
  ASSERT_EQ(open("/vol/content/demo/hello.txt", "r", &h), 0);
  const std::string text = "Hello from the demo title's content.\n";  // 37 bytes
  // Elements of size zero give a count of zero and leave the position at 0, as the next read shows
  // by starting with the first byte.
  EXPECT_EQ(read(h, 0, 5), 0u);
  // Three elements of 9 bytes take the position to 27 of 37.
  EXPECT_EQ(read(h, 9, 3), 3u);
  EXPECT_EQ(guest_bytes(kBuf, 27), text.substr(0, 27));
  // 12 bytes are asked for and 10 are left. The count is 10 / 4 = 2, but all 10 bytes reach the
  // buffer and the position moves to the end, so the last two bytes are delivered without being
  // counted.
  EXPECT_EQ(read(h, 4, 3), 2u) << "10 bytes left: two whole elements";
  EXPECT_EQ(guest_bytes(kBuf, 10), text.substr(27));
  EXPECT_EQ(read(h, 4, 3), 0u) << "at the end";
  // The position comes before the handle in this argument list. Offset 6 is just after "Hello ",
  // and the read works although the handle stood at the end of the file.
  EXPECT_EQ(call("coreinit.FSReadFileWithPos", {1, 2, kBuf, 1, 5, 6, h, 0, 0}).gpr[3], 5u);
  EXPECT_EQ(guest_bytes(kBuf, 5), "from ");
  // Sets the position explicitly, so the next read starts at byte 0 wherever the positioned read
  // left the handle.
  EXPECT_EQ(st(call("coreinit.FSSetPosFile", {1, 2, h, 0, 0})), 0);
  EXPECT_EQ(read(h, 1, 5), 5u);
  EXPECT_EQ(guest_bytes(kBuf, 5), "Hello");
  EXPECT_EQ(st(call("coreinit.FSGetStatFile", {1, 2, h, kOutH, 0})), 0);
  // The first word of the stat record tells a file, 0x01000000, from a folder, 0x80000000. The
  // size is at offset 16, and for this file the word at offset 20 holds the same 37.
  EXPECT_EQ(load32(gbase(), kOutH), 0x01000000u);
  EXPECT_EQ(load32(gbase(), kOutH + 4), 0x660u);
  EXPECT_EQ(load32(gbase(), kOutH + 16), 37u);
  EXPECT_EQ(load32(gbase(), kOutH + 20), 37u);
  close(h);
  EXPECT_EQ(read(h, 1, 1), static_cast<std::uint32_t>(kInvalid)) << "a closed handle";
  EXPECT_EQ(st(call("coreinit.FSSetPosFile", {1, 2, h, 0, 0})), kInvalid);
  // A read whose range passes the end of the address space reads nothing.
  ASSERT_EQ(open("/vol/content/demo/hello.txt", "r", &h), 0);
  // The request covers 0x100 * 0x100 = 0x10000 bytes, but only 0x100 addresses remain above
  // 0xFFFFFF00. The file's 37 bytes would fit there, so it is the requested range that is checked
  // and not the amount the file could supply.
  EXPECT_EQ(read(h, 0x100, 0x100, 0xFFFFFF00u), 0u);
  close(h);
}

TEST_F(GuestFs, UpdateOverridesBaseAndListingsMerge) {
  std::uint32_t h = 0;
  ASSERT_EQ(open("/vol/code/ZRVG_Cafe_US.rpx", "r", &h), 0);
  EXPECT_EQ(st(call("coreinit.FSGetStatFile", {1, 2, h, kOutH, 0})), 0);
  // Index 1 depends on the order of the update's files in demo_title(): the executable has to stay
  // second in that list.
  EXPECT_EQ(load32(gbase(), kOutH + 16), support::demo_title().update[1].data.size()) << "the update's executable";
  close(h);
  ASSERT_EQ(st(call("coreinit.FSOpenDir", {1, 2, str("/vol/content/demo"), kOutH, 0})), 0);
  std::uint32_t d = load32(gbase(), kOutH);
  std::vector<std::string> names;
  for (;;) {
    // Each call delivers one entry and moves on; -2 marks the end of the listing, and any other
    // failure would stop the loop at the check below.
    std::int32_t s = st(call("coreinit.FSReadDir", {1, 2, d, kBuf, 0}));
    if (s != 0) {
      EXPECT_EQ(s, -2);
      break;
    }
    // An entry begins with a stat record of 100 bytes, and the zero-terminated name follows it.
    // That is why the word at offset 0 is the file flag checked next.
    names.push_back(reinterpret_cast<const char*>(gbase() + kBuf + 100));
    EXPECT_EQ(load32(gbase(), kBuf), 0x01000000u);
  }
  // The layers appear as one listing in which each name occurs once, in this exact order.
  EXPECT_EQ(names, (std::vector<std::string>{"base_only.txt", "hello.txt", "update.txt"}));
  EXPECT_EQ(st(call("coreinit.FSReadDir", {1, 2, d, kBuf, 0})), -2) << "keeps saying no more";
  call("coreinit.FSCloseDir", {1, 2, d, 0});
  EXPECT_EQ(st(call("coreinit.FSReadDir", {1, 2, d, kBuf, 0})), kInvalid);
}

TEST_F(GuestFs, WritesAppendAndReadWrite) {
  std::uint32_t h = 0;
  ASSERT_EQ(open("/vol/save/80000001/data", "w", &h), 0);
  EXPECT_EQ(write(h, "hello world"), 11u);
  EXPECT_EQ(st(call("coreinit.FSGetStatFile", {1, 2, h, kOutH, 0})), 0);
  // The size is asked for before any flush or close, so it has to include bytes just written
  // through this handle.
  EXPECT_EQ(load32(gbase(), kOutH + 16), 11u) << "a file open for writing reports its current size";
  EXPECT_EQ(st(call("coreinit.FSFlushFile", {1, 2, h, 0})), 0);
  EXPECT_EQ(close(h), 0);
  EXPECT_EQ(host_file(save_ / "80000001" / "data"), "hello world");

  ASSERT_EQ(open("/vol/save/80000001/data", "a", &h), 0);
  EXPECT_EQ(write(h, "!"), 1u);
  close(h);
  EXPECT_EQ(host_file(save_ / "80000001" / "data"), "hello world!");

  ASSERT_EQ(open("/vol/save/80000001/data", "r+", &h), 0);
  // "hello world!" has its second word at offset 6, so the five bytes written replace "world" and
  // leave the "!" after it.
  EXPECT_EQ(st(call("coreinit.FSSetPosFile", {1, 2, h, 6, 0})), 0);
  EXPECT_EQ(write(h, "WORLD"), 5u);
  // The same "r+" handle reads from offset 0 straight after writing at offset 6, so both
  // directions work on one handle without a reopen.
  EXPECT_EQ(call("coreinit.FSReadFileWithPos", {1, 2, kBuf, 1, 5, 0, h, 0, 0}).gpr[3], 5u);
  EXPECT_EQ(guest_bytes(kBuf, 5), "hello");
  close(h);
  EXPECT_EQ(host_file(save_ / "80000001" / "data"), "hello WORLD!");

  // "r+" of a missing file says not found and leaves no empty file behind.
  EXPECT_EQ(open("/vol/save/80000001/absent", "r+"), kNotFound);
  EXPECT_FALSE(sfs::exists(save_ / "80000001" / "absent"));
  // Writing to a read-only handle is refused.
  ASSERT_EQ(open("/vol/save/80000001/data", "r", &h), 0);
  EXPECT_EQ(write(h, "x"), static_cast<std::uint32_t>(kInvalid));
  close(h);
}

TEST_F(GuestFs, FoldersMakeAndRemove) {
  const std::uint32_t p = str("/vol/save/80000001/a/b");
  // Neither 80000001 nor a exists yet, so one call makes the whole chain. The second call, on the
  // folder that now exists, reports -5.
  EXPECT_EQ(st(call("coreinit.FSMakeDir", {1, 2, p, 0})), 0);
  EXPECT_TRUE(sfs::is_directory(save_ / "80000001" / "a" / "b"));
  EXPECT_EQ(st(call("coreinit.FSMakeDir", {1, 2, p, 0})), -5);
  EXPECT_EQ(st(call("coreinit.FSMakeDir", {1, 2, str("/vol/content/x"), 0})), kInvalid);
  std::uint32_t h = 0;
  ASSERT_EQ(open("/vol/save/80000001/a/b/f", "w", &h), 0);
  close(h);
  // A folder must be empty before it can be removed, so the file goes first and the folder after
  // it.
  EXPECT_EQ(st(call("coreinit.FSRemove", {1, 2, str("/vol/save/80000001/a/b"), 0})), kInvalid) << "not empty";
  EXPECT_EQ(st(call("coreinit.FSRemove", {1, 2, str("/vol/save/80000001/a/b/f"), 0})), 0);
  EXPECT_EQ(st(call("coreinit.FSRemove", {1, 2, str("/vol/save/80000001/a/b/f"), 0})), kNotFound);
  EXPECT_EQ(st(call("coreinit.FSRemove", {1, 2, str("/vol/save/80000001/a/b"), 0})), 0);
  // Removing b leaves its parent a in place.
  EXPECT_EQ(st(call("coreinit.FSGetStat", {1, 2, str("/vol/save/80000001/a"), kOutH, 0})), 0);
  EXPECT_EQ(load32(gbase(), kOutH), 0x80000000u);
  EXPECT_EQ(load32(gbase(), kOutH + 16), 0u);
  EXPECT_EQ(st(call("coreinit.FSGetStat", {1, 2, str("/vol/save/80000001/zz"), kOutH, 0})), kNotFound);
}

TEST_F(GuestFs, PathsNeverLeaveTheirVolume) {
  std::uint32_t h = 0;
  // Both paths resolve to /escape.txt, which lies in no volume, and opening that for writing gives
  // kInvalid. Had the \"..\" parts been handed to the host from the save folder, both files would
  // have landed beside root_ in the temporary folder.
  EXPECT_EQ(open("/vol/save/../../escape.txt", "w"), kInvalid);
  EXPECT_EQ(open("/vol/save/80000001/../../../escape.txt", "w"), kInvalid);
  EXPECT_FALSE(sfs::exists(root_ / "escape.txt"));
  EXPECT_FALSE(sfs::exists(save_.parent_path().parent_path() / "escape.txt"));
  // Inside the volumes, ".." moves between folders as on the console.
  EXPECT_EQ(open("/vol/save/../content/demo/hello.txt", "r", &h), 0);
  close(h);
  EXPECT_EQ(open("/vol/save/80000001/../80000001/ok", "w", &h), 0);
  close(h);
  EXPECT_TRUE(sfs::exists(save_ / "80000001" / "ok"));
}

TEST_F(GuestFs, LastErrorAndCommandBlocks) {
  EXPECT_EQ(st(call("coreinit.FSAddClient", {1, 0})), 0);
  EXPECT_EQ(call("coreinit.FSGetLastErrorCodeForViewer", {1}).gpr[3], 0u);
  // The status is ignored here; the open is made so that the client has a failure to report.
  open("/vol/content/nothing", "r");
  EXPECT_EQ(call("coreinit.FSGetLastError", {1}).gpr[3], static_cast<std::uint32_t>(kNotFound));
  EXPECT_EQ(call("coreinit.FSGetLastErrorCodeForViewer", {1}).gpr[3], 1503000u);
  const std::uint32_t block = kBuf + 0x1000;
  // The fill reaches 12 bytes past the block, so the checks below can show that initialising
  // clears 2688 bytes and stops there.
  std::memset(gbase() + block, 0xAA, 2700);
  call("coreinit.FSInitCmdBlock", {block});
  for (int i = 0; i < 2688; ++i) ASSERT_EQ(gbase()[block + i], 0) << i;
  EXPECT_EQ(gbase()[block + 2688], 0xAA);
  call("coreinit.FSSetUserData", {block, 0x12345678});
  // The user value is the last word of the block: 2684 + 4 = 2688.
  EXPECT_EQ(load32(gbase(), block + 2684), 0x12345678u);
  EXPECT_EQ(call("coreinit.FSGetUserData", {block}).gpr[3], 0x12345678u);
  EXPECT_EQ(call("coreinit.FSGetCurrentCmdBlock", {1}).gpr[3], 0u);
}

// Names longer than a host folder allows come from archives.
TEST_F(GuestFs, LongNamesAreCut) {
  std::string name(300, 'n');
  ASSERT_TRUE(support::write_wua(root_ / "long.wua", {{"t/content/" + name, {'x'}}, {"t/code/app.xml", {'x'}}}));
  std::string err;
  auto ar = fs::ZArchive::open(root_ / "long.wua", &err);
  ASSERT_TRUE(ar) << err;
  // With no update given, the volumes show the archive's own tree and the save folder.
  fs::OverlayFs avfs = fs::make_title_fs(ar->subtree("t"), nullptr, save_);
  os::rt().fs = &avfs;
  ASSERT_EQ(st(call("coreinit.FSOpenDir", {1, 2, str("/vol/content"), kOutH, 0})), 0);
  std::uint32_t d = load32(gbase(), kOutH);
  // The fill shows where the entry ends. The name starts at offset 100 and keeps 255 characters,
  // so its terminating zero is at 355 and byte 356 must still be 0xFF.
  std::memset(gbase() + kBuf, 0xFF, 400);
  ASSERT_EQ(st(call("coreinit.FSReadDir", {1, 2, d, kBuf, 0})), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gbase() + kBuf + 100)), std::string(255, 'n'));
  EXPECT_EQ(gbase()[kBuf + 355], 0);
  EXPECT_EQ(gbase()[kBuf + 356], 0xFF) << "nothing past the entry";
  EXPECT_EQ(load32(gbase(), kBuf + 16), 1u);
  call("coreinit.FSCloseDir", {1, 2, d, 0});
  // avfs is about to be destroyed, so the runtime must point at the fixture's file system again.
  os::rt().fs = &vfs_;
}

TEST_F(GuestFs, SaveReadLog) {
  // The log is process-wide: fresh file names for every run of this test.
  static int run = 0;
  // Both names use the same run number, so the increment belongs in the second line. The first run
  // gives "quest2" and "log0.bin", the second "quest2x" and "log1.bin".
  const std::string q = "quest2" + std::string(run, 'x');
  const std::string lg = "log" + std::to_string(run++) + ".bin";
  std::uint32_t h = 0;
  ASSERT_EQ(open("/vol/save/80000001/" + q, "w", &h), 0);
  write(h, std::string(16, 'q'));
  close(h);
  // Capturing starts once the file is written and closed, so the text to compare comes from the
  // reading part alone.
  testing::internal::CaptureStdout();
  ASSERT_EQ(open("/vol/save/80000001/" + q, "r", &h), 0);
  EXPECT_EQ(read(h, 4, 4), 4u);
  close(h);
  std::string out = testing::internal::GetCapturedStdout();
  char want[256];
  // Four elements of 4 bytes make one logged read of 0x10 bytes. The line names the save without
  // its folder and gives the guest address the bytes went to.
  std::snprintf(want, sizeof want, "save: game read %s bytes 0x0-0x10 to 0x%08X\n", q.c_str(), kBuf);
  EXPECT_EQ(out, want);
  auto log = os::save_reads(q);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].guest_address, kBuf);
  EXPECT_EQ(log[0].length, 16u);

  // Content reads are not logged; the 65th read of one name drops the first.
  ASSERT_EQ(open("/vol/content/demo/hello.txt", "r", &h), 0);
  read(h, 1, 4);
  close(h);
  EXPECT_TRUE(os::save_reads("hello.txt").empty());
  ASSERT_EQ(open("/vol/save/80000001/" + lg, "w", &h), 0);
  write(h, std::string(100, 'x'));
  close(h);
  ASSERT_EQ(open("/vol/save/80000001/" + lg, "r", &h), 0);
  // The one-byte reads cover offsets 0 to 64. With 64 entries kept, offset 0 drops out and the
  // list runs from 1 to 64.
  for (int i = 0; i < 65; ++i) read(h, 1, 1);
  close(h);
  log = os::save_reads(lg);
  ASSERT_EQ(log.size(), 64u);
  EXPECT_EQ(log.front().offset, 1u);
  EXPECT_EQ(log.back().offset, 64u);
  EXPECT_EQ(os::save_read_count(lg), 65u) << "the count goes on past the 64 kept reads";
}

// Makes the save folder a 32 KiB tmpfs in a private mount namespace (as
// root, or as a user namespace's root); false when the host allows neither.
bool tiny_tmpfs_at(const sfs::path& at) {
  if (::unshare(CLONE_NEWNS) != 0) {
    // The ids must be read before entering the new user namespace, because inside it they have no
    // mapping until the files below are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // The kernel refuses a new user namespace to a process with several threads, so this has to
    // run in a child that has started none.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // An unprivileged process may write gid_map only after setgroups has been denied, so this line
    // must come before that one.
    std::ofstream("/proc/self/setgroups") << "deny";
    // The mapping gives the caller's own id the number 0 inside the namespace, for a range of one
    // id; mounting needs that root role.
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Mounts are made private first. Otherwise the tmpfs could spread to the host's own mount
  // namespace and stay there after the child ends.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=32k") == 0;
}

// Runs body in a child process whose slot folder holds quest1 = old_save on
// a full disk: a 32 KiB tmpfs, or else a 20 KiB file-size limit set once the
// save is written. body gets which of the two it runs on; the child's exit
// code must be 0.
void on_full_disk(const sfs::path& save, const std::string& old_save, const std::function<int(const char*)>& body) {
  auto child = [&]() -> int {
    // The mount must come before the slot folder is made, since mounting over the save folder
    // hides whatever was in it.
    const bool tmpfs = tiny_tmpfs_at(save);
    sfs::create_directories(save / "80000001");
    // The stream is a temporary that closes at the end of this statement, so the old save is
    // complete before a size limit applies. This is what allows an old save of 24 KiB under a
    // limit of 20 KiB.
    std::ofstream(save / "80000001" / "quest1", std::ios::binary) << old_save;
    if (!tmpfs) {
      ::signal(SIGXFSZ, SIG_IGN);
      // With the signal ignored, a write past the limit returns an error instead of killing the
      // process.
      const rlimit lim{20 * 1024, 20 * 1024};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) {
        std::fprintf(stderr, "neither a private tmpfs nor a file-size limit could be set up\n");
        return 3;
      }
    }
    return body(tmpfs ? "tmpfs" : "file-size limit");
  };
  // In this style the child starts the test program afresh and runs the test up to this point, so
  // it has a single thread and its own folders. The parent does not run body, which therefore
  // reports through its return value and stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child at once, without destructors or exit handlers. The empty pattern matches
  // any stderr text, so the exit code alone decides.
  EXPECT_EXIT(std::_Exit(child()), testing::ExitedWithCode(0), "");
}

// The slot folder holds only quest1, and that byte for byte as old_save.
bool only_the_save(const sfs::path& save, const std::string& old_save) {
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(save / "80000001")) names.push_back(e.path().filename());
  std::ifstream in(save / "80000001" / "quest1", std::ios::binary);
  // The comparison wants exactly one name, so a temporary file left beside the save fails it, and
  // the unspecified order of the folder listing does not matter.
  return names == std::vector<std::string>{"quest1"} && std::string(std::istreambuf_iterator<char>(in), {}) == old_save;
}

// Rewriting a save on a full disk: the write, the flush and the close say
// so, and the old save stays whole with nothing left beside it.
TEST_F(GuestFs, FullDiskKeepsTheOldSave) {
  const std::string old_save(8 * 1024, 'O');
  on_full_disk(save_, old_save, [&](const char* how) {
    auto fail = [how](const char* what) {
      std::fprintf(stderr, "%s (%s)\n", what, how);
      return 1;
    };
    for (const char* mode : {"w", "a"}) {
      std::uint32_t h = 0;
      if (open("/vol/save/80000001/quest1", mode, &h) != 0) return fail("the open failed");
      // 64 KiB fits neither way: the tmpfs has at most 24 KiB left beside the old 8 KiB save, and
      // the limit is 20 KiB per file. The failed write shows as a count of 0 and not as a negative
      // status; the flush and the close are what return kInvalid.
      if (write(h, std::string(64 * 1024, 'N')) != 0) return fail("the write did not fail");
      if (st(call("coreinit.FSFlushFile", {1, 2, h, 0})) != kInvalid) return fail("the flush did not fail");
      if (close(h) != kInvalid) return fail("the close did not fail");
      if (!only_the_save(save_, old_save)) return fail("the old save was not kept whole");
    }
    // A rewrite that fits replaces the save.
    std::uint32_t h = 0;
    // The old 8 KiB and the new 4 KiB fit together in 32 KiB, and 4 KiB is under the file limit.
    // This also shows that the failed attempts did not keep the space they had used.
    if (open("/vol/save/80000001/quest1", "w", &h) != 0 || write(h, std::string(4096, 'n')) != 4096 || close(h) != 0)
      return fail("a rewrite that fits failed");
    if (host_file(save_ / "80000001" / "quest1") != std::string(4096, 'n')) return fail("the rewrite was lost");
    return 0;
  });
}

// A save opened to update ("r+", "a") while the disk is full: it opens and
// reads as it is; only the first write, which needs room for the new
// version, fails (result 0), and so do the flush and the close after it,
// with the old save whole and nothing beside it. A handle that only read
// closes cleanly.
TEST_F(GuestFs, FullDiskStillOpensAndReadsASaveForUpdate) {
  // At 24 KiB a second copy cannot be made either way: two copies need 48 KiB of a 32 KiB disk,
  // and one is already over the 20 KiB limit. That is why even a one-byte write below has to fail.
  const std::string old_save(24 * 1024, 'O');
  on_full_disk(save_, old_save, [&](const char* how) {
    auto fail = [how](const char* mode, const char* what) {
      std::fprintf(stderr, "%s: %s (%s)\n", mode, what, how);
      return 1;
    };
    for (const char* mode : {"r+", "a"}) {
      std::uint32_t h = 0;
      if (open("/vol/save/80000001/quest1", mode, &h) != 0) return fail(mode, "the open failed");
      // 32 KiB is asked for, more than the file holds, so the count must be the whole 24576 bytes
      // of the save.
      if (read(h, 1, 32 * 1024) != old_save.size() || guest_bytes(kBuf, old_save.size()) != old_save)
        return fail(mode, "the save was not read");
      if (st(call("coreinit.FSGetStatFile", {1, 2, h, kOutH, 0})) != 0 || load32(gbase(), kOutH + 16) != old_save.size())
        return fail(mode, "the size is wrong");
      // Succeeding here shows that opening for update records no failure; the same flush after the
      // write does return one.
      if (st(call("coreinit.FSFlushFile", {1, 2, h, 0})) != 0) return fail(mode, "the flush of a read failed");
      if (write(h, "N") != 0) return fail(mode, "the write did not fail");
      if (st(call("coreinit.FSFlushFile", {1, 2, h, 0})) != kInvalid) return fail(mode, "the flush did not fail");
      if (close(h) != kInvalid) return fail(mode, "the close did not fail");
      if (!only_the_save(save_, old_save)) return fail(mode, "the old save was not kept whole");
      // The failure belongs to the handle that wrote. A new handle on the same save, still on the
      // full disk, opens, reads and closes with status 0.
      if (open("/vol/save/80000001/quest1", mode, &h) != 0 || read(h, 1, 16) != 16 || close(h) != 0)
        return fail(mode, "a handle that only read did not close cleanly");
      if (!only_the_save(save_, old_save)) return fail(mode, "reading changed the save");
    }
    return 0;
  });
}

// A save the user linked from elsewhere is written through its link (the
// link stays); a FIFO, or a link to one, in place of a save is refused at
// once, reader or not, and left as it was.
TEST_F(GuestFs, LinkedSaveKeepsItsLinkAndFifoIsRefused) {
  const sfs::path slot = save_ / "80000001";
  sfs::create_directories(slot);
  const sfs::path kept = root_ / "backup" / "quest1";
  sfs::create_directories(kept.parent_path());
  std::ofstream(kept, std::ios::binary) << "old";
  // The mode is set explicitly to owner read and write, so the check after the rewrite can tell
  // kept permissions from those a new file would get.
  sfs::permissions(kept, sfs::perms::owner_read | sfs::perms::owner_write);
  sfs::create_symlink(kept, slot / "quest1");
  std::uint32_t h = 0;
  ASSERT_EQ(open("/vol/save/80000001/quest1", "a", &h), 0);
  EXPECT_EQ(write(h, "+new"), 4u);
  EXPECT_EQ(close(h), 0);
  // Replacing the save by name would have turned the link into a plain file, so the new content
  // must have gone to the link's target.
  EXPECT_TRUE(sfs::is_symlink(slot / "quest1"));
  EXPECT_EQ(host_file(kept), "old+new");
  EXPECT_EQ(sfs::status(kept).permissions() & sfs::perms::all, sfs::perms::owner_read | sfs::perms::owner_write);
  // A link to a save not made yet: "a" makes it at the link's end.
  sfs::create_symlink(root_ / "backup" / "quest2", slot / "quest2");
  ASSERT_EQ(open("/vol/save/80000001/quest2", "a", &h), 0);
  EXPECT_EQ(write(h, "first"), 5u);
  EXPECT_EQ(close(h), 0);
  EXPECT_TRUE(sfs::is_symlink(slot / "quest2"));
  EXPECT_EQ(host_file(root_ / "backup" / "quest2"), "first");

  ASSERT_EQ(::mkfifo((slot / "pipe").c_str(), 0644), 0);
  sfs::create_symlink("pipe", slot / "to_pipe");
  // A non-blocking open for reading returns at once although no process has the FIFO open for
  // writing.
  const int reader = ::open((slot / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  // The two rounds cover different host behaviour. With a reader, a host open for writing would
  // succeed; without one, a plain open for writing would wait for a reader and hang the test. The
  // reader is closed at the start of the second round, so this order matters.
  for (const bool with_reader : {true, false}) {
    if (!with_reader) ::close(reader);
    for (const char* name : {"pipe", "to_pipe"}) {
      for (const char* mode : {"w", "a", "r+"}) {
        SCOPED_TRACE(std::string(name) + " " + mode + (with_reader ? " with a reader" : ""));
        EXPECT_EQ(open(std::string("/vol/save/80000001/") + name, mode), kInvalid);
      }
    }
  }
  EXPECT_TRUE(sfs::is_fifo(slot / "pipe"));
  EXPECT_TRUE(sfs::is_symlink(slot / "to_pipe"));
}

// Relative save paths never leave the slot's folder, a removal never takes
// the folder itself, and a failed removal changes nothing on the host.
TEST_F(GuestFs, SavePathsStayInTheSlotFolder) {
  call("nn_save.SAVEInitSaveDir", {1});
  call("nn_save.SAVEInitSaveDir", {255});
  std::ofstream(save_ / "common" / "x") << "shared";
  // The prefix "/vol/save/80000001/" has 19 characters, which leaves 492 of the 511. The 486
  // letters and "/../.." fill exactly those, so the cut drops the "x" and turns a harmless file
  // name into a second step up. The climb therefore has to be judged on the path after the cut.
  const std::string climbs_after_cut = std::string(486, 'b') + "/../..x";  // "../.." once cut to 511 bytes
  struct Case {
    const char* fn;
    std::string rel;
    const char* mode;  // SAVEOpenFile only
    std::int32_t want;
  } cases[] = {
      {"SAVEOpenFile", "../common/x", "r", kNotFound},
      {"SAVEOpenFile", "../common/x", "w", kInvalid},
      {"SAVEOpenFile", "../common/x", "r+", kInvalid},
      {"SAVEOpenFile", "a/../../common/x", "a", kInvalid},
      {"SAVEOpenFile", "a\\..\\..\\common\\x", "w", kInvalid},
      {"SAVEOpenFile", "../../content/demo/hello.txt", "r", kNotFound},
      {"SAVEOpenFile", climbs_after_cut, "r", kNotFound},
      {"SAVEGetStat", "../common/x", nullptr, kNotFound},
      {"SAVEMakeDir", "../common/d", nullptr, kInvalid},
      {"SAVERemove", "../common/x", nullptr, kInvalid},
      {"SAVERemove", "", nullptr, kInvalid},
      {"SAVERemove", "/", nullptr, kInvalid},
      {"SAVERemove", "a/..", nullptr, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + c.rel.substr(0, 40));
    const std::string name = std::string("nn_save.") + c.fn;
    ppc::Context r;
    // The argument lists differ by function: opening takes a mode and an output, SAVEGetStat an
    // output alone, and the others neither. A null mode in the table marks the cases that are not
    // opens.
    if (c.mode) {
      r = call(name.c_str(), {1, 2, 1, str(c.rel), str(c.mode), kOutH, 0});
    } else if (name == "nn_save.SAVEGetStat") {
      r = call(name.c_str(), {1, 2, 1, str(c.rel), kOutH, 0});
    } else {
      r = call(name.c_str(), {1, 2, 1, str(c.rel), 0});
    }
    EXPECT_EQ(st(r), c.want);
    // A path refused for leaving the slot must be recorded as the client's last error too, not
    // just returned.
    EXPECT_EQ(call("coreinit.FSGetLastError", {1}).gpr[3], static_cast<std::uint32_t>(c.want));
  }
  EXPECT_EQ(host_file(save_ / "common" / "x"), "shared");
  EXPECT_FALSE(sfs::exists(save_ / "common" / "d"));
  // The relative paths \"\", \"/\" and \"a/..\" in the table all come down to the slot folder
  // itself.
  EXPECT_TRUE(sfs::is_directory(save_ / "80000001")) << "the account's folder itself is never removed";

  // Within the folder ".." still moves between its sub-folders.
  std::uint32_t h = 0;
  store32(gbase(), kOutH, 0);
  // No folder named a exists in the slot, so \"a/..\" is cancelled in the path text and is not
  // looked up on the host.
  EXPECT_EQ(st(call("nn_save.SAVEOpenFile", {1, 2, 1, str("a/../quest1"), str("w"), kOutH, 0})), 0);
  close(load32(gbase(), kOutH));
  EXPECT_TRUE(sfs::exists(save_ / "80000001" / "quest1"));

  // Removing what is not there creates no folders on the way.
  EXPECT_EQ(st(call("coreinit.FSRemove", {1, 2, str("/vol/save/80000001/no/such/file"), 0})), kNotFound);
  EXPECT_FALSE(sfs::exists(save_ / "80000001" / "no"));
  EXPECT_EQ(st(call("nn_save.SAVERemove", {1, 2, 1, str("new/dir/f"), 0})), kNotFound);
  EXPECT_FALSE(sfs::exists(save_ / "80000001" / "new"));
  (void)h;
}

// Writes racing a close on another thread either reach the file or are
// refused; the record's descriptor is only read under its lock.
TEST_F(GuestFs, WritesDuringCloseOnAnotherThread) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> handle{0};
  std::atomic<bool> bad{false};
  std::memset(gbase() + kBuf + 0x8000, 'W', 8);
  std::thread writer([&] {
    while (!stop) {
      // The handle changes under this thread at any moment, and it is 0 before the first open. So
      // a write either stores all 8 bytes or is refused with kInvalid; any other result is noted
      // in a flag for the test thread to check after the join.
      const std::uint32_t n = io8("coreinit.FSWriteFile", handle);
      if (n != 8 && n != static_cast<std::uint32_t>(kInvalid)) bad = true;
    }
  });
  for (int i = 0; i < 300; ++i) {
    std::uint32_t h = 0;
    // Four names are used in turn, so each file is rewritten many times while the writer may still
    // hold the number of a handle already closed.
    ASSERT_EQ(open("/vol/save/80000001/w" + std::to_string(i % 4), "w", &h), 0);
    handle = h;
    std::this_thread::yield();
    close(h);
  }
  stop = true;
  writer.join();
  EXPECT_FALSE(bad);
  for (int i = 0; i < 4; ++i) {
    const std::string data = host_file(save_ / "80000001" / ("w" + std::to_string(i)));
    EXPECT_EQ(data.find_first_not_of('W'), std::string::npos) << data.size();
    // Whole writes of 8 bytes leave a multiple of 8. A file may also be empty, when no write got
    // in before its last close.
    EXPECT_EQ(data.size() % 8, 0u);
  }
}

// A handle closed while another thread reads it is never freed under it.
TEST_F(GuestFs, CloseDuringReadsOnAnotherThread) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> handle{0};
  std::thread reader([&] {
    while (!stop) io8("coreinit.FSReadFile", handle);
  });
  // The reader's results are not checked, because any mix of data, end of file and refusal is
  // valid. The test passes if both threads get through every open and close without a crash.
  for (int i = 0; i < 300; ++i) {
    std::uint32_t h = 0;
    ASSERT_EQ(open("/vol/content/demo/hello.txt", "r", &h), 0);
    handle = h;
    close(h);
  }
  stop = true;
  reader.join();
}

TEST_F(GuestFs, SaveFunctionsMapToTheAccountFolder) {
  EXPECT_EQ(call("nn_save.SAVEInit", {}).gpr[3], 0u);
  EXPECT_EQ(call("nn_save.SAVEInitSaveDir", {1}).gpr[3], 0u);
  EXPECT_TRUE(sfs::is_directory(save_ / "80000001"));
  call("nn_save.SAVEInitSaveDir", {255});
  EXPECT_TRUE(sfs::is_directory(save_ / "common"));

  // Write, close and read back quest1 through the save calls.
  std::uint32_t rel = str("quest1");
  store32(gbase(), kOutH, 0);
  EXPECT_EQ(st(call("nn_save.SAVEOpenFile", {1, 2, 1, rel, str("w"), kOutH, 0})), 0);
  std::uint32_t h = load32(gbase(), kOutH);
  EXPECT_EQ(write(h, std::string(16, 'Q')), 16u);
  EXPECT_EQ(close(h), 0);
  EXPECT_EQ(host_file(save_ / "80000001" / "quest1"), std::string(16, 'Q'));
  testing::internal::CaptureStdout();
  // A leading slash makes no difference: "/quest1" opens the file written as "quest1", and the log
  // line gives the name without it.
  EXPECT_EQ(st(call("nn_save.SAVEOpenFile", {1, 2, 1, str("/quest1"), str("r"), kOutH, 0})), 0);
  h = load32(gbase(), kOutH);
  EXPECT_EQ(read(h, 1, 16), 16u);
  close(h);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the guest address out.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("save: game read quest1 bytes 0x0-0x10 to 0x", 0), 0u);

  // Account number 255 goes to the common folder, where account 1 goes to 80000001.
  EXPECT_EQ(st(call("nn_save.SAVEOpenFile", {1, 2, 255, str("shared"), str("w"), kOutH, 0})), 0);
  close(load32(gbase(), kOutH));
  EXPECT_TRUE(sfs::exists(save_ / "common" / "shared"));
  EXPECT_EQ(st(call("nn_save.SAVEMakeDir", {1, 2, 1, str("dir"), 0})), 0);
  EXPECT_TRUE(sfs::is_directory(save_ / "80000001" / "dir"));
  EXPECT_EQ(st(call("nn_save.SAVEGetStat", {1, 2, 1, str("dir"), kOutH, 0})), 0);
  EXPECT_EQ(load32(gbase(), kOutH), 0x80000000u);
  EXPECT_EQ(st(call("nn_save.SAVERemove", {1, 2, 1, str("dir"), 0})), 0);

  // A 600-byte relative path reaches FSOpenFile cut to 511 bytes of path.
  os::rt().trace = true;
  testing::internal::CaptureStderr();
  call("nn_save.SAVEOpenFile", {1, 2, 1, str(std::string(600, 'p')), str("r"), kOutH, 0});
  std::string err = testing::internal::GetCapturedStderr();
  os::rt().trace = false;
  std::string full = "/vol/save/80000001/" + std::string(600, 'p');
  // The full path has 19 + 600 = 619 characters, so 511 of them keep the prefix and 492 of the
  // letters.
  EXPECT_EQ(err, "  FSOpenFile(\"" + full.substr(0, 511) + "\") -> -6\n");

  // The result is 64 bits wide and its upper word is zero. Filling that word first shows that the
  // call writes both halves.
  store32(gbase(), kOutH, 0xAAAAAAAA);
  EXPECT_EQ(call("nn_save.SAVEGetFreeSpaceSize", {1, 2, 1, 0, 0}).gpr[3], 0u);
  EXPECT_EQ(call("nn_save.SAVEGetFreeSpaceSize", {1, 2, 1, kOutH, 0}).gpr[3], 0u);
  EXPECT_EQ(ppc::load64(gbase(), kOutH), 0x04000000ull);
  EXPECT_EQ(call("proc_ui.ProcUIProcessMessages", {7}).gpr[3], 0u);
  EXPECT_EQ(call("proc_ui.ProcUIInit", {7}).gpr[3], 7u);
}

// The same calls over the demo title's archive.
TEST_F(GuestFs, ArchiveVolumes) {
  auto demo = support::demo_title();
  std::vector<support::WuaEntry> all;
  // The prefixes put both layers into one archive, and subtree() then takes each out again as a
  // separate tree.
  for (auto& f : demo.base) all.push_back({std::string("b/") + f.path, f.data});
  for (auto& f : demo.update) all.push_back({std::string("u/") + f.path, f.data});
  ASSERT_TRUE(support::write_wua(root_ / "demo.wua", all));
  std::string err;
  auto ar = fs::ZArchive::open(root_ / "demo.wua", &err);
  ASSERT_TRUE(ar) << err;
  fs::OverlayFs avfs = fs::make_title_fs(ar->subtree("b"), ar->subtree("u"), save_);
  os::rt().fs = &avfs;
  std::uint32_t h = 0;
  ASSERT_EQ(open("/vol/content/demo/update.txt", "r", &h), 0);
  EXPECT_EQ(read(h, 1, 64), 11u);
  EXPECT_EQ(guest_bytes(kBuf, 11), "update v32\n");
  close(h);
  ASSERT_EQ(open("/vol/content/Demo/HELLO.TXT", "r", &h), 0) << "archive layers fold ASCII case";
  close(h);
  os::rt().fs = &vfs_;
}

// ---- dynamic loading ------------------------------------------------------

TEST(DynLoad, ModulesAndExports) {
  os_env();
  std::uint8_t* b = gbase();
  const std::uint32_t out = kOutH + 0x100;
  call("coreinit.OSDynLoad_Acquire", {put_string(kStr, "coreinit.rpl"), out});
  std::uint32_t h1 = load32(b, out);
  // The name without ".rpl" gives the same handle as the name with it.
  call("coreinit.OSDynLoad_Acquire", {put_string(kStr, "coreinit"), out});
  EXPECT_EQ(load32(b, out), h1);
  call("coreinit.OSDynLoad_Acquire", {put_string(kStr, ".rpl"), out});
  std::uint32_t h_rpl = load32(b, out);
  EXPECT_NE(h_rpl, h1) << "\".rpl\" alone is a name of its own";
  EXPECT_EQ(call("coreinit.OSDynLoad_Acquire", {put_string(kStr, "other"), 0}).gpr[3], 0u) << "no output, no write";

  // The second argument asks for a function with 0 and for data with 1. A later lookup of a known
  // name ignores it, as the dataThing checks show.
  call("coreinit.OSDynLoad_FindExport", {h1, 0, put_string(kStr, "OSGetTime"), out});
  std::uint32_t fn = load32(b, out);
  EXPECT_GE(fn, 0xC1000000u);
  call("coreinit.OSDynLoad_FindExport", {h1, 0, put_string(kStr, "OSGetTime"), out});
  EXPECT_EQ(load32(b, out), fn) << "one address per export";
  ppc::Context c = fresh_context();
  ppc::call_indirect(c, b, fn);
  // A 64-bit result comes back in two registers, the high half in r3 and the low half in r4.
  std::uint64_t ticks = (std::uint64_t{c.gpr[3]} << 32) | c.gpr[4];
  EXPECT_GT(ticks, 0u) << "runs coreinit.OSGetTime";

  call("coreinit.OSDynLoad_FindExport", {h1, 0, put_string(kStr, "NoSuch1"), out});
  std::uint32_t m1 = load32(b, out);
  call("coreinit.OSDynLoad_FindExport", {h1, 0, put_string(kStr, "NoSuch2"), out});
  // Exports that do not exist still get addresses, a different one for each name, so that a later
  // call can say which one was missing.
  EXPECT_NE(load32(b, out), m1);

  call("coreinit.OSDynLoad_FindExport", {h1, 1, put_string(kStr, "dataThing"), out});
  std::uint32_t data = load32(b, out);
  // A data export with no known content is given a block of its own, with at least 256 zero bytes
  // and 8-byte alignment.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(b[data + i], 0);
  EXPECT_EQ(data % 8, 0u);
  call("coreinit.OSDynLoad_FindExport", {h1, 0, put_string(kStr, "dataThing"), out});
  EXPECT_EQ(load32(b, out), data) << "the first lookup decides";
  EXPECT_EQ(call("coreinit.OSDynLoad_FindExport", {h1, 0, put_string(kStr, "OSGetTime"), 0}).gpr[3], 0u);
}

TEST(DynLoad, MissingExportStopsWhenCalled) {
  os_env();
  std::uint8_t* b = gbase();
  const std::uint32_t out = kOutH + 0x200;
  call("coreinit.OSDynLoad_Acquire", {put_string(kStr, "nosuch.rpl"), out});
  std::uint32_t h = load32(b, out);
  // Finding the export of an unknown module succeeds and gives an address; the process ends when
  // that address is called. The lookup therefore stays outside the exit check, which covers the
  // call alone.
  call("coreinit.OSDynLoad_FindExport", {h, 0, put_string(kStr, "Foo"), out});
  std::uint32_t fn = load32(b, out);
  EXPECT_EXIT(
      {
        ppc::Context c = fresh_context();
        ppc::call_indirect(c, b, fn);
      },
      testing::ExitedWithCode(2), "recomp: import nosuch.Foo has no HLE implementation\n");
  // An unknown handle names the module "?".
  call("coreinit.OSDynLoad_FindExport", {0x7777, 0, put_string(kStr, "Bar"), out});
  fn = load32(b, out);
  // The question mark is escaped because the expected text is a regular expression.
  EXPECT_EXIT(
      {
        ppc::Context c = fresh_context();
        ppc::call_indirect(c, b, fn);
      },
      testing::ExitedWithCode(2), "recomp: import \\?.Bar has no HLE implementation\n");
}

}  // namespace
