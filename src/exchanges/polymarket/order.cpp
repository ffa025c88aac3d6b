/*
 * Turns an order into the 32-byte digest that gets signed, and into the JSON text that carries the
 * order with its signature. For both order layouts, encode() writes the type hash and the fields
 * as 32-byte words, struct_hash() hashes them, and digest() binds the result to a domain
 * separator. The JSON writers read the same struct again, so a field changed between digest() and
 * the JSON leaves a signature that no longer matches the text. The remaining helpers draw salts,
 * bound amounts, and convert them to 256-bit words and decimal text.
 */
#include "exchanges/polymarket/order.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/numtext.h"
#include "util/uuid.h"

namespace vt {

namespace {

// Fills only the last 8 bytes, big-endian, so the caller must pass a zeroed 32-byte word. For v =
// 258, word[30] becomes 1 and word[31] becomes 2.
void put_u64(uint8_t* word, uint64_t v) {
  for (int i = 0; i < 8; ++i) word[31 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// An address is 20 bytes, so the offset of 12 right-aligns it in its word; the 12 bytes before it
// must already be zero.
void put_address(uint8_t* word, const Address& a) { std::memcpy(word + 12, a.data(), 20); }

// 2^128 as a double (exact).
constexpr double kTwo128 = 340282366920938463463374607431768211456.0;

}  // namespace

const Bytes32& PolymarketOrder::type_hash() {
  static const Bytes32 hash = TypedDataSigner::keccak256(kTypeString);
  return hash;
}

std::array<uint8_t, 416> PolymarketOrder::encode() const {
  // The zero fill supplies the padding that put_u64, put_address and the single-byte writes leave
  // out. Word positions must follow kTypeString, since the hash covers both the type text and this
  // order.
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

Bytes32 typed_data_digest(const Bytes32& domain_separator, const Bytes32& struct_hash) {
  // The two prefix bytes and two 32-byte hashes are packed without padding: 2 + 32 + 32 = 66.
  std::array<uint8_t, 66> buf{};
  buf[0] = 0x19;
  buf[1] = 0x01;
  std::memcpy(buf.data() + 2, domain_separator.data(), 32);
  std::memcpy(buf.data() + 34, struct_hash.data(), 32);
  return TypedDataSigner::keccak256(std::span<const uint8_t>(buf));
}

Bytes32 PolymarketOrder::digest(const Bytes32& domain_separator) const {
  return typed_data_digest(domain_separator, struct_hash());
}

const Bytes32& PolymarketOrderV2::type_hash() {
  static const Bytes32 hash = TypedDataSigner::keccak256(kTypeString);
  return hash;
}

std::array<uint8_t, 384> PolymarketOrderV2::encode() const {
  std::array<uint8_t, 384> buf{};
  uint8_t* w = buf.data();
  std::memcpy(w, type_hash().data(), 32);
  put_u64(w + 32 * 1, salt);
  put_address(w + 32 * 2, maker);
  put_address(w + 32 * 3, signer);
  // With no taker in this layout, the token id takes word 4 and the later fields shift with it;
  // offsets can't be shared with PolymarketOrder::encode().
  std::memcpy(w + 32 * 4, token_id.data(), 32);
  std::memcpy(w + 32 * 5, maker_amount.data(), 32);
  std::memcpy(w + 32 * 6, taker_amount.data(), 32);
  w[32 * 7 + 31] = side;
  w[32 * 8 + 31] = signature_type;
  put_u64(w + 32 * 9, timestamp_ms);
  std::memcpy(w + 32 * 10, metadata.data(), 32);
  std::memcpy(w + 32 * 11, builder.data(), 32);
  return buf;
}

Bytes32 PolymarketOrderV2::struct_hash() const {
  auto buf = encode();
  return TypedDataSigner::keccak256(std::span<const uint8_t>(buf));
}

Bytes32 PolymarketOrderV2::digest(const Bytes32& domain_separator) const {
  return typed_data_digest(domain_separator, struct_hash());
}

void append_polymarket_order_json(std::string& out, const PolymarketOrder& o, const Signature65& signature,
                                  std::string_view token_id, bool replace) {
  // The largest uint64_t has 20 digits, so to_chars always has room and its error code needs no
  // check.
  char digits[24];
  auto number = [&](uint64_t v) {
    auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr);
  };
  auto address = [&](const Address& a) {
    out.append("\"0x");
    append_hex_lower(out, std::span<const uint8_t>(a));
    out += '"';
  };
  out.append("{\"salt\":");
  number(o.salt);
  out.append(",\"maker\":");
  address(o.maker);
  out.append(",\"signer\":");
  address(o.signer);
  out.append(",\"taker\":");
  address(o.taker);
  out.append(",\"tokenId\":");
  // The text comes from the caller while the signature covers o.token_id, so both must name the
  // same token.
  net::append_json_string(out, token_id, replace);
  out.append(",\"makerAmount\":\"");
  append_u256_decimal(out, o.maker_amount);
  out.append("\",\"takerAmount\":\"");
  append_u256_decimal(out, o.taker_amount);
  out.append("\",\"expiration\":\"");
  number(o.expiration);
  out.append("\",\"nonce\":\"");
  number(o.nonce);
  out.append("\",\"feeRateBps\":\"");
  number(o.fee_rate_bps);
  // The leading quote closes the feeRateBps text opened above. Any side other than 0 is written as
  // SELL.
  out.append(o.side == 0 ? "\",\"side\":\"BUY\"" : "\",\"side\":\"SELL\"");
  out.append(",\"signatureType\":");
  number(o.signature_type);
  out.append(",\"signature\":\"0x");
  append_hex_lower(out, std::span<const uint8_t>(signature));
  out.append("\"}");
}

void append_polymarket_order_v2_json(std::string& out, const PolymarketOrderV2& o, const Signature65& signature,
                                     std::string_view token_id, std::string_view maker, std::string_view signer) {
  char digits[24];
  auto number = [&](uint64_t v) {
    auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr);
  };
  auto word = [&](const Bytes32& w) {
    out.append("\"0x");
    append_hex_lower(out, std::span<const uint8_t>(w));
    out += '"';
  };
  out.append("{\"salt\":");
  number(o.salt);
  // Both address texts go in as given, without escaping, and must name the same addresses as
  // o.maker and o.signer, which are what encode() hashes.
  out.append(",\"maker\":\"").append(maker);
  out.append("\",\"signer\":\"").append(signer);
  out.append("\",\"tokenId\":");
  net::append_json_string(out, token_id);
  out.append(",\"makerAmount\":\"");
  append_u256_decimal(out, o.maker_amount);
  out.append("\",\"takerAmount\":\"");
  append_u256_decimal(out, o.taker_amount);
  out.append(o.side == 0 ? "\",\"side\":\"BUY\"" : "\",\"side\":\"SELL\"");
  // The expiration is a constant outside the signed fields: encode() has no word for it.
  out.append(",\"expiration\":\"0\",\"signatureType\":");
  number(o.signature_type);
  out.append(",\"timestamp\":\"");
  number(o.timestamp_ms);
  out.append("\",\"metadata\":");
  word(o.metadata);
  out.append(",\"builder\":");
  word(o.builder);
  out.append(",\"signature\":\"0x");
  append_hex_lower(out, std::span<const uint8_t>(signature));
  out.append("\"}");
}

const char* polymarket_order_type(OrderType order_type, TimeInForce tif) {
  // A market order ignores its time in force, so this test must precede the switch.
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
  const std::array<uint8_t, 16> bytes = uuid_v4_bytes();
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[size_t(i)];
  // The UUID's version digit sits in byte 6, so bits 12 to 15 of the salt are always 0100, leaving
  // 59 random bits of the 63.
  return v & 0x7FFFFFFFFFFFFFFFull;
}

uint64_t order_salt_below_2_53() { return order_salt() & ((uint64_t(1) << 53) - 1); }

void check_amount_overflow(double price, double size) {
  const double collateral = price * size * 1000000.0;
  // A NaN fails both tests and would pass, hence the caller's earlier finiteness check.
  if (std::isinf(collateral) || collateral > kTwo128)
    throw EngineError::validation("Order price*size amount overflow");
  // Needed beside the product test because a low price can hide a huge size: 0.001 * 1e33 gives
  // 1e36 and passes, but the shares come to 1e39, above 2^128 (about 3.4e38).
  const double shares = size * 1000000.0;
  if (std::isinf(shares) || shares > kTwo128) throw EngineError::validation("Order size amount overflow");
}

void refuse_size_of_nothing(std::string_view venue, double size, std::string_view step) {
  throw EngineError::order(fmt::format("{}: size {} rounds to 0 shares (the venue takes sizes in steps of {})", venue,
                                       num::display(size), step));
}

Bytes32 u128_word(unsigned __int128 value) {
  Bytes32 word{};
  for (int i = 0; i < 16; ++i) word[31 - i] = static_cast<uint8_t>(value >> (8 * i));
  return word;
}

void append_u256_decimal(std::string& out, const Bytes32& word) {
  // Four 64-bit limbs, most significant first; divided by 10^19 while the value
  // needs more than one limb, each remainder giving 19 digits.
  uint64_t limb[4];
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v = (v << 8) | word[size_t(8 * i + j)];
    limb[i] = v;
  }
  constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
  uint64_t chunks[4];  // at most four: 2^256 < 10^78
  int n = 0;
  // Each pass is a long division across the limbs. The remainder stays below 10^19, so every
  // quotient fits 64 bits. For 2^64 the limbs 0,0,1,0 become 0,0,0,1 with remainder
  // 8446744073709551616, giving "1" followed by that chunk.
  while (limb[0] || limb[1] || limb[2]) {
    unsigned __int128 rem = 0;
    for (uint64_t& l : limb) {
      unsigned __int128 cur = (rem << 64) | l;
      l = static_cast<uint64_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    chunks[n++] = static_cast<uint64_t>(rem);
  }
  char digits[24];
  // The loop ends with a nonzero limb[3] if it ran at all, so no leading zero appears; a zero word
  // skips it and prints "0".
  auto r = std::to_chars(digits, digits + sizeof digits, limb[3]);
  out.append(digits, r.ptr);
  // Below the leading part, every chunk is written with its 19 digits.
  for (int i = n - 1; i >= 0; --i) {
    r = std::to_chars(digits, digits + sizeof digits, chunks[i]);
    // Without this padding, zeros inside the number would vanish: 10^20 leaves 10 and a chunk of
    // 0, which must print as 19 zeros.
    out.append(size_t(19 - (r.ptr - digits)), '0');
    out.append(digits, r.ptr);
  }
}

std::string u256_decimal(const Bytes32& word) {
  std::string out;
  append_u256_decimal(out, word);
  return out;
}

}  // namespace vt
