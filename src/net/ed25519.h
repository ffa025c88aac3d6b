#pragma once
// Ed25519 request signing with a private key given as base64 text, and the API-key
// scheme of Robinhood's crypto trading API that its connector and its quote feed both
// speak: every request carries the API key, the time in Unix seconds and an Ed25519
// signature of the key, the time, the path with its query, the method and the body.
//
// The key is read once (base64 of the 32-byte seed, or of the 64 bytes seed and public
// key) and held as its seed only, which is wiped when the key goes; reading leaves no
// piece of the text or the decoded bytes in released memory. Signing makes a fresh
// OpenSSL key each time, which OpenSSL wipes as it frees it. Errors never quote the key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/secret.h"

namespace vt::net {

class Ed25519Key {
 public:
  // What reading a key gives: the key, or why there is none.
  struct Read;
  // The base64 text (blanks around it ignored; padding optional) of the 32-byte seed,
  // or of the 64 bytes seed and public key, whose public half must be the seed's.
  static Read from_base64(const Secret& text);

  // The 64-byte Ed25519 signature of `message` (RFC 8032, pure Ed25519).
  std::array<uint8_t, 64> sign(std::string_view message) const;
  std::array<uint8_t, 32> public_key() const;

 private:
  Ed25519Key() = default;

  SecretBytes<32> seed_;  // moved, never copied; wiped as it goes
};

struct Ed25519Key::Read {
  std::optional<Ed25519Key> key;  // set on success
  std::string error;              // why not, otherwise (never the key's text)
};

// The three headers of a request signed in Robinhood's API-key scheme: "x-api-key"
// (`api_key`), "x-timestamp" (`timestamp`, Unix seconds) and "x-signature", the base64
// of the signature of api_key + timestamp + path + method + body, where `path` is the
// request's path with its query ("/api/v1/crypto/trading/orders/?state=filled") and
// `method` is upper case.
std::vector<Header> api_key_signature_headers(std::string_view api_key, const Ed25519Key& key, int64_t timestamp,
                                              std::string_view method, std::string_view path, std::string_view body);

// The same headers for a request to the absolute `url`, signed now: the path signed is
// the URL's request target (request_target, net/http.h), as the request line carries it. Nothing
// when libcurl does not read the URL.
std::optional<std::vector<Header>> api_key_request_headers(std::string_view api_key, const Ed25519Key& key,
                                                           std::string_view method, std::string_view url,
                                                           std::string_view body);

// Reads the credentials of that scheme, the API key and the base64 private key, named in
// the text as `key_name` and `secret_name` (the arguments the user gives them as). Returns
// "" with `key` set when both are usable; otherwise what is wrong with them, each problem
// once, joined by "; " ("exchange_key (the API key) is missing; exchange_secret is not a
// usable Ed25519 private key: not base64 text"), with `key` empty.
std::string read_signing_credentials(std::string_view api_key, const Secret& private_key, std::string_view key_name,
                                     std::string_view secret_name, std::optional<Ed25519Key>& key);

}  // namespace vt::net
