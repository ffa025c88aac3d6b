#pragma once
// Level-2 authentication of the Polymarket CLOB API: the POLY_* headers that name the
// API key and passphrase and prove possession of the API secret by an HMAC-SHA256 over
// timestamp, method, path (without its query) and body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "exchanges/live/eip712.h"
#include "net/http.h"

namespace vt {

// The API secret as key bytes: standard base64 with canonical padding, else URL-safe
// base64 with canonical padding, else URL-safe base64 without padding; leftover bits of
// the last character must be zero. Nothing when none of the three reads it.
std::optional<std::string> polymarket_decode_secret(std::string_view secret);

// The message the signature covers: timestamp, method, the path up to its first "?",
// and the body, concatenated.
std::string polymarket_signed_message(std::string_view timestamp, std::string_view method, std::string_view path,
                                      std::string_view body);

// URL-safe base64 (with padding) of HMAC-SHA256(key, message): 44 characters.
std::string polymarket_hmac_signature(std::string_view key, std::string_view message);

// The API secret of one set of credentials, decoded once and held as a keyed
// HMAC-SHA256 (wiped when released), copied for each signature. Safe to use from
// several threads at once.
class PolymarketL2Key {
 public:
  explicit PolymarketL2Key(std::string_view api_secret);
  ~PolymarketL2Key();
  PolymarketL2Key(const PolymarketL2Key&) = delete;
  PolymarketL2Key& operator=(const PolymarketL2Key&) = delete;

  // polymarket_hmac_signature over polymarket_signed_message(timestamp, method, path,
  // body). Throws EngineError::Exchange "polymarket: invalid api_secret (not valid
  // base64 or URL-safe base64)" when the secret did not decode.
  std::string sign(std::string_view timestamp, std::string_view method, std::string_view path,
                   std::string_view body) const;

 private:
  struct Mac;
  std::unique_ptr<const Mac> mac_;  // null: the secret did not decode
};

// Appends the level-2 headers, spelt as the venue's documentation and clients spell
// them, in order: POLY_API_KEY, POLY_SIGNATURE, POLY_TIMESTAMP, POLY_PASSPHRASE, and
// POLY_ADDRESS when `address` is not empty (the key's checksummed address text).
// `timestamp` is the Unix time in whole seconds (negative counts as 0). Throws
// EngineError::Exchange "polymarket: invalid api_secret (not valid base64 or URL-safe
// base64)" (nothing appended then).
void append_polymarket_l2_headers(std::vector<net::Header>& out, const std::string& api_key,
                                  const PolymarketL2Key& key, const std::string& passphrase,
                                  std::string_view address, std::string_view method, std::string_view path,
                                  std::string_view body, int64_t timestamp);
// The same as a list of their own, with the secret as text (decoded for this call) and
// the address written checksummed.
std::vector<net::Header> polymarket_l2_headers(const std::string& api_key, const std::string& api_secret,
                                                const std::string& passphrase, const std::optional<Address>& address,
                                                std::string_view method, std::string_view path,
                                                std::string_view body, int64_t timestamp);

}  // namespace vt
