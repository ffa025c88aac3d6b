// The readers of venue JSON the connectors, feeds and collector share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/venue_json.h"
#include "exchanges/venue_test_support.h"

using nlohmann::json;
using nlohmann::ordered_json;
using vt::OrderSide;
using vt::test_support::exchange_error;

namespace net = vt::net;

TEST(VenueJson, TheFirstPresentNameDecidesEvenWhenItsValueIsUnusable) {
  const json record = json::parse(R"({"orderID": 7, "id": "x-1", "size": "2.5", "price": 3})");
  // "orderID" is there (a number), so "id" is never looked at.
  EXPECT_EQ(net::nonempty_string(net::first_member(record, {"orderId", "orderID", "id"})), std::nullopt);
  EXPECT_EQ(net::nonempty_string(net::first_member(record, {"orderId", "id"})), "x-1");
  EXPECT_EQ(net::first_member(record, {"a", "b"}), nullptr);
  EXPECT_EQ(net::first_member(json::parse("[1]"), {"a"}), nullptr);  // no object, no member
  EXPECT_EQ(net::member(json::parse("\"s\""), "s"), nullptr);
}

TEST(VenueJson, TextReaders) {
  const ordered_json o = ordered_json::parse(R"({"e": "", "t": "Buy", "n": 1, "z": null})");
  EXPECT_EQ(net::string_or_empty(net::member(o, "t")), "Buy");
  EXPECT_EQ(net::string_or_empty(net::member(o, "n")), "");
  EXPECT_EQ(net::string_of(net::member(o, "e")), "");
  EXPECT_EQ(net::string_of(net::member(o, "z")), std::nullopt);
  EXPECT_EQ(net::nonempty_string(net::member(o, "e")), std::nullopt);
  EXPECT_TRUE(net::string_is(net::member(o, "t"), "buy"));
  EXPECT_FALSE(net::string_is(net::member(o, "n"), "1"));
  EXPECT_EQ(net::strings_in(ordered_json::parse(R"({"r": [{"id": "a"}, {"id": ""}, {"id": 3}, 5, {}]})"), "r", "id"),
            (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(net::strings_in(ordered_json::parse(R"({"r": {"id": "a"}})"), "r", "id").empty());
}

TEST(VenueJson, OrderSideIsSellOnlyForTextOtherThanBuy) {
  struct Case { const char* value; OrderSide side; };
  for (auto c : {Case{R"("buy")", OrderSide::Buy}, Case{R"("BUY")", OrderSide::Buy}, Case{R"("sell")", OrderSide::Sell},
                 Case{R"("buyer")", OrderSide::Sell}, Case{R"("")", OrderSide::Sell}, Case{"1", OrderSide::Buy},
                 Case{"null", OrderSide::Buy}}) {
    const json v = json::parse(c.value);
    EXPECT_EQ(net::order_side_of(&v), c.side) << c.value;
  }
  EXPECT_EQ(net::order_side_of<json>(nullptr), OrderSide::Buy);
}

TEST(VenueJson, NumbersAndCounts) {
  const json o = json::parse(R"({"f": 1.5, "i": -3, "u": 18446744073709551615, "t": "2e3", "w": "-nan",
                                 "bad": "1 ", "b": true})");
  const vt::num::FloatText plain = vt::num::kPlainDecimal;
  EXPECT_EQ(net::number_of(net::member(o, "f"), plain), 1.5);
  EXPECT_EQ(net::number_of(net::member(o, "i"), plain), -3.0);
  EXPECT_EQ(net::number_of(net::member(o, "t"), plain), 2000.0);
  EXPECT_EQ(net::number_of(net::member(o, "bad"), plain), std::nullopt);
  EXPECT_EQ(net::number_of(net::member(o, "b"), plain), std::nullopt);
  EXPECT_EQ(net::number_of(net::member(o, "w"), plain), std::nullopt);  // no words under this rule
  auto w = net::number_of(net::member(o, "w"), {.signed_nan = true});
  ASSERT_TRUE(w);
  EXPECT_TRUE(std::isnan(*w) && std::signbit(*w));
  // number_text reads text only: a JSON number gives nothing.
  EXPECT_EQ(net::number_text(net::member(o, "f"), plain), std::nullopt);
  EXPECT_EQ(net::count_of(net::member(o, "u")), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(net::count_of(net::member(o, "i")), std::nullopt);
  EXPECT_EQ(net::count_of(net::member(o, "f")), std::nullopt);
  const json built = {{"n", 5}};  // a signed integer made in code, not parsed
  EXPECT_EQ(net::count_of(net::member(built, "n")), 5u);
}

TEST(VenueJson, AmountsAreNeverInfinite) {
  const json o = json::parse(R"({"inf": "Infinity", "neg": "-inf", "big": "1e400", "max": "1e308",
                                 "two64": "18446744073709551616", "n": 2.5, "nan": "NaN", "x": "abc"})");
  const vt::num::FloatText words{};  // words read, and a magnitude past the largest double is infinite
  for (const char* key : {"inf", "neg", "big"}) {
    ASSERT_TRUE(std::isinf(*net::number_of(net::member(o, key), words))) << key;
    EXPECT_TRUE(std::isnan(*net::amount_of(net::member(o, key), words))) << key;
    EXPECT_TRUE(std::isnan(*net::amount_text(net::member(o, key), words))) << key;
  }
  // Finite numbers, NaN and what does not read are number_of's.
  EXPECT_EQ(net::amount_of(net::member(o, "max"), words), 1e308);
  EXPECT_EQ(net::amount_of(net::member(o, "two64"), words), 18446744073709551616.0);
  EXPECT_EQ(net::amount_of(net::member(o, "n"), words), 2.5);
  EXPECT_EQ(net::amount_text(net::member(o, "n"), words), std::nullopt);
  EXPECT_TRUE(std::isnan(*net::amount_of(net::member(o, "nan"), words)));
  EXPECT_EQ(net::amount_of(net::member(o, "x"), words), std::nullopt);
}

// The _or_nan readers: text that is there but no number by the venue's rule reads as
// NaN, not as nothing; numbers read as amount_of reads them; a missing value, or one
// of another kind, is still nothing.
TEST(VenueJson, AmountsThereButUnreadableAreNaN) {
  const json o = json::parse(R"({"x": "abc", "empty": "", "inf": "Infinity", "big": "1e400", "nan": "NaN",
                                 "t": "-2.5", "n": 3, "null": null, "obj": {}})");
  const vt::num::FloatText plain = vt::num::kPlainDecimal;  // words and overflow do not read
  for (const char* key : {"x", "empty", "inf", "big", "nan"}) {
    EXPECT_TRUE(std::isnan(*net::amount_or_nan(net::member(o, key), plain))) << key;
    EXPECT_TRUE(std::isnan(*net::amount_or_nan(net::member(o, key), vt::num::FloatText{}))) << key;
    EXPECT_TRUE(std::isnan(*net::amount_text_or_nan(net::member(o, key), plain))) << key;
  }
  EXPECT_EQ(net::amount_or_nan(net::member(o, "t"), plain), -2.5);
  EXPECT_EQ(net::amount_text_or_nan(net::member(o, "t"), plain), -2.5);
  EXPECT_EQ(net::amount_or_nan(net::member(o, "n"), plain), 3.0);
  EXPECT_EQ(net::amount_text_or_nan(net::member(o, "n"), plain), std::nullopt);  // text only
  for (const char* key : {"null", "obj", "missing"}) {
    EXPECT_EQ(net::amount_or_nan(net::member(o, key), plain), std::nullopt) << key;
    EXPECT_EQ(net::amount_text_or_nan(net::member(o, key), plain), std::nullopt) << key;
  }
}

TEST(VenueJson, CompactTextAndBodies) {
  ordered_json o = ordered_json::object();
  o["b"] = std::string("caf\xC3\xA9 \xFF");  // the last byte is no UTF-8
  o["a"] = 1;
  // Members keep their order; the bad byte becomes U+FFFD.
  EXPECT_EQ(net::compact(o), "{\"b\":\"caf\xC3\xA9 \xEF\xBF\xBD\",\"a\":1}");
  EXPECT_EQ(net::parse_or_throw(R"({"x":[1]})", "v: parse error: "), ordered_json::parse(R"({"x":[1]})"));
  const std::string err = exchange_error([] { net::parse_or_throw("{oops", "v: parse error: "); });
  EXPECT_EQ(err.rfind("v: parse error: [json.exception.parse_error", 0), 0u) << err;
  EXPECT_TRUE(net::parse_or_warn("[oops", "_vantrel::exchanges::test", "v: parse failed").is_null());
}


// Remote text is refused past kMaxJsonDepth levels before it is parsed, whatever its
// size; strings do not count, and what the parser says is always valid UTF-8.
TEST(VenueJson, DepthAndTextOfParseErrors) {
  struct Case {
    std::string text;
    std::optional<std::string> depth_error;
  };
  const std::string ok512 = std::string(512, '[') + std::string(512, ']');
  const Case cases[] = {
      {ok512, std::nullopt},
      {std::string(513, '[') + std::string(513, ']'), "JSON nesting deeper than 512 levels at byte 512"},
      {std::string(200000, '[') + std::string(200000, ']'), "JSON nesting deeper than 512 levels at byte 512"},
      {"[1, " + std::string(600, '{') , "JSON nesting deeper than 512 levels at byte 515"},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", std::nullopt},
      // Closing more than was opened never goes below zero.
      {std::string(1000, ']') + std::string(512, '['), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(net::json_depth_error(c.text), c.depth_error) << c.text.substr(0, 40);

  std::string error;
  EXPECT_TRUE(net::parse_text<json>(ok512, error).has_value());
  const std::string big = std::string(5'000'000, '[') + std::string(5'000'000, ']');
  EXPECT_FALSE(net::parse_text<json>(big, error).has_value());
  EXPECT_EQ(error, "JSON nesting deeper than 512 levels at byte 512");
  EXPECT_EQ(exchange_error([&] { net::parse_or_throw(big, "v: parse error: "); }),
            "v: parse error: JSON nesting deeper than 512 levels at byte 512");

  // The parser quotes the bytes it stopped at, here half a character: replaced.
  for (const std::string bad : {std::string("{\"orderID\": \xE9}"), std::string("[\"a\xC3"), std::string("\xF0\x9F")}) {
    EXPECT_FALSE(net::parse_text(bad, error).has_value());
    EXPECT_EQ(net::lossy_utf8(error), error) << error;
    EXPECT_EQ(error.rfind("[json.exception.parse_error", 0), 0u) << error;
    EXPECT_NE(error.find("\xEF\xBF\xBD"), std::string::npos) << error;
  }
}

TEST(VenueJson, JsonStringsAreWrittenAsTheSerialiserWritesThem) {
  const std::string texts[] = {
      "",
      "plain text ~!@#$%^&*()",
      "quote \" and backslash \\ and slash /",
      std::string("nul \0 bell \x07 tab \t newline \n cr \r ff \f bs \b unit \x1f del \x7f", 50),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
  };
  for (const std::string& t : texts)
    for (bool replace : {false, true}) {
      const auto handler = replace ? json::error_handler_t::replace : json::error_handler_t::strict;
      std::string out = "[";
      net::append_json_string(out, t, replace);
      EXPECT_EQ(out, "[" + json(t).dump(-1, ' ', false, handler)) << t;
    }
  // Bytes that are not UTF-8: the serialiser's own error, or U+FFFD in their place.
  for (const std::string bad : {"a\xff", "\xc3", "x\xe2\x82y", "\xed\xa0\x80"}) {
    std::string expected_error;
    try {
      json(bad).dump();
    } catch (const json::exception& e) {
      expected_error = e.what();
    }
    ASSERT_FALSE(expected_error.empty()) << bad;
    std::string out;
    try {
      net::append_json_string(out, bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const json::exception& e) {
      EXPECT_EQ(e.what(), expected_error);
    }
    out.clear();
    net::append_json_string(out, bad, true);
    EXPECT_EQ(out, json(bad).dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_NE(out.find("\xef\xbf\xbd"), std::string::npos);
  }
}
