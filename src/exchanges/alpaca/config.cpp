/*
 * Chooses the base URL and decides by plain text comparison whether a URL counts as paper.
 */
#include "exchanges/alpaca/config.h"

namespace vt::alpaca {

std::string base_url_for(const std::optional<std::string>& api_url, bool paper) {
  if (api_url) return *api_url;
  return std::string(paper ? kPaperBaseUrl : kLiveBaseUrl);
}

bool is_paper_api_url(const std::optional<std::string>& api_url) {
  if (!api_url) return true;
  const std::string& u = *api_url;
  // The slash test stops a longer host name that merely begins with the paper base from counting
  // as paper.
  return u == kPaperBaseUrl || (u.starts_with(kPaperBaseUrl) && u.size() > kPaperBaseUrl.size() &&
                                u[kPaperBaseUrl.size()] == '/');
}

}  // namespace vt::alpaca
