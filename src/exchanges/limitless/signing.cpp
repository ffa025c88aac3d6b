#include "exchanges/limitless/signing.h"

#include <charconv>
#include <cmath>

#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/numtext.h"
#include "util/uuid.h"

namespace vt::limitless {

namespace {

using U128 = unsigned __int128;

// 2^128 as a double (exact).
constexpr double kTwo128 = 340282366920938463463374607431768211456.0;

Bytes32 word_of(U128 v) {
  Bytes32 word{};
  for (int i = 0; i < 16; ++i) word[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return word;
}

// A non-negative double rounded to the nearest whole number (ties to even), saturated
// below 2^128.
U128 whole_even(double x) {
  const double r = std::nearbyint(x);
  if (!(r > 0.0)) return 0;
  if (r >= kTwo128) return ~static_cast<U128>(0);
  return static_cast<U128>(r);
}

void append_u64(std::string& out, uint64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

void append_address(std::string& out, const Address& a) {
  out.append("\"0x");
  append_hex_lower(out, std::span<const uint8_t>(a));
  out += '"';
}

}  // namespace

std::optional<double> tick_price(double price) {
  const double ticks = std::nearbyint(price / 0.001);
  const double on_tick = ticks / kTicksPerUnit;
  if (!(on_tick > 0.0 && on_tick < 1.0)) return std::nullopt;
  return on_tick;
}

const std::string& token_id_text(const OrderRequest& r) { return r.token_id ? *r.token_id : r.market_id; }

uint64_t order_salt() {
  const std::array<uint8_t, 16> bytes = uuid_v4_bytes();
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[size_t(i)];
  v &= (uint64_t(1) << 53) - 1;
  return v == 0 ? 1 : v;
}

PolymarketOrder build_order(const OrderRequest& r, const Address& signer, uint64_t salt, uint64_t fee_rate_bps) {
  const double collateral_scaled = r.price * r.size * 1000000.0;
  if (std::isinf(collateral_scaled) || collateral_scaled > kTwo128)
    throw EngineError::validation("Order price*size amount overflow");
  const double shares_scaled = r.size * 1000000.0;
  if (std::isinf(shares_scaled) || shares_scaled > kTwo128) throw EngineError::validation("Order size amount overflow");
  const U128 ticks = tick_price(r.price) ? static_cast<U128>(std::nearbyint(r.price / 0.001)) : 0;
  // Shares in thousandths of a share; the collateral in millionths is then exactly
  // thousandths of shares times ticks of price.
  const U128 share_thousandths = whole_even(shares_scaled) / 1000;
  const U128 shares = share_thousandths * 1000;
  const U128 collateral = share_thousandths * ticks;

  PolymarketOrder o;
  o.salt = salt;
  o.maker = signer;
  o.signer = signer;
  o.taker = Address{};
  o.token_id = TypedDataSigner::token_id_to_u256(token_id_text(r));
  const bool buy = r.order_side == OrderSide::Buy;
  o.maker_amount = word_of(buy ? collateral : shares);
  o.taker_amount = word_of(buy ? shares : collateral);
  o.expiration = 0;
  o.nonce = 0;
  o.fee_rate_bps = fee_rate_bps;
  o.side = buy ? 0 : 1;
  o.signature_type = 0;
  return o;
}

Bytes32 order_digest(const PolymarketOrder& order, const Bytes32& domain_separator) {
  return order.digest(domain_separator);
}

std::string order_body(const PolymarketOrder& o, const Signature65& signature, const BodyTerms& t) {
  std::string out = "{\"order\":{\"salt\":";
  append_u64(out, o.salt);
  out.append(",\"maker\":");
  append_address(out, o.maker);
  out.append(",\"signer\":");
  append_address(out, o.signer);
  out.append(",\"taker\":");
  append_address(out, o.taker);
  out.append(",\"tokenId\":");
  net::append_json_string(out, t.token_id, true);
  out.append(",\"makerAmount\":");
  append_u256_decimal(out, o.maker_amount);
  out.append(",\"takerAmount\":");
  append_u256_decimal(out, o.taker_amount);
  out.append(",\"expiration\":\"");
  append_u64(out, o.expiration);
  out.append("\",\"nonce\":");
  append_u64(out, o.nonce);
  out.append(",\"feeRateBps\":");
  append_u64(out, o.fee_rate_bps);
  out.append(",\"side\":");
  append_u64(out, o.side);
  out.append(",\"signatureType\":");
  append_u64(out, o.signature_type);
  if (t.price) {
    out.append(",\"price\":");
    out.append(num::display(*t.price));
  }
  out.append(",\"signature\":\"0x");
  append_hex_lower(out, std::span<const uint8_t>(signature));
  out.append("\"},\"ownerId\":");
  append_u64(out, t.owner_id);
  out.append(",\"orderType\":");
  net::append_json_string(out, t.order_type, true);
  out.append(",\"marketSlug\":");
  net::append_json_string(out, t.market_slug, true);
  if (t.post_only) out.append(*t.post_only ? ",\"postOnly\":true" : ",\"postOnly\":false");
  out += '}';
  return out;
}

}  // namespace vt::limitless
