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
// The account's open orders, in one listing of at most kOpenOrdersLimit (the venue's
// largest page): a listing shorter than that holds them all.
inline constexpr std::string_view kOpenOrdersPath = "/v2/orders?status=open&limit=500";
inline constexpr std::size_t kOpenOrdersLimit = 500;
// The orders a fill poll looks up (GET /v2/orders/{id}, side by side) at most.
inline constexpr std::size_t kEndLookupsPerPoll = 10;

// The given API URL unchanged (empty text included), else the paper or live base.
std::string base_url_for(const std::optional<std::string>& api_url, bool paper);

// The engine's paper flag: no API URL, the paper base itself, or the paper base
// followed by "/" (byte-wise, case-sensitive).
bool is_paper_api_url(const std::optional<std::string>& api_url);

}  // namespace vt::alpaca
