#include "util/siphash.h"

#include <cryptopp/siphash.h>
#include <openssl/rand.h>

#include <memory>

#include "util/error.h"

namespace vt {

namespace {
using Mac = CryptoPP::SipHash<1, 3, false>;

// Crypto++'s SipHash is a header template: a hash costs its rounds, with no provider
// look-up per call. Each thread keeps one keyed instance per key (a final restarts it
// from its key), so a hash sets nothing up; on the heap, as the library's thread-locals
// stay small (util/interrupt.h says why).
uint64_t siphash13(Mac& mac, const void* data, std::size_t len) {
  if (len != 0) mac.Update(static_cast<const CryptoPP::byte*>(data), len);
  CryptoPP::byte out[8];
  mac.TruncatedFinal(out, sizeof out);
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | out[i];
  return r;
}

struct ProcessKey {
  unsigned char bytes[16];
  ProcessKey() {
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Panic("random number generator failed for the hash key");
  }
};
}  // namespace

uint64_t siphash13_zero(const void* data, std::size_t len) {
  static const unsigned char key[16] = {0};
  thread_local std::unique_ptr<Mac> mac;
  if (!mac) mac = std::make_unique<Mac>(key, sizeof key);
  return siphash13(*mac, data, len);
}

uint64_t siphash13_process_keyed(const void* data, std::size_t len) {
  static const ProcessKey key;
  thread_local std::unique_ptr<Mac> mac;
  if (!mac) mac = std::make_unique<Mac>(key.bytes, sizeof key.bytes);
  return siphash13(*mac, data, len);
}

}  // namespace vt
