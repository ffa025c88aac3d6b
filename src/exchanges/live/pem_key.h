#pragma once
// One loader for the private keys the connectors read from PEM text (PKCS#1 RSA,
// PKCS#8, SEC1 EC). An encrypted key is refused with a clear error and never
// prompts for a passphrase. Errors never quote the key.
#include <memory>
#include <string>

#include "net/secret.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vt::live {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

struct PemKey {
  EvpKey key;         // set on success
  std::string error;  // why not, otherwise
  explicit operator bool() const { return key != nullptr; }
};

PemKey load_private_key_pem(const net::Secret& pem);

}  // namespace vt::live
