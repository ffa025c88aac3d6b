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

std::vector<RewardMarket> read_reward_markets(std::string_view body) {
  Json answer = json::parse_answer(body);
  if (!answer.is_array()) throw data_fetcher::FetchError("expected array response");
  std::vector<RewardMarket> out;
  out.reserve(answer.size());
  for (const Json& e : answer) {
    RewardMarket m;
    m.condition_id = net::string_or_empty(net::member(e, "condition_id"));
    m.market_id = m.condition_id;
    m.question = net::string_or_empty(net::member(e, "question"));
    const Json* r = net::member(e, "rewards");
    if (r && !r->is_null()) {
      RewardConfig c;
      c.max_spread = net::number_of(net::member(*r, "max_spread"), json::kFloatText).value_or(0.0);
      c.min_size = net::number_of(net::member(*r, "min_size"), json::kFloatText).value_or(0.0);
      if (const Json* rates = net::member(*r, "rates")) c.rates = json::dump(*rates);
      m.rewards = std::move(c);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vt::rewards
