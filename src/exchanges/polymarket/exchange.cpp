#include "exchanges/polymarket/exchange.h"

#include <unordered_set>

#include "exchanges/polymarket/parse.h"
#include "exchanges/polymarket/requests.h"
#include "util/log.h"

namespace vt {

PolymarketExchange::PolymarketExchange(std::string api_key, std::string api_secret, std::string passphrase,
                                       const std::optional<std::string>& private_key,
                                       const std::optional<std::string>& clob_url,
                                       std::shared_ptr<net::Runtime> runtime, const std::optional<std::string>& funder,
                                       uint8_t signature_type)
    : PolymarketWalletHolder{PolymarketWallet::create(private_key, funder, signature_type)},
      LiveConnector(live::kPolymarketVenue, live::credential_base_url(clob_url, kPolymarketClobUrl, "clob_url"),
                    std::move(runtime)) {
  api_ = std::make_unique<PolymarketApi>(std::move(api_key), std::move(api_secret), std::move(passphrase),
                                         PolymarketWalletHolder::wallet, base_url(), kPolymarketDataApiUrl, client());
}

PolymarketExchange::~PolymarketExchange() = default;

std::string PolymarketExchange::submit_order_async(const OrderRequest& request) {
  const PolymarketOrderTerms terms = api_->check_order(request);  // refusals before the order goes out
  int version = api_->order_version();
  for (bool resigned = false;; resigned = true) {
    const PolymarketApi::PreparedOrder order = api_->prepare_order(request, terms, version);
    live::OrderAnswer answer =
        send_order(request.market_id, [&](int /*attempt*/) { return api_->order_request(order); });
    // A venue that moved to another order version answers the order with a version
    // mismatch and accepts nothing; signed in the version it now names, the order goes out
    // once more. Any other refusal, and a second one, ends the submission; an answer that
    // accepted the order (an order id, or "success" true) never sends it again, whatever
    // else it holds.
    if (polymarket_version_refusal(answer.response.status, answer.response.body)) {
      const int now = api_->refresh_order_version();
      if (!resigned && now != version) {
        VT_INFO(kPolymarketTarget, "polymarket: venue changed its order version, signing the order again",
                log::kv("market", request.market_id), log::kv("from", version), log::kv("to", now));
        version = now;
        continue;
      }
    }
    if (!answer.response.success()) reject_order(answer.response);
    return api_->read_order_answer(answer.response, static_cast<unsigned>(answer.attempts - 1));
  }
}

void PolymarketExchange::cancel_order_async(const std::string& order_id, const std::string& /*market_hint*/) {
  api_->cancel_order(order_id);
}

live::CancelAllResult PolymarketExchange::cancel_all_async() {
  PolymarketCancelAll r = api_->cancel_all();
  if (!r.readable) {
    // An answer that says nothing of what was canceled: each order this connector placed
    // is canceled on its own, and its own answer says whether it was.
    std::vector<std::string> ids = all_tracked_ids();
    VT_WARN(kPolymarketTarget, "polymarket: cancel-all answer unreadable, canceling the orders placed one by one",
            log::kv("count", static_cast<uint64_t>(ids.size())));
    return cancel_each(ids, "polymarket: cancel-all: order cancel failed");
  }
  live::CancelAllResult out;
  out.count = r.count;
  out.whole = r.canceled.has_value() && r.not_canceled.empty();
  out.not_canceled = std::move(r.not_canceled);
  out.canceled_only = std::move(r.canceled);
  return out;
}

uint64_t PolymarketExchange::cancel_for_market(const std::string& market_id) {
  return cancel_for_market_report(market_id).count;
}

CancelAllReport PolymarketExchange::cancel_for_market_report(const std::string& market_id) {
  check_thread();
  PolymarketCancelAll r;
  if (auto error = live::failure_of([&] { r = api_->cancel_market(market_id); }))
    VT_WARN(kPolymarketTarget, "polymarket: market cancel failed, canceling the market's orders one by one",
            log::kv("market", market_id), log::kv("error", *error));
  if (!r.readable || !r.canceled) {
    if (r.readable)
      VT_WARN(kPolymarketTarget, "polymarket: market cancel answer names no order, canceling the market's orders one by one",
              log::kv("market", market_id));
    return tracked_market_report(market_id, [&] { return cancel_each_for_market(market_id); });
  }
  // What the venue named canceled leaves the tracker; a tracked order it named not
  // canceled stays open there.
  const std::vector<std::string> before = tracked_ids(market_id);
  const std::unordered_set<std::string> refused(r.not_canceled.begin(), r.not_canceled.end());
  CancelAllReport out;
  out.count = r.count;
  out.whole = r.not_canceled.empty();
  for (const std::string& id : before)
    if (refused.count(id)) out.left_open.push_back(id);
  for (const std::string& id : *r.canceled) {
    order_closed(id);
    after_cancel(id);
  }
  out.canceled = std::move(r.canceled);
  return out;
}

std::vector<Fill> PolymarketExchange::poll_fills_async() { return api_->poll_fills(*this); }

std::vector<Position> PolymarketExchange::fetch_positions_async() { return api_->fetch_positions(); }

bool PolymarketExchange::check_order_scoring(const std::string& order_id) {
  check_thread();
  return api_->check_order_scoring(order_id);
}

std::pair<double, double> PolymarketExchange::balance_allowance(const std::optional<std::string>& token_id) {
  check_thread();
  return api_->balance_allowance(token_id);
}

void PolymarketExchange::after_submit(const OrderRequest& request, const std::string& order_id) {
  sides_.record(order_id, request.side, request.token_id);
}

void PolymarketExchange::after_cancel(const std::string& order_id) { sides_.forget_order(order_id); }

void PolymarketExchange::after_cancel_all() { sides_.clear_orders(); }

void PolymarketExchange::after_fills(const std::vector<Fill>& /*fills*/, const std::vector<std::string>& closed) {
  // A partly filled order stays open at the venue and in the tracker; it keeps its
  // side record so that its later fills are attributed to it too.
  sides_.forget_orders(closed);
}

}  // namespace vt
