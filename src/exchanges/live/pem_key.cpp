/*
 * Turns PEM text held in a secret into an owned OpenSSL key. Two text checks run before OpenSSL
 * parses it, and each failure comes back as text in the result, not as an exception.
 */
#include "exchanges/live/pem_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace vt::live {

void EvpKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {
// The passphrase callback: there is never a passphrase, and nobody is asked.
int no_passphrase(char*, int, int, void*) { return -1; }
}  // namespace

PemKey load_private_key_pem(const net::Secret& pem) {
  PemKey out;
  const std::string& text = pem.reveal();
  if (text.find("-----BEGIN") == std::string::npos) {
    out.error = "not a PEM private key (no BEGIN line)";
    return out;
  }
  // Covers both the PKCS#8 "BEGIN ENCRYPTED PRIVATE KEY" line and the older "Proc-Type:
  // 4,ENCRYPTED" header.
  if (text.find("ENCRYPTED") != std::string::npos) {
    out.error = "encrypted private keys are not supported: give the key unencrypted";
    return out;
  }
  // Empties this thread's OpenSSL error queue, so that a reason read after a failed parse belongs
  // to this parse and not to an earlier call.
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!bio) {
    out.error = "out of memory reading the private key";
    return out;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &no_passphrase, nullptr);
  BIO_free(bio);
  if (!key) {
    unsigned long e = ERR_peek_last_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    out.error = std::string("cannot read the PEM private key") + (reason ? std::string(": ") + reason : "");
    ERR_clear_error();
    return out;
  }
  out.key.reset(key);
  return out;
}

}  // namespace vt::live
