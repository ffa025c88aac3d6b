#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/kalshi/parse.h"
#include "exchanges/venue_test_support.h"
#include "net/answer_json.h"

using namespace vt;
using namespace vt::kalshi;
using nlohmann::json;
using vt::test_support::exchange_error_text;
using vt::test_support::market_ids;

namespace {

Fill one(const char* record) { return fill_from_record(json::parse(record)); }

std::optional<Direction> no_order(const std::string&) { return std::nullopt; }

}  // namespace

TEST(KalshiTime, Rfc3339) {
  // Hand-computed: 2024-01-01 is 19723 days after 1970-01-01; 19723 * 86400 = 1704067200.
  struct Case { const char* text; std::optional<double> secs; };
  for (auto c : {Case{"2024-01-01T00:00:00Z", 1704067200.0}, Case{"2024-01-01T00:00:00.5Z", 1704067200.5},
                 Case{"2024-01-01T00:00:00", 1704067200.0}, Case{"2024-01-01T00:00:00ZZ", 1704067200.0},
                 Case{"2024-05-17T14:03:09.250Z", 1715954589.25},
                 Case{"2024-02-29T12:00:00Z", 1709208000.0},  // 19782 days + 12 h
                 Case{"1969-12-31T23:59:59Z", -1.0},
                 Case{"2024-02-30T00:00:00Z", std::nullopt}, Case{"2023-02-29T12:00:00Z", std::nullopt},
                 Case{"2024-04-31T00:00:00Z", std::nullopt}, Case{"2024-01-01T24:00:00Z", std::nullopt},
                 Case{"2024-01-01T00:60:00Z", std::nullopt}, Case{"2024-01-01T00:00:60Z", std::nullopt},
                 Case{"2024-13-01T00:00:00Z", std::nullopt}, Case{"2024-01-01T00:00:00+00:00", std::nullopt},
                 Case{"2024-01-01T00:00Z", std::nullopt}, Case{"2024-01-01 00:00:00Z", std::nullopt},
                 Case{"2024-01T00:00:00Z", std::nullopt}, Case{"", std::nullopt}}) {
    auto got = parse_rfc3339_seconds(c.text);
    EXPECT_EQ(got.has_value(), c.secs.has_value()) << c.text;
    if (got && c.secs) {
      EXPECT_EQ(*got, *c.secs) << c.text;
    }
  }
  // 2000 is a leap year, 1900 is not.
  EXPECT_TRUE(parse_rfc3339_seconds("2000-02-29T00:00:00Z"));
  EXPECT_FALSE(parse_rfc3339_seconds("1900-02-29T00:00:00Z"));
}

TEST(KalshiJsonNumber, NumbersAndDecimalText) {
  EXPECT_EQ(*json_number(json(2)), 2.0);
  EXPECT_EQ(*json_number(json(-2)), -2.0);
  EXPECT_EQ(*json_number(json(0.25)), 0.25);
  EXPECT_EQ(*json_number(json("2.00")), 2.0);
  EXPECT_EQ(*json_number(json("-5.00")), -5.0);
  EXPECT_EQ(*json_number(json("1e3")), 1000.0);
  EXPECT_TRUE(std::isnan(*json_number(json("Infinity"))));  // no amount is infinite
  EXPECT_TRUE(std::isnan(*json_number(json("-1e400"))));
  EXPECT_TRUE(std::isnan(*json_number(json("nan"))));
  for (const char* bad : {"", " 1", "1 ", "0x10", "abc", "1,5"}) EXPECT_FALSE(json_number(json(bad))) << bad;
  EXPECT_FALSE(json_number(json(nullptr)));
  EXPECT_FALSE(json_number(json(true)));
  EXPECT_FALSE(json_number(json::array()));
}

TEST(KalshiFill, SizeIsTheLargerCount) {
  EXPECT_EQ(one(R"({"count_fp":"2.00","count":2})").size, 2.0);
  EXPECT_EQ(one(R"({"count":3})").size, 3.0);
  EXPECT_EQ(one(R"({"count_fp":"4.5","count":4})").size, 4.5);
  EXPECT_EQ(one(R"({})").size, 0.0);
  EXPECT_EQ(one(R"({"count_fp":"nan","count":6})").size, 6.0);
}

TEST(KalshiFill, PriceBySide) {
  struct Case { const char* record; double price; Side side; };
  for (auto c : {Case{R"({"side":"yes","yes_price_dollars":"0.5600"})", 0.56, Side::Yes},
                 Case{R"({"side":"yes","yes_price_dollars":"0","yes_price":56})", 0.56, Side::Yes},
                 Case{R"({"action":"buy","price":40})", 0.40, Side::Yes},
                 Case{R"({"side":"NO","no_price_dollars":"0.3000","yes_price_dollars":"0.7"})", 0.3, Side::No},
                 Case{R"({"side":"NO","no_price":30,"price":99})", 0.30, Side::No},
                 Case{R"({"side":"maybe","no_price":12})", 0.12, Side::No},
                 Case{R"({"side":"","price":5})", 0.05, Side::No},
                 // the first present key decides: an unusable "yes_price" does not fall back to "price"
                 Case{R"({"action":"buy","yes_price":"x","price":40})", 0.0, Side::Yes},
                 Case{R"({"side":7,"yes_price":1})", 0.01, Side::Yes}}) {
    Fill f = one(c.record);
    EXPECT_DOUBLE_EQ(f.price, c.price) << c.record;
    EXPECT_EQ(f.side, c.side) << c.record;
  }
}

TEST(KalshiFill, ActionFeeMakerAndTime) {
  struct Case { const char* action_json; OrderSide os; };
  for (auto c : {Case{R"("sell")", OrderSide::Sell}, Case{R"("SELL")", OrderSide::Sell}, Case{R"("Buy")", OrderSide::Buy},
                 Case{"null", OrderSide::Buy}, Case{"5", OrderSide::Buy}, Case{R"("bought")", OrderSide::Sell},
                 Case{R"("")", OrderSide::Sell}}) {
    EXPECT_EQ(one((std::string(R"({"action":)") + c.action_json + "}").c_str()).order_side, c.os) << c.action_json;
  }
  EXPECT_EQ(one(R"({"side":"no"})").order_side, OrderSide::Buy);

  EXPECT_DOUBLE_EQ(one(R"({"fee_cost":"0.0200"})").fee, 0.02);
  EXPECT_DOUBLE_EQ(one(R"({"fee_cost":0,"fee":7})").fee, 0.07);
  EXPECT_DOUBLE_EQ(one(R"({"taker_fee":3})").fee, 0.03);
  EXPECT_EQ(one(R"({})").fee, 0.0);

  EXPECT_FALSE(one(R"({"is_taker":true})").is_maker);
  EXPECT_TRUE(one(R"({"is_taker":false})").is_maker);
  EXPECT_FALSE(one(R"({"is_taker":"false"})").is_maker);
  EXPECT_FALSE(one(R"({})").is_maker);

  EXPECT_EQ(one(R"({"created_time":"2024-01-01T00:00:00.5Z"})").timestamp, 1704067200.5);
  EXPECT_EQ(one(R"({"created_time":"2024-02-30T00:00:00Z"})").timestamp, 0.0);
  EXPECT_EQ(one(R"({"ts":1704067200})").timestamp, 1704067200.0);
  EXPECT_EQ(one(R"({"ts":"1704067200.25"})").timestamp, 1704067200.25);
  EXPECT_EQ(one(R"({"created_time":null,"ts":5})").timestamp, 0.0);
  // The venue's finest time first: created_time to the microsecond it gives, over the
  // whole-second ts of the same fill.
  EXPECT_DOUBLE_EQ(one(R"({"created_time":"2024-01-01T00:00:00.123456Z","ts":1704067200})").timestamp,
                   1704067200.123456);
  // Whether the time names a whole second is how the venue wrote it, not where it falls.
  struct Whole { const char* json; bool whole; };
  for (auto c : {Whole{R"({"created_time":"2024-01-01T00:00:00Z"})", true},
                 Whole{R"({"created_time":"2024-01-01T00:00:00.000Z"})", false},
                 Whole{R"({"created_time":"2024-01-01T00:00:00.5Z"})", false}, Whole{R"({"ts":1704067200})", true},
                 Whole{R"({"ts":"1704067200"})", true}, Whole{R"({"ts":"1704067200.25"})", false},
                 Whole{R"({"ts":1704067200.0})", false},
                 Whole{R"({"created_time":"2024-01-01T00:00:00.000Z","ts":1704067200})", false}})
    EXPECT_EQ(one(c.json).whole_second, c.whole) << c.json;

  Fill f = one(R"({"fill_id":"f1","order_id":"o1","ticker":"T1"})");
  EXPECT_EQ(f.fill_id, "f1");
  EXPECT_EQ(f.order_id, "o1");
  EXPECT_EQ(f.market_id, "T1");
  EXPECT_EQ(f.exchange, "kalshi");
  EXPECT_FALSE(f.token_id);
  EXPECT_EQ(f.multiplier, 1.0);
  EXPECT_EQ(one(R"({"id":"x9"})").fill_id, "x9");
  EXPECT_EQ(one(R"({"fill_id":"","id":"x9"})").fill_id, "");  // "fill_id" present decides
}

// The venue's direction of a fill: outcome_side and book_side name the position it adds
// to (the venue's table: buy yes and sell no are long yes, "yes" / "bid"; buy no and sell
// yes are long no, "no" / "ask"); side and action when only they are there.
TEST(KalshiFill, StatedDirection) {
  // `form`: outcome_side / book_side name the position the fill adds to (a sale of the
  // other outcome reads the same); side and action the order's own outcome and direction.
  constexpr FillDirection kPosition = FillDirection::Position, kStated = FillDirection::Stated;
  struct Case { const char* record; std::optional<Side> side; OrderSide os; double price; FillDirection form; };
  const char* prices = R"("yes_price_dollars":"0.4500","no_price_dollars":"0.5500")";
  for (auto c : {Case{R"("outcome_side":"yes","book_side":"bid")", Side::Yes, OrderSide::Buy, 0.45, kPosition},
                 Case{R"("outcome_side":"no","book_side":"ask")", Side::No, OrderSide::Buy, 0.55, kPosition},
                 Case{R"("outcome_side":"NO")", Side::No, OrderSide::Buy, 0.55, kPosition},
                 Case{R"("book_side":"Bid")", Side::Yes, OrderSide::Buy, 0.45, kPosition},
                 // the new members decide over the deprecated ones
                 Case{R"("outcome_side":"yes","book_side":"bid","side":"no","action":"sell")", Side::Yes,
                      OrderSide::Buy, 0.45, kPosition},
                 // contradicting or unreadable new members leave the old ones to decide
                 Case{R"("outcome_side":"yes","book_side":"ask","side":"no","action":"sell")", Side::No,
                      OrderSide::Sell, 0.55, kStated},
                 Case{R"("outcome_side":"both","side":"yes","action":"sell")", Side::Yes, OrderSide::Sell, 0.45,
                      kStated},
                 Case{R"("side":"no","action":"buy")", Side::No, OrderSide::Buy, 0.55, kStated},
                 Case{R"("action":"sell")", Side::Yes, OrderSide::Sell, 0.45, kStated},
                 // no direction at all: no outcome (side Long), never a guessed yes buy
                 Case{R"("count":3)", std::nullopt, OrderSide::Buy, 0.45, kStated},
                 Case{R"("outcome_side":"yes","book_side":"ask")", std::nullopt, OrderSide::Buy, 0.45, kStated},
                 Case{R"("outcome_side":7,"book_side":null)", std::nullopt, OrderSide::Buy, 0.45, kStated}}) {
    const std::string record = std::string("{") + c.record + "," + prices + "}";
    auto stated = stated_direction(json::parse(record));
    EXPECT_EQ(stated.has_value(), c.side.has_value()) << record;
    Fill f = one(record.c_str());
    EXPECT_EQ(f.side, c.side.value_or(Side::Long)) << record;
    EXPECT_EQ(f.order_side, c.os) << record;
    EXPECT_DOUBLE_EQ(f.price, c.price) << record;
    EXPECT_EQ(f.direction, c.form) << record;
  }
}

// A fill of an order the connector placed keeps the order's side and direction, priced
// on that side, whatever the record states.
TEST(KalshiFill, PlacedOrderKeepsItsDirection) {
  const json long_yes = json::parse(
      R"({"order_id":"o1","outcome_side":"yes","book_side":"bid","yes_price_dollars":"0.4500","no_price_dollars":"0.5500"})");
  Fill f = fill_from_record(long_yes, Direction{Side::No, OrderSide::Sell});
  EXPECT_EQ(f.side, Side::No);
  EXPECT_EQ(f.order_side, OrderSide::Sell);
  EXPECT_DOUBLE_EQ(f.price, 0.55);
  EXPECT_EQ(f.direction, FillDirection::Recorded);
  const json silent = json::parse(R"({"order_id":"o1","yes_price":45,"no_price":55})");
  f = fill_from_record(silent, Direction{Side::Yes, OrderSide::Sell});
  EXPECT_EQ(f.side, Side::Yes);
  EXPECT_EQ(f.order_side, OrderSide::Sell);
  EXPECT_DOUBLE_EQ(f.price, 0.45);
  std::set<std::string> seen;
  auto fills = parse_fills(json::array({long_yes, json::parse(R"({"order_id":"o2","outcome_side":"yes","yes_price":45})")}),
                           [&](const std::string& id) { return seen.insert(id).second; },
                           [](const std::string& order_id) -> std::optional<Direction> {
                             if (order_id == "o1") return Direction{Side::No, OrderSide::Sell};
                             return std::nullopt;
                           });
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].side, Side::No);
  EXPECT_EQ(fills[0].order_side, OrderSide::Sell);
  EXPECT_EQ(fills[1].side, Side::Yes);
  EXPECT_EQ(fills[1].order_side, OrderSide::Buy);
}

// A fill without an id of its own is named by its record: the same record gets the
// same id on every poll and after a restart (a de-duplicator that starts afresh).
TEST(KalshiFill, IdsOfFillsWithoutOneComeFromTheirRecord) {
  std::set<std::string> seen;
  auto first_seen = [&](const std::string& id) { return seen.insert(id).second; };
  const json page = json::parse(R"([{"count":1},{"fill_id":"a"},{"id":""},{"fill_id":"a"},{"count":2}])");
  auto fills = parse_fills(page, first_seen, no_order);
  ASSERT_EQ(fills.size(), 4u);
  EXPECT_EQ(fills[1].fill_id, "a");
  std::set<std::string> ids;
  for (const Fill& f : fills) ids.insert(f.fill_id);
  EXPECT_EQ(ids.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(fills[i].fill_id.rfind("kalshi_fill_", 0), 0u) << fills[i].fill_id;
    EXPECT_EQ(fills[i].fill_id.size(), std::string("kalshi_fill_").size() + 16);
  }
  std::set<std::string> fresh;
  auto again = parse_fills(page, [&](const std::string& id) { return fresh.insert(id).second; }, no_order);
  ASSERT_EQ(again.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(again[i].fill_id, fills[i].fill_id);
  auto later = parse_fills(json::parse(R"([{"fill_id":"a"},{}])"), first_seen, no_order);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].fill_id.rfind("kalshi_fill_", 0), 0u);
  EXPECT_TRUE(parse_fills(json::parse(R"({"a":1})"), first_seen, no_order).empty());
}

// A page read again reports nothing new, id-less fills included; two identical id-less
// executions in one answer stay two.
TEST(KalshiFill, IdlessFillsAreReportedOnce) {
  std::set<std::string> seen;
  auto first_seen = [&](const std::string& id) { return seen.insert(id).second; };
  json page = json::parse(R"([{"ticker":"T","count":1,"yes_price":50},{"ticker":"T","count":1,"yes_price":50},
                              {"ticker":"T","count":2,"yes_price":50}])");
  auto first = parse_fills(page, first_seen, no_order);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1].fill_id, first[0].fill_id + "_1");
  EXPECT_NE(first[2].fill_id, first[0].fill_id);
  EXPECT_TRUE(parse_fills(page, first_seen, no_order).empty());
}

TEST(KalshiPositions, Rows) {
  auto listed = parse_positions(json::parse(R"({"market_positions":[
      {"ticker":"A","position_fp":"-5.00","total_traded_dollars":"6.50","market_exposure_dollars":"3.00",
       "market_exposure":999,"realized_pnl_dollars":"0.75","fees_paid_dollars":"0.20"},
      {"ticker":"B","position":3,"market_exposure":120,"realized_pnl_dollars":"1.00","fees_paid":7},
      {"ticker":"C","position_fp":"0.00","position":0},
      {"ticker":"D","position_fp":"1","market_exposure_dollars":null,"market_exposure":"45"},
      {"ticker":"E","position":"x"},
      {"ticker":"F","position":-2,"market_exposure_dollars":0,"total_traded_dollars":"1.00"},
      {"ticker":"G","position_fp":"NaN","position":3},
      {"ticker":"H","position":2,"market_exposure_dollars":"abc"},
      {"ticker":"I","position_fp":"-inf"},
      {"ticker":"J","position":4,"market_exposure":"n/a"},
      {"ticker":"K","position_fp":"0.00","position":3,"market_exposure":120},
      {"ticker":"L","position_fp":"0","position":-2}
    ], "positions":[{"ticker":"Z","position":9}]})"));
  ASSERT_TRUE(listed.has_value());
  const std::vector<Position>& ps = *listed;
  // A position or cost that is there but no number is kept as NaN (the engine refuses
  // the listing), also when "position" would read; "position_fp" decides wherever it is
  // given, its 0 too (K and L are flat, whatever "position" says).
  ASSERT_EQ(market_ids(ps), (std::vector<std::string>{"A", "B", "D", "E", "F", "G", "H", "I", "J"}));
  EXPECT_EQ(market_ids(ps, true), (std::vector<std::string>{"E", "G", "I"}));
  // The entry price is the position's cost over its size (the cost in dollars, else in
  // cents), worked out by hand: 3.00 / 5; 1.20 / 3; 0.45 / 1; none for a cost of 0.
  struct Want { const char* market; Side side; double size, entry; };
  for (const Want& w : {Want{"A", Side::No, 5.0, 0.6}, Want{"B", Side::Yes, 3.0, 0.4}, Want{"D", Side::Yes, 1.0, 0.45},
                        Want{"F", Side::No, 2.0, 0.0}}) {
    auto p = std::find_if(ps.begin(), ps.end(), [&](const Position& x) { return x.market_id == w.market; });
    ASSERT_NE(p, ps.end()) << w.market;
    EXPECT_EQ(p->side, w.side) << w.market;
    EXPECT_EQ(p->size, w.size) << w.market;
    EXPECT_DOUBLE_EQ(p->avg_entry_price, w.entry) << w.market;
    EXPECT_EQ(p->unrealized_pnl, 0.0) << w.market;  // the listing names no price
    EXPECT_EQ(p->exchange, "kalshi");
  }
  // What the venue locked in, less the fees it took (in dollars; else in cents).
  EXPECT_DOUBLE_EQ(ps[0].realized_pnl, 0.55);
  EXPECT_DOUBLE_EQ(ps[1].realized_pnl, 0.93);
  EXPECT_EQ(ps[6].size, 2.0);
  EXPECT_TRUE(std::isnan(ps[6].avg_entry_price));  // H: a cost that is no number
  EXPECT_TRUE(std::isnan(ps[8].avg_entry_price));  // J: likewise, in cents

  auto only_positions = parse_positions(json::parse(R"({"positions":[{"ticker":"Z","position":9}]})"));
  ASSERT_EQ(only_positions->size(), 1u);
  EXPECT_EQ((*only_positions)[0].market_id, "Z");
  // An empty list is a flat account; an answer without a list is no listing at all.
  auto flat = parse_positions(json::parse(R"({"market_positions":[],"cursor":""})"));
  ASSERT_TRUE(flat.has_value());
  EXPECT_TRUE(flat->empty());
  for (const char* none : {R"({"market_positions":{}})", R"({"market_positions":null})", R"([])", R"({"error":"x"})"})
    EXPECT_FALSE(parse_positions(json::parse(none)).has_value()) << none;
}

// A row that does not say which market or how many contracts refuses the whole listing:
// passed over, it would read as a market the account holds nothing of.
TEST(KalshiPositions, ARowWithoutItsMarketOrSizeRefusesTheListing) {
  const std::string good = R"({"ticker":"KX-OK","position_fp":"2.00","market_exposure_dollars":"1.00"})";
  struct Case { const char* row; const char* what; };
  for (const Case& c : {
           Case{R"({"ticker":"KX-A","quantity_fp":"10.00","market_exposure_dollars":"4.00"})", "no size (position_fp)"},
           Case{R"({"ticker":"KX-A","position_fp":null})", "no size (position_fp)"},
           Case{R"({"ticker":"KX-A","position_fp":null,"position":null})", "no size (position_fp)"},
           Case{R"({"position_fp":"3.00"})", "no market (ticker)"},
           Case{R"({"ticker":null,"position_fp":"3.00"})", "no market (ticker)"},
           Case{R"({"ticker":"","position_fp":"3.00"})", "no market (ticker)"},
           Case{R"({"market_ticker":"KX-A","position_fp":"3.00"})", "no market (ticker)"},
       }) {
    // Parsed as answers are, members in their order: the error quotes the row as sent.
    const net::AnswerJson page = net::AnswerJson::parse(R"({"market_positions":[)" + good + "," + c.row + "]}");
    EXPECT_EQ(exchange_error_text([&] { position_rows(page, 3); }),
              std::string("exchange error: kalshi: position fetch failed on page 3: row 2: ") + c.what + ": " + c.row);
  }
  // The older name alone, or beside a null one, still gives the size; a size of 0 is a
  // flat market, not a missing size.
  auto rows = position_rows(json::parse(R"({"market_positions":[{"ticker":"A","position_fp":null,"position":3},
      {"ticker":"B","position":-2},{"ticker":"C","position_fp":"0.00"}]})"), 1);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].position->size, 3.0);
  EXPECT_EQ((*rows)[1].position->side, Side::No);
  EXPECT_EQ((*rows)[2].ticker, "C");
  EXPECT_FALSE((*rows)[2].position.has_value());
}

// Dollar texts (_dollars, _fixed) are dollars; the deprecated "price" is dollars in the
// venue's answers now and cents in its earlier ones.
TEST(KalshiFill, DollarTextsAndTheDeprecatedPrice) {
  struct Case {
    const char* record;
    std::optional<Direction> placed;
    double price;
  };
  const Direction placed_no{Side::No, OrderSide::Buy};
  for (auto c : {
           // Only the _fixed texts and the deprecated price (0.55 dollars): 0.55, not 0.0055.
           Case{R"({"side":"yes","action":"buy","yes_price_fixed":"0.5500","no_price_fixed":"0.4500","price":0.55})",
                std::nullopt, 0.55},
           Case{R"({"side":"no","action":"buy","yes_price_fixed":"0.5500","no_price_fixed":"0.4500","price":0.45})",
                std::nullopt, 0.45},
           Case{R"({"side":"yes","yes_price_dollars":"0.5600","yes_price_fixed":"0.5500"})", std::nullopt, 0.56},
           Case{R"({"side":"yes","yes_price_fixed":"0.5500","yes_price":12})", std::nullopt, 0.55},
           // Null members name nothing.
           Case{R"({"side":"yes","yes_price_dollars":null,"yes_price":null,"yes_price_fixed":"0.5500"})", std::nullopt,
                0.55},
           Case{R"({"side":"no","no_price_dollars":null,"no_price":null,"yes_price_fixed":"0.5500"})", std::nullopt,
                0.45},
           // The other side's price alone: 1 less it.
           Case{R"({"side":"no","yes_price_fixed":"0.5500"})", std::nullopt, 0.45},
           Case{R"({"side":"no","yes_price":55})", std::nullopt, 0.45},
           // The deprecated price alone, in dollars or in cents.
           Case{R"({"side":"yes","price":0.55})", std::nullopt, 0.55},
           Case{R"({"side":"yes","price":55})", std::nullopt, 0.55},
           Case{R"({"side":"yes","price":1})", std::nullopt, 0.01},
           // Of the side the record names: an order placed on No books 1 less a yes price.
           Case{R"({"side":"yes","price":0.55})", placed_no, 0.45},
           Case{R"({"side":"yes","yes_price_fixed":"0.5500"})", placed_no, 0.45},
       }) {
    Fill f = fill_from_record(json::parse(c.record), c.placed);
    EXPECT_DOUBLE_EQ(f.price, c.price) << c.record;
  }
}

// Whose a listed fill or order is: the primary subaccount's when it states 0 or none.
TEST(KalshiSubaccount, OfARecord) {
  struct Case { const char* record; Subaccount whose; };
  for (const Case& c : {Case{R"({})", Subaccount::Primary}, Case{R"({"subaccount_number":null})", Subaccount::Primary},
                        Case{R"({"subaccount_number":0})", Subaccount::Primary},
                        Case{R"({"subaccount_number":"0"})", Subaccount::Primary},
                        Case{R"({"subaccount_number":0.0})", Subaccount::Primary},
                        Case{R"({"subaccount_number":1})", Subaccount::Other},
                        Case{R"({"subaccount_number":"63"})", Subaccount::Other},
                        Case{R"({"subaccount_number":1e3})", Subaccount::Other},
                        Case{R"({"subaccount_number":-1})", Subaccount::Unreadable},
                        Case{R"({"subaccount_number":2.5})", Subaccount::Unreadable},
                        Case{R"({"subaccount_number":"two"})", Subaccount::Unreadable},
                        Case{R"({"subaccount_number":""})", Subaccount::Unreadable},
                        Case{R"({"subaccount_number":true})", Subaccount::Unreadable},
                        Case{R"({"subaccount_number":"inf"})", Subaccount::Unreadable},
                        Case{R"({"subaccount_number":"nan"})", Subaccount::Unreadable},
                        Case{R"({"subaccount_number":[0]})", Subaccount::Unreadable}})
    EXPECT_EQ(subaccount_of(json::parse(c.record)), c.whose) << c.record;
}

// A settlement is booked as the sale of the net contracts held, at what one of them paid.
// The payouts below are worked out by hand from the record's revenue and counts: revenue =
// yes x paid + no x (1 - paid), paid a YES contract's payout in dollars.
TEST(KalshiSettlement, TheSaleOfTheNetCountAtWhatTheVenuePaid) {
  struct Case {
    const char* name;
    const char* record;
    Side side;
    double size;
    double price;
  };
  const char* at = R"("settled_time":"2024-01-01T00:00:10Z")";
  auto with = [&](const std::string& members) { return "{" + members + "," + at + "}"; };
  const std::string yes_won = with(R"("ticker":"KX-A","market_result":"yes","yes_count_fp":"4.00","no_count_fp":"0.00",
                                      "yes_total_cost_dollars":"1.6000","revenue":400,"value":100)");
  const std::string yes_lost = with(R"("ticker":"KX-A","market_result":"no","yes_count_fp":"4.00","no_count_fp":"0.00",
                                       "revenue":0,"value":0)");
  const std::string no_won = with(R"("ticker":"KX-A","market_result":"no","yes_count_fp":"0.00","no_count_fp":"2.50",
                                      "revenue":250)");
  const std::string scalar = with(R"("ticker":"KX-A","market_result":"scalar","yes_count_fp":"0.00",
                                      "no_count_fp":"10.00","revenue":700,"value":30)");
  // Both outcomes listed: 4 YES and 1 NO settled yes pay 400 (the NO nothing): 3 YES net at 1.
  const std::string both = with(R"("ticker":"KX-A","market_result":"yes","yes_count_fp":"4.00","no_count_fp":"1.00",
                                    "revenue":400)");
  // The older whole counts, and no revenue: the result says what a contract paid.
  const std::string older = with(R"("ticker":"KX-A","market_result":"no","yes_count":0,"no_count":3)");
  const std::string scalar_value = with(R"("ticker":"KX-A","market_result":"scalar","yes_count_fp":"2.00",
                                            "no_count_fp":"0.00","value":45)");
  const Case cases[] = {
      {"YES held, yes", yes_won.c_str(), Side::Yes, 4.0, 1.0},
      {"YES held, no", yes_lost.c_str(), Side::Yes, 4.0, 0.0},
      {"NO held, no", no_won.c_str(), Side::No, 2.5, 1.0},
      {"NO held, scalar at 30 cents", scalar.c_str(), Side::No, 10.0, 0.70},
      {"both held", both.c_str(), Side::Yes, 3.0, 1.0},
      {"older counts, no revenue", older.c_str(), Side::No, 3.0, 1.0},
      {"scalar value, no revenue", scalar_value.c_str(), Side::Yes, 2.0, 0.45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live::EntryFill e = settlement_of_record(json::parse(c.record), [](const std::string&) { return true; });
    ASSERT_TRUE(e.fill.has_value());
    const Fill& f = *e.fill;
    EXPECT_TRUE(f.settlement);
    EXPECT_EQ(f.fill_id, "settlement:KX-A:2024-01-01T00:00:10Z");
    EXPECT_EQ(f.order_id, "");
    EXPECT_EQ(f.market_id, "KX-A");
    EXPECT_EQ(f.side, c.side);
    EXPECT_EQ(f.order_side, OrderSide::Sell);
    EXPECT_DOUBLE_EQ(f.size, c.size);
    EXPECT_NEAR(f.price, c.price, 1e-12);
    EXPECT_EQ(f.fee, 0.0);
    EXPECT_EQ(f.timestamp, 1704067210.0);
    EXPECT_EQ(f.exchange, "kalshi");
  }
}

// What no sale can be made of: passed over where nothing is held net (or another
// subaccount's, or one seen already), an unreadable entry where the record cannot say.
TEST(KalshiSettlement, RecordsThatBookNothing) {
  struct Case {
    const char* name;
    const char* record;
    bool unreadable;
  };
  const Case cases[] = {
      {"as many NO as YES", R"({"ticker":"KX-A","settled_time":"2024-01-01T00:00:10Z","yes_count_fp":"2.00",
                                 "no_count_fp":"2.00","revenue":200})", false},
      {"nothing held", R"({"ticker":"KX-A","settled_time":"2024-01-01T00:00:10Z","yes_count_fp":"0.00",
                            "no_count_fp":"0.00","revenue":0})", false},
      {"another subaccount's", R"({"ticker":"KX-A","settled_time":"2024-01-01T00:00:10Z","yes_count_fp":"1.00",
                                    "revenue":100,"subaccount_number":2})", false},
      {"no ticker", R"({"settled_time":"2024-01-01T00:00:10Z","yes_count_fp":"1.00","revenue":100})", true},
      {"no settled time", R"({"ticker":"KX-A","yes_count_fp":"1.00","revenue":100})", true},
      {"a settled time that is no time", R"({"ticker":"KX-A","settled_time":"soon","yes_count_fp":"1.00",
                                              "revenue":100})", true},
      {"no counts", R"({"ticker":"KX-A","settled_time":"2024-01-01T00:00:10Z","revenue":100})", true},
      {"a count that is no count", R"({"ticker":"KX-A","settled_time":"2024-01-01T00:00:10Z","yes_count_fp":"-1.00",
                                        "revenue":0})", true},
      // 2 YES cannot pay 3 dollars.
      {"more revenue than the contracts pay", R"({"ticker":"KX-A","settled_time":"2024-01-01T00:00:10Z",
                                                   "yes_count_fp":"2.00","no_count_fp":"0.00","revenue":300})", true},
      {"no revenue and a scalar without its value", R"({"ticker":"KX-A","settled_time":"2024-01-01T00:00:10Z",
                                                         "market_result":"scalar","yes_count_fp":"2.00"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live::EntryFill e = settlement_of_record(json::parse(c.record), [](const std::string&) { return true; });
    EXPECT_FALSE(e.fill.has_value());
    EXPECT_EQ(e.unreadable != nullptr, c.unreadable);
  }
  // One the connector reported already.
  int asked = 0;
  live::EntryFill seen = settlement_of_record(
      json::parse(R"({"ticker":"KX-A","settled_time":"2024-01-01T00:00:10Z","yes_count_fp":"1.00","revenue":100})"),
      [&](const std::string& id) {
        ++asked;
        EXPECT_EQ(id, "settlement:KX-A:2024-01-01T00:00:10Z");
        return false;
      });
  EXPECT_FALSE(seen.fill.has_value());
  EXPECT_EQ(seen.unreadable, nullptr);
  EXPECT_EQ(asked, 1);
}
