#include "exchanges/polymarket/exchange.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "exchanges/live/found_order.h"
#include "exchanges/polymarket/amounts.h"
#include "exchanges/polymarket/parse.h"
#include "exchanges/polymarket/requests.h"
#include "net/venue_json.h"
#include "util/float_int.h"
#include "util/hex.h"
#include "util/log.h"

namespace vt {

namespace {
// Whether a market id is a token id itself: decimal digits only.
bool token_id_text(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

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

OrderRequest PolymarketExchange::as_sent(const OrderRequest& request) {
  check_thread();
  return polymarket_as_sent(request, api_->order_tick(request));
}

std::string PolymarketExchange::submit_order_async(const OrderRequest& request) {
  const PolymarketOrderTerms terms = api_->check_order(request);  // refusals before the order goes out
  // Known before the order goes out: a cancel of its market names its token even when
  // the order's answer never comes.
  markets_.record_token(request.market_id, polymarket_token_text(request));
  int version = api_->order_version();
  for (bool resigned = false;; resigned = true) {
    const PolymarketApi::PreparedOrder order = api_->prepare_order(request, terms, version);
    // Kept before the order goes out, and journalled: should its answer never come, its
    // hash finds it, in this run or a later one.
    if (request.client_id) {
      {
        auto g = sent_.lock();  // a poisoned record is written all the same
        g->put(*request.client_id, SentOrder{order.hash, std::string(polymarket_token_text(request)), request.side});
      }
      signed_key(*request.client_id, order.hash);
    }
    // The venue's refusal of every new order while its trading is halted comes as a 503:
    // its last word on the order, not a gateway's failure to retry.
    live::OrderAnswer answer = send_order(
        request.market_id, [&](int /*attempt*/) { return api_->order_request(order); }, nullptr, {},
        [](const net::HttpResponse& res) { return polymarket_trading_halted(res.status, res.body); });
    // A venue that moved to another order version answers the order with a version
    // mismatch and accepts nothing; signed in the version it now names, the order goes out
    // once more. Any other refusal, and a second one, ends the submission; an answer that
    // accepted the order (an order id, or "success" true) never sends it again, whatever
    // else it holds; nor does an order an earlier attempt may have placed (a 5xx answered
    // it): a newly signed order would be a second one.
    if (!answer.maybe_placed && polymarket_version_refusal(answer.response.status, answer.response.body)) {
      const int now = api_->refresh_order_version();
      if (!resigned && now != version) {
        VT_INFO(kPolymarketTarget, "polymarket: venue changed its order version, signing the order again",
                log::kv("market", request.market_id), log::kv("from", version), log::kv("to", now));
        version = now;
        continue;
      }
    }
    // The same signed order posted again after a 429 or a gateway's 502/503/504: the
    // venue's "order already exists" may be of the first post, which it placed.
    const bool reposted = answer.attempts > 1;
    auto exists = [&](const net::HttpResponse& res) {
      return reposted && polymarket_order_exists_answer(res.status, res.body);
    };
    live::PlacementRules rules;
    rules.read_success = [&](const net::HttpResponse& res) {
      if (exists(res)) return live::PlacementReading::unknown();
      return api_->read_order_answer(res, static_cast<unsigned>(answer.attempts - 1));
    };
    rules.read_status = [&](const net::HttpResponse& res) -> std::optional<live::PlacementReading> {
      if (exists(res)) return live::PlacementReading::unknown();
      if (polymarket_trading_halted(res.status, res.body))
        return live::PlacementReading::refused(fmt::format(fmt::runtime(venue().rejection_error),
                                                           net::status_text(res.status), net::body_excerpt(res.body)));
      return std::nullopt;
    };
    std::string id = settle_placement(answer, rules);
    const std::string_view type = polymarket_order_type(request.order_type, request.time_in_force);
    // What the answer says the order matched as it was placed, ahead of the trades that list
    // it, and whether any of it rests.
    const PolymarketPlaced said = polymarket_read_placed(answer.response.body, request.order_side, request.size,
                                                         type == "GTC" || type == "GTD");
    if (said.filled) state_placed_fill(id, *said.filled, said.ended);
    else if (said.ended) state_placed_end(id);
    return id;
  }
}

void PolymarketExchange::cancel_order_async(const std::string& order_id, const std::string& /*market_hint*/) {
  api_->cancel_order(order_id);
}

PolymarketExchange::Settled PolymarketExchange::settle(const std::vector<std::string>& ids,
                                                       const std::vector<std::optional<PolymarketCancelAll>>& answers,
                                                       const char* what) {
  Settled out;
  std::unordered_set<std::string> named;
  bool names_all = !answers.empty();
  bool refused = false;
  for (const std::optional<PolymarketCancelAll>& a : answers) {
    if (!a || !a->readable || !a->canceled) {
      names_all = false;
      if (!a || !a->readable) continue;
    }
    const std::unordered_set<std::string> gone(a->not_open.begin(), a->not_open.end());
    if (a->canceled) {
      out.count += a->count;
      for (const std::string& id : *a->canceled)
        if (named.insert(id).second) out.canceled.push_back(id);
    }
    for (const std::string& id : a->not_canceled) {
      if (!named.insert(id).second) continue;
      if (gone.count(id)) {
        out.not_open.push_back(id);
      } else {
        out.left_open.push_back(id);
        refused = true;
      }
    }
  }
  out.whole = names_all && !refused;
  std::vector<std::string> rest;
  for (const std::string& id : ids)
    if (!named.count(id)) rest.push_back(id);
  if (rest.empty()) return out;
  if (!names_all)
    VT_WARN(kPolymarketTarget, fmt::format("polymarket: {} answer names no order, canceling the orders one by one", what),
            log::kv("count", static_cast<uint64_t>(rest.size())));
  // Each order the venue's answer did not name is asked of on its own: its own answer says
  // whether it was canceled, is no longer open, or stays.
  const std::vector<live::CancelFailure> failures =
      live::cancel_each_concurrently(rest.size(), [&](std::size_t i) { cancel_order_async(rest[i], ""); });
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (!failures[i].error) {
      ++out.count;
      out.canceled.push_back(rest[i]);
    } else if (failures[i].not_open) {
      out.not_open.push_back(rest[i]);
    } else {
      VT_DEBUG(kPolymarketTarget, fmt::format("polymarket: {}: order cancel failed", what), log::kv("order_id", rest[i]),
               log::kv("error", *failures[i].error));
      out.left_open.push_back(rest[i]);
    }
  }
  return out;
}

void PolymarketExchange::forget_orders(const std::vector<std::string>& ids) {
  // Their side records stay: a fill made before the cancel may be listed after it.
  markets_.forget(ids);
}

live::CancelAllResult PolymarketExchange::cancel_all_async() {
  std::vector<std::string> ids = all_tracked_ids();
  for (std::string& id : markets_.all_recalled()) ids.push_back(std::move(id));
  // A cancel-all the venue did not answer (or refused) throws: it canceled nothing.
  Settled s = settle(ids, {api_->cancel_all()}, "cancel-all");
  live::CancelAllResult out;
  out.count = s.count;
  out.whole = s.whole;
  out.not_canceled = std::move(s.left_open);
  out.not_open = std::move(s.not_open);
  forget_orders(s.canceled);
  forget_orders(out.not_open);
  out.canceled_only = std::move(s.canceled);
  return out;
}

uint64_t PolymarketExchange::cancel_for_market(const std::string& market_id) {
  return cancel_for_market_report(market_id).count;
}

CancelAllReport PolymarketExchange::cancel_for_market_report(const std::string& market_id) {
  check_thread();
  std::vector<std::string> ids = tracked_ids(market_id);
  for (std::string& id : markets_.recalled(market_id)) ids.push_back(std::move(id));
  // What names the market to the venue: its condition id, or the tokens the connector's
  // orders in it went out on (the market id itself when it is a token id and no order
  // named another).
  using Key = PolymarketApi::MarketKey;
  std::vector<std::pair<Key, std::string>> asked;
  if (market_id.rfind("0x", 0) == 0) {
    asked.emplace_back(Key::Condition, market_id);
  } else {
    for (std::string& token : markets_.tokens(market_id)) asked.emplace_back(Key::Token, std::move(token));
    if (asked.empty() && token_id_text(market_id)) asked.emplace_back(Key::Token, market_id);
  }
  std::vector<std::optional<PolymarketCancelAll>> answers;
  for (const auto& [key, value] : asked) {
    std::optional<PolymarketCancelAll>& a = answers.emplace_back();
    if (auto error = live::failure_of([&] { a = api_->cancel_market(key, value); }))
      VT_WARN(kPolymarketTarget, "polymarket: market cancel failed, canceling the market's orders one by one",
              log::kv("market", market_id), log::kv("error", *error));
  }
  if (asked.empty())
    VT_DEBUG(kPolymarketTarget, "polymarket: no token known for the market, canceling its orders one by one",
             log::kv("market", market_id));
  Settled s = settle(ids, answers, "market cancel");
  for (const std::string& id : s.canceled) order_closed(id);
  for (const std::string& id : s.not_open) order_closed(id);
  forget_orders(s.canceled);
  forget_orders(s.not_open);
  VT_INFO(kPolymarketTarget, "polymarket: canceled orders for market", log::kv("market_id", market_id),
          log::kv("canceled", s.count), log::kv("not_open", static_cast<uint64_t>(s.not_open.size())),
          log::kv("left_open", static_cast<uint64_t>(s.left_open.size())));
  CancelAllReport out;
  out.count = s.count;
  out.whole = s.whole;
  out.left_open = std::move(s.left_open);
  out.canceled = std::move(s.canceled);
  out.not_open = std::move(s.not_open);
  return out;
}

void PolymarketExchange::recall_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) {
    sides_.record(o.id, o.side, o.token_id);
    markets_.recall(o.market_id, o.id);
    if (o.token_id) markets_.record_token(o.market_id, *o.token_id);
  }
}

UnansweredLookup PolymarketExchange::find_signed(const std::string& hash, const std::string& token,
                                                 double created_at, double size) {
  UnansweredLookup found = api_->lookup_order(hash);
  if (found.order_id) return found;
  // The venue lists no order of the hash: an order it matched at once is found among the
  // account's trades in its token instead (from well before the order went out), ended.
  const int64_t after = num::clamp_to_integer<int64_t>(std::floor(std::max(0.0, created_at - live::kLookupSpanSecs)));
  const PolymarketOrderTrades traded = api_->order_trades(hash, token, after);
  if (traded.order_id) {
    found.order_id = traded.order_id;
    found.filled = traded.matched;
    found.reason = traded.matched >= size * (1.0 - 1e-9) ? "filled" : "ended at the venue";
  }
  return found;
}

UnansweredLookup PolymarketExchange::lookup_unanswered(const Order& order) {
  check_thread();
  // An earlier run's order: its hash as journalled, sent on the token and outcome its row names.
  const SentOrder sent = live::signed_order_of(sent_, order, kPolymarketName, "hash", [&](const std::string& key) {
    std::optional<SentOrder> kept;
    if (is_0x_hex(key, 32)) kept = SentOrder{key, order.token_id.value_or(order.market_id), order.side};
    return kept;
  });
  UnansweredLookup found = find_signed(sent.hash, sent.token, order.created_at, order.size);
  if (found.order_id) {
    // One of the connector's own from now on: its fills (some may come after it ended)
    // are attributed to it, and a cancel of its market, or of the account, reaches it.
    sides_.record(*found.order_id, sent.side, sent.token);
    markets_.record_token(order.market_id, sent.token);
    if (found.open) markets_.recall(order.market_id, *found.order_id);
  }
  VT_INFO(kPolymarketTarget, "polymarket: looked up an order whose answer never came", log::kv("order_id", order.id),
          log::kv("hash", sent.hash), log::kv("found", found.order_id.has_value()), log::kv("open", found.open),
          log::kv("filled", found.filled));
  return found;
}

std::optional<double> PolymarketExchange::lookup_filled(const Order& order) {
  check_thread();
  // A placed order's id is its signed order's hash.
  if (!is_0x_hex(order.id, 32)) return std::nullopt;
  const UnansweredLookup found =
      find_signed(order.id, std::string(order.token_id.value_or(order.market_id)), order.created_at, order.size);
  if (!found.order_id) return std::nullopt;
  return found.filled;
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

void PolymarketExchange::after_cancel(const std::string& order_id) { forget_orders({order_id}); }

void PolymarketExchange::after_fills(const std::vector<Fill>& /*fills*/, const std::vector<std::string>& closed) {
  // A partly filled order stays open at the venue and in the tracker; it keeps its
  // side record so that its later fills are attributed to it too.
  sides_.forget_orders(closed);
}

}  // namespace vt
