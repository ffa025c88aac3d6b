// Python face of reward-market discovery: the two records and one blocking fetch
// that waits for the network without the interpreter lock.
#include "collector/data_fetcher.h"
#include "collector/rewards.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

// The full path ::vt::rewards:: is needed, since this wrapper has the same name as the function it
// calls and a bare call would recurse. The lambda captures nothing, as the fetch takes no
// arguments.
std::vector<vt::RewardMarket> fetch_reward_markets() {
  return without_gil([] { return ::vt::rewards::fetch_reward_markets(); });
}

}  // namespace

// Registers the two record classes, then the fetch that returns a list of the second one.
void rewards(Module& m) {
  using C = vt::RewardConfig;
  Class<C>("RewardConfig", "Reward rate configuration for a single market.")
      .field<&C::max_spread>("max_spread", "Maximum allowed spread to qualify for rewards.")
      .field<&C::min_size>("min_size", "Minimum order size to qualify for rewards.")
      .field<&C::rates>("rates", "Raw JSON string of rate tiers from the API.")
      .field<&C::rewards_daily_rate>("rewards_daily_rate",
                                     "Daily reward of the market: the sum of rewards_daily_rate over its rate "
                                     "tiers (0.0 when none).")
      .repr<&C::repr>()
      .finish(m);
  using R = vt::RewardMarket;
  // market_id, condition_id and rewards carry no doc string, so Python's help shows one for
  // question alone.
  Class<R>("RewardMarket", "A market that is eligible for liquidity rewards.")
      .field<&R::market_id>("market_id")
      .field<&R::condition_id>("condition_id")
      .field<&R::question>("question", "The market's question; empty where the listing gives none (the "
                                       "sampling listing never does).")
      .field<&R::rewards>("rewards")
      .repr<&R::repr>()
      .finish(m);
  // Built once, on the first call, and kept for the life of the process because m.def is handed
  // just the pointer. The URL comes from the rewards code instead of being written out here, so
  // the help text follows a change made there. This is plain concatenation, not a fmt format, so
  // braces would need no doubling.
  static const std::string doc = "Fetch Polymarket reward-eligible markets.\n\nGET " +
                                 ::vt::rewards::reward_markets_url() + " (unauthenticated)";
  // The empty list means that the Python function takes no arguments.
  m.def<&fetch_reward_markets>("fetch_reward_markets", {}, doc.c_str());
}

}  // namespace vt::py::reg
