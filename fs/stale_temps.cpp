#include "fs/stale_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

namespace zorv::fs {

namespace {

// The decimal number that ends s[0, end), without a sign or a leading zero
// (a lone "0" is one); false when there is none. begin is where it starts.
bool number_before(std::string_view s, std::size_t end, std::size_t& begin, unsigned long long& value) {
  begin = end;
  while (begin > 0 && s[begin - 1] >= '0' && s[begin - 1] <= '9') --begin;
  if (begin == end || end - begin > 19) return false;
  if (s[begin] == '0' && end - begin > 1) return false;
  return std::from_chars(s.data() + begin, s.data() + end, value).ec == std::errc();
}

}  // namespace

pid_t temp_file_writer(std::string_view name) {
  constexpr std::string_view kTag = ".tmp-";
  std::size_t at = 0;
  unsigned long long counter = 0, pid = 0;
  if (!number_before(name, name.size(), at, counter)) return 0;
  if (at == 0 || name[at - 1] != '-') return 0;
  if (!number_before(name, at - 1, at, pid)) return 0;
  if (at <= kTag.size() || name.substr(at - kTag.size(), kTag.size()) != kTag) return 0;
  if (pid == 0 || pid > static_cast<unsigned long long>(INT_MAX)) return 0;
  return static_cast<pid_t>(pid);
}

std::size_t remove_stale_temps(const std::filesystem::path& folder) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const pid_t pid = temp_file_writer(e->d_name);
    if (pid <= 0) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A process of another user answers EPERM: it runs, and its file stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace zorv::fs
