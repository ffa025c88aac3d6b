#include "exchanges/limitless/signing.h"

#include <nlohmann/json.hpp>

#include "net/venue_json.h"

namespace vt::limitless {

const std::string& token_id_text(const OrderRequest& r) { return r.token_id ? *r.token_id : r.market_id; }

PolymarketOrder build_order(const OrderRequest& r, const Address& signer, uint64_t salt) {
  PolymarketOrder o;
  o.salt = salt;
  o.maker = signer;
  o.signer = signer;
  o.taker = Address{};
  o.token_id = TypedDataSigner::token_id_to_u256(token_id_text(r));
  OrderAmounts amounts = order_amounts(r.order_side, r.price, r.size);
  o.maker_amount = amounts.maker_amount;
  o.taker_amount = amounts.taker_amount;
  o.expiration = 0;
  o.nonce = 0;
  o.fee_rate_bps = 0;
  o.side = r.order_side == OrderSide::Buy ? 0 : 1;
  o.signature_type = 0;
  return o;
}

Bytes32 order_digest(const PolymarketOrder& order, const Bytes32& domain_separator) {
  return order.digest(domain_separator);
}

std::string order_body(const PolymarketOrder& o, const Signature65& signature, std::string_view token_id,
                       std::string_view owner_id, std::string_view order_type) {
  std::string body = "{\"order\":";
  append_polymarket_order_json(body, o, signature, token_id, true);
  body.append(",\"ownerId\":");
  net::append_json_string(body, owner_id, true);
  body.append(",\"orderType\":");
  net::append_json_string(body, order_type, true);
  body += '}';
  return body;
}

}  // namespace vt::limitless
