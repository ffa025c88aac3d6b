#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/limitless/orders.h"
#include "exchanges/limitless/parse.h"
#include "exchanges/polymarket/order.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "net/answer_json.h"

using namespace vt;
using namespace vt::limitless;
using nlohmann::json;
using vt::test_support::exchange_error_text;
using vt::test_support::kNoError;
using vt::test_support::market_ids;

namespace {

struct Poller {
  std::set<std::string> seen;
  double mark = 0.0;
  std::map<std::string, Side> sides;
  std::vector<Fill> poll(const char* body) {
    auto r = parse_trades(
        json::parse(body), mark, [&](const std::string& k) { return seen.insert(k).second; },
        [&](const std::string& id) {
          auto it = sides.find(id);
          return it == sides.end() ? Side::Yes : it->second;
        });
    mark = r.newest;
    return r.fills;
  }
};

// A fill id made from a trade's record: the prefix and 16 hexadecimal digits.
bool content_named(const std::string& id) {
  const std::string prefix = "limitless_fill_";
  return id.rfind(prefix, 0) == 0 && id.size() == prefix.size() + 16 &&
         id.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

}  // namespace

TEST(LimitlessTrades, FieldsAndAlternativeKeys) {
  Poller p;
  p.sides["o2"] = Side::No;
  auto fills = p.poll(R"({"trades":[
      {"tradeId":"t1","orderId":"o1","slug":"btc-up","asset_id":"123","price":"0.55","size":10,"fee":0.1,
       "side":"SELL","isMaker":true,"matchTime":100},
      {"tradeID":"t2","orderID":"o2","tokenID":"456","price":0.4,"size":"2","side":"Buy","is_maker":"true","timestamp":101}]})");
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].fill_id, "t1");
  EXPECT_EQ(fills[0].order_id, "o1");
  EXPECT_EQ(fills[0].market_id, "btc-up");
  EXPECT_EQ(*fills[0].token_id, "123");
  EXPECT_EQ(fills[0].price, 0.55);
  EXPECT_EQ(fills[0].size, 10.0);
  EXPECT_EQ(fills[0].fee, 0.1);
  EXPECT_EQ(fills[0].order_side, OrderSide::Sell);
  EXPECT_TRUE(fills[0].is_maker);
  EXPECT_EQ(fills[0].timestamp, 100.0);
  EXPECT_EQ(fills[0].side, Side::Yes);
  EXPECT_EQ(fills[0].exchange, "limitless");
  EXPECT_EQ(fills[1].fill_id, "t2");
  EXPECT_EQ(fills[1].market_id, "456");  // no slug: the token id
  EXPECT_EQ(*fills[1].token_id, "456");
  EXPECT_EQ(fills[1].order_side, OrderSide::Buy);
  EXPECT_FALSE(fills[1].is_maker);  // a string is not a boolean
  EXPECT_EQ(fills[1].side, Side::No);
}

TEST(LimitlessTrades, SideText) {
  struct Case { const char* side; OrderSide os; };
  for (auto c : {Case{R"("SELL")", OrderSide::Sell}, Case{R"("Sell")", OrderSide::Sell}, Case{R"("b")", OrderSide::Sell},
                 Case{R"("")", OrderSide::Sell}, Case{R"("BUY")", OrderSide::Buy}, Case{R"("Buy")", OrderSide::Buy},
                 Case{"1", OrderSide::Buy}, Case{"null", OrderSide::Buy}}) {
    Poller p;
    std::string body = std::string(R"([{"tradeId":"x","price":1,"size":1,"side":)") + c.side + "}]";
    auto fills = p.poll(body.c_str());
    ASSERT_EQ(fills.size(), 1u) << c.side;
    EXPECT_EQ(fills[0].order_side, c.os) << c.side;
  }
}

TEST(LimitlessTrades, UnusableRecordsAreSkipped) {
  Poller p;
  auto fills = p.poll(R"([{"tradeId":"a","price":1,"size":0},{"tradeId":"b","price":1,"size":-1},
                          {"tradeId":"c","price":1,"size":"nan"},{"tradeId":"d","price":0,"size":1},
                          {"tradeId":"e","price":"abc","size":1},{"tradeId":"f","price":1,"size":"inf"},
                          {"tradeId":"a","price":1,"size":1},{"tradeId":"g","price":1,"size":1},{"tradeId":"g","price":1,"size":1}])");
  ASSERT_EQ(fills.size(), 1u);  // "a" again is a known key; one "g" only
  EXPECT_EQ(fills[0].fill_id, "g");
  EXPECT_TRUE(p.poll(R"({"trades":{}})").empty());
  EXPECT_TRUE(p.poll(R"({"other":[]})").empty());
}

TEST(LimitlessTrades, NullIdCountsAsMissingAndIdsComeFromTheRecord) {
  Poller p;
  const char* body = R"([{"tradeId":null,"id":"zz","price":1,"size":1,"matchTime":5},
                         {"price":1,"size":2,"matchTime":5}])";
  auto fills = p.poll(body);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_TRUE(content_named(fills[0].fill_id)) << fills[0].fill_id;
  EXPECT_TRUE(content_named(fills[1].fill_id)) << fills[1].fill_id;
  EXPECT_NE(fills[0].fill_id, fills[1].fill_id);
  // A new connector (a restart) names the same trades the same way.
  Poller restarted;
  auto again = restarted.poll(body);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].fill_id, fills[0].fill_id);
  EXPECT_EQ(again[1].fill_id, fills[1].fill_id);
}

// A trade without an id is keyed by its content: the venue returns the whole list on
// every poll, and the same trade must not be reported once per poll.
TEST(LimitlessTrades, IdlessTradeReportedOnceAcrossPolls) {
  Poller p;
  const char* body = R"([{"orderId":"o1","price":0.5,"size":3,"matchTime":1700000000},
                         {"orderId":"o1","price":0.5,"size":3,"matchTime":1700000000}])";
  auto first = p.poll(body);
  ASSERT_EQ(first.size(), 2u);  // two identical executions in one answer stay two
  EXPECT_TRUE(p.poll(body).empty());
  EXPECT_TRUE(p.poll(body).empty());
  // An id-less trade whose size was unusable does not take the key of the next one.
  Poller q;
  auto got = q.poll(R"([{"price":1,"size":0,"matchTime":7},{"price":1,"size":1,"matchTime":7}])");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(content_named(got[0].fill_id)) << got[0].fill_id;
  EXPECT_EQ(got[0].size, 1.0);
}

// A trade that reaches the venue's list late, with a time older than the newest one
// already seen, is still reported when it falls inside the overlap window.
TEST(LimitlessTrades, LateTradesInsideTheWindowAreKept) {
  Poller p;
  ASSERT_EQ(p.poll(R"([{"tradeId":"n","price":1,"size":1,"matchTime":1700000200}])").size(), 1u);
  EXPECT_EQ(p.mark, 1700000200.0);
  auto late = p.poll(R"([{"tradeId":"n","price":1,"size":1,"matchTime":1700000200},
                         {"tradeId":"late","price":1,"size":1,"matchTime":1700000100},
                         {"tradeId":"ancient","price":1,"size":1,"matchTime":1699990000},
                         {"tradeId":"same","price":1,"size":1,"matchTime":1700000200}])");
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].fill_id, "late");
  EXPECT_EQ(late[1].fill_id, "same");
  EXPECT_EQ(p.mark, 1700000200.0);  // the mark never goes back
}

// The venue writes milliseconds: fills and the mark are in seconds, the overlap ten
// minutes of them; a time below 1e11 is taken as seconds already.
TEST(LimitlessTrades, MillisecondTimesAreSeconds) {
  Poller p;
  auto first = p.poll(R"([{"tradeId":"a","price":1,"size":1,"matchTime":1700000200123},
                          {"tradeId":"b","price":1,"size":1,"timestamp":"1700000100000"}])");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].timestamp, 1700000200.123);
  EXPECT_EQ(first[1].timestamp, 1700000100.0);
  EXPECT_FALSE(first[1].whole_second);  // milliseconds on a second's start
  EXPECT_EQ(p.mark, 1700000200.123);
  auto next = p.poll(R"([{"tradeId":"late","price":1,"size":1,"matchTime":1699999700000},
                         {"tradeId":"ancient","price":1,"size":1,"matchTime":1699999500000},
                         {"tradeId":"secs","price":1,"size":1,"matchTime":1700000300.5}])");
  ASSERT_EQ(next.size(), 2u);  // 500 s before the mark is inside the overlap, 700 s is not
  EXPECT_EQ(next[0].fill_id, "late");
  EXPECT_EQ(next[0].timestamp, 1699999700.0);
  EXPECT_EQ(next[1].timestamp, 1700000300.5);
  EXPECT_FALSE(next[1].whole_second);
}

// The listing as the venue's client models it: {"clob": [...], "amm": [...]}. Amounts
// in millionths (USDC's 6 decimals) unless the market's collateral names others.
TEST(LimitlessPositions, ClobAndAmmEntries) {
  auto ps = parse_positions(json::parse(R"({"accumulativePoints":"12.5",
    "clob":[
      {"market":{"slug":"btc","title":"BTC","tokens":{"yes":"111","no":"222"}},
       "tokensBalance":{"yes":"40000000","no":"2500000"},
       "positions":{"yes":{"cost":"16000000","fillPrice":"400000","unrealizedPnl":"0"},
                    "no":{"cost":"1500000"}}},
      {"market":{"slug":"flat"},"tokensBalance":{"yes":"0","no":0},"positions":{}},
      {"market":{"slug":"dec2","collateral":{"symbol":"X","decimals":2}},"tokensBalance":{"yes":0,"no":350},
       "positions":{"no":{"cost":"70"}}},
      {"market":{"slug":"nan"},"tokensBalance":{"yes":"lots","no":"0"}},
      {"market":{"slug":"nocost"},"tokensBalance":{"yes":"1000000","no":"0"}}],
    "amm":[
      {"market":{"slug":"eth","collateral":{"decimals":6}},"outcomeIndex":1,"outcomeTokenAmount":"8000000",
       "collateralAmount":"2000000","unrealizedPnl":"0.3"},
      {"market":{"slug":"sold"},"outcomeIndex":0,"outcomeTokenAmount":"0","collateralAmount":"5"}]})"));
  ASSERT_EQ(market_ids(ps), (std::vector<std::string>{"btc", "btc", "dec2", "nan", "nocost", "eth"}));
  EXPECT_EQ(market_ids(ps, true), (std::vector<std::string>{"nan"}));
  struct Want { Side side; double size, entry; std::optional<std::string> token; };
  // Worked out by hand: 16 / 40 = 0.4; 1.5 / 2.5 = 0.6; 0.70 / 3.50 = 0.2; 2 / 8 = 0.25.
  const Want want[] = {{Side::Yes, 40.0, 0.4, "111"}, {Side::No, 2.5, 0.6, "222"}, {Side::No, 3.5, 0.2, std::nullopt},
                       {Side::Yes, NAN, 0.0, std::nullopt}, {Side::Yes, 1.0, 0.0, std::nullopt},
                       {Side::No, 8.0, 0.25, std::nullopt}};
  for (size_t i = 0; i < ps.size(); ++i) {
    EXPECT_EQ(ps[i].side, want[i].side) << i;
    if (!std::isnan(want[i].size)) {
      EXPECT_DOUBLE_EQ(ps[i].size, want[i].size) << i;
    }
    EXPECT_DOUBLE_EQ(ps[i].avg_entry_price, want[i].entry) << i;
    EXPECT_EQ(ps[i].token_id, want[i].token) << i;
    EXPECT_EQ(ps[i].realized_pnl, 0.0);
    EXPECT_EQ(ps[i].unrealized_pnl, 0.0);
    EXPECT_EQ(ps[i].exchange, "limitless");
  }
  EXPECT_TRUE(parse_positions(json::parse(R"({"clob":[],"amm":[]})")).empty());  // an account that holds nothing
  EXPECT_EQ(
      parse_positions(json::parse(R"({"clob":[{"market":{"slug":"a"},"tokensBalance":{"yes":"1","no":"0"}}]})")).size(),
      1u);  // one list alone
}

// A listing the connector cannot read whole is not taken at all.
TEST(LimitlessPositions, UnreadableListingsAreRefusedWhole) {
  const std::string prefix = "exchange error: limitless: position parse error: ";
  struct Case { const char* body; const char* why; };
  for (const Case& c : {
           Case{R"({"positions":[{"slug":"a","size":1}]})", "the listing has no \"clob\" or \"amm\" list"},
           Case{R"([{"slug":"a","size":1}])", "the listing has no \"clob\" or \"amm\" list"},
           Case{R"({"clob":{},"amm":null})", "the listing has no \"clob\" or \"amm\" list"},
           Case{R"({"clob":[{"market":{"slug":"m","collateral":{"decimals":"6"}},"tokensBalance":{"yes":"5","no":"0"}}]})",
                "the collateral of market 'm' names no decimals from 0 to 18"},
       }) {
    EXPECT_EQ(exchange_error_text([&] { parse_positions(json::parse(c.body)); }), prefix + c.why) << c.body;
  }
}

// A row that cannot be read whole (its market, size or outcome missing, null or under
// another name) refuses the whole listing, naming the row (counted over "clob", then
// "amm"), even when the row would hold nothing: skipped, a row holding shares would wipe
// the position.
TEST(LimitlessPositions, ARowReadInPartRefusesTheListing) {
  const std::string prefix = "exchange error: limitless: position fetch failed: row ";
  const std::string ok = R"({"market":{"slug":"ok"},"tokensBalance":{"yes":"1","no":"0"}})";
  // The listing: `clob` rows, then `amm` rows; the refusal names row `row` (quoted as
  // compact JSON) and what it lacks.
  struct Case { std::vector<std::string> clob, amm; std::size_t row; const char* what; };
  const Case cases[] = {
      {{"3"}, {}, 1, "not an object"},
      {{}, {R"("x")"}, 1, "not an object"},
      {{ok, R"({"market":{"title":"no slug"},"tokensBalance":{"yes":"0","no":"5"}})"}, {}, 2, "no market (market.slug)"},
      {{R"({"market":{"slug":"m"},"tokensBalance":{"yes":"5"}})"}, {}, 1, "no size (tokensBalance.no)"},
      {{R"({"market":{"slug":"m"},"tokensBalance":{"yes":null,"no":"5"}})"}, {}, 1, "no size (tokensBalance.yes)"},
      {{R"({"market":{"slug":"m"},"balances":{"yes":"5","no":"0"}})"}, {}, 1, "no size (tokensBalance.yes)"},
      {{ok}, {R"({"outcomeIndex":0,"outcomeTokenAmount":"5"})"}, 2, "no market (market.slug)"},
      {{}, {R"({"market":{"slug":"m"},"outcomeIndex":2,"outcomeTokenAmount":"5"})"}, 1, "no outcome (outcomeIndex 0 or 1)"},
      {{}, {R"({"market":{"slug":"m"},"outcomeTokenAmount":"0"})"}, 1, "no outcome (outcomeIndex 0 or 1)"},
      {{}, {R"({"market":{"slug":"m"},"outcomeIndex":1,"amount":"5"})"}, 1, "no size (outcomeTokenAmount)"},
      {{}, {R"({"market":{"slug":"m"},"outcomeIndex":1,"outcomeTokenAmount":{"raw":"5"}})"}, 1,
       "no size (outcomeTokenAmount)"},
  };
  auto list = [](const std::vector<std::string>& rows) {
    std::string out = "[";
    for (const std::string& r : rows) out += (out.size() > 1 ? "," : "") + r;
    return out + "]";
  };
  for (const Case& c : cases) {
    const json body = json::parse(R"({"clob":)" + list(c.clob) + R"(,"amm":)" + list(c.amm) + "}");
    const std::string& row = c.row <= c.clob.size() ? c.clob[c.row - 1] : c.amm[c.row - 1 - c.clob.size()];
    EXPECT_EQ(exchange_error_text([&] { parse_positions(body); }),
              prefix + std::to_string(c.row) + ": " + c.what + ": " + json::parse(row).dump())
        << body.dump();
  }
  // Rows that name all they hold are read, those of no shares too.
  EXPECT_EQ(market_ids(parse_positions(json::parse(
                R"({"clob":[)" + ok + R"(,{"market":{"slug":"flat"},"tokensBalance":{"yes":"0","no":0}}],
                    "amm":[{"market":{"slug":"m"},"outcomeIndex":1,"outcomeTokenAmount":"0"}]})"))),
            std::vector<std::string>{"ok"});
}

TEST(LimitlessCancelCount, OnlyNonNegativeIntegers) {
  EXPECT_EQ(canceled_count(json::parse(R"({"canceled":3})")), 3u);
  EXPECT_EQ(canceled_count(json::parse(R"({"canceled":18446744073709551615})")), 18446744073709551615ull);
  for (const char* body : {R"({"canceled":[1]})", R"({"canceled":-1})", R"({"canceled":2.5})", R"({"canceled":"3"})",
                           R"({})", R"([])", "3"})
    EXPECT_EQ(canceled_count(json::parse(body)), 0u) << body;
}

TEST(LimitlessOrders, OrderType) {
  OrderRequest r;
  struct Case { OrderType t; TimeInForce tif; const char* text; };
  for (auto c : {Case{OrderType::Market, TimeInForce::GTC, "FOK"}, Case{OrderType::Market, TimeInForce::Day, "FOK"},
                 Case{OrderType::Limit, TimeInForce::GTC, "GTC"}, Case{OrderType::Limit, TimeInForce::GTD, "GTD"},
                 Case{OrderType::Limit, TimeInForce::FOK, "FOK"}, Case{OrderType::Limit, TimeInForce::FAK, "FAK"},
                 Case{OrderType::Limit, TimeInForce::Day, "GTC"}}) {
    r.order_type = c.t;
    r.time_in_force = c.tif;
    EXPECT_STREQ(vt::polymarket_order_type(r.order_type, r.time_in_force), c.text);
  }
}

TEST(LimitlessOrders, PriceAndSizeChecks) {
  auto err = [](double price, double size) {
    OrderRequest r;
    r.price = price;
    r.size = size;
    return exchange_error_text([&] { check_price_and_size(r); });
  };
  EXPECT_EQ(err(0.5, 1), kNoError);
  EXPECT_EQ(err(0, 1), "exchange error: limitless: invalid price: 0");
  EXPECT_EQ(err(-0.0, 1), "exchange error: limitless: invalid price: -0");
  EXPECT_EQ(err(std::nan(""), 1), "exchange error: limitless: invalid price: NaN");
  EXPECT_EQ(err(INFINITY, 1), "exchange error: limitless: invalid price: inf");
  EXPECT_EQ(err(0.5, -2), "exchange error: limitless: invalid size: -2");
  EXPECT_EQ(err(-1, -2), "exchange error: limitless: invalid price: -1");
}

TEST(LimitlessOrders, PathSegments) {
  EXPECT_EQ(exchange_error_text([] { check_path_segment("btc-up_2024.v2", "slug"); }), kNoError);
  EXPECT_EQ(exchange_error_text([] { check_path_segment("", "order_id"); }), "exchange error: limitless: order_id is empty");
  for (const char* bad : {"a/b", "a b", "caf\xC3\xA9", "a?b", "%2e", ".", ".."})
    EXPECT_EQ(exchange_error_text([&] { check_path_segment(bad, "slug"); }), "exchange error: limitless: invalid characters in slug")
        << bad;
}

// A trade's time as the venue writes it (milliseconds), as ISO text, or as the block time
// the venue's client models; 1700000000 is 2023-11-14T22:13:20Z.
TEST(LimitlessTrades, TimesInEveryForm) {
  struct Case {
    const char* record;
    std::optional<double> secs;
  };
  for (auto c : {Case{R"({"matchTime":1700000000123})", 1700000000.123},
                 Case{R"({"matchTime":"2023-11-14T22:13:20.123Z"})", 1700000000.123},
                 Case{R"({"matchTime":"2023-11-14T23:13:20+01:00"})", 1700000000.0},
                 Case{R"({"blockTimestamp":1700000000})", 1700000000.0},
                 Case{R"({"matchTime":null,"blockTimestamp":1700000000})", 1700000000.0},
                 Case{R"({"matchTime":"NaN","timestamp":"1700000000000"})", 1700000000.0},
                 Case{R"({"createdAt":"2023-11-14T22:13:20Z"})", 1700000000.0},
                 Case{R"({"matchTime":"soon"})", std::nullopt},
                 Case{R"({"matchTime":"Infinity"})", std::nullopt},
                 Case{R"({})", std::nullopt}}) {
    EXPECT_EQ(trade_time(json::parse(c.record)), c.secs) << c.record;
  }
}

// A trade whose time does not read is never taken for one older than the mark: it is
// booked once (time 0, which the frame books at the receive time), on whichever poll
// first lists it.
TEST(LimitlessTrades, ATradeWithoutATimeIsNeverPassedOver) {
  Poller p;
  ASSERT_EQ(p.poll(R"([{"tradeId":"a","price":0.5,"size":1,"matchTime":1700000000000}])").size(), 1u);
  auto later = p.poll(R"([{"tradeId":"b","price":0.5,"size":2,"matchTime":"soon"},
                          {"tradeId":"c","price":0.5,"size":3},
                          {"tradeId":"a","price":0.5,"size":1,"matchTime":1700000000000}])");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].fill_id, "b");
  EXPECT_EQ(later[0].timestamp, 0.0);
  EXPECT_EQ(later[1].fill_id, "c");
  EXPECT_EQ(p.mark, 1700000000.0);
  EXPECT_TRUE(p.poll(R"([{"tradeId":"b","price":0.5,"size":2,"matchTime":"soon"}])").empty());  // once
}

// Error texts quote a market's slug as an excerpt: 500 bytes and its length.
TEST(LimitlessPositions, ErrorsQuoteTheSlugAsAnExcerpt) {
  const std::string slug(2'000'000, 's');
  const std::string quoted = std::string(500, 's') + "...[2000000 bytes]";
  const std::string prefix = "exchange error: limitless: position parse error: ";
  const std::string row = R"({"market":{"slug":")" + slug + R"("},"outcomeIndex":7,"outcomeTokenAmount":"5"})";
  EXPECT_EQ(exchange_error_text([&] { parse_positions(json::parse(R"({"amm":[)" + row + "]}")); }),
            "exchange error: limitless: position fetch failed: row 1: no outcome (outcomeIndex 0 or 1): " +
                row.substr(0, 500) + "...[" + std::to_string(row.size()) + " bytes]");
  EXPECT_EQ(exchange_error_text([&] {
              parse_positions(json::parse(R"({"clob":[{"market":{"slug":")" + slug +
                                          R"(","collateral":{"decimals":99}},"tokensBalance":{"yes":"5","no":"0"}}]})"));
            }),
            prefix + "the collateral of market '" + quoted + "' names no decimals from 0 to 18");
}

// The account's order in a market's user orders, sought by the salt and signature it was
// signed with.
TEST(LimitlessUserOrders, FoundBySaltAndSignatureAndReadByStatus) {
  const std::string sig = "0x" + std::string(130, 'a');
  auto row = [&](const std::string& salt, const char* status, const std::string& signature) {
    return R"({"id":"L1","salt":)" + salt + R"(,"signature":")" + signature + R"(","status":")" + status + "\"}";
  };
  struct Case { std::string body; std::string want; };
  const Case cases[] = {
      {"[" + row("77", "LIVE", sig) + "]", "L1 open"},
      {R"({"orders":[)" + row("\"77\"", "live", "0x" + std::string(130, 'A')) + "]}", "L1 open"},
      {"[" + row("77", "MATCHED", sig) + "]", "L1 filled"},
      {"[" + row("77", "CANCELLED", sig) + "]", "L1 canceled at the venue"},
      {"[" + row("77", "EXPIRED", sig) + "]", "L1 expired at the venue"},
      // Another order: another salt, or the same salt signed otherwise.
      {"[" + row("78", "LIVE", sig) + "," + row("77", "LIVE", "0x" + std::string(130, 'b')) + "]", "none"},
      {"[]", "none"},
      // Nothing certain.
      {"[" + row("77", "PENDING", sig) + "]", "failed: the order's status is none the venue documents"},
      {R"([{"salt":77,"status":"LIVE"}])", "failed: the order's row names no id"},
      {R"({"error":"x"})", "failed: no order list"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      std::optional<UnansweredLookup> l = find_user_order(json::parse(c.body), 77, sig, "m");
      got = !l ? "none" : *l->order_id + (l->open ? " open" : " " + l->reason);
    } catch (const EngineError& e) {
      const std::string prefix = "exchange error: limitless: order look-up in market 'm' failed: ";
      ASSERT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
      got = "failed: " + std::string(e.what()).substr(prefix.size());
    }
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.body;
  }
}
