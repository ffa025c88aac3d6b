#include "exchanges/ibkr/config.h"

namespace vt::ibkr {

std::string base_url_for(const std::optional<std::string>& api_url, bool paper) {
  if (api_url) return *api_url;
  return std::string(paper ? kPaperBaseUrl : kLiveBaseUrl);
}

bool is_paper_api_url(const std::optional<std::string>& api_url) {
  if (!api_url) return true;
  return *api_url == kPaperBaseUrl || api_url->starts_with(kPaperHostPrefix);
}

live::HttpOptions http_options() {
  live::HttpOptions o;
  o.timeout = std::chrono::milliseconds(30000);
  o.connect_timeout = std::chrono::milliseconds(10000);
  o.follow_redirects = true;
  o.max_redirects = 5;
  o.user_agent = kUserAgent;
  return o;
}

}  // namespace vt::ibkr
