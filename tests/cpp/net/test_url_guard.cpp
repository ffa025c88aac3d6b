// The feed URL guard, on URLs it must accept as well as refuse (the refusals are
// also checked end to end from Python). Pure: nothing is resolved or contacted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "net/url_guard.h"

using vt::net::check_feed_address;
using vt::net::validate_feed_url;

namespace {
// Checks the guard's verdicts in two forms: on the text of a URL, and on a socket address. Both
// checks return an optional error, where no value means allowed. A table of URLs drives one
// parameterized test, a short list covers text the URL parser turns down, and a loop builds socket
// addresses for the address check. The table and the loop share the same refusal strings, so the
// two checks must agree on wording as well as on ranges.
struct GuardCase {
  const char* url;
  const char* refusal;  // "" when the URL passes
};
}  // namespace

class UrlGuard : public ::testing::TestWithParam<GuardCase> {};

// Runs once per table row, so a wrong verdict on one URL does not stop the others from being
// checked.
TEST_P(UrlGuard, Decides) {
  auto r = validate_feed_url(GetParam().url);
  if (*GetParam().refusal == '\0') {
    // The streamed message is evaluated only when the expectation fails, that is, when r holds an
    // error, so the dereference never meets an empty optional.
    EXPECT_FALSE(r.has_value()) << GetParam().url << " refused: " << r->fmt();
  } else {
    // Must be an ASSERT: it leaves the test before the lines below dereference an empty optional.
    ASSERT_TRUE(r.has_value()) << GetParam().url << " passed";
    // fmt() puts the kind of error in front of the reason, so the table holds the reason alone.
    // The whole text is compared, not just a part of it.
    EXPECT_EQ(r->fmt(), std::string("validation error: ") + GetParam().refusal) << GetParam().url;
    EXPECT_EQ(r->engine_kind(), vt::EngineError::Kind::Validation);
  }
}

constexpr const char* kLocal = "URL points to localhost";
constexpr const char* kMapped = "URL points to localhost (IPv6-mapped)";
constexpr const char* kLinkLocal = "URL points to link-local address";
constexpr const char* kPrivate = "URL points to private network";

INSTANTIATE_TEST_SUITE_P(
    Hosts, UrlGuard,
    ::testing::Values(
        // Public hosts and addresses, any case of the scheme, user-info and ports.
        GuardCase{"https://api.example.com/v1/price", ""}, GuardCase{"HTTPS://Example.COM/", ""},
        GuardCase{"http://user:pw@93.184.216.34:8080/x?y=1", ""}, GuardCase{"http://[2001:db8::1]/", ""},
        // Just outside the refused ranges.
        GuardCase{"http://172.15.0.1/", ""}, GuardCase{"http://172.32.0.1/", ""}, GuardCase{"http://100.64.0.1/", ""},
        GuardCase{"http://11.0.0.1/", ""}, GuardCase{"http://169.253.255.255/", ""}, GuardCase{"http://128.0.0.1/", ""},
        GuardCase{"http://1.0.0.0/", ""}, GuardCase{"http://[fec0::1]/", ""}, GuardCase{"http://[fe7f::1]/", ""},
        GuardCase{"http://[fe00::1]/", ""}, GuardCase{"http://[::2]/", ""}, GuardCase{"http://[::ffff:8.8.8.8]/", ""},
        // Host names pass unless they read like a refused address (no lookup is made).
        GuardCase{"http://localhost./", ""}, GuardCase{"http://10.5.foo/", ""}, GuardCase{"http://10.5.foo.bar.baz/", ""},
        GuardCase{"http://10.300.foo.bar/", ""}, GuardCase{"http://127.0.0.1.example.com/", ""},
        GuardCase{"http://10.5.foo.bar/", kPrivate}, GuardCase{"http://192.168.x.y/", kPrivate},
        GuardCase{"http://169.254.foo/", kLinkLocal}, GuardCase{"http://LocalHost/", kLocal},
        GuardCase{"http://%6cocalhost/", kLocal},
        // Loopback and unspecified, in every notation the resolver reads as IPv4.
        GuardCase{"http://LOCALHOST:8080/", kLocal}, GuardCase{"http://127.0.0.1/", kLocal},
        GuardCase{"http://127.0.0.2/", kLocal}, GuardCase{"http://127.255.255.255:1/", kLocal},
        GuardCase{"http://0x7f.1/", kLocal}, GuardCase{"http://2130706433/", kLocal},
        GuardCase{"http://017700000001/", kLocal}, GuardCase{"http://127.1/", kLocal},
        GuardCase{"http://%31%32%37.0.0.1/", kLocal}, GuardCase{"http://0.0.0.0/", kLocal},
        GuardCase{"http://0/", kLocal}, GuardCase{"http://0.1.2.3/", kLocal}, GuardCase{"http://[::1]:9000/", kLocal},
        GuardCase{"http://[0:0:0:0:0:0:0:1]/", kLocal}, GuardCase{"http://[::]/", kLocal},
        GuardCase{"http://127.0.0.1./", kLocal}, GuardCase{"http://0x7f.1./", kLocal},
        GuardCase{"http://10.0.0.1./", kPrivate}, GuardCase{"http://\uFF11\uFF12\uFF17.0.0.1./", kLocal},
        // IPv4-mapped IPv6, dotted or hexadecimal.
        GuardCase{"http://[::ffff:127.0.0.1]/", kMapped}, GuardCase{"http://[::ffff:7f00:2]/", kMapped},
        GuardCase{"http://[::ffff:0.0.0.0]/", kMapped}, GuardCase{"http://[::ffff:10.0.0.1]/", kPrivate},
        GuardCase{"http://[::ffff:c0a8:101]/", kPrivate}, GuardCase{"http://[::ffff:169.254.169.254]/", kLinkLocal},
        // Link-local.
        GuardCase{"http://169.254.169.254/latest/meta-data", kLinkLocal}, GuardCase{"http://[fe80::1]/", kLinkLocal},
        GuardCase{"http://[FE80::1%25eth0]/", kLinkLocal}, GuardCase{"http://[febf::1]/", kLinkLocal},
        // Private IPv4 and unique-local IPv6.
        GuardCase{"http://10.1.2.3/", kPrivate}, GuardCase{"http://10.0.0.1/", kPrivate},
        GuardCase{"http://172.16.0.1/", kPrivate}, GuardCase{"http://172.31.255.255/", kPrivate},
        GuardCase{"http://192.168.1.1/", kPrivate}, GuardCase{"http://0xc0.0xa8.1.1/", kPrivate},
        GuardCase{"http://[fc00::1]/", kPrivate}, GuardCase{"http://[fdff:ffff::1]/", kPrivate},
        // Hosts in other scripts are judged by the ASCII form a connection would use:
        // fullwidth digits and letters, ideographic and fullwidth full stops, circled
        // digits, percent-escaped or not.
        GuardCase{"http://\uFF11\uFF12\uFF17.0.0.1:8080/", kLocal}, GuardCase{"http://127\u30020\u30020\u30021/", kLocal},
        GuardCase{"http://\u2460\u2461\u2466.0.0.1/", kLocal},
        GuardCase{"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/", kLocal},
        GuardCase{"http://\uFF11\uFF16\uFF19.\uFF12\uFF15\uFF14.\uFF11\uFF16\uFF19.\uFF12\uFF15\uFF14/latest/meta-data/",
                  kLinkLocal},
        GuardCase{"http://\uFF11\uFF10.0.0.1/", kPrivate},
        GuardCase{"http://\uFF11\uFF19\uFF12\uFF0E\uFF11\uFF16\uFF18\uFF0E\uFF10\uFF0E\uFF11/", kPrivate},
        GuardCase{"http://%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1/", kLocal},
        GuardCase{"http://b\u00FCcher.example/", ""}, GuardCase{"http://\uFF41\uFF50\uFF49.example.com/", ""},
        GuardCase{"http://x%E9y.com/", "Invalid URL: invalid international domain name"},
        // Schemes.
        GuardCase{"ftp://a/", "Unsupported URL scheme: ftp"}, GuardCase{"ws://a/", "Unsupported URL scheme: ws"},
        GuardCase{"wss://a/", "Unsupported URL scheme: wss"}, GuardCase{"file:///etc/passwd", "Unsupported URL scheme: file"},
        GuardCase{"Gopher://a/", "Unsupported URL scheme: gopher"}));

TEST(UrlGuardInvalid, ParserRefusalsArePrefixed) {
  for (const char* url : {"", "example.com/path", "http://", "http://a b/", "javascript:alert(1)", "http://[::1/"}) {
    auto r = validate_feed_url(url);
    ASSERT_TRUE(r.has_value()) << url;
    // rfind with position 0 can match only at the start, so this is a prefix test. The parser's
    // own reason after the prefix is left open.
    EXPECT_EQ(r->fmt().rfind("validation error: Invalid URL: ", 0), 0u) << url << " -> " << r->fmt();
  }
  // A NUL would hide the rest of the URL from libcurl: refused whole.
  auto r = validate_feed_url(std::string_view("https://example.com\0@127.0.0.1/", 31));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fmt().rfind("validation error: Invalid URL: ", 0), 0u);
}

// The address check of guarded connections refuses the same ranges, by address.
TEST(UrlGuardAddress, SameRangesAsTheText) {
  struct Case {
    const char* address;
    const char* refusal;  // "" when allowed
  };
  const Case cases[] = {
      {"127.0.0.1", kLocal},        {"127.255.0.9", kLocal},       {"0.0.0.0", kLocal},
      {"::1", kLocal},              {"::", kLocal},                {"::ffff:127.0.0.1", kMapped},
      {"169.254.169.254", kLinkLocal}, {"fe80::1", kLinkLocal},    {"::ffff:169.254.0.1", kLinkLocal},
      {"10.0.0.1", kPrivate},       {"172.16.5.4", kPrivate},      {"192.168.0.1", kPrivate},
      {"fd00::1", kPrivate},        {"::ffff:10.1.1.1", kPrivate}, {"198.51.100.1", ""},
      {"93.184.216.34", ""},        {"172.32.0.1", ""},            {"2001:db8::1", ""},
      {"::ffff:8.8.8.8", ""},
  };
  for (const Case& c : cases) {
    // Large enough and suitably aligned for either address family, and zeroed so that the port and
    // other fields left unset are 0.
    sockaddr_storage storage{};
    if (std::strchr(c.address, ':')) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
      a6->sin6_family = AF_INET6;
      // inet_pton returns 1 only when the text parsed, so a mistyped row fails here instead of
      // testing a zero address.
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &a6->sin6_addr), 1) << c.address;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
      a4->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &a4->sin_addr), 1) << c.address;
    }
    auto r = check_feed_address(*reinterpret_cast<const sockaddr*>(&storage));
    if (*c.refusal == '\0') {
      EXPECT_FALSE(r.has_value()) << c.address << " refused: " << r->fmt();
    } else {
      ASSERT_TRUE(r.has_value()) << c.address << " allowed";
      // payload() is the reason without the "validation error: " prefix that fmt() adds, so it is
      // compared with the constant directly.
      EXPECT_EQ(r->payload(), c.refusal) << c.address;
    }
  }
  // An address that is neither IPv4 nor IPv6 lies in none of the ranges and is allowed. Only the
  // family is set.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(check_feed_address(other).has_value());
}
