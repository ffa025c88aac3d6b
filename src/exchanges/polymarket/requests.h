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
#include "exchanges/polymarket/config.h"
#include "exchanges/polymarket/order.h"
#include "trading/types.h"

namespace vt {

struct PolymarketSignedOrder {
  PolymarketOrder order;
  Signature65 signature{};
};

// Checks the request and builds and signs its order with the given salt:
// no key -> Exchange "polymarket: cannot submit signed orders without a private key";
// price or size not finite -> Exchange "polymarket: price and size must be finite";
// price or size <= 0 -> Order "polymarket: price and size must be positive";
// then the token id and amount errors (Validation) and signing errors unchanged.
// The token id is `token_id`, else `market_id`; the domain follows `neg_risk`.
PolymarketSignedOrder polymarket_sign_order(const OrderRequest& request, const PolymarketWallet& wallet,
                                            uint64_t salt);

// The compact JSON body of POST /order: {"order":{salt, maker, signer, taker, tokenId,
// makerAmount, takerAmount, expiration, nonce, feeRateBps, side, signatureType,
// signature}, "owner", "orderType", "postOnly"} in that key order.
std::string polymarket_order_body(const OrderRequest& request, const PolymarketSignedOrder& signed_order,
                                  const std::string& owner);

// {"orderID":"<id>"}
std::string polymarket_cancel_body(const std::string& order_id);

// "/data/trades?next_cursor=<cursor, form-encoded>" and, when given, "&after=<after>".
std::string polymarket_trades_path(std::string_view cursor, std::optional<int64_t> after);

// "/order-scoring?order_id=<id>"
std::string polymarket_scoring_path(std::string_view order_id);

// "/balance-allowance?asset_type=COLLATERAL&signature_type=<n>", or with a token
// "asset_type=CONDITIONAL&signature_type=<n>&token_id=<id>".
std::string polymarket_balance_path(const std::optional<std::string>& token_id, uint8_t signature_type);

// "<data api>/positions?user=0x<account>&sizeThreshold=0"
std::string polymarket_positions_url(std::string_view data_api_url, const Address& account);

}  // namespace vt
