// What the polled feeds read from their sources' answers: Chainlink round data,
// pending mempool orders, calendar events, IBKR fields and NWS
// wind speeds. Expected values are worked out by hand in the comments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "feeds/calendar.h"
#include "feeds/chainlink.h"
#include "feeds/ibkr.h"
#include "feeds/mempool.h"
#include "feeds/nws.h"

using namespace vt::feeds;
using nlohmann::json;

namespace {

std::string word(const std::string& hex) { return std::string(64 - hex.size(), '0') + hex; }

// A latestRoundData result: round 1, the answer word, start 0, the update time, round 2.
std::string round_result(const std::string& answer_word, const std::string& updated_word = word("65a0b0c0")) {
  return word("1") + answer_word + word("0") + updated_word + word("2");
}

std::string reply_with(const std::string& result) { return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump(); }

}  // namespace

// ---------------------------------------------------------------------------
// Chainlink

TEST(ChainlinkDecode, Prices) {
  const double two128 = std::ldexp(1.0, 128);
  struct {
    std::string result;
    uint8_t decimals;
    double price, updated;
  } cases[] = {
      // 0x5f5e100 = 100000000; 0x65a0b0c0 = 1705029824.
      {"0x" + round_result(word("5f5e100")), 8, 1.0, 1705029824.0},
      {"0x" + round_result(word("5f5e100")), 0, 100000000.0, 1705029824.0},
      {round_result(word("5f5e100")), 8, 1.0, 1705029824.0},  // no prefix
      // All f: L = 2^128 - 1, negative, magnitude 2^128 - L = 1.
      {"0x" + round_result(std::string(64, 'f')), 8, -1.0 / 1e8, 1705029824.0},
      // Sign digit f, low 32 digits zero: magnitude 2^128, formed without overflow.
      {"0x" + round_result("f" + std::string(63, '0')), 8, -two128 / 1e8, 1705029824.0},
      // Sign digit 7 is non-negative; digits 66-96 are not read.
      {"0x" + round_result("7" + std::string(31, 'a') + std::string(24, '0') + "05f5e100"), 8, 1.0, 1705029824.0},
      // A non-hexadecimal sign digit counts as non-negative.
      {"0x" + round_result("g" + std::string(55, '0') + "05f5e100"), 8, 1.0, 1705029824.0},
      // A g in words 1 and 3 is not noticed.
      {"0x" + std::string(64, 'g') + word("5f5e100") + std::string(64, 'g') + word("10") + word("2"), 8, 1.0, 16.0},
      // The time: only its last 16 digits.
      {"0x" + round_result(word("5f5e100"), std::string(48, 'f') + "0000000000000010"), 8, 1.0, 16.0},
      // Digits beyond the 320th are not read.
      {"0x" + round_result(word("5f5e100")) + "zz", 8, 1.0, 1705029824.0},
      // "0X" is not stripped: the words are read two digits later, so the answer's
      // last 32 digits are 26 zeros and 05f5e1 (390625) and the time's 0x65a0b0
      // (6660272).
      {"0X" + round_result(word("5f5e100")), 8, 390625.0 / 1e8, 6660272.0},
  };
  for (const auto& c : cases) {
    auto r = decode_latest_round_data(reply_with(c.result), c.decimals);
    ASSERT_TRUE(std::holds_alternative<RoundData>(r)) << c.result << ": " << std::get<std::string>(r);
    EXPECT_EQ(std::get<RoundData>(r).price, c.price) << c.result;
    EXPECT_EQ(std::get<RoundData>(r).updated, c.updated) << c.result;
  }
}

TEST(ChainlinkDecode, Failures) {
  const std::string good = "0x" + round_result(word("5f5e100"));
  std::string g_in_answer = good;
  g_in_answer[2 + 100] = 'g';  // digit 101, inside 97-128
  std::string g_in_time = good;
  g_in_time[2 + 250] = 'g';  // digit 251, inside 241-256
  struct {
    std::string body;
    std::string error;
  } cases[] = {
      {reply_with(good.substr(0, 2 + 318)), "failed to decode latestRoundData"},
      {reply_with(g_in_answer), "failed to decode latestRoundData"},
      {reply_with(g_in_time), "failed to decode latestRoundData"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted"}})",
       "RPC error: execution reverted"},
      {R"({"error":null})", "RPC error: unknown RPC error"},
      {R"({"error":5})", "RPC error: unknown RPC error"},
      {R"({"error":{"message":7}})", "RPC error: unknown RPC error"},
      // An error wins over a result.
      {R"({"error":{"message":"x"},"result":")" + good + "\"}", "RPC error: x"},
      {R"({"jsonrpc":"2.0","id":1})", "missing 'result' field"},
      {R"({"result":null})", "missing 'result' field"},
      {R"({"result":12})", "missing 'result' field"},
      {R"(["0x00"])", "missing 'result' field"},
  };
  for (const auto& c : cases) {
    auto r = decode_latest_round_data(c.body, 8);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.body;
    EXPECT_EQ(std::get<std::string>(r), c.error) << c.body;
  }
  auto r = decode_latest_round_data("not json", 8);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r).rfind("invalid JSON: [json.exception.parse_error", 0), 0u) << std::get<std::string>(r);
}

TEST(ChainlinkDecode, CallTarget) {
  EXPECT_EQ(chainlink_target("0xABCdef12"), "0xabcdef12");
  EXPECT_EQ(chainlink_target("0XABCdef12"), "0xabcdef12");
  EXPECT_EQ(chainlink_target("ABCdef12"), "0xabcdef12");
  EXPECT_EQ(chainlink_target("0"), "0x0");
  EXPECT_EQ(chainlink_target(""), "0x");
}

// ---------------------------------------------------------------------------
// Mempool

namespace {

const std::vector<std::string> kWatched{"0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e"};

// Call data: the selector, words 0-5 zero, word 6 `amount`, word 7 zero, then
// word 8 `side` when given.
std::string call_data(const std::string& selector, const std::string& amount, const std::string* side = nullptr) {
  std::string d = "0x" + selector;
  for (int k = 0; k < 6; ++k) d += word("0");
  d += amount + word("0");
  if (side) d += *side;
  return d;
}

json tx(const std::string& to, const std::string& input) { return json{{"to", to}, {"input", input}}; }

// An order of `amount` (in whole units) on one side.
json order(double amount, bool buy) {
  char hex[40];
  std::snprintf(hex, sizeof hex, "%llx", (unsigned long long)(amount * 1'000'000));
  std::string side = word(buy ? "0" : "1");
  return tx(kWatched[0], call_data("fe729aaf", word(hex), &side));
}

}  // namespace

TEST(Mempool, ReadsOneOrder) {
  const std::string sell = word("1");
  const std::string zero = word("0");
  const std::string wide = word("1" + std::string(16, '0'));  // 17 significant digits: more than 64 bits
  const std::string bad = word("z");
  const std::string thousand = word("3b9aca00");  // 1,000,000,000 / 10^6 = 1000
  struct {
    json tx;
    std::optional<double> amount;
    bool buy = true;
  } cases[] = {
      {tx(kWatched[0], call_data("fe729aaf", thousand, &sell)), 1000.0, false},
      {tx(kWatched[0], call_data("d798eff6", thousand, &zero)), 1000.0, true},
      // Word 8 incomplete (exactly 520 digits): a buy.
      {tx(kWatched[0], call_data("fe729aaf", thousand)), 1000.0, true},
      {tx(kWatched[0], call_data("fe729aaf", thousand, &wide)), 1000.0, true},
      {tx(kWatched[0], call_data("fe729aaf", thousand, &bad)), 1000.0, true},
      // The address in mixed case matches its lower-case entry.
      {tx("0x4BFB41D5B3570DEFD03C39A9A4D8DE6BD8B8982E", call_data("fe729aaf", thousand)), 1000.0, true},
      // Word 6: 32 significant digits fit (2^128 - 1), 33 do not; a stray character gives 0.
      {tx(kWatched[0], call_data("fe729aaf", word(std::string(32, 'f')))), (std::ldexp(1.0, 128) - 1) / 1e6, true},
      {tx(kWatched[0], call_data("fe729aaf", word("1" + std::string(32, '0')))), 0.0, true},
      {tx(kWatched[0], call_data("fe729aaf", word("12g4"))), 0.0, true},
      {tx(kWatched[0], call_data("fe729aaf", word("3B9ACA00"))), 1000.0, true},
      // Skipped: upper-case selector, other selector, 519 digits, another address,
      // "0X" prefix, a missing or non-string "to" or "input".
      {tx(kWatched[0], call_data("FE729AAF", thousand)), std::nullopt},
      {tx(kWatched[0], call_data("a9059cbb", thousand)), std::nullopt},
      {tx(kWatched[0], call_data("fe729aaf", thousand).substr(0, 2 + 519)), std::nullopt},
      {tx("0xc5d563a36ae78145c45a50134d48a1215220f80a", call_data("fe729aaf", thousand)), std::nullopt},
      {tx(kWatched[0], "0X" + call_data("fe729aaf", thousand).substr(2)), std::nullopt},
      {json{{"input", call_data("fe729aaf", thousand)}}, std::nullopt},
      {json{{"to", 5}, {"input", call_data("fe729aaf", thousand)}}, std::nullopt},
      {json{{"to", kWatched[0]}, {"input", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<PendingOrder> o = read_pending_order(c.tx, kWatched);
    ASSERT_EQ(o.has_value(), c.amount.has_value()) << c.tx.dump();
    if (!o) continue;
    EXPECT_EQ(o->amount, *c.amount) << c.tx.dump();
    EXPECT_EQ(o->is_buy, c.buy) << c.tx.dump();
  }
  // With no watched address nothing matches.
  EXPECT_FALSE(read_pending_order(tx(kWatched[0], call_data("fe729aaf", thousand)), {}).has_value());
}

TEST(Mempool, SummarisesABlock) {
  auto block = [](json txs) { return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"transactions", txs}}}}.dump(); };
  // Buys of 5 and 7 and a sell of 3, among transactions that do not count.
  json txs = json::array({order(5, true), tx("0x1", "0x"), order(3, false), order(7, true), json("0xhash")});
  MempoolSummary s = summarize_pending_block(block(txs), kWatched);
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(s.largest_buy, 7.0);
  EXPECT_EQ(s.largest_sell, 3.0);
  EXPECT_EQ(s.total, 15.0);
  EXPECT_EQ(s.largest, 7.0);
  EXPECT_TRUE(s.last_is_buy);  // the last of the three in block order is the buy of 7

  json sell_last = json::array({order(5, true), order(7, true), order(3, false)});
  EXPECT_FALSE(summarize_pending_block(block(sell_last), kWatched).last_is_buy);

  // No match, no transactions, an error reply, no JSON: nothing, with a total of -0.0.
  for (const std::string& body : {block(json::array({tx("0x1", "0x")})), block(json::array()),
                                  std::string(R"({"jsonrpc":"2.0","id":1,"error":{"message":"x"}})"),
                                  std::string(R"({"result":{"transactions":{}}})"), std::string("<html>")}) {
    MempoolSummary none = summarize_pending_block(body, kWatched);
    EXPECT_EQ(none.count, 0u) << body;
    EXPECT_EQ(none.total, 0.0);
    EXPECT_TRUE(std::signbit(none.total)) << body;
    EXPECT_EQ(none.largest, 0.0);
    EXPECT_FALSE(none.last_is_buy);
  }
}

// ---------------------------------------------------------------------------
// Calendar

TEST(Calendar, ReadsEventLists) {
  auto events = parse_calendar_events(R"([
    {"name": "FOMC", "type": "fomc", "timestamp": 1700000000},
    {"name": "CPI", "timestamp": "1700000000"},
    {"type": "cpi", "timestamp": 1700000000},
    {"name": "Earnings", "type": 5, "timestamp": -12.5, "extra": true},
    "text",
    {"name": "GDP", "type": "gdp", "timestamp": 1.7e9}
  ])");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "FOMC");
  EXPECT_EQ(events[0].type, "fomc");
  EXPECT_EQ(events[0].timestamp, 1700000000.0);
  EXPECT_EQ(events[1].name, "Earnings");
  EXPECT_EQ(events[1].type, "other");  // a type that is no string reads as "other"
  EXPECT_EQ(events[1].timestamp, -12.5);
  EXPECT_EQ(events[2].timestamp, 1.7e9);
  for (const char* text : {"", "[]", "{\"name\":\"x\",\"timestamp\":1}", "not json", "[1, 2]"})
    EXPECT_TRUE(parse_calendar_events(text).empty()) << text;
}

TEST(Calendar, KindCodes) {
  struct {
    const char* type;
    double code;
  } cases[] = {{"fomc", 1}, {"FOMC", 1},      {"cpi", 2},        {"NFP", 3},           {"Jobs", 3},
               {"gdp", 4},  {"earnings", 5},  {"PPI", 6},        {"Pce", 7},           {" cpi", 99},
               {"other", 99}, {"rate decision", 99}, {"", 99}};
  for (const auto& c : cases) EXPECT_EQ(calendar_event_code(c.type), c.code) << c.type;
}

TEST(Calendar, NextEvent) {
  const double now = 1'700'000'000.0;
  std::vector<CalendarEvent> events{{"past", "other", now - 10},
                                    {"now", "other", now},
                                    {"in three days", "other", now + 3 * 86400},
                                    {"tomorrow", "other", now + 86400},
                                    {"tomorrow too", "other", now + 86400}};
  ASSERT_NE(next_calendar_event(events, now), nullptr);
  EXPECT_EQ(next_calendar_event(events, now)->name, "tomorrow");  // the first of two at the same time
  EXPECT_EQ(next_calendar_event(events, now + 86400)->name, "in three days");
  EXPECT_EQ(next_calendar_event(events, now + 3 * 86400), nullptr);
  EXPECT_EQ(next_calendar_event({}, now), nullptr);
  std::vector<CalendarEvent> with_nan{{"nan", "other", std::nan("")}, {"later", "other", now + 5}};
  EXPECT_EQ(next_calendar_event(with_nan, now)->name, "later");
}

// ---------------------------------------------------------------------------
// IBKR

TEST(Ibkr, FieldValues) {
  struct {
    json value;
    double expected;
  } cases[] = {
      {"C187.5", 187.5}, {"H187.5", 187.5}, {"CH187.5", 187.5}, {"CCHh187.5", 187.5}, {"CHch5", 5.0},
      {"HC187.5", 0.0},  {"187.5C", 0.0},   {"1,187.5", 0.0},   {" 187.5", 0.0},      {"CCHhc5", 0.0},
      {"-2.5", -2.5},    {"1e3", 1000.0},   {"inf", 0.0},       {"nan", 0.0},         {"", 0.0},
      {101.25, 101.25},  {7, 7.0},          {nullptr, 0.0},     {true, 0.0},          {json::array({1}), 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(ibkr_field_value(json{{"31", c.value}}, "31"), c.expected) << c.value.dump();
  EXPECT_EQ(ibkr_field_value(json{{"84", 1.0}}, "31"), 0.0);
  EXPECT_EQ(ibkr_field_value(json::array({1.0}), "31"), 0.0);
}

// ---------------------------------------------------------------------------
// NWS

TEST(Nws, WindSpeed) {
  struct {
    const char* text;
    double speed;
  } cases[] = {{"10 mph", 10},      {"5 to 10 mph", 5}, {"10 to 20 mph", 10}, {"N/A", 0},  {"", 0},
               {"1.2.3 mph", 0},    {"mph 7.5", 7.5},   {"calm 3.", 3},       {"0 mph", 0}, {"-4 mph", 4}};
  for (const auto& c : cases) EXPECT_EQ(nws_wind_speed(c.text), c.speed) << c.text;
}
