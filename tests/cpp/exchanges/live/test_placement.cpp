// The placement rule on its own: how an answer to an order reads, whatever the venue.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "exchanges/live/frame.h"
#include "exchanges/live/placement.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"

using namespace vt::live;
using vt::test_support::reading_text;

namespace {

vt::net::HttpResponse answer(long status, std::string body) {
  vt::net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// "id:<id>", or the error thrown and whether it left the outcome unknown.
std::string settled(const vt::net::HttpResponse& response, const PlacementRules& rules, bool maybe_placed = false) {
  try {
    return "id:" + settle_placement(kAlpacaVenue, response, maybe_placed, rules);
  } catch (const vt::EngineError& e) {
    EXPECT_EQ(e.engine_kind(), vt::EngineError::Kind::Exchange);
    return std::string(e.outcome_unknown ? "unknown: " : "refused: ") + e.payload();
  }
}

}  // namespace

TEST(Placement, ATopLevelIdNamesTheOrder) {
  EXPECT_EQ(reading_text(read_named_order(answer(200, R"({"id":"61e6","status":"accepted"})"), "id")), "id:61e6");
  for (const char* body : {R"({"id":""})", R"({"id":5})", R"({"order":{"id":"x"}})", R"([{"id":"x"}])", "{}", "<html>",
                           ""})
    EXPECT_EQ(reading_text(read_named_order(answer(200, body), "id")), "unknown") << body;
}

// A reader that throws has read nothing certain; a reader that says nothing of a status
// leaves it to the frame; an order an earlier attempt may have placed is never refused.
TEST(Placement, OnlyADefiniteRefusalRefuses) {
  PlacementRules throwing;
  throwing.read_success = [](const vt::net::HttpResponse&) -> PlacementReading { throw std::runtime_error("odd"); };
  throwing.read_status = [](const vt::net::HttpResponse&) -> std::optional<PlacementReading> {
    throw vt::EngineError::exchange("odd");
  };
  EXPECT_EQ(settled(answer(200, "x"), throwing), "unknown: alpaca order outcome unknown (200 OK): x");
  EXPECT_EQ(settled(answer(400, "x"), throwing), "unknown: alpaca order outcome unknown (400 Bad Request): x");

  const PlacementRules none;  // every 2xx unknown, the frame's reading of the other statuses
  EXPECT_EQ(settled(answer(200, R"({"id":"a"})"), none), R"(unknown: alpaca order outcome unknown (200 OK): {"id":"a"})");
  EXPECT_EQ(settled(answer(400, "no"), none), "refused: alpaca order rejected (400 Bad Request): no");
  EXPECT_EQ(settled(answer(503, "busy"), none), "unknown: alpaca order outcome unknown (503 Service Unavailable): busy");

  PlacementRules venue;
  venue.read_success = [](const vt::net::HttpResponse& r) {
    if (r.body == "no") return PlacementReading::refused("alpaca: refused inside a 200");
    return read_named_order(r, "id");
  };
  venue.read_status = [](const vt::net::HttpResponse& r) -> std::optional<PlacementReading> {
    if (r.status == 409) return PlacementReading::unknown();
    if (r.status == 403) return PlacementReading::refused("alpaca: forbidden");
    return std::nullopt;
  };
  EXPECT_EQ(settled(answer(201, R"({"id":"a"})"), venue), "id:a");
  EXPECT_EQ(settled(answer(200, "no"), venue), "refused: alpaca: refused inside a 200");
  EXPECT_EQ(settled(answer(409, "taken"), venue), "unknown: alpaca order outcome unknown (409 Conflict): taken");
  EXPECT_EQ(settled(answer(403, "key"), venue), "refused: alpaca: forbidden");
  EXPECT_EQ(settled(answer(422, "qty"), venue), "refused: alpaca order rejected (422 Unprocessable Entity): qty");
  // After a 5xx: only an id settles it.
  EXPECT_EQ(settled(answer(201, R"({"id":"a"})"), venue, true), "id:a");
  EXPECT_EQ(settled(answer(200, "no"), venue, true), "unknown: alpaca order outcome unknown (200 OK): no");
  EXPECT_EQ(settled(answer(403, "key"), venue, true), "unknown: alpaca order outcome unknown (403 Forbidden): key");
  EXPECT_EQ(settled(answer(422, "qty"), venue, true),
            "unknown: alpaca order outcome unknown (422 Unprocessable Entity): qty");
}

// An id the engine's own requests could not name (its cancel would refuse it, or the
// venue would refuse its path) is no placement: the order's outcome is unknown, whatever
// the venue's reader made of the answer, and after a 5xx too. Ids every venue gives pass.
TEST(Placement, AnIdTheEngineCannotUseIsNoPlacement) {
  PlacementRules rules;
  rules.read_success = [](const vt::net::HttpResponse& r) { return PlacementReading::placed(r.body); };
  const std::string longest(kMaxOrderIdLength, '7');
  for (const std::string& id : {std::string("0x") + std::string(64, 'a'), std::string("8c4b1d9e-6f0a-4b1e-9d1c-2f3a4b5c6d7e"),
                                std::string("1000000042"), std::string("o_1-A"), longest}) {
    EXPECT_TRUE(usable_order_id(id)) << id;
    EXPECT_EQ(settled(answer(200, id), rules), "id:" + id);
  }
  const std::string odd[] = {"../positions?x=1", std::string("a b\0c", 5), std::string(1000000, 'x'),
                             longest + "7", "..", "a/b", "a.b", "a%2Fb", "ab\n", "\xc3\xa9"};
  for (const std::string& id : odd) {
    EXPECT_FALSE(usable_order_id(id)) << id.substr(0, 40);
    for (bool maybe_placed : {false, true}) {
      const std::string got = settled(answer(201, id), rules, maybe_placed);
      EXPECT_EQ(got.rfind("unknown: alpaca order outcome unknown (201 Created): ", 0), 0u) << got.substr(0, 120);
      EXPECT_LT(got.size(), 700u);  // a megabyte id is quoted as an excerpt
    }
  }
}
