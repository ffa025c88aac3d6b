#pragma once
// Robinhood crypto trading API (version 1): the connector's fixed names, the default
// base and the request URLs.
#include <optional>
#include <string>
#include <string_view>

namespace vt::robinhood {

inline constexpr const char* kName = "robinhood";
inline constexpr const char* kLogTarget = "_vantrel::exchanges::robinhood";

inline constexpr std::string_view kDefaultBaseUrl = "https://trading.robinhood.com/api/v1";

inline constexpr std::string_view kOrdersPath = "/crypto/trading/orders/";
inline constexpr std::string_view kOpenOrdersPath = "/crypto/trading/orders/?status=open";
inline constexpr std::string_view kFilledOrdersPath = "/crypto/trading/orders/?status=filled";
inline constexpr std::string_view kHoldingsPath = "/crypto/trading/holdings/";

// The given API URL unchanged, else the default base.
std::string base_url_for(const std::optional<std::string>& api_url);

}  // namespace vt::robinhood
