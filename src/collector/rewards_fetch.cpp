// The reward-market listing: unauthenticated GETs, one per page, following the
// pages' cursors.
#include <string_view>

#include "collector/fetch_async.h"
#include "collector/rewards.h"
#include "util/log.h"

namespace vt::rewards {

namespace {

constexpr const char* kLogTarget = "_vantrel::rewards";

data_fetcher::asio::awaitable<std::vector<RewardMarket>> fetch_reward_markets_async(
    std::shared_ptr<net::Runtime> rt) {
  auto client = data_fetcher::build_http_client(rt);
  std::vector<RewardMarket> markets;
  data_fetcher::CursorWalk walk;
  std::optional<std::string> cursor;
  std::size_t bytes = 0;          // of the answers read
  const char* cut_by = nullptr;   // the bound that cut the listing
  for (uint32_t page = 0;; ++page) {
    if (page == kRewardPageBound) {
      cut_by = "pages";
      break;
    }
    // Made before the co_await: g++ mishandles a conditional's temporaries in a
    // co_await operand inside a try block (the process aborts when it throws).
    std::string url = cursor ? reward_markets_url(*cursor) : reward_markets_url();
    std::optional<std::string> next;
    bool full = false;
    try {
      std::string body = co_await data_fetcher::get_json(*client, std::move(url), " for sampling-simplified-markets");
      bytes += body.size();
      next = read_reward_page(body, markets, kRewardMarketBound, &full);
    } catch (const data_fetcher::FetchError& e) {
      // The pages already read stand: only a failed first page fails the fetch.
      if (page == 0) throw;
      VT_WARN(kLogTarget, "reward market page failed, returning the pages read", log::kv("pages", page),
              log::kv("markets", uint64_t(markets.size())), log::kv("error", e.what()));
      break;
    }
    cursor = walk.next(next);
    if (full) {  // the page held markets past the bound
      cut_by = "markets";
      break;
    }
    if (!cursor) break;
    if (bytes >= kRewardAnswerBytes) {
      cut_by = "bytes";
      break;
    }
  }
  if (cut_by) {
    if (std::string_view(cut_by) == "pages")
      VT_WARN(kLogTarget, "reward market listing cut at its page bound", log::kv("pages", kRewardPageBound),
              log::kv("markets", uint64_t(markets.size())));
    else
      VT_WARN(kLogTarget, "reward market listing cut at its bound", log::disp("bound", cut_by),
              log::kv("markets", uint64_t(markets.size())), log::kv("bytes", uint64_t(bytes)));
  }
  co_return markets;
}

}  // namespace

std::vector<RewardMarket> fetch_reward_markets() {
  return data_fetcher::run_on_own_runtime<std::vector<RewardMarket>>(
      [](auto rt) { return fetch_reward_markets_async(rt); });
}

}  // namespace vt::rewards
