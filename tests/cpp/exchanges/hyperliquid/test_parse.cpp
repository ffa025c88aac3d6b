#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/hyperliquid/parse.h"
#include "exchanges/venue_test_support.h"
#include "net/answer_json.h"

using namespace vt;
using namespace vt::hyperliquid;
using nlohmann::ordered_json;
using vt::test_support::Seen;
using vt::test_support::market_ids;

namespace {

Fill one(const char* text) { return fill_from_object(ordered_json::parse(text)); }

}  // namespace

TEST(HyperliquidFills, Requests) {
  Address user{};
  user[19] = 0xab;
  EXPECT_EQ(fills_request(user, 1700000000000).dump(),
            R"({"type":"userFillsByTime","user":"0x00000000000000000000000000000000000000ab","startTime":1700000000000})");
  EXPECT_EQ(positions_request(user).dump(),
            R"({"type":"clearinghouseState","user":"0x00000000000000000000000000000000000000ab"})");
  EXPECT_EQ(fill_start_time(0.0, 1700000000000), 1700000000000u - 3600000u);
  EXPECT_EQ(fill_start_time(1700000000123.9, 1800000000000), 1700000000123u);
  EXPECT_EQ(fill_start_time(0.0, 3599999), 0u);
}

TEST(HyperliquidFills, Mapping) {
  const Fill f = one(R"({"coin":"BTC","px":"65000.5","sz":"0.01","side":"A","time":1700000000123,"fee":"-0.25",)"
                     R"("tid":987,"oid":77,"crossed":false,"hash":"0xab"})");
  EXPECT_EQ(f.fill_id, "987");
  EXPECT_EQ(f.order_id, "77");
  EXPECT_EQ(f.market_id, "BTC");
  EXPECT_EQ(f.side, Side::Long);
  EXPECT_EQ(f.order_side, OrderSide::Sell);
  EXPECT_EQ(f.price, 65000.5);
  EXPECT_EQ(f.size, 0.01);
  EXPECT_EQ(f.fee, -0.25);  // a maker rebate keeps its sign
  EXPECT_EQ(f.timestamp, 1700000000.123);
  EXPECT_FALSE(f.token_id);
  EXPECT_EQ(f.exchange, "hyperliquid");
  EXPECT_TRUE(f.is_maker);
  EXPECT_EQ(f.multiplier, 1.0);

  EXPECT_EQ(one(R"({"tid":"987"})").fill_id, "987");
  EXPECT_EQ(one(R"({"oid":"x1"})").order_id, "x1");
  EXPECT_EQ(one(R"({"oid":-3})").order_id, "");
  EXPECT_EQ(one(R"({"fee":"0.5"})").fee, 0.5);
  EXPECT_EQ(one(R"({"px":65000.5})").price, 0.0);  // only strings are read
  struct Side_ { const char* json; OrderSide side; };
  for (auto c : {Side_{R"({"side":"B"})", OrderSide::Buy}, Side_{R"({"side":"A"})", OrderSide::Sell},
                 Side_{R"({"side":"b"})", OrderSide::Sell}, Side_{R"({"side":"BB"})", OrderSide::Sell},
                 Side_{R"({})", OrderSide::Buy}, Side_{R"({"side":1})", OrderSide::Buy}})
    EXPECT_EQ(one(c.json).order_side, c.side) << c.json;
  struct Maker { const char* json; bool maker; };
  for (auto c : {Maker{R"({"crossed":true})", false}, Maker{R"({"crossed":false})", true}, Maker{R"({})", false},
                 Maker{R"({"crossed":"false"})", false}})
    EXPECT_EQ(one(c.json).is_maker, c.maker) << c.json;
}

TEST(HyperliquidFills, Times) {
  // Text at most 1e12 is seconds, above it milliseconds; a JSON integer is always
  // milliseconds. Only text of whole seconds names a whole second (Fill::whole_second): a
  // time of milliseconds on a second's start names that millisecond.
  struct Case { const char* json; double ts; bool whole = false; };
  for (auto c : {Case{R"({"time":"1700000000"})", 1700000000.0, true},
                 Case{R"({"time":"1700000000.5"})", 1700000000.5},
                 Case{R"({"time":"1700000000123"})", 1700000000.123},
                 Case{R"({"time":"1700000000000"})", 1700000000.0},
                 Case{R"({"time":1700000000123})", 1700000000.123}, Case{R"({"time":1700000000000})", 1700000000.0},
                 Case{R"({"time":1700000000})", 1700000.0},
                 Case{R"({"time":"1000000000000"})", 1000000000000.0, true}, Case{R"({"time":"abc"})", 0.0},
                 Case{R"({"time":-5})", 0.0}, Case{R"({"time":1.7e12})", 0.0}, Case{R"({})", 0.0}}) {
    EXPECT_EQ(one(c.json).timestamp, c.ts) << c.json;
    EXPECT_EQ(one(c.json).whole_second, c.whole) << c.json;
  }
}

TEST(HyperliquidFills, SyntheticIdsFollowTheContent) {
  const char* a = R"({"coin":"ETH","px":"3000","sz":"1","side":"B","time":1700000000000,"oid":5})";
  const char* a_reordered = R"({"oid":5,"time":1700000000000,"side":"B","sz":"1","px":"3000","coin":"ETH"})";
  const char* b = R"({"coin":"ETH","px":"3000","sz":"1","side":"B","time":1700000000001,"oid":5})";
  const std::string id = one(a).fill_id;
  EXPECT_EQ(id.rfind("hl_fill_", 0), 0u);
  EXPECT_EQ(id.size(), 8u + 16u);
  EXPECT_EQ(one(a_reordered).fill_id, id);
  EXPECT_NE(one(b).fill_id, id);

  // A fill without a trade id listed on two polls is reported once.
  Seen seen;
  const auto page = ordered_json::parse(std::string("[") + a + "]");
  EXPECT_EQ(parse_fills(page, 0.0, std::ref(seen)).fills.size(), 1u);
  EXPECT_EQ(parse_fills(page, 0.0, std::ref(seen)).fills.size(), 0u);
}

TEST(HyperliquidFills, PageFiltersAndNewestTime) {
  Seen seen;
  const auto page = ordered_json::parse(R"([
    {"tid":1,"px":"10","sz":"1","time":1700000000500},
    {"tid":2,"px":"0","sz":"1","time":1700000009999},
    {"tid":1,"px":"10","sz":"1","time":1700000000500},
    {"tid":3,"px":"10","sz":"nan","time":1700000009999},
    {"tid":4,"px":"11","sz":"2","time":"abc"},
    {"tid":5,"px":"12","sz":"3","time":1700000000400}
  ])");
  const FillPage got = parse_fills(page, 1000.0, std::ref(seen));
  ASSERT_EQ(got.fills.size(), 3u);
  EXPECT_EQ(got.fills[0].fill_id, "1");
  EXPECT_EQ(got.fills[1].fill_id, "4");
  EXPECT_EQ(got.fills[2].fill_id, "5");
  EXPECT_EQ(got.newest_ms, 1700000000500.0);  // skipped fills do not move it
  // Skipped fills stay recorded and are not offered again.
  EXPECT_TRUE(seen.ids.count("2") && seen.ids.count("3"));
  EXPECT_TRUE(parse_fills(ordered_json::parse(R"({"error":"x"})"), 5.0, std::ref(seen)).fills.empty());
  EXPECT_EQ(parse_fills(ordered_json::parse(R"({"error":"x"})"), 5.0, std::ref(seen)).newest_ms, 5.0);
}

TEST(HyperliquidPositions, Mapping) {
  const auto got = parse_positions(ordered_json::parse(R"({"assetPositions":[
    {"type":"oneWay","position":{"coin":"BTC","szi":"-2.5","entryPx":"65000","unrealizedPnl":"-12.5"}},
    {"position":{"coin":"ETH","szi":"0.0"}},
    {"position":{"coin":"SOL","szi":"0.00000000001"}},
    {"coin":"DOGE","szi":"1e-9","entryPx":0.1},
    {"position":{"coin":"N","szi":"NaN"}},
    {"position":{"coin":"G","szi":"two"}},
    {"position":{"coin":"I","szi":"-inf"}},
    {"position":{"coin":"P","szi":"1","entryPx":"?"}}
  ]})"));
  // A "szi" or "entryPx" text that is no number is kept as NaN (the engine refuses the
  // listing).
  ASSERT_EQ(market_ids(got), (std::vector<std::string>{"BTC", "DOGE", "N", "G", "I", "P"}));
  EXPECT_EQ(market_ids(got, true), (std::vector<std::string>{"N", "G", "I"}));
  EXPECT_EQ(got[5].size, 1.0);
  EXPECT_TRUE(std::isnan(got[5].avg_entry_price));
  EXPECT_EQ(got[0].market_id, "BTC");
  EXPECT_EQ(got[0].size, -2.5);
  EXPECT_EQ(got[0].side, Side::Long);
  EXPECT_EQ(got[0].avg_entry_price, 65000.0);
  EXPECT_EQ(got[0].unrealized_pnl, -12.5);
  EXPECT_EQ(got[0].realized_pnl, 0.0);
  EXPECT_EQ(got[0].exchange, "hyperliquid");
  EXPECT_EQ(got[1].market_id, "DOGE");  // read from the element itself
  EXPECT_EQ(got[1].size, 1e-9);
  EXPECT_EQ(got[1].avg_entry_price, 0.0);  // a JSON number is not read
  EXPECT_TRUE(parse_positions(ordered_json::parse(R"({"assetPositions":[]})")).empty());
  EXPECT_TRUE(parse_positions(ordered_json::parse(R"([])")).empty());
}

TEST(HyperliquidSpot, BalancesAndTheirRequest) {
  Address user{};
  user[19] = 0xab;
  EXPECT_EQ(spot_state_request(user).dump(),
            R"({"type":"spotClearinghouseState","user":"0x00000000000000000000000000000000000000ab"})");
  // The venue's balances: USDC, then tokens by index (the spot list names them).
  const auto got = parse_spot_balances(ordered_json::parse(R"({"balances":[
    {"coin":"USDC","token":0,"hold":"0.0","total":"14.625485","entryNtl":"0.0"},
    {"coin":"HYPE","token":150,"hold":"0","total":"3.9972","entryNtl":"99.93"},
    {"coin":"PURR","token":1,"total":"0.0","entryNtl":"0.0"},
    {"coin":"DUST","token":7,"total":"0.00000000001"},
    {"coin":"BAD","token":9,"total":"lots","entryNtl":"1"},
    {"coin":"NOCOST","total":"2","entryNtl":"?"}
  ]})"));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].token, 0u);
  EXPECT_EQ(got[0].total, 14.625485);
  EXPECT_EQ(got[1].coin, "HYPE");
  EXPECT_EQ(got[1].token, 150u);
  EXPECT_EQ(got[1].total, 3.9972);
  EXPECT_EQ(got[1].entry_notional, 99.93);
  EXPECT_EQ(got[2].coin, "BAD");  // a total that is no number: NaN, for the engine to refuse
  EXPECT_TRUE(std::isnan(got[2].total));
  EXPECT_EQ(got[3].token, std::nullopt);
  EXPECT_TRUE(std::isnan(got[3].entry_notional));
  EXPECT_TRUE(parse_spot_balances(ordered_json::parse(R"({"balances":{}})")).empty());
  EXPECT_TRUE(parse_spot_balances(ordered_json::parse(R"([])")).empty());
}

// A row whose size or coin is missing, null, of another kind or under another name
// cannot be read whole: the listing is refused, naming the row, rather than the row skipped
// (which would take its position for flat). A flat row needs its coin too.
TEST(HyperliquidPositions, ARowReadInPartRefusesTheListing) {
  struct Case {
    const char* list;  // "assetPositions" or "balances"
    const char* row;
    const char* what;
  };
  const Case cases[] = {
      {"assetPositions", R"({"position":{"coin":"X","szi":2}})", "no size (szi)"},
      {"assetPositions", R"({"position":{"coin":"X"}})", "no size (szi)"},
      {"assetPositions", R"({"position":{"coin":"X","szi":null}})", "no size (szi)"},
      {"assetPositions", R"({"position":{"coin":"X","size":"0.5"}})", "no size (szi)"},
      {"assetPositions", R"({"position":{"szi":"0.5"}})", "no coin (coin)"},
      {"assetPositions", R"({"position":{"coin":null,"szi":"0.0"}})", "no coin (coin)"},
      {"assetPositions", R"({"position":{"name":"X","szi":"0.5"}})", "no coin (coin)"},
      {"assetPositions", R"({"position":null})", "no coin (coin)"},
      {"assetPositions", R"("X")", "no coin (coin)"},
      {"balances", R"({"coin":"HYPE","token":150,"total":5})", "no size (total)"},
      {"balances", R"({"coin":"HYPE","token":150,"hold":"1"})", "no size (total)"},
      {"balances", R"({"coin":"HYPE","token":150,"total":null})", "no size (total)"},
      {"balances", R"({"token":150,"total":"5"})", "no coin (coin)"},
      {"balances", R"({"coin":"","token":150,"total":"5"})", "no coin (coin)"},
  };
  for (const Case& c : cases) {
    const bool perps = std::string(c.list) == "assetPositions";
    const std::string good = perps ? R"({"position":{"coin":"BTC","szi":"1","entryPx":"100"}})"
                                   : R"({"coin":"PURR","token":1,"total":"2"})";
    const auto answer = ordered_json::parse(std::string(R"({")") + c.list + R"(":[)" + good + "," + c.row + "]}");
    const std::string got = test_support::exchange_error([&] {
      if (perps) parse_positions(answer);
      else parse_spot_balances(answer);
    });
    EXPECT_EQ(got, std::string("hyperliquid: position fetch failed: row 2: ") + c.what + ": " +
                       ordered_json::parse(c.row).dump())
        << c.row;
  }
}

TEST(HyperliquidSpot, MarketsTheirTokensAndWhereABalanceIsBooked) {
  AssetDirectory dir;
  // Before the spot list: a perpetual, or a pair by its written name; "@107" is unknown.
  ASSERT_TRUE(dir.market_tokens("BTC"));
  EXPECT_EQ(dir.market_tokens("BTC")->quote, "USDC");
  EXPECT_EQ(dir.market_tokens("PURR/USDC")->base, "PURR");
  EXPECT_FALSE(dir.market_tokens("@107"));
  EXPECT_FALSE(dir.spot_loaded());
  dir.add_perps(ordered_json::parse(R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"HYPE","szDecimals":2}]})"));
  // HYPE trades against USDH first in the list, then USDC; FOO only against USDH; USDH
  // itself against USDC.
  dir.add_spot(ordered_json::parse(R"({"universe":[
      {"tokens":[1,0],"name":"PURR/USDC","index":0},
      {"tokens":[150,360],"name":"@230","index":230},
      {"tokens":[150,0],"name":"@107","index":107},
      {"tokens":[400,360],"name":"@231","index":231},
      {"tokens":[360,0],"name":"@180","index":180}],
    "tokens":[{"name":"USDC","index":0,"szDecimals":8},{"name":"PURR","index":1,"szDecimals":0},
              {"name":"HYPE","index":150,"szDecimals":2},{"name":"USDH","index":360,"szDecimals":2},
              {"name":"FOO","index":400,"szDecimals":1},{"name":"LONELY","index":500,"szDecimals":1}]})"));
  EXPECT_TRUE(dir.spot_loaded());
  struct C { const char* coin; const char* base; const char* quote; };
  for (const C& c : {C{"@107", "HYPE", "USDC"}, C{"@230", "HYPE", "USDH"}, C{"PURR/USDC", "PURR", "USDC"},
                     C{"HYPE", "HYPE", "USDC"}, C{"BTC", "BTC", "USDC"}}) {
    const auto t = dir.market_tokens(c.coin);
    ASSERT_TRUE(t) << c.coin;
    EXPECT_EQ(t->base, c.base) << c.coin;
    EXPECT_EQ(t->quote, c.quote) << c.coin;
  }
  EXPECT_FALSE(dir.market_tokens("@999"));
  EXPECT_EQ(dir.token_index("HYPE"), 150u);
  EXPECT_EQ(dir.spot_base("@230"), 150u);
  EXPECT_EQ(dir.spot_base("BTC"), std::nullopt);
  // A balance goes under its token's USDC pair, else the first pair trading it.
  EXPECT_EQ(dir.spot_pair_of(150), "@107");
  EXPECT_EQ(dir.spot_pair_of(400), "@231");
  EXPECT_EQ(dir.spot_pair_of(360), "@180");
  EXPECT_EQ(dir.spot_pair_of(500), std::nullopt);  // no pair trades it
  EXPECT_EQ(dir.spot_pair_of(kUsdcToken), std::nullopt);  // cash
}

TEST(HyperliquidFills, FeesByTheTokenTheyArePaidIn) {
  const MarketTokens hype{"HYPE", "USDC"};
  EXPECT_EQ(fee_in("USDC", hype), FeeIn::Quote);
  EXPECT_EQ(fee_in("HYPE", hype), FeeIn::Base);
  EXPECT_EQ(fee_in("USDH", hype), FeeIn::Other);
  EXPECT_EQ(fee_in("hype", hype), FeeIn::Other);  // names are exact
  EXPECT_EQ(fee_token(ordered_json::parse(R"({"feeToken":"HYPE"})")), "HYPE");
  for (const char* none : {R"({})", R"({"feeToken":""})", R"({"feeToken":1})"})
    EXPECT_EQ(fee_token(ordered_json::parse(none)), std::nullopt) << none;
}

// userRole, as the venue answers it: an API wallet (agent) names the account it trades
// for, which is read in its place; a user, a vault or a sub-account is read at its own
// address. An agent whose account is not named or is the zero address, an address the
// venue does not know, or an answer that does not read leave the account unknown, saying
// why.
TEST(HyperliquidRole, TheAccountASigningKeyTradesFor) {
  Address signer{};
  signer[19] = 0xab;
  EXPECT_EQ(role_request(signer).dump(), R"({"type":"userRole","user":"0x00000000000000000000000000000000000000ab"})");
  const std::string account = "0x1719884eB866cb12b2287399b15f7db5e7d775ea";
  struct Case {
    std::string answer;
    std::optional<std::string> read;  // the account read, as text; nothing: unknown
    const char* why;                  // the start of the reason, when unknown
  };
  const Case cases[] = {
      {R"({"role":"user"})", address_text(signer), ""},
      {R"({"role":"vault"})", address_text(signer), ""},
      {R"({"role":"subAccount","data":{"master":"0x00000000000000000000000000000000000000cd"}})", address_text(signer), ""},
      {R"({"role":"agent","data":{"user":")" + account + R"("}})", "0x1719884eb866cb12b2287399b15f7db5e7d775ea", ""},
      {R"({"role":"agent"})", std::nullopt, "the venue says it is an API wallet (agent) but names no account"},
      {R"({"role":"agent","data":{"user":null}})", std::nullopt, "the venue says it is an API wallet (agent)"},
      {R"({"role":"agent","data":{"user":"0x1234"}})", std::nullopt, "the venue says it is an API wallet (agent)"},
      // The zero address is no account; the address one above it is.
      {R"({"role":"agent","data":{"user":"0x0000000000000000000000000000000000000000"}})", std::nullopt,
       "the venue says it is an API wallet (agent) of the zero address, which is no account: "},
      {R"({"role":"agent","data":{"user":"0x0000000000000000000000000000000000000001"}})",
       "0x0000000000000000000000000000000000000001", ""},
      {R"({"role":"agent","data":{"user":")" + account.substr(2) + R"("}})", std::nullopt,
       "the venue says it is an API wallet (agent)"},
      {R"({"role":"agent","user":")" + account + R"("})", std::nullopt, "the venue says it is an API wallet (agent)"},
      {R"({"role":"missing"})", std::nullopt, "the venue knows no account of it"},
      {R"({"role":"User"})", std::nullopt, "the venue's userRole answer does not read: {\"role\":\"User\"}"},
      {R"({})", std::nullopt, "the venue's userRole answer does not read: {}"},
      {R"(["user"])", std::nullopt, "the venue's userRole answer does not read"},
  };
  for (const Case& c : cases) {
    const AccountOfSigner got = account_of_role(ordered_json::parse(c.answer), signer);
    if (c.read) {
      ASSERT_TRUE(got.account) << c.answer;
      EXPECT_EQ(address_text(*got.account), *c.read) << c.answer;
    } else {
      EXPECT_FALSE(got.account) << c.answer;
      EXPECT_EQ(got.why.rfind(c.why, 0), 0u) << c.answer << ": " << got.why;
    }
  }
}

// orderStatus by cloid, as the venue answers it: the order's oid, coin, whether it rests,
// what it filled (its original size less what is left) and why it ended; none for an
// unknown cloid, or an order refused when it was sent.
TEST(HyperliquidOrderStatus, AnOrderSoughtByItsCloid) {
  Address user{};
  user[19] = 0xab;
  const std::string cloid = "0x0123456789abcdef0123456789abcdef";
  EXPECT_EQ(order_status_request(user, cloid).dump(),
            R"({"type":"orderStatus","user":"0x00000000000000000000000000000000000000ab","oid":")" + cloid + R"("})");
  auto answer = [&](const std::string& status, const char* sz, const char* orig, const std::string& named) {
    return R"({"status":"order","order":{"order":{"coin":"ETH","side":"B","limitPx":"3000.0","sz":")" +
           std::string(sz) + R"(","oid":4242,"timestamp":1724361546645,"origSz":")" + orig +
           R"(","tif":"Gtc","cloid":)" + named + R"(},"status":")" + status + R"(","statusTimestamp":1724361546645}})";
  };
  const std::string mine = "\"" + cloid + "\"";
  struct Case {
    std::string answer;
    bool found, open;
    double filled;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"status":"unknownOid"})", false, false, 0.0, ""},
      {answer("open", "2.0", "2.0", mine), true, true, 0.0, ""},
      {answer("open", "0.5", "2.0", mine), true, true, 1.5, ""},
      {answer("filled", "0.0", "2.0", mine), true, false, 2.0, "filled"},
      {answer("canceled", "1.25", "2.0", mine), true, false, 0.75, "canceled at the venue"},
      {answer("marginCanceled", "2.0", "2.0", mine), true, false, 0.0, "canceled at the venue (marginCanceled)"},
      {answer("scheduledCancel", "2.0", "2.0", mine), true, false, 0.0, "canceled at the venue (scheduledCancel)"},
      {answer("triggered", "2.0", "2.0", mine), true, false, 0.0, "triggered at the venue"},
      // The cloid as the venue writes it, in either case; none written is no other one.
      {answer("filled", "0.0", "2.0", "\"0x0123456789ABCDEF0123456789ABCDEF\""), true, false, 2.0, "filled"},
      {answer("filled", "0.0", "2.0", "null"), true, false, 2.0, "filled"},
      // Sizes that do not read say nothing of what it filled.
      {answer("filled", "?", "2.0", mine), true, false, 0.0, "filled"},
      {answer("canceled", "3.0", "2.0", mine), true, false, 0.0, "canceled at the venue"},
      // Refused when it was sent: never placed, unless some of it traded.
      {answer("rejected", "2.0", "2.0", mine), false, false, 0.0, ""},
      {answer("iocCancelRejected", "2.0", "2.0", mine), false, false, 0.0, ""},
      {answer("perpMarginRejected", "1.0", "2.0", mine), true, false, 1.0, "rejected at the venue (perpMarginRejected)"},
  };
  for (const Case& c : cases) {
    const CloidStatus got = read_order_status(ordered_json::parse(c.answer), cloid);
    EXPECT_EQ(got.order_id.has_value(), c.found) << c.answer;
    if (!c.found) continue;
    EXPECT_EQ(*got.order_id, "4242") << c.answer;
    EXPECT_EQ(got.coin, "ETH") << c.answer;
    EXPECT_EQ(got.open, c.open) << c.answer;
    EXPECT_DOUBLE_EQ(got.filled, c.filled) << c.answer;
    EXPECT_EQ(got.reason, c.reason) << c.answer;
  }
  EXPECT_EQ(read_order_status(ordered_json::parse(answer("open", "0.5", "2.0", mine)), cloid).remaining, 0.5);
  // Answers that say nothing certain of the order.
  for (const std::string& odd :
       {std::string(R"({"status":"order"})"), std::string(R"({})"), std::string(R"({"status":"err"})"),
        answer("waitingForFill", "2.0", "2.0", mine), answer("open", "2.0", "2.0", "\"0x" + std::string(32, 'f') + "\""),
        std::string(R"({"status":"order","order":{"order":{"coin":"ETH","oid":"4242"},"status":"open"}})"),
        std::string(R"({"status":"order","order":{"order":{"oid":4242},"status":"open"}})")})
    EXPECT_EQ(test_support::exchange_error([&] { read_order_status(ordered_json::parse(odd), cloid); })
                  .rfind("hyperliquid: order status of " + cloid + " does not read: ", 0),
              0u)
        << odd;
}
