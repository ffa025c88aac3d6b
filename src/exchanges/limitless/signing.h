#pragma once
// Limitless orders: the CTF exchange "Order" message filled from a request, signed
// under the domain of the market's contract, and written as the venue's JSON body.
// Prices sit on the venue's tick of 0.001 and share amounts on 0.001 shares, so that
// every order's collateral is a whole number of millionths.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchanges/live/eip712.h"
#include "exchanges/polymarket/order.h"
#include "trading/types.h"

namespace vt::limitless {

// Prices are whole thousandths.
inline constexpr double kTicksPerUnit = 1000.0;

// The request's price on the venue's tick: price / 0.001 rounded to the nearest whole
// number of ticks (ties to even) and divided by 1000. Nothing when that is not above 0
// and below 1.
std::optional<double> tick_price(double price);

// Refuses (refuse_size_of_nothing, step 0.001) a size whose shares build_order makes 0:
// one below a thousandth of a share once rounded to millionths, such as 0.0004 or 0.0009.
void check_shares(double size);

// The request as build_order sends it: its price on the tick (tick_price) and its size in
// the shares its amounts carry (thousandths of a share). A request whose price or size
// the venue's terms refuse (check_price_and_size) is left as it stands.
OrderRequest as_sent(const OrderRequest& request);

// The account terms an order carries: the owner id and the fee rate it is signed with.
struct AccountTerms {
  uint64_t owner_id = 0;
  uint64_t fee_rate_bps = 0;
};

// The token id text of a request: `token_id` when present (even empty), else the market slug.
const std::string& token_id_text(const OrderRequest& request);

// A fresh order salt from 1 to 2^53 - 1 (a JSON number every reader holds exactly).
uint64_t order_salt();

// The message for a request whose price passed tick_price: maker and signer the
// signer's address, taker zero, expiration and nonce 0, signature type 0, the fee
// rate given. Amounts in millionths: the shares round(size * 1e6) (ties to even) cut
// down to a multiple of 1000, and the collateral shares * price (a whole number on the
// tick); a buy gives (collateral, shares), a sell (shares, collateral). Throws
// EngineError::Validation "Order price*size amount overflow" / "Order size amount
// overflow" when price * size * 1e6 or size * 1e6 is infinite or above 2^128, and the
// token-id errors of TypedDataSigner::token_id_to_u256.
PolymarketOrder build_order(const OrderRequest& request, const Address& signer, uint64_t salt,
                            uint64_t fee_rate_bps);

// The EIP-712 digest of the order under a contract's domain separator.
Bytes32 order_digest(const PolymarketOrder& order, const Bytes32& domain_separator);

// What the body carries besides the signed order.
struct BodyTerms {
  std::string_view token_id;     // the request's text, as it stands
  std::string_view order_type;   // "GTC", "GTD", "FOK", "FAK"
  std::string_view market_slug;
  uint64_t owner_id = 0;
  std::optional<double> price;   // every order type but FOK: the price on the tick
  std::optional<bool> post_only; // GTC orders only
};

// {"order":{"salt":N,"maker":"0x..","signer":"0x..","taker":"0x..","tokenId":"..",
// "makerAmount":N,"takerAmount":N,"expiration":"0","nonce":N,"feeRateBps":N,"side":0|1,
// "signatureType":N[,"price":P],"signature":"0x.."},"ownerId":N,"orderType":"..",
// "marketSlug":".."[,"postOnly":true|false]}: compact, keys in this order.
std::string order_body(const PolymarketOrder& order, const Signature65& signature, const BodyTerms& terms);

}  // namespace vt::limitless
