#pragma once
// Statistics of every window of w consecutive values of a series, in time linear in
// the series and independent of w.
//
// The series is cut into blocks of w values. A window that starts inside block b is a
// suffix of b followed by a prefix of block b + 1 (a window starting on a block
// boundary is the block itself), so the statistics of every suffix of b and every
// prefix of b + 1, each built one value at a time, give every window by one merge.
// Nothing is ever taken out of a running total: each window's figures come only from
// the values inside it, so a large or non-finite value stops mattering as soon as it
// leaves the window, and a window of equal values has a spread of exactly 0.
//
// Moments are kept as means and centred sums (one-pass updates, then the pairwise
// merge), over values shifted by an anchor taken from the two blocks: prices near 1e6
// moving by 1e-4 are then handled as numbers of the size of their moves, where sums of
// raw values or of their squares would lose the moves to rounding. The figures agree
// with a two-pass computation over each window to rounding, on such prices too.
//
// Windows holding a value that is not finite or above kTame in magnitude get figures
// of no meaning (NaN, infinity or garbage); callers test their windows for such values
// and answer them as a direct computation would.
#include <cmath>
#include <cstddef>
#include <vector>

namespace vt::window {

// Values at most this large (in magnitude) are summed as squares and products without
// overflow over any window that fits in memory.
inline constexpr double kTame = 1e100;

inline bool tame(double v) { return std::fabs(v) <= kTame; }  // false for NaN

namespace detail {

// Mean and centred sums of a set of (shifted) values: one series, or two paired ones.
template <bool Pair>
struct Moments {
  double mx = 0.0, m2x = 0.0;
  double my = 0.0, m2y = 0.0, cxy = 0.0;

  // Adds the k-th value; inv = 1 / k.
  void add(double inv, double x, double y) {
    const double dx = x - mx;
    mx += dx * inv;
    m2x += dx * (x - mx);
    if constexpr (Pair) {
      const double dy = y - my;
      my += dy * inv;
      m2y += dy * (y - my);
      cxy += dx * (y - my);
    }
  }
};

// Sums of the union of a set of na values and a disjoint set of nb values, with
// f = na nb / (na + nb).
template <bool Pair>
Moments<Pair> merge(const Moments<Pair>& a, const Moments<Pair>& b, double f) {
  Moments<Pair> m;
  const double dx = b.mx - a.mx;
  m.m2x = a.m2x + b.m2x + dx * dx * f;
  if constexpr (Pair) {
    const double dy = b.my - a.my;
    m.m2y = a.m2y + b.m2y + dy * dy * f;
    m.cxy = a.cxy + b.cxy + dx * dy * f;
  }
  return m;
}

// A tame value of x[lo, hi), looked for from the middle outwards; 0.0 when none is.
inline double anchor(const double* x, size_t lo, size_t mid, size_t hi) {
  for (size_t i = mid; i < hi; ++i)
    if (tame(x[i])) return x[i];
  for (size_t i = mid; i-- > lo;)
    if (tame(x[i])) return x[i];
  return 0.0;
}

template <bool Pair, class F>
void scan_moments(const double* x, const double* y, size_t n, size_t w, F&& f) {
  if (w == 0 || n < w) return;
  const size_t last = n - w;  // start of the last window
  std::vector<Moments<Pair>> suffix(w < last + 1 ? w : last + 1);
  // 1 / k for the k-th value of a suffix or prefix, and the merge factor of a prefix of k
  // values with the suffix of w - k.
  std::vector<double> inv(w + 1), factor(w);
  for (size_t k = 1; k <= w; ++k) inv[k] = 1.0 / double(k);
  for (size_t k = 1; k < w; ++k) factor[k] = double(w - k) * double(k) / double(w);
  for (size_t b0 = 0; b0 <= last; b0 += w) {
    const size_t b1 = b0 + w;                                 // end of block b (b0 <= last, so b1 <= n)
    const size_t s1 = b0 + w - 1 < last ? b0 + w - 1 : last;  // last window start inside b
    const size_t hi = b1 + w < n ? b1 + w : n;
    const double kx = anchor(x, b0, b1 - 1, hi);
    const double ky = Pair ? anchor(y, b0, b1 - 1, hi) : 0.0;
    // Suffixes of block b, built from its end; kept for the starts b0 .. s1.
    Moments<Pair> acc;
    for (size_t i = b1, k = 1; i-- > b0; ++k) {
      acc.add(inv[k], x[i] - kx, Pair ? y[i] - ky : 0.0);
      if (i <= s1) suffix[i - b0] = acc;
    }
    f(b0, suffix[0]);
    // Prefixes of block b + 1, one value longer for each later start.
    Moments<Pair> pre;
    for (size_t s = b0 + 1, k = 1; s <= s1; ++s, ++k) {
      const size_t j = s + w - 1;
      pre.add(inv[k], x[j] - kx, Pair ? y[j] - ky : 0.0);
      f(s, merge(suffix[s - b0], pre, factor[k]));
    }
  }
}

}  // namespace detail

// For each window x[s, s + w), s = 0 .. n - w in order: f(s, m2) with m2 the sum of
// squared deviations from the window's mean. Nothing when w is 0 or above n.
template <class F>
void centred_squares(const double* x, size_t n, size_t w, F&& f) {
  detail::scan_moments<false>(x, nullptr, n, w, [&](size_t s, const detail::Moments<false>& m) { f(s, m.m2x); });
}

// For each window [s, s + w) of the paired series x and y, s = 0 .. n - w in order:
// f(s, m2x, m2y, cxy), the sums of squared deviations of x and of y from their
// window means and the sum of the products of the two deviations.
template <class F>
void centred_products(const double* x, const double* y, size_t n, size_t w, F&& f) {
  detail::scan_moments<true>(x, y, n, w,
                             [&](size_t s, const detail::Moments<true>& m) { f(s, m.m2x, m.m2y, m.cxy); });
}

// For each window x[s, s + w), s = 0 .. n - w in order: f(s, sum) with the sum of its
// values (a suffix sum of one block plus a prefix sum of the next; each term of the
// window enters once, none is ever subtracted).
template <class F>
void sums(const double* x, size_t n, size_t w, F&& f) {
  if (w == 0 || n < w) return;
  const size_t last = n - w;
  std::vector<double> suffix(w < last + 1 ? w : last + 1);
  for (size_t b0 = 0; b0 <= last; b0 += w) {
    const size_t b1 = b0 + w;
    const size_t s1 = b0 + w - 1 < last ? b0 + w - 1 : last;
    double acc = 0.0;
    for (size_t i = b1; i-- > b0;) {
      acc = x[i] + acc;
      if (i <= s1) suffix[i - b0] = acc;
    }
    f(b0, suffix[0]);
    double pre = 0.0;
    for (size_t s = b0 + 1; s <= s1; ++s) {
      pre += x[s + w - 1];
      f(s, suffix[s - b0] + pre);
    }
  }
}

}  // namespace vt::window
