#pragma once
// Kalshi request authentication: the RSA private key read from PEM text, and the
// RSA-PSS signature over timestamp + method + path carried in three headers.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exchanges/live/http.h"

namespace vt::kalshi {

// An RSA private key, shared read-only by the requests of one connector. The key
// material is cleared by OpenSSL when the last holder lets go.
class RsaPrivateKey {
 public:
  ~RsaPrivateKey();
  RsaPrivateKey(const RsaPrivateKey&) = delete;
  RsaPrivateKey& operator=(const RsaPrivateKey&) = delete;
  // Modulus size in bits.
  int bits() const;
  // The OpenSSL key (EVP_PKEY*), for the signer.
  void* native() const { return pkey_; }
  explicit RsaPrivateKey(void* pkey) : pkey_(pkey) {}

 private:
  void* pkey_;  // EVP_PKEY*, owned
};

// The outcome of reading the PEM text of the `password` argument.
struct PemLoad {
  std::shared_ptr<const RsaPrivateKey> key;  // set when a key was read
  bool attempted = false;                    // the text carried both "BEGIN" and "PRIVATE KEY"
  std::string error;                         // why the PKCS#1 attempt failed, when nothing was read
};

// PKCS#8 "PRIVATE KEY" holding an RSA key first, then PKCS#1 "RSA PRIVATE KEY".
// Encrypted keys are refused: no pass phrase is ever asked for. Intermediate DER
// bytes are wiped.
PemLoad load_rsa_private_key(std::string_view pem);

// Whole milliseconds since the Unix epoch in decimal; "0" before the epoch.
std::string timestamp_text(std::chrono::system_clock::time_point now);
// The path up to its first "?".
std::string_view path_without_query(std::string_view path);
// RSASSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt (fresh per call), padded
// to the modulus length. Throws EngineError::Exchange when no signature can be made.
std::string sign_pss_sha256(const RsaPrivateKey& key, std::string_view message);
// Standard base64 with padding.
std::string base64(std::string_view bytes);

// The credentials a request is signed with.
struct Credentials {
  std::optional<std::string> api_key;  // the API key id
  std::shared_ptr<const RsaPrivateKey> private_key;
  bool configured() const { return api_key.has_value() && private_key != nullptr; }
};

// Appends KALSHI-ACCESS-KEY, KALSHI-ACCESS-TIMESTAMP, KALSHI-ACCESS-SIGNATURE and
// Content-Type to the request, signing timestamp + method + the path before its "?".
// Throws EngineError::Exchange when the key id or the private key is missing.
live::HttpRequest signed_request(live::HttpRequest request, const Credentials& credentials, std::string_view method,
                                 std::string_view path,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vt::kalshi
