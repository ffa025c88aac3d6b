#pragma once
// The EIP-712 "Order" message of the CTF exchange contracts: the twelve-field record the
// Polymarket connector signs (and the Limitless connector too, under its own domains),
// its type string and type hash, the struct hash and the digest to sign, and the pieces
// of order building both venues share (salt, six-decimal amounts, decimal text of a
// 256-bit word).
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

// Appends the signed order as the venues write it in JSON (compact), keys in this
// order: "salt" (number), "maker", "signer", "taker" (addresses), "tokenId" (`token_id`,
// the text the request named), "makerAmount", "takerAmount" (decimal text),
// "expiration", "nonce", "feeRateBps" (decimal text), "side" ("BUY" or "SELL"),
// "signatureType" (number), "signature" ("0x" and 130 hexadecimal digits). The token id
// is written as net::append_json_string writes it (`replace` as there).
void append_polymarket_order_json(std::string& out, const PolymarketOrder& order, const Signature65& signature,
                                  std::string_view token_id, bool replace = false);

// The venues' orderType: Market -> "FOK"; Limit by time in force, Day sent as "GTC".
const char* polymarket_order_type(OrderType order_type, TimeInForce tif);

// A fresh order salt: the first 8 bytes of a random version-4 UUID read big-endian,
// with the top bit cleared (0 <= salt < 2^63).
uint64_t order_salt();

// The maker and taker amounts of an order in millionths: the collateral amount
// round(price * size * 1e6) and the share amount round(size * 1e6), halves away from
// zero. Buy gives (collateral, shares), Sell (shares, collateral). Throws
// EngineError::Validation "Order price*size amount overflow" / "Order size amount
// overflow" when a product is infinite or above 2^128; a rounded value of 2^128
// saturates to 2^128 - 1. Callers check price and size for sign and finiteness first.
struct OrderAmounts {
  Bytes32 maker_amount{};
  Bytes32 taker_amount{};
};
OrderAmounts order_amounts(OrderSide order_side, double price, double size);

// One amount in millionths as a 256-bit word: `scaled` rounded half away from zero and
// saturated to [0, 2^128 - 1] (NaN gives 0).
Bytes32 amount_word(double scaled);

// Decimal digits of a big-endian 256-bit word, no leading zeros ("0" for zero).
std::string u256_decimal(const Bytes32& word);
void append_u256_decimal(std::string& out, const Bytes32& word);

}  // namespace vt
