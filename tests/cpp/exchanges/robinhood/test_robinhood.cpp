#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchanges/robinhood/config.h"
#include "exchanges/robinhood/executions.h"
#include "exchanges/robinhood/orders.h"
#include "exchanges/robinhood/parse.h"
#include "exchanges/venue_test_support.h"
#include "log_capture.h"
#include "trading/engine_error.h"
#include "util/numtext.h"
#include "net/answer_json.h"

using nlohmann::ordered_json;
using vt::OrderRequest;
using vt::OrderSide;
using vt::OrderType;
using vt::TimeInForce;

using vt::test_support::exchange_error;
using vt::test_support::kNoError;
using vt::test_support::market_ids;
using vt::test_support::order_request;

TEST(RobinhoodPairs, TermsOfTheListedPair) {
  // The documented answer: figures as strings of 18 decimals; the element of the symbol asked.
  const char* listing = R"({"next":null,"previous":null,"results":[
    {"asset_code":"ETH","quote_code":"USD","quote_increment":"0.100000000000000000",
     "asset_increment":"0.000100000000000000","max_order_size":"500.000000000000000000",
     "min_order_size":"0.000100000000000000","status":"tradable","symbol":"ETH-USD"},
    {"asset_code":"BTC","quote_code":"USD","quote_increment":"0.010000000000000000",
     "asset_increment":"0.000000010000000000","max_order_size":"20.000000000000000000",
     "min_order_size":"0.000001000000000000","status":"tradable","symbol":"BTC-USD"}]})";
  const auto btc = vt::robinhood::read_pair_terms(ordered_json::parse(listing), "BTC-USD");
  EXPECT_EQ(btc.figures(),
            "BTC-USD: quote_increment 0.01, asset_increment 0.00000001, min_order_size 0.000001, max_order_size 20");
  // Figures given as JSON numbers read as their shortest text; bounds may be absent.
  const auto doge = vt::robinhood::read_pair_terms(
      ordered_json::parse(R"({"results":[{"symbol":"DOGE-USD","quote_increment":0.000001,"asset_increment":1,
                                          "min_order_size":null}]})"),
      "DOGE-USD");
  EXPECT_EQ(doge.figures(), "DOGE-USD: quote_increment 0.000001, asset_increment 1");
  struct C { const char* answer; const char* text; };
  for (C c : {C{R"({"results":[]})", "robinhood: the venue lists no trading pair BTC-USD: not sent"},
              C{R"({"results":{"symbol":"BTC-USD"}})", "robinhood: the venue lists no trading pair BTC-USD: not sent"},
              C{R"({"results":[{"symbol":"BTC-USDC","quote_increment":"0.01","asset_increment":"1"}]})",
                "robinhood: the venue lists no trading pair BTC-USD: not sent"},
              C{R"({"results":[{"symbol":"BTC-USD","asset_increment":"1"}]})",
                "robinhood: trading pair BTC-USD: quote_increment is not a positive decimal: not sent"},
              C{R"({"results":[{"symbol":"BTC-USD","quote_increment":"0.000","asset_increment":"1"}]})",
                "robinhood: trading pair BTC-USD: quote_increment is not a positive decimal: not sent"},
              C{R"({"results":[{"symbol":"BTC-USD","quote_increment":"0.01","asset_increment":"-1"}]})",
                "robinhood: trading pair BTC-USD: asset_increment is not a positive decimal: not sent"},
              C{R"({"results":[{"symbol":"BTC-USD","quote_increment":"0.01","asset_increment":"1e-8"}]})",
                "robinhood: trading pair BTC-USD: asset_increment is not a positive decimal: not sent"},
              C{R"({"results":[{"symbol":"BTC-USD","quote_increment":"0.01","asset_increment":"1",
                   "max_order_size":"lots"}]})",
                "robinhood: trading pair BTC-USD: max_order_size is not a positive decimal: not sent"}})
    EXPECT_EQ(exchange_error([&] { vt::robinhood::read_pair_terms(ordered_json::parse(c.answer), "BTC-USD"); }), c.text)
        << c.answer;
}

TEST(RobinhoodOrder, BodiesInTheVenuesForms) {
  const std::string coid = "0b9f5e8a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
  const vt::robinhood::PairTerms terms{"X", *vt::num::parse_decimal("0.00000001"), *vt::num::parse_decimal("0.0001")};
  auto body = [&](const OrderRequest& r) {
    return vt::robinhood::order_body(r, vt::robinhood::order_amounts(r, terms), coid);
  };
  // The documented body: client_order_id, side, type, symbol, then the type's config.
  EXPECT_EQ(body(order_request("BTC-USD", 2.0, 65000.0, OrderType::Limit, TimeInForce::GTC, OrderSide::Sell)),
            R"({"client_order_id":")" + coid +
                R"(","side":"sell","type":"limit","symbol":"BTC-USD","limit_order_config":{"asset_quantity":"2","limit_price":"65000","time_in_force":"gtc"}})");
  EXPECT_EQ(body(order_request("ETH-USD", 0.0005, 0.1, OrderType::Limit, TimeInForce::Day)),
            R"({"client_order_id":")" + coid +
                R"(","side":"buy","type":"limit","symbol":"ETH-USD","limit_order_config":{"asset_quantity":"0.0005","limit_price":"0.1","time_in_force":"gfd"}})");
  // A market order: its quantity only, whatever its time in force (the venue's market
  // order executes at once and takes none).
  for (TimeInForce tif : {TimeInForce::GTC, TimeInForce::FOK, TimeInForce::FAK})
    EXPECT_EQ(body(order_request("BTC-USD", 0.25, 64000.0, OrderType::Market, tif)),
              R"({"client_order_id":")" + coid +
                  R"(","side":"buy","type":"market","symbol":"BTC-USD","market_order_config":{"asset_quantity":"0.25"}})");
}

TEST(RobinhoodOrder, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct C { OrderRequest r; const char* text; };
  const C cases[] = {
      {order_request("X", 0.0, 1), "invalid size for Robinhood: 0"},
      {order_request("X", nan, 1), "invalid size for Robinhood: NaN"},
      {order_request("X", -inf, 1), "invalid size for Robinhood: -inf"},
      {order_request("X", 1, 0.0, OrderType::Market),
       "robinhood: a market order needs a price above 0, the price you expect it to trade at (it is not sent, and "
       "the notional check counts a market order at price_max), which submit_market_order does not give: submit an "
       "OrderRequest of type Market with the price you expect to trade at, or a limit order (got 0)"},
      {order_request("X", 1, nan, OrderType::Market, TimeInForce::FOK),
       "robinhood: a market order needs a price above 0, the price you expect it to trade at (it is not sent, and "
       "the notional check counts a market order at price_max), which submit_market_order does not give: submit an "
       "OrderRequest of type Market with the price you expect to trade at, or a limit order (got NaN)"},
      {order_request("X", 1, 0.0), "invalid price for Robinhood: 0"},
      {order_request("X", 1, -1.5), "invalid price for Robinhood: -1.5"},
      {order_request("X", 1e-7, 1e-9), kNoError},
      // Time in force the venue has no limit order form for: never sent as another order.
      {order_request("X", 1, 1, OrderType::Limit, TimeInForce::FOK),
       "robinhood: time in force FOK has no Robinhood form for a limit order (GTC and Day only): not sent"},
      {order_request("X", 1, 1, OrderType::Limit, TimeInForce::FAK),
       "robinhood: time in force FAK has no Robinhood form for a limit order (GTC and Day only): not sent"},
      {order_request("X", 1, 1, OrderType::Limit, TimeInForce::GTD),
       "robinhood: time in force GTD has no Robinhood form for a limit order (GTC and Day only): not sent"},
      {order_request("X", 1, 1, OrderType::Limit, TimeInForce::Day), kNoError},
      {order_request("X", 1, 1, OrderType::Market, TimeInForce::FOK), kNoError},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange_error([&] { vt::robinhood::check_order(c.r); }), c.text);
}

TEST(RobinhoodAnswer, OpenOrders) {
  using vt::robinhood::listed_orders;
  const auto listed = listed_orders(ordered_json::parse(
      R"({"results":[{"id":"a","symbol":"BTC-USD"},{"id":5},{"state":"open"},{"id":""},"b"],"next":"x"})"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "a");
  EXPECT_EQ((*listed)[0].market, "BTC-USD");
  EXPECT_EQ((*listed)[1].id, "");
  EXPECT_EQ((*listed)[1].market, "");  // a row naming no symbol
  const auto none = listed_orders(ordered_json::parse(R"({"results":[],"next":null})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // No results array: the answer cannot be read, which is not an empty listing.
  for (const char* unreadable : {R"({"results":{"id":"a"}})", R"([{"id":"a"}])", R"({"results":null})", R"({})"})
    EXPECT_FALSE(listed_orders(ordered_json::parse(unreadable))) << unreadable;
}

namespace {

using vt::net::AnswerJson;

vt::live::FillPoll robinhood_poll() { return vt::live::FillPoll("robinhood", "_vantrel::exchanges::robinhood"); }

// The orders of a listing page, read as the fill poll reads them (one page of `poll`):
// each order's executions handed over one by one as they are read, then the order.
struct ReadOrders {
  std::vector<vt::Fill> fills;
  std::optional<double> newest_update;
  std::vector<std::string> closed;
};
using Placed = std::function<std::optional<vt::robinhood::OrderTerms>(const std::string&)>;
const Placed kNonePlaced = [](const std::string&) { return std::nullopt; };

ReadOrders read_orders(const std::string& page, double from, const std::function<bool(const vt::Fill&)>& first_seen,
                       vt::live::FillPoll& poll, const Placed& placed = kNonePlaced) {
  ReadOrders out;
  EXPECT_TRUE(poll.next_page());
  vt::robinhood::OrderExecutions executions(from);
  const vt::live::FillParts<AnswerJson> parts{[&](const AnswerJson& x) { executions.take(x); },
                                              [&] { executions.clear(); }};
  std::string error;
  const auto read = vt::live::read_fill_page<AnswerJson>(
      page, vt::robinhood::kOrderPage, poll,
      [&](const AnswerJson& o) {
        vt::robinhood::ListedOrder got = vt::robinhood::read_listed_order(o, executions, poll, placed, first_seen);
        executions.clear();
        if (got.updated && (!out.newest_update || *got.updated > *out.newest_update)) out.newest_update = got.updated;
        if (got.closed) out.closed.push_back(*got.closed);
      },
      error, &parts);
  EXPECT_TRUE(read) << error;
  out.fills = poll.take_fills();
  return out;
}

ReadOrders read_orders(const std::string& page, double from, const std::function<bool(const vt::Fill&)>& first_seen,
                       const Placed& placed = kNonePlaced) {
  vt::live::FillPoll poll = robinhood_poll();
  return read_orders(page, from, first_seen, poll, placed);
}

// The fills of one order listed alone, every execution new and none history.
std::vector<vt::Fill> order_fills(const std::string& order, const Placed& placed = kNonePlaced) {
  return read_orders(R"({"results":[)" + order + "]}", 0.0, [](const vt::Fill&) { return true; }, placed).fills;
}

}  // namespace

TEST(RobinhoodFills, OneFillPerExecutionAtItsOwnPriceAndQuantity) {
  const char* order = R"({"id":"o-1","symbol":"BTC-USD","side":"sell","state":"filled","average_price":"65050",
    "filled_asset_quantity":"0.75","executions":[
      {"effective_price":"65000.5","quantity":"0.5","timestamp":"2023-11-14T22:13:20Z"},
      {"effective_price":65100,"quantity":0.25,"timestamp":"2023-11-14T22:13:25.5+00:00"},
      {"effective_price":"65000.5","quantity":"0.5","timestamp":"2023-11-14T22:13:20Z"},
      {"effective_price":"65000.5","quantity":"0.5"}]})";
  auto fills = order_fills(order);
  ASSERT_EQ(fills.size(), 4u);
  // Ids: the order's id, then the execution's time (UTC, to the millisecond), quantity and
  // price (shortest texts); an identical second execution is told apart by its count.
  EXPECT_EQ(fills[0].fill_id, "o-1:2023-11-14T22:13:20.000Z:0.5@65000.5");
  EXPECT_EQ(fills[1].fill_id, "o-1:2023-11-14T22:13:25.500Z:0.25@65100");
  EXPECT_EQ(fills[2].fill_id, "o-1:2023-11-14T22:13:20.000Z:0.5@65000.5#2");
  EXPECT_EQ(fills[3].fill_id, "o-1::0.5@65000.5");
  EXPECT_EQ(fills[0].order_id, "o-1");
  EXPECT_EQ(fills[0].market_id, "BTC-USD");
  EXPECT_EQ(fills[0].order_side, OrderSide::Sell);
  EXPECT_EQ(fills[0].side, vt::Side::Long);
  EXPECT_EQ(fills[0].price, 65000.5);
  EXPECT_EQ(fills[0].size, 0.5);
  EXPECT_EQ(fills[0].timestamp, 1700000000.0);  // calendar.timegm((2023, 11, 14, 22, 13, 20))
  EXPECT_EQ(fills[1].price, 65100.0);
  EXPECT_EQ(fills[1].size, 0.25);
  EXPECT_EQ(fills[1].timestamp, 1700000005.5);
  EXPECT_EQ(fills[3].timestamp, 0.0);
  EXPECT_TRUE(fills[0].whole_second);  // written "…:20Z"
  EXPECT_FALSE(fills[1].whole_second);
  EXPECT_EQ(fills[0].exchange, "robinhood");
  // The same executions listed in another order keep their ids.
  auto again = order_fills(R"({"id":"o-1","symbol":"BTC-USD","side":"sell","executions":[
      {"effective_price":65100,"quantity":0.25,"timestamp":"2023-11-14T22:13:25.5+00:00"},
      {"effective_price":"65000.5","quantity":"0.5","timestamp":"2023-11-14T22:13:20Z"}]})");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].fill_id, fills[1].fill_id);
  EXPECT_EQ(again[1].fill_id, fills[0].fill_id);
  // An order without an id, or without executions.
  auto anonymous = order_fills(
      R"({"symbol":"BTC-USD","side":"buy","executions":[{"effective_price":"1","quantity":"2","timestamp":"t"}]})");
  ASSERT_EQ(anonymous.size(), 1u);
  EXPECT_EQ(anonymous[0].fill_id, "robinhood_fill:t:2@1");
  EXPECT_EQ(anonymous[0].order_id, "");
  for (const char* none : {R"({"id":"a","filled_asset_quantity":"1","average_price":"2"})",
                           R"({"id":"a","executions":{}})", R"([])"})
    EXPECT_TRUE(order_fills(none).empty()) << none;
}

TEST(RobinhoodFills, AnExecutionSpelledOtherwiseCarriesTheIdEarlierVersionsGaveIt) {
  // Earlier versions keyed an execution by the venue's texts as they stand,
  // "<id>:<timestamp>:<quantity>@<effective_price>" (a number as its shortest text), and
  // counted repeats ("#2", "#3") by that key; the ids below are written by that rule by hand.
  const std::string zeros(300, '0');
  const std::string order = R"({"id":"o-1","symbol":"BTC-USD","side":"buy","executions":[
      {"effective_price":"65000.50","quantity":"0.5","timestamp":"2023-11-14T22:13:20Z"},
      {"effective_price":65100,"quantity":0.25,"timestamp":"2023-11-14T22:13:25.500Z"},
      {"effective_price":"65000.5","quantity":"0.5","timestamp":"2023-11-14T22:13:20.000Z"},
      {"effective_price":"65000.50","quantity":"0.5","timestamp":"2023-11-14T22:13:20Z"},
      {"effective_price":"1.0","quantity":"2","timestamp":"t"},
      {"effective_price":"1","quantity":"2","timestamp":"soon"},
      {"effective_price":"7","quantity":"0.5)" + zeros + R"(","timestamp":"2023-11-14T22:13:21.000Z"}]})";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"o-1:2023-11-14T22:13:20.000Z:0.5@65000.5", "o-1:2023-11-14T22:13:20Z:0.5@65000.50"},
      {"o-1:2023-11-14T22:13:25.500Z:0.25@65100", ""},  // written as its key writes it
      // The same values written as the key writes them: the second of its key, the first
      // of its former key.
      {"o-1:2023-11-14T22:13:20.000Z:0.5@65000.5#2", "o-1:2023-11-14T22:13:20.000Z:0.5@65000.5"},
      {"o-1:2023-11-14T22:13:20.000Z:0.5@65000.5#3", "o-1:2023-11-14T22:13:20Z:0.5@65000.50#2"},
      {"o-1:t:2@1", "o-1:t:2@1.0"},  // a time that does not read stays the venue's text in both
      {"o-1:soon:2@1", ""},
      // A former id past the 256 bytes of a fill's texts: no fill was ever taken under it.
      {"o-1:2023-11-14T22:13:21.000Z:0.5@7", ""},
  };
  const auto fills = order_fills(order);
  ASSERT_EQ(fills.size(), expected.size());
  for (std::size_t i = 0; i < fills.size(); ++i) {
    EXPECT_EQ(fills[i].fill_id, expected[i].first) << i;
    EXPECT_EQ(fills[i].former_id, expected[i].second) << i;
  }
  // An order whose every execution is written as its key writes it has no former ids,
  // repeats included.
  for (const vt::Fill& f : order_fills(R"({"id":"o-2","symbol":"BTC-USD","side":"buy","executions":[
      {"effective_price":"65000.5","quantity":"0.5","timestamp":"2023-11-14T22:13:20.000Z"},
      {"effective_price":"65000.5","quantity":"0.5","timestamp":"2023-11-14T22:13:20.000Z"},
      {"effective_price":"2","quantity":"1","timestamp":"t"}]})"))
    EXPECT_EQ(f.former_id, "") << f.fill_id;
}

TEST(RobinhoodFills, ListedOrdersReportEachExecutionOnce) {
  std::set<std::string> seen;
  auto first_seen = [&](const vt::Fill& f) { return seen.insert(f.fill_id).second; };
  const double from = 1700000000.0;
  const char* partial = R"({"next":null,"results":[
    {"id":"p","symbol":"ETH-USD","side":"buy","state":"partially_filled","updated_at":"2023-11-14T22:13:30Z",
     "executions":[{"effective_price":"2000","quantity":"1","timestamp":"2023-11-14T22:13:30Z"}]},
    {"id":"old","symbol":"ETH-USD","side":"sell","state":"filled","updated_at":"2023-11-14T22:13:31Z",
     "executions":[{"effective_price":"1","quantity":"1","timestamp":"2023-11-14T22:13:19Z"},
                   {"effective_price":"1","quantity":"1","timestamp":"2023-11-14T22:13:20Z"}]},
    {"id":"bad","symbol":"ETH-USD","side":"buy","state":"canceled","executions":[{"effective_price":"abc","quantity":"1","timestamp":"2023-11-14T22:14:00Z"},
                                                 {"effective_price":"1","quantity":"0","timestamp":"2023-11-14T22:14:00Z"},
                                                 {"effective_price":"1","quantity":"inf","timestamp":"2023-11-14T22:14:00Z"},
                                                 {"effective_price":"1","quantity":" 1","timestamp":"2023-11-14T22:14:00Z"},
                                                 {"effective_price":"x","quantity":"1","timestamp":"2023-11-14T22:13:00Z"}]}
  ]})";
  vt::test_support::capture_log();
  ReadOrders page = read_orders(partial, from, first_seen);
  const std::string log = vt::test_support::without_colours(vt::test_support::captured_log());
  // The execution stamped before the history starts is left out; the one at its start is kept.
  ASSERT_EQ(page.fills.size(), 2u);
  EXPECT_EQ(page.fills[0].fill_id, "p:2023-11-14T22:13:30.000Z:1@2000");
  EXPECT_EQ(page.fills[1].fill_id, "old:2023-11-14T22:13:20.000Z:1@1");
  EXPECT_EQ(page.newest_update, 1700000011.0);
  EXPECT_EQ(page.closed, (std::vector<std::string>{"old", "bad"}));
  // Executions that are no fill's are counted, once for the page (the one from before the
  // history start is history, whatever it holds).
  EXPECT_NE(log.find(R"(robinhood: unreadable fill entries skipped page=1 count=4 )"
                     R"(first="price or quantity is not a finite number above 0")"),
            std::string::npos)
      << log;
  // The order fills: listed again with its first execution and a new one, only the new one.
  const char* filled = R"({"results":[{"id":"p","symbol":"ETH-USD","side":"buy","state":"filled",
     "executions":[{"effective_price":"2000","quantity":"1","timestamp":"2023-11-14T22:13:30Z"},
                   {"effective_price":"2001","quantity":"0.5","timestamp":"2023-11-14T22:13:40Z"}]}]})";
  page = read_orders(filled, from, first_seen);
  ASSERT_EQ(page.fills.size(), 1u);
  EXPECT_EQ(page.fills[0].price, 2001.0);
  EXPECT_EQ(page.fills[0].size, 0.5);
  EXPECT_FALSE(page.newest_update.has_value());
  EXPECT_TRUE(read_orders(filled, from, first_seen).fills.empty());
}

TEST(RobinhoodFills, AnOrderWhoseExecutionsTheBoundCutsIsReadAgainWhole) {
  std::set<std::string> seen;
  auto first_seen = [&](const vt::Fill& f) { return seen.insert(f.fill_id).second; };
  // Three new executions and one reported already; the poll has room for two more fills.
  const char* order = R"({"results":[{"id":"o","symbol":"BTC-USD","side":"buy","state":"filled",
     "executions":[{"effective_price":"1","quantity":"1","timestamp":"2023-11-14T22:13:20Z"},
                   {"effective_price":"2","quantity":"1","timestamp":"2023-11-14T22:13:20Z"},
                   {"effective_price":"1","quantity":"1","timestamp":"2023-11-14T22:13:20Z"},
                   {"effective_price":"3","quantity":"1","timestamp":"2023-11-14T22:13:20Z"}]}]})";
  seen.insert("o:2023-11-14T22:13:20.000Z:1@2");
  vt::live::FillPoll poll = robinhood_poll();
  for (size_t i = 0; i + 2 < vt::live::kFillsPerPoll; ++i) {
    vt::Fill f;
    f.fill_id = "earlier";
    poll.take(std::move(f));
  }
  ReadOrders cut = read_orders(order, 0.0, first_seen, poll);
  ASSERT_EQ(cut.fills.size(), vt::live::kFillsPerPoll);
  EXPECT_EQ(cut.fills[cut.fills.size() - 2].fill_id, "o:2023-11-14T22:13:20.000Z:1@1");
  EXPECT_EQ(cut.fills.back().fill_id, "o:2023-11-14T22:13:20.000Z:1@1#2");
  EXPECT_STREQ(poll.cut_by(), "fills");
  EXPECT_TRUE(cut.closed.empty());  // not all of it read: not closed yet
  // The next poll reads the order again: the one execution left, and the order closes.
  ReadOrders again = read_orders(order, 0.0, first_seen);
  ASSERT_EQ(again.fills.size(), 1u);
  EXPECT_EQ(again.fills[0].fill_id, "o:2023-11-14T22:13:20.000Z:1@3");
  EXPECT_EQ(again.closed, (std::vector<std::string>{"o"}));
}

TEST(RobinhoodPaging, TheCursorIsTakenFromTheNextUrlNeverTheUrl) {
  struct C { const char* answer; bool more; std::optional<std::string> cursor; };
  const C cases[] = {
      {R"({"next":null})", false, std::nullopt},
      {R"({"results":[]})", false, std::nullopt},
      {R"({"next":"https://trading.robinhood.com/api/v1/crypto/trading/orders/?cursor=cD0yMDI0&state=filled"})", true,
       "cD0yMDI0"},
      {R"({"next":"https://elsewhere.example/x?state=open&cursor=a%2Bb%2F%3D%3D&limit=2"})", true, "a+b/=="},
      {R"({"next":"?cursor=abc"})", true, "abc"},
      // A next page without a cursor to ask for.
      {R"({"next":"https://h/x?cursor="})", true, std::nullopt},
      {R"({"next":"https://h/x?page=2"})", true, std::nullopt},
      {R"({"next":7})", true, std::nullopt},
  };
  for (const C& c : cases) {
    const vt::robinhood::NextPage next = vt::robinhood::next_page(ordered_json::parse(c.answer));
    EXPECT_EQ(next.more, c.more) << c.answer;
    EXPECT_EQ(next.cursor, c.cursor) << c.answer;
  }
}

TEST(RobinhoodHoldings, BookedUnderThePairTheOrdersTrade) {
  auto market_of = [](const std::string& asset) { return asset == "ETH" ? asset + "-USDC" : asset + "-USD"; };
  auto positions = vt::robinhood::parse_holdings(ordered_json::parse(R"({"next":null,"results":[
    {"account_number":"A1","asset_code":"BTC","total_quantity":"0.5","quantity_available_for_trading":"0.4"},
    {"asset_code":"ETH","total_quantity":"1.5","average_cost":"3000"},
    {"asset_code":"SOL","total_quantity":"0.0"},
    {"total_quantity":"0"},
    {"asset_code":"DOGE","total_quantity":2.5,"average_cost":0},
    {"asset_code":"X","total_quantity":"Infinity"},
    {"asset_code":"Y","total_quantity":"NaN"},
    {"asset_code":"Z","total_quantity":"1","average_cost":"n/a"}
  ]})"), market_of);
  // A quantity or cost that is there but no number is kept as NaN, for the engine to
  // refuse the listing; a quantity of 0 is skipped.
  ASSERT_EQ(market_ids(positions), (std::vector<std::string>{"BTC-USD", "ETH-USDC", "DOGE-USD", "X-USD", "Y-USD", "Z-USD"}));
  EXPECT_EQ(market_ids(positions, true), (std::vector<std::string>{"X-USD", "Y-USD"}));
  EXPECT_EQ(positions[0].size, 0.5);
  EXPECT_EQ(positions[0].avg_entry_price, 0.0);  // the venue lists no cost
  EXPECT_FALSE(positions[0].cost_listed);
  EXPECT_EQ(positions[0].side, vt::Side::Long);
  EXPECT_EQ(positions[0].exchange, "robinhood");
  EXPECT_EQ(positions[1].avg_entry_price, 3000.0);
  EXPECT_TRUE(positions[1].cost_listed);
  EXPECT_EQ(positions[2].size, 2.5);
  EXPECT_FALSE(positions[2].cost_listed);  // a cost of 0 is none
  EXPECT_TRUE(std::isnan(positions[5].avg_entry_price));
  EXPECT_TRUE(vt::robinhood::parse_holdings(ordered_json::parse(R"({"results":[]})"), market_of).empty());
  EXPECT_EQ(vt::robinhood::base_url_for(std::nullopt), "https://trading.robinhood.com/api/v1");
}

// A holding without its size, or with a size but no asset, refuses the whole listing,
// naming the page and row: skipped, it would say the coins are gone.
TEST(RobinhoodHoldings, AHoldingThatCannotBeReadWholeRefusesTheListing) {
  auto market_of = [](const std::string& asset) { return asset + "-USD"; };
  struct C {
    const char* row;
    const char* what;
  };
  const C cases[] = {
      {R"({"asset_code":"ETH"})", "no size (total_quantity)"},
      {R"({"asset_code":"ETH","total_quantity":null})", "no size (total_quantity)"},
      {R"({"asset_code":"ETH","total_quantity":{"amount":"2"}})", "no size (total_quantity)"},
      {R"({"asset_code":"ETH","quantity":"2","quantity_available_for_trading":"2"})", "no size (total_quantity)"},
      {R"({"total_quantity":"2"})", "no asset (asset_code)"},
      {R"({"asset_code":null,"total_quantity":"2"})", "no asset (asset_code)"},
      {R"({"asset_code":"","total_quantity":"2"})", "no asset (asset_code)"},
      {R"({"asset":"ETH","total_quantity":"2"})", "no asset (asset_code)"},
  };
  for (const C& c : cases) {
    const std::string body = std::string(R"({"results":[{"asset_code":"BTC","total_quantity":"1"},)") + c.row + "]}";
    EXPECT_EQ(vt::test_support::exchange_error(
                  [&] { vt::robinhood::parse_holdings(ordered_json::parse(body), market_of, 3); }),
              std::string("robinhood: position fetch failed on page 3: row 2: ") + c.what + ": " + c.row)
        << c.row;
  }
}

// An order of the listing that a look-up by client id found: open, or ended and why, and
// what it filled; a row that says nothing certain leaves the order unknown.
TEST(RobinhoodLookup, AFoundOrderIsReadByItsState) {
  struct C {
    const char* row;
    const char* read;  // "open <filled>", "ended <filled> <reason>", or the error
  };
  const C cases[] = {
      {R"({"id":"o1","state":"open","filled_asset_quantity":"0"})", "open 0"},
      {R"({"id":"o1","state":"partially_filled","filled_asset_quantity":"0.25"})", "open 0.25"},
      {R"({"id":"o1","state":"pending"})", "open 0"},
      {R"({"id":"o1","state":"filled","filled_asset_quantity":"1.5"})", "ended 1.5 filled"},
      {R"({"id":"o1","state":"canceled","filled_asset_quantity":"0.5"})", "ended 0.5 canceled at the venue"},
      {R"({"id":"o1","state":"failed","filled_asset_quantity":null})", "ended 0 failed at the venue"},
      {R"({"id":"o1","state":"expired"})",
       R"(robinhood: order look-up: the order's state says nothing certain: {"id":"o1","state":"expired"})"},
      {R"({"id":"o1"})", R"(robinhood: order look-up: the order's state says nothing certain: {"id":"o1"})"},
      {R"({"id":"o1","state":"open","filled_asset_quantity":"-1"})",
       R"(robinhood: order look-up: the order's filled amount is no number of 0 or more: {"id":"o1","state":"open","filled_asset_quantity":"-1"})"},
      {R"({"state":"open"})", R"(robinhood: order look-up: the order's row names no order id: {"state":"open"})"},
  };
  for (const C& c : cases) {
    std::string read;
    const std::string error = exchange_error([&] {
      const vt::UnansweredLookup found = vt::live::read_found_order(ordered_json::parse(c.row), vt::robinhood::kFoundOrder);
      ASSERT_EQ(found.order_id, std::optional<std::string>("o1"));
      read = (found.open ? "open " : "ended ") + vt::num::display(found.filled) + (found.open ? "" : " " + found.reason);
    });
    EXPECT_EQ(error == kNoError ? read : error, c.read) << c.row;
  }
}

// A crypto holding pays no negative or boundless cost for a unit: a listing holding one is
// refused whole, naming the market and why. A negative quantity is listed as it is: the
// engine refuses it, the account being one that cannot be short.
TEST(RobinhoodHoldings, ImplausibleHoldingsRefuseTheListing) {
  auto market_of = [](const std::string& asset) { return asset + "-USD"; };
  struct C { const char* holding; const char* why; };
  const C cases[] = {
      {R"("total_quantity":"1","average_cost":"-100")", "entry price is below 0"},
      {R"("total_quantity":-0.5,"average_cost":"-0.01")", "entry price is below 0"},
      {R"("total_quantity":"1e-300","average_cost":"1e300")", "entry price is beyond the plausible bound"},
      {R"("total_quantity":"1","average_cost":"1000000000000")", "entry price is beyond the plausible bound"},
  };
  for (const C& c : cases) {
    const std::string body = std::string(R"({"results":[{"asset_code":"BTC","total_quantity":"1"},)") +
                             R"({"asset_code":"ETH",)" + c.holding + "}]}";
    EXPECT_EQ(vt::test_support::exchange_error([&] { vt::robinhood::parse_holdings(ordered_json::parse(body), market_of); }),
              std::string("robinhood listed an implausible position for market ETH-USD: ") + c.why)
        << c.holding;
  }
  // Just below the bound is a cost (no coin comes near it, but nothing says it cannot).
  auto kept = vt::robinhood::parse_holdings(
      ordered_json::parse(R"({"results":[{"asset_code":"BTC","total_quantity":"1","average_cost":"999999999999"},
                                          {"asset_code":"ETH","total_quantity":"-1000000"}]})"),
      market_of);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].avg_entry_price, 999999999999.0);
  EXPECT_EQ(kept[1].size, -1000000.0);
  // A market id the venue spells without bound is quoted as an excerpt.
  const std::string asset(3000, 'A');
  const std::string text = vt::test_support::exchange_error([&] {
    vt::robinhood::parse_holdings(ordered_json::parse(R"({"results":[{"asset_code":")" + asset +
                                                      R"(","total_quantity":"1","average_cost":"-1"}]})"),
                                  market_of);
  });
  // 500 bytes of "<asset>-USD", then the length of the whole (3,000 + 4 bytes).
  EXPECT_EQ(text, "robinhood listed an implausible position for market " + std::string(500, 'A') +
                      "...[3004 bytes]: entry price is below 0");
}

TEST(RobinhoodFills, AnExecutionIsKnownByItsValuesWhateverTheSpelling) {
  // (the venue's texts, the same execution written another way): one id for both.
  struct C { const char* first; const char* again; const char* key; };
  const C cases[] = {
      {R"("effective_price":"100.5","quantity":"0.1","timestamp":"2024-03-01T12:00:00.123Z")",
       R"("effective_price":"100.50","quantity":"0.10000000","timestamp":"2024-03-01T12:00:00.123000+00:00")",
       "2024-03-01T12:00:00.123Z:0.1@100.5"},
      // Another zone: 07:00 five hours behind UTC is 12:00 UTC; no fraction is .000.
      {R"("effective_price":"65000","quantity":"2","timestamp":"2024-03-01T12:00:00Z")",
       R"("effective_price":"65000.000000000000000000","quantity":"2.0","timestamp":"2024-03-01T07:00:00-05:00")",
       "2024-03-01T12:00:00.000Z:2@65000"},
      // Microseconds are kept; numbers given as JSON numbers read as their values.
      {R"("effective_price":"0.00001234","quantity":"1500","timestamp":"2024-03-01T12:00:00.000001Z")",
       R"("effective_price":0.00001234,"quantity":1500,"timestamp":"2024-03-01T12:00:00.000001+00:00")",
       "2024-03-01T12:00:00.000001Z:1500@0.00001234"},
      // A time that does not read keeps the venue's text.
      {R"("effective_price":"1","quantity":"3","timestamp":"yesterday")",
       R"("effective_price":"1.00","quantity":"3","timestamp":"yesterday")", "yesterday:3@1"},
  };
  for (const C& c : cases) {
    auto order = [](const char* x) {
      return std::string(R"({"id":"o","symbol":"BTC-USD","side":"buy","executions":[{)") + x + "}]}";
    };
    auto first = order_fills(order(c.first)), again = order_fills(order(c.again));
    ASSERT_EQ(first.size(), 1u) << c.first;
    ASSERT_EQ(again.size(), 1u) << c.again;
    EXPECT_EQ(first[0].fill_id, std::string("o:") + c.key);
    EXPECT_EQ(again[0].fill_id, first[0].fill_id);
    EXPECT_EQ(again[0].timestamp, first[0].timestamp);
  }
}

TEST(RobinhoodFills, BookedUnderTheOrdersMarketAndSide) {
  const Placed placed = [](const std::string& id) -> std::optional<vt::robinhood::OrderTerms> {
    if (id == "mine") return vt::robinhood::OrderTerms{"BTC-USD", OrderSide::Buy};
    return std::nullopt;
  };
  const std::string execution = R"("executions":[{"effective_price":"1","quantity":"1","timestamp":"2024-03-01T12:00:00Z"}])";
  // (the order's members, the market and side of its fill, or none)
  struct C { std::string members; std::optional<vt::robinhood::OrderTerms> booked; };
  const C cases[] = {
      // An order this connector placed: as placed, whatever the listing says.
      {R"("id":"mine","symbol":"ETH-USD","side":"sell")", vt::robinhood::OrderTerms{"BTC-USD", OrderSide::Buy}},
      {R"("id":"mine")", vt::robinhood::OrderTerms{"BTC-USD", OrderSide::Buy}},
      // Others: as listed, the side in any case.
      {R"("id":"other","symbol":"ETH-USD","side":"SELL")", vt::robinhood::OrderTerms{"ETH-USD", OrderSide::Sell}},
      {R"("id":"other","symbol":"ETH-USD","side":"Buy")", vt::robinhood::OrderTerms{"ETH-USD", OrderSide::Buy}},
      {R"("symbol":"ETH-USD","side":"buy")", vt::robinhood::OrderTerms{"ETH-USD", OrderSide::Buy}},
      // Neither placed nor readable: no fill.
      {R"("id":"other","symbol":"ETH-USD")", std::nullopt},
      {R"("id":"other","symbol":"ETH-USD","side":"hold")", std::nullopt},
      {R"("id":"other","symbol":"ETH-USD","side":1)", std::nullopt},
      {R"("id":"other","side":"buy")", std::nullopt},
      {R"("id":"other","symbol":"","side":"buy")", std::nullopt},
      {R"("id":"other","symbol":7,"side":"buy")", std::nullopt},
  };
  for (const C& c : cases) {
    vt::test_support::capture_log();
    auto fills = order_fills("{" + c.members + "," + execution + "}", placed);
    const std::string log = vt::test_support::without_colours(vt::test_support::captured_log());
    if (!c.booked) {
      EXPECT_TRUE(fills.empty()) << c.members;
      EXPECT_NE(log.find(R"(unreadable fill entries skipped page=1 count=1 first="order without a readable )"
                         R"(symbol or side")"),
                std::string::npos)
          << c.members << log;
      continue;
    }
    ASSERT_EQ(fills.size(), 1u) << c.members;
    EXPECT_EQ(fills[0].market_id, c.booked->market_id) << c.members;
    EXPECT_EQ(fills[0].order_side, c.booked->side) << c.members;
    EXPECT_EQ(log.find("unreadable"), std::string::npos) << log;
  }
  // An order without executions to give is nothing to count.
  vt::test_support::capture_log();
  EXPECT_TRUE(order_fills(R"({"id":"other","executions":[]})").empty());
  EXPECT_EQ(vt::test_support::captured_log().find("unreadable"), std::string::npos);
}

TEST(RobinhoodFills, AnExecutionsMemberNamedTwiceCountsOnce) {
  // Of a member named twice the last counts, as for every other member of an entry.
  const std::string x1 = R"({"effective_price":"1","quantity":"1","timestamp":"2024-03-01T12:00:00Z"})";
  const std::string x2 = R"({"effective_price":"2","quantity":"1","timestamp":"2024-03-01T12:00:01Z"})";
  const std::string head = R"({"id":"o","symbol":"BTC-USD","side":"buy",)";
  auto twice = order_fills(head + R"("executions":[)" + x1 + "," + x2 + R"(],"executions":[)" + x2 + "]}");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].price, 2.0);
  EXPECT_TRUE(order_fills(head + R"("executions":[)" + x1 + R"(],"executions":null})").empty());
  auto after_other = order_fills(head + R"("executions":7,"executions":[)" + x1 + "]}");
  ASSERT_EQ(after_other.size(), 1u);
  EXPECT_EQ(after_other[0].price, 1.0);
}

TEST(RobinhoodExecutionMemory, AnOrdersExecutionsAreKeptWhileTheVenueMayListItAgain) {
  vt::robinhood::ExecutionMemory m(5);
  m.begin_poll();
  EXPECT_TRUE(m.first_time("open", "open:t1:1@2"));
  EXPECT_FALSE(m.first_time("open", "open:t1:1@2"));
  EXPECT_TRUE(m.first_time("done", "done:t1:1@2"));  // the same text in another order is another execution
  EXPECT_TRUE(m.first_time("", "robinhood_fill:t:1@2"));  // an order without an id is not remembered
  EXPECT_TRUE(m.first_time("", "robinhood_fill:t:1@2"));
  // A closed order stays until the listings ask only for orders updated after it.
  m.closed("done", 100.0);
  m.closed("never-seen", 50.0);  // nothing remembered of it: nothing to keep
  m.forget_closed_before(100.0);
  EXPECT_FALSE(m.first_time("done", "done:t1:1@2"));
  m.forget_closed_before(100.5);
  EXPECT_EQ(m.orders(), 1u);
  EXPECT_TRUE(m.first_time("done", "done:t1:1@2"));  // forgotten: new again
  // An open order is never forgotten by time.
  m.forget_closed_before(1e12);
  EXPECT_EQ(m.executions(), 2u);
  // Past the bound, nothing listed in this poll or the one before goes: held beyond it.
  for (int i = 2; i <= 6; ++i) EXPECT_TRUE(m.first_time("open", "open:t" + std::to_string(i) + ":1@2"));
  EXPECT_EQ(m.executions(), 7u);
  EXPECT_FALSE(m.first_time("done", "done:t1:1@2"));
}

TEST(RobinhoodExecutionMemory, ForgetsWhatTheVenueStoppedListingNeverWhatItLists) {
  // An open order listed at every poll, one execution of it reported at the first; other
  // orders bring more executions than the bound, poll after poll.
  vt::robinhood::ExecutionMemory m(100);
  m.begin_poll();
  ASSERT_TRUE(m.first_time("open", "open:t0:0.5@1"));
  for (int poll = 1; poll <= 50; ++poll) {
    m.begin_poll();
    EXPECT_FALSE(m.first_time("open", "open:t0:0.5@1")) << poll;  // listed again: known
    for (int k = 0; k < 10; ++k) {
      const std::string id = "o" + std::to_string(poll) + "-" + std::to_string(k);
      for (int x = 0; x < 5; ++x) ASSERT_TRUE(m.first_time(id, id + ":t" + std::to_string(x) + ":1@1"));
    }
    // Past the bound only what this poll and the one before listed stays (here 101).
    EXPECT_LE(m.executions(), 101u) << poll;
  }
  EXPECT_TRUE(m.remembers("open"));
  EXPECT_FALSE(m.remembers("o1-0"));  // not listed since: forgotten
  EXPECT_TRUE(m.remembers("o49-0"));  // listed in the poll before this one
  // Closed orders go before open ones, however lately each was listed.
  vt::robinhood::ExecutionMemory c(3);
  c.begin_poll();
  ASSERT_TRUE(c.first_time("a", "a:1"));
  c.begin_poll();
  ASSERT_TRUE(c.first_time("b", "b:1"));
  c.closed("b", std::nullopt);
  c.begin_poll();
  c.begin_poll();
  ASSERT_TRUE(c.first_time("c", "c:1"));
  ASSERT_TRUE(c.first_time("d", "d:1"));
  EXPECT_EQ(c.executions(), 3u);
  EXPECT_TRUE(c.remembers("a"));
  EXPECT_FALSE(c.remembers("b"));
}

TEST(RobinhoodExecutionMemory, StaysBoundedOverManyOrders) {
  vt::robinhood::ExecutionMemory m(1000);
  for (int i = 0; i < 100000; ++i) {
    m.begin_poll();
    const std::string id = "o" + std::to_string(i);
    ASSERT_TRUE(m.first_time(id, id + ":t:1@1"));
    if (i % 2 == 0) m.closed(id, double(i));
    m.forget_closed_before(double(i) - 10.0);
  }
  EXPECT_LE(m.executions(), 1000u);
  EXPECT_EQ(m.orders(), m.executions());
}
