#include "exchanges/kalshi/kalshi.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/kalshi/orders.h"
#include "exchanges/kalshi/parse.h"
#include "exchanges/kalshi/requests.h"
#include "exchanges/live/cursor_trail.h"
#include "exchanges/live/fill_pages.h"
#include "exchanges/live/found_order.h"
#include "exchanges/live/path_id.h"
#include "exchanges/live/placement.h"
#include "exchanges/live/position_bounds.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/float_int.h"
#include "util/log.h"
#include "util/numtext.h"
#include "util/siphash.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::exchanges::kalshi";

std::optional<net::Secret> secret(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return net::Secret(std::move(*text));
}
}  // namespace

KalshiExchange::KalshiExchange(std::optional<std::string> email, std::optional<std::string> password,
                               std::optional<std::string> exchange_key, std::optional<std::string> api_url,
                               std::shared_ptr<net::Runtime> runtime)
    : LiveConnector(live::kKalshiVenue, live::credential_base_url(api_url, kalshi::kDefaultApiUrl.data(), "api_url"),
                    std::move(runtime)),
      email_(secret(std::move(email))) {
  if (password) {
    net::Secret pem(std::move(*password));
    kalshi::PemLoad load = kalshi::load_rsa_private_key(pem);
    if (load.key) {
      VT_INFO(kTarget, "kalshi: loaded RSA private key for API key auth");
      credentials_.private_key = std::move(load.key);
    } else if (load.attempted) {
      VT_WARN(kTarget, "kalshi: failed to parse private_key as PEM, RSA auth disabled", log::kv("error", load.error));
    }
  }
  credentials_.api_key = secret(std::move(exchange_key));
  // Without both, poll_fills skips the venue and returns 0 on every call without a
  // word: said once here instead.
  if (!credentials_.configured()) {
    std::string missing = credentials_.api_key ? "" : "exchange_key";
    if (!credentials_.private_key) missing += missing.empty() ? "password (RSA key)" : ", password (RSA key)";
    VT_WARN(kTarget,
            "kalshi: credentials incomplete: poll_fills returns 0 without asking the venue, orders, cancels and "
            "sync_positions fail",
            log::kv("missing", missing));
  }
}

// ---------------------------------------------------------------------------
// Orders

OrderRequest KalshiExchange::as_sent(const OrderRequest& request) { return kalshi::as_sent(request); }

std::string KalshiExchange::submit_order_async(const OrderRequest& r) {
  kalshi::OrderBody order = kalshi::build_order(r);
  VT_DEBUG(kTarget, "kalshi: submitting order", log::kv("market", r.market_id), log::kv("action", order.action),
           log::kv("side", order.side), log::kv("book_side", order.book_side),
           log::kv("price_dollars", order.price_text), log::kv("count", order.count));
  const std::string client_id = r.client_id.value_or(std::string());
  live::OrderAnswer answer = send_order(
      r.market_id,
      [&](int) {
        return kalshi::order_request(base_url(), order.json, credentials_);  // signed afresh for every attempt
      },
      nullptr, client_id);
  live::PlacementRules rules;
  rules.read_success = kalshi::read_placement;
  // A conflict over the client id: an order of that id exists already, which may be this
  // very order (an earlier attempt the venue placed): neither placed nor refused.
  rules.read_status = [](const net::HttpResponse& res) -> std::optional<live::PlacementReading> {
    if (res.status == 409) return live::PlacementReading::unknown();
    return std::nullopt;
  };
  std::string id = settle_placement(answer, rules, client_id);
  VT_INFO(kTarget, "kalshi: order accepted", log::kv("order_id", id));
  // Nothing of it rests and it did not fill whole: the venue canceled the rest as it took
  // it (an immediate-or-cancel order, a fill-or-kill one, one its self-trade prevention
  // stopped).
  const kalshi::PlacedCounts counts = kalshi::placed_counts(answer.response.body);
  const bool none_rests = counts.remaining && *counts.remaining == 0.0;
  if (counts.filled) state_placed_fill(id, *counts.filled, none_rests);
  else if (none_rests) state_placed_end(id);
  if (none_rests && counts.filled && *counts.filled < order.contracts) {
    auto g = canceled_on_arrival_.lock();
    if (!g.poisoned()) g->insert_or_assign(id, *counts.filled);
  }
  return id;
}

void KalshiExchange::after_submit(const OrderRequest& request, const std::string& order_id) {
  remember_order(order_id, request.market_id, request.side, request.order_side);
  std::optional<double> filled;  // set when the venue canceled its rest as it took it
  {
    auto g = canceled_on_arrival_.lock();
    if (!g.poisoned())
      if (auto it = g->find(order_id); it != g->end()) {
        filled = it->second;
        g->erase(it);
      }
  }
  // Tracked by now: it leaves the tracker, and the next fill poll hands its end to the
  // engine with what the venue said it filled.
  if (filled) order_ended(order_id, "canceled at the venue", filled);
}

void KalshiExchange::recall_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) remember_order(o.id, o.market_id, o.side, o.order_side);
}

// An order on any side but No trades the yes contract.
void KalshiExchange::remember_order(const std::string& order_id, const std::string& market, Side side,
                                    OrderSide order_side) {
  auto g = placed_.lock();
  if (g.poisoned()) return;
  g->put(order_id, Placed{kalshi::Direction{side == Side::No ? Side::No : Side::Yes, order_side}, market});
}

std::optional<KalshiExchange::Placed> KalshiExchange::placed(const std::string& order_id) {
  auto g = placed_.lock();  // a poisoned record is read all the same
  return g->get(order_id);
}

void KalshiExchange::cancel_order_async(const std::string& order_id, const std::string& market_hint) {
  live::check_path_id("kalshi", "order_id", order_id);
  // The venue routes a cancel by the order's market; one it is not told goes to its
  // default shard only.
  std::string market = market_hint;
  if (market.empty()) {
    if (std::optional<Placed> known = placed(order_id)) {
      market = known->market;
    } else {
      for (const OrderRef& ref : open_order_refs(std::nullopt))
        if (ref.id == order_id) market = ref.market;
    }
  }
  net::HttpResult res = send(kalshi::cancel_request(base_url(), order_id, market, credentials_));
  if (!res.ok()) throw EngineError::exchange("kalshi cancel failed for order " + order_id + ": " + res.error.message);
  const net::HttpResponse& resp = *res.response;
  if (resp.success()) {
    const kalshi::CancelAnswer said = kalshi::read_cancel_answer(resp.body, order_id);
    switch (said.kind) {
      case kalshi::CancelAnswer::Kind::Canceled:
        VT_DEBUG(kTarget, "kalshi: order canceled", log::kv("order_id", order_id), log::kv("reduced_by", said.reduced));
        state_cancel_reduced(order_id, said.reduced);
        return;
      case kalshi::CancelAnswer::Kind::NotOpen: {
        EngineError refusal = EngineError::exchange("kalshi cancel refused for order " + order_id +
                                                    ": the venue reduced it by nothing (nothing of it rests): " +
                                                    net::body_excerpt(resp.body));
        refusal.not_open = true;
        throw refusal;
      }
      case kalshi::CancelAnswer::Kind::Unconfirmed:
        break;
    }
    throw EngineError::exchange("kalshi cancel unconfirmed for order " + order_id +
                                ": the answer names no canceled order: " + net::body_excerpt(resp.body));
  }
  EngineError refusal = EngineError::exchange("kalshi cancel failed (" + net::status_text(resp.status) + "): " +
                                              net::body_excerpt(resp.body));
  refusal.not_open = resp.status == 404;  // no open order of that id
  throw refusal;
}

std::optional<kalshi::ListedOrder> KalshiExchange::find_listed(
    const char* what, const std::function<std::string(const std::optional<std::string>&)>& page_of,
    const std::function<bool(const kalshi::ListedOrder&)>& match) {
  std::optional<std::string> cursor;
  live::CursorTrail trail;
  std::size_t unreadable = 0, unplaced = 0;
  for (int page = 1;; ++page) {
    kalshi::OrderSearchPage found = kalshi::find_order(page_of(cursor), match);
    unreadable += found.unreadable;
    unplaced += found.unplaced;
    if (found.order) return std::move(found.order);
    if (!found.cursor) {
      // An entry it could not read may be this order: the listing says nothing certain.
      unread_entries(what, unreadable, unplaced);
      return std::nullopt;
    }
    if (!trail.follow(*found.cursor))
      throw EngineError::exchange(fmt::format("kalshi: {} names a page it gave already", what));
    if (page >= kalshi::kOrderPages)
      throw EngineError::exchange(fmt::format("kalshi: {} goes on past {} pages", what, kalshi::kOrderPages));
    cursor = std::move(found.cursor);
  }
}

std::optional<kalshi::ListedOrder> KalshiExchange::find_market_order(
    const Order& order, const std::function<bool(const kalshi::ListedOrder&)>& match) {
  // The market's listing holds its resting orders and those ended lately; only those
  // placed from an hour before the engine made the order on are read (the clocks'
  // difference and the submission's retries stay well within it), so a busy market's
  // older orders do not keep the answer from coming. An order that ended before the
  // venue's historical cutoff is listed only in its archive, read after the current
  // listing: an order archived while the current one is read is found there all the same.
  const auto since = static_cast<int64_t>(std::max(0.0, std::floor(order.created_at - live::kLookupSpanSecs)));
  std::optional<kalshi::ListedOrder> found = find_listed(
      "order listing",
      [&](const auto& cursor) {
        return listing_page(
            kalshi::orders_request(base_url(), order.market_id, std::nullopt, cursor, credentials_, since),
            "order listing");
      },
      match);
  if (!found)
    found = find_listed(
        "archived order listing",
        [&](const auto& cursor) {
          return listing_page(kalshi::historical_orders_request(base_url(), order.market_id, cursor, credentials_, since),
                              "archived order listing");
        },
        match);
  return found;
}

UnansweredLookup KalshiExchange::lookup_unanswered(const Order& order) {
  check_thread();
  std::optional<kalshi::ListedOrder> found = find_market_order(
      order, [&](const kalshi::ListedOrder& o) { return kalshi::same_client_id(o.client_order_id, order.id); });
  if (!found) return UnansweredLookup{};
  kalshi::ListedOrder& o = *found;
  // An id no request can name (the engine's look-up of it says so) still comes with the
  // order's state; only an order of a usable id becomes one of this connector's.
  const bool usable = live::usable_order_id(o.order_id);
  UnansweredLookup out;
  out.filled = o.filled.value_or(0.0);
  const std::string status = o.status.value_or("");
  if (ascii_iequals(status, "resting")) {
    out.open = true;
  } else if (ascii_iequals(status, "executed")) {
    out.reason = "filled";
  } else if (ascii_iequals(status, "canceled")) {
    out.reason = "canceled at the venue";
  } else {
    throw EngineError::exchange("kalshi: order listing names the order of client id " + order.id +
                                " in no state it knows: " + net::body_excerpt(status));
  }
  // Its fills keep the order's side and direction, and its cancel goes to its market;
  // resting, it is tracked as one this connector placed.
  if (usable) {
    remember_order(o.order_id, order.market_id, order.side, order.order_side);
    if (out.open) track_found(order.market_id, o.order_id, order.size - out.filled);
  }
  VT_INFO(kTarget, "kalshi: order found by its client id", log::kv("client_order_id", order.id),
          log::kv("order_id", net::body_excerpt(o.order_id)), log::kv("status", status));
  out.order_id = std::move(o.order_id);
  return out;
}

std::optional<double> KalshiExchange::lookup_filled(const Order& order) {
  check_thread();
  std::optional<kalshi::ListedOrder> found =
      find_market_order(order, [&](const kalshi::ListedOrder& o) { return o.order_id == order.id; });
  if (!found) return std::nullopt;
  if (!found->filled)
    throw EngineError::exchange("kalshi: order listing names order " + order.id + " without its fill count");
  return found->filled;
}

void KalshiExchange::unread_entries(const char* what, std::size_t unreadable, std::size_t unplaced) {
  if (unreadable > 0)
    throw EngineError::exchange(
        fmt::format("kalshi: {} names {} orders by ids longer than {} bytes", what, unreadable, live::kFillTextBytes));
  if (unplaced > 0)
    throw EngineError::exchange(fmt::format("kalshi: {} names {} orders of no subaccount it can read", what, unplaced));
}

std::string KalshiExchange::listing_page(net::HttpRequest request, const char* what) {
  net::HttpResult res = send(std::move(request));
  if (!res.ok()) throw EngineError::exchange(fmt::format("kalshi: {} failed: {}", what, res.error.message));
  if (!res.response->success())
    throw EngineError::exchange(fmt::format("kalshi: {} failed ({}): {}", what, net::status_text(res.response->status),
                                            net::body_excerpt(res.response->body)));
  return std::move(res.response->body);
}

OpenOrderListing KalshiExchange::list_resting(const std::optional<std::string>& ticker) {
  OpenOrderListing out;
  std::optional<std::string> cursor;
  live::CursorTrail trail;
  std::size_t unreadable = 0, unplaced = 0;
  std::size_t unnamed = 0;  // rows of a market's listing naming no ticker
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> seen;
  try {
    for (int page = 1;; ++page) {
      kalshi::OrderPage listed = kalshi::read_resting_page(
          listing_page(kalshi::orders_request(base_url(), ticker, "resting", cursor, credentials_), "order listing"));
      for (kalshi::ListedOrder& o : listed.orders) {
        // A market's cancel reaches that market's orders only, whatever the venue lists.
        if (ticker && o.ticker != *ticker) {
          if (o.ticker.empty()) ++unnamed;
          continue;
        }
        if (seen.insert(o.order_id).second) out.orders.push_back(OrderRef{std::move(o.order_id), std::move(o.ticker)});
      }
      unreadable += listed.unreadable;
      unplaced += listed.unplaced;
      if (!listed.cursor) {
        // An entry it could not read may be an order left resting: the listing says not all.
        unread_entries("order listing", unreadable, unplaced);
        if (unnamed > 0)
          throw EngineError::exchange(fmt::format("kalshi: order listing names {} orders without their ticker", unnamed));
        out.complete = true;
        return out;
      }
      if (!trail.follow(*listed.cursor))
        throw EngineError::exchange("kalshi: order listing names a page it gave already");
      if (page >= kalshi::kOrderPages)
        throw EngineError::exchange(fmt::format("kalshi: order listing goes on past {} pages", kalshi::kOrderPages));
      cursor = std::move(listed.cursor);
    }
  } catch (const EngineError& e) {
    VT_WARN(kTarget, "kalshi: resting order listing cut short, canceling what it named and the orders known",
            log::kv("error", e.fmt()), log::kv("listed", static_cast<uint64_t>(out.orders.size())));
  }
  return out;
}

std::optional<OpenOrderListing> KalshiExchange::list_open_orders(const std::optional<std::string>& market) {
  if (!credentials_.configured()) return OpenOrderListing{};
  return list_resting(market ? std::optional<std::string>(kalshi::ticker_text(*market)) : std::nullopt);
}

live::CancelAllResult KalshiExchange::cancel_all_async() { return cancel_all_by_listing(); }

// ---------------------------------------------------------------------------
// Fills and positions

void KalshiExchange::resume_fill_history(double mark) {
  for (live::Guarded<live::FillSweep>* sweep : {&fill_sweep_, &settlement_sweep_}) {
    auto g = sweep->lock();
    *g = live::FillSweep{mark};
  }
}

void KalshiExchange::start_fill_history(double mark) {
  for (live::Guarded<live::FillSweep>* sweep : {&fill_sweep_, &settlement_sweep_}) {
    auto g = sweep->lock();
    *g = live::FillSweep::history_from(mark);
  }
}

namespace {
// A page of /portfolio/fills: its "fills", and the "cursor" of the page after it.
const live::FillPageShape kFillPage{{"fills"}, false, {"cursor"}};
// A page of /portfolio/settlements: its "settlements", and the "cursor".
const live::FillPageShape kSettlementPage{{"settlements"}, false, {"cursor"}};
}  // namespace

KalshiExchange::Swept KalshiExchange::sweep_listing(live::Guarded<live::FillSweep>& guard,
                                                    const SweptListing& listing) {
  live::FillSweep sweep;
  {
    auto g = guard.lock();  // a poisoned mark is used all the same
    sweep = *g;
  }
  // Each sweep reads again the minute before its mark (an entry the venue lists late);
  // the de-duplicators drop what was reported.
  std::optional<int64_t> min_ts;
  if (auto from = sweep.from()) min_ts = std::max<int64_t>(0, num::clamp_to_integer<int64_t>(std::floor(*from)));
  live::FillPoll poll(venue());
  bool complete = false;
  live::CursorTrail trail(sweep.cursor);
  // A bound ends the sweep at a page (its cursor kept) or inside one (read again from
  // its start by the next poll, the de-duplicator dropping what this one took).
  while (poll.next_page()) {
    live::ContentIds content_ids("kalshi_fill_");
    std::optional<live::FillPage<net::AnswerJson>> page;
    try {
      page = read_fills<net::AnswerJson>(listing.request(min_ts, sweep.cursor), listing.shape, poll,
                                         [&](const net::AnswerJson& record) {
                                           live::EntryFill e = listing.entry(record, content_ids);
                                           if (e.fill) sweep.saw(e.fill->timestamp);
                                           poll.add(std::move(e));
                                         });
    } catch (const EngineError& e) {
      if (poll.fills().empty()) throw;
      VT_WARN(kTarget, listing.cut_mid_pagination, log::kv("error", e.fmt()), log::kv("page", poll.pages()));
      break;
    }
    if (!page || !page->complete) break;  // a status other than 2xx, or a bound: the sweep goes on from here
    std::optional<std::string> next = net::nonempty_string(net::member(page->members, "cursor"));
    if (!next) {
      complete = true;
      break;
    }
    if (!trail.follow(*next)) {
      // The listing loops: this poll's walk ends, and the next reads the listing again
      // from its first page, under the same mark.
      VT_WARN(kTarget, listing.names_a_page_again, log::kv("page", poll.pages()));
      sweep.cursor.reset();
      break;
    }
    sweep.cursor = std::move(next);
  }
  if (complete) sweep.finish();
  {
    auto g = guard.lock();
    if (!g.poisoned()) *g = sweep;
  }
  // The venue lists its newest entries first: reversed, they come in the order it made them.
  Swept out{poll.take_fills(), complete};
  std::reverse(out.fills.begin(), out.fills.end());
  return out;
}

std::vector<Fill> KalshiExchange::poll_fills_async() {
  if (!credentials_.configured()) {
    VT_DEBUG(kTarget, "kalshi: skipping fill poll (no auth configured)");
    return {};
  }
  auto first_seen = [this](const std::string& id) { return first_time_fill(id); };
  auto placed_direction = [this](const std::string& order_id) -> std::optional<kalshi::Direction> {
    if (std::optional<Placed> known = placed(order_id)) return known->direction;
    return std::nullopt;
  };
  const SweptListing fills{
      "kalshi: fill poll failed mid-pagination, returning partial",
      "kalshi: fill listing names a page it gave already, the next poll starts from its first page", kFillPage,
      [&](std::optional<int64_t> min_ts, const std::optional<std::string>& cursor) {
        return kalshi::fills_request(base_url(), min_ts, cursor, credentials_);
      },
      [&](const net::AnswerJson& record, live::ContentIds& content_ids) {
        return kalshi::fill_of_record(record, content_ids, first_seen, placed_direction);
      }};
  Swept swept = sweep_listing(fill_sweep_, fills);
  std::vector<Fill> out = std::move(swept.fills);
  if (!out.empty()) VT_INFO(kTarget, "kalshi: polled new fills", log::kv("count", static_cast<uint64_t>(out.size())));
  // A settlement closes what the market's fills left held: its listing is read once the
  // fill listing was read to its end, and its settlements follow the fills.
  if (!swept.complete) return out;
  const SweptListing settlements{
      "kalshi: settlement poll failed mid-pagination, returning partial",
      "kalshi: settlement listing names a page it gave already, the next poll starts from its first page",
      kSettlementPage,
      [&](std::optional<int64_t> min_ts, const std::optional<std::string>& cursor) {
        return kalshi::settlements_request(base_url(), min_ts, cursor, credentials_);
      },
      [&](const net::AnswerJson& record, live::ContentIds&) {
        return kalshi::settlement_of_record(record, first_seen);
      }};
  // A settlement listing that could not be read holds up neither the fills nor a sync (a
  // settlement listed after the listing that shows its market flat is placed before it,
  // as a fill listed late is): it is read again from where it stood at the next poll, and
  // said at warn once until it is read again.
  std::optional<std::string> failure;
  {
    live::PollWatch own;  // its shortfall is not the fill listing's
    try {
      std::vector<Fill> settled = sweep_listing(settlement_sweep_, settlements).fills;
      if (!settled.empty())
        VT_INFO(kTarget, "kalshi: polled new settlements", log::kv("count", static_cast<uint64_t>(settled.size())));
      out.insert(out.end(), std::make_move_iterator(settled.begin()), std::make_move_iterator(settled.end()));
    } catch (const EngineError& e) {
      failure = e.fmt();
    }
    if (!failure && own.shortfall()) failure = own.shortfall();
  }
  if (!failure) {
    settlements_unread_.store(false);
  } else if (!settlements_unread_.exchange(true)) {
    VT_WARN(kTarget, "kalshi: settlement listing not read, realized P&L waits for its settlements (read again at each poll)",
            log::kv("error", *failure));
  } else {
    VT_DEBUG(kTarget, "kalshi: settlement listing still not read", log::kv("error", *failure));
  }
  return out;
}

PositionListing KalshiExchange::fetch_position_listing_async() {
  // The listing is read to its end, page after page by the venue's cursor, or not taken:
  // the engine replaces the account's positions with it (an empty one: the account holds
  // none; without credentials the signing refuses the first request). The venue holds one
  // position per market: a market listed again (on a later page, or twice on one) with the
  // same signed size is one position, as its first row lists it (a page boundary that moved
  // while the pages were read); with another size the listing says two things of one
  // market and is refused whole.
  std::vector<kalshi::PositionRow> rows;
  std::unordered_map<std::string, std::size_t, PeerTextHash, std::equal_to<>> row_of;
  uint64_t repeated = 0;
  std::optional<std::string> cursor;
  live::CursorTrail trail;
  auto signed_size = [](const kalshi::PositionRow& row) {
    if (!row.position) return 0.0;
    return row.position->side == Side::No ? -row.position->size : row.position->size;
  };
  for (int page = 1;; ++page) {
    const net::AnswerJson answer =
        read_positions<net::AnswerJson>(kalshi::positions_request(base_url(), cursor, credentials_), page);
    std::optional<std::vector<kalshi::PositionRow>> listed = kalshi::position_rows(answer, page);
    if (!listed) throw live::position_list_missing("kalshi", net::compact(answer), page);
    for (kalshi::PositionRow& row : *listed) {
      auto [it, first] = row_of.try_emplace(row.ticker, rows.size());
      if (first) {
        rows.push_back(std::move(row));
        continue;
      }
      const double before = signed_size(rows[it->second]), now = signed_size(row);
      if (!(before == now))
        throw EngineError::exchange(fmt::format(
            "kalshi: position fetch failed on page {}: the listing names market {} twice, holding {} and {}", page,
            net::body_excerpt(row.ticker), num::display(before), num::display(now)));
      ++repeated;
    }
    std::optional<std::string> next = net::nonempty_string(net::member(answer, "cursor"));
    if (!next) break;
    if (!trail.follow(*next))
      throw EngineError::exchange(
          fmt::format("kalshi: position fetch failed on page {}: the listing names a page it gave already", page));
    if (page >= kalshi::kPositionPages)
      throw EngineError::exchange(
          fmt::format("kalshi: position fetch failed: the listing goes on past {} pages", kalshi::kPositionPages));
    cursor = std::move(next);
  }
  PositionListing listing;  // no stamp of the whole: each position carries its own
  std::vector<Position>& out = listing.positions;
  const std::string* unstamped = nullptr;
  for (kalshi::PositionRow& row : rows) {
    if (!row.position) continue;
    if (!row.unstamped.empty() && !unstamped) unstamped = &row.unstamped;
    out.push_back(std::move(*row.position));
  }
  // A contract costs 0 to 1 dollar: an entry price outside that is no position's.
  live::refuse_implausible("kalshi", kTarget, out, live::prediction_position_problem);
  if (unstamped) warn_unstamped_listing(*unstamped);
  if (!out.empty())
    VT_INFO(kTarget, "kalshi: fetched positions for reconciliation", log::kv("count", static_cast<uint64_t>(out.size())),
            log::kv("markets_listed_twice", repeated));
  return listing;
}

}  // namespace vt
