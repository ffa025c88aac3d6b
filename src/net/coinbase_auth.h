#pragma once
// Coinbase API key authentication: a fresh ES256 JSON Web Token per HTTP request of
// the Advanced Trade connector (carried as a bearer token) and per subscription of the
// market-data stream, signed with the API key's P-256 private key (PKCS#8 or SEC1 PEM,
// read once). Shared by the Coinbase connector and the Coinbase feed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/secret.h"

namespace vt::coinbase {

// The API host of the default base URL.
inline constexpr std::string_view kApiHost = "api.coinbase.com";
// Where Coinbase Advanced Trade keys are created (named in the key error).
inline constexpr std::string_view kKeyConsole = "https://portal.cdp.coinbase.com/access/api";

// The API key's P-256 private key, read once from its PEM text and held as the raw
// scalar, which is wiped when the key goes. Reading leaves no piece of the PEM text,
// its DER bytes or the scalar in released memory. Shared read-only by the requests of
// one connector.
class Es256Key {
 public:
  // A PKCS#8 "PRIVATE KEY" or a SEC1 "EC PRIVATE KEY" block on the named curve P-256
  // (prime256v1). Every other form throws EngineError::Exchange "coinbase: failed to
  // parse EC P-256 PEM private key — …, NOT a legacy HMAC secret: {}" with the reader's
  // description, which never quotes the key.
  static Es256Key from_pem(const net::Secret& pem);

  // ES256 over `message`: deterministic (RFC 6979, HMAC-SHA256) ECDSA on P-256 of its
  // SHA-256 digest, as the 64 bytes r ‖ s.
  std::array<uint8_t, 64> sign(std::string_view message) const;

 private:
  Es256Key() = default;

  net::SecretBytes<32> scalar_;  // moved, never copied; wiped as it goes
};

// What a token is made from besides the credentials (the clock and the nonce), so
// tests can pin them.
struct TokenParts {
  uint64_t now_secs;
  std::string nonce_hex;  // 32 lower-case hex digits
};
TokenParts fresh_token_parts();

// The "uri" claim of a request to the absolute `url`: the method, a blank, the URL's
// host (with the port when the URL names one) and the path it is sent to (that of
// net::request_target, the query left out, as the venue's client writes it): "GET
// api.coinbase.com/api/v3/brokerage/orders/historical/fills" for a fill page on the
// default base, "POST gw.example.com:8443/cb/api/v3/brokerage/orders" behind a prefix.
// Nothing when libcurl does not read the URL.
std::optional<std::string> jwt_uri(std::string_view method, std::string_view url);

// header.claims.signature for one request: header {"typ","alg","kid","nonce"}, claims
// {"sub","iss","nbf","exp","uri"} with "uri" = `uri` (jwt_uri) and "exp" = "nbf" + 120.
std::string build_jwt(std::string_view api_key_name, const Es256Key& key, std::string_view uri,
                      const TokenParts& parts);
std::string build_jwt(std::string_view api_key_name, const Es256Key& key, std::string_view uri);

// The token of a stream subscription: as build_jwt, with no "uri" claim (the claims
// {"sub","iss","nbf","exp"}), as the venue's own stream client builds it.
std::string build_stream_jwt(std::string_view api_key_name, const Es256Key& key, const TokenParts& parts);
std::string build_stream_jwt(std::string_view api_key_name, const Es256Key& key);

// Adds "authorization: Bearer <token>" and "Content-Type: application/json" to a request
// whose method and URL are set, the token naming them (jwt_uri); the request carries
// credentials from then on. Throws EngineError::Exchange when the URL does not read.
void authorize(net::HttpRequest& request, std::string_view api_key_name, const Es256Key& key);

}  // namespace vt::coinbase
