// The wait an answer's Retry-After header asks for, in both of its forms.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/http.h"

using namespace vt::net;
using std::chrono::milliseconds;

namespace {

// 2015-10-21 07:28:00 UTC, and half a second past it.
constexpr int64_t kEpochSecs = 1445412480;
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(kEpochSecs)) + milliseconds(500);

std::optional<milliseconds> ask(std::optional<std::string> value) {
  HttpResponse r;
  r.status = 429;
  r.headers.push_back({"content-type", "text/plain"});
  if (value) r.headers.push_back({"retry-after", *value});
  return retry_after(r, kNow);
}

}  // namespace

TEST(RetryAfter, SecondsAndDates) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"0", 0},
      {"2", 2000},
      {" 120\t", 120000},
      {"3600", 3600000},
      // Huge numbers saturate instead of wrapping round.
      {"99999999999999999999999999", (int64_t(1) << 30) * 1000},
      // The three date forms of RFC 9110, measured from half a second past 07:28:00.
      {"Wed, 21 Oct 2015 07:28:03 GMT", 2500},
      {"Wednesday, 21-Oct-15 07:29:00 GMT", 59500},
      {"Wed Oct 21 07:28:10 2015", 9500},
      // A date already past asks for nothing.
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      // No header, or a value of neither form.
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"1.5", std::nullopt},
      {"-5", std::nullopt},
      {"120s", std::nullopt},
      {"Wed, 99 Foo 2015 07:28:03 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<milliseconds> got = ask(c.value);
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << c.value.value_or("<none>");
    if (c.ms) EXPECT_EQ(got->count(), *c.ms) << *c.value;
  }
}

TEST(RetryAfter, FirstHeaderOfTheNameCounts) {
  HttpResponse r;
  r.headers = {{"retry-after", "5"}, {"retry-after", "50"}};
  EXPECT_EQ(retry_after(r, kNow), milliseconds(5000));
}
