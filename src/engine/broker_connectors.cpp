/*
 * Turns the engine's generic connector arguments into three brokerage connectors. Each factory
 * replaces absent credentials with empty strings, passes the optional URL on unchanged and moves
 * the shared runtime handle into the new connector. Two of them also derive a paper flag from that
 * same URL, so the flag and the address cannot disagree.
 */
#include "engine/broker_connectors.h"

#include "exchanges/alpaca/alpaca.h"
#include "exchanges/alpaca/config.h"
#include "exchanges/ibkr/config.h"
#include "exchanges/ibkr/ibkr.h"
#include "exchanges/robinhood/robinhood.h"

namespace vt {

namespace {
// A missing credential does not throw here: the connector receives an empty string and decides
// what that means.
std::string text_or_empty(const std::optional<std::string>& s) { return s ? *s : std::string(); }
}  // namespace

std::unique_ptr<Exchange> make_ibkr_exchange(const ConnectorArgs& a, std::shared_ptr<net::Runtime> runtime) {
  return std::make_unique<ibkr::IbkrExchange>(text_or_empty(a.exchange_key), text_or_empty(a.exchange_secret), a.api_url,
                                              ibkr::is_paper_api_url(a.api_url), std::move(runtime));
}

std::unique_ptr<Exchange> make_alpaca_exchange(const ConnectorArgs& a, std::shared_ptr<net::Runtime> runtime) {
  return std::make_unique<alpaca::AlpacaExchange>(text_or_empty(a.exchange_key), text_or_empty(a.exchange_secret),
                                                  a.api_url, alpaca::is_paper_api_url(a.api_url), std::move(runtime));
}

std::unique_ptr<Exchange> make_robinhood_exchange(const ConnectorArgs& a, std::shared_ptr<net::Runtime> runtime) {
  return std::make_unique<robinhood::RobinhoodExchange>(net::Secret(text_or_empty(a.exchange_key)),
                                                        net::Secret(text_or_empty(a.exchange_secret)), a.api_url,
                                                        std::move(runtime));
}

}  // namespace vt
