#pragma once
// The guard on user-supplied feed URLs: only absolute http and https URLs whose
// host is not the local machine, a link-local address or a private network.
// validate_feed_url looks at the URL alone (no name lookup, no connection); a name
// may still lead to a refused address, so an HTTP client built with
// HttpOptions::guard_addresses checks every address it connects to with
// check_feed_address, by the same ranges.
#include <optional>
#include <string_view>

#include "trading/engine_error.h"

struct sockaddr;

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
//
// A host holding non-ASCII characters is first brought to the ASCII form that a
// connection would use (IDNA, UTS #46 mapping: fullwidth digits and letters,
// ideographic full stops and circled digits become their ASCII counterparts), and
// the tests above run on that form; a host that has no such form is refused with
// "Invalid URL: invalid international domain name".
std::optional<EngineError> validate_feed_url(std::string_view url);

// The refusal of an address that a connection would go to (an AF_INET or AF_INET6
// socket address), with the same ranges and messages as validate_feed_url; nothing
// for an address outside them or of another family.
std::optional<EngineError> check_feed_address(const sockaddr& address);

}  // namespace vt::net
