// coreinit FS: synchronous file and folder calls over the guest volumes.
// Reads come from the stacked game trees, writes go to the writable host
// folder behind /vol/save. Every failure is a status for the game.
#include "os/coreinit_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "fs/overlay.h"
#include "fs/replace_file.h"
#include "os/call_layer.h"
#include "os/hle.h"
#include "os/registration.h"

namespace zorv::os {
namespace {

using ppc::Context;
namespace sfs = std::filesystem;

constexpr std::int32_t kOk = 0, kNoMore = -2, kExists = -5, kNotFound = -6, kIsFolder = -7, kNotFolder = -8,
                       kInvalid = -9;
constexpr std::uint32_t kCmdBlockSize = 2688;
constexpr std::uint32_t kUserDataOffset = 2684;
constexpr std::uint32_t kStatSize = 100;
constexpr std::uint32_t kDirEntrySize = 356;
constexpr std::size_t kSaveReadsPerName = 64;

// One open file. The record is shared with every call that is working on it,
// so a close from another thread never frees it under that call; `m`
// serialises the calls on one handle.
struct OpenFile {
  std::mutex m;
  std::unique_ptr<fs::FileReader> reader;  // read-only files
  std::uint64_t position = 0;
  // Write-mode files: a new version of the host file, read and written
  // through fd and put in place of the old one at a successful close, so a
  // failed save (a full disk) never destroys the save it was replacing.
  // A file opened to update ("r+", "a") is read from the old file itself
  // until the first write makes the new version (a copy of it), so a save
  // can be opened and read while the disk is full.
  fs::FileReplacement replacement;
  std::filesystem::path host;
  bool started = false;  // replacement holds the new version; fd is its descriptor
  int fd = -1;
  bool append = false;            // writes go to the end
  std::uint64_t stream_pos = 0;   // write-mode files: the one read/write position
  bool stream_failed = false;
  std::uint64_t size = 0;
  bool writable = false;
  std::string path;
  ~OpenFile() {
    if (!started && fd >= 0) ::close(fd);
  }
};

struct OpenDir {
  std::vector<fs::DirEntry> entries;
  std::uint64_t cursor = 0;
};

std::mutex g_m;
std::map<std::uint32_t, std::shared_ptr<OpenFile>> g_files;
std::map<std::uint32_t, std::unique_ptr<OpenDir>> g_dirs;
std::uint32_t g_next_handle = 1;
std::atomic<std::int32_t> g_last_error{0};

std::mutex g_save_reads_m;
std::map<std::string, std::vector<SaveRead>> g_save_reads;
std::map<std::string, std::uint64_t> g_save_read_counts;

std::int32_t set_status(Context& c, std::int32_t status) {
  g_last_error = status;
  c.gpr[3] = static_cast<std::uint32_t>(status);
  return status;
}

const fs::OverlayFs* volumes() { return rt().fs; }

std::shared_ptr<OpenFile> find_file(std::uint32_t handle) {
  std::lock_guard<std::mutex> g(g_m);
  auto it = g_files.find(handle);
  return it == g_files.end() ? nullptr : it->second;
}

std::uint32_t take_handle() {
  std::uint32_t h = g_next_handle++;
  return h;
}

void write_stat(std::uint8_t* base, std::uint32_t out, bool is_dir, std::uint64_t size) {
  if (out == 0 || !guest_span_ok(out, kStatSize)) return;
  std::memset(base + out, 0, kStatSize);
  ppc::store32(base, out + 0, is_dir ? 0x80000000u : 0x01000000u);
  ppc::store32(base, out + 4, 0x00000660u);
  auto s32 = static_cast<std::uint32_t>(is_dir ? 0 : size);
  ppc::store32(base, out + 16, s32);
  ppc::store32(base, out + 20, s32);
}

// Host I/O never targets guest memory directly: a write-protected tracked
// page would make the kernel fail the call. A per-thread bounce buffer sits
// between them.
constexpr std::size_t kBounce = 1 << 20;
std::uint8_t* bounce() {
  thread_local std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[kBounce]);
  return b.get();
}

std::uint64_t fd_read(int fd, std::uint64_t at, std::uint8_t* dst, std::uint64_t len) {
  std::uint8_t* buf = bounce();
  std::uint64_t done = 0;
  while (done < len) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, kBounce));
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::memcpy(dst + done, buf, static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

// Writes len bytes at `at` (or at the end in append mode); false on any
// short or failed write.
bool fd_write(int fd, bool append, std::uint64_t at, const std::uint8_t* src, std::uint64_t len) {
  std::uint8_t* buf = bounce();
  std::uint64_t done = 0;
  while (done < len) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, kBounce));
    std::memcpy(buf, src + done, want);
    std::size_t part = 0;
    while (part < want) {
      ssize_t n = append ? ::write(fd, buf + part, want - part)
                         : ::pwrite(fd, buf + part, want - part, static_cast<off_t>(at + done + part));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      part += static_cast<std::size_t>(n);
    }
    done += want;
  }
  return true;
}

std::uint64_t host_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void note_save_read(const OpenFile& f, std::uint32_t guest, std::uint64_t offset, std::uint64_t bytes) {
  if (bytes == 0 || f.path.rfind("/vol/save/", 0) != 0) return;
  std::string name = f.path.substr(f.path.rfind('/') + 1);
  std::lock_guard<std::mutex> g(g_save_reads_m);
  auto& v = g_save_reads[name];
  v.push_back({guest, offset, static_cast<std::uint32_t>(bytes)});
  ++g_save_read_counts[name];
  if (name.rfind("quest", 0) == 0) {
    std::printf("save: game read %s bytes 0x%llX-0x%llX to 0x%08X\n", name.c_str(),
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + bytes), guest);
  }
  if (v.size() > kSaveReadsPerName) v.erase(v.begin());
}

// The common read of FSReadFile and FSReadFileWithPos; f.m is held.
std::uint32_t read_into(std::uint8_t* base, OpenFile& f, std::uint32_t guest, std::uint32_t size, std::uint32_t count) {
  std::uint64_t want = std::uint64_t{size} * count;
  if (!guest_span_ok(guest, want)) return 0;
  std::uint64_t offset, got;
  if (f.reader) {
    offset = f.position;
    got = want ? f.reader->read(f.position, base + guest, want) : 0;
    f.position += got;
  } else {
    offset = f.stream_pos;
    got = want ? fd_read(f.fd, f.stream_pos, base + guest, want) : 0;
    f.stream_pos += got;
  }
  note_save_read(f, guest, offset, got);
  return size == 0 ? 0 : static_cast<std::uint32_t>(got / size);
}

void trace_status(const char* fn, const std::string& path, std::int32_t status) {
  ZORV_TRACE_LINE("  %s(\"%s\") -> %d\n", fn, path.c_str(), status);
}

// ---- the guest functions --------------------------------------------------

void hle_coreinit_FSInit(Context&, std::uint8_t*) {}
void hle_coreinit_FSShutdown(Context&, std::uint8_t*) {}
void hle_coreinit_FSAddClient(Context& c, std::uint8_t*) { set_status(c, kOk); }
void hle_coreinit_FSDelClient(Context& c, std::uint8_t*) { set_status(c, kOk); }
void hle_coreinit_FSInitCmdBlock(Context& c, std::uint8_t* base) {
  if (c.gpr[3] != 0 && guest_span_ok(c.gpr[3], kCmdBlockSize)) std::memset(base + c.gpr[3], 0, kCmdBlockSize);
}
void hle_coreinit_FSSetStateChangeNotification(Context&, std::uint8_t*) {}
void hle_coreinit_FSGetCurrentCmdBlock(Context& c, std::uint8_t*) { c.gpr[3] = 0; }
void hle_coreinit_FSSetUserData(Context& c, std::uint8_t* base) {
  if (c.gpr[3] != 0 && guest_span_ok(c.gpr[3], kCmdBlockSize)) ppc::store32(base, c.gpr[3] + kUserDataOffset, c.gpr[4]);
}
void hle_coreinit_FSGetUserData(Context& c, std::uint8_t* base) {
  c.gpr[3] = (c.gpr[3] != 0 && guest_span_ok(c.gpr[3], kCmdBlockSize)) ? ppc::load32(base, c.gpr[3] + kUserDataOffset)
                                                                      : 0;
}
void hle_coreinit_FSGetLastError(Context& c, std::uint8_t*) { c.gpr[3] = static_cast<std::uint32_t>(g_last_error.load()); }
void hle_coreinit_FSGetLastErrorCodeForViewer(Context& c, std::uint8_t*) { c.gpr[3] = g_last_error != 0 ? 1503000 : 0; }

// Starts the new version of a write-mode file: empty for "w", else a copy
// of the old file, which then stops being read. False (the old file still
// open, nothing changed) when it cannot be made, as on a full disk.
bool start_new_version(OpenFile& f, bool keep) {
  if (!f.replacement.start(f.host, keep, fs::Keeper::user)) return false;
  if (f.append && ::fcntl(f.replacement.fd(), F_SETFL, O_APPEND) != 0) {
    f.replacement.abandon();
    return false;
  }
  if (f.fd >= 0) ::close(f.fd);
  f.fd = f.replacement.fd();
  f.started = true;
  return true;
}

// Closes a write-mode file: the new version replaces the old file only when
// every write went through; otherwise it is dropped and the old file stays
// whole. A file that was only read is closed as it is.
bool close_write_file(OpenFile& f) {
  if (f.fd < 0) return true;
  bool ok = true;
  if (f.started) {
    ok = !f.stream_failed && f.replacement.commit();
    if (!ok) f.replacement.abandon();
  } else {
    ::close(f.fd);
    ok = !f.stream_failed;
  }
  f.fd = -1;
  return ok;
}

// Takes a handle for an opened file and writes it to the guest.
std::int32_t finish_open(std::shared_ptr<OpenFile>& f, std::uint8_t* base, std::uint32_t out) {
  if (f->writable) f->size = host_size(f->fd);
  std::lock_guard<std::mutex> g(g_m);
  std::uint32_t h = take_handle();
  g_files[h] = std::move(f);
  if (out != 0 && guest_span_ok(out, 4)) ppc::store32(base, out, h);
  return kOk;
}

std::int32_t open_file(Context& c, std::uint8_t* base) {
  const std::string path = guest_string(base, c.gpr[5]);
  const std::string mode = guest_string(base, c.gpr[6]);
  const std::uint32_t out = c.gpr[7];
  const fs::OverlayFs* vfs = volumes();
  if (!vfs) return kNotFound;
  auto f = std::make_shared<OpenFile>();
  f->writable = mode.find_first_of("wa+") != std::string::npos;
  f->path = path;
  if (!f->writable) {
    auto st = vfs->stat(path);
    if (!st) return kNotFound;
    if (st->is_dir) return kIsFolder;
    f->reader = vfs->open(path);
    if (!f->reader) return kInvalid;
    f->size = f->reader->size();
  } else {
    const bool truncate = mode.find('w') != std::string::npos;
    const bool append = !truncate && mode.find('a') != std::string::npos;
    // Only modes that create ("w", "a") make a missing file: "r+" of a
    // missing save must say not found, never leave an empty save behind.
    if (!truncate && !append) {
      auto st = vfs->stat(path);
      if (!st) return kNotFound;
      if (st->is_dir) return kIsFolder;
    }
    auto host = vfs->resolve_for_write(path);
    if (!host) return kInvalid;
    std::error_code ec;
    if (sfs::is_directory(*host, ec)) return kIsFolder;
    // A new save appears at the open, as an empty file, as it always did;
    // "w" starts the new version empty, "a" and "r+" read the old file and
    // copy it at their first write.
    // Not through a link (a linked save is kept, link and all, by the
    // replacement) and never blocking on a FIFO; only a regular file is
    // taken.
    const int created = ::open(host->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0644);
    if (created < 0 && errno != ELOOP) return kInvalid;
    if (created >= 0) {
      struct stat cst {};
      const bool regular = ::fstat(created, &cst) == 0 && S_ISREG(cst.st_mode);
      ::close(created);
      if (!regular) return kInvalid;
    }
    f->host = *host;
    f->append = append;
    if (truncate) {
      if (!start_new_version(*f, false)) return kInvalid;
    } else {
      const int old = ::open(host->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      // "a" through a link to a save not made yet: a new one, made at the
      // link's end.
      if (old < 0 && errno == ENOENT && append) return start_new_version(*f, true) ? finish_open(f, base, out) : kInvalid;
      if (old < 0) return kInvalid;
      struct stat ost {};
      if (::fstat(old, &ost) != 0 || !S_ISREG(ost.st_mode)) {
        ::close(old);
        return kInvalid;
      }
      f->fd = old;
    }
  }
  return finish_open(f, base, out);
}

void hle_coreinit_FSOpenFile(Context& c, std::uint8_t* base) {
  std::int32_t s = open_file(c, base);
  trace_status("FSOpenFile", guest_string(base, c.gpr[5]), s);
  set_status(c, s);
}

// FSReadFile(client, block, buffer, size, count, handle, flag, mask)
void hle_coreinit_FSReadFile(Context& c, std::uint8_t* base) {
  auto f = find_file(c.gpr[8]);
  if (!f) {
    set_status(c, kInvalid);
    return;
  }
  std::lock_guard<std::mutex> g(f->m);
  c.gpr[3] = read_into(base, *f, c.gpr[5], c.gpr[6], c.gpr[7]);
}

// FSReadFileWithPos(client, block, buffer, size, count, position, handle, flag, mask)
void hle_coreinit_FSReadFileWithPos(Context& c, std::uint8_t* base) {
  auto f = find_file(c.gpr[9]);
  if (!f) {
    set_status(c, kInvalid);
    return;
  }
  std::lock_guard<std::mutex> g(f->m);
  const std::uint32_t pos = c.gpr[8];
  if (f->reader) {
    f->position = pos;
  } else {
    f->stream_pos = pos;
  }
  c.gpr[3] = read_into(base, *f, c.gpr[5], c.gpr[6], c.gpr[7]);
}

// FSWriteFile(client, block, buffer, size, count, handle, flag, mask)
void hle_coreinit_FSWriteFile(Context& c, std::uint8_t* base) {
  const std::uint32_t buffer = c.gpr[5], size = c.gpr[6], count = c.gpr[7];
  auto f = find_file(c.gpr[8]);
  std::unique_lock<std::mutex> g;
  if (f) g = std::unique_lock<std::mutex>(f->m);
  if (!f || !f->writable || f->fd < 0) {
    set_status(c, kInvalid);
    return;
  }
  std::uint64_t len = std::uint64_t{size} * count;
  bool ok = guest_span_ok(buffer, len) && !f->stream_failed;
  // The first write of an update makes the new version.
  if (ok && len && !f->started) ok = start_new_version(*f, true);
  if (ok && len) ok = fd_write(f->fd, f->append, f->stream_pos, base + buffer, len);
  if (ok) {
    f->stream_pos = f->append ? host_size(f->fd) : f->stream_pos + len;
  } else {
    // A failed write is reported, and the handle remembers it so that the
    // flush and close that follow say so too: a save is never lost silently.
    f->stream_failed = true;
  }
  c.gpr[3] = ok ? count : 0;
}

void hle_coreinit_FSSetPosFile(Context& c, std::uint8_t*) {
  auto f = find_file(c.gpr[5]);
  if (!f) {
    set_status(c, kInvalid);
    return;
  }
  std::lock_guard<std::mutex> g(f->m);
  if (f->reader) {
    f->position = c.gpr[6];
  } else {
    f->stream_pos = c.gpr[6];
  }
  set_status(c, kOk);
}

void hle_coreinit_FSGetStatFile(Context& c, std::uint8_t* base) {
  auto f = find_file(c.gpr[5]);
  if (!f) {
    set_status(c, kInvalid);
    return;
  }
  std::lock_guard<std::mutex> g(f->m);
  // A file open for writing reports the size it has now.
  std::uint64_t size = f->fd >= 0 ? host_size(f->fd) : f->size;
  write_stat(base, c.gpr[6], false, size);
  set_status(c, kOk);
}

void hle_coreinit_FSFlushFile(Context& c, std::uint8_t*) {
  auto f = find_file(c.gpr[5]);
  std::int32_t s = kOk;
  if (f) {
    std::lock_guard<std::mutex> g(f->m);
    if (f->fd >= 0 && (f->stream_failed || (f->started && ::fsync(f->fd) != 0))) s = kInvalid;
  }
  set_status(c, s);
}

void hle_coreinit_FSCloseFile(Context& c, std::uint8_t*) {
  std::shared_ptr<OpenFile> f;
  {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_files.find(c.gpr[5]);
    if (it != g_files.end()) {
      f = std::move(it->second);
      g_files.erase(it);
    }
  }
  std::int32_t s = kOk;
  if (f) {
    std::lock_guard<std::mutex> g(f->m);
    if (!close_write_file(*f)) s = kInvalid;
  }
  set_status(c, s);
}

void hle_coreinit_FSGetStat(Context& c, std::uint8_t* base) {
  const std::string path = guest_string(base, c.gpr[5]);
  std::int32_t s = kNotFound;
  if (const fs::OverlayFs* vfs = volumes()) {
    if (auto st = vfs->stat(path)) {
      write_stat(base, c.gpr[6], st->is_dir, st->size);
      s = kOk;
    }
  }
  trace_status("FSGetStat", path, s);
  set_status(c, s);
}

void hle_coreinit_FSOpenDir(Context& c, std::uint8_t* base) {
  const std::string path = guest_string(base, c.gpr[5]);
  const std::uint32_t out = c.gpr[6];
  std::int32_t s = kNotFound;
  if (const fs::OverlayFs* vfs = volumes()) {
    if (auto st = vfs->stat(path)) {
      if (!st->is_dir) {
        s = kNotFolder;
      } else {
        auto d = std::make_unique<OpenDir>();
        d->entries = vfs->list(path);
        std::lock_guard<std::mutex> g(g_m);
        std::uint32_t h = take_handle();
        g_dirs[h] = std::move(d);
        if (out != 0 && guest_span_ok(out, 4)) ppc::store32(base, out, h);
        s = kOk;
      }
    }
  }
  trace_status("FSOpenDir", path, s);
  set_status(c, s);
}

void hle_coreinit_FSReadDir(Context& c, std::uint8_t* base) {
  const std::uint32_t out = c.gpr[6];
  std::lock_guard<std::mutex> g(g_m);
  auto it = g_dirs.find(c.gpr[5]);
  if (it == g_dirs.end()) {
    set_status(c, kInvalid);
    return;
  }
  OpenDir& d = *it->second;
  if (d.cursor >= d.entries.size()) {
    set_status(c, kNoMore);
    return;
  }
  const fs::DirEntry& e = d.entries[d.cursor++];
  if (out != 0 && guest_span_ok(out, kDirEntrySize)) {
    write_stat(base, out, e.is_dir, e.size);
    std::memset(base + out + kStatSize, 0, kDirEntrySize - kStatSize);
    std::memcpy(base + out + kStatSize, e.name.data(), std::min<std::size_t>(e.name.size(), 255));
  }
  set_status(c, kOk);
}

void hle_coreinit_FSCloseDir(Context& c, std::uint8_t*) {
  {
    std::lock_guard<std::mutex> g(g_m);
    g_dirs.erase(c.gpr[5]);
  }
  set_status(c, kOk);
}

void hle_coreinit_FSMakeDir(Context& c, std::uint8_t* base) {
  const std::string path = guest_string(base, c.gpr[5]);
  std::int32_t s = kInvalid;
  if (const fs::OverlayFs* vfs = volumes()) {
    if (auto host = vfs->resolve_for_write(path)) {
      if (vfs->stat(path)) {
        s = kExists;
      } else {
        std::error_code ec;
        sfs::create_directories(*host, ec);
        s = ec ? kInvalid : kOk;
      }
    }
  }
  trace_status("FSMakeDir", path, s);
  set_status(c, s);
}

void hle_coreinit_FSRemove(Context& c, std::uint8_t* base) {
  const std::string path = guest_string(base, c.gpr[5]);
  std::int32_t s = kNotFound;
  if (const fs::OverlayFs* vfs = volumes()) {
    // Nothing is created on the host for a path that is not there.
    if (auto host = vfs->host_path(path)) {
      std::error_code ec;
      if (sfs::exists(sfs::symlink_status(*host, ec))) {
        s = sfs::remove(*host, ec) && !ec ? kOk : kInvalid;
      }
    }
  }
  trace_status("FSRemove", path, s);
  set_status(c, s);
}

void hle_coreinit_FSTimeToCalendarTime(Context& c, std::uint8_t* base) {
  if (c.gpr[5] != 0 && guest_span_ok(c.gpr[5], 40)) std::memset(base + c.gpr[5], 0, 40);
}

}  // namespace

void set_fs_status(Context& c, std::int32_t status) { set_status(c, status); }

std::vector<SaveRead> save_reads(const std::string& name) {
  std::lock_guard<std::mutex> g(g_save_reads_m);
  auto it = g_save_reads.find(name);
  return it == g_save_reads.end() ? std::vector<SaveRead>{} : it->second;
}

std::uint64_t save_read_count(const std::string& name) {
  std::lock_guard<std::mutex> g(g_save_reads_m);
  auto it = g_save_read_counts.find(name);
  return it == g_save_read_counts.end() ? 0 : it->second;
}

void register_coreinit_fs(Runtime&) {
#define REG(name) ppc::register_import("coreinit." #name, hle_coreinit_##name)
  REG(FSInit);
  REG(FSShutdown);
  REG(FSAddClient);
  REG(FSDelClient);
  REG(FSInitCmdBlock);
  REG(FSSetStateChangeNotification);
  REG(FSGetCurrentCmdBlock);
  REG(FSSetUserData);
  REG(FSGetUserData);
  REG(FSGetLastError);
  REG(FSGetLastErrorCodeForViewer);
  REG(FSOpenFile);
  REG(FSReadFile);
  REG(FSReadFileWithPos);
  REG(FSWriteFile);
  REG(FSSetPosFile);
  REG(FSGetStatFile);
  REG(FSFlushFile);
  REG(FSCloseFile);
  REG(FSGetStat);
  REG(FSOpenDir);
  REG(FSReadDir);
  REG(FSCloseDir);
  REG(FSMakeDir);
  REG(FSRemove);
  REG(FSTimeToCalendarTime);
#undef REG
}

}  // namespace zorv::os
