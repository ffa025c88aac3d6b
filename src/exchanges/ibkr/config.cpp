/*
 * Picks the base URL for requests and decides whether a configured URL means paper trading.
 */
#include "exchanges/ibkr/config.h"

namespace vt::ibkr {

std::string base_url_for(const std::optional<std::string>& api_url, bool paper) {
  if (api_url) return *api_url;
  return std::string(paper ? kPaperBaseUrl : kLiveBaseUrl);
}

bool is_paper_api_url(const std::optional<std::string>& api_url) {
  if (!api_url) return true;
  // The prefix ends in a slash, so port 50001 does not match.
  return *api_url == kPaperBaseUrl || api_url->starts_with(kPaperHostPrefix);
}

}  // namespace vt::ibkr
