// Header values and names that could break the request apart are refused.
#include <gtest/gtest.h>

#include <stdexcept>

#include "net/fake_http.h"
#include "net/http.h"
#include "net/runtime.h"

using namespace vt::net;
using vt::test_support::FakeHttp;
using vt::test_support::Reply;

TEST(HttpHeaders, ControlCharactersAreRefused) {
  FakeHttp fake;
  fake.route("GET /h", {Reply{200, "ok"}});
  auto rt = Runtime::create(1);
  HttpClient client(rt);
  struct {
    Header header;
    bool sent;
  } cases[] = {
      {{"authorization", "Bearer abc"}, true},
      {{"x-tab", "a\tb"}, true},
      {{"authorization", "Bearer abc\r\nX-Injected: 1"}, false},
      {{"authorization", "Bearer abc\nX-Injected: 1"}, false},
      {{"x-nul", std::string("a\0b", 3)}, false},
      {{"x-del", "a\x7f"}, false},
      {{"X Bad", "v"}, false},
      {{"x:bad", "v"}, false},
      {{"", "v"}, false},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = fake.url("/h");
    req.headers = {c.header};
    size_t before = fake.count("GET /h");
    HttpResult r = client.send(req);
    EXPECT_EQ(r.ok(), c.sent) << c.header.name;
    EXPECT_EQ(fake.count("GET /h"), before + (c.sent ? 1 : 0)) << c.header.name;
    if (!c.sent) {
      EXPECT_EQ(r.error.kind, HttpError::Kind::Other);
      EXPECT_EQ(r.error.message.find("abc"), std::string::npos);  // the value is not echoed
    }
  }
  for (auto& r : fake.requests()) EXPECT_EQ(r.headers.count("x-injected"), 0u);
}

TEST(HttpHeaders, NamesAreTokens) {
  // RFC 9110: tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" /
  // "`" / "|" / "~" / DIGIT / ALPHA.
  const std::string tchar = "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int c = 0; c < 256; ++c) {
    const std::string name = "X" + std::string(1, char(c)) + "y";
    EXPECT_EQ(header_name_ok(name), tchar.find(char(c)) != std::string::npos) << c;
  }
  EXPECT_TRUE(header_name_ok("POLY-API-KEY"));
  EXPECT_TRUE(header_name_ok("POLY_API_KEY"));
  EXPECT_FALSE(header_name_ok(""));
}

TEST(HttpHeaders, AUserAgentWithALineBreakIsRefused) {
  auto rt = Runtime::create(1);
  HttpOptions o;
  o.user_agent = "agent\r\nX-Injected: 1";
  EXPECT_THROW(HttpClient(rt, o), std::invalid_argument);
  o.user_agent = "agent/1.0 (me@example.com)";
  EXPECT_NO_THROW(HttpClient(rt, o));
}
