// Stream messages read as records: where a repeated key was found, the nesting
// limit, and the record rules (exact keys or exact array length).
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "feeds/stream.h"

using vt::feeds::json;
using vt::feeds::parse_stream_json;
using vt::feeds::Record;
using vt::feeds::RecordError;

TEST(StreamJson, NamesEveryObjectThatRepeatsAKey) {
  struct {
    const char* text;
    std::vector<std::string> pointers;
  } cases[] = {
      {R"({"a": 1, "b": 2})", {}},
      {R"({"a": 1, "a": 2})", {""}},
      // The index of an array element counts scalars and containers alike.
      {R"({"events": [1, {"x": 0}, {"tickers": [{"p": 1}, {"p": 1, "p": 2}]}]})", {"/events/2/tickers/1"}},
      {R"([[], {"k": {"z": 1, "z": 2}}, {"k": 1, "k": 1}])", {"/1/k", "/2"}},
      // Keys with "/" and "~" are escaped in the pointer.
      {R"({"a/b": {"~": {"q": 1, "q": 2}}})", {"/a~1b/~0"}},
      // The same key in sibling objects is no repeat.
      {R"([{"p": 1}, {"p": 2}])", {}},
  };
  for (const auto& c : cases) {
    std::string error;
    auto doc = parse_stream_json(c.text, error);
    ASSERT_TRUE(doc) << c.text << ": " << error;
    EXPECT_EQ(doc->repeated_key_pointers(), c.pointers) << c.text;
  }
  std::string error;
  auto doc = parse_stream_json(R"({"p": 1, "p": 2})", error);
  EXPECT_EQ(doc->value["p"], 2);  // the generic value keeps the last one
}

TEST(StreamJson, NestingLimitAndTrailingText) {
  auto nested = [](int levels) { return std::string(size_t(levels), '[') + std::string(size_t(levels), ']'); };
  std::string error;
  EXPECT_TRUE(parse_stream_json(nested(127), error, 127));
  EXPECT_FALSE(parse_stream_json(nested(128), error, 127));
  EXPECT_EQ(error, "JSON nesting deeper than 127 levels at byte 127");
  // Without a limit of its own, a message may nest kStreamMaxDepth levels.
  EXPECT_TRUE(parse_stream_json(nested(int(vt::feeds::kStreamMaxDepth)), error));
  EXPECT_FALSE(parse_stream_json(nested(int(vt::feeds::kStreamMaxDepth) + 1), error));
  EXPECT_EQ(error, "JSON nesting deeper than " + std::to_string(vt::feeds::kStreamMaxDepth) + " levels at byte " +
                       std::to_string(vt::feeds::kStreamMaxDepth));
  EXPECT_TRUE(parse_stream_json("{} \t\r\n", error));
  EXPECT_FALSE(parse_stream_json("{} x", error));
  EXPECT_FALSE(parse_stream_json("{} {}", error));
  EXPECT_FALSE(parse_stream_json("", error));
}

TEST(Record, ObjectOrArrayOfExactlyItsFields) {
  const json obj = json::parse(R"({"p": "1", "q": null, "extra": [1]})");
  Record r(obj, "BinanceTrade", {"p", "q", "T", "m"});
  EXPECT_EQ(r.need_text(0), "1");
  EXPECT_EQ(r.text(1), std::nullopt);  // null is absent
  EXPECT_EQ(r.number(2), std::nullopt);
  EXPECT_THROW(r.need_text(1), RecordError);
  EXPECT_THROW(r.number(0), RecordError);  // a string where a number is read

  const json arr = json::parse(R"(["1", "2", 250, true])");
  Record a(arr, "BinanceTrade", {"p", "q", "T", "m"});
  EXPECT_EQ(a.need_text(1), "2");
  EXPECT_EQ(a.number(2), 250.0);
  EXPECT_EQ(a.boolean(3), true);

  auto message = [](const json& v, std::initializer_list<const char*> fields, const char* name, bool repeats) {
    try {
      Record(v, name, fields, repeats);
    } catch (const RecordError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message(json::parse(R"(["1", "2", 3])"), {"p", "q", "T", "m"}, "BinanceTrade", false),
            "expected struct BinanceTrade with 4 elements, found an array of 3");
  EXPECT_EQ(message(json::parse(R"([])"), {"v"}, "BinanceTicker", false),
            "expected struct BinanceTicker with 1 element, found an array of 0");
  EXPECT_EQ(message(json::parse(R"("x")"), {"v"}, "BinanceTicker", false),
            "expected struct BinanceTicker, found a string");
  EXPECT_EQ(message(json::parse(R"({"stream": "a"})"), {"stream", "data"}, "CombinedMessage", true),
            "struct CombinedMessage holds a key more than once");
}

namespace {

// CPU time of this thread, in seconds.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// `count` objects side by side, each nested `levels` deep and giving its key twice
// at every level.
std::string repeating_objects(int count, int levels) {
  std::string one;
  for (int i = 0; i < levels; ++i) one += R"({"k": 1, "k": )";
  one += "1" + std::string(size_t(levels), '}');
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ", " : "") + one;
  return out + "]";
}

// The best of three reads of `text`, in CPU seconds; every object repeats a key.
double read_time(const std::string& text, size_t objects) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    std::string error;
    const double t0 = thread_cpu();
    auto doc = parse_stream_json(text, error);
    const double t = thread_cpu() - t0;
    EXPECT_TRUE(doc) << error;
    if (doc) EXPECT_TRUE(doc->repeats_keys(doc->value[objects - 1]));
    best = std::min(best, t);
  }
  return best;
}

}  // namespace

TEST(StreamJson, ReadingIsLinearInTheText) {
  // Eight times the text must cost about eight times the work. The factor allowed
  // is generous (24) against noise; a reader that spells out the path of each
  // repeat, or searches what it has noted so far, grows with the square.
  const std::string small = repeating_objects(1500, 40), large = repeating_objects(12000, 40);
  const double t_small = read_time(small, 1500), t_large = read_time(large, 12000);
  EXPECT_LT(t_large, 24 * std::max(t_small, 1e-4)) << t_small << " s, " << t_large << " s";
}
