#pragma once
// Limitless orders: the CTF exchange "Order" message filled from a request, signed
// under the domain of the market's contract, and written as the venue's JSON body.
#include <string>
#include <string_view>

#include "exchanges/live/eip712.h"
#include "exchanges/polymarket/order.h"
#include "trading/types.h"

namespace vt::limitless {

// The token id text of a request: `token_id` when present (even empty), else the market slug.
const std::string& token_id_text(const OrderRequest& request);

// The message for a request: maker and signer the signer's address, taker zero,
// amounts in millionths by side, expiration, nonce and fee 0, signature type 0.
// Throws the token-id and amount errors of the shared order helpers.
PolymarketOrder build_order(const OrderRequest& request, const Address& signer, uint64_t salt);

// The EIP-712 digest of the order under a contract's domain separator.
Bytes32 order_digest(const PolymarketOrder& order, const Bytes32& domain_separator);

// {"order":{...,"signature":"0x..."},"ownerId":...,"orderType":...}, compact, keys in
// the venue's order.
std::string order_body(const PolymarketOrder& order, const Signature65& signature, std::string_view token_id,
                       std::string_view owner_id, std::string_view order_type);

}  // namespace vt::limitless
