#pragma once
// The engine's construction of the brokerage connectors from its connector arguments.
#include <memory>

#include "engine/exchange_backend.h"

namespace vt {

// "ibkr": access token = exchange_key, account id = exchange_secret (empty when absent),
// api_url, paper when api_url is absent or on the paper gateway's host.
std::unique_ptr<Exchange> make_ibkr_exchange(const ConnectorArgs& args, std::shared_ptr<net::Runtime> runtime);
// "alpaca": key id = exchange_key, secret key = exchange_secret, api_url, paper when
// api_url is absent or the paper base (or under it).
std::unique_ptr<Exchange> make_alpaca_exchange(const ConnectorArgs& args, std::shared_ptr<net::Runtime> runtime);
// "robinhood": API key = exchange_key, the account's Ed25519 private key (base64) =
// exchange_secret, api_url.
std::unique_ptr<Exchange> make_robinhood_exchange(const ConnectorArgs& args, std::shared_ptr<net::Runtime> runtime);

}  // namespace vt
