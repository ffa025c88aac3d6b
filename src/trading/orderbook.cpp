/*
 * Derives prices, depths and imbalance from the two level vectors of one snapshot. Nothing is
 * sorted or checked here: the methods take the front level as the best one and walk outwards from
 * it, so the order of bids and asks must hold before any call. The methods are const and keep no
 * state between calls. An empty side yields a neutral result instead of an error.
 */
#include "trading/orderbook.h"

#include <algorithm>

#include "util/numtext.h"

namespace vt {

std::optional<Level> OrderbookSnapshot::best_bid() const {
  if (bids.empty()) return std::nullopt;
  return bids.front();
}
std::optional<Level> OrderbookSnapshot::best_ask() const {
  if (asks.empty()) return std::nullopt;
  return asks.front();
}

double OrderbookSnapshot::mid() const {
  if (bids.empty() || asks.empty()) return 0.0;
  return (bids[0].first + asks[0].first) * 0.5;
}

double OrderbookSnapshot::spread() const {
  if (bids.empty() || asks.empty()) return 0.0;
  return asks[0].first - bids[0].first;
}

double OrderbookSnapshot::vwap_mid(uint64_t levels) const {
  auto side = [levels](const std::vector<Level>& v, double& notional, double& size) {
    notional = 0.0;
    size = 0.0;
    // Asking for more levels than the side holds uses the whole side.
    size_t n = std::min<uint64_t>(levels, v.size());
    for (size_t i = 0; i < n; ++i) {
      notional += v[i].first * v[i].second;
      size += v[i].second;
    }
  };
  double bn, bs, an, as;
  side(bids, bn, bs);
  side(asks, an, as);
  // Bids 0.40 x 100 and 0.38 x 100 average 0.39; with asks averaging 0.44 the result is 0.415. A
  // side without size is left out, so the other side's average stands alone.
  if (bs > 0.0 && as > 0.0) return (bn / bs + an / as) * 0.5;
  if (bs > 0.0) return bn / bs;
  if (as > 0.0) return an / as;
  return 0.0;
}

static double depth(const std::vector<Level>& v, uint64_t levels) {
  double s = -0.0;
  size_t n = std::min<uint64_t>(levels, v.size());
  for (size_t i = 0; i < n; ++i) s += v[i].second;
  return s;
}

double OrderbookSnapshot::imbalance(uint64_t levels) const {
  double b = depth(bids, levels), a = depth(asks, levels);
  double t = a + b;
  // With no size on either side the book counts as balanced, which also avoids dividing by zero.
  if (t <= 0.0) return 0.5;
  return b / t;
}

double OrderbookSnapshot::bid_depth(std::optional<uint64_t> levels) const {
  return depth(bids, levels ? *levels : bids.size());
}
double OrderbookSnapshot::ask_depth(std::optional<uint64_t> levels) const {
  return depth(asks, levels ? *levels : asks.size());
}

std::pair<double, double> OrderbookSnapshot::depth_within(double r) const {
  if (bids.empty() || asks.empty()) return {0.0, 0.0};
  double m = (bids[0].first + asks[0].first) * 0.5;
  if (m <= 0.0) return {0.0, 0.0};
  double b = -0.0, a = -0.0;
  for (auto& l : bids) {
    // Stopping at the first level out of range relies on the sort order. With a mid of 0.50 and r
    // of 0.03, a bid at 0.48 counts and one at 0.45 ends the walk. A NaN range fails the
    // comparison and counts nothing.
    if (!(r >= m - l.first)) break;
    b += l.second;
  }
  for (auto& l : asks) {
    if (!(r >= l.first - m)) break;
    a += l.second;
  }
  return {b, a};
}

std::string OrderbookSnapshot::repr() const {
  return "OrderbookSnapshot(bids=" + std::to_string(bids.size()) + " asks=" + std::to_string(asks.size()) +
         " spread=" + num::fixed(spread(), 4) + " mid=" + num::fixed(mid(), 4) + ")";
}

}  // namespace vt
