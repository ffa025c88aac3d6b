#pragma once
// The Limitless REST requests (API-key header, JSON) and the reading of the order answer.
#include <string>
#include <string_view>

#include "exchanges/live/placement.h"
#include "net/http.h"

namespace vt::limitless {

// The venue's public REST API.
inline constexpr std::string_view kDefaultApiUrl = "https://api.limitless.exchange";

// POST {api_url}/orders with the signed order body.
net::HttpRequest order_request(const std::string& api_url, const std::string& api_key, const std::string& body);
// DELETE {api_url}/orders/{id}; the id must have passed check_path_segment.
net::HttpRequest cancel_request(const std::string& api_url, const std::string& api_key, const std::string& order_id);
// DELETE {api_url}/orders/all/{slug}; the slug must have passed check_path_segment.
net::HttpRequest cancel_market_request(const std::string& api_url, const std::string& api_key,
                                        const std::string& slug);
// GET {api_url}/profiles/{address}: the account's profile (its id and fee rate), the
// address in its checksummed form.
net::HttpRequest profile_request(const std::string& api_url, const std::string& api_key, const std::string& address);
// GET {api_url}/markets/{slug}: the market with its venue; the slug percent-encoded,
// and never "." or "..".
net::HttpRequest market_request(const std::string& api_url, const std::string& api_key, const std::string& slug);
// GET {api_url}/markets/{slug}/user-orders: the account's orders in a market, as the
// venue's client asks for them; the slug percent-encoded, and never "." or "..".
net::HttpRequest user_orders_request(const std::string& api_url, const std::string& api_key,
                                     const std::string& slug);
// GET {api_url}/portfolio/trades and GET {api_url}/portfolio/positions.
net::HttpRequest trades_request(const std::string& api_url, const std::string& api_key);
net::HttpRequest positions_request(const std::string& api_url, const std::string& api_key);

// What a 2xx order answer says: placed under the first of "orderId", "orderID", "id"
// present, which must be a non-empty string; when none is present, under the placed
// order's "id" ({"order": {"id": ...}, ...}, a non-empty string). Any other answer (no
// JSON, no usable id) does not say whether the venue placed the order. The venue writes
// no refusal inside a 2xx.
live::PlacementReading read_placement(const net::HttpResponse& response);

// What a 2xx order answer says the order of `size` shares matched as it was placed, as the
// venue's client models it ({"order", "makerMatches", "execution"}): its execution's
// "totalsRaw"."contractsGross" (the contracts matched, a raw integer in millionths), else
// the sum of its "makerMatches"' "matchedSize" (live::stated_shares). Nothing when it says
// neither, or nothing above 0.
std::optional<double> placed_fill(std::string_view body, double size);

// Whether a cancel's answer says the venue holds no open order of that id (filled or
// canceled already, or never placed): a 404 ({"message": "Order not found",
// "statusCode": 404}), or another 4xx whose "message" names an order not found, in any
// letter case.
bool order_not_found(long status, std::string_view body);

}  // namespace vt::limitless
