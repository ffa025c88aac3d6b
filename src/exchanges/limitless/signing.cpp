/*
 * Turns an order request into the integers of the message to sign, and then into the JSON body.
 * Price is rounded to ticks and size is cut to thousandths of a share; check_shares, as_sent and
 * build_order go through the same helpers, so the size checked, the size reported and the size
 * signed agree. The struct from build_order goes to order_digest, and the same struct goes to
 * order_body together with the signature. No state is kept between calls.
 */
#include "exchanges/limitless/signing.h"

#include <charconv>
#include <cmath>

#include "net/venue_json.h"
#include "util/numtext.h"
#include "util/uuid.h"

namespace vt::limitless {

namespace {

using U128 = unsigned __int128;

// 2^128 as a double (exact).
constexpr double kTwo128 = 340282366920938463463374607431768211456.0;

// A non-negative double rounded to the nearest whole number (ties to even), saturated
// below 2^128.
U128 whole_even(double x) {
  const double r = std::nearbyint(x);
  // NaN fails this comparison too and becomes 0. The cap below is needed because converting a
  // double beyond the integer's range is undefined.
  if (!(r > 0.0)) return 0;
  if (r >= kTwo128) return ~static_cast<U128>(0);
  return static_cast<U128>(r);
}

void append_u64(std::string& out, uint64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

// The shares of a size in thousandths of a share: round(size * 1e6) (ties to even) cut
// down to a multiple of 1000.
U128 share_thousandths(double size) { return whole_even(size * 1000000.0) / 1000; }

}  // namespace

void check_shares(double size) {
  // Rounding to millionths comes before the cut: 0.0009999 becomes 1000 millionths and passes,
  // while 0.0009 becomes 900 and is cut to 0.
  if (share_thousandths(size) == 0) refuse_size_of_nothing("limitless", size, "0.001");
}

OrderRequest as_sent(const OrderRequest& r) {
  if (!(std::isfinite(r.price) && std::isfinite(r.size) && r.price > 0.0 && r.size > 0.0)) return r;
  const std::optional<double> price = tick_price(r.price);
  const U128 thousandths = share_thousandths(r.size);
  if (!price || thousandths == 0) return r;
  OrderRequest out = r;
  out.price = *price;
  // A size of 12.3456789 is 12345679 millionths, then 12345 thousandths, so 12.345 is reported.
  out.size = static_cast<double>(thousandths) / 1000.0;
  return out;
}

std::optional<double> tick_price(double price) {
  const double ticks = std::nearbyint(price / 0.001);
  // Dividing a whole tick count by 1000 gives the double nearest the decimal price, which
  // multiplying by 0.001 need not. 0.6237 gives 624 ticks and so 0.624; 0.0004 gives 0 ticks and
  // 0.9996 gives 1000, and both are turned away below.
  const double on_tick = ticks / kTicksPerUnit;
  if (!(on_tick > 0.0 && on_tick < 1.0)) return std::nullopt;
  return on_tick;
}

const std::string& token_id_text(const OrderRequest& r) { return r.token_id ? *r.token_id : r.market_id; }

uint64_t order_salt() {
  const std::array<uint8_t, 16> bytes = uuid_v4_bytes();
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[size_t(i)];
  // Keeps the low 53 bits of the first eight bytes; a draw of 0 becomes 1 to stay in range.
  v &= (uint64_t(1) << 53) - 1;
  return v == 0 ? 1 : v;
}

PolymarketOrder build_order(const OrderRequest& r, const Address& signer, uint64_t salt, uint64_t fee_rate_bps) {
  // Must run before the conversions, where whole_even would cap an amount that is too large
  // instead of failing.
  check_amount_overflow(r.price, r.size);
  const U128 ticks = tick_price(r.price) ? static_cast<U128>(std::nearbyint(r.price / 0.001)) : 0;
  // Shares in thousandths of a share; the collateral in millionths is then exactly
  // thousandths of shares times ticks of price.
  const U128 thousandths = share_thousandths(r.size);
  // For 12.345 shares at 0.624, 12345 thousandths and 624 ticks give 12345000 and 7703280
  // millionths, with nothing rounded. Neither product can overflow: thousandths is a 128-bit value
  // already divided by 1000, and ticks is at most 999.
  const U128 shares = thousandths * 1000;
  const U128 collateral = thousandths * ticks;

  PolymarketOrder o;
  o.salt = salt;
  o.maker = signer;
  o.signer = signer;
  o.taker = Address{};
  o.token_id = TypedDataSigner::token_id_to_u256(token_id_text(r));
  const bool buy = r.order_side == OrderSide::Buy;
  o.maker_amount = u128_word(buy ? collateral : shares);
  o.taker_amount = u128_word(buy ? shares : collateral);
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
  // Each key brings its own leading comma, which is why the first one, "salt", is written by hand
  // above.
  auto key = [&](const char* name) { out.append(",\"").append(name).append("\":"); };
  auto number = [&](const char* name, uint64_t v) {
    key(name);
    append_u64(out, v);
  };
  auto address = [&](const char* name, const Address& a) {
    key(name);
    out.append("\"0x");
    append_hex_lower(out, std::span<const uint8_t>(a));
    out += '"';
  };
  auto amount = [&](const char* name, const Bytes32& word) {
    key(name);
    append_u256_decimal(out, word);
  };
  auto text = [&](const char* name, std::string_view value) {
    key(name);
    net::append_json_string(out, value, true);
  };
  address("maker", o.maker);
  address("signer", o.signer);
  address("taker", o.taker);
  text("tokenId", t.token_id);
  amount("makerAmount", o.maker_amount);
  amount("takerAmount", o.taker_amount);
  text("expiration", std::to_string(o.expiration));
  number("nonce", o.nonce);
  number("feeRateBps", o.fee_rate_bps);
  number("side", o.side);
  number("signatureType", o.signature_type);
  // build_order sets no price field; the two amounts carry the price as their ratio.
  if (t.price) {
    key("price");
    out.append(num::display(*t.price));
  }
  key("signature");
  out.append("\"0x");
  append_hex_lower(out, std::span<const uint8_t>(signature));
  // Closes the order object, so the keys from here on belong to the outer one.
  out.append("\"}");
  number("ownerId", t.owner_id);
  text("orderType", t.order_type);
  text("marketSlug", t.market_slug);
  // Unset leaves the key out; a value of false is still written.
  if (t.post_only) {
    key("postOnly");
    out.append(*t.post_only ? "true" : "false");
  }
  out += '}';
  return out;
}

}  // namespace vt::limitless
