#pragma once
// Markets that are eligible for liquidity rewards, as the Polymarket CLOB API
// lists them. Copied field by field from the answer: nothing is scored or filtered.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// The reward parameters of one market.
struct RewardConfig {
  double max_spread = 0.0;
  double min_size = 0.0;
  std::string rates;  // the "rates" value as compact JSON text; "" when absent

  // "RewardConfig(max_spread=0.5000, min_size=100.0)"
  std::string repr() const;
};

struct RewardMarket {
  std::string market_id;  // the condition id
  std::string condition_id;
  std::string question;
  std::optional<RewardConfig> rewards;

  // "RewardMarket(market_id='…', question='…')", a question longer than 60 bytes cut
  // to 57 bytes (never inside a character) and "...".
  std::string repr() const;
};

}  // namespace vt

namespace vt::rewards {

inline constexpr const char* kRewardMarketsPath = "/sampling-simplified-markets";

// The endpoint's full address.
std::string reward_markets_url();

// Reads the endpoint's answer: "JSON parse failed: {}" when it is not JSON,
// "expected array response" when its top level is not an array.
std::vector<RewardMarket> read_reward_markets(std::string_view body);

// Blocking fetch on a runtime of its own; throws data_fetcher::FetchError.
std::vector<RewardMarket> fetch_reward_markets();

}  // namespace vt::rewards
