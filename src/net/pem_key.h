#pragma once
// One loader for the private keys the connectors read from PEM text (PKCS#1 RSA,
// PKCS#8, SEC1 EC), and a reader of one PEM block for the connectors that decode the
// key's DER themselves. An encrypted key is refused with a clear error and never
// prompts for a passphrase. Errors never quote the key.
#include <memory>
#include <string>

#include "net/secret.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vt::net {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

struct PemKey {
  EvpKey key;         // set on success
  std::string error;  // why not, otherwise
  explicit operator bool() const { return key != nullptr; }
};

PemKey load_private_key_pem(const Secret& pem);

// The first PEM block of a text: its label and its base64 body decoded. The body is
// read byte for byte (no unescaping), and every buffer that held a piece of it is
// wiped before it is released; the bytes stay in `der`, which wipes itself.
struct PemBlock {
  std::string label;  // the text between "-----BEGIN " and "-----"
  Secret der;    // the decoded body, on success
  std::string error;  // why not, otherwise
  explicit operator bool() const { return error.empty(); }
};

PemBlock read_pem_block(const Secret& pem);

}  // namespace vt::net
