#include "util/siphash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "util/error.h"

namespace vt {

namespace {
EVP_MAC* siphash_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

struct CtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// One context per thread, its parameters (8-byte output, 1 compression and 3
// finalisation rounds) set once; each hash only re-keys it.
EVP_MAC_CTX* thread_ctx() {
  thread_local std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx;
  if (ctx) return ctx.get();
  EVP_MAC* mac = siphash_mac();
  if (!mac) throw Panic("SipHash is not available from the crypto library");
  std::unique_ptr<EVP_MAC_CTX, CtxFree> c(EVP_MAC_CTX_new(mac));
  if (!c) throw Panic("SipHash context allocation failed");
  unsigned int c_rounds = 1, d_rounds = 3;
  size_t out_size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(c.get(), params) != 1) throw Panic("SipHash parameters refused");
  ctx = std::move(c);
  return ctx.get();
}

uint64_t siphash13(const unsigned char (&key)[16], const void* data, std::size_t len) {
  EVP_MAC_CTX* ctx = thread_ctx();
  unsigned char out[8];
  size_t outl = 0;
  bool ok = EVP_MAC_init(ctx, key, sizeof key, nullptr) == 1 &&
            EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), len) == 1 &&
            EVP_MAC_final(ctx, out, &outl, sizeof out) == 1 && outl == 8;
  if (!ok) throw Panic("SipHash computation failed");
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
