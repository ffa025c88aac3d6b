#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "util/flat_map.h"
#include "util/slab.h"

using namespace vt;

namespace {

// Hashes that crowd keys into few home slots, so probe runs are long, wrap past
// the end of the table and are reshuffled by every erase.
struct OneHash {
  std::size_t operator()(const std::string&) const { return 7; }
};
struct FewHashes {
  std::size_t operator()(const std::string& s) const { return s.size() % 3; }
};

// Replays one random sequence of inserts, overwrites, erases and lookups on the
// map and on std::map, comparing every answer and the whole content as it goes.
template <class Map>
void replay_against_model(uint32_t seed, int ops, int key_range) {
  std::mt19937 rng(seed);
  Map m;
  std::map<std::string, int> model;
  for (int step = 0; step < ops; ++step) {
    std::string key = "k" + std::to_string(rng() % key_range);
    switch (rng() % 4) {
      case 0: {
        int v = int(rng() % 1000);
        bool inserted = m.try_emplace(key, v).second;
        EXPECT_EQ(inserted, model.emplace(key, v).second) << key;
        break;
      }
      case 1: {
        int v = int(rng() % 1000);
        m[key] = v;
        model[key] = v;
        break;
      }
      case 2:
        EXPECT_EQ(m.erase(key), model.erase(key)) << key;
        break;
      default: {
        auto it = m.find(key);
        auto mit = model.find(key);
        ASSERT_EQ(it == m.end(), mit == model.end()) << key;
        if (mit != model.end()) {
          EXPECT_EQ(it->second, mit->second);
        }
      }
    }
    ASSERT_EQ(m.size(), model.size());
    if (step % 97 == 0) {
      std::map<std::string, int> seen;
      for (auto& kv : m) EXPECT_TRUE(seen.emplace(kv.first, kv.second).second) << "listed twice: " << kv.first;
      ASSERT_EQ(seen, model);
    }
  }
}

}  // namespace

TEST(FlatMap, MatchesAnOrderedMapUnderRandomChurn) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    replay_against_model<FlatMap<std::string, int>>(seed, 20000, 300);
    replay_against_model<FlatMap<std::string, int, FewHashes>>(seed, 4000, 60);
    replay_against_model<FlatMap<std::string, int, OneHash>>(seed, 3000, 40);
  }
}

TEST(FlatMap, ValuesStayPutWhileTheTableGrowsAndShifts) {
  FlatMap<std::string, std::string> m;
  m.try_emplace("anchor", "a");
  const std::string* anchor = &m.find("anchor")->second;
  for (int i = 0; i < 5000; ++i) m.try_emplace("k" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 5000; i += 2) ASSERT_EQ(m.erase("k" + std::to_string(i)), 1u);
  EXPECT_EQ(anchor, &m.find("anchor")->second);
  EXPECT_EQ(*anchor, "a");
  EXPECT_EQ(m.size(), 2501u);
  EXPECT_EQ(m.count("k1"), 1u);
  EXPECT_EQ(m.count("k2"), 0u);
}

// Integer keys are told apart by their hash alone: churn over negative and
// positive keys, some far apart in the high bits, must still match the model.
TEST(FlatMap, IntegerKeysMatchTheModel) {
  std::mt19937_64 rng(11);
  FlatMap<int64_t, int> m;
  std::map<int64_t, int> model;
  for (int step = 0; step < 30000; ++step) {
    int64_t k = int64_t(rng() % 400) - 200;
    if (rng() % 2) k <<= 40;
    if (rng() % 3 == 0) {
      EXPECT_EQ(m.erase(k), model.erase(k));
    } else {
      int v = int(rng() % 100);
      m[k] = v;
      model[k] = v;
    }
    auto it = m.find(k);
    ASSERT_EQ(it == m.end(), model.count(k) == 0);
    if (it != m.end()) {
      EXPECT_EQ(it->second, model[k]);
    }
  }
  std::map<int64_t, int> listed(m.begin(), m.end());
  EXPECT_EQ(listed, model);
}

TEST(FlatMap, IntegerKeysSpreadAndSetsCountOnce) {
  // std::hash of an integer is the integer: keys that differ only in high bits
  // must still find distinct homes.
  FlatMap<uint64_t, int> m;
  for (uint64_t i = 0; i < 4096; ++i) m.try_emplace(i << 40, int(i));
  for (uint64_t i = 0; i < 4096; ++i) ASSERT_EQ(m.find(i << 40)->second, int(i));
  FlatSet<std::string> s;
  EXPECT_TRUE(s.insert("x"));
  EXPECT_FALSE(s.insert("x"));
  EXPECT_EQ(s.erase("x"), 1u);
  EXPECT_EQ(s.erase("x"), 0u);
  EXPECT_TRUE(s.empty());
}

// A table whose slot array outgrows the heap's share (2 MiB and more) takes it
// from mapped blocks: growth across that size, erases, a move of the whole map
// and the listing must keep every entry.
TEST(FlatMap, LargeSlotArraysKeepEveryEntry) {
  const uint64_t n = 300000;  // slot array of 2^20 entries, 16 MiB
  FlatMap<uint64_t, uint64_t> m;
  for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(m.try_emplace(i * 7919, i).second);
  for (uint64_t i = 0; i < n; i += 3) ASSERT_EQ(m.erase(i * 7919), 1u);
  FlatMap<uint64_t, uint64_t> moved(std::move(m));
  uint64_t listed = 0, sum = 0;
  for (auto& kv : moved) {
    ++listed;
    sum += kv.second;
    ASSERT_EQ(kv.first, kv.second * 7919);
  }
  uint64_t want_count = 0, want_sum = 0;
  for (uint64_t i = 0; i < n; ++i)
    if (i % 3 != 0) ++want_count, want_sum += i;
  EXPECT_EQ(listed, want_count);
  EXPECT_EQ(sum, want_sum);
  EXPECT_EQ(moved.size(), want_count);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(moved.count(i * 7919), i % 3 != 0 ? 1u : 0u) << i;
}

TEST(Slab, TableBlocksAreAlignedZeroedAndWritable) {
  for (std::size_t bytes : {slab::kTableBytes, slab::kTableBytes * 3 + 40}) {
    auto* p = static_cast<unsigned char*>(slab::map_table(bytes));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % slab::kTableBytes, 0u);
    for (std::size_t i = 0; i < bytes; i += 4096) ASSERT_EQ(p[i], 0);
    ASSERT_EQ(p[bytes - 1], 0);
    p[0] = 1;
    p[bytes - 1] = 2;
    EXPECT_EQ(p[0] + p[bytes - 1], 3);
    slab::unmap_table(p, bytes);
  }
}
