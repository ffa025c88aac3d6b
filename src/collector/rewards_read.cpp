// The reward-market records and the reader of the endpoint's answer.
#include <fmt/format.h>

#include "collector/json_read.h"
#include "collector/rewards.h"
#include "net/http.h"
#include "util/numtext.h"

namespace vt {

std::string RewardConfig::repr() const {
  return fmt::format("RewardConfig(max_spread={}, min_size={})", num::fixed(max_spread, 4), num::fixed(min_size, 1));
}

std::string RewardMarket::repr() const {
  constexpr std::size_t kWhole = 60, kCut = 57;
  std::string shown = question.size() <= kWhole ? question : std::string(net::utf8_prefix(question, kCut)) + "...";
  return fmt::format("RewardMarket(market_id='{}', question='{}')", market_id, shown);
}

}  // namespace vt

namespace vt::rewards {

using data_fetcher::json::Json;
namespace json = data_fetcher::json;

std::string reward_markets_url() { return std::string(data_fetcher::kClobApiBase) + kRewardMarketsPath; }

std::string reward_markets_url(std::string_view cursor) {
  return reward_markets_url() + "?next_cursor=" + std::string(cursor);
}

namespace {

RewardConfig reward_config(const Json& r) {
  RewardConfig c;
  c.max_spread = net::number_of(net::member(r, "max_spread"), json::kFloatText).value_or(0.0);
  c.min_size = net::number_of(net::member(r, "min_size"), json::kFloatText).value_or(0.0);
  if (const Json* rates = net::member(r, "rates")) {
    c.rates = json::dump(*rates);
    if (rates->is_array())
      for (const Json& tier : *rates)
        c.rewards_daily_rate +=
            net::number_of(net::member(tier, "rewards_daily_rate"), json::kFloatText).value_or(0.0);
  }
  return c;
}

}  // namespace

std::optional<std::string> read_reward_page(std::string_view body, std::vector<RewardMarket>& out) {
  Json answer = json::parse_answer(body);
  const Json* markets = &answer;
  if (answer.is_object()) {
    markets = net::member(answer, "data");
    if (!markets || !markets->is_array()) throw data_fetcher::FetchError("missing 'data' array in response");
  } else if (!answer.is_array()) {
    throw data_fetcher::FetchError("expected array response");
  }
  for (const Json& e : *markets) {
    RewardMarket m;
    m.condition_id = net::string_or_empty(net::member(e, "condition_id"));
    m.market_id = m.condition_id;
    m.question = net::string_or_empty(net::member(e, "question"));
    const Json* r = net::member(e, "rewards");
    if (r && !r->is_null()) m.rewards = reward_config(*r);
    out.push_back(std::move(m));
  }
  return net::string_of(net::member(answer, "next_cursor"));
}

}  // namespace vt::rewards
