#pragma once
// Robinhood crypto trading API (version 1): the connector's fixed names, the default
// base and the request paths under it.
#include <optional>
#include <string>
#include <string_view>

namespace vt::robinhood {

inline constexpr const char* kName = "robinhood";
inline constexpr const char* kLogTarget = "_vantrel::exchanges::robinhood";

inline constexpr std::string_view kDefaultBaseUrl = "https://trading.robinhood.com/api/v1";

inline constexpr std::string_view kOrdersPath = "/crypto/trading/orders/";
inline constexpr std::string_view kHoldingsPath = "/crypto/trading/holdings/";
inline constexpr std::string_view kTradingPairsPath = "/crypto/trading/trading_pairs/";

// The order states the fill poll lists, each a listing of its own: partly filled orders
// (still open), filled ones, canceled ones (an order partly filled and then canceled
// keeps its executions) and failed ones (ended by the venue).
inline constexpr std::string_view kFillStates[] = {"partially_filled", "filled", "canceled", "failed"};
// The states of the orders a cancel-all cancels: open, with or without executions.
inline constexpr std::string_view kOpenStates[] = {"open", "partially_filled"};

// The pages one listing of cancel-all or of the holdings reads at most per call (a fill
// poll keeps to the bounds of live::FillPoll).
inline constexpr int kMaxPages = 50;

// The given API URL unchanged, else the default base.
std::string base_url_for(const std::optional<std::string>& api_url);

}  // namespace vt::robinhood
