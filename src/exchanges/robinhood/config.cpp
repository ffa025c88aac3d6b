/*
 * Chooses the API base; an empty URL still counts as given.
 */
#include "exchanges/robinhood/config.h"

namespace vt::robinhood {

std::string base_url_for(const std::optional<std::string>& api_url) {
  return api_url ? *api_url : std::string(kDefaultBaseUrl);
}

}  // namespace vt::robinhood
