#include "util/siphash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <mutex>

#include "util/error.h"

namespace vt {

namespace {
EVP_MAC* siphash_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}
}  // namespace

uint64_t siphash13_zero(const void* data, std::size_t len) {
  EVP_MAC* mac = siphash_mac();
  if (!mac) throw Panic("SipHash is not available from the crypto library");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) throw Panic("SipHash context allocation failed");
  unsigned char key[16] = {0};
  unsigned int c_rounds = 1, d_rounds = 3;
  size_t out_size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end()};
  unsigned char out[8];
  size_t outl = 0;
  bool ok = EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
            EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), len) == 1 &&
            EVP_MAC_final(ctx, out, &outl, sizeof out) == 1 && outl == 8;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw Panic("SipHash computation failed");
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | out[i];
  return r;
}

}  // namespace vt
