#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "exchanges/live/content_id.h"
#include "exchanges/live/path_id.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "net/answer_json.h"

using nlohmann::json;
using nlohmann::ordered_json;
using vt::test_support::exchange_error;
namespace live = vt::live;

TEST(PathId, AcceptsLettersDigitsDashUnderscore) {
  for (const char* id : {"a", "Z9", "DU1234567", "0f1e-2d3c_4b5a", "-", "_"}) {
    EXPECT_TRUE(vt::live::is_path_id(id)) << id;
    EXPECT_NO_THROW(vt::live::check_path_id("alpaca", "order_id", id));
  }
}

TEST(PathId, RefusesWithTheFieldNameNeverTheValue) {
  EXPECT_EQ(exchange_error([] { vt::live::check_path_id("ibkr", "account_id", ""); }), "ibkr: account_id is empty");
  // Each of these could change the path or the query the request reaches.
  for (const char* id : {"a/b", ".", "..", "a.b", "a b", "a?x=1", "a#f", "a%2F", "caf\xc3\xa9", "a\n", "a\\b"}) {
    EXPECT_FALSE(vt::live::is_path_id(id)) << id;
    std::string text = exchange_error([&] { vt::live::check_path_id("robinhood", "order_id", id); });
    EXPECT_EQ(text, "robinhood: invalid characters in order_id") << id;
  }
}

TEST(ContentIds, SameContentSameIdAcrossAnswersAndRepeatsCounted) {
  vt::live::ContentIds first("ibkr_fill_");
  std::string a = first.next("acct|265598|B|1|150");
  std::string a2 = first.next("acct|265598|B|1|150");
  std::string b = first.next("acct|265598|S|1|150");
  EXPECT_EQ(a.rfind("ibkr_fill_", 0), 0u);
  EXPECT_EQ(a.size(), std::string("ibkr_fill_").size() + 16);
  EXPECT_EQ(a2, a + "_1");
  EXPECT_NE(a, b);
  // The same answer read again on a later poll: the same ids in the same order.
  vt::live::ContentIds again("ibkr_fill_");
  EXPECT_EQ(again.next("acct|265598|B|1|150"), a);
  EXPECT_EQ(again.next("acct|265598|B|1|150"), a2);
  EXPECT_EQ(again.next("acct|265598|S|1|150"), b);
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
