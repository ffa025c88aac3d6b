#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "net/iso_time.h"

using vt::parse_iso_timestamp;

// Expected values: calendar.timegm from Python's standard library for the UTC date-time,
// plus the fraction; other values are worked by hand where noted.
TEST(IsoTimestamp, AcceptedForms) {
  struct C { const char* text; double expected; };
  const C cases[] = {
      {"2024-03-15T12:30:45Z", 1710505845.0},
      {"2024-03-15T12:30:45.5Z", 1710505845.5},
      // A numeric offset is applied: 12:30:45.5 at +02:00 is 10:30:45.5 UTC (expected:
      // datetime.fromisoformat(...).timestamp()).
      {"2024-03-15T12:30:45.5+02:00", 1710498645.5},
      {"2024-03-15T12:30:45-07:30", 1710532845.0},
      {"2024-03-15T12:30:45+00:00", 1710505845.0},
      {"2023-11-15T00:13:20.250+02:00", 1700000000.25},
      // No zone at all is read as UTC too.
      {"2024-03-15T12:30:45", 1710505845.0},
      {"  2024-03-15T12:30:45Z\t\n", 1710505845.0},
      // Six fraction digits are read in full.
      {"2024-03-15T12:30:45.123456Z", 1710505845.0 + 0.123456},
      {"2023-12-31T23:59:59Z", 1704067199.0},
      {"2000-02-29T00:00:00Z", 951782400.0},
      {"2100-03-01T00:00:00Z", 4107542400.0},
      {"2401-01-01T00:00:00Z", 13601088000.0},
      {"9999-12-31T23:59:59Z", 253402300799.0},
      {"1970-01-01T00:00:00Z", 0.0},
      // Plain numbers of seconds.
      {"1710505845", 1710505845.0},
      {"1710505845.25", 1710505845.25},
      {"-3.5", -3.5},
      {"1e3", 1000.0},
      {".5", 0.5},
      // Missing clock pieces count as 0; pieces past the third are ignored.
      {"2024-03-15T12", 1710504000.0},
      {"2024-03-15-99T12:30:45:99Z", 1710505845.0},
      {"2024-03-15T", 1710460800.0},
      // Signed pieces: "+" is allowed, and hours, minutes and seconds have no lower bound
      // (hand: 1710460800 - 3600).
      {"+2024-+03-15T-1:00:00Z", 1710457200.0},
      // A blank inside a clock piece makes that piece 0 (hand: 1710505845 - 30 * 60).
      {"2024-03-15T12: 30:45Z", 1710504045.0},
      // A fraction that is not a number counts as 0.
      {"2024-03-15T12:30:45.xyzZ", 1710505845.0},
  };
  for (const auto& c : cases) {
    std::optional<double> got = parse_iso_timestamp(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(IsoTimestamp, CalendarQuirks) {
  // The 30th of February of a leap year is accepted and lands on the 1st of March.
  EXPECT_EQ(parse_iso_timestamp("2024-02-30T00:00:00Z"), parse_iso_timestamp("2024-03-01T00:00:00Z"));
  EXPECT_EQ(parse_iso_timestamp("2024-03-01T00:00:00Z"), 1709251200.0);
  // For 1970 and earlier only months and days count: 1 March is day 59 (hand: 31 + 28),
  // or day 60 when the given year is a leap year.
  EXPECT_EQ(parse_iso_timestamp("1970-03-01T00:00:00Z"), 5097600.0);
  EXPECT_EQ(parse_iso_timestamp("1969-03-01T00:00:00Z"), 5097600.0);
  EXPECT_EQ(parse_iso_timestamp("1960-03-01T00:00:00Z"), 60 * 86400.0);
  EXPECT_EQ(parse_iso_timestamp("0000-01-02T00:00:00Z"), 86400.0);
}

TEST(IsoTimestamp, RejectedForms) {
  const char* cases[] = {
      "",
      "   ",
      "2024-03-15 12:30:45Z",   // no "T"
      "2024-13-15T12:30:45Z",   // month 13
      "2024-00-15T12:30:45Z",
      "2024-03-32T12:30:45Z",
      "2024-03-00T12:30:45Z",
      "2024-03-15T24:00:00Z",
      "2024-03-15T12:60:00Z",   // minute 60
      "2024-03-15T12:30:60Z",
      "2024- 03-15T12:30:45Z",  // a blank inside a date piece
      "2024-03T12:30:45Z",      // no day
      "-2024-03-15T12:30:45Z",  // empty year piece
      "+-2024-03-15T00:00:00Z",
      "99999999999999999999-01-01T00:00:00Z",  // year beyond 64 bits
      "2024-03-15t12:30:45Z",   // lower-case t
      "inf",
      "nan",
      "1e400",                  // beyond the largest double
      "0x10",
      "1,5",
      // An offset whose digits do not read, or out of range, is no time at all.
      "2024-03-15T12:30:45+ab:00",
      "2024-03-15T12:30:45+24:00",
      "2024-03-15T12:30:45+02:60",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_iso_timestamp(c).has_value()) << c;
}

TEST(IsoTimestamp, NumberEdgeCases) {
  // Below the smallest double: zero, not nothing.
  EXPECT_EQ(parse_iso_timestamp("1e-400"), 0.0);
  // A plain number is taken untrimmed: with blanks it is no longer a number, and without
  // a "T" nothing else matches.
  EXPECT_FALSE(parse_iso_timestamp(" 12").has_value());
  EXPECT_EQ(parse_iso_timestamp("12."), 12.0);
}

TEST(IsoTimestamp, HugeYearIsCountedWithoutLooping) {
  // The largest 64-bit year. Expected: the day count of the rule (365 per year from 1970
  // plus one per leap year) worked out exactly with Python integers, times 86400.
  // Counting year by year would not finish.
  auto got = parse_iso_timestamp("9223372036854775807-01-01T00:00:00Z");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 2.9106150864516832e+26);
}

TEST(IsoTimestamp, TimeMarkText) {
  // Expected: datetime.fromtimestamp(t, timezone.utc).isoformat(), the fraction cut to
  // milliseconds.
  struct C { double t; const char* text; };
  const C cases[] = {
      {1700000000.0, "2023-11-14T22:13:20Z"},
      {1700000000.25, "2023-11-14T22:13:20.250Z"},
      {1709164800.123456, "2024-02-29T00:00:00.123Z"},
      // Stored as 951782400.99899995..., which is .999 to the microsecond.
      {951782400.999, "2000-02-29T00:00:00.999Z"},
      {4102444800.5, "2100-01-01T00:00:00.500Z"},
      {0.0005, "1970-01-01T00:00:00.000Z"},
      // Below a whole millisecond the text stays at or before the time.
      {1700000000.2509, "2023-11-14T22:13:20.250Z"},
      // .99999952...: a whole second to the microsecond, held at .999 within its second.
      {1700000000.9999996, "2023-11-14T22:13:20.999Z"},
      {253402300799.0, "9999-12-31T23:59:59Z"},
      {std::numeric_limits<double>::infinity(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::format_iso_timestamp(c.t), c.text) << c.t;
}

TEST(IsoTimestamp, MarkTextReadsBackNoLater) {
  // Whatever the fraction, the text read back is not after the time it was made from.
  for (double t : {1700000000.0001, 1700000000.1235, 1700000000.4999, 1700000000.999, 1.5, 86399.9996}) {
    auto back = parse_iso_timestamp(vt::format_iso_timestamp(t));
    ASSERT_TRUE(back.has_value()) << t;
    EXPECT_LE(*back, t) << t;
    EXPECT_GT(*back, t - 0.001) << t;
  }
}

TEST(IsoTimestamp, OneTextPerInstant) {
  // Expected: datetime.fromtimestamp(t, timezone.utc).isoformat(timespec="milliseconds")
  // for times on a whole millisecond, timespec="microseconds" otherwise, "+00:00" as "Z".
  struct C { const char* read; const char* instant; };
  const C cases[] = {
      {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20.000Z"},
      {"2023-11-14T22:13:20.1Z", "2023-11-14T22:13:20.100Z"},
      {"2023-11-14T22:13:20.100000+00:00", "2023-11-14T22:13:20.100Z"},
      {"2023-11-14T17:13:20.123-05:00", "2023-11-14T22:13:20.123Z"},
      {"2023-11-15T03:43:20.999+05:30", "2023-11-14T22:13:20.999Z"},
      {"2023-11-14T22:13:20.123456Z", "2023-11-14T22:13:20.123456Z"},
      {"2024-02-29T23:59:59.000001Z", "2024-02-29T23:59:59.000001Z"},
      // Beyond microseconds: to the nearest.
      {"2023-11-14T22:13:20.1234567Z", "2023-11-14T22:13:20.123457Z"},
      {"1700000000.5", "2023-11-14T22:13:20.500Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_iso_timestamp(c.read);
    ASSERT_TRUE(t.has_value()) << c.read;
    EXPECT_EQ(vt::format_iso_instant(*t), std::optional<std::string>(c.instant)) << c.read;
  }
  for (double t : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 9.1e9, -9.1e9})
    EXPECT_EQ(vt::format_iso_instant(t), std::nullopt) << t;
}
