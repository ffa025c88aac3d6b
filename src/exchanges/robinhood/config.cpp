#include "exchanges/robinhood/config.h"

namespace vt::robinhood {

std::string base_url_for(const std::optional<std::string>& api_url) {
  return api_url ? *api_url : std::string(kDefaultBaseUrl);
}

live::HttpOptions http_options() {
  live::HttpOptions o;
  o.timeout = std::chrono::milliseconds(30000);
  o.connect_timeout = std::chrono::milliseconds(10000);
  o.follow_redirects = false;
  return o;
}

}  // namespace vt::robinhood
