// Reading the order id out of a venue's 2xx answer to an order submission.
#include <gtest/gtest.h>

#include <string>

#include "exchanges/kalshi/requests.h"
#include "exchanges/limitless/requests.h"
#include "trading/engine_error.h"

using namespace vt;

namespace {

template <class Read>
std::string outcome(Read read, const char* body) {
  net::HttpResponse r;
  r.status = 200;
  r.body = body;
  try {
    return "id:" + read(r);
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Exchange);
    return e.what();
  }
}

}  // namespace

TEST(KalshiOrderAnswer, OrderIdIsRequired) {
  auto read = [](const net::HttpResponse& r) { return kalshi::read_order_id(r); };
  EXPECT_EQ(outcome(read, R"({"order":{"order_id":"ord-1","status":"resting"}})"), "id:ord-1");
  const std::string missing = "exchange error: kalshi: response missing order_id: ";
  EXPECT_EQ(outcome(read, R"({"order":{"order_id":""}})"), missing + R"({"order":{"order_id":""}})");
  EXPECT_EQ(outcome(read, R"({"order":{"order_id":12}})"), missing + R"({"order":{"order_id":12}})");
  EXPECT_EQ(outcome(read, R"({"order_id":"x"})"), missing + R"({"order_id":"x"})");
  EXPECT_EQ(outcome(read, R"([1, 2])"), missing + "[1,2]");
  EXPECT_EQ(outcome(read, "not json").rfind("exchange error: kalshi parse error: ", 0), 0u);
}

TEST(LimitlessOrderAnswer, FirstPresentMemberDecides) {
  auto read = [](const net::HttpResponse& r) { return limitless::read_order_id(r); };
  EXPECT_EQ(outcome(read, R"({"orderId":"a"})"), "id:a");
  EXPECT_EQ(outcome(read, R"({"orderID":"b"})"), "id:b");
  EXPECT_EQ(outcome(read, R"({"id":"c"})"), "id:c");
  const std::string missing = "exchange error: limitless: response missing order ID: ";
  EXPECT_EQ(outcome(read, R"({"orderId":"","orderID":"b","id":"c"})"), missing + R"({"orderId":"","orderID":"b","id":"c"})");
  EXPECT_EQ(outcome(read, R"({"orderId":5})"), missing + R"({"orderId":5})");
  EXPECT_EQ(outcome(read, R"("a")"), missing + R"("a")");
  EXPECT_EQ(outcome(read, "<html>").rfind("exchange error: limitless parse error: ", 0), 0u);
  // The venue's answer names the placed order: {"order": {"id": ...}, "makerMatches": ...}.
  EXPECT_EQ(outcome(read, R"({"order":{"id":"d","status":"LIVE"},"makerMatches":[],"execution":{}})"), "id:d");
  // A top-level member still decides when present.
  EXPECT_EQ(outcome(read, R"({"id":"","order":{"id":"d"}})"), missing + R"({"id":"","order":{"id":"d"}})");
  for (const char* order : {R"({"order":{"id":7}})", R"({"order":{}})", R"({"order":"d"})"})
    EXPECT_EQ(outcome(read, order), missing + order) << order;
}
