#pragma once
// HyperliquidExchange: the engine's connector to Hyperliquid, on the live connector
// frame. Orders and cancels are EIP-712-signed actions; fills and positions are info
// reads of the traded account (the vault when there is one).
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "exchanges/hyperliquid/api.h"
#include "exchanges/hyperliquid/config.h"
#include "exchanges/hyperliquid/order_market.h"
#include "exchanges/live/frame.h"
#include "exchanges/live/guarded.h"
#include "exchanges/live/recent_map.h"

namespace vt::hyperliquid {

class HyperliquidExchange : public live::LiveConnector {
 public:
  // `private_key` (hex), the network, an optional base URL and an optional vault
  // address (hex). Throws the key's and the vault's EngineError (see load_settings).
  HyperliquidExchange(std::string_view private_key, bool testnet, const std::optional<std::string>& api_url,
                      const std::optional<std::string>& vault, std::shared_ptr<net::Runtime> runtime);
  ~HyperliquidExchange() override;

  Api& api() { return *api_; }
  const OrderMarketMap& order_market() const { return order_market_; }
  void resume_fill_history(double mark) override;
  void start_fill_history(double mark) override;
  // Orders go out with the engine's provisional id as their cloid ("0x" + its 32 hex
  // digits): one whose answer never came is sought by it (orderStatus) and canceled by it
  // (cancelByCloid: one request, which cancels it only while it rests).
  UnansweredReach unanswered_reach() const override { return UnansweredReach::ClientId; }
  bool looks_up_unanswered() const override { return true; }
  // The account's order of the cloid (read_order_status): none (unknownOid, or refused
  // when it was sent), or its oid, open or ended with what it filled. One found open is
  // this connector's from then on: its cancel knows its coin, the tracker its rest.
  UnansweredLookup lookup_unanswered(const Order& order) override;
  // What orderStatus says the order of that oid filled (its "origSz" less its "sz").
  std::optional<double> lookup_filled(const Order& order) override;
  // Perpetuals (a coin name: "ETH") can be short; spot pairs ("PURR/USDC", "@107") cannot.
  bool shorts_allowed(const std::string& market_id) const override {
    return !market_id.empty() && market_id[0] != '@' && market_id.find('/') == std::string::npos;
  }
  UnansweredCancel cancel_unanswered(const Order& order) override;
  // What the account holds of a coin moves by 10^-decimals: a perpetual's szDecimals, a
  // spot token's weiDecimals (AssetDirectory::size_step); nothing for a coin the loaded
  // directory does not hold.
  std::optional<double> size_increment(const std::string& market_id) const override {
    return api_->directory().size_step(market_id);
  }
  // The markets of the orders an engine's store holds open from an earlier run, so that
  // cancel() by such an order's id reaches it (a cancel names the order's asset); an id no
  // record names is sought in the venue's open-order listing. Not tracked as this
  // engine's: its cancel-all reaches them as it reaches every order the venue lists open.
  void recall_orders(const std::vector<Order>& orders) override;
  // cancel_all cancels every order the venue lists open (frontendOpenOrders, spot and
  // perpetual) and every order known, each by its id, the known ones at once, beside the
  // listing (cancel_known_and_listed). A market's cancel reads no listing: it cancels the
  // orders known in the market.
  bool cancels_by_listing() const override { return true; }
  std::optional<OpenOrderListing> list_open_orders(const std::optional<std::string>& market) override;

  // hyperliquid::as_sent: a size and a limit price as their wire text reads back.
  OrderRequest as_sent(const OrderRequest& request) override;

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  live::CancelAllResult cancel_all_async() override;
  std::vector<Fill> poll_fills_async() override;
  // The perpetuals stamped by the venue's "time" (Api::fetch_position_listing); a listing
  // without it is read unstamped, logged once (warn_unstamped_listing).
  PositionListing fetch_position_listing_async() override;
  void after_fills(const std::vector<Fill>& fills, const std::vector<std::string>& closed) override;
  void after_submit(const OrderRequest& request, const std::string& order_id) override;

 private:
  HyperliquidExchange(Settings settings, std::shared_ptr<net::Runtime> runtime);

  std::unique_ptr<Api> api_;
  OrderMarketMap order_market_;
  live::Guarded<live::RecentMap<std::string>> recalled_markets_{std::size_t(10000)};
  // The orders answered `filled` short of their size, with what the answer says they
  // filled: nothing of them rests (the venue canceled the rest of an IOC or market
  // order). From their submission to its after_submit, which hands their end on.
  live::Guarded<std::unordered_map<std::string, double>> rest_ended_;
};

}  // namespace vt::hyperliquid
