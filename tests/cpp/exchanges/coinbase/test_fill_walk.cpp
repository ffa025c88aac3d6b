// The walk of Coinbase's fill listing against a listing kept in memory that pages as the
// venue does: newest first, `limit` a page, a cursor naming the page after, the time
// filters on each entry's listing time; fills arriving between pages and between polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exchanges/coinbase/fill_walk.h"
#include "exchanges/live/fill_history.h"
#include "trading/engine_error.h"
#include "util/clock.h"

using namespace vt;
using namespace vt::coinbase;

namespace {

struct Listing {
  struct Entry {
    int n;     // listing order: a later entry has a higher number
    double t;  // its listing time
  };
  std::vector<Entry> entries;  // oldest first
  std::size_t page_size = 5;
  bool offset_cursors = false;  // the cursor counts entries from the top, as some venues' do
  double t0 = clock::now_secs() - 100000.0;
  int next_n = 1;
  std::set<std::string> refused;                  // cursors answered with a status other than 2xx
  std::map<std::string, std::string> renamed;     // a page's cursor replaced (a listing that loops)
  std::function<void()> between_pages;            // runs after each page answered
  int failing = 0;                                // the next requests that get no answer
  std::vector<FillQuery> queries;
  std::set<int> seen;        // the connector's de-duplicator
  std::vector<int> booked;   // the fills the polls gave, in their order

  std::vector<int> add(int count, double dt = 1.0) {
    std::vector<int> made;
    for (int i = 0; i < count; ++i, ++next_n) {
      entries.push_back({next_n, t0 + next_n * dt});
      made.push_back(next_n);
    }
    return made;
  }

  FillPageRead page(const FillQuery& q, live::FillPoll& poll) {
    queries.push_back(q);
    if (failing > 0) {
      --failing;
      throw EngineError::exchange("coinbase: fill poll failed: connection refused");
    }
    std::vector<Entry> shown;  // newest first, within the filters
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if ((!q.start || it->t >= *q.start) && (!q.end || it->t <= *q.end)) shown.push_back(*it);
    std::size_t begin = 0;
    if (q.cursor) {
      if (refused.count(*q.cursor)) return FillPageRead{FillPageRead::Status::Refused, 0, {}, {}, {}};
      const int c = std::stoi(*q.cursor);
      if (offset_cursors) begin = std::min<std::size_t>(c, shown.size());
      else
        while (begin < shown.size() && shown[begin].n >= c) ++begin;
    }
    FillPageRead r;
    const std::size_t end = std::min(shown.size(), begin + page_size);
    for (std::size_t i = begin; i < end; ++i) {
      if (!poll.next_entry()) {
        r.status = FillPageRead::Status::Broken;
        return r;
      }
      const Entry& e = shown[i];
      if (!r.newest || e.t > *r.newest) r.newest = e.t;
      if (!r.oldest || e.t < *r.oldest) r.oldest = e.t;
      if (!seen.insert(e.n).second) {
        if (!r.oldest_known || e.t < *r.oldest_known) r.oldest_known = e.t;
        poll.add(live::EntryFill::passed());
        continue;
      }
      Fill f;
      f.fill_id = std::to_string(e.n);
      f.timestamp = e.t;
      poll.add(live::EntryFill::of(std::move(f)));
    }
    r.listed = end - begin;
    if (end < shown.size()) r.next = std::to_string(offset_cursors ? end : static_cast<std::size_t>(shown[end - 1].n));
    if (r.next && renamed.count(*r.next)) r.next = renamed[*r.next];
    if (between_pages) between_pages();
    return r;
  }

  // One poll: the fills it gave.
  std::vector<int> poll(FillWalk& walk) {
    live::FillPoll p("coinbase", "_vantrel::exchanges::coinbase");
    walk.run(p, [&](const FillQuery& q) { return page(q, p); });
    std::vector<int> got;
    for (const Fill& f : p.fills()) got.push_back(std::stoi(f.fill_id));
    booked.insert(booked.end(), got.begin(), got.end());
    return got;
  }

  // Every listed fill booked exactly once.
  void expect_each_once() const {
    std::vector<int> sorted = booked;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> all;
    for (const Entry& e : entries) all.push_back(e.n);
    EXPECT_EQ(sorted, all);
  }
};

// from, from - 1, ..., to: fills as a poll takes them, newest first.
std::vector<int> down(int from, int to) {
  std::vector<int> out;
  for (int i = from; i >= to; --i) out.push_back(i);
  return out;
}

}  // namespace

TEST(CoinbaseFillWalk, EveryPollReadsFromTheNewestPageDownToWhatItRead) {
  // 12 fills in pages of 5, then three new ones at each of five polls.
  Listing v;
  FillWalk walk;
  v.add(12);
  EXPECT_EQ(v.poll(walk), down(12, 1));  // newest first, as listed
  EXPECT_EQ(v.queries.size(), 3u);
  for (int poll = 0; poll < 5; ++poll) {
    const std::vector<int> made = v.add(3);
    std::vector<int> got = v.poll(walk);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, made) << poll;
    // One page: from the top down to the fills read before (all 15 lie within the
    // minute above the ground less the overlap: the walk stops at what it knows).
    EXPECT_FALSE(v.queries.back().cursor.has_value());
    EXPECT_EQ(v.queries.back().start, v.entries[11 + 3 * poll].t - live::kFillOverlapSecs);
  }
  v.expect_each_once();
  EXPECT_EQ(walk.ground(), v.entries.back().t);
  EXPECT_EQ(walk.stretches(), 0u);
}

TEST(CoinbaseFillWalk, ABoundHitMidWalkLeavesTheRestForTheNextPollsWhileNewFillsComeFirst) {
  // 12,000 fills in pages of 100: a poll reads 50 pages. Fills keep arriving between
  // polls and between pages; each poll books what arrived before it on its first pages,
  // then goes on down the older remainder where the last poll stopped.
  Listing v;
  v.page_size = 100;
  FillWalk walk;
  walk.resume(v.t0);  // a store's mark before the first fill
  v.add(12000, 0.01);
  int pages = 0;
  v.between_pages = [&] {
    if (++pages % 7 == 0) v.add(2, 0.01);
  };
  std::vector<std::size_t> taken;
  for (int poll = 0; poll < 8; ++poll) {
    const std::vector<int> arrived = v.add(30, 0.01);
    const std::vector<int> got = v.poll(walk);
    taken.push_back(got.size());
    for (int n : arrived) EXPECT_NE(std::find(got.begin(), got.end(), n), got.end()) << "poll " << poll << " fill " << n;
  }
  v.between_pages = nullptr;
  v.poll(walk);
  v.expect_each_once();
  EXPECT_EQ(walk.stretches(), 0u);
  EXPECT_EQ(taken[0], 5000u);  // the bound: 50 pages
  // Caught up: a poll reads the first page and the minute before it.
  const std::size_t before = v.queries.size();
  v.add(3, 0.01);
  EXPECT_EQ(v.poll(walk).size(), 3u);
  EXPECT_EQ(v.queries.size() - before, 1u);
}

TEST(CoinbaseFillWalk, WithoutAMarkTheWholeListingIsReadOnceAndThenOnlyItsTop) {
  Listing v;
  FillWalk walk;
  v.add(23);
  EXPECT_EQ(v.poll(walk).size(), 23u);
  EXPECT_FALSE(v.queries.front().start.has_value());
  v.add(1);
  EXPECT_EQ(v.poll(walk).size(), 1u);
  EXPECT_EQ(*v.queries.back().start, v.entries[22].t - live::kFillOverlapSecs);
  v.expect_each_once();
}

TEST(CoinbaseFillWalk, AStartMarkMakesWhatCameBeforeItHistory) {
  Listing v;
  v.add(10, 100.0);
  FillWalk walk;
  walk.start(v.entries[4].t + 0.5);  // fills 1 to 5 are history
  EXPECT_EQ(v.poll(walk), down(10, 6));
  v.add(1, 100.0);
  EXPECT_EQ(v.poll(walk), std::vector<int>{11});
  // The overlap never reaches back past the start mark.
  for (const FillQuery& q : v.queries) EXPECT_GE(*q.start, v.entries[4].t + 0.5);
}

// A listing whose cursor repeats (A->A, or A->B->A) ends that poll's walk; the next
// poll starts again from the first page, books what arrived there, and reads the rest.
TEST(CoinbaseFillWalk, ACursorThatRepeatsEndsThePollsWalk) {
  for (bool two_step : {false, true}) {
    SCOPED_TRACE(two_step);
    Listing v;
    FillWalk walk;
    v.add(20);  // pages 20-16 (cursor "16"), 15-11 ("11"), 10-6 ("6"), 5-1
    if (two_step) v.renamed["6"] = "16";  // A names B, B names A
    else v.renamed["11"] = "16";          // the page at A names A
    EXPECT_EQ(v.poll(walk), down(20, two_step ? 6 : 11));
    EXPECT_EQ(v.queries.size(), two_step ? 3u : 2u);
    EXPECT_EQ(walk.stretches(), 1u);
    v.renamed.clear();
    const std::vector<int> arrived = v.add(2);
    const std::size_t before = v.queries.size();
    EXPECT_EQ(v.poll(walk), (two_step ? std::vector<int>{22, 21, 5, 4, 3, 2, 1} : std::vector<int>{22, 21, 10, 9, 8,
                                                                                                  7, 6, 5, 4, 3, 2, 1}));
    EXPECT_FALSE(v.queries[before].cursor.has_value());  // from the first page
    v.expect_each_once();
    EXPECT_EQ(walk.stretches(), 0u);
  }
}

namespace {

// 6,000 fills in pages of 100 after a store's mark: the first poll takes 50 pages, fills
// 6000 to 1001, and leaves a stretch that goes on at the cursor "1001".
void cut_walk(Listing& v, FillWalk& walk) {
  v.page_size = 100;
  walk.resume(v.t0);
  v.add(6000, 0.01);
  EXPECT_EQ(v.poll(walk).size(), 5000u);
  ASSERT_EQ(walk.stretches(), 1u);
  ASSERT_EQ(v.queries.back().cursor, "1101");  // the 50th page; the next is at "1001"
}

}  // namespace

TEST(CoinbaseFillWalk, ARefusedCursorIsNotAskedForAgain) {
  // The venue no longer takes the cursor where a cut walk stopped: the rest is read from
  // the first page of what lies below what was read (a second above its oldest fill),
  // not from the top again.
  Listing v;
  FillWalk walk;
  cut_walk(v, walk);
  v.refused.insert("1001");
  EXPECT_TRUE(v.poll(walk).empty());
  EXPECT_EQ(v.queries.back().cursor, "1001");
  const std::size_t before = v.queries.size();
  EXPECT_EQ(v.poll(walk).size(), 1000u);
  // The head's one page, then the stretch from its first page, bounded above.
  const FillQuery again = v.queries[before + 1];
  EXPECT_FALSE(again.cursor.has_value());
  EXPECT_EQ(again.start, v.t0 - live::kFillOverlapSecs);
  EXPECT_EQ(again.end, v.entries[1000].t + 1.0);
  EXPECT_LE(v.queries.size() - before, 14u);  // 1,000 fills and a second's worth read again
  v.expect_each_once();
  EXPECT_EQ(walk.stretches(), 0u);
}

TEST(CoinbaseFillWalk, AStretchLeftBehindWhoseCursorRepeatsIsReadAgainNotDropped) {
  Listing v;
  FillWalk walk;
  cut_walk(v, walk);
  v.renamed["901"] = "1001";  // the page after it names it again
  EXPECT_EQ(v.poll(walk), down(1000, 901));
  EXPECT_EQ(walk.stretches(), 1u);
  v.renamed.clear();
  EXPECT_EQ(v.poll(walk), down(900, 1));
  v.expect_each_once();
  EXPECT_EQ(walk.stretches(), 0u);
}

TEST(CoinbaseFillWalk, AFailureKeepsThePlaceAndIsThrownWhenThePollTookNothing) {
  Listing v;
  FillWalk walk;
  v.add(12);
  v.failing = 1;
  EXPECT_THROW(v.poll(walk), EngineError);
  EXPECT_EQ(walk.ground(), std::nullopt);
  EXPECT_EQ(walk.stretches(), 0u);
  // A failure after a page: what it held is the poll's, and the walk goes on from the
  // page that failed.
  int answered = 0;
  v.between_pages = [&] {
    if (++answered == 1) v.failing = 1;
  };
  EXPECT_EQ(v.poll(walk), down(12, 8));
  EXPECT_EQ(walk.stretches(), 1u);
  EXPECT_EQ(walk.ground(), v.entries[11].t);
  EXPECT_EQ(v.poll(walk), down(7, 1));
  EXPECT_EQ(v.queries.back().cursor, "3");
  v.expect_each_once();
  EXPECT_EQ(walk.stretches(), 0u);
}

// Seeded rounds of a venue that pages by sequence or by offset, with fills arriving at
// random between pages and polls, pages refused and cursors that loop: after a quiet
// poll or two, every fill is booked exactly once.
TEST(CoinbaseFillWalk, RandomArrivalsRefusalsAndLoopsLoseNothingAndBookNothingTwice) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    Listing v;
    v.page_size = 20 + rng() % 80;
    v.offset_cursors = seed % 2 == 0;
    FillWalk walk;
    if (seed % 3 == 0) walk.resume(v.t0);
    v.add(static_cast<int>(rng() % 2000), 0.05);
    v.between_pages = [&] {
      if (rng() % 4 == 0) v.add(static_cast<int>(rng() % 5), 0.05);
      if (rng() % 30 == 0) v.failing = 1;
      if (rng() % 25 == 0 && v.next_n > 1) v.refused.insert(std::to_string(rng() % v.next_n));
      // A cursor that points back up the listing: pages read again, or a loop.
      if (rng() % 40 == 0 && v.next_n > 2) {
        const unsigned c = rng() % v.next_n, back = rng() % 300;
        v.renamed[std::to_string(c)] = std::to_string(v.offset_cursors ? (c > back ? c - back : 0) : c + back);
      }
    };
    for (int poll = 0; poll < 25; ++poll) {
      v.add(static_cast<int>(rng() % 200), 0.05);
      try {
        v.poll(walk);
      } catch (const EngineError&) {
      }
    }
    v.between_pages = nullptr;
    v.failing = 0;
    v.refused.clear();
    v.renamed.clear();
    for (int poll = 0; poll < 20 && (poll < 2 || walk.stretches() > 0); ++poll) v.poll(walk);
    SCOPED_TRACE(seed);
    v.expect_each_once();
    EXPECT_EQ(walk.stretches(), 0u);
  }
}
