#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/contingent.h"

using namespace vt;

// Threads taking the turns of a few positions' ways at once (closing turns built from
// keys that are copies or moved-from temporaries, released early or at scope end, and
// exit turns): a turn never has two holders, every waiter gets its turn, and a turn
// given back is free again whoever listed it.
TEST(ContingentTurns, OneHolderPerTurnUnderContention) {
  ContingentManager cm;
  const std::vector<ContingentManager::CloseKey> keys = {
      {"paper", "m1", 0}, {"paper", "m1", 1}, {"paper", "m2", 0}};
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::vector<std::atomic<int>> holders(keys.size() + 1);
  std::atomic<int> overlaps{0};
  std::atomic<int> turns{0};
  auto inside = [&](std::size_t slot) {
    if (holders[slot].fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::yield();
    holders[slot].fetch_sub(1);
    turns.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t k = std::size_t(i + t) % keys.size();
        switch ((i + t) % 4) {
          case 0: {
            ContingentManager::CloseTurn turn(cm, keys[k]);
            inside(k);
            break;
          }
          case 1: {
            ContingentManager::CloseTurn turn(cm, ContingentManager::CloseKey(keys[k]));
            inside(k);
            turn.release();
            turn.release();
            break;
          }
          case 2: {
            // Another kind of turn on the same strings.
            ContingentManager::ExitTurn turn(cm, "paper", "m1", Side::Yes);
            inside(keys.size());
            break;
          }
          default: {
            std::optional<ContingentManager::CloseTurn> turn;
            turn.emplace(cm, keys[k]);
            EXPECT_TRUE(turn->of(keys[k]));
            EXPECT_FALSE(turn->of(keys[(k + 1) % keys.size()]));
            inside(k);
            turn.reset();
          }
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(turns.load(), kThreads * kRounds);
  // Every turn was given back: each is free to take again, at once, on this thread.
  for (const auto& k : keys) {
    ContingentManager::CloseTurn turn(cm, k);
    EXPECT_TRUE(turn.of(k));
  }
  ContingentManager::ExitTurn exit(cm, "paper", "m1", Side::Yes);
}
