// The connector interface's default amendment (cancel, then submit an amended
// copy). The engine does not call it: it amends in place on the simulated venues, and
// on a live venue cancels, books the venue's fills and submits what is left itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "exchanges/exchange.h"

using namespace vt;

namespace {

// A venue that records the calls it receives.
class RecordingVenue : public Exchange {
 public:
  // Both lists hold accepted calls only: a refusing call throws before its push_back, so an empty
  // list means nothing took effect at the venue.
  std::vector<std::string> canceled;
  std::vector<OrderRequest> submitted;
  bool refuse_cancel = false;
  bool refuse_submit = false;

  // The id is the list's length after the push, so the first accepted order is "v1" and the third
  // "v3"; the tests use this to show that amend_order returns the new order's id.
  std::string submit_order(const OrderRequest& r) override {
    if (refuse_submit) throw EngineError::exchange("venue down");
    submitted.push_back(r);
    return "v" + std::to_string(submitted.size());
  }
  void cancel_order(const std::string& id) override {
    if (refuse_cancel) throw EngineError::order("order not found: " + id);
    canceled.push_back(id);
  }
  uint64_t cancel_all() override { return 0; }
  uint64_t cancel_for_market(const std::string&) override { return 0; }
  std::vector<Fill> poll_fills() override { return {}; }
  const char* name() const override { return "recording"; }
};

// The order handed to amend_order as the one being replaced. CancelsThenResubmitsAnAmendedCopy
// compares the resubmitted copies with these literals, so change the two together.
OrderRequest resting() {
  OrderRequest r;
  r.market_id = "m1";
  r.token_id = "tok";
  r.size = 10.0;
  r.price = 0.40;
  r.order_side = OrderSide::Sell;
  r.order_type = OrderType::Limit;
  r.post_only = true;
  r.neg_risk = true;
  r.side = Side::No;
  r.time_in_force = TimeInForce::GTD;
  return r;
}

// Returns the error text of an amendment of "o1", or an empty string when nothing is thrown, so a
// missing refusal shows up as a text mismatch. Only EngineError is caught.
std::string message_of(RecordingVenue& v, std::optional<double> price, std::optional<double> size) {
  try {
    v.amend_order("o1", price, size, resting());
  } catch (const EngineError& e) {
    return e.fmt();
  }
  return "";
}

}  // namespace

TEST(DefaultAmend, RefusesBadValuesBeforeCancelingPriceFirst) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  RecordingVenue v;
  EXPECT_EQ(message_of(v, -0.01, std::nullopt), "order error: amend_order: invalid new_price -0.01");
  EXPECT_EQ(message_of(v, inf, std::nullopt), "order error: amend_order: invalid new_price inf");
  EXPECT_EQ(message_of(v, nan, 5.0), "order error: amend_order: invalid new_price NaN");
  // Both values are bad here and the price is the one reported, which pins the order of the
  // checks.
  EXPECT_EQ(message_of(v, nan, 0.0), "order error: amend_order: invalid new_price NaN");
  EXPECT_EQ(message_of(v, std::nullopt, 0.0), "order error: amend_order: invalid new_size 0");
  // The valid price 0.5 lets the check go on to the size.
  EXPECT_EQ(message_of(v, 0.5, -2.0), "order error: amend_order: invalid new_size -2");
  // One venue served all the calls above, so these two checks cover every refusal at once.
  EXPECT_TRUE(v.canceled.empty());
  EXPECT_TRUE(v.submitted.empty());
}

TEST(DefaultAmend, CancelsThenResubmitsAnAmendedCopy) {
  RecordingVenue v;
  // A price of zero (and negative zero) is accepted.
  EXPECT_EQ(v.amend_order("o1", -0.0, std::nullopt, resting()), "v1");
  // An absent value keeps the original's: this copy has price 0.40 and size 4.0.
  EXPECT_EQ(v.amend_order("o2", std::nullopt, 4.0, resting()), "v2");
  EXPECT_EQ(v.amend_order("o3", std::nullopt, std::nullopt, resting()), "v3");
  EXPECT_EQ(v.canceled, (std::vector<std::string>{"o1", "o2", "o3"}));
  // Fatal on mismatch, because the lines below index into the list.
  ASSERT_EQ(v.submitted.size(), 3u);
  EXPECT_EQ(v.submitted[0].price, 0.0);
  EXPECT_EQ(v.submitted[0].size, 10.0);
  EXPECT_EQ(v.submitted[1].price, 0.40);
  EXPECT_EQ(v.submitted[1].size, 4.0);
  for (const OrderRequest& r : v.submitted) {
    EXPECT_EQ(r.market_id, "m1");
    EXPECT_EQ(r.token_id, std::optional<std::string>("tok"));
    EXPECT_EQ(r.order_side, OrderSide::Sell);
    EXPECT_EQ(r.order_type, OrderType::Limit);
    EXPECT_EQ(r.time_in_force, TimeInForce::GTD);
    EXPECT_EQ(r.side, Side::No);
    EXPECT_TRUE(r.post_only);
    EXPECT_TRUE(r.neg_risk);
  }
}

TEST(DefaultAmend, FailedCancelSubmitsNothingFailedSubmitLeavesOrderCanceled) {
  RecordingVenue v;
  v.refuse_cancel = true;
  try {
    v.amend_order("zz", 0.5, std::nullopt, resting());
    FAIL() << "expected the cancel's error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.fmt(), "order error: order not found: zz");
    // The cancel itself failed, so the error must not claim that the order is gone.
    EXPECT_FALSE(e.canceled_at_venue);
  }
  EXPECT_TRUE(v.submitted.empty());

  // The same venue now accepts the cancel and fails at the submit, the step after it.
  v.refuse_cancel = false;
  v.refuse_submit = true;
  try {
    v.amend_order("o1", 0.5, std::nullopt, resting());
    FAIL() << "expected the submit's error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.fmt(), "exchange error: venue down");
    EXPECT_TRUE(e.canceled_at_venue);  // the order no longer rests at the venue
  }
  // "zz" is absent because its cancel was refused before being recorded.
  EXPECT_EQ(v.canceled, (std::vector<std::string>{"o1"}));
}

// RecordingVenue does not override fetch_positions, so this call reaches the interface's default.
TEST(DefaultFetchPositions, ReportsNone) {
  RecordingVenue v;
  EXPECT_TRUE(v.fetch_positions().empty());
}
