#include "exchanges/kalshi/auth.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "trading/engine_error.h"

namespace vt::kalshi {

namespace {

// Never asks for a pass phrase: an encrypted key simply fails to read.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// The reason of the newest queued OpenSSL error (the queue is emptied), or `fallback`.
std::string openssl_reason(const char* fallback) {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : fallback;
}

struct Der {
  unsigned char* data = nullptr;
  long len = 0;
  ~Der() {
    if (data) OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
};

// Decodes the first PEM block labelled exactly `label`; the error text on failure.
std::optional<std::string> read_pem_block(std::string_view pem, const char* label, Der& der) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return openssl_reason("out of memory");
  ERR_clear_error();
  int ok = PEM_bytes_read_bio(&der.data, &der.len, nullptr, label, bio, no_pass_phrase, nullptr);
  BIO_free(bio);
  if (ok != 1) return openssl_reason("no PEM block");
  return std::nullopt;
}

// PKCS#8 PrivateKeyInfo whose algorithm is rsaEncryption.
EVP_PKEY* read_pkcs8(std::string_view pem, std::string& error) {
  Der der;
  if (auto e = read_pem_block(pem, PEM_STRING_PKCS8INF, der)) {
    error = *e;
    return nullptr;
  }
  const unsigned char* p = der.data;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der.len);
  if (!info) {
    error = openssl_reason("malformed PKCS#8 key");
    return nullptr;
  }
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!pkey) {
    error = openssl_reason("unsupported PKCS#8 key");
    return nullptr;
  }
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    error = "not an RSA key";
    return nullptr;
  }
  return pkey;
}

// PKCS#1 RSAPrivateKey.
EVP_PKEY* read_pkcs1(std::string_view pem, std::string& error) {
  Der der;
  if (auto e = read_pem_block(pem, PEM_STRING_RSA, der)) {
    error = *e;
    return nullptr;
  }
  const unsigned char* p = der.data;
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, der.len);
  if (!pkey) error = openssl_reason("malformed PKCS#1 key");
  return pkey;
}

}  // namespace

RsaPrivateKey::~RsaPrivateKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

int RsaPrivateKey::bits() const { return EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(pkey_)); }

PemLoad load_rsa_private_key(std::string_view pem) {
  PemLoad out;
  if (pem.find("BEGIN") == std::string_view::npos || pem.find("PRIVATE KEY") == std::string_view::npos) return out;
  out.attempted = true;
  std::string error;
  EVP_PKEY* pkey = read_pkcs8(pem, error);
  if (!pkey) pkey = read_pkcs1(pem, error);
  ERR_clear_error();
  if (!pkey) {
    out.error = error;
    return out;
  }
  out.key = std::make_shared<const RsaPrivateKey>(pkey);
  return out;
}

std::string timestamp_text(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (now.time_since_epoch().count() < 0) ms = 0;
  return std::to_string(ms);
}

std::string_view path_without_query(std::string_view path) { return path.substr(0, path.find('?')); }

std::string sign_pss_sha256(const RsaPrivateKey& key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw EngineError::exchange("kalshi: RSA-PSS signing failed: out of memory");
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  std::string sig;
  size_t len = 0;
  ERR_clear_error();
  bool ok = EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key.native())) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) throw EngineError::exchange("kalshi: RSA-PSS signing failed: " + openssl_reason("signature error"));
  return sig;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

live::HttpRequest signed_request(live::HttpRequest request, const Credentials& credentials, std::string_view method,
                                 std::string_view path, std::chrono::system_clock::time_point now) {
  if (!credentials.api_key)
    throw EngineError::exchange("kalshi: api_key (key_id) required for authenticated requests");
  if (!credentials.private_key)
    throw EngineError::exchange(
        "kalshi: RSA private key required. Pass the PEM-encoded private key as the `password` parameter "
        "(Kalshi switched to RSA-PSS API keys in 2024 \xE2\x80\x94 the old email/password login no longer exists).");
  std::string timestamp = timestamp_text(now);
  std::string message = timestamp;
  message.append(method);
  message.append(path_without_query(path));
  std::string signature = base64(sign_pss_sha256(*credentials.private_key, message));
  request.headers.push_back({"KALSHI-ACCESS-KEY", *credentials.api_key});
  request.headers.push_back({"KALSHI-ACCESS-TIMESTAMP", std::move(timestamp)});
  request.headers.push_back({"KALSHI-ACCESS-SIGNATURE", std::move(signature)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.credentials = true;
  return request;
}

}  // namespace vt::kalshi
