#pragma once
// The EIP-712 "Order" messages of the CTF exchange contracts: the twelve-field record of
// the first exchange (signed by the Polymarket connector when the venue speaks version 1,
// and by the Limitless connector under its own domains) and the eleven-field record of
// the V2 exchange (domain version "2"), their type strings and type hashes, the struct
// hashes and the digests to sign, and the pieces of order building both venues share
// (salt, the amount bounds, amounts as 256-bit words and their decimal text).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchanges/live/eip712.h"
#include "trading/types.h"

namespace vt {

struct PolymarketOrder {
  // Fields in type-string order.
  uint64_t salt = 0;
  Address maker{};
  Address signer{};
  Address taker{};
  Bytes32 token_id{};      // uint256, big-endian
  Bytes32 maker_amount{};  // uint256, big-endian
  Bytes32 taker_amount{};  // uint256, big-endian
  uint64_t expiration = 0;
  uint64_t nonce = 0;
  uint64_t fee_rate_bps = 0;
  uint8_t side = 0;  // 0 buy, 1 sell
  uint8_t signature_type = 0;

  static constexpr std::string_view kTypeString =
      "Order(uint256 salt,address maker,address signer,address taker,uint256 tokenId,"
      "uint256 makerAmount,uint256 takerAmount,uint256 expiration,uint256 nonce,"
      "uint256 feeRateBps,uint8 side,uint8 signatureType)";

  // Keccak-256 of kTypeString, computed once per process (thread-safe).
  static const Bytes32& type_hash();

  // The type hash followed by the twelve fields, one 32-byte word each (416 bytes).
  std::array<uint8_t, 416> encode() const;
  // Keccak-256 of encode().
  Bytes32 struct_hash() const;
  // Keccak-256 of 0x19 0x01 || domain separator || struct hash: what is signed.
  Bytes32 digest(const Bytes32& domain_separator) const;
};

// The V2 exchange's order: no taker, nonce, fee rate or signed expiration; a creation
// time in milliseconds and two 32-byte words (metadata, builder code).
struct PolymarketOrderV2 {
  // Fields in type-string order.
  uint64_t salt = 0;
  Address maker{};
  Address signer{};
  Bytes32 token_id{};      // uint256, big-endian
  Bytes32 maker_amount{};  // uint256, big-endian
  Bytes32 taker_amount{};  // uint256, big-endian
  uint8_t side = 0;        // 0 buy, 1 sell
  uint8_t signature_type = 0;
  uint64_t timestamp_ms = 0;
  Bytes32 metadata{};
  Bytes32 builder{};

  static constexpr std::string_view kTypeString =
      "Order(uint256 salt,address maker,address signer,uint256 tokenId,uint256 makerAmount,"
      "uint256 takerAmount,uint8 side,uint8 signatureType,uint256 timestamp,bytes32 metadata,"
      "bytes32 builder)";

  // Keccak-256 of kTypeString, computed once per process (thread-safe).
  static const Bytes32& type_hash();

  // The type hash followed by the eleven fields, one 32-byte word each (384 bytes).
  std::array<uint8_t, 384> encode() const;
  Bytes32 struct_hash() const;
  Bytes32 digest(const Bytes32& domain_separator) const;
};

// Keccak-256 of 0x19 0x01 || domain separator || struct hash.
Bytes32 typed_data_digest(const Bytes32& domain_separator, const Bytes32& struct_hash);

// Appends the signed order as the venues write it in JSON (compact), keys in this
// order: "salt" (number), "maker", "signer", "taker" (addresses), "tokenId" (`token_id`,
// the text the request named), "makerAmount", "takerAmount" (decimal text),
// "expiration", "nonce", "feeRateBps" (decimal text), "side" ("BUY" or "SELL"),
// "signatureType" (number), "signature" ("0x" and 130 hexadecimal digits). The token id
// is written as net::append_json_string writes it (`replace` as there).
void append_polymarket_order_json(std::string& out, const PolymarketOrder& order, const Signature65& signature,
                                  std::string_view token_id, bool replace = false);

// Appends the signed V2 order as the venue's client writes it (compact), keys in this
// order: "salt" (number), "maker", "signer" (the texts given: checksummed addresses),
// "tokenId" (`token_id`, the text the request named), "makerAmount", "takerAmount"
// (decimal text), "side" ("BUY" or "SELL"), "expiration" ("0": V2 orders carry no
// signed expiry), "signatureType" (number), "timestamp" (milliseconds, decimal text),
// "metadata", "builder" ("0x" and 64 hexadecimal digits), "signature" ("0x" and 130
// hexadecimal digits).
void append_polymarket_order_v2_json(std::string& out, const PolymarketOrderV2& order, const Signature65& signature,
                                     std::string_view token_id, std::string_view maker, std::string_view signer);

// The venues' orderType: Market -> "FOK"; Limit by time in force, Day sent as "GTC".
const char* polymarket_order_type(OrderType order_type, TimeInForce tif);

// A fresh order salt: the first 8 bytes of a random version-4 UUID read big-endian,
// with the top bit cleared (0 <= salt < 2^63).
uint64_t order_salt();
// The same drawn below 2^53, so that a venue that reads JSON numbers as doubles reads the
// salt exactly (what the venue's own clients draw): the top 11 bits cleared too.
uint64_t order_salt_below_2_53();

// The maker and taker amounts of an order in millionths (uint256 words, big-endian).
struct OrderAmounts {
  Bytes32 maker_amount{};
  Bytes32 taker_amount{};
};

// Whether an order's amounts can be written at all: price * size * 1e6 and size * 1e6
// must be finite and at most 2^128. Throws EngineError::Validation "Order price*size
// amount overflow" / "Order size amount overflow" (that order). Callers check price and
// size for sign and finiteness first.
void check_amount_overflow(double price, double size);

// Refuses, before anything is sent, an order whose size is nothing at the venue's
// precision (it would go out as 0 shares): EngineError::Order "<venue>: size <size>
// rounds to 0 shares (the venue takes sizes in steps of <step>)".
[[noreturn]] void refuse_size_of_nothing(std::string_view venue, double size, std::string_view step);

// An amount below 2^128 as a big-endian 256-bit word.
Bytes32 u128_word(unsigned __int128 value);

// Decimal digits of a big-endian 256-bit word, no leading zeros ("0" for zero).
std::string u256_decimal(const Bytes32& word);
void append_u256_decimal(std::string& out, const Bytes32& word);

}  // namespace vt
