#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/ibkr/parse.h"
#include "exchanges/venue_test_support.h"
#include "net/answer_json.h"
#include "trading/engine_error.h"

using nlohmann::ordered_json;
using vt::OrderSide;
using vt::test_support::market_ids;
using vt::test_support::Seen;

namespace {

std::vector<vt::Fill> parse(const char* answer, double history_mark = 0.0, Seen* seen = nullptr) {
  Seen local;
  Seen& s = seen ? *seen : local;
  return vt::ibkr::parse_trades(ordered_json::parse(answer), "DU1", history_mark,
                                [&](const std::string& id) { return s(id); });
}

}  // namespace

TEST(IbkrTradeTime, ReadsTheCompactForm) {
  // Expected: calendar.timegm((2023, 11, 14, 22, 13, 20)) = 1700000000.
  EXPECT_EQ(vt::ibkr::parse_trade_time("20231114-22:13:20"), 1700000000.0);
  EXPECT_EQ(vt::ibkr::parse_trade_time("  20231114-22:13:20 "), 1700000000.0);
  // calendar.timegm((2024, 2, 29, 0, 0, 0)) = 1709164800; the day is not checked against
  // its month: 30 February 2024 is 1 March (1709251200).
  EXPECT_EQ(vt::ibkr::parse_trade_time("20240229-00:00:00"), 1709164800.0);
  EXPECT_EQ(vt::ibkr::parse_trade_time("20240230-00:00:00"), 1709251200.0);
  EXPECT_EQ(vt::ibkr::parse_trade_time("19700101-00:00:01"), 1.0);
  // calendar.timegm((9999, 12, 31, 23, 59, 59)) = 253402300799; (2000, 3, 1) = 951868800
  // (2000 leap, 2100 not: (2100, 3, 1) = 4107542400).
  EXPECT_EQ(vt::ibkr::parse_trade_time("99991231-23:59:59"), 253402300799.0);
  EXPECT_EQ(vt::ibkr::parse_trade_time("20000301-00:00:00"), 951868800.0);
  EXPECT_EQ(vt::ibkr::parse_trade_time("21000301-00:00:00"), 4107542400.0);
  for (const char* bad : {"20231114", "2023111-22:13:20", "202311140-22:13:20", "20231314-22:13:20",
                          "20231100-22:13:20", "20231114-24:00:00", "20231114-22:60:00", "20231114-22:13:60",
                          "20231114-22:13", "20231114-22:13:2x", "2023-11-14T22:13:20Z", "20231114-22:13:20:00", ""})
    EXPECT_FALSE(vt::ibkr::parse_trade_time(bad).has_value()) << bad;
}

TEST(IbkrTrades, FieldMapping) {
  auto fills = parse(R"([
    {"execution_id":"E1","order_ref":"R1","orderId":5,"conid":265598,"side":"BOT","price":"150.25",
     "size":2,"commission":" -1.25 ","trade_time_r":1700000000000,"sec_type":"STK","account":"DU1"},
    {"executionId":"E2","orderId":77,"conid":"AAPL-text","side":"SLD","price":1.5,"shares":3,
     "trade_time":"20231114-22:13:20","secType":"OPT"},
    {"execution_id":"E3","order_id":1.5,"conid":-4,"side":"buy","price":2,"size":1,"multiplier":50,"secType":"OPT",
     "tradeTime":"20231114"},
    {"execution_id":"E4","conid":1.5,"price":2,"size":1,"multiplier":0,"secType":"fop"},
    {"execution_id":"E5","conid":1,"side":"","price":2,"size":1,"sec_type":"OPTION"},
    {"execution_id":"E6","conid":1,"side":"b","price":2,"size":1,"sec_type":7,"secType":"OPT"}
  ])");
  ASSERT_EQ(fills.size(), 6u);
  const auto& a = fills[0];
  EXPECT_EQ(a.fill_id, "E1");
  EXPECT_EQ(a.order_id, "5");  // "order_ref" names no order the connector placed
  EXPECT_EQ(a.market_id, "265598");
  EXPECT_EQ(a.order_side, OrderSide::Buy);
  EXPECT_EQ(a.side, vt::Side::Long);
  EXPECT_EQ(a.price, 150.25);
  EXPECT_EQ(a.size, 2.0);
  EXPECT_EQ(a.fee, 1.25);
  EXPECT_EQ(a.timestamp, 1700000000.0);
  EXPECT_FALSE(a.whole_second);  // trade_time_r: milliseconds
  EXPECT_EQ(a.multiplier, 1.0);
  EXPECT_EQ(a.exchange, "ibkr");
  EXPECT_FALSE(a.is_maker);
  EXPECT_FALSE(a.token_id.has_value());

  const auto& b = fills[1];
  EXPECT_EQ(b.fill_id, "E2");
  EXPECT_EQ(b.order_id, "77");
  EXPECT_EQ(b.market_id, "AAPL-text");
  EXPECT_EQ(b.order_side, OrderSide::Sell);
  EXPECT_EQ(b.size, 3.0);  // "shares" when there is no "size"
  EXPECT_EQ(b.fee, 0.0);
  EXPECT_EQ(b.timestamp, 1700000000.0);
  EXPECT_TRUE(b.whole_second);  // trade_time text: to the second
  EXPECT_EQ(b.multiplier, 100.0);

  const auto& c = fills[2];
  EXPECT_EQ(c.order_id, "");         // a fractional id gives none
  EXPECT_EQ(c.market_id, "");        // a negative conid gives none
  EXPECT_EQ(c.order_side, OrderSide::Buy);
  EXPECT_EQ(c.timestamp, 0.0);       // the date alone is unreadable
  EXPECT_EQ(c.multiplier, 50.0);     // a given multiplier wins over the type

  EXPECT_EQ(fills[3].order_side, OrderSide::Buy);  // no "side" at all
  EXPECT_EQ(fills[3].market_id, "");
  EXPECT_EQ(fills[3].multiplier, 100.0);           // zero multiplier, "fop" in lower case
  EXPECT_EQ(fills[4].order_side, OrderSide::Sell); // empty side
  EXPECT_EQ(fills[4].multiplier, 1.0);             // "OPTION" is not three letters
  EXPECT_EQ(fills[5].order_side, OrderSide::Buy);
  EXPECT_EQ(fills[5].multiplier, 1.0);             // the first type key present decides, even when not text
}

TEST(IbkrTrades, OrderReferenceNamesOnlyOrdersTheConnectorPlaced) {
  // (the trade's order members, the order booked) with "1001" placed by the connector.
  const std::pair<const char*, const char*> cases[] = {
      {R"("order_ref":"1001","orderId":1001)", "1001"},
      {R"("order_ref":"1001","order_id":"9")", "1001"},
      {R"("orderRef":"1001")", "1001"},
      {R"("order_ref":"","orderId":1001)", "1001"},
      {R"("order_ref":"my-tag","orderId":1001)", "1001"},
      {R"("order_ref":"my-tag","order_id":1001)", "1001"},
      {R"("order_ref":"my-tag")", ""},
      {R"("order_ref":null,"orderId":77)", "77"},
      {R"("order_ref":1001,"orderId":5)", "1001"},
  };
  const vt::ibkr::PlacedOrder placed = [](const std::string& id) { return id == "1001"; };
  for (const auto& [members, booked] : cases) {
    const std::string answer =
        std::string(R"([{"execution_id":"E1","conid":1,"price":2,"size":1,)") + members + "}]";
    Seen seen;
    auto fills = vt::ibkr::parse_trades(ordered_json::parse(answer), "DU1", 0.0, seen, placed);
    ASSERT_EQ(fills.size(), 1u) << members;
    EXPECT_EQ(fills[0].order_id, booked) << members;
  }
}

TEST(IbkrTrades, SkipsOtherAccountsEmptyTradesAndHistory) {
  auto fills = parse(R"([
    {"execution_id":"other","account":"DU2","conid":1,"price":1,"size":1},
    {"execution_id":"other2","acctId":"DU2","conid":1,"price":1,"size":1},
    {"execution_id":"mine-by-number","account":7,"conid":1,"price":1,"size":1},
    {"execution_id":"zero-price","conid":1,"price":0,"size":1},
    {"execution_id":"zero-size","conid":1,"price":1,"size":"0"},
    {"execution_id":"nan","conid":1,"price":"1","size":"nan"},
    {"execution_id":"blank-price","conid":1,"price":" 1","size":1},
    {"execution_id":"old","conid":1,"price":1,"size":1,"trade_time_r":1699999999000},
    {"execution_id":"at-mark","conid":1,"price":1,"size":1,"trade_time_r":1700000000000},
    {"execution_id":"unknown-time","conid":1,"price":1,"size":1}
  ])", 1700000000.0);
  std::vector<std::string> ids;
  for (const auto& f : fills) ids.push_back(f.fill_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"mine-by-number", "at-mark", "unknown-time"}));
}

TEST(IbkrTrades, TradesWithoutExecutionIdKeepTheirIdAcrossPolls) {
  const char* answer = R"([
    {"orderId":1,"conid":1,"side":"B","price":10,"size":1,"trade_time":"20231114-22:13:20"},
    {"orderId":1,"conid":1,"side":"B","price":10,"size":1,"trade_time":"20231114-22:13:20"},
    {"orderId":1,"conid":1,"side":"B","price":10.5,"size":1,"trade_time":"20231114-22:13:20"}
  ])";
  Seen seen;
  auto first = parse(answer, 0.0, &seen);
  ASSERT_EQ(first.size(), 3u);
  // Two identical executions in one answer stay two fills.
  EXPECT_NE(first[0].fill_id, first[1].fill_id);
  EXPECT_NE(first[0].fill_id, first[2].fill_id);
  EXPECT_EQ(first[0].fill_id.rfind("ibkr_fill_", 0), 0u);
  // The trades answer lists the same trades again on the next poll: nothing new.
  EXPECT_TRUE(parse(answer, 0.0, &seen).empty());
  // A commission filled in later does not make the trade a new one.
  EXPECT_TRUE(parse(R"([{"orderId":1,"conid":1,"side":"B","price":10,"size":1,"trade_time":"20231114-22:13:20",
                         "commission":1.0}])", 0.0, &seen).empty());
}

TEST(IbkrPositions, Mapping) {
  auto positions = vt::ibkr::parse_positions(ordered_json::parse(R"([
    {"conid":265598,"position":-10,"avgPrice":0,"avgCost":150.5,"unrealizedPnl":"12.5","assetClass":"STK"},
    {"conid":"8314","position":"2","avgPrice":"3.25","avgCost":9,"assetClass":"OPT"},
    {"conid":1,"position":0,"avgPrice":1},
    {"conid":2,"position":"nan"},
    {"conid":3,"position":1,"avgCost":-2,"multiplier":25,"assetClass":"OPT"},
    {"conid":4,"position":"Infinity"},
    {"conid":5,"position":"1x"},
    {"conid":6,"position":1,"avgPrice":"NaN","avgCost":"dear"}
  ])"));
  // A position, or the cost taken for the entry price, that is there but no number is
  // kept as NaN (the engine refuses the listing); a position of 0 is skipped.
  ASSERT_EQ(market_ids(positions), (std::vector<std::string>{"265598", "8314", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(market_ids(positions, true), (std::vector<std::string>{"2", "4", "5"}));
  EXPECT_EQ(positions[6].size, 1.0);
  EXPECT_TRUE(std::isnan(positions[6].avg_entry_price));
  positions.erase(positions.begin() + 2);
  EXPECT_EQ(positions[0].market_id, "265598");
  EXPECT_EQ(positions[0].size, -10.0);  // a short keeps its sign
  EXPECT_EQ(positions[0].avg_entry_price, 150.5);
  EXPECT_EQ(positions[0].unrealized_pnl, 12.5);
  EXPECT_EQ(positions[0].realized_pnl, 0.0);
  EXPECT_EQ(positions[0].multiplier, 1.0);
  EXPECT_EQ(positions[0].side, vt::Side::Long);
  EXPECT_EQ(positions[0].exchange, "ibkr");
  EXPECT_EQ(positions[1].avg_entry_price, 3.25);
  EXPECT_EQ(positions[1].multiplier, 100.0);
  // Without "avgPrice", "avgCost" is one contract's cost, its multiplier included.
  EXPECT_EQ(positions[2].avg_entry_price, -2.0 / 25.0);
  EXPECT_EQ(positions[2].multiplier, 25.0);
  EXPECT_TRUE(positions[0].cost_listed);
  EXPECT_FALSE(positions[3].cost_listed);  // conid 4: listed without avgPrice or avgCost
  EXPECT_TRUE(vt::ibkr::parse_positions(ordered_json::parse(R"({"error":"x"})")).empty());
}

TEST(IbkrOrderList, IdsToCancel) {
  using vt::ibkr::listed_open_order_ids;
  using Ids = std::optional<std::vector<std::string>>;
  auto ids = listed_open_order_ids(ordered_json::parse(R"({"orders":[
      {"orderId":987,"acctId":"DU1"},
      {"orderId":"other","acctId":"DU2"},
      {"order_id":"no-account"},
      {"orderId":1.5},
      {"orderId":"x","acct":"DU2"},
      {"orderId":"acct-not-text","acctId":5},
      {"orderId":"",  "acct":"DU1"},
      {"status":"Submitted"},
      {"orderId":"acctId-wins","acctId":"DU1","acct":"DU2"},
      {"orderId":"f","status":"Filled"},
      {"orderId":"c","status":"Cancelled"},
      {"orderId":"ac","status":"ApiCancelled"},
      {"orderId":"i","status":"Inactive"},
      {"orderId":"p","status":"PreSubmitted"},
      {"orderId":"pc","status":"PendingCancel"}
    ]})"), "DU1");
  EXPECT_EQ(ids, (Ids{{"987", "no-account", "acct-not-text", "", "acctId-wins", "p", "pc"}}));
  EXPECT_EQ(listed_open_order_ids(ordered_json::parse(R"([{"orderId":"a"}])"), "DU1"), (Ids{{"a"}}));
  EXPECT_EQ(listed_open_order_ids(ordered_json::parse(R"({"orders":[]})"), "DU1"), (Ids{std::vector<std::string>{}}));
  // No list: the answer cannot be read (an empty list would say nothing is open).
  EXPECT_EQ(listed_open_order_ids(ordered_json::parse(R"({"orders":{"orderId":"a"}})"), "DU1"), std::nullopt);
  EXPECT_EQ(listed_open_order_ids(ordered_json::parse(R"({"orders":null})"), "DU1"), std::nullopt);
  EXPECT_EQ(listed_open_order_ids(ordered_json::parse(R"("text")"), "DU1"), std::nullopt);
}

TEST(IbkrPositions, ARowThatCannotBeBookedRefusesThePage) {
  struct Case {
    const char* row;
    const char* text;
  };
  // Rows counted from the page's first (here 101: the second page).
  const Case cases[] = {
      {R"({"conid":1,"qty":5})", "ibkr: position fetch failed: row 102: no size (position): {\"conid\":1,\"qty\":5}"},
      {R"({"conid":1,"position":null})", "ibkr: position fetch failed: row 102: no size (position): "},
      {R"({"position":5})", "ibkr: position fetch failed: row 102: no contract id (conid): {\"position\":5}"},
      {R"({"conid":null,"position":5})", "ibkr: position fetch failed: row 102: no contract id (conid): "},
      {R"({"conid":-3,"position":5})", "ibkr: position fetch failed: row 102: no contract id (conid): "},
      {R"({"conid":2.5,"position":5})", "ibkr: position fetch failed: row 102: no contract id (conid): "},
      {R"(7)", "ibkr: position fetch failed: row 102: no size (position): 7"},
  };
  for (const Case& c : cases) {
    const std::string page = std::string(R"([{"conid":9,"position":1},)") + c.row + "]";
    try {
      vt::ibkr::parse_positions(ordered_json::parse(page), 101);
      ADD_FAILURE() << c.row << " was read";
    } catch (const vt::EngineError& e) {
      EXPECT_EQ(e.engine_kind(), vt::EngineError::Kind::Exchange) << c.row;
      EXPECT_TRUE(e.payload().starts_with(c.text)) << e.payload();
    }
  }
  // A row of size 0 says nothing is held: it may name no contract. A size of another
  // kind is there but unreadable: NaN, for the engine to refuse.
  EXPECT_TRUE(vt::ibkr::parse_positions(ordered_json::parse(R"([{"position":0}])")).empty());
  auto odd = vt::ibkr::parse_positions(ordered_json::parse(R"([{"conid":4,"position":true}])"));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_TRUE(std::isnan(odd[0].size));
}

TEST(IbkrOrderList, RowsNameTheirCustomerOrderIdAndState) {
  using vt::ibkr::read_listed_order;
  auto row = [](const char* text) { return read_listed_order(ordered_json::parse(text), "DU1"); };
  auto open = row(R"({"acct":"DU1","orderId":11,"conid":265598,"order_ref":"c-1","status":"PreSubmitted",
                      "filledQuantity":"1.5"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->order_id, "11");
  EXPECT_EQ(open->market, "265598");
  EXPECT_EQ(open->order_ref, "c-1");
  EXPECT_FALSE(open->ended);
  EXPECT_EQ(open->filled, 1.5);
  auto filled = row(R"({"orderId":"12","status":"Filled","filledQuantity":4})");
  ASSERT_TRUE(filled);
  EXPECT_TRUE(filled->ended);
  EXPECT_EQ(filled->reason, nullptr);
  EXPECT_EQ(filled->order_ref, "");
  auto inactive = row(R"({"orderId":"13","status":"Inactive","filledQuantity":"NaN"})");
  ASSERT_TRUE(inactive);
  EXPECT_STREQ(inactive->reason, "inactive at the venue");
  EXPECT_EQ(inactive->filled, std::nullopt);
  EXPECT_FALSE(row(R"({"acct":"DU2","orderId":14,"order_ref":"c-1"})"));
  EXPECT_FALSE(row(R"({"order_ref":"c-1","status":"Submitted"})"));
  // A list still being gathered says so by "snapshot": false, and only so.
  EXPECT_TRUE(vt::ibkr::listing_gathering(ordered_json::parse(R"({"orders":[],"snapshot":false})")));
  EXPECT_FALSE(vt::ibkr::listing_gathering(ordered_json::parse(R"({"orders":[],"snapshot":true})")));
  EXPECT_FALSE(vt::ibkr::listing_gathering(ordered_json::parse(R"({"orders":[]})")));
  EXPECT_FALSE(vt::ibkr::listing_gathering(ordered_json::parse(R"({"orders":[],"snapshot":"false"})")));
}

TEST(IbkrOrderList, TradesNameAnOrderByItsCustomerOrderId) {
  using vt::ibkr::traded_order;
  const auto trades = ordered_json::parse(R"([
    {"execution_id":"E1","order_ref":"c-1","order_id":77,"size":1.5,"price":10,"account":"DU1"},
    {"execution_id":"E2","order_ref":"c-2","order_id":78,"size":9,"price":10,"account":"DU1"},
    {"execution_id":"E3","order_ref":"c-1","orderId":77,"shares":"2","price":10},
    {"execution_id":"E1","order_ref":"c-1","order_id":77,"size":1.5,"price":10,"account":"DU1"},
    {"execution_id":"E4","order_ref":"c-1","order_id":79,"size":5,"price":10,"account":"DU2"}
  ])");
  auto found = traded_order(trades, "DU1", "c-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->order_id, "77");
  EXPECT_EQ(found->filled, 3.5);  // E1 once, E3; not the other account's E4
  EXPECT_FALSE(traded_order(trades, "DU1", "c-9"));
  EXPECT_FALSE(traded_order(trades, "DU1", ""));
  // Trades naming it under no single order id say nothing certain.
  EXPECT_THROW(traded_order(ordered_json::parse(R"([{"order_ref":"c-1","size":1,"price":1}])"), "DU1", "c-1"),
               vt::EngineError);
  EXPECT_THROW(traded_order(ordered_json::parse(R"([{"order_ref":"c-1","order_id":1,"size":1,"price":1},
                                                    {"order_ref":"c-1","order_id":2,"size":1,"price":1}])"),
                            "DU1", "c-1"),
               vt::EngineError);
}

TEST(IbkrCancel, AnswersAreReadAsTheGatewayDocumentsThem) {
  using vt::ibkr::CancelAnswer;
  using vt::ibkr::read_cancel_answer;
  struct Case {
    long status;
    const char* body;
    CancelAnswer read;
  };
  const Case cases[] = {
      {200, R"({"msg":"Request was submitted","order_id":203,"conid":265598})", CancelAnswer::Canceled},
      // An empty 2xx is no answer the gateway's clients read: the order may rest.
      {200, "", CancelAnswer::Refused},
      {204, " \n", CancelAnswer::Refused},
      {200, R"({"error":"OrderID 203 doesn't exist"})", CancelAnswer::Gone},
      {404, R"({"error":"OrderID 203 does not exist"})", CancelAnswer::Gone},
      {400, R"({"error":"OrderID 203 doesn't exist"})", CancelAnswer::Gone},
      {200, R"({"error":"Order 203 cannot be cancelled, order is locked"})", CancelAnswer::Refused},
      {200, R"({"error":{"code":1}})", CancelAnswer::Refused},
      {200, R"({"msg":"Request was submitted","error":"but not taken"})", CancelAnswer::Refused},
      {200, "<html>login</html>", CancelAnswer::Refused},
      {404, "", CancelAnswer::Refused},
      {404, R"({"msg":"not found"})", CancelAnswer::Refused},
      {500, "", CancelAnswer::Refused},
      {302, "", CancelAnswer::Refused},
  };
  for (const Case& c : cases) EXPECT_EQ(read_cancel_answer(c.status, c.body), c.read) << c.status << " " << c.body;
  // An error of null carries none.
  EXPECT_EQ(read_cancel_answer(200, R"({"msg":"ok","error":null})"), CancelAnswer::Canceled);
}

