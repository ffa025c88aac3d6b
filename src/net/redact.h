#pragma once
// Text forms of URLs that may go to the log: the secrets a URL can carry are hidden.
#include <string>

namespace vt::net {

// The URL with its user-info (user name and password alike: a token may stand in
// either) and the values of its query replaced by "redacted" (keys may travel in any
// of them); unchanged when it has none of them. A URL that libcurl cannot read has
// whatever precedes the last '@' of its authority replaced.
std::string redacted_url(const std::string& url);

}  // namespace vt::net
