/*
 * Checks, without a network, the exact text sent to the venue for orders and cancels and the
 * verdicts drawn from its answers. On the way out, numbers become wire text, coins become asset
 * ids through the directory, and both end up in a JSON action compared as a dumped string. On the
 * way back, parsed answers are sorted into an order id, a refusal or an unknown outcome, and for
 * cancels into success, not open or failure. Errors are mostly compared as text that
 * exchange_error takes from the call under test. The tests share no state, but the directory test
 * fills one object step by step, so its calls depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/hyperliquid/config.h"
#include "exchanges/hyperliquid/directory.h"
#include "exchanges/hyperliquid/orders.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "net/answer_json.h"

using namespace vt;
using namespace vt::hyperliquid;
using nlohmann::ordered_json;
using vt::test_support::exchange_error;
using vt::test_support::reading_text;

TEST(HyperliquidWire, FloatToWire) {
  // Hand-checked: eight decimals from the exact binary value, ties to even, zeros trimmed.
  struct Case { double v; const char* text; };
  // The last kept digit is a unit of 1e-8: 7.5e-9 is 0.75 of a unit and rounds up to one, while
  // 4e-9 is 0.4 and vanishes. A negative value that rounds to zero must lose its sign, so -4e-9
  // gives "0" and not "-0". Large values stay in plain digits, without an exponent.
  for (auto c : {Case{0.123 * 1.05, "0.12915"}, Case{100.0, "100"}, Case{-4e-9, "0"}, Case{4e-9, "0"},
                 Case{0.1, "0.1"}, Case{2.0, "2"}, Case{1234.5, "1234.5"}, Case{0.123456789, "0.12345679"},
                 Case{0.5, "0.5"}, Case{1e-9, "0"}, Case{0.125000005, "0.125"},
                 Case{0.001953125, "0.00195312"},  // an exact tie at the ninth digit goes to the even digit
                 Case{7.5e-9, "0.00000001"}, Case{-1.5, "-1.5"}, Case{0.0, "0"}, Case{-0.0, "0"},
                 Case{65000.5, "65000.5"}, Case{1e20, "100000000000000000000"}, Case{100.0 * 0.95, "95"}}) {
    EXPECT_EQ(float_to_wire(c.v), c.text) << c.v;
  }
}

TEST(HyperliquidWire, OrderValuesAreSentAsGiven) {
  // The venue's client (tests/oracles/hyperliquid_actions.py, WIRE_VALUES): a value that
  // eight decimals hold within 1e-12 goes as its wire text; any other is refused.
  struct Case { double v; const char* text; };
  // 0.1 + 0.2 is a hair above 0.3 in binary, about 4e-17 off its wire text, so it passes. 1e-13
  // passes as "0" because the gap to its rounded value is still below the tolerance.
  for (auto c : {Case{0.1 + 0.2, "0.3"}, Case{65000.5, "65000.5"}, Case{1e-13, "0"}, Case{0.00000001, "0.00000001"}})
    EXPECT_EQ(order_wire(c.v, "price"), c.text) << c.v;
  struct Refused { double v; const char* message; };
  // The tolerance is exclusive: 1e-12 rounds to 0, which leaves a gap of 1e-12 itself, and that is
  // refused. The messages spell small values in plain decimals, so 1.23456e-5 appears as
  // 0.0000123456.
  for (auto c : {Refused{0.123456789, "hyperliquid: price 0.123456789 has more than 8 decimals"},
                 Refused{0.0000123456, "hyperliquid: price 0.0000123456 has more than 8 decimals"},
                 Refused{1e-12, "hyperliquid: price 0.000000000001 has more than 8 decimals"},
                 Refused{100.123456785, "hyperliquid: price 100.123456785 has more than 8 decimals"}})
    EXPECT_EQ(exchange_error([&] { order_wire(c.v, "price"); }), c.message) << c.v;
  // The second argument only labels the value in the message; the same check serves prices and
  // sizes.
  EXPECT_EQ(exchange_error([] { order_wire(0.123456789, "size"); }), "hyperliquid: size 0.123456789 has more than 8 decimals");
}

TEST(HyperliquidWire, TimeInForce) {
  // The order type wins over the requested duration: GTC gives "Gtc" on a limit order but "Ioc" on
  // a market order.
  EXPECT_STREQ(tif_text(OrderType::Market, TimeInForce::GTC), "Ioc");
  EXPECT_STREQ(tif_text(OrderType::Market, TimeInForce::FOK), "Ioc");
  // A fill-or-kill order must never rest on the book.
  EXPECT_STREQ(tif_text(OrderType::Limit, TimeInForce::FAK), "Ioc");
  EXPECT_STREQ(tif_text(OrderType::Limit, TimeInForce::FOK), "Ioc");
  // These durations all collapse into one wire text, so the text alone cannot tell them apart
  // afterwards.
  for (auto tif : {TimeInForce::GTC, TimeInForce::GTD, TimeInForce::Day})
    EXPECT_STREQ(tif_text(OrderType::Limit, tif), "Gtc");
}

TEST(HyperliquidOrder, ActionMemberOrder) {
  // The id differs on each run, so the expected text below is built around this one instead of a
  // fixed literal.
  const std::string cloid = new_cloid();
  // ordered_json keeps members in the order they were inserted, and the dump makes that order part
  // of the test. With the plain json type the keys would come out sorted and the comparison would
  // fail.
  const ordered_json action = order_action(0, true, "65000.5", "0.01", "Gtc", cloid);
  EXPECT_EQ(action.dump(), R"({"type":"order","orders":[{"a":0,"b":true,"p":"65000.5","s":"0.01","r":false,)"
                           R"("t":{"limit":{"tif":"Gtc"}},"c":")" + cloid + R"("}],"grouping":"na"})");
}

TEST(HyperliquidOrder, ClientOrderIds) {
  const std::string a = new_cloid(), b = new_cloid();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    // The length is "0x" plus 32 hex digits. This is an ASSERT because the checks below index into
    // the string at 14 and 18.
    ASSERT_EQ(id.size(), 34u);
    EXPECT_EQ(id.substr(0, 2), "0x");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    // The id has the layout of a version 4 UUID without hyphens. The version is hex digit 12
    // counted from zero, and the "0x" prefix moves it to 14; the variant digit moves from 16 to 18
    // in the same way.
    EXPECT_EQ(id[14], '4');                                    // version nibble
    // A digit whose top two bits are 10 lies between binary 1000 and 1011, hence 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[18]), std::string::npos);  // variant bits 10
    EXPECT_TRUE(is_cloid(id));
  }
}

TEST(HyperliquidOrder, MarketPrices) {
  // The venue's client's market_open prices (tests/oracles/hyperliquid_actions.py,
  // MARKET_PRICES): five significant figures, then 6 - szDecimals decimals on a
  // perpetual and 8 - szDecimals on spot.
  struct Case { double mid; OrderSide side; bool spot; int sz_decimals; const char* text; };
  const auto buy = OrderSide::Buy, sell = OrderSide::Sell;
  // A buy goes 5 % above the mid and a sell 5 % below, then both roundings apply. The spot buy at
  // 0.0000123456 gives 0.00001296288, then 0.000012963 at five figures, then 0.00001296 at eight
  // decimals. The sell at 123456.7 gives 117283.865, which five figures turn into 117280, so
  // rounding can also reach digits left of the point.
  for (auto c : {Case{61234.5, buy, false, 5, "64296"}, Case{100.0, sell, false, 0, "95"},
                 Case{0.123, buy, false, 0, "0.12915"}, Case{0.123, buy, false, 2, "0.1291"},
                 Case{0.0000123456, buy, true, 0, "0.00001296"}, Case{123456.7, sell, false, 3, "117280"},
                 Case{99999.9, buy, false, 5, "105000"}, Case{3000.123, buy, false, 4, "3150.1"},
                 Case{1.23456789, sell, true, 2, "1.1728"}, Case{0.0123449, buy, false, 1, "0.01296"},
                 Case{7.77775, sell, true, 0, "7.3889"}}) {
    // Comparing the wire text rather than the double checks what would be sent and avoids a
    // tolerance for binary rounding.
    EXPECT_EQ(float_to_wire(market_price(c.mid, c.side, c.spot, c.sz_decimals)), c.text)
        << c.mid << (c.spot ? " spot " : " perp ") << c.sz_decimals;
  }
  // A mid is kept only if it is a JSON string holding a finite number above zero. DOGE is dropped
  // although 0.1 is a good price, because it comes as a number; the bad entries are skipped
  // without failing the rest.
  const auto mids = parse_mids(ordered_json::parse(
      R"({"BTC":"65000.5","ETH":"0","SOL":"abc","DOGE":0.1,"X":"-1","Y":"inf","Z":"1e-3"})"));
  EXPECT_EQ(mids.size(), 2u);
  EXPECT_EQ(mids.at("BTC"), 65000.5);
  EXPECT_EQ(mids.at("Z"), 0.001);
  // An answer of the wrong shape yields an empty map, not an error, so callers must handle a coin
  // that has no mid.
  EXPECT_TRUE(parse_mids(ordered_json::parse("[1,2]")).empty());
}

TEST(HyperliquidOrder, MarketPriceBand) {
  // The price step: a unit of the fifth significant figure, or of the last decimal the
  // coin's prices may carry when that is coarser.
  EXPECT_EQ(price_step(64296.0, false, 5), 1.0);
  // Five significant figures at 1.0 would allow steps of 0.0001, but 6 - 6 leaves no decimals, so
  // the coarser whole unit wins.
  EXPECT_EQ(price_step(1.0, false, 6), 1.0);
  // In 0.12915 the fifth figure is worth 1e-5, coarser than the 1e-6 that six decimals allow. In
  // the next two cases the decimals decide instead: the fifth figure would be 1e-7 and 1e-9. These
  // steps are compared to within a few units in the last place, as powers of ten below one are
  // inexact in binary.
  EXPECT_DOUBLE_EQ(price_step(0.12915, false, 0), 1e-5);
  EXPECT_DOUBLE_EQ(price_step(0.001297, false, 0), 1e-6);
  EXPECT_DOUBLE_EQ(price_step(0.00001296, true, 0), 1e-8);
  // Refusals name the coin, the price, the mid and what to do instead.
  EXPECT_EQ(exchange_error([] { check_market_price("MICRO", 0.3, 0.0, false, 6); }),
            "hyperliquid: market order price for MICRO rounds to 0 (mid 0.3, 0 price decimals); place a limit order "
            "instead");
  // The arguments after the coin are the mid, then the price. The gap is 0.4, while the band is 5
  // % of 1.4, or 0.07, and the step of 1 adds no more than another 0.07.
  EXPECT_EQ(exchange_error([] { check_market_price("MICRO", 1.4, 1.0, false, 6); }),
            "hyperliquid: market order price 1 for MICRO lies 28.57 % from the mid 1.4, beyond the 5 % slippage and "
            "one price step (1); place a limit order instead");
  // Within the band, or a step beyond it: sent.
  EXPECT_NO_THROW(check_market_price("BTC", 61234.5, 64296.0, false, 5));
  // Rounding alone can push a price past 5 %: 0.00123495 * 1.05 is 0.0012966975, which becomes
  // 0.001297, about 5.02 % from the mid. The allowance of one step, here 1e-6, keeps such an order
  // from being refused.
  EXPECT_NO_THROW(check_market_price("DOGE", 0.00123495, 0.001297, false, 0));
  // The gap is 0.007 against a band of 0.00615. The step is 0.01 with two price decimals, so it
  // counts as 0.00615, and the total allowance of 0.0123 covers the gap.
  EXPECT_NO_THROW(check_market_price("ETH", 0.123, 0.13, false, 4));
  // A step coarser than the band counts only as wide as the band: 3 for a mid of 2 (band
  // 0.1) is refused although the step is 1.
  EXPECT_EQ(exchange_error([] { check_market_price("MICRO", 2.0, 3.0, false, 6); }),
            "hyperliquid: market order price 3 for MICRO lies 50.00 % from the mid 2, beyond the 5 % slippage and "
            "one price step (1); place a limit order instead");
}

TEST(HyperliquidCancel, OrderIdForms) {
  // Mixed case on purpose: the id must reach the action exactly as given, not lower-cased.
  const std::string cloid_upper = "0x1234567890ABCDEF1234567890abcdef";
  struct Case { std::string id; std::string action; };
  // The form of the id selects the action: a number becomes "cancel" with an unquoted oid, a cloid
  // becomes "cancelByCloid" with longer member names. "+123" loses its sign on the way, and the
  // largest u64 must survive without passing through a double.
  for (const auto& c : {Case{"123", R"({"type":"cancel","cancels":[{"a":7,"o":123}]})"},
                        Case{"+123", R"({"type":"cancel","cancels":[{"a":7,"o":123}]})"},
                        Case{"18446744073709551615", R"({"type":"cancel","cancels":[{"a":7,"o":18446744073709551615}]})"},
                        Case{cloid_upper, R"({"type":"cancelByCloid","cancels":[{"asset":7,"cloid":")" + cloid_upper + R"("}]})"}}) {
    EXPECT_EQ(cancel_action(7, classify_order_id(c.id)).dump(), c.action) << c.id;
  }
  // These sit just outside the accepted forms: 31 hex digits instead of 32, one more than the
  // largest u64, an upper-case "0X", a leading space, and a sign with no digits or doubled.
  for (const std::string bad : {"-5", "12a", "0x1234567890abcdef1234567890abcde", "", "+", " 1", "18446744073709551616",
                                "0X1234567890abcdef1234567890abcdef", "++1"}) {
    EXPECT_EQ(exchange_error([&] { classify_order_id(bad); }),
              "hyperliquid: order_id '" + bad + "' is neither a valid oid (u64) nor a cloid (0x+32hex)");
  }
}

TEST(HyperliquidAnswers, Submit) {
  // reading_text flattens the three outcomes into one string, "id:", "refused:" or "unknown", so a
  // single table can hold them all.
  auto read = [](const char* text) { return reading_text(read_placement(ordered_json::parse(text))); };
  // The first status decides: where its oid is the string "77", the result is unknown even though
  // a well-formed fill follows. An oid must be a JSON integer that is not negative. The outer
  // status is matched exactly, so "OK" in capitals makes even an error entry unknown. A top-level
  // refusal quotes the response if it is text and otherwise the whole answer.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":77}}]}}})", "id:77"},
      {R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"filled":{"oid":78,"totalSz":"1"}}]}}})", "id:78"},
      // The venue's refusals.
      {R"({"status":"ok","response":{"data":{"statuses":[{"error":"Insufficient margin"}]}}})",
       "refused:hyperliquid: order rejected: Insufficient margin"},
      {R"({"status":"err","response":"User or API Wallet does not exist."})",
       "refused:hyperliquid: order rejected (top-level): User or API Wallet does not exist."},
      {R"({"status":"err","response":{"x":1}})",
       R"(refused:hyperliquid: order rejected (top-level): {"status":"err","response":{"x":1}})"},
      // Answers that say neither: whether the order rests there is unknown.
      {R"({"status":"ok","response":{"data":{"statuses":[{"resting":{"oid":"77"}},{"filled":{"oid":1}}]}}})", "unknown"},
      {R"({"status":"ok","response":{"data":{"statuses":[{"resting":{"oid":-1}}]}}})", "unknown"},
      {R"({"status":"ok","response":{"data":{"statuses":["waitingForFill"]}}})", "unknown"},
      {R"({"status":"ok","response":{"data":{"statuses":[]}}})", "unknown"},
      {R"({"status":"ok"})", "unknown"},
      {R"({})", "unknown"},
      {R"({"status":"OK","response":{"data":{"statuses":[{"error":"x"}]}}})", "unknown"},
      {R"({"status":null,"response":"gateway"})", "unknown"},
      {R"([{"status":"err"}])", "unknown"},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(read(answer), expected) << answer;
}

// A cancel ends an order only when the order's own status says "success"; an answer that
// names no status for it confirms nothing.
TEST(HyperliquidAnswers, CancelVerdicts) {
  enum Verdict { Canceled, NotOpen, Refused, Unconfirmed };
  struct Case { const char* answer; Verdict verdict; const char* error; };
  // NotOpen and Refused can arrive in the same JSON shape, as the second and third cases show, so
  // only the venue's error text separates them.
  const Case cases[] = {
      {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})", Canceled, ""},
      {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"error":"Order was never placed, already canceled, or filled. asset=1"}]}}})",
       NotOpen, "hyperliquid: cancel rejected: Order was never placed, already canceled, or filled. asset=1"},
      {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"error":"Rate limited"}]}}})", Refused,
       "hyperliquid: cancel rejected: Rate limited"},
      {R"({"status":"err","response":"bad nonce"})", Refused, "hyperliquid: cancel rejected (top-level): bad nonce"},
      {R"({"status":"ok"})", Unconfirmed, R"(hyperliquid: cancel unconfirmed: the answer holds no status for the order: {"status":"ok"})"},
      {R"({"status":"ok","response":{"data":{"statuses":[]}}})", Unconfirmed,
       R"(hyperliquid: cancel unconfirmed: the answer holds no status for the order: {"status":"ok","response":{"data":{"statuses":[]}}})"},
      {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"other":1}]}}})", Unconfirmed,
       "hyperliquid: cancel unconfirmed: the answer holds no status for the order: "},
  };
  for (const Case& c : cases) {
    const auto answer = ordered_json::parse(c.answer);
    bool not_open = false;
    const std::string error = exchange_error([&] {
      // The flag has to be read here, while the exception is still an object, because
      // exchange_error hands back only its text. The rethrow is needed so that it still sees the
      // failure.
      try {
        check_cancel_answer(answer);
      } catch (const EngineError& e) {
        not_open = e.not_open;
        throw;
      }
    });
    // For a cancel that worked, the check throws nothing and the variant by client id returns
    // true.
    if (c.verdict == Canceled) {
      EXPECT_EQ(error, vt::test_support::kNoError) << c.answer;
      EXPECT_TRUE(cancel_by_cloid_answer(answer)) << c.answer;
      continue;
    }
    // rfind with position 0 is a test for a prefix. It lets a case give just the start of a
    // message, as the last one does by leaving out the quoted answer.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // The flag must stay false for a plain refusal and for an unconfirmed cancel, since in neither
    // case is the order known to be gone.
    EXPECT_EQ(not_open, c.verdict == NotOpen) << c.answer;
    // By client id: "not open" is an answer of its own, every other verdict the same failure.
    if (c.verdict == NotOpen) EXPECT_FALSE(cancel_by_cloid_answer(answer)) << c.answer;
    else EXPECT_EQ(exchange_error([&] { cancel_by_cloid_answer(answer); }).rfind(c.error, 0), 0u) << c.answer;
  }
}

TEST(HyperliquidConfig, VaultAddress) {
  const std::string digits = "1719884eb866cb12b2287399b15f7db5e7d775ea";
  EXPECT_FALSE(parse_vault_address(std::nullopt));
  // An empty setting means no vault, just like an absent one. A bare "0x" further down is
  // different: it counts as an address of 0 bytes and is an error.
  EXPECT_FALSE(parse_vault_address(std::string()));
  const auto with = parse_vault_address("0x" + digits), without = parse_vault_address(digits);
  // Both results are dereferenced next, so the test has to stop here if either is empty.
  ASSERT_TRUE(with && without);
  EXPECT_EQ(*with, *without);
  EXPECT_EQ(address_text(*with), "0x" + digits);
  // Letter case does not matter on input, because the comparison is between bytes; address_text
  // writes lower case with the prefix.
  EXPECT_EQ(parse_vault_address("0x" + std::string("1719884EB866CB12B2287399B15F7DB5E7D775EA")), with);
  // 38 digits decode cleanly into 19 bytes, so the length check speaks. The 41 digits further down
  // fail earlier, in the hex decoding, and give the other message.
  EXPECT_EQ(exchange_error([&] { parse_vault_address(digits.substr(0, 38)); }),
            "hyperliquid: vault address must be 20 bytes, got 19");
  EXPECT_EQ(exchange_error([] { parse_vault_address(std::string("0x")); }), "hyperliquid: vault address must be 20 bytes, got 0");
  // "0X" is not a prefix: the "X" is read as a digit and fails.
  const std::string bad = exchange_error([&] { parse_vault_address("0X" + digits); });
  EXPECT_EQ(bad.rfind("hyperliquid: invalid vault address hex: ", 0), 0u) << bad;
  EXPECT_EQ(exchange_error([&] { parse_vault_address("0x" + digits + "0"); }).rfind("hyperliquid: invalid vault address hex: ", 0), 0u);
  // The first character that is no digit is named: visible ASCII as itself, any other
  // byte escaped as "\xNN" (the first byte of "\xc3\xa9", an "e" with acute accent).
  struct Bad { std::string text; const char* fault; };
  // The texts with a bad character all have an even length, so that fault cannot be mistaken for
  // the odd-length one. Positions count from zero over the text as given here, which has no "0x"
  // to strip.
  for (const Bad& b : {Bad{"0X" + digits, "Invalid character 'X' at position 1"},
                       Bad{digits.substr(0, 38) + "g0", "Invalid character 'g' at position 38"},
                       Bad{"ab\x01" + digits.substr(0, 37), "Invalid character '\\x01' at position 2"},
                       Bad{"\xc3\xa9" + digits.substr(0, 38), "Invalid character '\\xc3' at position 0"},
                       Bad{digits.substr(0, 39), "Odd number of digits"}})
    EXPECT_EQ(exchange_error([&] { parse_vault_address(b.text); }),
              std::string("hyperliquid: invalid vault address hex: ") + b.fault)
        << b.text;
}

TEST(HyperliquidConfig, BaseUrl) {
  // The flag picks between mainnet (true) and testnet (false) when no address is configured; a
  // configured one is used instead, trailing slash included.
  EXPECT_EQ(base_url(std::nullopt, true), "https://api.hyperliquid.xyz");
  EXPECT_EQ(base_url(std::nullopt, false), "https://api.hyperliquid-testnet.xyz");
  EXPECT_EQ(base_url(std::string("http://127.0.0.1:9/"), true), "http://127.0.0.1:9/");  // kept as given
}

TEST(HyperliquidDirectory, PerpsAndSpot) {
  AssetDirectory dir;
  // An empty directory fails by throwing, with a message that tells the user which spelling of a
  // symbol to try.
  EXPECT_EQ(exchange_error([&] { dir.asset_index("BTC"); }), "hyperliquid: unknown coin 'BTC': not in the venue's asset list (which the connector loads from the venue); "
            "check the symbol: a perpetual by its coin name (\"BTC\"), a spot pair by the venue's name for it "
            "(\"PURR/USDC\", \"@107\")");
  // The third element has no name but still counts.
  EXPECT_EQ(dir.add_perps(ordered_json::parse(R"({"universe":[{"name":"BTC"},{"name":"ETH"},{"x":1},{"name":"SOL"},{"name":7}]})")), 5u);
  EXPECT_EQ(dir.asset_index("BTC"), 0u);
  // A perpetual's id is its position in the universe array. Skipping the nameless element without
  // counting it would shift SOL to 2 and send orders for the wrong asset.
  EXPECT_EQ(dir.asset_index("SOL"), 3u);
  // The result counts the elements of the list, not the coins stored: it is 6 here although
  // several entries cannot be looked up afterwards.
  EXPECT_EQ(dir.add_spot(ordered_json::parse(
                R"({"universe":[{"name":"PURR/USDC","index":0},{"name":"@5","index":5},{"name":"F","index":5.0},)"
                R"({"name":"N","index":-1},{"index":3},{"name":"ETH","index":9}]})")),
            6u);
  // A spot id is 10000 plus the pair's own "index" field, not its position: "@5" stands second in
  // the list but gets 10005.
  EXPECT_EQ(dir.asset_index("PURR/USDC"), 10000u);
  EXPECT_EQ(dir.asset_index("@5"), 10005u);
  EXPECT_EQ(dir.asset_index("ETH"), 10009u);  // the spot id replaces the perpetual's
  // An index must be a JSON integer that is not negative, so 5.0 and -1 leave their pairs out.
  // Names are matched with their case, which is why "btc" fails as well.
  EXPECT_EQ(exchange_error([&] { dir.asset_index("F"); }).substr(0, 25), "hyperliquid: unknown coin");
  EXPECT_EQ(exchange_error([&] { dir.asset_index("N"); }).substr(0, 25), "hyperliquid: unknown coin");
  EXPECT_EQ(exchange_error([&] { dir.asset_index("btc"); }).substr(0, 25), "hyperliquid: unknown coin");
  // A universe that is not an array gives an empty result, distinct from a valid list and its
  // count.
  EXPECT_FALSE(dir.add_perps(ordered_json::parse(R"({"universe":{}})")));
  // Size decimals: a perpetual's own; a spot pair's from its base token (the first of
  // its "tokens"); 0 where the venue gives none.
  AssetDirectory sized;
  sized.add_perps(ordered_json::parse(R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"X"},{"name":"Y","szDecimals":-1}]})"));
  // A pair's "tokens" refer to the tokens' own "index" values: PURR/USDC starts with 1, which is
  // PURR with 0 decimals, and "@7" starts with 2, which is HFUN with 2. "@8" names no tokens and
  // falls back to 0.
  sized.add_spot(ordered_json::parse(
      R"({"universe":[{"name":"PURR/USDC","tokens":[1,0],"index":0},{"name":"@7","tokens":[2,0],"index":7},{"name":"@8","index":8}],)"
      R"("tokens":[{"name":"USDC","index":0,"szDecimals":8},{"name":"PURR","index":1,"szDecimals":0},{"name":"HFUN","index":2,"szDecimals":2}]})"));
  struct Sized { const char* coin; uint32_t id; int sz_decimals; bool spot; };
  for (auto c : {Sized{"BTC", 0, 5, false}, Sized{"X", 1, 0, false}, Sized{"Y", 2, 0, false}, Sized{"PURR/USDC", 10000, 0, true},
                 Sized{"@7", 10007, 2, true}, Sized{"@8", 10008, 0, true}}) {
    const Asset a = sized.asset(c.coin);
    EXPECT_EQ(a.id, c.id) << c.coin;
    EXPECT_EQ(a.sz_decimals, c.sz_decimals) << c.coin;
    EXPECT_EQ(a.spot(), c.spot) << c.coin;
  }
  // The increment of what the account holds, which a fill carries: a perpetual's
  // szDecimals, a spot pair's base token's weiDecimals, where the venue gives them.
  EXPECT_EQ(sized.size_step("BTC"), 1e-5);
  // A missing value must stay distinguishable from zero decimals: X has 0 size decimals by
  // default, yet no step. An unknown coin such as ETH also gives an empty result here, where
  // asset_index would throw.
  for (const char* unknown : {"X", "Y", "PURR/USDC", "@7", "@8", "ETH"})
    EXPECT_FALSE(sized.size_step(unknown).has_value()) << unknown;
  AssetDirectory units;
  // HYPE is third in the token list but has index 150, so looking tokens up by position would miss
  // it.
  units.add_spot(ordered_json::parse(
      R"({"universe":[{"name":"PURR/USDC","tokens":[1,0],"index":0},{"name":"@107","tokens":[150,0],"index":107}],)"
      R"("tokens":[{"name":"USDC","index":0,"szDecimals":8,"weiDecimals":8},{"name":"PURR","index":1,"szDecimals":0,)"
      R"("weiDecimals":5},{"name":"HYPE","index":150,"szDecimals":2,"weiDecimals":8}]})"));
  EXPECT_EQ(units.size_step("PURR/USDC"), 1e-5);
  // The step comes from weiDecimals, 8, and not from szDecimals, which is 2 for this token and
  // would give 0.01.
  EXPECT_EQ(units.size_step("@107"), 1e-8);
  EXPECT_FALSE(dir.add_spot(ordered_json::parse("[]")));
  // Adding perpetuals and spot pairs does not make the directory count as loaded; that takes the
  // separate call below, so a caller can hold it back until both lists are in.
  EXPECT_FALSE(dir.loaded());
  dir.mark_loaded();
  EXPECT_TRUE(dir.loaded());
}

TEST(HyperliquidConfig, Settings) {
  // eth-account: Account.from_key(KEY).address, lower-cased.
  const auto s = load_settings("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318", true, std::nullopt,
                               std::string("1719884eb866cb12b2287399b15f7db5e7d775ea"));
  EXPECT_EQ(address_text(s.wallet), "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  // The second argument of load_settings is true for testnet, the reverse of the flag that
  // base_url takes.
  EXPECT_FALSE(s.mainnet);
  EXPECT_EQ(s.base_url, "https://api.hyperliquid-testnet.xyz");
  ASSERT_TRUE(s.vault);
  // The key's errors come first and unchanged; then the vault's.
  EXPECT_EQ(exchange_error([] { load_settings("0xzz", false, std::nullopt, std::string("00")); }).rfind("invalid private key hex: ", 0), 0u);
  // The key is valid even without "0x", so loading gets as far as the vault, whose single byte is
  // then refused.
  EXPECT_EQ(exchange_error([] {
              load_settings("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318", false, std::nullopt,
                            std::string("0x00"));
            }),
            "hyperliquid: vault address must be 20 bytes, got 1");
}
