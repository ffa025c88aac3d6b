/*
 * Turns an order request into a signed order and the JSON text to post, and builds the cancel body
 * and the request targets for the look-ups. An order passes through three steps: its terms are
 * checked and its amounts computed, a version-specific signing function copies them into an order
 * and signs its digest, and the matching body function serializes the result. The functions keep
 * no state between steps, so the caller must pass the same request and wallet throughout. The
 * signing functions rely on the key check made while the terms were built.
 */
#include "exchanges/polymarket/requests.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/hex.h"

namespace vt {

// The view points into the request, which must outlive it. A token id that is present but empty is
// still used: the fallback depends on presence, not content.
std::string_view polymarket_token_text(const OrderRequest& request) {
  return request.token_id ? std::string_view(*request.token_id) : std::string_view(request.market_id);
}

Bytes32 polymarket_check_order(const OrderRequest& request, const PolymarketWallet& wallet) {
  if (!wallet.signing_key)
    throw EngineError::exchange("polymarket: cannot submit signed orders without a private key");
  const double price = request.price, size = request.size;
  // This must come before the sign check: NaN compares false with everything, so `price <= 0.0`
  // would let it through.
  if (!std::isfinite(price) || !std::isfinite(size))
    throw EngineError::exchange("polymarket: price and size must be finite");
  if (price <= 0.0 || size <= 0.0) throw EngineError::order("polymarket: price and size must be positive");
  Bytes32 token = TypedDataSigner::token_id_to_u256(polymarket_token_text(request));
  // Called for its exception alone; the token is returned only once the amounts are within bounds.
  check_amount_overflow(price, size);
  return token;
}

PolymarketOrderTerms polymarket_order_terms(const OrderRequest& request, const PolymarketWallet& wallet,
                                            const PolymarketTick& tick) {
  PolymarketOrderTerms t;
  // Runs first, so amounts are computed only from a finite, positive price and size.
  t.token_id = polymarket_check_order(request, wallet);
  t.amounts = polymarket_venue_amounts(request, tick);
  t.side = request.order_side == OrderSide::Buy ? 0 : 1;
  t.neg_risk = request.neg_risk;
  return t;
}

// Dereferences the signing key without testing it, so the terms must come from
// polymarket_order_terms with this same wallet. The salt is supplied by the caller; nothing here
// draws a random number.
PolymarketSignedOrder polymarket_sign_order(const PolymarketOrderTerms& t, const PolymarketWallet& wallet,
                                            uint64_t salt) {
  PolymarketSignedOrder s;
  PolymarketOrder& o = s.order;
  o.salt = salt;
  o.token_id = t.token_id;
  o.maker_amount = t.amounts.maker_amount;
  o.taker_amount = t.amounts.taker_amount;
  o.maker = wallet.account();
  o.signer = wallet.signer_address;
  o.taker = Address{};
  o.expiration = 0;
  o.nonce = 0;
  o.fee_rate_bps = 0;
  o.side = t.side;
  o.signature_type = wallet.signature_type;
  const Bytes32& domain = t.neg_risk ? wallet.neg_risk_domain_separator : wallet.ctf_domain_separator;
  // Every field must be set before this point: changing the order afterwards would leave the
  // digest and signature describing different content.
  s.digest = o.digest(domain);
  s.signature = TypedDataSigner::sign_digest(*wallet.signing_key, s.digest);
  return s;
}

// Takes the same steps as the V1 function and has the same need for a key, but sets a timestamp
// and no taker, expiration, nonce or fee rate. Salt and timestamp both come from the caller, so
// rebuilding an identical order needs both original values.
PolymarketSignedOrderV2 polymarket_sign_order_v2(const PolymarketOrderTerms& t, const PolymarketWallet& wallet,
                                                 uint64_t salt, uint64_t timestamp_ms) {
  PolymarketSignedOrderV2 s;
  PolymarketOrderV2& o = s.order;
  o.salt = salt;
  o.maker = wallet.account();
  o.signer = wallet.signer_address;
  o.token_id = t.token_id;
  o.maker_amount = t.amounts.maker_amount;
  o.taker_amount = t.amounts.taker_amount;
  o.side = t.side;
  o.signature_type = wallet.signature_type;
  o.timestamp_ms = timestamp_ms;
  // metadata and builder code: zero words
  const Bytes32& domain = t.neg_risk ? wallet.neg_risk_v2_domain_separator : wallet.ctf_v2_domain_separator;
  s.digest = o.digest(domain);
  s.signature = TypedDataSigner::sign_digest(*wallet.signing_key, s.digest);
  return s;
}

std::string polymarket_order_hash(const Bytes32& digest) { return "0x" + hex_lower(std::span<const uint8_t>(digest)); }

// The hash goes into the path without encoding, which suits the "0x" and hexadecimal digits
// polymarket_order_hash produces.
std::string polymarket_order_path(std::string_view hash) { return "/data/order/" + std::string(hash); }

// A market order gives false whatever its time in force; other order types lose the flag only for
// FOK and FAK.
bool polymarket_post_only(const OrderRequest& request) {
  if (!request.post_only || request.order_type == OrderType::Market) return false;
  return request.time_in_force != TimeInForce::FOK && request.time_in_force != TimeInForce::FAK;
}

namespace {

// Appends `"owner":...` after the order; text that is not UTF-8 cannot be written as JSON.
void append_owner(std::string& body, const std::string& owner) {
  try {
    body.append(",\"owner\":");
    net::append_json_string(body, owner);
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(fmt::format("polymarket: order body serialization failed: {}", e.what()));
  }
}

}  // namespace

// The token text is taken from the request, not from the signed order, so this must be the request
// that was signed.
std::string polymarket_order_body(const OrderRequest& request, const PolymarketSignedOrder& signed_order,
                                  const std::string& owner) {
  std::string body;
  body.reserve(640 + owner.size());
  try {
    body.append("{\"order\":");
    append_polymarket_order_json(body, signed_order.order, signed_order.signature, polymarket_token_text(request));
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(fmt::format("polymarket: order body serialization failed: {}", e.what()));
  }
  append_owner(body, owner);
  body.append(",\"orderType\":\"");
  body.append(polymarket_order_type(request.order_type, request.time_in_force));
  // The literal's first quote closes the orderType value opened above, and its last brace closes
  // the outer object.
  body.append(polymarket_post_only(request) ? "\",\"postOnly\":true}" : "\",\"postOnly\":false}");
  return body;
}

// The account and signer texts come from the wallet rather than the signed order, so it must be
// the wallet that signed.
std::string polymarket_order_body_v2(const OrderRequest& request, const PolymarketSignedOrderV2& signed_order,
                                     const PolymarketWallet& wallet, const std::string& owner) {
  std::string body;
  body.reserve(720 + owner.size());
  try {
    body.append("{\"order\":");
    append_polymarket_order_v2_json(body, signed_order.order, signed_order.signature, polymarket_token_text(request),
                                    wallet.account_text, wallet.signer_text);
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(fmt::format("polymarket: order body serialization failed: {}", e.what()));
  }
  append_owner(body, owner);
  body.append(",\"orderType\":\"");
  body.append(polymarket_order_type(request.order_type, request.time_in_force));
  body.append(polymarket_post_only(request) ? "\",\"deferExec\":false,\"postOnly\":true}"
                                            : "\",\"deferExec\":false,\"postOnly\":false}");
  return body;
}

std::string polymarket_cancel_body(const std::string& order_id) {
  nlohmann::ordered_json body;
  body["orderID"] = order_id;
  // Serialization throws on an id that is not valid UTF-8; the library's exception is converted so
  // that callers see an EngineError.
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(fmt::format("polymarket: cancel body serialization failed: {}", e.what()));
  }
}

std::string polymarket_tick_size_path(std::string_view token_id) {
  return "/tick-size?" + net::form_encode({{"token_id", std::string(token_id)}});
}

std::string polymarket_neg_risk_path(std::string_view token_id) {
  return "/neg-risk?" + net::form_encode({{"token_id", std::string(token_id)}});
}

std::string polymarket_trades_path(std::string_view cursor, std::optional<int64_t> after) {
  std::string path = "/data/trades?" + net::form_encode({{"next_cursor", std::string(cursor)}});
  // Tests presence, not value: an `after` of 0 still adds "&after=0". An integer needs no
  // encoding.
  if (after) path += fmt::format("&after={}", *after);
  return path;
}

std::string polymarket_token_trades_path(std::string_view token, int64_t after, std::string_view cursor) {
  return "/data/trades?" + net::form_encode({{"asset_id", std::string(token)},
                                             {"after", std::to_string(after)},
                                             {"next_cursor", std::string(cursor)}});
}

std::string polymarket_scoring_path(std::string_view order_id) {
  return "/order-scoring?" + net::form_encode({{"order_id", std::string(order_id)}});
}

std::string polymarket_balance_path(const std::optional<std::string>& token_id, uint8_t signature_type) {
  std::vector<std::pair<std::string, std::string>> q;
  q.emplace_back("asset_type", token_id ? "CONDITIONAL" : "COLLATERAL");
  // std::to_string widens the uint8_t to an integer, so type 2 is written as the digit "2" and not
  // as a character code.
  q.emplace_back("signature_type", std::to_string(signature_type));
  if (token_id) q.emplace_back("token_id", *token_id);
  return "/balance-allowance?" + net::form_encode(q);
}

// The offset counts positions, not pages: after one full page of 500 the next call passes 500, not
// 1. The base URL should have no trailing slash, since the format adds one.
std::string polymarket_positions_url(std::string_view data_api_url, const Address& account, std::size_t offset) {
  return fmt::format("{}/positions?user={}&sizeThreshold=0&limit={}&offset={}", data_api_url, address_text(account),
                     kPolymarketPositionsPerPage, offset);
}

}  // namespace vt
