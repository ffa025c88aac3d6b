#pragma once
// The Kalshi trade API's requests, signed, and the reading of the order answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/kalshi/auth.h"
#include "exchanges/live/placement.h"
#include "net/http.h"

namespace vt::kalshi {

// The venue's public trade API.
inline constexpr std::string_view kDefaultApiUrl = "https://api.elections.kalshi.com/trade-api/v2";

// The subaccount the connector trades, reads and cancels: the account's primary one. Every
// request names it ("subaccount": 0 in an order, subaccount=0 in a query): the venue's
// fill and order listings cover every subaccount of the account when they name none, and
// an order, a position listing or a cancel that names none is the primary one's.
inline constexpr int kSubaccount = 0;

// A market's ticker as the venue writes it (its ASCII letters upper case), whatever case
// it was given in: one market, one ticker in every request.
std::string ticker_text(std::string_view market_id);

// Each request is signed over the path of its URL as sent, the base URL's path
// included and the query left out: "/trade-api/v2/portfolio/orders" on the default
// base, "/gw/trade-api/v2/portfolio/orders" on "https://host/gw/trade-api/v2".

// POST {api_url}/portfolio/events/orders with the body (build_order).
net::HttpRequest order_request(const std::string& api_url, const std::string& body, const Credentials& credentials);
// DELETE {api_url}/portfolio/events/orders/{id}?subaccount=0&market_ticker={market},
// form-encoded: the venue routes the cancel to the exchange shard that holds the market.
// Without a market (empty) market_ticker is left out and the venue asks its default shard
// only. The id must have passed live::check_path_id.
net::HttpRequest cancel_request(const std::string& api_url, const std::string& order_id, const std::string& market,
                                 const Credentials& credentials);
// The most fills one page of the fill listing holds (the venue's largest page, as its client
// documents it; without a limit the venue answers 100).
inline constexpr int kFillPageSize = 1000;
// GET {api_url}/portfolio/fills?[min_ts=...&]limit=1000[&cursor=...]&subaccount=0,
// form-encoded.
net::HttpRequest fills_request(const std::string& api_url, std::optional<int64_t> min_ts,
                                const std::optional<std::string>& cursor, const Credentials& credentials);
// GET {api_url}/portfolio/settlements?[min_ts=...&]limit=1000[&cursor=...]&subaccount=0,
// form-encoded: the account's settlements (the markets that settled while it held
// contracts, newest first), those settled after the Unix time `min_ts` when given, a page
// from `cursor` on. A page holds at most kFillPageSize, as the fill listing's.
net::HttpRequest settlements_request(const std::string& api_url, std::optional<int64_t> min_ts,
                                     const std::optional<std::string>& cursor, const Credentials& credentials);
// The most orders one page of the order listing (current or archived) holds (the venue's
// largest page, as its client documents it), and the most pages one listing is read over:
// 100,000 orders.
inline constexpr int kOrderPageSize = 1000;
inline constexpr int kOrderPages = 100;
// GET {api_url}/portfolio/orders?[ticker=...&][min_ts=...&][status=...&]limit=1000[&cursor=...]
// &subaccount=0, form-encoded: the account's orders (in one market when `ticker` is given;
// placed after the Unix time `min_ts` when given; of one status, such as "resting", when
// `status` is given), a page from `cursor` on.
net::HttpRequest orders_request(const std::string& api_url, const std::optional<std::string>& ticker,
                                const std::optional<std::string>& status, const std::optional<std::string>& cursor,
                                const Credentials& credentials, std::optional<int64_t> min_ts = std::nullopt);
// GET {api_url}/historical/orders?ticker=...&[min_ts=...&]limit=1000[&cursor=...]&subaccount=0,
// form-encoded: the market's orders the venue has archived (those that ended before its
// historical cutoff, which its current listing no longer holds), a page from `cursor` on,
// in the current listing's shape.
net::HttpRequest historical_orders_request(const std::string& api_url, const std::string& ticker,
                                           const std::optional<std::string>& cursor, const Credentials& credentials,
                                           std::optional<int64_t> min_ts);

// The most positions one page of the position listing holds (the venue's largest page),
// and the most pages a listing is read over: an account listed over more is refused
// (sync_positions raises), as is one whose listing cannot be read to its end.
inline constexpr int kPositionPageSize = 1000;
inline constexpr int kPositionPages = 100;
// GET {api_url}/portfolio/positions?count_filter=position&limit=1000[&cursor=...]&subaccount=0,
// form-encoded: the markets where the account holds contracts, a page from `cursor` on.
net::HttpRequest positions_request(const std::string& api_url, const std::optional<std::string>& cursor,
                                    const Credentials& credentials);

// What a 2xx order answer says: placed under its "order_id" (a non-empty string; the
// answer carries the order's counts, not the order); any other answer (no JSON, no such
// id) does not say whether the venue placed the order. The venue writes no refusal
// inside a 2xx.
live::PlacementReading read_placement(const net::HttpResponse& response);

// The counts a 2xx order answer gives ("fill_count", "remaining_count": fixed-point
// texts): what executed as the venue took the order, and what of it rests; each nothing
// when the answer does not give it readably.
struct PlacedCounts {
  std::optional<double> filled;
  std::optional<double> remaining;
};
PlacedCounts placed_counts(std::string_view body);

// What a 2xx cancel answer says of the order `order_id`. The venue answers
// {"order_id", "client_order_id", "reduced_by", ...}: Canceled when it names the order and
// reduced it by a count above 0; NotOpen when it reduced it by nothing (nothing of it
// rested: filled or ended already); Unconfirmed when the answer names no such order or
// no count it was reduced by (no JSON, another order's id, no "reduced_by"): the order
// stays as it was.
// `reduced`: the count the answer says the cancel took off the order (Canceled only).
struct CancelAnswer {
  enum class Kind { Canceled, NotOpen, Unconfirmed };
  Kind kind = Kind::Unconfirmed;
  double reduced = 0.0;
};
CancelAnswer read_cancel_answer(std::string_view body, const std::string& order_id);

// Whether a client order id the venue echoes is `ours`: the same text, or the same UUID
// written in another letter case or within braces ("{...}").
bool same_client_id(std::string_view echoed, std::string_view ours);

// One page of the order listing (GetOrdersResponse, the current listing's and the
// archived one's): its orders of the primary subaccount with a non-empty "order_id", and
// the next page's cursor. An entry whose order id is longer than live::kFillTextBytes (no
// venue's id) is counted as `unreadable` and left out; so is one whose subaccount cannot
// be read (subaccount_of), counted as `unplaced`; one of another subaccount is left out
// (the connector neither finds nor cancels it). Throws EngineError::Exchange "kalshi: order
// listing unreadable: {}" for a body that is not a JSON object with an "orders" list.
struct ListedOrder {
  std::string order_id;
  std::string client_order_id;  // "" when the venue lists none
  std::string ticker;           // its market ("ticker"), "" when the venue lists none
  // "resting", "executed", "canceled" as listed; nothing when not listed, "" when listed
  // as no text.
  std::optional<std::string> status;
  std::optional<double> filled;       // "fill_count_fp" (else "fill_count"), when readable
};
struct OrderPage {
  std::vector<ListedOrder> orders;
  std::optional<std::string> cursor;
  std::size_t unreadable = 0;
  std::size_t unplaced = 0;  // entries whose subaccount_number names no subaccount
};
OrderPage read_order_page(std::string_view body);

// read_order_page keeping the resting orders: those whose "status", when given, is
// "resting" (in any letter case).
OrderPage read_resting_page(std::string_view body);

// One page of the order listing searched for the first order `match` takes (such as the
// one whose client id is ours: same_client_id), whatever its status: that order when
// listed, and the next page's cursor. Throws as read_order_page.
struct OrderSearchPage {
  std::optional<ListedOrder> order;
  std::optional<std::string> cursor;
  std::size_t unreadable = 0;
  std::size_t unplaced = 0;
};
OrderSearchPage find_order(std::string_view body, const std::function<bool(const ListedOrder&)>& match);

}  // namespace vt::kalshi
