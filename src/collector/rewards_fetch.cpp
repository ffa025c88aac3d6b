// The reward-market request: one unauthenticated GET, no paging.
#include "collector/fetch_async.h"
#include "collector/rewards.h"

namespace vt::rewards {

namespace {

data_fetcher::asio::awaitable<std::vector<RewardMarket>> fetch_reward_markets_async(
    std::shared_ptr<net::Runtime> rt) {
  auto client = data_fetcher::build_http_client(rt);
  std::string body = co_await data_fetcher::get_json(*client, reward_markets_url(), " for sampling-simplified-markets");
  co_return read_reward_markets(body);
}

}  // namespace

std::vector<RewardMarket> fetch_reward_markets() {
  return data_fetcher::run_on_own_runtime<std::vector<RewardMarket>>(
      [](auto rt) { return fetch_reward_markets_async(rt); });
}

}  // namespace vt::rewards
