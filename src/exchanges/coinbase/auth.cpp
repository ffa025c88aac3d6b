#include "exchanges/coinbase/auth.h"

#include <chrono>
#include <cstring>
#include <memory>

#include <cryptopp/eccrypto.h>
#include <cryptopp/oids.h>
#include <cryptopp/sha.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "exchanges/live/eip712.h"
#include "trading/engine_error.h"

namespace vt::coinbase {

using nlohmann::ordered_json;

std::string base64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

namespace {

[[noreturn]] void key_error(const std::string& why) {
  throw EngineError::exchange("coinbase: failed to parse EC P-256 PEM private key \u2014 Coinbase Advanced Trade "
                              "requires an ES256 P-256 key from " +
                              std::string(kKeyConsole) + ", NOT a legacy HMAC secret: " + why);
}

// The reason OpenSSL gives for its latest failure, or `fallback`.
std::string openssl_reason(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? std::string(reason) : std::string(fallback);
}

struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ~PemBlock() {
    if (data) OPENSSL_clear_free(data, static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
  }
};

}  // namespace

std::array<uint8_t, 32> load_p256_private_key(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) key_error("out of memory");
  PemBlock block;
  if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.len) != 1)
    key_error(openssl_reason("no PEM block"));
  if (std::strcmp(block.name, "PRIVATE KEY") != 0)
    key_error(std::string("expected a PKCS#8 block labelled \"PRIVATE KEY\", found \"") + block.name + "\"");
  if (block.header && block.header[0] != '\0') key_error("PEM headers are not accepted (encrypted keys are refused)");

  const unsigned char* p = block.data;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, block.len), PKCS8_PRIV_KEY_INFO_free);
  if (!p8) key_error("malformed PKCS#8 structure (" + openssl_reason("decode error") + ")");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKCS82PKEY(p8.get()), EVP_PKEY_free);
  if (!pkey) key_error("malformed private key (" + openssl_reason("decode error") + ")");
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC) key_error("not an elliptic-curve key");
  char group[64] = {0};
  size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1)
    key_error("the key names no curve");
  if (std::strcmp(group, "prime256v1") != 0) key_error(std::string("curve ") + group + " is not P-256 (prime256v1)");
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1 || !priv)
    key_error("the key holds no private scalar");
  std::array<uint8_t, 32> scalar{};
  const int ok = BN_bn2binpad(priv, scalar.data(), 32);
  BN_clear_free(priv);
  if (ok != 32) {
    OPENSSL_cleanse(scalar.data(), scalar.size());
    key_error("private scalar out of range");
  }
  ERR_clear_error();
  return scalar;
}

std::array<uint8_t, 64> es256_sign(const std::array<uint8_t, 32>& scalar, std::string_view message) {
  using Dsa = CryptoPP::ECDSA_RFC6979<CryptoPP::ECP, CryptoPP::SHA256>;
  Dsa::PrivateKey key;
  key.Initialize(CryptoPP::ASN1::secp256r1(), CryptoPP::Integer(scalar.data(), scalar.size()));
  Dsa::Signer signer(key);
  std::array<uint8_t, 64> sig{};
  const size_t n = signer.SignMessage(CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                      message.size(), sig.data());
  if (n != sig.size()) throw EngineError::exchange("coinbase: ES256 signing failed");
  return sig;
}

TokenParts fresh_token_parts() {
  TokenParts parts;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  parts.now_secs = secs > 0 ? static_cast<uint64_t>(secs) : 0;
  uint8_t random[16];
  if (RAND_bytes(random, sizeof random) != 1) throw EngineError::exchange("coinbase: no random bytes for the JWT nonce");
  parts.nonce_hex = hex_lower(std::span<const uint8_t>(random, sizeof random));
  return parts;
}

std::string build_jwt(std::string_view api_key_name, std::string_view private_key_pem, std::string_view method,
                      std::string_view path, const TokenParts& parts) {
  ordered_json header = ordered_json::object();
  header["typ"] = "JWT";
  header["alg"] = "ES256";
  header["kid"] = std::string(api_key_name);
  header["nonce"] = parts.nonce_hex;

  ordered_json claims = ordered_json::object();
  claims["sub"] = std::string(api_key_name);
  claims["iss"] = "cdp";
  claims["nbf"] = parts.now_secs;
  claims["exp"] = parts.now_secs + 120;
  claims["uri"] = std::string(method) + " " + std::string(kApiHost) + std::string(path);

  std::string header_text, claims_text;
  try {
    header_text = header.dump();
  } catch (const std::exception& e) {
    throw EngineError::exchange(std::string("coinbase: JWT header serialize failed: ") + e.what());
  }
  try {
    claims_text = claims.dump();
  } catch (const std::exception& e) {
    throw EngineError::exchange(std::string("coinbase: JWT claims serialize failed: ") + e.what());
  }
  const std::string signing_input = base64url(header_text) + "." + base64url(claims_text);

  std::array<uint8_t, 32> scalar = load_p256_private_key(private_key_pem);
  std::array<uint8_t, 64> sig{};
  try {
    sig = es256_sign(scalar, signing_input);
  } catch (...) {
    OPENSSL_cleanse(scalar.data(), scalar.size());
    throw;
  }
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return signing_input + "." + base64url(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

std::string build_jwt(std::string_view api_key_name, std::string_view private_key_pem, std::string_view method,
                      std::string_view path) {
  return build_jwt(api_key_name, private_key_pem, method, path, fresh_token_parts());
}

void authorize(live::HttpRequest& request, std::string_view api_key_name, std::string_view private_key_pem,
               std::string_view method, std::string_view path) {
  const std::string token = build_jwt(api_key_name, private_key_pem, method, path);
  request.headers.push_back({"authorization", "Bearer " + token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.credentials = true;
}

}  // namespace vt::coinbase
