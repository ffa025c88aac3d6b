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

RewardMarket market_of(const Json& e) {
  RewardMarket m;
  m.condition_id = net::string_or_empty(net::member(e, "condition_id"));
  m.market_id = m.condition_id;
  m.question = net::string_or_empty(net::member(e, "question"));
  const Json* r = net::member(e, "rewards");
  if (r && !r->is_null()) m.rewards = reward_config(*r);
  return m;
}

}  // namespace

std::optional<std::string> read_reward_page(std::string_view body, std::vector<RewardMarket>& out,
                                            std::size_t max_markets, bool* cut) {
  if (std::optional<std::string> deep = net::json_depth_error(body))
    throw data_fetcher::FetchError("JSON parse failed: " + *deep);
  // The page's markets are taken out one by one as the parser ends each, and dropped from
  // the document it builds: it never holds more than one market (and the page's other
  // members).
  const std::size_t first = out.size();
  std::size_t list_start = first;  // where the markets of the page's current "data" list begin
  bool bare = false;               // the body is an array: the listing itself
  bool in_list = false;            // the parser is inside the list
  bool data_key = false;           // the root member being read is "data"
  bool data_is_list = false;       // the last "data" member is an array
  auto take = [&](const Json& e) {
    if (out.size() < max_markets) out.push_back(market_of(e));
    else if (cut) *cut = true;
  };
  const int element_depth_in_list = 2;  // root object, its "data" array
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    using E = Json::parse_event_t;
    const int element_depth = bare ? 1 : element_depth_in_list;
    switch (event) {
      case E::array_start:
        if (depth == 0) {
          bare = in_list = true;
        } else if (depth == 1 && !bare && data_key) {
          // Of a "data" named twice, the later counts.
          out.resize(list_start);
          in_list = data_is_list = true;
        }
        return true;
      case E::key:
        if (depth == 1 && !bare) {
          data_key = parsed.is_string() && parsed.get_ref<const std::string&>() == "data";
          if (data_key) data_is_list = false;
        }
        return true;
      case E::array_end:
        if (in_list && depth == element_depth - 1) {
          in_list = false;
          return true;
        }
        [[fallthrough]];
      case E::object_end:
        if (in_list && depth == element_depth) {
          take(parsed);
          return false;  // out of the document
        }
        return true;
      case E::value:
        if (in_list && depth == element_depth) {
          take(parsed);
          return false;
        }
        return true;
      default:
        return true;
    }
  };
  Json answer;
  try {
    answer = Json::parse(body, on_event, true);
  } catch (const nlohmann::json::exception& e) {
    out.resize(first);
    throw data_fetcher::FetchError("JSON parse failed: " + net::body_excerpt(e.what()));
  }
  if (answer.is_object()) {
    if (!data_is_list) {
      out.resize(first);
      throw data_fetcher::FetchError("missing 'data' array in response");
    }
  } else if (!answer.is_array()) {
    out.resize(first);
    throw data_fetcher::FetchError("expected array response");
  }
  return net::string_of(net::member(answer, "next_cursor"));
}

}  // namespace vt::rewards
