// Guest volumes: guest paths such as /vol/content/x.bin mapped onto stacks of
// folder trees, one volume backed by a writable host folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/tree.h"

namespace zorv::fs {

class OverlayFs {
 public:
  struct Mount {
    std::string prefix;                        // normalised ("/vol/content"), empty for the guest root
    std::vector<std::shared_ptr<Tree>> layers;  // searched first to last, never null
    std::filesystem::path writable_root;       // host folder of a writable mount
    bool writable = false;
  };

  // Appends a read-only volume at prefix; null layers are dropped.
  void mount(std::string prefix, std::vector<std::shared_ptr<Tree>> layers);
  // Appends a writable volume over the host folder root (not created here).
  void mount_writable(std::string prefix, std::filesystem::path root);

  // The volume of a guest path (longest prefix) and the path inside it.
  std::optional<std::pair<const Mount*, std::string>> find(std::string_view guest) const;
  std::optional<Stat> stat(std::string_view guest) const;
  // Reader from the first layer that has the path; null for a folder.
  std::unique_ptr<FileReader> open(std::string_view guest) const;
  // Entries of all layers merged by name (earliest layer wins), sorted.
  std::vector<DirEntry> list(std::string_view guest) const;
  // Host path for writing a path of a writable volume, its parent folders
  // created; never outside the volume's host folder.
  std::optional<std::filesystem::path> resolve_for_write(std::string_view guest) const;
  // The same host path with nothing created on the host (for removing).
  std::optional<std::filesystem::path> host_path(std::string_view guest) const;
  // Index of the first layer of the volume that has the path.
  std::optional<std::size_t> layer_of(std::string_view guest) const;

  const std::vector<Mount>& mounts() const { return mounts_; }

 private:
  std::vector<Mount> mounts_;
};

// Splits a guest path into components: "/" and "\" separate, empty and "."
// components vanish, ".." removes the previous one; nothing when ".." would
// climb above the root.
std::optional<std::vector<std::string>> split_guest(std::string_view guest);

// The game's volumes: /vol/content and /vol/code over the update's and the
// base's folders (update first), /vol/save over save_dir (not mounted when
// save_dir is empty).
OverlayFs make_title_fs(std::shared_ptr<Tree> base, std::shared_ptr<Tree> update,
                        const std::filesystem::path& save_dir);

}  // namespace zorv::fs
