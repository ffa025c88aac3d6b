#include "util/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "util/error.h"

namespace vt {

namespace {
// Random bytes are drawn from the CSPRNG a block at a time and handed out 16 per
// UUID. A forked child must not hand out what its parent already drew: a fork
// bumps the generation, which discards every thread's block.
std::atomic<uint64_t> g_fork_generation{0};
void after_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// A block serves 256 UUIDs: the generator's cost per call, not per byte,
// dominates, so one call per block keeps a UUID's share of it small.
struct RandomBlock {
  unsigned char bytes[4096];
  std::size_t used = sizeof bytes;
  uint64_t generation = 0;
};
}  // namespace

std::array<uint8_t, 16> uuid_v4_bytes() {
  static const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);
  (void)registered;
  // On the heap: the library's thread-locals stay small (util/interrupt.h says why).
  thread_local std::unique_ptr<RandomBlock> held;
  if (!held) held = std::make_unique<RandomBlock>();
  RandomBlock& block = *held;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (block.used + 16 > sizeof block.bytes || block.generation != generation) {
    if (RAND_bytes(block.bytes, sizeof block.bytes) != 1) throw RuntimeError("random number generator failed");
    block.used = 0;
    block.generation = generation;
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), block.bytes + block.used, b.size());
  block.used += b.size();
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return b;
}

std::string uuid_v4() {
  const std::array<uint8_t, 16> b = uuid_v4_bytes();
  // Each byte's two hexadecimal digits from one table.
  static const auto pairs = [] {
    std::array<char, 512> t{};
    const char* hex = "0123456789abcdef";
    for (int v = 0; v < 256; ++v) {
      t[2 * v] = hex[v >> 4];
      t[2 * v + 1] = hex[v & 15];
    }
    return t;
  }();
  std::string out(36, '-');
  char* p = out.data();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++p;  // the hyphen already there
    std::memcpy(p, &pairs[2 * b[i]], 2);
    p += 2;
  }
  return out;
}

}  // namespace vt
