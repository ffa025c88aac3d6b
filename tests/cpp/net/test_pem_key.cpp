// The PEM key loader: every unencrypted form, no prompt for encrypted keys, no key text in errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "net/pem_key.h"
#include "net/secret.h"

using namespace vt::net;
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

TEST(PemBlock, DecodesTheBodyAsOpenSslWroteIt) {
  // OpenSSL writes the block; its own DER encoder gives the bytes the block must hold.
  for (auto [type, pkcs8] : {std::pair{"RSA", false}, std::pair{"EC", false}, std::pair{"EC", true}}) {
    const std::string pem = make_pem(type, pkcs8);
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(key, nullptr);
    unsigned char* der = nullptr;
    int n = 0;
    if (pkcs8) {
      PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
      n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
      PKCS8_PRIV_KEY_INFO_free(info);
    } else {
      n = i2d_PrivateKey(key, &der);
    }
    EVP_PKEY_free(key);
    ASSERT_GT(n, 0);
    const std::string want(reinterpret_cast<const char*>(der), size_t(n));
    OPENSSL_free(der);

    const PemBlock block = read_pem_block(Secret(pem));
    ASSERT_TRUE(block) << block.error;
    EXPECT_EQ(block.label, pkcs8 ? "PRIVATE KEY" : std::string(type) + " PRIVATE KEY");
    EXPECT_EQ(block.der.reveal(), want) << type << " " << pkcs8;
    // Carriage returns and blanks around the lines change nothing.
    std::string crlf;
    for (char c : pem) crlf += c == '\n' ? std::string(" \r\n") : std::string(1, c);
    EXPECT_EQ(read_pem_block(Secret(crlf)).der.reveal(), want);
  }
}

TEST(PemBlock, RefusesWhatIsNotOneWholeBlock) {
  const std::string pem = make_pem("EC", true);
  std::string encrypted = make_pem("EC", true, "pass");
  struct Case { std::string text; const char* error; };
  for (const auto& c : {Case{"", "not a PEM private key (no BEGIN line)"},
                        Case{encrypted, "encrypted private keys are not supported: give the key unencrypted"},
                        Case{pem.substr(0, pem.find("-----END")), "the PEM block has no matching END line"},
                        Case{pem.substr(0, 22) + pem.substr(27), "the BEGIN line has no closing dashes"},
                        Case{pem.substr(0, 40) + "*" + pem.substr(41), "the PEM body is not base64"}}) {
    const PemBlock block = read_pem_block(Secret(c.text));
    EXPECT_FALSE(block);
    EXPECT_EQ(block.error, c.error);
  }
}
