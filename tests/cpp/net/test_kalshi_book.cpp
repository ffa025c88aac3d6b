// The one reader of Kalshi order-book answers (the feed, the fetcher and the
// collector read through it). Expected books are worked out by hand in the comments.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/answer_json.h"
#include "net/kalshi_book.h"
#include "net/venue_json.h"

using vt::Level;
using Levels = std::vector<Level>;

namespace {

std::optional<vt::net::KalshiBook> read(const std::string& text, std::string& error) {
  std::optional<vt::net::AnswerJson> doc = vt::net::parse_text(text, error);
  EXPECT_TRUE(doc) << text;
  return vt::net::read_kalshi_book(*doc, error);
}

}  // namespace

TEST(KalshiBookReader, EachFormOfTheAnswer) {
  struct Case {
    const char* answer;
    Levels yes, no;
  } cases[] = {
      // The current form: dollars and counts as decimal strings, sub-penny prices and
      // fractional counts kept; each side sorted from the highest price down.
      {R"({"orderbook_fp": {"yes_dollars": [["0.4500", "100.00"], ["0.4550", "12.50"]],
                            "no_dollars": [["0.5000", "20.00"], ["0.5200", "10.00"]]}})",
       {{0.455, 12.5}, {0.45, 100.0}}, {{0.52, 10.0}, {0.50, 20.0}}},
      // Numbers in place of the strings read the same.
      {R"({"orderbook_fp": {"yes_dollars": [[0.45, 3]], "no_dollars": []}})", {{0.45, 3.0}}, {}},
      // The older answer: cents, with the dollar lists beside them; the dollars win.
      {R"({"orderbook": {"yes": [[45, 100]], "no": [[52, 10]],
                         "yes_dollars": [["0.4510", "100"]], "no_dollars": [["0.5210", "10"]]}})",
       {{0.451, 100.0}}, {{0.521, 10.0}}},
      // Dollars only inside "orderbook".
      {R"({"orderbook": {"yes_dollars": [["0.4500", "1"]]}})", {{0.45, 1.0}}, {}},
      // Cents where they are the only form: 45c x 100, 44c x 200; no 50c x 20, 52c x 10.
      {R"({"orderbook": {"yes": [[44, 200], [45, 100]], "no": [[50, 20], [52, 10]]}})",
       {{0.45, 100.0}, {0.44, 200.0}}, {{0.52, 10.0}, {0.50, 20.0}}},
      // Equal prices keep the answer's order.
      {R"({"orderbook": {"yes": [[50, 1], [51, 9], [50, 2], [50, 3]]}})", {{0.51, 9.0}, {0.5, 1.0}, {0.5, 2.0}, {0.5, 3.0}},
       {}},
      // The sides at the top level of the answer.
      {R"({"yes": [[45, 1]], "no": null})", {{0.45, 1.0}}, {}},
      // A null "orderbook_fp" does not hide the cents of "orderbook".
      {R"({"orderbook_fp": null, "orderbook": {"yes": [[30, 2]]}})", {{0.30, 2.0}}, {}},
      // A book with nothing on it: empty or null sides are empty sides.
      {R"({"orderbook_fp": {"yes_dollars": [], "no_dollars": null}})", {}, {}},
      {R"({"orderbook": {"yes": null, "no": null}})", {}, {}},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<vt::net::KalshiBook> b = read(c.answer, error);
    ASSERT_TRUE(b) << c.answer << ": " << error;
    EXPECT_EQ(b->yes_bids, c.yes) << c.answer;
    EXPECT_EQ(b->no_bids, c.no) << c.answer;
    EXPECT_EQ(b->non_finite, 0u);
  }
}

TEST(KalshiBookReader, DropsLevelsOutsideTheBook) {
  std::string error;
  std::optional<vt::net::KalshiBook> b = read(R"({"orderbook_fp": {"yes_dollars": [
      ["nan", "1"], ["0.40", "inf"], ["0", "5"], ["1.00", "5"], ["1.20", "5"], ["-0.1", "5"],
      ["0.30", "0"], ["0.30", "-2"], ["0.35"], ["abc", "1"], {"price": "0.3"}, "0.3", null,
      ["0.001", "1", "extra"], ["0.999", "0.5"]]}})", error);
  ASSERT_TRUE(b) << error;
  // Kept: prices strictly between 0 and 1 dollar with a count above 0.
  EXPECT_EQ(b->yes_bids, (Levels{{0.999, 0.5}, {0.001, 1.0}}));
  EXPECT_EQ(b->non_finite, 2u);  // "nan" and "inf", for the feed's warning
  // Cents are JSON numbers: text in the cent lists is no level.
  b = read(R"({"orderbook": {"yes": [["45", "100"], [45], [46.5, 2], [100, 1], [0, 1]]}})", error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(b->yes_bids, (Levels{{0.465, 2.0}}));
}

TEST(KalshiBookReader, AnAnswerWithNeitherFormIsNoBook) {
  for (const char* answer : {"{}", "[]", "[[45, 100]]", R"({"orderbook": null})", R"({"orderbook": {}})",
                             R"({"orderbook_fp": {}})", R"({"book": {"yes": [[45, 1]]}})", "5"}) {
    std::string error;
    EXPECT_FALSE(read(answer, error)) << answer;
    EXPECT_EQ(error, "missing 'orderbook' in response") << answer;
  }
  std::string error;
  EXPECT_FALSE(read(R"({"orderbook_fp": {"yes_dollars": [], "no_dollars": {"0.5": 1}}})", error));
  EXPECT_EQ(error, "'no_dollars' of the orderbook is not a list");
  EXPECT_FALSE(read(R"({"orderbook": {"yes": "45"}})", error));
  EXPECT_EQ(error, "'yes' of the orderbook is not a list");
}

TEST(KalshiBookReader, NoBidsAreYesAsks) {
  vt::net::KalshiBook b;
  b.yes_bids = {{0.45, 100.0}};
  b.no_bids = {{0.52, 10.0}, {0.455, 3.0}, {0.455, 4.0}};
  vt::OrderbookSnapshot book = b.yes_book();
  EXPECT_EQ(book.bids, (Levels{{0.45, 100.0}}));
  // 1 - 0.52 = 0.48 and 1 - 0.455 = 0.545 (as doubles), lowest first, equal prices in order.
  EXPECT_EQ(book.asks, (Levels{{1.0 - 0.52, 10.0}, {1.0 - 0.455, 3.0}, {1.0 - 0.455, 4.0}}));
}
