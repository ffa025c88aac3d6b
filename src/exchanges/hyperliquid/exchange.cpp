#include "exchanges/hyperliquid/exchange.h"

#include <unordered_set>

#include "exchanges/hyperliquid/orders.h"
#include "trading/engine_error.h"
#include "util/log.h"
#include "util/siphash.h"

namespace vt::hyperliquid {

HyperliquidExchange::HyperliquidExchange(std::string_view private_key, bool testnet,
                                         const std::optional<std::string>& api_url,
                                         const std::optional<std::string>& vault,
                                         std::shared_ptr<net::Runtime> runtime)
    : HyperliquidExchange(load_settings(private_key, testnet, api_url, vault), std::move(runtime)) {}

HyperliquidExchange::HyperliquidExchange(Settings settings, std::shared_ptr<net::Runtime> runtime)
    : LiveConnector(live::kHyperliquidVenue, settings.base_url, std::move(runtime)),
      api_(std::make_unique<Api>(settings.base_url, client(), std::move(settings.key), settings.mainnet,
                                 settings.vault)) {}

// The signing key is wiped by the Api's SigningKey as it goes.
HyperliquidExchange::~HyperliquidExchange() = default;

OrderRequest HyperliquidExchange::as_sent(const OrderRequest& request) { return hyperliquid::as_sent(request); }

std::string HyperliquidExchange::submit_order_async(const OrderRequest& request) {
  std::optional<Api::Placed> answer;
  try {
    answer.emplace(api_->submit_order(request, order_market_));
  } catch (EngineError& e) {
    // The venue may refuse a reduce-only order larger than the position it lowers, rather
    // than cap it: the engine then sizes it from the venue's position.
    if (request.reduce_only && !e.outcome_unknown && refuses_reduce_only(e.payload())) e.reduce_only_refused = true;
    throw;
  }
  Api::Placed& placed = *answer;
  // The venue order id, linked with the client order id the request mapped.
  order_market_.insert(placed.order_id, request.market_id, placed.client_id);
  if (placed.price) state_placed_price(placed.order_id, *placed.price);
  // An answer that says what the order filled says it filled at once: nothing of it rests
  // (the rest of an IOC order is canceled; a resting order's answer says "resting").
  if (placed.filled) state_placed_fill(placed.order_id, *placed.filled, true);
  // Filled at once short of its size: the venue canceled the rest, nothing of it rests.
  if (placed.filled && *placed.filled < placed.size - size_tolerance(placed.size)) {
    auto g = rest_ended_.lock();  // a poisoned record is used all the same
    g->insert_or_assign(placed.order_id, *placed.filled);
  }
  return placed.order_id;
}

void HyperliquidExchange::after_submit(const OrderRequest&, const std::string& order_id) {
  std::optional<double> filled;
  {
    auto g = rest_ended_.lock();
    auto it = g->find(order_id);
    if (it == g->end()) return;
    filled = it->second;
    g->erase(it);
  }
  // Tracked by now: it leaves the tracker and needs no cancel; the next fill poll hands
  // its end to the engine with what the answer said it filled.
  order_market_.erase(order_id);
  VT_INFO(kLogTarget, "hyperliquid: order ended at the venue: the rest of an order filled in part at once",
          log::kv("order_id", order_id), log::kv("filled", *filled));
  order_ended(order_id, "canceled at the venue", filled);
}

void HyperliquidExchange::cancel_order_async(const std::string& order_id, const std::string& market_hint) {
  std::string market = market_hint;
  if (market.empty()) {
    auto known = order_market_.market_of(order_id);
    if (!known) {
      auto g = recalled_markets_.lock();  // a poisoned record is read all the same
      known = g->get(order_id);
    }
    if (!known) {
      // An order no record of this connector names (placed by another process, or by a
      // run whose journal lost its row): the venue's open-order listing names its market.
      classify_order_id(order_id);  // an id that is no order id goes no further
      known = api_->listed_market_of(order_id);
      if (!known) {
        EngineError gone = EngineError::exchange("hyperliquid: order " + order_id +
                                                 " is not open at the venue: its open-order listing does not name it");
        gone.not_open = true;
        throw gone;
      }
    }
    market = std::move(*known);
  }
  try {
    api_->cancel_order(order_id, market);
  } catch (const EngineError& e) {
    // No open order of the id at the venue: nothing of it is left to cancel there.
    if (e.not_open) order_market_.erase(order_id);
    throw;
  }
  order_market_.erase(order_id);
}

void HyperliquidExchange::recall_orders(const std::vector<Order>& orders) {
  auto g = recalled_markets_.lock();
  for (const Order& o : orders) g->put(o.id, o.market_id);
}

UnansweredCancel HyperliquidExchange::cancel_unanswered(const Order& order) {
  check_thread();
  const std::optional<std::string> cloid = cloid_of_uuid(order.id);
  if (!cloid) throw EngineError::order("hyperliquid: " + order.id + " is no client order id the engine sent");
  return api_->cancel_by_cloid(*cloid, order.market_id) ? UnansweredCancel::Canceled : UnansweredCancel::NotOpen;
}

std::optional<double> HyperliquidExchange::lookup_filled(const Order& order) {
  check_thread();
  const CancelTarget target = classify_order_id(order.id);
  const Oid* oid = std::get_if<Oid>(&target);
  if (!oid) return std::nullopt;  // a client order id names no placed order here
  const CloidStatus found = api_->order_status_of_oid(oid->value);
  if (!found.order_id) return std::nullopt;
  return found.filled;
}

UnansweredLookup HyperliquidExchange::lookup_unanswered(const Order& order) {
  check_thread();
  const std::optional<std::string> cloid = cloid_of_uuid(order.id);
  if (!cloid) {
    EngineError e = EngineError::order("hyperliquid: " + order.id + " is no client order id the engine sent");
    e.unseekable = true;
    throw e;
  }
  CloidStatus found = api_->order_status(*cloid);
  if (!found.order_id) {
    VT_INFO(kLogTarget, "hyperliquid: no order of the client id at the venue", log::kv("cloid", *cloid),
            log::kv("coin", order.market_id));
    return UnansweredLookup{};
  }
  if (found.open) {
    order_market_.insert(*cloid, found.coin);
    order_market_.insert(*found.order_id, found.coin, *cloid);
    api_->note_spot_market(found.coin);
    track_found(found.coin, *found.order_id, found.remaining);
  }
  VT_INFO(kLogTarget, found.open ? "hyperliquid: order of the client id found open at the venue"
                                 : "hyperliquid: order of the client id found ended at the venue",
          log::kv("cloid", *cloid), log::kv("order_id", *found.order_id), log::kv("coin", found.coin),
          log::kv("filled", found.filled), log::kv("reason", found.reason));
  return found;  // what it says of the order, without its coin
}

std::optional<OpenOrderListing> HyperliquidExchange::list_open_orders(const std::optional<std::string>& market) {
  if (market) return std::nullopt;
  OpenOrderListing out;
  OpenOrders open = api_->open_orders();
  out.complete = open.whole;
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> seen;
  for (OpenOrder& o : open.orders)
    if (seen.insert(o.order_id).second) out.orders.push_back(OrderRef{std::move(o.order_id), std::move(o.coin)});
  return out;
}

live::CancelAllResult HyperliquidExchange::cancel_all_async() { return cancel_all_by_listing(); }

void HyperliquidExchange::resume_fill_history(double mark) { api_->resume_fill_history(mark); }
void HyperliquidExchange::start_fill_history(double mark) { api_->start_fill_history(mark); }

std::vector<Fill> HyperliquidExchange::poll_fills_async() {
  return api_->poll_fills([this](const std::string& id) { return first_time_fill(id); });
}

PositionListing HyperliquidExchange::fetch_position_listing_async() {
  std::string missing;
  PositionListing listing = api_->fetch_position_listing(missing);
  if (!missing.empty()) warn_unstamped_listing(missing);
  return listing;
}

void HyperliquidExchange::after_fills(const std::vector<Fill>&, const std::vector<std::string>& closed) {
  // A filled order needs no cancel any more.
  for (const auto& id : closed) order_market_.erase(id);
}

}  // namespace vt::hyperliquid
