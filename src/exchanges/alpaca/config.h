#pragma once
// Alpaca trading API (version 2): the connector's fixed names, the paper and live
// bases, the engine's paper rule and the request URLs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vt::alpaca {

inline constexpr const char* kName = "alpaca";
inline constexpr const char* kLogTarget = "_vantrel::exchanges::alpaca";
inline constexpr const char* kUserAgent = "vantrel-sdk/0.8.8";

inline constexpr std::string_view kPaperBaseUrl = "https://paper-api.alpaca.markets";
inline constexpr std::string_view kLiveBaseUrl = "https://api.alpaca.markets";

inline constexpr std::string_view kOrdersPath = "/v2/orders";
inline constexpr std::string_view kActivitiesPath = "/v2/account/activities/FILL?direction=asc&page_size=100";
// The activities of one page (page_size above).
inline constexpr std::size_t kActivitiesPageSize = 100;
inline constexpr std::string_view kPositionsPath = "/v2/positions";

// The given API URL unchanged (empty text included), else the paper or live base.
std::string base_url_for(const std::optional<std::string>& api_url, bool paper);

// The engine's paper flag: no API URL, the paper base itself, or the paper base
// followed by "/" (byte-wise, case-sensitive).
bool is_paper_api_url(const std::optional<std::string>& api_url);

}  // namespace vt::alpaca
