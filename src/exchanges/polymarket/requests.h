#pragma once
// Building the Polymarket requests: the signed order and its JSON body (key order and
// number text fixed), the cancel body, and the paths and query strings of the trade,
// order-scoring, balance-allowance and positions queries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchanges/live/eip712.h"
#include "exchanges/polymarket/amounts.h"
#include "exchanges/polymarket/config.h"
#include "exchanges/polymarket/order.h"
#include "trading/types.h"

namespace vt {

// The order versions the venue speaks: 1, the first exchange's order; 2, the V2
// exchange's (the default).
inline constexpr int kPolymarketOrderV1 = 1;
inline constexpr int kPolymarketOrderV2 = 2;

// The checks of a request that need nothing from the venue, in this order:
// no key -> Exchange "polymarket: cannot submit signed orders without a private key";
// price or size not finite -> Exchange "polymarket: price and size must be finite";
// price or size <= 0 -> Order "polymarket: price and size must be positive";
// then the token id errors and the amount bounds (check_amount_overflow), unchanged.
// The token id is `token_id`, else `market_id`. Returns the token id.
Bytes32 polymarket_check_order(const OrderRequest& request, const PolymarketWallet& wallet);

// What every order version takes from a request: polymarket_check_order, then the
// amounts at the market's tick size (polymarket_venue_amounts, with its refusals).
struct PolymarketOrderTerms {
  Bytes32 token_id{};
  OrderAmounts amounts;
  uint8_t side = 0;  // 0 buy, 1 sell
  bool neg_risk = false;
};
PolymarketOrderTerms polymarket_order_terms(const OrderRequest& request, const PolymarketWallet& wallet,
                                            const PolymarketTick& tick);

// The text a request names its token by: `token_id`, else `market_id`.
std::string_view polymarket_token_text(const OrderRequest& request);

// A signed order with the digest its signature signs: the order's hash, which the venue
// keys it by (its order id).
struct PolymarketSignedOrder {
  PolymarketOrder order;
  Signature65 signature{};
  Bytes32 digest{};
};
struct PolymarketSignedOrderV2 {
  PolymarketOrderV2 order;
  Signature65 signature{};
  Bytes32 digest{};
};

// The venue's id of a signed order: "0x" and the 64 lower-case hexadecimal digits of its
// digest.
std::string polymarket_order_hash(const Bytes32& digest);

// The order of each version, signed under the domain `neg_risk` chooses (signing errors
// unchanged).
PolymarketSignedOrder polymarket_sign_order(const PolymarketOrderTerms& terms, const PolymarketWallet& wallet,
                                            uint64_t salt);
PolymarketSignedOrderV2 polymarket_sign_order_v2(const PolymarketOrderTerms& terms, const PolymarketWallet& wallet,
                                                 uint64_t salt, uint64_t timestamp_ms);

// postOnly as sent: the request's, but never for an order that takes at once (FOK, FAK,
// a market order), which the venue does not rest.
bool polymarket_post_only(const OrderRequest& request);

// The compact JSON body of POST /order for a V1 order: {"order":{salt, maker, signer,
// taker, tokenId, makerAmount, takerAmount, expiration, nonce, feeRateBps, side,
// signatureType, signature}, "owner", "orderType", "postOnly"} in that key order.
std::string polymarket_order_body(const OrderRequest& request, const PolymarketSignedOrder& signed_order,
                                  const std::string& owner);
// The same for a V2 order, as the venue's client writes it: {"order":{...}, "owner",
// "orderType", "deferExec" (false), "postOnly"}; the addresses checksummed (the wallet's
// texts).
std::string polymarket_order_body_v2(const OrderRequest& request, const PolymarketSignedOrderV2& signed_order,
                                     const PolymarketWallet& wallet, const std::string& owner);

// "/data/order/<hash>": the look-up of one order by its hash (its venue id).
std::string polymarket_order_path(std::string_view hash);

// {"orderID":"<id>"}
std::string polymarket_cancel_body(const std::string& order_id);

// "/tick-size?token_id=<token, form-encoded>": the market's minimum tick size.
std::string polymarket_tick_size_path(std::string_view token_id);

// "/neg-risk?token_id=<token, form-encoded>": whether the market is a neg-risk one.
std::string polymarket_neg_risk_path(std::string_view token_id);

// "/data/trades?next_cursor=<cursor, form-encoded>" and, when given, "&after=<after>".
std::string polymarket_trades_path(std::string_view cursor, std::optional<int64_t> after);

// "/data/trades?asset_id=<token>&after=<after>&next_cursor=<cursor>" (each form-encoded),
// as the venue's client asks for the trades of one token: the account's trades in it.
std::string polymarket_token_trades_path(std::string_view token, int64_t after, std::string_view cursor);

// "/order-scoring?order_id=<id>"
std::string polymarket_scoring_path(std::string_view order_id);

// "/balance-allowance?asset_type=COLLATERAL&signature_type=<n>", or with a token
// "asset_type=CONDITIONAL&signature_type=<n>&token_id=<id>".
std::string polymarket_balance_path(const std::optional<std::string>& token_id, uint8_t signature_type);

// A position fetch asks the data API for this many positions a page (the most it gives), each
// page from where the previous one ended, and reads at most this many pages.
inline constexpr int kPolymarketPositionsPerPage = 500;
inline constexpr int kPolymarketPositionPages = 20;

// "<data api>/positions?user=0x<account>&sizeThreshold=0&limit=500&offset=<offset>"
std::string polymarket_positions_url(std::string_view data_api_url, const Address& account, std::size_t offset);

}  // namespace vt
