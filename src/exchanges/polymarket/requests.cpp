#include "exchanges/polymarket/requests.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"

namespace vt {

PolymarketSignedOrder polymarket_sign_order(const OrderRequest& request, const PolymarketWallet& wallet,
                                            uint64_t salt) {
  if (!wallet.signing_key)
    throw EngineError::exchange("polymarket: cannot submit signed orders without a private key");
  const double price = request.price, size = request.size;
  if (!std::isfinite(price) || !std::isfinite(size))
    throw EngineError::exchange("polymarket: price and size must be finite");
  if (price <= 0.0 || size <= 0.0) throw EngineError::order("polymarket: price and size must be positive");

  PolymarketSignedOrder s;
  PolymarketOrder& o = s.order;
  o.salt = salt;
  o.token_id = TypedDataSigner::token_id_to_u256(request.token_id ? *request.token_id : request.market_id);
  OrderAmounts amounts = order_amounts(request.order_side, price, size);
  o.maker_amount = amounts.maker_amount;
  o.taker_amount = amounts.taker_amount;
  o.maker = wallet.account();
  o.signer = wallet.signer_address;
  o.taker = Address{};
  o.expiration = 0;
  o.nonce = 0;
  o.fee_rate_bps = 0;
  o.side = request.order_side == OrderSide::Buy ? 0 : 1;
  o.signature_type = wallet.signature_type;
  const Bytes32& domain = request.neg_risk ? wallet.neg_risk_domain_separator : wallet.ctf_domain_separator;
  s.signature = TypedDataSigner::sign_digest(*wallet.signing_key, o.digest(domain));
  return s;
}

std::string polymarket_order_body(const OrderRequest& request, const PolymarketSignedOrder& signed_order,
                                  const std::string& owner) {
  std::string body;
  body.reserve(640 + owner.size());
  try {
    body.append("{\"order\":");
    append_polymarket_order_json(body, signed_order.order, signed_order.signature,
                                 request.token_id ? *request.token_id : request.market_id);
    body.append(",\"owner\":");
    net::append_json_string(body, owner);
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 cannot be written as JSON.
    throw EngineError::exchange(fmt::format("polymarket: order body serialization failed: {}", e.what()));
  }
  body.append(",\"orderType\":\"");
  body.append(polymarket_order_type(request.order_type, request.time_in_force));
  body.append(request.post_only ? "\",\"postOnly\":true}" : "\",\"postOnly\":false}");
  return body;
}

std::string polymarket_cancel_body(const std::string& order_id) {
  nlohmann::ordered_json body;
  body["orderID"] = order_id;
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(fmt::format("polymarket: cancel body serialization failed: {}", e.what()));
  }
}

std::string polymarket_trades_path(std::string_view cursor, std::optional<int64_t> after) {
  std::string path = "/data/trades?" + net::form_encode({{"next_cursor", std::string(cursor)}});
  if (after) path += fmt::format("&after={}", *after);
  return path;
}

std::string polymarket_scoring_path(std::string_view order_id) {
  return "/order-scoring?" + net::form_encode({{"order_id", std::string(order_id)}});
}

std::string polymarket_balance_path(const std::optional<std::string>& token_id, uint8_t signature_type) {
  std::vector<std::pair<std::string, std::string>> q;
  q.emplace_back("asset_type", token_id ? "CONDITIONAL" : "COLLATERAL");
  q.emplace_back("signature_type", std::to_string(signature_type));
  if (token_id) q.emplace_back("token_id", *token_id);
  return "/balance-allowance?" + net::form_encode(q);
}

std::string polymarket_positions_url(std::string_view data_api_url, const Address& account) {
  return fmt::format("{}/positions?user={}&sizeThreshold=0", data_api_url, address_text(account));
}

}  // namespace vt
