#pragma once
// sqrt(a^2 + b^2) without std::hypot's cost where the squares neither overflow nor
// lose precision to underflow (there the plain formula is within an ulp of hypot),
// and std::hypot elsewhere.
#include <cmath>

namespace vt {

inline double fast_hypot(double a, double b) {
  double q = a * a + b * b;
  if (q < 1e300 && q > 1e-300) return std::sqrt(q);
  return std::hypot(a, b);
}

// ln sqrt(a^2 + b^2), by the same rule.
inline double log_hypot(double a, double b) {
  double q = a * a + b * b;
  if (q < 1e300 && q > 1e-300) return 0.5 * std::log(q);
  return std::log(std::hypot(a, b));
}

}  // namespace vt
