// Opening, reading and writing host files that a user or a game can put in
// place (the data folder, caches, packs, dumps, logs, snapshots). Every such
// file goes through these helpers, so that a FIFO, a device, a folder or a
// symbolic link in the way never blocks the program, is never written
// through by accident, and a failed write never leaves a half-written file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorv::fs {

// What reading a file found.
enum class ReadStatus {
  ok,           // read whole
  missing,      // no such file
  not_regular,  // a FIFO, device, socket, folder or a link loop: left alone
  too_large,    // larger than the caller allows: nothing is returned
  failed,       // open or read failed otherwise
};

struct ReadResult {
  ReadStatus status = ReadStatus::failed;
  std::string data;     // the whole file when status == ok, else empty
  std::string message;  // one clear line naming the file and the reason when status != ok
  bool whole() const { return status == ReadStatus::ok; }
};

// Opens file without blocking (O_NONBLOCK, O_NOCTTY), refuses anything but
// a regular file after opening, and reads it whole when it holds at most
// max_bytes. Symbolic links are followed (a user may link a file in place).
// A file that was not read whole must never be rewritten by the caller.
ReadResult read_file(const std::filesystem::path& file, std::size_t max_bytes);

// As read_file, except that a file larger than max_bytes gives its first
// max_bytes in data (status too_large, so it is still not read whole): for a
// reader that uses what fits and never rewrites the file.
ReadResult read_file_head(const std::filesystem::path& file, std::size_t max_bytes);

// Who keeps a written file; decides what happens where the target is a
// symbolic link.
enum class Keeper {
  user,     // config.ini, input.ini, mods.ini, item sets, saves: the link's
            // target is replaced and the link is kept
  program,  // caches, screenshots, dumps: the link itself is replaced by the
            // new file; nothing is written through it
};

// Writes contents to a new file beside the target (a name no other process
// can take: O_TMPFILE, or O_CREAT|O_EXCL|O_NOFOLLOW under a unique name),
// flushes and closes it with every result checked, gives it the old file's
// permissions without set-user or set-group bit (0644 for a new file) and
// its owner where the process may, and renames it over the target. At failure
// the new file is removed, the old file is kept byte for byte, false is
// returned and *error (when given) holds one line naming the file and why.
// A target that exists and is not a regular file (or a link to one, for
// Keeper::user) is refused. With sync false the file and its folder are not
// flushed: for a caller that makes many files durable at once before
// anything relies on them.
bool write_file(const std::filesystem::path& file, std::string_view contents, Keeper keeper,
                std::string* error = nullptr, bool sync = true);

// A file written as a stream or appended to (the play log, the WAV dump,
// the pipeline list, snapshots). Opened without blocking and without
// following a symbolic link (O_NOFOLLOW), regular files only. The first
// failed write is reported once on standard error with the file's name;
// later writes then do nothing and return false.
class StreamFile {
 public:
  enum class Mode {
    append,    // keep what is there and add at its end (O_APPEND)
    truncate,  // start empty (an existing regular file is emptied)
  };
  StreamFile() = default;
  ~StreamFile();  // closes as finish(true) would
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  // False (and *error holds one line) when the file cannot be opened or is
  // not a regular file.
  bool open(const std::filesystem::path& file, Mode mode, std::string* error = nullptr);
  bool is_open() const { return fd_ >= 0; }
  // Appends data whole (retrying short writes). False once any write failed.
  bool write(std::string_view data);
  // Writes data at offset (a header rewritten at the end). False on failure.
  bool write_at(std::uint64_t offset, std::string_view data);
  // Size of the file now; 0 when not open.
  std::uint64_t size() const;
  // True while no write has failed.
  bool good() const { return fd_ >= 0 && !failed_; }
  // Flushes to the disk and closes. keep == false, or a file that holds
  // nothing valid (nothing written since open and it was empty then), is
  // removed. False when anything failed.
  bool finish(bool keep = true);

 private:
  void report(const char* what);
  std::filesystem::path file_;
  int fd_ = -1;
  bool failed_ = false;
  bool reported_ = false;
  bool wrote_ = false;
  std::uint64_t start_size_ = 0;
};

// An advisory lock (flock) held around a read-modify-write of a file that
// several processes may update (config.ini, the pipeline list): taken on a
// lock file beside it, "<name>.lock", released by the destructor. Another
// process holding it is waited for at most `wait`: a wait of zero only
// tries, for callers that must not stop (the draw path) and do their work
// later; a longer wait that runs out names the lock file in one line on
// standard error. When the lock cannot be taken the caller decides: see
// held() and busy().
class FileLock {
 public:
  static constexpr std::chrono::milliseconds kWait{5000};
  explicit FileLock(const std::filesystem::path& file, std::chrono::milliseconds wait = kWait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Not held because another process held it all through the wait (as
  // opposed to a lock file that cannot be used: a FIFO, a link, no rights).
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// Steps that finish the program's open streams (the play log, snapshots)
// when the process ends: start-up's end and a guest thread's exit run them
// before _exit, so every stream is flushed to the disk and one that holds
// nothing is removed. Each step runs once, however many ends are reached;
// a step registered twice is kept once.
void at_process_end(void (*step)());
void finish_at_process_end();

// Ignores SIGXFSZ for the process, so a file-size limit makes a write fail
// (EFBIG) instead of killing the program. Start-up calls it once.
void ignore_file_size_signal();

}  // namespace zorv::fs
