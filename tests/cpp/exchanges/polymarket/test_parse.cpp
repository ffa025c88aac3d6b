/*
 * Feeds literal response bodies, some with an HTTP status, to the readers of Polymarket's answers
 * and compares what each makes of them. Most tests are tables of body and expected reading, and a
 * failing row prints its body. The tables share one theme: an unclear answer must not pass for a
 * definite one. Depending on the reader it comes back as "unknown", as an empty value, as zero or
 * as an EngineError. The tests keep no state between them and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "exchanges/polymarket/parse.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "util/numtext.h"

using vt::EngineError;
using vt::Side;
using vt::test_support::market_ids;

namespace {

// Flattens the placement reading into one text, so that a single column can expect an accepted id
// ("id:..."), a refusal with its reason ("refused:...") or "unknown".
std::string submit(std::string_view body) {
  return vt::test_support::reading_text(vt::polymarket_read_placement(body, nullptr));
}

}  // namespace

// A "success" of false, as a boolean or as text in any letter case, refuses the order even when an
// id is present. Otherwise the answer needs a usable id. A name that is present hides the later
// ones: with "orderID" empty, a number, an object or a list, the reading is "unknown" and "id" is
// not tried. Reasons work alike: "errorMsg":5 hides "error":"ignored" and gives "unknown error".
TEST(PolymarketSubmitResponse, VenueRules) {
  struct C {
    const char* body;
    const char* result;
  };
  // An "error" without "success":false stays "unknown", as the rate limit row shows, because the
  // text alone does not prove that no order was placed. The version mismatch is the exception in
  // this table, whether its "error" is a text or an object; the object is quoted as JSON in the
  // reason.
  const C cases[] = {
      {R"({"success":true,"orderID":"0xabc"})", "id:0xabc"},
      {R"({"orderId":"0xdef"})", "id:0xdef"},
      {R"({"id":"7"})", "id:7"},
      {R"({"success":"maybe","orderID":"a"})", "id:a"},
      {R"({"success":"FaLsE","error":"not enough balance"})", "refused:polymarket order rejected: not enough balance"},
      {R"({"success":false,"errorMsg":5,"error":"ignored"})", "refused:polymarket order rejected: unknown error"},
      {R"({"success":false})", "refused:polymarket order rejected: unknown error"},
      {R"({"success":false,"errorMsg":"min size","orderID":"a"})", "refused:polymarket order rejected: min size"},
      {R"({"orderID":"","id":"x"})", "unknown"},
      {R"({"orderID":5})", "unknown"},
      {R"([1,2])", "unknown"},
      // Only top-level members count, the last of a repeated name.
      {R"({"orderID":"a","orderID":"b"})", "id:b"},
      {R"({"x":{"orderID":"n","success":false},"id":"7"})", "id:7"},
      {R"({"orderID":{"id":"q"},"id":"7"})", "unknown"},
      {R"({"orderID":["a"],"id":"7"})", "unknown"},
      {R"({"success":true,"success":false,"orderID":"a"})", "refused:polymarket order rejected: unknown error"},
      {R"({"success":false,"success":null,"orderID":"a"})", "id:a"},
      {R"({"success":{"x":false},"id":"z"})", "id:z"},
      {R"("0xabc")", "unknown"},
      {"{}", "unknown"},
      {R"({"error":"rate limited"})", "unknown"},
      // The venue's answer to an order signed in another version: it took nothing.
      {R"({"error":"order_version_mismatch"})", "refused:polymarket order rejected: order_version_mismatch"},
      {R"({"error":{"code":"order_version_mismatch"}})",
       R"(refused:polymarket order rejected: {"code":"order_version_mismatch"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(submit(c.body), c.result) << c.body;
}

// A body that is no JSON may come from a proxy in front of a venue that placed the
// order: nothing certain. So is an answer that would accept the order but nests past 512
// levels (no remote JSON that deep is read); 512 levels pass.
TEST(PolymarketSubmitResponse, UnreadableAnswersSayNothingCertain) {
  // The object itself is the first level, so levels - 1 arrays go inside it: nested(512) writes
  // 511 brackets each way.
  auto nested = [](size_t levels) {
    return R"({"orderID":"0xabc","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // The pair pins the limit from both sides. The two bodies differ by one array only, so the
  // second can fail for its depth alone.
  EXPECT_EQ(submit(nested(512)), "id:0xabc");
  EXPECT_EQ(submit(nested(513)), "unknown");
  EXPECT_EQ(submit("<html>proxy</html>"), "unknown");
  // 498 letters and a two-byte UTF-8 character make a body of exactly 500 bytes that ends in the
  // middle of no character. It is still no JSON, so it reads like the short page above.
  EXPECT_EQ(submit(std::string(498, 'x') + "\xc3\xa9"), "unknown");
  EXPECT_EQ(submit(""), "unknown");
}

// Only a JSON integer in a top-level object is a version: "1" as text, 1.0 and null give nothing.
// The value itself is not limited to known versions, since 3 is returned as it stands.
// 18446744073709551615 does not fit int64_t and must give nothing instead of wrapping to -1. A
// body that is no JSON also gives nothing and does not throw.
TEST(PolymarketVersion, TheIntegerMemberOnly) {
  struct C {
    const char* body;
    std::optional<int64_t> version;
  };
  const C cases[] = {
      {R"({"version":2})", 2}, {R"({"version":1,"other":"x"})", 1}, {R"({"version":3})", 3},
      {R"({"version":"1"})", std::nullopt}, {R"({"version":1.0})", std::nullopt}, {R"({"version":null})", std::nullopt},
      {R"({})", std::nullopt}, {R"([{"version":1}])", std::nullopt}, {"<html>", std::nullopt}, {"", std::nullopt},
      {R"({"version":18446744073709551615})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::polymarket_read_version(c.body), c.version) << c.body;
}

// Two things must hold: "error" contains order_version_mismatch, be it inside a longer text, an
// object or a list, and the answer took no order. Outside 2xx the status settles the second point.
// Within 2xx it depends on "success" and the id, so the same error text gives true without an id
// and false beside "orderID":"0xfirst".
TEST(PolymarketVersion, AnAnswerThatAcceptedNothingReadsAsAVersionMismatch) {
  struct C {
    long status;
    const char* body;
    bool mismatch;
  };
  // The row with an empty "orderID" and "id":"0xlater" follows the placement reader's rule: the
  // empty first name hides the later one, so no order is named. A "success" of true, even as text,
  // is enough to give false without any id.
  const C cases[] = {
      {400, R"({"error":"order_version_mismatch"})", true},
      {400, R"({"error":"invalid order: order_version_mismatch, v1"})", true},
      {400, R"({"error":{"code":"order_version_mismatch"}})", true},
      {503, R"({"error":["order_version_mismatch"]})", true},
      {200, R"({"success":false,"error":"order_version_mismatch"})", true},
      {200, R"({"success":"FALSE","error":"order_version_mismatch"})", true},
      // A 2xx answer that names no order (no usable id, no "success" true) accepted nothing.
      {200, R"({"error":"order_version_mismatch"})", true},
      {200, R"({"success":null,"error":"order_version_mismatch"})", true},
      {200, R"({"orderID":"","id":"0xlater","error":"order_version_mismatch"})", true},
      {201, R"({"orderId":7,"error":"order_version_mismatch"})", true},
      {400, R"({"orderID":"0xfirst","error":"order_version_mismatch"})", true},  // a refusal whatever it names
      // An answer that took the order, or says it did, is no refusal.
      {200, R"({"success":true,"orderID":"0xfirst","error":"order_version_mismatch"})", false},
      {200, R"({"orderID":"0xfirst","error":"order_version_mismatch"})", false},
      {200, R"({"id":"0xfirst","error":"order_version_mismatch"})", false},
      {201, R"({"success":"true","error":"order_version_mismatch"})", false},
      {200, R"({"success":true,"error":"order_version_mismatch"})", false},
      {400, R"({"errorMsg":"order_version_mismatch","success":false})", false},  // the client reads "error" alone
      {400, R"({"error":null,"detail":"order_version_mismatch"})", false},
      {400, R"({"error":"not enough balance / allowance"})", false},
      {200, R"({"error":"not enough balance / allowance"})", false},
      {400, R"("order_version_mismatch")", false},
      {400, "order_version_mismatch", false},
      {200, "order_version_mismatch", false},
      {400, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vt::polymarket_version_refusal(c.status, c.body), c.mismatch) << c.status << " " << c.body;
}

// Only a JSON boolean under the exact name neg_risk in a top-level object counts.
TEST(PolymarketNegRisk, TheBooleanMemberOnly) {
  EXPECT_EQ(vt::polymarket_read_neg_risk(R"({"neg_risk":true})"), true);
  EXPECT_EQ(vt::polymarket_read_neg_risk(R"({"neg_risk":false,"other":1})"), false);
  // None of these may pass for true: the text "true", the number 1, the camel-case name, an object
  // inside a list or a bare true.
  for (const char* b : {R"({"neg_risk":"true"})", R"({"neg_risk":1})", R"({"neg_risk":null})", R"({"negRisk":true})",
                        R"({})", R"([{"neg_risk":true}])", "true", "<html>", ""})
    EXPECT_FALSE(vt::polymarket_read_neg_risk(b)) << b;
}

// The number and the text form must give the same double, so the comparisons are exact: the
// trailing zero of "0.0010" and the exponent of 1e-4 change nothing.
TEST(PolymarketTickSize, ReadAsANumberOrDecimalText) {
  EXPECT_EQ(vt::polymarket_read_tick_size(R"({"minimum_tick_size":0.01})"), 0.01);
  EXPECT_EQ(vt::polymarket_read_tick_size(R"({"minimum_tick_size":"0.0010"})"), 0.001);
  EXPECT_EQ(vt::polymarket_read_tick_size(R"({"minimum_tick_size":1e-4})"), 0.0001);
  // The member has to sit in an object under its full name; a bare 0.01 or a list holding it is
  // not taken for a tick size.
  for (const char* b : {R"({"minimum_tick_size":null})", R"({"minimum_tick_size":"tick"})", R"({"tick":0.01})",
                        "[0.01]", "0.01", "<html>"})
    EXPECT_FALSE(vt::polymarket_read_tick_size(b)) << b;
}

TEST(PolymarketCancelAll, TheCanceledListNamesWhatWasCanceled) {
  using Ids = std::optional<std::vector<std::string>>;
  // An empty canceled list and std::nullopt differ: the first says that the venue canceled
  // nothing, the second that it gave no list of ids, so a caller cannot tell which orders are
  // gone.
  struct Case {
    const char* body;
    bool readable;
    uint64_t count;
    Ids canceled;
  };
  // Entries that are not text are left out of the list and of its count, so ["a",5,"b"] counts 2.
  // A bare count must be a non-negative JSON integer and may use the full uint64_t range; "3", -3
  // and 3.5 count 0 but leave the answer readable. An object with neither "canceled" nor
  // "not_canceled" is as unreadable as broken JSON.
  const Case cases[] = {
      // The venue's answer: the ids it canceled, counted.
      {R"({"canceled":["a","b"],"not_canceled":{}})", true, 2, Ids{{"a", "b"}}},
      {R"({"canceled":["a",5,"b"]})", true, 2, Ids{{"a", "b"}}},
      {R"({"canceled":[],"not_canceled":{"c":"matched"}})", true, 0, Ids{std::vector<std::string>{}}},
      // A count names no id.
      {R"({"canceled":3})", true, 3, std::nullopt},
      {R"({"canceled":18446744073709551615})", true, 18446744073709551615ull, std::nullopt},
      {R"({"canceled":"3"})", true, 0, std::nullopt},
      {R"({"canceled":-3})", true, 0, std::nullopt},
      {R"({"canceled":3.5})", true, 0, std::nullopt},
      {R"({"not_canceled":4})", true, 0, std::nullopt},
      // Answers that say nothing of what was canceled.
      {"", false, 0, std::nullopt},
      {"<html>maintenance</html>", false, 0, std::nullopt},
      {R"({"canceled":["a")", false, 0, std::nullopt},
      {R"(["a"])", false, 0, std::nullopt},
      {R"({})", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = vt::polymarket_read_cancel_all(c.body);
    EXPECT_EQ(r.readable, c.readable) << c.body;
    EXPECT_EQ(r.count, c.count) << c.body;
    EXPECT_EQ(r.canceled, c.canceled) << c.body;
  }
  // The keys of a "not_canceled" object are the ids and the values their reasons. Both orders are
  // listed as not canceled, but only "not found" puts its order in not_open; the single word
  // "matched" does not.
  auto r = vt::polymarket_read_cancel_all(R"({"canceled":["a"],"not_canceled":{"b":"matched","c":"not found"}})");
  EXPECT_EQ(r.not_canceled, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(r.not_open, std::vector<std::string>{"c"});
  // "not_canceled" may also be a plain list. It gives ids without reasons, and the 5 is dropped
  // because it is no text.
  EXPECT_EQ(vt::polymarket_read_cancel_all(R"({"not_canceled":["d",5]})").not_canceled, std::vector<std::string>{"d"});
}

// An empty result means that the order was canceled. Otherwise the refusal carries a reason and
// not_open, which is true only where the reason says that the order is gone.
TEST(PolymarketCancel, TheAnswerSaysWhetherTheOrderWasCanceled) {
  using Why = vt::PolymarketCancelRefusal;
  EXPECT_EQ(vt::polymarket_cancel_refusal(R"({"canceled":["0xab"],"not_canceled":{}})", "0xab"), std::nullopt);
  // The reason comes from the most specific source there is. A reason stored under the order's id
  // is used first, dumped as JSON when it is an object. An id that only stands in a "not_canceled"
  // list gives "not canceled". A "canceled" list without the id says so, and an answer without a
  // list is quoted itself. That is why {"canceled":1} is a refusal: a count of one does not say
  // which order it was.
  const std::pair<const char*, Why> refused[] = {
      // The venue's answer for an order that is no longer open (filled, canceled).
      {R"({"canceled":[],"not_canceled":{"0xab":"order can't be found - already canceled or matched"}})",
       {"order can't be found - already canceled or matched", true}},
      {R"({"canceled":[],"not_canceled":{"0xab":"Order not found or already done"}})",
       {"Order not found or already done", true}},
      // Refusals that do not say the order is gone: it may still rest there.
      {R"({"canceled":[],"not_canceled":{"0xab":"rate limited, try again"}})", {"rate limited, try again", false}},
      {R"({"canceled":[],"not_canceled":{"0xab":{"code":7}}})", {R"({"code":7})", false}},
      {R"({"canceled":[],"not_canceled":["0xab"]})", {"not canceled", false}},
      {R"({"canceled":["0xcd"],"not_canceled":{}})", {"the venue's canceled list does not hold the order", false}},
      {R"({"not_canceled":{}})", {"the answer names no order canceled: {\"not_canceled\":{}}", false}},
      {R"({"canceled":1})", {"the answer names no order canceled: {\"canceled\":1}", false}},
      {R"({})", {"the answer names no order canceled: {}", false}},
      {"<html>", {"the answer is no JSON object: <html>", false}},
  };
  for (const auto& [body, why] : refused) {
    const auto got = vt::polymarket_cancel_refusal(body, "0xab");
    // The assertion stops the test on an empty result, which the lines below would dereference.
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(got->reason, why.reason) << body;
    EXPECT_EQ(got->not_open, why.not_open) << body;
  }
}

// The match ignores letter case and takes both spellings, canceled and cancelled.
TEST(PolymarketCancel, ReasonsThatSayTheOrderIsNoLongerOpen) {
  for (const char* gone : {"order can't be found - already canceled or matched", "ORDER ALREADY CANCELED",
                           "order already cancelled", "the order is already matched", "order not found or already done",
                           "Order does not exist", "order is not open"})
    EXPECT_TRUE(vt::polymarket_not_open_reason(gone)) << gone;
  // Related words are not enough: "cancel in progress" and an empty reason leave the order open.
  // Reading them as gone would write off an order that may still be resting.
  for (const char* open : {"", "rate limited", "internal error", "market paused, try later", "cancel in progress"})
    EXPECT_FALSE(vt::polymarket_not_open_reason(open)) << open;
  // The same judgement applied per order. The reason of "d" is the number 5, so it cannot say that
  // the order is gone, yet "d" still has to appear among those not canceled.
  auto r = vt::polymarket_read_cancel_all(
      R"({"canceled":["a"],"not_canceled":{"b":"order can't be found - already canceled or matched","c":"busy","d":5}})");
  EXPECT_EQ(r.not_canceled, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(r.not_open, std::vector<std::string>{"b"});
}

// The text may come from "error", from "errorMsg" or from a body that is plain text, and several
// wordings count, among them "Duplicated" and "already been placed". A 200 status does not prevent
// a match when "success" is false.
TEST(PolymarketSubmit, AnAnswerSayingTheOrderExistsAlready) {
  const std::pair<long, const char*> exists[] = {
      {400, R"({"error":"order already exists"})"},
      {400, R"({"error":"order 0x5a1e is invalid. Duplicated."})"},
      {400, R"({"errorMsg":"the same order has already been placed"})"},
      {200, R"({"success":false,"errorMsg":"order 0x5a1e is invalid. Duplicated.","orderID":"0x5a1e"})"},
      {400, "Order already exists"},
  };
  for (const auto& [status, body] : exists) EXPECT_TRUE(vt::polymarket_order_exists_answer(status, body)) << body;
  // The second row holds a matching text inside an object, which is not searched here, unlike in
  // the version mismatch reader. The third matches by its text too, but "success":true makes it an
  // acceptance.
  const std::pair<long, const char*> other[] = {
      {400, R"({"error":"not enough balance / allowance"})"},
      {400, R"({"error":{"message":"order already exists"}})"},
      {200, R"({"success":true,"errorMsg":"order already exists","orderID":"0x5a1e"})"},  // accepted
      {503, "<html>service unavailable</html>"},
  };
  for (const auto& [status, body] : other) EXPECT_FALSE(vt::polymarket_order_exists_answer(status, body)) << body;
}

// Covers the alternative member names, numbers given as text, and the difference between a value
// that is missing and one that is there but unreadable.
TEST(PolymarketPositions, EntriesAndFallbacks) {
  // A and B spell the same fields under different names, A gives an upper-case outcome, C has an
  // outcome word that is neither Yes nor No, E is empty, F to J carry bad numbers, and L and M
  // depend on "outcomeIndex".
  auto page = vt::polymarket_read_positions(R"([
    {"asset":"A","size":"5","outcome":"NO","avgPrice":null,"avg_price":0.4,"realizedPnl":1.5,"cashPnl":"-2"},
    {"asset_id":"B","size":-3,"outcome":"Yes","avg_price":0.25,"realized_pnl":"0.5","unrealized_pnl":7},
    {"asset":"C","size":2,"outcome":"maybe"},
    {"asset":"E","size":"0"},
    {"asset":"F","size":"abc","outcome":"Yes"},
    {"asset":"G","size":"nan","outcome":"Yes"},
    {"asset":"I","size":"-Infinity","outcome":"No"},
    {"asset":"J","size":1,"avgPrice":"x","outcome":"Yes"},
    {"asset":"L","size":1,"outcome":"Down","outcomeIndex":1},
    {"asset":"M","size":2,"outcomeIndex":0}
  ])");
  EXPECT_TRUE(page.has_list);
  EXPECT_EQ(page.listed, 10u);  // the skipped entries count: they fill the page too
  const auto& ps = page.positions;
  // A size or entry price that is there but no number is kept as NaN (the engine
  // refuses the listing); a size of 0 is skipped.
  ASSERT_EQ(market_ids(ps), (std::vector<std::string>{"A", "B", "C", "F", "G", "I", "J", "L", "M"}));
  // With the flag set, the helper leaves only the entries whose size is NaN. "-Infinity" is among
  // them, so an infinite size is not kept as infinity. J is missing because its size is 1 and only
  // its price is unreadable.
  EXPECT_EQ(market_ids(ps, true), (std::vector<std::string>{"F", "G", "I"}));
  // The indices run over the entries kept. E is skipped, so F follows C at 3, J is at 6, L at 7
  // and M at 8.
  EXPECT_EQ(ps[6].size, 1.0);
  EXPECT_TRUE(std::isnan(ps[6].avg_entry_price));
  EXPECT_EQ(ps[0].market_id, "A");
  EXPECT_EQ(ps[0].token_id, std::optional<std::string>("A"));
  EXPECT_EQ(ps[0].side, Side::No);
  EXPECT_EQ(ps[0].size, 5.0);
  EXPECT_EQ(ps[0].avg_entry_price, 0.0);  // "avgPrice" present (null), so "avg_price" is not read
  // An entry that is not there (or null) is not listed: the book keeps its own, not 0.
  EXPECT_FALSE(ps[0].cost_listed);
  EXPECT_FALSE(ps[2].cost_listed);
  EXPECT_TRUE(ps[1].cost_listed);
  EXPECT_TRUE(ps[6].cost_listed);  // there but no number: NaN, refused
  // Profit figures are found under either naming and as number or text: A has "realizedPnl" as a
  // number and "cashPnl" as "-2", B uses the underscore names.
  EXPECT_EQ(ps[0].realized_pnl, 1.5);
  EXPECT_EQ(ps[0].unrealized_pnl, -2.0);
  EXPECT_EQ(ps[0].exchange, "polymarket");
  EXPECT_EQ(ps[1].market_id, "B");
  // The sign of a size is kept; a negative size is neither dropped nor turned positive.
  EXPECT_EQ(ps[1].size, -3.0);
  EXPECT_EQ(ps[1].avg_entry_price, 0.25);
  EXPECT_EQ(ps[1].realized_pnl, 0.5);
  EXPECT_EQ(ps[1].unrealized_pnl, 7.0);
  EXPECT_EQ(ps[2].side, Side::Yes);  // a word of its own, without an index: Yes, with a warning
  // A word of the market's own is placed by its index; an index alone names the outcome.
  EXPECT_EQ(ps[7].side, Side::No);
  EXPECT_EQ(ps[8].side, Side::Yes);

  // The list may also come wrapped in an object under "positions".
  EXPECT_EQ(vt::polymarket_read_positions(R"({"positions":[{"asset":"Z","size":1,"outcome":"Yes"}]})").positions.size(),
            1u);
  // Neither a "positions" that is no list nor a list under another name counts. has_list then
  // tells such an answer from a true empty list: "[]" says that there are no positions, these say
  // nothing about them.
  for (const char* none : {R"({"positions":{}})", R"({"data":[{"asset":"Z","size":1}]})"}) {
    auto p = vt::polymarket_read_positions(none);
    EXPECT_FALSE(p.has_list) << none;
    EXPECT_TRUE(p.positions.empty()) << none;
  }
  EXPECT_TRUE(vt::polymarket_read_positions("[]").has_list);
  // Broken JSON throws instead of giving a page without a list.
  try {
    vt::polymarket_read_positions("not json");
    FAIL();
  } catch (const EngineError& e) {
    // rfind with position 0 tests the start of the text only, so the parser's own wording after
    // the prefix is free to change.
    EXPECT_EQ(std::string(e.what()).rfind("exchange error: polymarket: position parse error: ", 0), 0u);
  }
}

// A row the connector cannot read whole refuses the page (and so the listing), naming the
// row and the page: skipped, it would wipe the position it holds.
TEST(PolymarketPositions, ARowReadInPartRefusesThePage) {
  // A good row goes first, so the bad one is row 2. This shows that rows count from 1 and that one
  // readable row does not save the page.
  const std::string ok = R"({"asset":"A","size":1,"outcome":"Yes"})";
  struct Case { std::string row; const char* why; };
  // A size that is missing, null or a list refuses the page, whereas the unreadable text "abc" in
  // the test above is kept as NaN. An "asset" of the wrong type hides a good "asset_id", as the
  // row with 5 and "B" shows. An outcome needs a non-empty word or a usable index, and index 2 is
  // not one.
  const Case cases[] = {
      {R"({"asset":"B","outcome":"No"})", "no size (size)"},
      {R"({"asset":"B","size":null,"outcome":"No"})", "no size (size)"},
      {R"({"asset":"B","qty":"3","outcome":"No"})", "no size (size)"},
      {R"({"asset":"B","size":[3],"outcome":"No"})", "no size (size)"},
      {R"({"size":3,"outcome":"No"})", "no market (asset)"},
      {R"({"asset":null,"size":3,"outcome":"No"})", "no market (asset)"},
      {R"({"asset":5,"asset_id":"B","size":3,"outcome":"No"})", "no market (asset)"},
      {R"({"asset":"","size":3,"outcome":"No"})", "no market (asset)"},
      {R"({"tokenId":"B","size":3,"outcome":"No"})", "no market (asset)"},
      {R"({"asset":"B","size":3})", "no outcome (outcome)"},
      {R"({"asset":"B","size":3,"outcome":null})", "no outcome (outcome)"},
      {R"({"asset":"B","size":3,"outcome":7})", "no outcome (outcome)"},
      {R"({"asset":"B","size":3,"side":"No"})", "no outcome (outcome)"},
      {R"({"asset":"B","size":3,"outcome":"","outcomeIndex":2})", "no outcome (outcome)"},
      {R"("B")", "not an object"},
  };
  for (const Case& c : cases) {
    // The page number is the caller's and appears only in the message. The row is quoted whole at
    // the end, so the expected text can be built from the table's own row.
    EXPECT_EQ(vt::test_support::exchange_error_text([&] { vt::polymarket_read_positions("[" + ok + "," + c.row + "]", 3); }),
              "exchange error: polymarket: position fetch failed on page 3: row 2: " + std::string(c.why) + ": " + c.row)
        << c.row;
  }
}

// The venue's own refusals while its trading is halted come inside a 503, as it documents
// them; any other 503 (a gateway's) is not one.
TEST(PolymarketSubmitResponse, TradingHaltedRefusals) {
  struct C { long status; const char* body; bool halted; };
  // Three conditions have to meet: status 503, a JSON object, and an "error" or "errorMsg" with
  // the halt wording in any letter case. The last three rows each break one of the first two while
  // keeping the wording.
  for (const C& c : {
           C{503, R"({"error":"Trading is currently cancel-only. New orders are not accepted, but cancels are allowed."})", true},
           C{503, R"({"error":"Trading is currently disabled. Check polymarket.com for updates"})", true},
           C{503, R"({"errorMsg":"trading is currently DISABLED"})", true},
           C{503, R"({"error":"service unavailable"})", false},
           C{503, "Trading is currently disabled", false},  // no answer of the venue's: a text of no JSON object
           C{502, R"({"error":"Trading is currently disabled"})", false},
           C{400, R"({"error":"Trading is currently cancel-only"})", false},
       })
    EXPECT_EQ(vt::polymarket_trading_halted(c.status, c.body), c.halted) << c.status << " " << c.body;
}

// GET /data/order/<hash>: what the venue holds of the order of that hash.
TEST(PolymarketOrderLookup, ReadsTheVenuesAnswer) {
  const std::string hash = "0x" + std::string(64, 'a');
  // The same hash with upper-case digits. The answer's id is compared without regard to case, so
  // this must still count as the order asked for.
  const std::string upper = "0x" + std::string(64, 'A');
  // The field want holds only the start of the expected text; the comparison at the end of the
  // loop cuts the result to its length.
  struct C { long status; std::string body; std::string want; };
  // The argument matched goes into the JSON unquoted, so a row can send a number (0) or a text
  // ("\"2.5\""). The id has to stay the first member, because the loop below finds it by its
  // position in the body.
  auto order = [&](const std::string& id, const char* status, const char* matched) {
    return R"({"id":")" + id + R"(","status":")" + status + R"(","original_size":"10","size_matched":)" + matched +
           R"(,"market":"0xc0","asset_id":"7","side":"BUY","price":"0.5"})";
  };
  // Only a 200 with null, or a 404 whose error says that the order was not found, means absent.
  // The same error under 500, or a 404 for another cause, is a failure, since taking it as absent
  // would forget an order that may exist. Status words are read in any letter case and with or
  // without ORDER_STATUS_. A matched size that is no number, "x", reads as 0.
  const C cases[] = {
      {200, "null", "absent"},
      {404, R"({"error":"order not found"})", "absent"},
      {200, order(hash, "LIVE", "\"0\""), "open filled=0"},
      {200, order(upper, "live", "\"2.5\""), "open filled=2.5"},
      {200, order(hash, "ORDER_STATUS_LIVE", "0"), "open filled=0"},
      {200, order(hash, "DELAYED", "0"), "open filled=0"},
      {200, order(hash, "MATCHED", "\"10\""), "ended filled filled=10"},
      {200, order(hash, "CANCELED", "\"4\""), "ended canceled at the venue filled=4"},
      {200, order(hash, "ORDER_STATUS_CANCELED_MARKET_RESOLVED", "\"x\""), "ended canceled at the venue filled=0"},
      {200, order(hash, "INVALID", "0"), "ended invalid at the venue filled=0"},
      // Nothing certain: asked again later.
      {200, order(hash, "PENDING", "0"), "failed: the order's status is none the venue documents: PENDING"},
      {200, order("0x" + std::string(64, 'b'), "LIVE", "0"), "failed: the answer names another order"},
      {200, R"({"status":"LIVE"})", "failed: the answer names another order"},
      {200, "{}", "failed: the answer names another order"},
      {200, "", "failed: the answer is not JSON"},
      {200, "<html>", "failed: the answer is not JSON"},
      {200, "[]", "failed: the answer is no order"},
      {404, R"({"error":"no route"})", "failed (404 Not Found)"},
      {404, "not found", "failed (404 Not Found)"},
      {500, R"({"error":"order not found"})", "failed (500 Internal Server Error)"},
  };
  for (const C& c : cases) {
    std::string got;
    try {
      vt::UnansweredLookup l = vt::polymarket_read_order(c.status, c.body, hash);
      // An empty order_id is how the look-up reports that the venue holds no such order, so it is
      // tested before the other fields are read.
      if (!l.order_id) got = "absent";
      else
        got = std::string(l.open ? "open" : "ended " + l.reason) + " filled=" + vt::num::display(l.filled);
      // The text {"id":" takes 7 characters, and 0x with 64 digits takes 66, so this cuts the id
      // out of the body. For the upper-case row it proves that the answer's spelling comes back,
      // not the hash that was asked for.
      if (l.order_id) EXPECT_EQ(*l.order_id, c.body.substr(7, 66)) << c.body;  // the venue's own text of it
    } catch (const EngineError& e) {
      const std::string text = e.what();
      const std::string prefix = "exchange error: polymarket: order look-up of " + hash + " failed";
      // A failure must name the hash it was asked for. The check also has to come before the cut
      // below, because substr throws when the text is shorter than the prefix.
      ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
      got = "failed" + text.substr(prefix.size());
    }
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.status << " " << c.body << " -> " << got;
  }
}

// A boolean "scoring" decides alone, so false is not overruled by "is_scoring". Only when it is no
// boolean, like "yes", is the second name read. Valid JSON without either reads as false, while a
// body that is no JSON throws.
TEST(PolymarketScoringAndBalance, Members) {
  EXPECT_TRUE(vt::polymarket_read_scoring(R"({"scoring":true})"));
  EXPECT_TRUE(vt::polymarket_read_scoring(R"({"scoring":"yes","is_scoring":true})"));
  EXPECT_FALSE(vt::polymarket_read_scoring(R"({"scoring":false,"is_scoring":true})"));
  EXPECT_FALSE(vt::polymarket_read_scoring(R"({})"));
  EXPECT_FALSE(vt::polymarket_read_scoring(R"([true])"));
  EXPECT_ANY_THROW(vt::polymarket_read_scoring("nope"));

  using P = std::pair<double, double>;
  // Both figures arrive in millionths, as text or number, and return as balance and allowance in
  // whole units: "2500000" becomes 2.5 and 1000000 becomes 1.0. A missing or unreadable figure
  // becomes 0, and so does a valid body that is no object.
  EXPECT_EQ(vt::polymarket_read_balance(R"({"balance":"2500000","allowance":1000000})"), P(2.5, 1.0));
  EXPECT_EQ(vt::polymarket_read_balance(R"({"balance":1500000})"), P(1.5, 0.0));
  EXPECT_EQ(vt::polymarket_read_balance(R"({"balance":"x","allowance":[1]})"), P(0.0, 0.0));
  EXPECT_EQ(vt::polymarket_read_balance(R"([])"), P(0.0, 0.0));
  // A zero balance must not come from a broken answer, so JSON that cannot be parsed throws
  // instead of reading as 0.
  try {
    vt::polymarket_read_balance("{");
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("exchange error: polymarket: balance-allowance JSON parse failed: ", 0), 0u);
  }
}
