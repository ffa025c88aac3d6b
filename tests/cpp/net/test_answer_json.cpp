// AnswerJson, what peers' answers are parsed into: objects keep the members' order,
// and find them by hash once they hold more than a few.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchanges/live/content_id.h"
#include "net/answer_json.h"
#include "net/venue_json.h"

using nlohmann::json;
using nlohmann::ordered_json;
using vt::net::AnswerJson;

namespace net = vt::net;

namespace {

constexpr int kScan = int(AnswerJson::object_t::kScanMembers);

AnswerJson parse(const std::string& text) {
  std::string error;
  std::optional<AnswerJson> v = net::parse_text(text, error);
  EXPECT_TRUE(v) << error;
  return v ? std::move(*v) : AnswerJson();
}

// `n` members "k0".. in a shuffled order, member i holding i, as compact text.
std::string shuffled_object(int n, std::vector<int>* order = nullptr) {
  std::vector<int> names(n);
  std::iota(names.begin(), names.end(), 0);
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  std::string text = "{";
  for (int i : names) text += (text.size() > 1 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  if (order) *order = names;
  return text + "}";
}

}  // namespace

// Small objects are searched member by member, larger ones through the index: both
// find every member, miss absent names, and keep the document's order.
TEST(AnswerJson, LookupsAndOrderAtEverySize) {
  for (int n : {0, 1, kScan, kScan + 1, kScan + 2, 100, 5000}) {
    std::vector<int> order;
    const std::string text = shuffled_object(n, &order);
    const AnswerJson o = parse(text);
    ASSERT_EQ(o.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
      const std::string name = "k" + std::to_string(i);
      const AnswerJson* v = net::member(o, name.c_str());
      ASSERT_NE(v, nullptr) << n << " " << name;
      EXPECT_EQ(v->get<int>(), i);
      EXPECT_TRUE(o.contains(std::string_view(name)));
      EXPECT_EQ(o.at(name).get<int>(), i);
      EXPECT_EQ(o.count(name), 1u);
    }
    for (const char* absent : {"", "k", "K0", "k-1", "k0 ", "x"}) {
      EXPECT_EQ(net::member(o, absent), nullptr) << n << " " << absent;
      EXPECT_FALSE(o.contains(absent));
      EXPECT_THROW((void)o.at(absent), json::out_of_range);
    }
    std::vector<std::string> seen;
    for (const auto& [name, value] : o.items()) seen.push_back(name);
    ASSERT_EQ(seen.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(seen[i], "k" + std::to_string(order[i]));
    // Written back as it came.
    EXPECT_EQ(o.dump(), text);
    EXPECT_EQ(net::compact(o), text);
  }
}

// A repeated name keeps its first place and takes the last value, as ordered_json
// does, before and after the object gets its index.
TEST(AnswerJson, RepeatedNamesKeepTheFirstPlaceAndTheLastValue) {
  // "m0".."m<n-1>", then the names of `again` once more with other values.
  auto text = [](int n, std::vector<int> again) {
    std::string t = "{";
    for (int i = 0; i < n; ++i) t += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    for (int i : again) t += ",\"m" + std::to_string(i) + "\":{\"again\":" + std::to_string(i) + "}";
    return t + "}";
  };
  const std::string cases[] = {
      R"({"a":1,"b":2,"a":3})",
      text(3, {0, 0, 2}),
      text(kScan, {0, kScan - 1}),    // repeated as the object outgrows the scan
      text(kScan + 5, {0, kScan + 4, 3}),  // repeated once it has its index
  };
  for (const std::string& t : cases) {
    const AnswerJson ours = parse(t);
    const ordered_json theirs = ordered_json::parse(t);
    EXPECT_EQ(ours.dump(), theirs.dump()) << t;
    EXPECT_EQ(ours.size(), theirs.size());
    for (const auto& [name, value] : theirs.items()) EXPECT_EQ(ours.at(name).dump(), value.dump()) << name;
  }
}

// What the connectors do with an answer after the parse: nested lookups, iteration of
// arrays of objects, values of every kind.
TEST(AnswerJson, NestedValuesAndManySmallObjects) {
  std::string text = R"({"fills":[)";
  for (int i = 0; i < 3000; ++i) text += (i ? "," : "") + std::string(R"({"id":"f)") + std::to_string(i) + R"(","px":")" +
                                        std::to_string(i) + R"(.5","b":true,"n":null,"a":[1,2.5,-3]})";
  text += R"(],"cursor":"c1"})";
  const AnswerJson o = parse(text);
  const AnswerJson* fills = net::member(o, "fills");
  ASSERT_TRUE(fills && fills->is_array());
  ASSERT_EQ(fills->size(), 3000u);
  int i = 0;
  for (const AnswerJson& f : *fills) {
    EXPECT_EQ(net::string_of(net::member(f, "id")), "f" + std::to_string(i));
    EXPECT_EQ(net::number_of(net::member(f, "px"), vt::num::kPlainDecimal), i + 0.5);
    EXPECT_TRUE(net::member(f, "b")->get<bool>());
    EXPECT_TRUE(net::member(f, "n")->is_null());
    EXPECT_EQ(net::member(f, "a")->dump(), "[1,2.5,-3]");
    ++i;
  }
  EXPECT_EQ(net::string_of(net::member(o, "cursor")), "c1");
  EXPECT_EQ(o.dump(), ordered_json::parse(text).dump());

  // Objects nested as deep as remote text may go.
  std::string deep;
  for (int d = 0; d < 511; ++d) deep += R"({"k":)";
  deep += "[1]" + std::string(511, '}');
  AnswerJson v = parse(deep);
  const AnswerJson* at = &v;
  for (int d = 0; d < 511; ++d) at = net::member(*at, "k");
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->dump(), "[1]");
  EXPECT_EQ(v.dump(), deep);
}

// Erasing, inserting and copying keep the index in step with the members.
TEST(AnswerJson, ChangesKeepLookupsRight) {
  static_assert(38 > kScan, "the object below starts with an index");
  AnswerJson o = parse(shuffled_object(40));
  AnswerJson copy = o;
  EXPECT_EQ(o.erase("k7"), 1u);
  EXPECT_EQ(o.erase("k7"), 0u);
  o.erase(o.find("k30"));
  EXPECT_EQ(o.size(), 38u);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "k" + std::to_string(i);
    EXPECT_EQ(o.contains(name), i != 7 && i != 30) << name;
    if (o.contains(name)) EXPECT_EQ(o[name].get<int>(), i);
    EXPECT_EQ(copy.at(name).get<int>(), i);  // the copy has its own index
  }
  o["k7"] = "back";
  o["new"] = {{"x", 1}};
  EXPECT_EQ(o.at("k7"), "back");
  EXPECT_EQ(o.items().begin().key(), copy.items().begin().key());
  EXPECT_EQ(std::prev(o.end()).key(), "new");
  // Down to a handful of members: searched one by one again, still all found.
  for (int i = 0; i < 36; ++i) o.erase("k" + std::to_string(i));
  EXPECT_EQ(o.size(), 5u);
  for (const char* name : {"k36", "k37", "k38", "k39", "new", "k7"})
    EXPECT_EQ(o.contains(name), std::string(name) != "k7") << name;
  o.clear();
  EXPECT_TRUE(o.empty());
  EXPECT_FALSE(o.contains("k39"));
}

// Equality and ordering ignore member order, as for nlohmann::json (a sorted map);
// conversions to and from the other JSON types keep the content.
TEST(AnswerJson, ComparesAsContentAndConverts) {
  const AnswerJson a = parse(R"({"b":1,"a":{"y":[1,{"q":2}],"x":null}})");
  const AnswerJson b = parse(R"({"a":{"x":null,"y":[1,{"q":2}]},"b":1})");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, parse(R"({"b":1,"a":{"y":[1,{"q":3}],"x":null}})"));
  EXPECT_NE(a, parse(R"({"b":1})"));
  const AnswerJson big1 = parse(shuffled_object(50)), big2 = json::parse(big1.dump());
  EXPECT_EQ(big1, big2);
  EXPECT_NE(big1.dump(), big2.dump());  // one order shuffled, the other sorted

  const char* texts[] = {R"({"a":1})", R"({"a":2})", R"({"a":1,"b":0})", R"({"b":0})", R"({})", R"({"a":"1"})",
                         R"({"a":[1]})", R"({"A":5,"a":1})"};
  for (const char* x : texts)
    for (const char* y : texts) {
      EXPECT_EQ(parse(x) < parse(y), json::parse(x) < json::parse(y)) << x << " < " << y;
      EXPECT_EQ(parse(x) == parse(y), json::parse(x) == json::parse(y)) << x << " == " << y;
    }

  const json sorted(a);
  EXPECT_EQ(sorted.dump(), R"({"a":{"x":null,"y":[1,{"q":2}]},"b":1})");
  const ordered_json kept(a);
  EXPECT_EQ(kept.dump(), a.dump());
  EXPECT_EQ(AnswerJson(kept).dump(), a.dump());
  EXPECT_EQ(AnswerJson(json::parse(R"({"z":1,"y":2})")).dump(), R"({"y":2,"z":1})");
}

// A record's content text sorts every object's members by name, so that the same
// record listed with its members in another order gets the same id.
TEST(AnswerJson, RecordTextSortsMembersAtEveryLevel) {
  const AnswerJson a = parse(R"({"px":"1","sz":"2","inner":{"b":1,"a":[{"d":1,"c":2}]},"e":"caf\u00e9"})");
  const AnswerJson b = parse(R"({"e":"caf\u00e9","inner":{"a":[{"c":2,"d":1}],"b":1},"sz":"2","px":"1"})");
  EXPECT_EQ(vt::live::record_text(a), R"({"e":"café","inner":{"a":[{"c":2,"d":1}],"b":1},"px":"1","sz":"2"})");
  EXPECT_EQ(vt::live::record_text(a), vt::live::record_text(b));
  EXPECT_EQ(vt::live::record_text(a), json(a).dump());
  // Larger than the scan limit, names sharing prefixes (bytewise order: "k10" < "k2").
  const AnswerJson big = parse(shuffled_object(300));
  EXPECT_EQ(vt::live::record_text(big), json(big).dump());
}
