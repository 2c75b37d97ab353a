// Replacing a host file whole: the new contents go to a temporary file
// beside it, are flushed to the disk and renamed over the old file, so a
// failed write leaves the old file as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "fs/host_file.h"

namespace zorv::fs {

// write_file(file, contents, Keeper::user): false when anything failed (also
// when file is there but is not a regular file); the temporary file is then
// removed.
bool replace_file(const std::filesystem::path& file, std::string_view contents);

// A new version of a host file, written through a descriptor beside the old
// one and put in its place whole by commit, or dropped. Where the host file
// system allows, the new version has no name until commit, so nothing is
// left behind or seen in the folder if the process ends first. The new
// version gets the old file's permissions (never a set-user or set-group
// bit) and, where the process may, its owner and group. Where file is a
// symbolic link, the keeper decides: Keeper::user replaces the file the
// link leads to and keeps the link, Keeper::program replaces the link
// itself.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Starts the new version of file: empty, or with a copy of the old
  // contents when keep is set (a missing old file counts as empty). False
  // when it cannot be made, or when file exists and is not a regular file.
  bool start(const std::filesystem::path& file, bool keep, Keeper keeper = Keeper::user);
  // Read-write descriptor of the new version; -1 when not started.
  int fd() const { return fd_; }
  // The file that commit replaces (the link's target for Keeper::user).
  const std::filesystem::path& target() const { return file_; }
  // Flushes the new version to the disk and renames it over the file. False
  // when anything failed: the new version is then dropped and the old file
  // stays as it was. Either way the descriptor is closed. With sync false
  // neither the file nor its folder is flushed: for a caller that makes many
  // files durable at once before anything relies on them.
  bool commit(bool sync = true);
  // Drops the new version (also done by the destructor when not committed).
  void abandon();
  // One line naming the file and what failed, after start or commit failed
  // (or after fail() was called).
  const std::string& error() const { return error_; }
  // Records that writing to fd() failed with errno and drops the new version.
  void fail(int err);

 private:
  bool set_error(const char* what, int err);
  std::filesystem::path file_;
  std::filesystem::path given_;  // the caller's path, named in errors
  std::filesystem::path temp_;  // named temporary file; empty while unnamed
  int fd_ = -1;
  std::string error_;
};

// Where allowed is false, new versions are always made under a name, as on a
// file system without unnamed files (tests run that path with it).
void allow_unnamed_temp_files(bool allowed);

}  // namespace zorv::fs
