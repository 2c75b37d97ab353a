// Research aids of the item sets: the probe thread that looks for the save
// file's pouch and hunter name in guest memory, the one-time dump of the Item
// Box option list's GUI tree, the GUI test that captures each Item Box
// variant once, and the frame-capture callback the hooks ask for dumps with.
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/guest_memory.h"
#include "core/numbers.h"
#include "fs/host_file.h"
#include "game/hooks.h"
#include "game/item_sets_internal.h"
#include "ppc/guest.h"

namespace zorv::game {

namespace {

std::mutex g_capture_m;  // guards g_capture
std::function<void()> g_capture;

}  // namespace

void set_frame_capture(std::function<void()> capture) {
  std::function<void()> old;
  {
    std::lock_guard<std::mutex> lock(g_capture_m);
    old = std::exchange(g_capture, std::move(capture));
  }
  // The previous callback is destroyed outside the lock.
}

void capture_frame() {
  std::function<void()> capture;
  {
    std::lock_guard<std::mutex> lock(g_capture_m);
    capture = g_capture;
  }
  if (capture) capture();
}

namespace item_sets {

namespace {

constexpr std::size_t kSaveBytes = 220;  // the part of "user1" the probe uses
constexpr std::size_t kMaxSaveBytes = 64u << 20;  // larger is no save file
constexpr std::uint32_t kSearchFrom = 0x10000000u;
constexpr std::uint32_t kSearchTo = 0x50000000u;
constexpr std::size_t kMaxNodes = 600;
constexpr std::size_t kMaxObjects = 80;
constexpr int kCaptureAt = 30;

// Written at registration, before guest code runs; the dump's switch is
// taken by the first drawing that sees it.
std::atomic<bool> g_dump_gui{false};
bool g_gui_test = false;
int g_test_frames[2] = {0, 0};  // full, small; only the drawing thread counts

// A guest word, 0 when it is not in committed memory.
std::uint32_t word(const std::uint8_t* base, std::uint64_t address) {
  return readable(address, 4) ? ppc::load32(base, static_cast<std::uint32_t>(address)) : 0;
}
float guest_float(const std::uint8_t* base, std::uint64_t address) { return std::bit_cast<float>(word(base, address)); }

// The save file whole; empty when it is missing or cannot be read (a FIFO,
// a folder or a device in its place is named on standard error).
std::string read_save(const std::filesystem::path& file) {
  fs::ReadResult r = fs::read_file(file, kMaxSaveBytes);
  if (r.status != fs::ReadStatus::missing && !r.whole())
    std::fprintf(stderr, "item sets probe: %s\n", r.message.c_str());
  return std::move(r.data);
}

// Sleeps whole seconds, resuming after a signal.
void sleep_seconds(int seconds) {
  timespec left{seconds, 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void print_bytes(const char* title, const std::uint8_t* bytes, std::size_t n) {
  std::printf("%s", title);
  for (std::size_t i = 0; i < n; ++i) std::printf(" %02X", bytes[i]);
}

// One level of a depth-first walk: children before siblings.
struct Walk {
  std::uint32_t at;
  int level;
};

}  // namespace

int probe_delay(const char* value) {
  if (value == nullptr) return 0;
  const NumberRead<long> n = c_strtol(value);
  if (!n.ok() || n.value < 0) return 0;
  if (n.value > kMaxProbeDelay) return kMaxProbeDelay;
  return static_cast<int>(n.value);
}

void probe(std::filesystem::path save_folder, int delay_seconds) {
  if (delay_seconds > 0) sleep_seconds(delay_seconds);
  const core::GuestMemory* memory = core::GuestMemory::current();
  if (memory == nullptr) return;
  const std::string file = read_save(save_folder / "user1");
  if (file.size() < kSaveBytes) return;
  const auto* save = reinterpret_cast<const std::uint8_t*>(file.data());
  const std::uint8_t* base = memory->base;
  const std::uint32_t s = word(base, kUserDataWord);
  std::printf("item sets probe: sUserData %08X, hunter (+0x38) bytes:", s);
  if (s != 0 && readable(std::uint64_t{s} + 0x38, 16)) print_bytes("", base + s + 0x38, 16);
  print_bytes("\n  save file hunter bytes:", save + 40, 16);
  print_bytes("\n  save file pouch:", save + 208, 12);
  std::printf("\n");
  for (std::uint32_t a : memory->find(save + 208, 12, kSearchFrom, kSearchTo, 16)) {
    const auto rel = static_cast<long long>(a) - s;
    std::printf("  pouch pattern at %08X = sUserData%+lld, hunter%+lld\n", a, rel, rel - 56);
  }
  for (std::uint32_t a : memory->find(save + 41, 7, kSearchFrom, kSearchTo, 16)) {
    std::printf("  name at %08X = sUserData%+lld\n", a, static_cast<long long>(a) - s);
  }
  std::fflush(stdout);
}

void arm_research(bool dump_gui, bool gui_test) {
  g_dump_gui.store(dump_gui);
  g_gui_test = gui_test;
  g_test_frames[0] = g_test_frames[1] = 0;
}

void gui_dump_step(std::uint8_t* base, std::uint32_t w) {
  if (!g_dump_gui.exchange(false)) return;
  // Names of the nodes of the three row arrays.
  std::map<std::uint32_t, std::string> names;
  static constexpr std::pair<std::uint32_t, const char*> kArrays[] = {
      {684, "highlight"}, {688, "plate"}, {696, "text"}};
  for (const auto& [offset, word_name] : kArrays) {
    const std::uint32_t array = word(base, std::uint64_t{w} + offset);
    if (array == 0) continue;
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t node = word(base, std::uint64_t{array} + 4 * i);
      if (node != 0) names[node] = std::string(word_name) + " " + static_cast<char>('0' + i);
    }
  }
  std::printf("box menu GUI (widget %08X):\n", w);
  std::vector<Walk> nodes;
  if (const std::uint32_t first = word(base, std::uint64_t{w} + 244); first != 0) nodes.push_back({first, 0});
  for (std::size_t seen = 0; !nodes.empty() && seen < kMaxNodes; ++seen) {
    const Walk n = nodes.back();
    nodes.pop_back();
    const std::uint64_t a = n.at;
    const std::uint32_t kind = word(base, a + 4);
    const auto name = names.find(n.at);
    std::printf("  %*s%08X vt %08X id %u flags %08X x %.1f y %.1f %s\n", 2 * n.level, "", n.at, word(base, a), kind,
                word(base, a + 84), static_cast<double>(guest_float(base, a + 160)),
                static_cast<double>(guest_float(base, a + 164)), name == names.end() ? "" : name->second.c_str());
    if (const std::uint32_t root = word(base, a + 252); (kind == 593 || kind == 428) && root != 0) {
      std::vector<Walk> objects{{root, n.level + 2}};
      for (std::size_t done = 0; !objects.empty() && done < kMaxObjects; ++done) {
        const Walk o = objects.back();
        objects.pop_back();
        const std::uint64_t b = o.at;
        std::printf("  %*sobject %08X vt %08X x %.1f y %.1f\n", 2 * o.level, "", o.at, word(base, b),
                    static_cast<double>(guest_float(base, b + 128)), static_cast<double>(guest_float(base, b + 132)));
        if (const std::uint32_t next = word(base, b + 108); next != 0) objects.push_back({next, o.level});
        if (const std::uint32_t child = word(base, b + 104); child != 0) objects.push_back({child, o.level + 1});
      }
    }
    if (const std::uint32_t next = word(base, a + 100); next != 0) nodes.push_back({next, n.level});
    if (const std::uint32_t child = word(base, a + 96); child != 0) nodes.push_back({child, n.level + 1});
  }
  std::fflush(stdout);
}

void gui_test_step(const std::uint8_t* base, std::uint32_t m) {
  if (!g_gui_test) return;
  const bool small = readable(std::uint64_t{m} + 2, 1) && base[m + 2] != 0;
  int& frames = g_test_frames[small ? 1 : 0];
  if (frames < INT_MAX) ++frames;
  if (frames != kCaptureAt) return;
  bool capturing;
  {
    std::lock_guard<std::mutex> lock(g_capture_m);
    capturing = static_cast<bool>(g_capture);
  }
  if (!capturing) return;
  std::printf("gui test: capture (%s box)\n", small ? "small" : "full");
  std::fflush(stdout);
  capture_frame();
}

}  // namespace item_sets

}  // namespace zorv::game
