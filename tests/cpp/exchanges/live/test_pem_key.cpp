// The PEM key loader: every unencrypted form, no prompt for encrypted keys, no key text in errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "exchanges/live/pem_key.h"
#include "net/secret.h"

using namespace vt::live;
using vt::net::Secret;

namespace {
// A fresh key of `type` ("RSA" or "EC") as PEM; encrypted with `pass` when given.
std::string make_pem(const char* type, bool pkcs8, const char* pass = nullptr) {
  EVP_PKEY* key = std::string(type) == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  if (pass)
    PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), pass, int(strlen(pass)), nullptr, nullptr);
  else if (pkcs8)
    PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  EVP_PKEY_free(key);
  return out;
}
}  // namespace

TEST(PemKey, LoadsUnencryptedKeysOfEveryForm) {
  for (auto [type, pkcs8] : {std::pair{"RSA", false}, std::pair{"RSA", true}, std::pair{"EC", false},
                             std::pair{"EC", true}}) {
    PemKey k = load_private_key_pem(Secret(make_pem(type, pkcs8)));
    ASSERT_TRUE(k) << type << " " << pkcs8 << ": " << k.error;
    EXPECT_EQ(EVP_PKEY_get_base_id(k.key.get()), std::string(type) == "RSA" ? EVP_PKEY_RSA : EVP_PKEY_EC);
  }
}

TEST(PemKey, RefusesEncryptedKeysWithoutPrompting) {
  // With a terminal on standard input, a prompt would wait there forever; the
  // loader must not ask at all.
  std::string pem = make_pem("RSA", true, "correct horse");
  PemKey k = load_private_key_pem(Secret(pem));
  EXPECT_FALSE(k);
  EXPECT_EQ(k.error, "encrypted private keys are not supported: give the key unencrypted");
  // An encrypted body whose header was edited away is still refused, without a prompt.
  std::string hidden = pem;
  for (std::string from : {"ENCRYPTED PRIVATE KEY"}) {
    size_t at;
    while ((at = hidden.find(from)) != std::string::npos) hidden.replace(at, from.size(), "PRIVATE KEY");
  }
  PemKey h = load_private_key_pem(Secret(hidden));
  EXPECT_FALSE(h);
  EXPECT_EQ(h.error.rfind("cannot read the PEM private key", 0), 0u) << h.error;
}

TEST(PemKey, ErrorsNeverQuoteTheKey) {
  std::string garbage = "-----BEGIN PRIVATE KEY-----\nU0VDUkVUU0VDUkVU\n-----END PRIVATE KEY-----\n";
  PemKey k = load_private_key_pem(Secret(garbage));
  EXPECT_FALSE(k);
  EXPECT_EQ(k.error.find("U0VDUkVU"), std::string::npos) << k.error;
  EXPECT_EQ(load_private_key_pem(Secret("not a key")).error, "not a PEM private key (no BEGIN line)");
}
