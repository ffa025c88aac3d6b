#include "exchanges/polymarket/order.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "trading/engine_error.h"
#include "util/hex.h"
#include "util/uuid.h"

namespace vt {

namespace {

void put_u64(uint8_t* word, uint64_t v) {
  for (int i = 0; i < 8; ++i) word[31 - i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_address(uint8_t* word, const Address& a) { std::memcpy(word + 12, a.data(), 20); }

// 2^128 as a double (exact).
constexpr double kTwo128 = 340282366920938463463374607431768211456.0;

}  // namespace

const Bytes32& PolymarketOrder::type_hash() {
  static const Bytes32 hash = TypedDataSigner::keccak256(kTypeString);
  return hash;
}

std::array<uint8_t, 416> PolymarketOrder::encode() const {
  std::array<uint8_t, 416> buf{};
  uint8_t* w = buf.data();
  std::memcpy(w, type_hash().data(), 32);
  put_u64(w + 32 * 1, salt);
  put_address(w + 32 * 2, maker);
  put_address(w + 32 * 3, signer);
  put_address(w + 32 * 4, taker);
  std::memcpy(w + 32 * 5, token_id.data(), 32);
  std::memcpy(w + 32 * 6, maker_amount.data(), 32);
  std::memcpy(w + 32 * 7, taker_amount.data(), 32);
  put_u64(w + 32 * 8, expiration);
  put_u64(w + 32 * 9, nonce);
  put_u64(w + 32 * 10, fee_rate_bps);
  w[32 * 11 + 31] = side;
  w[32 * 12 + 31] = signature_type;
  return buf;
}

Bytes32 PolymarketOrder::struct_hash() const {
  auto buf = encode();
  return TypedDataSigner::keccak256(std::span<const uint8_t>(buf));
}

Bytes32 PolymarketOrder::digest(const Bytes32& domain_separator) const {
  std::array<uint8_t, 66> buf{};
  buf[0] = 0x19;
  buf[1] = 0x01;
  std::memcpy(buf.data() + 2, domain_separator.data(), 32);
  Bytes32 sh = struct_hash();
  std::memcpy(buf.data() + 34, sh.data(), 32);
  return TypedDataSigner::keccak256(std::span<const uint8_t>(buf));
}

nlohmann::ordered_json polymarket_order_json(const PolymarketOrder& o, const Signature65& signature,
                                            std::string_view token_id) {
  nlohmann::ordered_json order;
  order["salt"] = o.salt;
  order["maker"] = address_text(o.maker);
  order["signer"] = address_text(o.signer);
  order["taker"] = address_text(o.taker);
  order["tokenId"] = std::string(token_id);
  order["makerAmount"] = u256_decimal(o.maker_amount);
  order["takerAmount"] = u256_decimal(o.taker_amount);
  order["expiration"] = std::to_string(o.expiration);
  order["nonce"] = std::to_string(o.nonce);
  order["feeRateBps"] = std::to_string(o.fee_rate_bps);
  order["side"] = o.side == 0 ? "BUY" : "SELL";
  order["signatureType"] = o.signature_type;
  order["signature"] = "0x" + hex_lower(std::span<const uint8_t>(signature));
  return order;
}

const char* polymarket_order_type(OrderType order_type, TimeInForce tif) {
  if (order_type == OrderType::Market) return "FOK";
  switch (tif) {
    case TimeInForce::GTC: return "GTC";
    case TimeInForce::GTD: return "GTD";
    case TimeInForce::FOK: return "FOK";
    case TimeInForce::FAK: return "FAK";
    case TimeInForce::Day: return "GTC";
  }
  return "GTC";
}

uint64_t order_salt() {
  // Canonical text: 8 hex digits, "-", 4, "-", 4, ...; the first 8 bytes are the first
  // 16 hex digits with the dashes skipped.
  std::string digits;
  for (char c : uuid_v4())
    if (c != '-' && digits.size() < 16) digits += c;
  std::vector<uint8_t> bytes;
  hex_decode(digits, bytes);  // always hexadecimal
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v & 0x7FFFFFFFFFFFFFFFull;
}

Bytes32 amount_word(double scaled) {
  Bytes32 word{};
  double r = std::round(scaled);  // halves away from zero
  if (!(r > 0.0)) return word;    // zero, negative and NaN
  unsigned __int128 v;
  if (r >= kTwo128)
    v = ~static_cast<unsigned __int128>(0);
  else
    v = static_cast<unsigned __int128>(r);
  for (int i = 0; i < 16; ++i) word[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return word;
}

OrderAmounts order_amounts(OrderSide order_side, double price, double size) {
  double collateral = price * size * 1000000.0;
  if (std::isinf(collateral) || collateral > kTwo128)
    throw EngineError::validation("Order price*size amount overflow");
  double shares = size * 1000000.0;
  if (std::isinf(shares) || shares > kTwo128) throw EngineError::validation("Order size amount overflow");
  Bytes32 c = amount_word(collateral);
  Bytes32 s = amount_word(shares);
  if (order_side == OrderSide::Buy) return {c, s};
  return {s, c};
}

std::string u256_decimal(const Bytes32& word) {
  // Repeated division of the big-endian number by 10.
  Bytes32 n = word;
  std::string digits;
  auto is_zero = [&] { return std::all_of(n.begin(), n.end(), [](uint8_t b) { return b == 0; }); };
  if (is_zero()) return "0";
  while (!is_zero()) {
    unsigned rem = 0;
    for (auto& b : n) {
      unsigned cur = (rem << 8) | b;
      b = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits += static_cast<char>('0' + rem);
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace vt
