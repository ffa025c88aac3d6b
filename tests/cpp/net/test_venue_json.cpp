// The readers of venue JSON and the content ids the connectors share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchanges/live/content_id.h"
#include "exchanges/live/venue_json.h"
#include "exchanges/venue_test_support.h"

using nlohmann::json;
using nlohmann::ordered_json;
using vt::OrderSide;
using vt::test_support::exchange_error;

namespace live = vt::live;

TEST(VenueJson, TheFirstPresentNameDecidesEvenWhenItsValueIsUnusable) {
  const json record = json::parse(R"({"orderID": 7, "id": "x-1", "size": "2.5", "price": 3})");
  // "orderID" is there (a number), so "id" is never looked at.
  EXPECT_EQ(live::nonempty_string(live::first_member(record, {"orderId", "orderID", "id"})), std::nullopt);
  EXPECT_EQ(live::nonempty_string(live::first_member(record, {"orderId", "id"})), "x-1");
  EXPECT_EQ(live::first_member(record, {"a", "b"}), nullptr);
  EXPECT_EQ(live::first_member(json::parse("[1]"), {"a"}), nullptr);  // no object, no member
  EXPECT_EQ(live::member(json::parse("\"s\""), "s"), nullptr);
}

TEST(VenueJson, TextReaders) {
  const ordered_json o = ordered_json::parse(R"({"e": "", "t": "Buy", "n": 1, "z": null})");
  EXPECT_EQ(live::string_or_empty(live::member(o, "t")), "Buy");
  EXPECT_EQ(live::string_or_empty(live::member(o, "n")), "");
  EXPECT_EQ(live::string_of(live::member(o, "e")), "");
  EXPECT_EQ(live::string_of(live::member(o, "z")), std::nullopt);
  EXPECT_EQ(live::nonempty_string(live::member(o, "e")), std::nullopt);
  EXPECT_TRUE(live::string_is(live::member(o, "t"), "buy"));
  EXPECT_FALSE(live::string_is(live::member(o, "n"), "1"));
  EXPECT_EQ(live::strings_in(ordered_json::parse(R"({"r": [{"id": "a"}, {"id": ""}, {"id": 3}, 5, {}]})"), "r", "id"),
            (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(live::strings_in(ordered_json::parse(R"({"r": {"id": "a"}})"), "r", "id").empty());
}

TEST(VenueJson, OrderSideIsSellOnlyForTextOtherThanBuy) {
  struct Case { const char* value; OrderSide side; };
  for (auto c : {Case{R"("buy")", OrderSide::Buy}, Case{R"("BUY")", OrderSide::Buy}, Case{R"("sell")", OrderSide::Sell},
                 Case{R"("buyer")", OrderSide::Sell}, Case{R"("")", OrderSide::Sell}, Case{"1", OrderSide::Buy},
                 Case{"null", OrderSide::Buy}}) {
    const json v = json::parse(c.value);
    EXPECT_EQ(live::order_side_of(&v), c.side) << c.value;
  }
  EXPECT_EQ(live::order_side_of<json>(nullptr), OrderSide::Buy);
}

TEST(VenueJson, NumbersAndCounts) {
  const json o = json::parse(R"({"f": 1.5, "i": -3, "u": 18446744073709551615, "t": "2e3", "w": "-nan",
                                 "bad": "1 ", "b": true})");
  const vt::num::FloatText plain = vt::num::kPlainDecimal;
  EXPECT_EQ(live::number_of(live::member(o, "f"), plain), 1.5);
  EXPECT_EQ(live::number_of(live::member(o, "i"), plain), -3.0);
  EXPECT_EQ(live::number_of(live::member(o, "t"), plain), 2000.0);
  EXPECT_EQ(live::number_of(live::member(o, "bad"), plain), std::nullopt);
  EXPECT_EQ(live::number_of(live::member(o, "b"), plain), std::nullopt);
  EXPECT_EQ(live::number_of(live::member(o, "w"), plain), std::nullopt);  // no words under this rule
  auto w = live::number_of(live::member(o, "w"), {.signed_nan = true});
  ASSERT_TRUE(w);
  EXPECT_TRUE(std::isnan(*w) && std::signbit(*w));
  // number_text reads text only: a JSON number gives nothing.
  EXPECT_EQ(live::number_text(live::member(o, "f"), plain), std::nullopt);
  EXPECT_EQ(live::count_of(live::member(o, "u")), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(live::count_of(live::member(o, "i")), std::nullopt);
  EXPECT_EQ(live::count_of(live::member(o, "f")), std::nullopt);
  const json built = {{"n", 5}};  // a signed integer made in code, not parsed
  EXPECT_EQ(live::count_of(live::member(built, "n")), 5u);
}

TEST(VenueJson, CompactTextAndBodies) {
  ordered_json o = ordered_json::object();
  o["b"] = std::string("caf\xC3\xA9 \xFF");  // the last byte is no UTF-8
  o["a"] = 1;
  // Members keep their order; the bad byte becomes U+FFFD.
  EXPECT_EQ(live::compact(o), "{\"b\":\"caf\xC3\xA9 \xEF\xBF\xBD\",\"a\":1}");
  EXPECT_EQ(live::parse_or_throw(R"({"x":[1]})", "v: parse error: "), ordered_json::parse(R"({"x":[1]})"));
  const std::string err = exchange_error([] { live::parse_or_throw("{oops", "v: parse error: "); });
  EXPECT_EQ(err.rfind("v: parse error: [json.exception.parse_error", 0), 0u) << err;
  EXPECT_TRUE(live::parse_or_warn<json>("[oops", "_vantrel::exchanges::test", "v: parse failed").is_null());
}

TEST(ContentId, SipHashOfTheContentAfterThePrefix) {
  // SipHash-1-3 with a zero key of "a" and of "hello world", as CPython's bytes hash
  // computes it under PYTHONHASHSEED=0 (the values of the util tests).
  EXPECT_EQ(live::content_id("x_", "a"), "x_407448d2b89b1813");
  EXPECT_EQ(live::content_id("", "hello world"), "b1b1f2e707e4ac8a");
}

TEST(ContentId, RecordTextDependsOnTheContentAloneNotTheMemberOrder) {
  const ordered_json a = ordered_json::parse(R"({"px":"1","sz":"2","inner":{"b":1,"a":2}})");
  const ordered_json b = ordered_json::parse(R"({"inner":{"a":2,"b":1},"sz":"2","px":"1"})");
  EXPECT_EQ(live::record_text(a), R"({"inner":{"a":2,"b":1},"px":"1","sz":"2"})");
  EXPECT_EQ(live::record_text(a), live::record_text(b));
  EXPECT_EQ(live::record_text(a), live::record_text(json::parse(a.dump())));
  EXPECT_NE(live::record_text(a), live::record_text(ordered_json::parse(R"({"px":"1","sz":"3","inner":{}})")));
}
