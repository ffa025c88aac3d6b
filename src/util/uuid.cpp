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

std::string uuid_v4() { return uuid_text(uuid_v4_bytes()); }

std::string uuid_text(const std::array<uint8_t, 16>& b) {
  // The 32 digits at once: each byte's high and low halves side by side, each half made
  // its digit ('0' to '9', 'a' to 'f').
  typedef uint8_t u8x16 __attribute__((vector_size(16)));
  u8x16 bytes;
  std::memcpy(&bytes, b.data(), sizeof bytes);
  const u8x16 high = bytes >> 4;
  const u8x16 low = bytes & 15;
  const auto digits = [](u8x16 halves) {
    const u8x16 letter = reinterpret_cast<u8x16>(halves > 9);
    return halves + '0' + (letter & ('a' - '0' - 10));
  };
  const u8x16 first = digits(__builtin_shuffle(high, low, u8x16{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23}));
  const u8x16 second =
      digits(__builtin_shuffle(high, low, u8x16{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31}));
  char hex[32];
  std::memcpy(hex, &first, 16);
  std::memcpy(hex + 16, &second, 16);
  // 8-4-4-4-12, written whole on the stack, then copied once into the string.
  char text[36];
  std::memcpy(text, hex, 8);
  text[8] = '-';
  std::memcpy(text + 9, hex + 8, 4);
  text[13] = '-';
  std::memcpy(text + 14, hex + 12, 4);
  text[18] = '-';
  std::memcpy(text + 19, hex + 16, 4);
  text[23] = '-';
  std::memcpy(text + 24, hex + 20, 12);
  return std::string(text, sizeof text);
}

}  // namespace vt
