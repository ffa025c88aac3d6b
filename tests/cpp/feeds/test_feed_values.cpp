// Reading numbers out of feed answers: decimal text and the JSON-path evaluator.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "feeds/float_text.h"
#include "feeds/rest_json_path.h"
#include "net/answer_json.h"

using vt::feeds::extract_json_path_value;

namespace {

// Decimal text as the feeds read it: the shared reader with the feeds' rules.
std::optional<double> parse_float_text(std::string_view text) { return vt::num::parse_float(text, vt::feeds::kFloatText); }

}  // namespace

TEST(FloatText, ReadsWhatTheStandardReaderReads) {
  struct {
    const char* text;
    double value;
  } good[] = {{"0.65", 0.65},  {"+1.5", 1.5},  {"-2", -2.0},   {"5.", 5.0},       {".5", 0.5},
              {"1e3", 1000.0}, {"1E-2", 0.01}, {"-0", -0.0},   {"1e400", INFINITY}, {"-1e400", -INFINITY},
              {"1e-400", 0.0}, {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                                "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                                "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                                "000000000000000000000000000000000000000000000000000000000000000000000000000000001",
                                0.0},
              {"1e-310", 1e-310}, {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"INF", INFINITY}};
  for (auto& c : good) {
    auto v = parse_float_text(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
    EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << c.text;
  }
  for (const char* t : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = parse_float_text(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
    EXPECT_EQ(std::signbit(*v), t[0] == '-') << t;  // "-nan" keeps its sign
  }
  for (const char* t : {"", "+", "-", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "1_000", "1,5", "nan(1)", "infinit",
                        "--1", "+-1", "1.2.3", "abc"})
    EXPECT_FALSE(parse_float_text(t).has_value()) << t;
}

TEST(JsonPath, Walks) {
  using nlohmann::json;
  const json body = json::parse(R"({
    "price": 0.5, "bid": "0.45", "ask": null, "volume": true,
    "data": [{"price": 1.25}, {"price": "2.5"}, {"price": "abc"}],
    "obj": {"0": {"price": 7}, "p": {"q": [10, 20]}},
    "big": 1e308, "s": "inf"
  })");
  struct {
    std::optional<std::string> path;
    const char* key;
    double want;
  } cases[] = {
      {std::nullopt, "price", 0.5},   // absent path: the default key at the top
      {std::nullopt, "bid", 0.45},    // numbers in strings are read
      {std::nullopt, "ask", 0.0},     // null
      {std::nullopt, "volume", 0.0},  // a boolean
      {std::nullopt, "missing", 0.0},
      {std::string("data.0.price"), "price", 1.25},
      {std::string("data.1.price"), "price", 2.5},
      {std::string("data.2.price"), "price", 0.0},   // a string of letters
      {std::string("data.5.price"), "price", 0.0},   // index out of range
      {std::string("..data..0..price."), "price", 1.25},
      {std::string("data.+1.price"), "price", 2.5},  // "+1" is an index
      {std::string("obj.0.price"), "price", 7.0},    // a number names a member of an object
      {std::string("obj.p.q.1"), "price", 20.0},
      {std::string("obj.p.q.-1"), "price", 0.0},      // no negative indexing
      {std::string("data"), "price", 0.0},            // an array is no number
      {std::string("Price"), "price", 0.0},           // case-sensitive
      {std::string("s"), "price", 0.0},               // infinity is dropped
      {std::string("big"), "price", 1e308},
  };
  for (auto& c : cases)
    EXPECT_EQ(extract_json_path_value(body, c.path, c.key), c.want) << (c.path ? *c.path : "<absent>");

  EXPECT_EQ(extract_json_path_value(json::parse("42"), std::string(""), "price"), 42.0);
  EXPECT_EQ(extract_json_path_value(json::parse("\"0.65\""), std::string(""), "price"), 0.65);
  EXPECT_EQ(extract_json_path_value(json::parse("42"), std::nullopt, "price"), 0.0);  // not an object
  EXPECT_EQ(extract_json_path_value(json::parse("[3, 4]"), std::string("1"), "price"), 4.0);
  EXPECT_EQ(extract_json_path_value(json::parse("[3, 4]"), std::string("-1"), "price"), 0.0);
  // An index past 64 bits is a member name.
  EXPECT_EQ(extract_json_path_value(json::parse(R"({"99999999999999999999": 3})"), std::string("99999999999999999999"),
                                    "price"),
            3.0);
  // Integers beyond 2^53 are rounded to the nearest float.
  EXPECT_EQ(extract_json_path_value(json::parse(R"({"price": 9007199254740993})"), std::nullopt, "price"),
            9007199254740992.0);
}
