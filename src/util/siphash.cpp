#include "util/siphash.h"

#include <cryptopp/siphash.h>
#include <openssl/rand.h>

#include "util/error.h"

namespace vt {

namespace {
// Crypto++'s SipHash is a header template: a hash costs its rounds, with no provider
// look-up or context set-up per call (the fingerprint of every order checked runs it).
uint64_t siphash13(const unsigned char (&key)[16], const void* data, std::size_t len) {
  CryptoPP::SipHash<1, 3, false> mac(key, sizeof key);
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
  return siphash13(key, data, len);
}

uint64_t siphash13_process_keyed(const void* data, std::size_t len) {
  static const ProcessKey key;
  return siphash13(key.bytes, data, len);
}

}  // namespace vt
