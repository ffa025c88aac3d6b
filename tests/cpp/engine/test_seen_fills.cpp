// The record of the fill ids seen: each id is new once, and past the bound the oldest go in
// the order seen, whatever the ids' lengths and however many come between two trims.
// Checked step by step against a plain model (a queue and a set).
#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <unordered_set>

#include "engine/seen_fills.h"

using namespace vt;

namespace {

struct Model {
  std::size_t max, evict;
  std::deque<std::string> order;
  std::unordered_set<std::string> held;
  bool insert(const std::string& id) {
    if (!held.insert(id).second) return false;
    order.push_back(id);
    return true;
  }
  void trim() {
    if (held.size() <= max) return;
    for (std::size_t n = std::min(evict, order.size()); n > 0; --n) {
      held.erase(order.front());
      order.pop_front();
    }
  }
};

struct Mix {
  const char* name;
  std::size_t max, evict;
  std::size_t longest;    // ids' lengths are drawn up to this
  std::size_t batch;      // inserts between two trims, at most
  std::size_t universe;   // distinct ids drawn from
};

void PrintTo(const Mix& mix, std::ostream* os) { *os << mix.name; }

class SeenFillIdsMix : public ::testing::TestWithParam<Mix> {};

std::string id_of(std::size_t n, std::size_t length) {
  std::string id = std::to_string(n);
  id.resize(std::max(length, id.size()), 'x');  // the number keeps ids of one length apart
  return length == 0 && n == 0 ? std::string() : id;
}

}  // namespace

TEST_P(SeenFillIdsMix, AgreesWithTheModelAtEveryStep) {
  const Mix mix = GetParam();
  SeenFillIds seen(mix.max, mix.evict);
  Model model{mix.max, mix.evict, {}, {}};
  std::mt19937_64 rng(12345);
  std::vector<std::size_t> length_of(mix.universe);
  for (auto& l : length_of) l = rng() % (mix.longest + 1);
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = 1 + rng() % mix.batch;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = rng() % mix.universe;
      const std::string id = id_of(i, length_of[i]);
      ASSERT_EQ(seen.insert(id), model.insert(id)) << "round " << round << " id " << id;
    }
    seen.trim();
    model.trim();
    ASSERT_EQ(seen.size(), model.held.size());
    for (int probe = 0; probe < 20; ++probe) {
      const std::size_t i = rng() % mix.universe;
      const std::string id = id_of(i, length_of[i]);
      ASSERT_EQ(seen.contains(id), model.held.count(id) == 1) << "round " << round << " id " << id;
    }
  }
  // Everything held is still found, text and all.
  for (const std::string& id : model.order) EXPECT_TRUE(seen.contains(id)) << id;
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, SeenFillIdsMix,
    ::testing::Values(Mix{"short_ids_small_bound", 50, 10, 12, 8, 400},
                      Mix{"long_ids_move_the_texts", 300, 100, 300, 40, 5000},
                      Mix{"batches_past_the_bound_grow_the_ring", 40, 15, 40, 500, 20000},
                      Mix{"evict_more_than_held", 30, 1000, 20, 50, 3000},
                      Mix{"mostly_repeats_with_an_empty_id", 100, 30, 3, 20, 150}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine's own bound: 50,001 ids trimmed leave the newest 40,001, and an evicted id is new again.
TEST(SeenFillIds, TheEngineBoundForgetsTheOldestTenThousand) {
  SeenFillIds seen;
  for (int i = 0; i <= 50000; ++i) ASSERT_TRUE(seen.insert("fill-" + std::to_string(i)));
  seen.trim();
  EXPECT_EQ(seen.size(), 40001u);
  EXPECT_FALSE(seen.contains("fill-9999"));
  EXPECT_TRUE(seen.contains("fill-10000"));
  EXPECT_TRUE(seen.contains("fill-50000"));
  EXPECT_FALSE(seen.insert("fill-10000"));
  EXPECT_TRUE(seen.insert("fill-0"));
}
