#pragma once
// Interactive Brokers Client Portal Web API: the connector's fixed names, its two API
// bases, and the engine's paper rule.
#include <optional>
#include <string>
#include <string_view>

namespace vt::ibkr {

inline constexpr const char* kName = "ibkr";
inline constexpr const char* kLogTarget = "_vantrel::exchanges::ibkr";
inline constexpr const char* kUserAgent = "vantrel-sdk/0.8.8";

// The Web API of the live brokerage.
inline constexpr std::string_view kLiveBaseUrl = "https://api.ibkr.com/v1/api";
// Paper trading goes through the Client Portal Gateway logged into the paper account,
// at the gateway's default local address. A connector marked paper and given no base
// URL talks to it, never to the live API.
inline constexpr std::string_view kPaperBaseUrl = "https://localhost:5000/v1/api";
// The scheme and host of the paper base, with the "/" that must follow them.
inline constexpr std::string_view kPaperHostPrefix = "https://localhost:5000/";

// The base URL the connector uses: the given one unchanged, else the paper or the
// live default by `paper`.
std::string base_url_for(const std::optional<std::string>& api_url, bool paper);

// The engine's paper flag: no API URL, or one on the paper host (byte-wise, case-sensitive).
bool is_paper_api_url(const std::optional<std::string>& api_url);

}  // namespace vt::ibkr
