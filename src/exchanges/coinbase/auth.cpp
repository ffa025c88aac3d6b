#include "exchanges/coinbase/auth.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include <cryptopp/eccrypto.h>
#include <cryptopp/oids.h>
#include <cryptopp/sha.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "exchanges/live/eip712.h"
#include "exchanges/live/pem_key.h"
#include "net/secret.h"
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

// The label of the first PEM block ("PRIVATE KEY" for PKCS#8), if there is one.
std::optional<std::string_view> pem_label(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  const size_t at = pem.find(kBegin);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + kBegin.size();
  const size_t to = pem.find("-----", from);
  if (to == std::string_view::npos) return std::nullopt;
  return pem.substr(from, to - from);
}

}  // namespace

std::array<uint8_t, 32> load_p256_private_key(std::string_view pem) {
  // Only PKCS#8: the shared loader would also take a SEC1 "EC PRIVATE KEY".
  const auto label = pem_label(pem);
  if (label && *label != "PRIVATE KEY") {
    // A label is quoted only when it looks like one, so no key text is ever echoed.
    const bool plain = label->size() <= 40 && label->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ") ==
                                                  std::string_view::npos;
    key_error(plain ? "expected a PKCS#8 block labelled \"PRIVATE KEY\", found \"" + std::string(*label) + "\""
                    : std::string("expected a PKCS#8 block labelled \"PRIVATE KEY\""));
  }
  live::PemKey loaded = live::load_private_key_pem(net::Secret(std::string(pem)));
  if (!loaded) key_error(loaded.error);
  EVP_PKEY* key = loaded.key.get();
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) key_error("not an elliptic-curve key");
  char group[64] = {0};
  size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1)
    key_error("the key names no curve");
  if (std::strcmp(group, "prime256v1") != 0) key_error(std::string("curve ") + group + " is not P-256 (prime256v1)");
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1 || !priv)
    key_error("the key holds no private scalar");
  std::array<uint8_t, 32> scalar{};
  const int ok = BN_bn2binpad(priv, scalar.data(), 32);
  BN_clear_free(priv);
  ERR_clear_error();
  if (ok != 32) {
    OPENSSL_cleanse(scalar.data(), scalar.size());
    key_error("private scalar out of range");
  }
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

void authorize(net::HttpRequest& request, std::string_view api_key_name, std::string_view private_key_pem,
               std::string_view method, std::string_view path) {
  const std::string token = build_jwt(api_key_name, private_key_pem, method, path);
  request.headers.push_back({"authorization", "Bearer " + token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.credentials = true;
}

}  // namespace vt::coinbase
