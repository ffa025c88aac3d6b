#include "key_memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" void __libc_free(void*);
extern "C" void* __libc_realloc(void*, size_t);

namespace vt::test_support::key_memory {

namespace {

constexpr size_t kMaxSecret = 64;
constexpr size_t kMaxText = 512;

// What the armed search looks for; set before arming, read by the wrappers.
uint8_t g_secret[kMaxSecret];
size_t g_secret_size = 0;
// The key's text itself stays where the test keeps it (a literal, out of the writable
// memory searched): a copy here would be found as the key's.
std::string_view g_text;
bool g_shared[kMaxText];  // by offset in g_text: a piece the shared text holds too
std::atomic<bool> g_armed{false};
std::atomic<int> g_freed_secret{0}, g_freed_text{0};  // in blocks given back while armed
thread_local bool t_searching = false;                 // a search frees nothing, but stays out of its own way

bool secret_at(const uint8_t* p) {
  for (size_t k = 0; k < g_secret_size; ++k)
    if (static_cast<uint8_t>(~p[k]) != g_secret[k]) return false;
  return true;
}

// Adds what the bytes [p, p + n) hold to `into`. Allocates nothing.
void search(const uint8_t* p, size_t n, Finds& into) {
  for (size_t i = 0; i + g_secret_size <= n; ++i)
    if (secret_at(p + i)) ++into.secret;
  for (size_t w = 0; w + kPiece <= g_text.size(); ++w)
    if (!g_shared[w] && !std::memchr(g_text.data() + w, '\n', kPiece) && memmem(p, n, g_text.data() + w, kPiece))
      ++into.text;
}

// What a block about to be given back holds, when a test is looking.
Finds search_block(void* block) {
  Finds found;
  if (!block || !g_armed.load(std::memory_order_relaxed) || t_searching) return found;
  t_searching = true;
  search(static_cast<const uint8_t*>(block), malloc_usable_size(block), found);
  t_searching = false;
  return found;
}

void count_freed(const Finds& found) {
  g_freed_secret += found.secret;
  g_freed_text += found.text;
}

}  // namespace

Armed::Armed(std::span<const uint8_t> secret_complement, std::string_view text, std::string_view shared) {
  if (secret_complement.size() > kMaxSecret || secret_complement.empty() || text.size() > kMaxText)
    throw std::invalid_argument("key_memory::Armed: a secret of 1 to 64 bytes and a text of at most 512");
  std::copy(secret_complement.begin(), secret_complement.end(), g_secret);
  g_secret_size = secret_complement.size();
  g_text = text;
  for (size_t at = 0; at < kMaxText; ++at)
    g_shared[at] = at + kPiece <= text.size() && memmem(shared.data(), shared.size(), text.data() + at, kPiece);
  g_freed_secret = 0;
  g_freed_text = 0;
  g_armed = true;
}

Armed::~Armed() { g_armed = false; }

Finds freed() { return Finds{g_freed_secret.load(), g_freed_text.load()}; }

// The regions are read through /proc/self/mem, never dereferenced: the listing itself
// allocates and frees, so a region may shrink or go between the listing and the read,
// and a read of memory that is gone fails with an error instead of a signal.
Finds search_live_memory() {
  std::vector<std::pair<uintptr_t, uintptr_t>> regions;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields, path);
      path.erase(0, path.find_first_not_of(' '));
      if (perms.compare(0, 2, "rw") != 0 || !(path.empty() || path == "[heap]")) continue;
      const size_t dash = range.find('-');
      regions.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16));
    }
  }
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    ADD_FAILURE() << "cannot open /proc/self/mem: " << std::strerror(errno);
    return {};
  }
  // Each chunk is searched with the last bytes of the one before it in front, one byte
  // short of the longest needle, so a needle that spans two chunks is found, and found once.
  const size_t carry_max = std::max(g_secret_size, kPiece) - 1;
  constexpr size_t kChunk = 64 * 1024;
  alignas(16) uint8_t buffer[kMaxSecret + kChunk];  // on the main thread's stack, which is not searched
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  Finds found;
  for (const auto& [from, to] : regions) {
    size_t carried = 0;
    for (uintptr_t at = from; at < to;) {
      const size_t want = std::min<uintptr_t>(kChunk, to - at);
      const ssize_t got = ::pread(mem, buffer + carried, want, static_cast<off_t>(at));
      if (got <= 0) {  // gone since the listing: skip the page, and carry nothing over the gap
        carried = 0;
        at = (at / page + 1) * page;
        continue;
      }
      const size_t held = carried + static_cast<size_t>(got);
      // A needle that lies whole in the carried bytes was counted with the chunk before.
      Finds here;
      search(buffer, held, here);
      Finds carried_only;
      search(buffer, carried, carried_only);
      found.secret += here.secret - carried_only.secret;
      found.text += here.text - carried_only.text;
      carried = std::min(carry_max, held);
      std::memmove(buffer, buffer + held - carried, carried);
      at += static_cast<uintptr_t>(got);
    }
  }
  explicit_bzero(buffer, sizeof buffer);
  ::close(mem);
  return found;
}

void expect_nothing_left_behind(std::span<const uint8_t> secret_complement, std::string_view text,
                                std::string_view shared, const KeyLife& life) {
  {
    Armed armed(secret_complement, text, shared);
    life.read();
    EXPECT_EQ(freed().secret, 0) << "reading the key gave back a copy of it";
    EXPECT_EQ(freed().text, 0) << "reading the key gave back a piece of its text";
    const Finds held = search_live_memory();
    EXPECT_EQ(held.secret, 1) << "the key is held once";
    EXPECT_EQ(held.text, 0) << "its text is gone";
    for (int i = 0; i < 20; ++i) life.use();
    EXPECT_EQ(freed().secret, 0) << "using the key gave back a copy of it";
    EXPECT_EQ(freed().text, 0);
    EXPECT_EQ(search_live_memory().secret, 1) << "using the key keeps no copy of its own";
    life.release();
    EXPECT_EQ(freed().secret, 0) << "releasing the key gave back a copy of it";
    EXPECT_EQ(freed().text, 0);
  }
  EXPECT_EQ(search_live_memory().secret, 0) << "released, the key is gone from the process";
}

}  // namespace vt::test_support::key_memory

extern "C" void free(void* block) {
  vt::test_support::key_memory::count_freed(vt::test_support::key_memory::search_block(block));
  __libc_free(block);
}

extern "C" void* realloc(void* block, size_t size) {
  const vt::test_support::key_memory::Finds old = vt::test_support::key_memory::search_block(block);
  void* moved = __libc_realloc(block, size);
  if (block && moved != block) vt::test_support::key_memory::count_freed(old);  // the old block was given back as it was
  return moved;
}
