#pragma once
// Kalshi request authentication: the RSA private key read from PEM text, and the
// RSA-PSS signature over timestamp + method + path carried in three headers.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/pem_key.h"
#include "net/secret.h"

namespace vt::kalshi {

// An RSA private key, shared read-only by the requests of one connector. The key
// material is cleared by OpenSSL when the last holder lets go.
class RsaPrivateKey {
 public:
  explicit RsaPrivateKey(net::EvpKey key) : key_(std::move(key)) {}
  // Modulus size in bits.
  int bits() const;
  EVP_PKEY* native() const { return key_.get(); }

 private:
  net::EvpKey key_;
};

// The outcome of reading the PEM text of the `password` argument.
struct PemLoad {
  std::shared_ptr<const RsaPrivateKey> key;  // set when a key was read
  bool attempted = false;                    // the text carried both "BEGIN" and "PRIVATE KEY"
  std::string error;                         // why nothing was read
};

// A text carrying both "BEGIN" and "PRIVATE KEY" is read with the shared PEM loader
// (PKCS#8 or PKCS#1; an encrypted key is refused, no pass phrase is ever asked for)
// and must hold an RSA key.
PemLoad load_rsa_private_key(const net::Secret& pem);

// Whole milliseconds since the Unix epoch in decimal; "0" before the epoch.
std::string timestamp_text(std::chrono::system_clock::time_point now);
// The path up to its first "?".
std::string_view path_without_query(std::string_view path);
// RSASSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt (fresh per call), padded
// to the modulus length. Throws EngineError::Exchange when no signature can be made.
std::string sign_pss_sha256(const RsaPrivateKey& key, std::string_view message);

// The credentials a request is signed with.
struct Credentials {
  std::optional<net::Secret> api_key;  // the API key id
  std::shared_ptr<const RsaPrivateKey> private_key;
  bool configured() const { return api_key.has_value() && private_key != nullptr; }
};

// Appends KALSHI-ACCESS-KEY, KALSHI-ACCESS-TIMESTAMP, KALSHI-ACCESS-SIGNATURE and
// Content-Type to the request, signing timestamp + method + the path before its "?".
// Throws EngineError::Exchange when the key id or the private key is missing.
net::HttpRequest signed_request(net::HttpRequest request, const Credentials& credentials, std::string_view method,
                                 std::string_view path,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vt::kalshi
