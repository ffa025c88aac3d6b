#include "exchanges/alpaca/config.h"

namespace vt::alpaca {

std::string base_url_for(const std::optional<std::string>& api_url, bool paper) {
  if (api_url) return *api_url;
  return std::string(paper ? kPaperBaseUrl : kLiveBaseUrl);
}

bool is_paper_api_url(const std::optional<std::string>& api_url) {
  if (!api_url) return true;
  const std::string& u = *api_url;
  return u == kPaperBaseUrl || (u.starts_with(kPaperBaseUrl) && u.size() > kPaperBaseUrl.size() &&
                                u[kPaperBaseUrl.size()] == '/');
}

live::HttpOptions http_options() {
  live::HttpOptions o;
  o.timeout = std::chrono::milliseconds(30000);
  o.connect_timeout = std::chrono::milliseconds(10000);
  o.follow_redirects = false;
  o.user_agent = kUserAgent;
  return o;
}

}  // namespace vt::alpaca
