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
// GET {api_url}/portfolio/positions.
net::HttpRequest positions_request(const std::string& api_url, const Credentials& credentials);

// The order id of a 2xx order answer ("order"."order_id", a non-empty string). Throws
// EngineError::Exchange "kalshi parse error: {}" for a body that is not JSON and
// "kalshi: response missing order_id: {}" (the answer as compact JSON) otherwise.
std::string read_order_id(const net::HttpResponse& response);

// The "status" text of the order a 2xx cancel answer holds ("order"."status"); nothing
// when the answer does not say (not JSON, no such member).
std::optional<std::string> canceled_order_status(std::string_view body);

}  // namespace vt::kalshi
