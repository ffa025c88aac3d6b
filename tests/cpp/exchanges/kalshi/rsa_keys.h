#pragma once
// RSA keys made with OpenSSL for the Kalshi tests, in the PEM forms a user may hold,
// and RSA-PSS verification (SHA-256, MGF1-SHA-256, salt 32) with OpenSSL's verifier.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

namespace vt::test_support {

struct RsaTestKeys {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ~RsaTestKeys() {
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
  }
  template <class Write>
  static std::string pem(Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  std::string pkcs8(EVP_PKEY* k) const {
    return pem([&](BIO* b) { PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  std::string pkcs8() const { return pkcs8(rsa); }
  std::string pkcs1() const {
    return pem([&](BIO* b) { PEM_write_bio_PrivateKey_traditional(b, rsa, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  std::string encrypted_pkcs8() const {
    return pem([&](BIO* b) {
      PEM_write_bio_PKCS8PrivateKey(b, rsa, EVP_aes_256_cbc(), const_cast<char*>("pw"), 2, nullptr, nullptr);
    });
  }
  std::string encrypted_pkcs1() const {
    return pem([&](BIO* b) {
      PEM_write_bio_PrivateKey_traditional(b, rsa, EVP_aes_256_cbc(),
                                           reinterpret_cast<unsigned char*>(const_cast<char*>("pw")), 2, nullptr,
                                           nullptr);
    });
  }
  std::string public_pem() const {
    return pem([&](BIO* b) { PEM_write_bio_PUBKEY(b, rsa); });
  }

  static const RsaTestKeys& shared() {
    static RsaTestKeys k;
    return k;
  }
};

inline bool pss_verifies(EVP_PKEY* key, const std::string& message, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

inline std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace vt::test_support
