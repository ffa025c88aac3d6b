#pragma once
// The Kalshi trade API's requests, signed, and the reading of the order answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchanges/kalshi/auth.h"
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
// The most orders one page of the order listing holds (the venue's largest page), and
// the most pages a search by client id reads.
inline constexpr int kOrderPageSize = 1000;
inline constexpr int kOrderPages = 100;
// GET {api_url}/portfolio/orders?ticker=...&status=resting&limit=1000[&cursor=...],
// form-encoded: the account's resting orders in a market, a page from `cursor` on.
net::HttpRequest resting_orders_request(const std::string& api_url, const std::string& ticker,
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

// The order id of a 2xx order answer ("order"."order_id", a non-empty string). Throws
// EngineError::Exchange "kalshi parse error: {}" for a body that is not JSON and
// "kalshi: response missing order_id: {}" (the answer as compact JSON) otherwise.
std::string read_order_id(const net::HttpResponse& response);

// The "status" text of the order a 2xx cancel answer holds ("order"."status"); nothing
// when the answer does not say (not JSON, no such member).
std::optional<std::string> canceled_order_status(std::string_view body);

// One page of the order listing: the venue id of the resting order whose
// "client_order_id" is `client_id` (when listed), and the next page's cursor. Throws
// EngineError::Exchange "kalshi: order listing unreadable: {}" for a body that is not a
// JSON object with an "orders" list.
struct OrderSearchPage {
  std::optional<std::string> order_id;
  std::optional<std::string> cursor;
};
OrderSearchPage find_client_order(std::string_view body, const std::string& client_id);

}  // namespace vt::kalshi
