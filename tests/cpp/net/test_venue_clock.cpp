#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "net/fake_http.h"
#include "net/http.h"
#include "net/venue_clock.h"
#include "util/clock_source.h"

using namespace vt;
using net::ClockBounds;
using net::VenueClock;

namespace {

// An IMF-fixdate (RFC 9110) of whole seconds since the epoch, written by hand so that the
// test does not lean on the locale or on the reader under test.
std::string imf_date(double secs) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = time_t(std::floor(secs));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// One request to a venue whose clock runs `offset` seconds off the engine's: sent at engine
// time `sent`, answered `rtt` later, the answer made halfway and dated by the venue's clock.
struct Exchange {
  double sent, rtt, offset;
};

void ask(VenueClock& clock, const Exchange& x) {
  const std::string date = imf_date(x.sent + x.rtt / 2 + x.offset);
  ASSERT_TRUE(clock.observe(x.sent, x.sent + x.rtt, &date));
}

constexpr double kT0 = 1'750'000'000.0;  // an engine time of 2025

// `n` answers of 40 ms, each 0.23 s after the last: their phases within the venue's second
// cover it, as a connector's polls do.
std::vector<Exchange> polls(double from, int n, double offset) {
  std::vector<Exchange> out;
  for (int i = 0; i < n; ++i) out.push_back({from + 0.23 * i, 0.04, offset});
  return out;
}

}  // namespace

TEST(HttpDate, ReadsTheFormsOfHttpAndNothingElse) {
  // 1994-11-06T08:49:37Z = 784111777 is before 2000: no venue's answer; the same day in 2024.
  struct Case {
    const char* text;
    std::optional<double> secs;
  };
  for (const Case& c : {Case{"Wed, 06 Nov 2024 08:49:37 GMT", 1730882977.0},
                        Case{"Wednesday, 06-Nov-24 08:49:37 GMT", 1730882977.0},  // RFC 850
                        Case{"Wed Nov  6 08:49:37 2024", 1730882977.0},           // asctime
                        Case{"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
                        Case{"Thu, 01 Jan 1970 00:00:00 GMT", std::nullopt}, Case{"", std::nullopt},
                        Case{"tomorrow, probably", std::nullopt}, Case{"<html>busy</html>", std::nullopt}}) {
    const std::optional<double> got = net::http_date(c.text);
    EXPECT_EQ(got, c.secs) << c.text;
  }
  EXPECT_EQ(net::http_date(std::string(100, '1')), std::nullopt);
}

// A venue's clock ahead, behind or with the engine's: the answers bound it tightly, and
// always around the truth.
TEST(VenueClock, AnswersBoundTheVenuesOffsetTightly) {
  for (const double offset : {3.25, -1.6, 0.0, 0.999, -0.001}) {
    VenueClock clock;
    EXPECT_EQ(clock.bounds(), std::nullopt) << "nothing measured yet";
    for (const Exchange& x : polls(kT0, 1, offset)) ask(clock, x);
    std::optional<ClockBounds> one = clock.bounds();
    ASSERT_TRUE(one);
    EXPECT_LT(one->lo, offset);
    EXPECT_GT(one->hi, offset);
    EXPECT_NEAR(one->hi - one->lo, 1.04, 1e-6) << "one answer: its second and its round trip";
    for (const Exchange& x : polls(kT0 + 1.0, 12, offset)) ask(clock, x);
    const std::optional<ClockBounds> many = clock.bounds();
    ASSERT_TRUE(many);
    EXPECT_LT(many->lo, offset) << offset;
    EXPECT_GT(many->hi, offset) << offset;
    // Answers made at every phase of the venue's second pin the offset to a round trip and
    // a step between answers.
    EXPECT_LT(many->hi - many->lo, 0.3) << offset;
    EXPECT_EQ(clock.answers(), 13u);
  }
}

// What does not measure the clock leaves the bounds as they were.
TEST(VenueClock, AnAnswerWithoutAReadableDateMeasuresNothing) {
  VenueClock clock;
  const std::string garbage = "not a date", early = "Sat, 01 Jan 1999 00:00:00 GMT";
  EXPECT_FALSE(clock.observe(kT0, kT0 + 0.05, nullptr));
  EXPECT_FALSE(clock.observe(kT0, kT0 + 0.05, &garbage));
  EXPECT_FALSE(clock.observe(kT0, kT0 + 0.05, &early));
  const std::string fine = imf_date(kT0);
  EXPECT_FALSE(clock.observe(NAN, kT0 + 0.05, &fine));
  EXPECT_FALSE(clock.observe(kT0 + 0.05, kT0, &fine)) << "an answer before its request";
  EXPECT_EQ(clock.bounds(), std::nullopt);

  // An answer a cache served carries the Date its origin gave it long before: no measure.
  net::HttpResponse cached;
  cached.headers = {{"date", imf_date(kT0 - 600.0)}, {"age", "600"}};
  cached.sent_at = kT0;
  cached.received_at = kT0 + 0.05;
  EXPECT_FALSE(clock.observe(cached));
  cached.headers.pop_back();
  EXPECT_TRUE(clock.observe(cached));
  ASSERT_TRUE(clock.bounds());
  EXPECT_DOUBLE_EQ(clock.bounds()->lo, (kT0 - 600.0) - (kT0 + 0.05));
}

// A slow answer bounds the offset loosely: it never widens what the fast ones tell.
TEST(VenueClock, ASlowAnswerLeavesTheTightBoundsAlone) {
  VenueClock clock;
  for (const Exchange& x : polls(kT0, 12, 0.4)) ask(clock, x);
  const ClockBounds tight = *clock.bounds();
  ask(clock, Exchange{kT0 + 5.0, 9.0, 0.4});
  EXPECT_EQ(clock.bounds()->lo, tight.lo);
  EXPECT_EQ(clock.bounds()->hi, tight.hi);
}

// A clock set while the engine runs (the venue's, or the engine's own): the answers from
// before can no longer hold with the new ones, and the measure follows the new clock.
TEST(VenueClock, AStepInEitherClockIsFollowed) {
  struct Case {
    const char* name;
    double engine_after;  // where the engine's clock goes on from
    double offset_after;  // the offset from then on
  };
  for (const Case& c : {Case{"venue stepped ahead", kT0 + 10.0, 5.0}, Case{"venue stepped back", kT0 + 10.0, -4.0},
                        Case{"engine set back", kT0 - 30.0, 30.4}, Case{"engine set ahead", kT0 + 40.0, -29.6}}) {
    VenueClock clock;
    for (const Exchange& x : polls(kT0, 12, 0.4)) ask(clock, x);
    ask(clock, Exchange{c.engine_after, 0.04, c.offset_after});
    ASSERT_TRUE(clock.bounds()) << c.name;
    EXPECT_LT(clock.bounds()->lo, c.offset_after) << c.name;
    EXPECT_GT(clock.bounds()->hi, c.offset_after) << c.name;
    for (const Exchange& x : polls(c.engine_after + 1.0, 12, c.offset_after)) ask(clock, x);
    EXPECT_LT(clock.bounds()->lo, c.offset_after) << c.name;
    EXPECT_GT(clock.bounds()->hi, c.offset_after) << c.name;
    EXPECT_LT(clock.bounds()->hi - clock.bounds()->lo, 0.3) << c.name;
  }
}

// Only the answers of the last minutes count: a clock that drifts is followed.
TEST(VenueClock, OnlyTheRecentAnswersCount) {
  VenueClock clock(60.0, 8);
  for (const Exchange& x : polls(kT0, 8, 0.0)) ask(clock, x);
  EXPECT_EQ(clock.answers(), 8u);
  ask(clock, Exchange{kT0 + 3.0, 0.04, 0.0});
  EXPECT_EQ(clock.answers(), 8u) << "the oldest goes past the count kept";
  // Drifted 0.45 s over ten minutes, measured again with one answer: it alone bounds now.
  ask(clock, Exchange{kT0 + 600.0, 0.04, 0.45});
  EXPECT_EQ(clock.answers(), 1u);
  EXPECT_LT(clock.bounds()->lo, 0.45);
  EXPECT_GT(clock.bounds()->hi, 0.45);
  // Answers to requests sent side by side, measured a little out of the order they arrived
  // in, both count.
  ask(clock, Exchange{kT0 + 600.50, 0.04, 0.45});
  ask(clock, Exchange{kT0 + 600.45, 0.04, 0.45});
  EXPECT_EQ(clock.answers(), 3u);
}

// The HTTP client measures its clock host's answers, by the engine's clock, and those of
// no other host.
TEST(VenueClock, TheClientMeasuresItsHostsAnswersByTheEnginesClock) {
  // The engine's clock 100 s behind the one the fake dates its answers by.
  clock::set_source([] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9 - 100.0;
  });
  struct Reset {
    ~Reset() { clock::set_source(nullptr); }
  } reset;
  test_support::FakeHttp fake;
  const std::string date = imf_date(double(std::time(nullptr)));
  fake.route("GET /a", {test_support::Reply{200, "{}", {{"Date", date}}}});
  fake.route("GET /none", {test_support::Reply{200, "{}"}});
  auto runtime = net::Runtime::create(1);
  net::HttpOptions measured;
  measured.clock_host = "127.0.0.1";
  net::HttpClient client(runtime, measured);
  net::HttpClient other(runtime);  // measures no host

  EXPECT_EQ(client.venue_clock().bounds(), std::nullopt);
  net::HttpResult none = client.send(test_support::get(fake.url("/none")));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(client.venue_clock().bounds(), std::nullopt) << "an answer without a Date";
  net::HttpResult r = client.send(test_support::get(fake.url("/a")));
  ASSERT_TRUE(r.ok());
  const net::HttpResponse& res = *r.response;
  ASSERT_LE(res.sent_at, res.received_at);
  EXPECT_NEAR(res.sent_at, double(std::time(nullptr)) - 100.0, 5.0) << "stamped by the engine's clock";
  const double d = *net::http_date(date);
  ASSERT_TRUE(client.venue_clock().bounds());
  EXPECT_DOUBLE_EQ(client.venue_clock().bounds()->lo, d - res.received_at);
  EXPECT_DOUBLE_EQ(client.venue_clock().bounds()->hi, d + 1.0 - res.sent_at);

  ASSERT_TRUE(other.send(test_support::get(fake.url("/a"))).ok());
  EXPECT_EQ(other.venue_clock().bounds(), std::nullopt);
}
