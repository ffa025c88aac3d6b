#pragma once
// The guard on user-supplied feed URLs: only absolute http and https URLs whose
// host is not the local machine, a link-local address or a private network. It
// looks at the URL alone: no name lookup, no connection.
#include <optional>
#include <string_view>

#include "trading/engine_error.h"

namespace vt::net {

// Nothing when `url` may be polled; otherwise the validation error that refuses it,
// with one of the messages "Invalid URL: ...", "Unsupported URL scheme: ...",
// "URL has no host", "URL points to localhost", "URL points to localhost
// (IPv6-mapped)", "URL points to link-local address", "URL points to private network".
//
// Hosts are read as libcurl reads them when it connects (IPv4 in any numeric
// notation, percent-escapes decoded) and refused numerically: 127.0.0.0/8,
// 0.0.0.0/8, ::1 and :: as localhost; 169.254.0.0/16 and fe80::/10 as link-local;
// 10/8, 172.16/12, 192.168/16 and fc00::/7 as private; the IPv4-mapped forms
// (::ffff:0:0/96) of those IPv4 ranges likewise. A host name passes unless it is
// "localhost" or reads like one of the private or link-local IPv4 prefixes.
std::optional<EngineError> validate_feed_url(std::string_view url);

}  // namespace vt::net
