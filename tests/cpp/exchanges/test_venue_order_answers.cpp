// What a venue's 2xx answer to an order submission says: the order's id, or nothing
// certain (the venue may hold the order).
#include <gtest/gtest.h>

#include <string>

#include "exchanges/kalshi/requests.h"
#include "exchanges/limitless/requests.h"
#include "exchanges/venue_test_support.h"

using namespace vt;
using vt::test_support::reading_text;

namespace {

template <class Read>
std::string outcome(Read read, const char* body) {
  net::HttpResponse r;
  r.status = 200;
  r.body = body;
  return reading_text(read(r));
}

}  // namespace

TEST(KalshiOrderAnswer, OnlyTheOrdersIdPlacesIt) {
  auto read = [](const net::HttpResponse& r) { return kalshi::read_placement(r); };
  EXPECT_EQ(outcome(read, R"({"order_id":"ord-1","fill_count":"0.00","remaining_count":"3.00","ts_ms":1})"), "id:ord-1");
  for (const char* body : {R"({"order_id":""})", R"({"order_id":12})", R"({"order":{"order_id":"x"}})",
                           R"([1, 2])", "{}", "<html>", ""})
    EXPECT_EQ(outcome(read, body), "unknown") << body;
}

TEST(LimitlessOrderAnswer, FirstPresentMemberDecides) {
  auto read = [](const net::HttpResponse& r) { return limitless::read_placement(r); };
  EXPECT_EQ(outcome(read, R"({"orderId":"a"})"), "id:a");
  EXPECT_EQ(outcome(read, R"({"orderID":"b"})"), "id:b");
  EXPECT_EQ(outcome(read, R"({"id":"c"})"), "id:c");
  // The venue's answer names the placed order: {"order": {"id": ...}, "makerMatches": ...}.
  EXPECT_EQ(outcome(read, R"({"order":{"id":"d","status":"LIVE"},"makerMatches":[],"execution":{}})"), "id:d");
  for (const char* body : {R"({"orderId":"","orderID":"b","id":"c"})", R"({"orderId":5})", R"("a")", "<html>",
                           // A top-level member still decides when present.
                           R"({"id":"","order":{"id":"d"}})", R"({"order":{"id":7}})", R"({"order":{}})",
                           R"({"order":"d"})", R"({"order":{"status":"LIVE"}})", "{}"})
    EXPECT_EQ(outcome(read, body), "unknown") << body;
}
