#pragma once
// Exact decimal numbers for the amounts an order carries to a venue: read from the
// shortest text of a double (what the user wrote) or from a venue's decimal text,
// moved to a multiple of a step, compared and written without any binary rounding
// ("0.30000000000000004" never comes out of 0.1 + 0.2 written as 0.3).
#include <optional>
#include <string>
#include <string_view>

namespace vt::num {

// digits x 10^exponent, not negative.
struct Decimal {
  unsigned __int128 digits = 0;
  int exponent = 0;
};

// 10^k, for k from 0 to 38 (every power of ten below 2^128).
unsigned __int128 pow10(int k);

// The decimal that the shortest round-trip text of a positive finite double writes
// (0.1 -> 1 x 10^-1, 123456.123456789 -> 123456123456789 x 10^-9).
Decimal shortest_decimal(double v);

// Plain decimal text exactly: digits with at most one decimal point and at least one
// digit ("0.010000000000000000", "20", ".5"); no sign, exponent or blank. Trailing
// zeros of the fraction are dropped. Nothing when the text does not read or carries
// more than 38 significant digits.
std::optional<Decimal> parse_decimal(std::string_view text);

// -1, 0 or 1 as a is below, equal to or above b.
int compare(const Decimal& a, const Decimal& b);

// The largest multiple of `step` not above `value`, and the smallest not below it;
// `step` above 0. Nothing when the multiple lies beyond 38 digits at the step's
// precision (a value some 10^38 steps large).
std::optional<Decimal> floor_to(const Decimal& value, const Decimal& step);
std::optional<Decimal> ceil_to(const Decimal& value, const Decimal& step);

// floor_to and ceil_to for an amount that may carry float noise: a value within 10^-12
// of its own size of a multiple of `step` (above it for floor_to_tolerant, below it for
// ceil_to_tolerant) is taken as that multiple, as the engine takes sizes that close as
// equal. 0.7 - 0.4 (0.29999999999999993) in steps of 0.00000001 floors to 0.3, not
// 0.29999999; 0.1 + 0.2 (0.30000000000000004) in steps of 0.01 ceils to 0.3, not 0.31.
std::optional<Decimal> floor_to_tolerant(const Decimal& value, const Decimal& step);
std::optional<Decimal> ceil_to_tolerant(const Decimal& value, const Decimal& step);

// The number of decimals of the shortest text of `d` (0.010 -> 2, 20 -> 0).
int decimals_of(const Decimal& d);

// `d` written positional with exactly `decimals` decimals (digits beyond them cut
// off): (5, 0) at 2 -> "5.00", 1 x 10^-8 at 8 -> "0.00000001".
std::string fixed_text(const Decimal& d, int decimals);
// `d` written with the decimals it has and no more ("0.5", "20", "0.00000001").
std::string decimal_text(const Decimal& d);
// The double nearest to `d` (correctly rounded; infinity past the largest double).
double to_double(const Decimal& d);

}  // namespace vt::num
