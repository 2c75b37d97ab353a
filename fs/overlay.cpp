// Guest volumes: guest path rules, choice of the volume, layer order, merged
// listings and host paths of the writable volume.
#include "fs/overlay.h"

#include <map>
#include <system_error>

#include "fs/game_image.h"

namespace zorv::fs {

namespace {

// Gives the normal form that prefixes and looked-up paths share: a slash before each part, none at
// the end, and an empty string for the guest root.
std::string join_guest(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

// A prefix that climbs above the root keeps its raw text. No path from find can match it, since
// normalised paths hold no ".." part.
std::string prefix_of(const std::string& text) {
  const auto parts = split_guest(text);
  return parts ? join_guest(*parts) : text;
}

// A view of the folder dir of another tree.
class Sub final : public Tree {
 public:
  Sub(std::shared_ptr<Tree> inner, std::string dir) : inner_(std::move(inner)), dir_(std::move(dir)) {}
  std::optional<Stat> stat(const std::string& rel) const override { return inner_->stat(at(rel)); }
  std::vector<DirEntry> list(const std::string& rel) const override { return inner_->list(at(rel)); }
  std::unique_ptr<FileReader> open(const std::string& rel) const override { return inner_->open(at(rel)); }

 private:
  // An empty rel means the folder itself, so no trailing slash is added; "a.bin" under "content"
  // becomes "content/a.bin".
  std::string at(const std::string& rel) const { return rel.empty() ? dir_ : dir_ + "/" + rel; }

  std::shared_ptr<Tree> inner_;
  std::string dir_;
};

// A null tree stays null so that mount drops the layer. Without an update, the base is therefore
// layer 0.
std::shared_ptr<Tree> sub(const std::shared_ptr<Tree>& inner, const char* dir) {
  return inner ? std::make_shared<Sub>(inner, dir) : nullptr;
}

}  // namespace

// For example, "/vol/content\..\code/" gives {"vol", "code"}: ".." drops "content", and the final
// slash adds nothing.
std::optional<std::vector<std::string>> split_guest(std::string_view guest) {
  std::vector<std::string> parts;
  std::string cur;
  auto close = [&]() -> bool {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(std::move(cur));
    }
    cur.clear();
    return true;
  };
  for (const char c : guest) {
    if (c == '/' || c == '\\') {
      if (!close()) return std::nullopt;
    } else {
      cur += c;
    }
  }
  // The last part has no separator after it, so it is closed here; a final ".." takes effect only
  // through this call.
  if (!close()) return std::nullopt;
  return parts;
}

void OverlayFs::mount(std::string prefix, std::vector<std::shared_ptr<Tree>> layers) {
  Mount m;
  m.prefix = prefix_of(prefix);
  for (auto& l : layers)
    if (l) m.layers.push_back(std::move(l));
  mounts_.push_back(std::move(m));
}

void OverlayFs::mount_writable(std::string prefix, std::filesystem::path root) {
  Mount m;
  m.prefix = prefix_of(prefix);
  // The tree takes a copy of root, so this must come before the move below.
  m.layers.push_back(host_tree(root));
  m.writable_root = std::move(root);
  m.writable = true;
  mounts_.push_back(std::move(m));
}

// The returned pointer points into mounts_, so a later mount call may leave it dangling.
std::optional<std::pair<const OverlayFs::Mount*, std::string>> OverlayFs::find(std::string_view guest) const {
  const auto parts = split_guest(guest);
  if (!parts) return std::nullopt;
  const std::string path = join_guest(*parts);
  if (mounts_.empty()) return std::nullopt;
  const Mount* best = nullptr;
  if (!path.empty()) {
    for (const auto& m : mounts_) {
      const std::string& p = m.prefix;
      // The slash check stops "/vol/content" from claiming "/vol/content2/x".
      const bool match = p == path || (p.size() < path.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/');
      // The comparison is strict, so of two mounts with the same prefix the earlier one wins.
      if (match && (!best || p.size() > best->prefix.size())) best = &m;
    }
  } else {
    for (const auto& m : mounts_) {
      if (m.prefix.empty()) {
        best = &m;
        break;
      }
    }
  }
  if (!best) return std::nullopt;
  // With the 12-character prefix "/vol/content", "/vol/content/a/b.bin" is cut at 13 and gives
  // "a/b.bin", without a leading slash.
  std::string rel = path.size() == best->prefix.size() ? std::string{} : path.substr(best->prefix.size() + 1);
  return std::make_pair(best, std::move(rel));
}

std::optional<Stat> OverlayFs::stat(std::string_view guest) const {
  const auto hit = find(guest);
  if (!hit) return std::nullopt;
  for (const auto& layer : hit->first->layers)
    if (auto st = layer->stat(hit->second)) return st;
  return std::nullopt;
}

std::optional<std::size_t> OverlayFs::layer_of(std::string_view guest) const {
  const auto hit = find(guest);
  if (!hit) return std::nullopt;
  const auto& layers = hit->first->layers;
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (layers[i]->stat(hit->second)) return i;
  return std::nullopt;
}

std::unique_ptr<FileReader> OverlayFs::open(std::string_view guest) const {
  const auto hit = find(guest);
  if (!hit) return nullptr;
  for (const auto& layer : hit->first->layers) {
    const auto st = layer->stat(hit->second);
    if (!st) continue;
    // A folder in an earlier layer hides a file of the same name in later ones. Likewise, a failed
    // open below does not fall through to the next layer.
    if (st->is_dir) return nullptr;
    return layer->open(hit->second);
  }
  return nullptr;
}

std::vector<DirEntry> OverlayFs::list(std::string_view guest) const {
  std::vector<DirEntry> out;
  const auto hit = find(guest);
  if (!hit) return out;
  std::map<std::string, DirEntry> merged;
  const auto& layers = hit->first->layers;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto st = layers[i]->stat(hit->second);
    // A layer where the path is missing or is a file adds nothing, but later layers are still
    // merged.
    if (!st || !st->is_dir) continue;
    for (auto& e : layers[i]->list(hit->second)) {
      if (merged.count(e.name)) continue;
      e.layer = i;
      // The key needs its own copy because the entry, name included, is moved into the map by the
      // same call.
      std::string name = e.name;
      merged.emplace(std::move(name), std::move(e));
    }
  }
  out.reserve(merged.size());
  for (auto& [name, e] : merged) out.push_back(std::move(e));
  return out;
}

std::optional<std::filesystem::path> OverlayFs::host_path(std::string_view guest) const {
  const auto hit = find(guest);
  // The volume's root is refused, so a caller cannot replace or remove the whole folder through
  // this path.
  if (!hit || !hit->first->writable || hit->second.empty()) return std::nullopt;
  // A NUL byte would cut the host path short at that point.
  if (hit->second.find('\0') != std::string::npos) return std::nullopt;
  // find has already resolved ".." and left no leading slash, so the join appends below
  // writable_root instead of replacing it.
  return hit->first->writable_root / utf8_path(hit->second);
}

std::optional<std::filesystem::path> OverlayFs::resolve_for_write(std::string_view guest) const {
  auto host = host_path(guest);
  if (!host) return std::nullopt;
  std::error_code ec;
  // Only the parents are made; folders that already exist are no error, and the last part is left
  // to the caller.
  std::filesystem::create_directories(host->parent_path(), ec);
  if (ec) return std::nullopt;
  return host;
}

OverlayFs make_title_fs(std::shared_ptr<Tree> base, std::shared_ptr<Tree> update,
                        const std::filesystem::path& save_dir) {
  OverlayFs fs;
  fs.mount("/vol/content", {sub(update, "content"), sub(base, "content")});
  fs.mount("/vol/code", {sub(update, "code"), sub(base, "code")});
  // An empty save folder would resolve against the working folder.
  if (!save_dir.empty()) fs.mount_writable("/vol/save", save_dir);
  return fs;
}

OverlayFs GameImage::make_fs(const std::filesystem::path& save_dir) const {
  return make_title_fs(base.tree, update.tree, save_dir);
}

}  // namespace zorv::fs
