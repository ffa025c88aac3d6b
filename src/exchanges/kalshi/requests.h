#pragma once
// The Kalshi trade API's requests, signed, and the reading of the order answer.
#include <cstdint>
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

// Each request is signed over the path of its URL as sent, the base URL's path
// included and the query left out: "/trade-api/v2/portfolio/orders" on the default
// base, "/gw/trade-api/v2/portfolio/orders" on "https://host/gw/trade-api/v2".

// POST {api_url}/portfolio/orders with the body.
net::HttpRequest order_request(const std::string& api_url, const std::string& body, const Credentials& credentials);
// DELETE {api_url}/portfolio/orders/{id}. The id must have passed live::check_path_id.
net::HttpRequest cancel_request(const std::string& api_url, const std::string& order_id,
                                 const Credentials& credentials);
// GET {api_url}/portfolio/fills[?min_ts=...][&cursor=...], form-encoded.
net::HttpRequest fills_request(const std::string& api_url, std::optional<int64_t> min_ts,
                                const std::optional<std::string>& cursor, const Credentials& credentials);
// The most orders one page of the order listing holds (the venue's largest page, as its
// client documents it), and the most pages one listing is read over: 20,000 resting
// orders.
inline constexpr int kOrderPageSize = 200;
inline constexpr int kOrderPages = 100;
// GET {api_url}/portfolio/orders?[ticker=...&]status=resting&limit=200[&cursor=...],
// form-encoded: the account's resting orders (in one market when `ticker` is given), a
// page from `cursor` on.
net::HttpRequest resting_orders_request(const std::string& api_url, const std::optional<std::string>& ticker,
                                        const std::optional<std::string>& cursor, const Credentials& credentials);

// The most positions one page of the position listing holds (the venue's largest page),
// and the most pages a listing is read over: an account listed over more is refused
// (sync_positions raises), as is one whose listing cannot be read to its end.
inline constexpr int kPositionPageSize = 1000;
inline constexpr int kPositionPages = 100;
// GET {api_url}/portfolio/positions?count_filter=position&limit=1000[&cursor=...],
// form-encoded: the markets where the account holds contracts, a page from `cursor` on.
net::HttpRequest positions_request(const std::string& api_url, const std::optional<std::string>& cursor,
                                    const Credentials& credentials);

// What a 2xx order answer says: placed under "order"."order_id" (a non-empty string);
// any other answer (no JSON, no such id) does not say whether the venue placed the order.
// The venue writes no refusal inside a 2xx.
live::PlacementReading read_placement(const net::HttpResponse& response);

// The "status" text of the order a 2xx order answer holds ("order"."status"): "resting",
// or "canceled" (an immediate-or-cancel or fill-or-kill order whose rest the venue
// canceled at once), or "executed"; nothing when the answer names none.
std::optional<std::string> placed_order_status(std::string_view body);

// What a 2xx cancel answer says of the order `order_id`. The venue answers the order as
// the cancel left it ({"order": {...}, "reduced_by": n}): Canceled when that order says
// "canceled"; NotCanceled (its `status` text) when it names another state; Unconfirmed
// when the answer names no such order (no JSON, no "order" object, no status, another
// order's id): the order stays as it was.
struct CancelAnswer {
  enum class Kind { Canceled, NotCanceled, Unconfirmed };
  Kind kind = Kind::Unconfirmed;
  std::string status;
};
CancelAnswer read_cancel_answer(std::string_view body, const std::string& order_id);

// Whether a client order id the venue echoes is `ours`: the same text, or the same UUID
// written in another letter case or within braces ("{...}").
bool same_client_id(std::string_view echoed, std::string_view ours);

// One page of the order listing: its resting orders (those whose "status", when given,
// is "resting") with a non-empty "order_id", and the next page's cursor. An entry whose
// order id is longer than live::kFillTextBytes (no venue's id) is counted as `unreadable`
// and left out. Throws EngineError::Exchange "kalshi: order listing unreadable: {}" for a
// body that is not a JSON object with an "orders" list.
struct RestingOrder {
  std::string order_id;
  std::string client_order_id;  // "" when the venue lists none
  std::string ticker;           // its market ("ticker"), "" when the venue lists none
};
struct RestingPage {
  std::vector<RestingOrder> orders;
  std::optional<std::string> cursor;
  std::size_t unreadable = 0;
};
RestingPage read_resting_page(std::string_view body);

// One page of the order listing searched for the resting order whose client id is
// `client_id` (same_client_id): its venue id when listed, and the next page's cursor.
// Throws as read_resting_page.
struct OrderSearchPage {
  std::optional<std::string> order_id;
  std::optional<std::string> cursor;
};
OrderSearchPage find_client_order(std::string_view body, const std::string& client_id);

}  // namespace vt::kalshi
