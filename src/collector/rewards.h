#pragma once
// Markets that are eligible for liquidity rewards, as the Polymarket CLOB API
// lists them, page by page. Copied field by field from the answer: nothing is
// scored or filtered.
#include <cstddef>
#include <cstdint>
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
  // The market's daily reward: the sum of "rewards_daily_rate" over the entries of
  // "rates" (numbers or numeric text; 0 when there are none).
  double rewards_daily_rate = 0.0;

  // "RewardConfig(max_spread=0.5000, min_size=100.0)"
  std::string repr() const;
};

struct RewardMarket {
  std::string market_id;  // the condition id
  std::string condition_id;
  std::string question;  // "" where the listing gives none (the sampling listing never does)
  std::optional<RewardConfig> rewards;

  // "RewardMarket(market_id='…', question='…')", a question longer than 60 bytes cut
  // to 57 bytes (never inside a character) and "...".
  std::string repr() const;
};

}  // namespace vt

namespace vt::rewards {

inline constexpr const char* kRewardMarketsPath = "/sampling-simplified-markets";
// What one fetch reads at most, each far more than the venue lists (some thousands of
// markets of about 500 bytes each): pages, markets, and bytes of answers (a fetch stops
// once the pages it read come to this many).
inline constexpr uint32_t kRewardPageBound = 200;
inline constexpr std::size_t kRewardMarketBound = 100000;
inline constexpr std::size_t kRewardAnswerBytes = 64u << 20;

// The endpoint's full address; with a cursor, the address of that page
// ("?next_cursor=", the cursor as CursorWalk cleaned it).
std::string reward_markets_url();
std::string reward_markets_url(std::string_view cursor);

// Reads one page of the endpoint: a page object {limit, next_cursor, count, data}
// whose "data" markets are appended to `out` while it holds fewer than `max_markets`
// (`*cut` is set when the page held more); the result is its "next_cursor" text
// (nothing when it has none). A bare array is read as the whole listing, without a
// cursor. The page is read one market at a time, its document never built whole. Throws
// "JSON parse failed: {}" when the body is not JSON, "missing 'data' array in response"
// for an object without it, "expected array response" for any other value (`out` then
// holds what the page appended before the failure came to light).
std::optional<std::string> read_reward_page(std::string_view body, std::vector<RewardMarket>& out,
                                            std::size_t max_markets = SIZE_MAX, bool* cut = nullptr);

// Blocking fetch on a runtime of its own, following the pages' cursors to the end
// (data_fetcher::CursorWalk) within kRewardPageBound pages, kRewardMarketBound markets
// and kRewardAnswerBytes of answers: a listing past a bound is cut there, with a warning,
// and the markets read so far are the result. Throws data_fetcher::FetchError when the
// first page fails; a later page that fails ends the listing with a warning, and the
// markets read so far are the result.
std::vector<RewardMarket> fetch_reward_markets();

}  // namespace vt::rewards
