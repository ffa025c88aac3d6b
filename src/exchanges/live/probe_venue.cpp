/*
 * Speaks a small JSON order protocol over the live connector frame and maps the answers to engine
 * types. Calls other than a placement send one request and turn transport failures and most
 * non-2xx statuses into exchange errors. A placement goes through the frame's attempts and
 * settle_placement instead, which may leave its outcome unknown. With look-ups enabled, such an
 * order can then be sought by its client id, and one found open is handed to the frame for
 * tracking.
 */
#include "exchanges/live/probe_venue.h"

#include <nlohmann/json.hpp>

#include "net/venue_json.h"
#include "trading/engine_error.h"

namespace vt::live {

using json = nlohmann::json;
using net::AnswerJson;

// The match is exact and case-sensitive, and callers must handle null for a name outside this
// list.
const VenueTable* venue_table(const std::string& name) {
  for (const VenueTable* v : {&kPolymarketVenue, &kKalshiVenue, &kLimitlessVenue, &kHyperliquidVenue,
                              &kCoinbaseVenue, &kIbkrVenue, &kAlpacaVenue, &kRobinhoodVenue})
    if (name == v->name) return v;
  return nullptr;
}

ProbeVenue::ProbeVenue(const VenueTable& venue, const std::optional<std::string>& api_url, net::Secret api_key,
                       std::shared_ptr<net::Runtime> runtime, bool looks_up)
    : LiveConnector(venue, credential_base_url(api_url, kDefaultBase, "api_url"), std::move(runtime)),
      api_key_(std::move(api_key)),
      looks_up_(looks_up) {}

net::HttpRequest ProbeVenue::request(const char* method, const std::string& path) const {
  return net::credential_request(method, url(path), {{"X-Api-Key", api_key_.reveal()}, {"Accept", "application/json"}});
}

namespace {
// For answers where a 2xx must hold JSON: an unreadable body throws. The placement reader uses
// net::parse_text instead, because there a bad body has to read as an unknown outcome.
AnswerJson parse(const net::HttpResponse& r, const char* venue) {
  return net::parse_or_throw(r.text(), std::string(venue) + ": invalid JSON: ");
}
}  // namespace

std::string ProbeVenue::submit_order_async(const OrderRequest& req) {
  json body = {{"market", req.market_id},
               {"side", req.order_side == OrderSide::Buy ? "buy" : "sell"},
               {"price", req.price},
               {"size", req.size},
               {"client_id", client_order_id(req)}};
  // Serialised once, outside the attempt callback, so each attempt carries the same bytes and the
  // same client_id; only X-Attempt differs between them.
  std::string text = body.dump();
  OrderAnswer a = send_order(req.market_id, [&](int attempt) {
    net::HttpRequest r = request("POST", "/orders");
    r.headers.push_back({"Content-Type", "application/json"});
    r.headers.push_back({"X-Attempt", std::to_string(attempt)});
    r.body = text;
    return r;
  });
  PlacementRules rules;
  rules.read_success = [&](const net::HttpResponse& answer) {
    std::string error;
    const std::optional<AnswerJson> j = net::parse_text<AnswerJson>(answer.text(), error);
    if (!j) return PlacementReading::unknown();
    // The refusal is looked for before the id, so an answer carrying both reads as refused. With
    // neither, the outcome stays unknown, since a bare 2xx does not name the order.
    if (std::optional<std::string> refusal = net::nonempty_string(net::member(*j, "refused")))
      return PlacementReading::refused(std::string(venue().name) + ": order refused: " + *refusal);
    if (std::optional<std::string> id = net::nonempty_string(net::member(*j, "id"))) return PlacementReading::placed(*id);
    return PlacementReading::unknown();
  };
  return settle_placement(a, rules);
}

UnansweredLookup ProbeVenue::lookup_unanswered(const Order& order) {
  if (!looks_up_) return LiveConnector::lookup_unanswered(order);
  check_thread();
  const std::optional<std::string> segment = net::path_segment(order.id);
  if (!segment) throw EngineError::exchange(std::string(venue().name) + ": invalid client id");
  net::HttpResult r = send(request("GET", "/orders/by-client/" + *segment));
  if (!r.ok()) throw EngineError::exchange(std::string(venue().name) + ": order look-up failed: " + r.error.message);
  UnansweredLookup out;
  // A 404 is an answer, not a failure: the result goes back with no order id. Other failures
  // throw, so that a look-up that could not be made is not mistaken for an order the venue does
  // not have.
  if (r.response->status == 404) return out;
  if (!r.response->success())
    throw EngineError::exchange(std::string(venue().name) + ": order look-up failed (" +
                                net::status_text(r.response->status) + "): " + net::body_excerpt(r.response->body));
  AnswerJson j = parse(*r.response, venue().name);
  std::optional<std::string> id = net::nonempty_string(net::member(j, "id"));
  std::optional<std::string> status = net::string_of(net::member(j, "status"));
  if (!id || !status)
    throw EngineError::exchange(std::string(venue().name) + ": order look-up unreadable: " +
                                net::body_excerpt(r.response->body));
  out.filled = j.is_object() ? j.value("filled", 0.0) : 0.0;
  out.open = *status == "open";
  // Only the unfilled rest is tracked: an order of 10 with 4 filled is tracked for 6. An order
  // that is not open gets a reason instead, "canceled" becoming "canceled at the venue". `id` is
  // read here, so it may be moved into the result only afterwards.
  if (out.open) track_found(order.market_id, *id, order.size - out.filled);
  else out.reason = *status == "filled" ? "filled" : std::string(*status) + " at the venue";
  out.order_id = std::move(id);
  return out;
}

void ProbeVenue::cancel_order_async(const std::string& order_id, const std::string&) {
  const std::optional<std::string> segment = net::path_segment(order_id);
  if (!segment) throw EngineError::exchange(std::string(venue().name) + ": invalid order_id");
  net::HttpResult r = send(request("DELETE", "/orders/" + *segment));
  if (!r.ok())
    throw EngineError::exchange(std::string(venue().name) + " cancel failed for order " + order_id + ": " +
                                r.error.message);
  if (!r.response->success()) {
    EngineError refusal = EngineError::exchange(std::string(venue().name) + " cancel failed (" +
                                                net::status_text(r.response->status) + "): " +
                                                net::body_excerpt(r.response->body));
    // Only a 404 tells the caller that the order is not open; after any other status the order may
    // still be live at the venue.
    refusal.not_open = r.response->status == 404;
    throw refusal;
  }
}

CancelAllResult ProbeVenue::cancel_all_async() {
  net::HttpResult r = send(request("DELETE", "/orders"));
  if (!r.ok()) throw EngineError::exchange(std::string(venue().name) + " cancel all failed: " + r.error.message);
  if (!r.response->success())
    throw EngineError::exchange(std::string(venue().name) + " cancel all failed (" +
                                net::status_text(r.response->status) + "): " + net::body_excerpt(r.response->body));
  AnswerJson j = parse(*r.response, venue().name);
  CancelAllResult out;
  // Only string entries count, so ["a", 7, "b"] adds 2, and a missing list reads as empty. The two
  // lists below follow the same rule but keep the ids.
  for (const auto& id : j.value("canceled", AnswerJson::array())) out.count += id.is_string() ? 1 : 0;
  for (const auto& id : j.value("not_canceled", AnswerJson::array()))
    if (id.is_string()) out.not_canceled.push_back(id.get<std::string>());
  for (const auto& id : j.value("not_open", AnswerJson::array()))
    if (id.is_string()) out.not_open.push_back(id.get<std::string>());
  return out;
}

std::vector<Fill> ProbeVenue::poll_fills_async() {
  net::HttpResult r = send(request("GET", "/fills"));
  if (!r.ok()) throw EngineError::exchange(std::string(venue().name) + ": fills request failed: " + r.error.message);
  if (!r.response->success())
    throw EngineError::exchange(std::string(venue().name) + ": fills request failed (" +
                                net::status_text(r.response->status) + "): " + net::body_excerpt(r.response->body));
  AnswerJson j = parse(*r.response, venue().name);
  std::vector<Fill> out;
  if (!j.is_array()) return out;
  for (const auto& f : j) {
    if (!f.is_object()) continue;
    // An "ended" entry reports the end of an order, not a trade: it goes to the frame and must
    // skip the rest of the loop, or it would be recorded as a fill of size 0.
    if (f.contains("ended") && f["ended"].is_string()) {
      order_ended(f.value("order_id", ""), f["ended"].get<std::string>());
      continue;
    }
    // A venue fill id lets repeated listings of one fill be dropped below, before its "closed"
    // flag is acted on again. An entry without a string id takes a key from next_fill_id.
    std::string key = f.contains("fill_id") && f["fill_id"].is_string() ? f["fill_id"].get<std::string>()
                                                                         : next_fill_id();
    if (!first_time_fill(key)) continue;
    Fill fill;
    fill.fill_id = key;
    fill.order_id = f.value("order_id", "");
    fill.market_id = f.value("market", "");
    fill.price = f.value("price", 0.0);
    fill.size = f.value("size", 0.0);
    fill.exchange = venue().name;
    fill.side = Side::Yes;
    // Anything but "sell", a missing side included, reads as a buy.
    fill.order_side = f.value("side", "buy") == "sell" ? OrderSide::Sell : OrderSide::Buy;
    // The venue names no outcome: the order's, where the engine knows the order.
    fill.direction = FillDirection::Recorded;
    fill.timestamp = f.value("timestamp", 0.0);
    if (f.value("closed", false)) order_closed(fill.order_id);
    out.push_back(std::move(fill));
  }
  return out;
}

std::vector<Position> ProbeVenue::fetch_positions_async() {
  net::HttpResult r = send(request("GET", "/positions"));
  if (!r.ok()) throw EngineError::exchange(std::string(venue().name) + ": positions request failed: " + r.error.message);
  if (!r.response->success()) throw position_fetch_refused(venue().name, *r.response);
  AnswerJson j = parse(*r.response, venue().name);
  // Throws where poll_fills_async returns an empty list: no new fills is harmless news, but an
  // empty position list would state that the account holds nothing.
  if (!j.is_array()) throw position_list_missing(venue().name, r.response->body);
  std::vector<Position> out;
  for (const auto& p : j) {
    Position pos;
    pos.market_id = p.value("market", "");
    pos.size = p.value("size", 0.0);
    pos.avg_entry_price = p.value("avg_price", 0.0);
    pos.exchange = venue().name;
    pos.side = Side::Yes;
    out.push_back(std::move(pos));
  }
  return out;
}

}  // namespace vt::live
