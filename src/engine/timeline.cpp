#include "engine/timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/position_math.h"

namespace vt {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A cut just before a fill: what the venue counted up to, leaving that fill out (its
// times are in milliseconds at best).
constexpr double kBeforeFill = 1e-6;
// How far past the window a line's oldest event may be before the line is folded.
constexpr double kFoldSlack = 5.0;

// Whether two numbers of a line are the same size, up to the rounding of summed sizes.
bool same_size(double a, double b) {
  const double scale = std::max(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) <= std::max(kPositionEpsilon, 1e-9 * scale);
}

bool netted(const Timeline::Line& line) { return line.nets && line.lane != Side::Long; }

const Position* on_side(const std::vector<Position>& line, Side side) {
  for (const Position& p : line)
    if (p.side == side) return &p;
  return nullptr;
}

// Whether the book's line `cur` is what `written` left: the same sides, sizes, entries
// and realized P&L (its valuation moves with marks).
bool same_book(const std::vector<Position>& cur, const std::vector<Position>& written) {
  if (cur.size() != written.size()) return false;
  for (const Position& c : cur) {
    const Position* w = on_side(written, c.side);
    if (!w || c.size != w->size || c.avg_entry_price != w->avg_entry_price || c.realized_pnl != w->realized_pnl)
      return false;
  }
  return true;
}

// Whether `p` is a fill of an order the engine made after listing `l` was answered, which
// the listing cannot count.
bool made_after(const Timeline::Placed& p, const Timeline::Listed& l) {
  return std::isfinite(p.made_at) && p.made_at > l.answered;
}

double cut_of(const std::vector<Position>& line) {
  double cut = 0.0;
  for (const Position& p : line) cut = std::max(cut, p.counted_to);
  return cut;
}

// The line set to a listing's positions `listed` at its cut (listed_over each; a side it
// leaves out flat, kept with the cut so that a snapshot holds what the listing counted).
std::vector<Position> set_to_listing(const Timeline::Line& line, const std::vector<Position>& state,
                                     const std::vector<Position>& listed, double cut) {
  std::vector<Position> out;
  for (size_t i = 0; i < listed.size(); ++i) {
    const Position& p = listed[i];
    bool later = false;  // a later entry of the listing under the same side stands
    for (size_t j = i + 1; j < listed.size(); ++j) later = later || listed[j].side == p.side;
    if (later) continue;
    const bool other_held =
        netted(line) && on_side(state, p.side == Side::Yes ? Side::No : Side::Yes) != nullptr;
    Position q = listed_over(p, on_side(state, p.side), other_held);
    q.counted_to = cut;
    out.push_back(std::move(q));
  }
  for (const Position& s : state) {
    if (on_side(listed, s.side)) continue;
    Position flat = s;
    flat.size = 0.0;
    flat.unrealized_pnl = 0.0;
    flat.counted_to = cut;
    out.push_back(std::move(flat));
  }
  return out;
}
}  // namespace

size_t Timeline::LineHash::operator()(const Line& l) const {
  return std::hash<std::string>{}(l.market_id) * 31u + std::hash<std::string>{}(l.exchange) * 7u +
         static_cast<size_t>(l.lane);
}

Timeline::Line Timeline::line_of(const std::string& exchange, const std::string& market_id, Side side, bool nets) {
  return Line{exchange, market_id, nets && side != Side::Long ? Side::Yes : side, nets};
}

std::vector<Side> Timeline::sides_of(const Line& line) {
  if (netted(line)) return {Side::Yes, Side::No};
  return {line.lane};
}

bool Timeline::on_line(const Line& line, const Position& p) {
  if (p.market_id != line.market_id || p.exchange != line.exchange) return false;
  return netted(line) ? p.side != Side::Long : p.side == line.lane;
}

double Timeline::value_of(const Line& line, const std::vector<Position>& positions) {
  double v = 0.0;
  for (const Position& p : positions)
    if (on_line(line, p)) v += netted(line) && p.side == Side::No ? -p.size : p.size;
  return v;
}

std::vector<Position> Timeline::replay(const Line& line, const Start& start, std::vector<const Placed*> fills,
                                       const std::vector<Listed>& listings, double band,
                                       const std::function<bool()>& shorts, std::vector<Reading>* readings,
                                       const std::vector<Position>* marks) {
  // The fills between two listings' cuts move the line in the order they were booked (the
  // venue's listing order: a reversal stamped with the time of the trade it takes back
  // comes after it); a listing's cut puts each fill before or after it by its time.
  std::stable_sort(fills.begin(), fills.end(), [](const Placed* a, const Placed* b) { return a->seq < b->seq; });
  const bool nets = netted(line);
  auto apply = [&](std::vector<Position>& to, const Placed& p) {
    // Made before the start's cut: in the start's size already.
    if (counted(start.counted_to, p.at)) position_math::apply_counted_to_line(p.fill, nets, to, shorts);
    else position_math::apply_to_line(p.fill, nets, to, shorts);
  };
  std::vector<size_t> order;
  for (size_t i = 0; i < listings.size(); ++i) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return listings[a].asked < listings[b].asked; });

  std::vector<Position> state = start.positions;
  std::vector<char> done(fills.size(), 0);
  double floor_cut = start.counted_to;
  for (size_t at = 0; at < order.size(); ++at) {
    const Listed& l = listings[order[at]];
    // The latest listing taken after it, which may confirm one of its readings.
    const Listed* next = at + 1 < order.size() ? &listings[order.back()] : nullptr;
    const double lo = l.asked - band, hi = l.answered + band;
    // A fill of an order the engine made after the listing was answered is after its cut
    // (one made while it was on its way may be in it: the venue counts when it answers).
    auto after_it = [&](const Placed& p) { return made_after(p, l); };
    // The fills made before its band are in it; those of its band may be or not: the
    // moments it may be read as of are before each of them (in the venue's time), or after
    // all.
    std::vector<size_t> before, band_fills;
    for (size_t i = 0; i < fills.size(); ++i) {
      if (done[i] || after_it(*fills[i])) continue;
      if (fills[i]->at < lo) before.push_back(i);
      else if (fills[i]->at <= hi) band_fills.push_back(i);
    }
    std::stable_sort(band_fills.begin(), band_fills.end(),
                     [&](size_t a, size_t b) { return fills[a]->at < fills[b]->at; });
    const size_t n = band_fills.size();
    auto time_of = [&](size_t k) { return fills[band_fills[k]]->at; };
    // The line as the fills before the band and the first k of it leave it (booked in order).
    auto left_after = [&](size_t k) {
      std::vector<char> in(fills.size(), 0);
      for (size_t i : before) in[i] = 1;
      for (size_t j = 0; j < k; ++j) in[band_fills[j]] = 1;
      std::vector<Position> trial = state;
      for (size_t i = 0; i < fills.size(); ++i)
        if (in[i]) apply(trial, *fills[i]);
      return trial;
    };
    const double listed = value_of(line, l.positions);
    std::vector<double> left;
    {
      // Every moment at once: in the band's time order (the sizes a moment leaves do not
      // hang on the order of the fills before it, but where a sale past what is held opens
      // nothing).
      std::vector<Position> trial = left_after(0);
      left.push_back(value_of(line, trial));
      for (size_t i : band_fills) {
        apply(trial, *fills[i]);
        left.push_back(value_of(line, trial));
      }
    }
    // The readings: as of when it was asked for, and as of each other moment where the fills
    // left what it lists. Each leaves the line holding so much, and the latest listing taken
    // after it (when there is one) explained as asked by the fills from there, or not.
    struct Read {
      size_t k;
      double held, apart;
      bool confirmed;
    };
    size_t asked_at = 0;
    while (asked_at < n && time_of(asked_at) <= l.asked) ++asked_at;
    auto read_after = [&](size_t k) {
      std::vector<Position> trial = set_to_listing(line, left_after(k), l.positions, l.asked);
      for (size_t j = k; j < n; ++j) apply(trial, *fills[band_fills[j]]);
      return Read{k, std::fabs(value_of(line, trial)), 0.0, false};
    };
    std::vector<Read> reads{read_after(asked_at)};
    for (size_t k = 0; k <= n; ++k) {
      if (k == asked_at || !same_size(left[k], listed)) continue;
      Read r = read_after(k);
      const double from = k > 0 ? time_of(k - 1) : lo, to = k < n ? time_of(k) : hi;
      r.apart = std::max({0.0, from - l.answered, l.asked - to});
      reads.push_back(r);
    }
    if (next && reads.size() > 1)
      for (Read& r : reads) {
        std::vector<Position> later = set_to_listing(line, left_after(r.k), l.positions, l.asked);
        std::vector<char> counted_here(fills.size(), 0);
        for (size_t i : before) counted_here[i] = 1;
        for (size_t j = 0; j < r.k; ++j) counted_here[band_fills[j]] = 1;
        for (size_t i = 0; i < fills.size(); ++i)
          if (!done[i] && !counted_here[i] && fills[i]->at <= next->asked) apply(later, *fills[i]);
        r.confirmed = same_size(value_of(line, later), value_of(line, next->positions));
      }
    // Of the readings the latest listing confirms (any, where it confirms none), the one
    // holding least, the nearer to the listing on a tie.
    const bool any_confirmed = std::any_of(reads.begin(), reads.end(), [](const Read& r) { return r.confirmed; });
    const Read* best = nullptr;
    for (const Read& r : reads) {
      if (any_confirmed && !r.confirmed) continue;
      if (!best || (r.held < best->held && !same_size(r.held, best->held)) ||
          (same_size(r.held, best->held) && r.apart < best->apart))
        best = &r;
    }
    size_t read_at = best->k;
    if (l.fixed && std::isfinite(l.cut)) {  // read already: where it was
      read_at = 0;
      while (read_at < n && time_of(read_at) <= l.cut) ++read_at;
    }
    state = left_after(read_at);
    for (size_t i : before) done[i] = 1;
    for (size_t k = 0; k < read_at; ++k) done[band_fills[k]] = 1;
    double cut = l.asked;
    if (read_at < n) cut = std::min(cut, time_of(read_at) - kBeforeFill);
    if (read_at > 0) cut = std::max(cut, time_of(read_at - 1));
    cut = std::max(cut, floor_cut);
    if (l.fixed && std::isfinite(l.cut)) cut = std::max(l.cut, floor_cut);
    if (readings) readings->push_back(Reading{listed, left[read_at], cut, l.asked, order[at]});
    if (marks)
      for (Position& p : state)
        if (const Position* m = on_side(*marks, p.side); m && std::isfinite(m->mark_price)) p.mark_price = m->mark_price;
    state = set_to_listing(line, state, l.positions, cut);
    floor_cut = cut;
  }
  for (size_t i = 0; i < fills.size(); ++i)
    if (!done[i]) apply(state, *fills[i]);
  return state;
}

void Timeline::meet(const Line& line, State& st, const std::vector<Position>& cur, double now) {
  if (!st.fresh && same_book(cur, st.written)) return;
  // First met, or changed by another path (a recovery): the line starts over from the book.
  const double counted_to = std::max({cut_of(cur), cut_of(st.written), st.start.counted_to});
  st.start.positions = cur;
  st.start.counted_to = counted_to;
  st.start.at = std::max(now - window_, counted_to);
  st.fills.clear();
  st.listings.clear();
  st.oldest = kInf;
  if (st.fresh && cur.empty()) {
    // The venue's listings since the start did not name the line: flat then.
    auto venue = venue_listings_.find(line.exchange);
    if (venue != venue_listings_.end())
      for (const VenueListing& v : venue->second)
        if (v.asked >= st.start.at) {
          st.listings.push_back(Listed{v.asked, v.answered, {}});
          st.oldest = std::min(st.oldest, v.answered + band_);
        }
  }
  st.fresh = false;
  st.written = cur;
}

std::vector<Timeline::Reading> Timeline::rebuild(const Line& line, State& st, std::vector<Position>& cur,
                                                PositionTracker& book, bool taken) {
  std::vector<const Placed*> fills;
  fills.reserve(st.fills.size());
  for (const Placed& p : st.fills) fills.push_back(&p);
  std::vector<Reading> readings;
  // The latest marks are the book's: a listing that values no position keeps them.
  const Start& start = st.start;
  std::vector<Position> out = replay(line, start, std::move(fills), st.listings, band_,
                                     [&] { return book.shorts(line.exchange, line.market_id); }, &readings, &cur);
  for (const Reading& r : readings) st.listings[r.index].cut = r.cut;
  // A position a listing did not just set keeps its valuation where its size and entry
  // stand, and is revalued at its last mark where they moved.
  const double cut = std::max(cut_of(out), start.counted_to);
  for (Position& p : out) {
    p.counted_to = cut;
    const Position* c = on_side(cur, p.side);
    if (taken) {
      // A listing that values the position gave its price; else the book's last mark.
      if (!std::isfinite(p.mark_price) && c) p.mark_price = c->mark_price;
      continue;
    }
    if (c && std::isfinite(c->mark_price)) p.mark_price = c->mark_price;
    if (c && c->size == p.size && c->avg_entry_price == p.avg_entry_price) p.unrealized_pnl = c->unrealized_pnl;
    else if (std::isfinite(p.mark_price)) p.unrealized_pnl = (p.mark_price - p.avg_entry_price) * p.size * p.multiplier;
  }
  cur = std::move(out);
  return readings;
}

Timeline::Booked Timeline::book(PositionTracker& book, const Line& line, const Fill& fill, double at,
                                const std::function<double()>& made_at, double now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (now - swept_at_ > window_) sweep(book, now);
  State& st = lines_[line];
  Booked how;
  book.rewrite(line.exchange, line.market_id, sides_of(line), [&](std::vector<Position>& cur) {
    meet(line, st, cur, now);
    // After every listing's band, and not counted by the start's: on top of the line.
    bool in_order = !counted(st.start.counted_to, at);
    for (const Listed& l : st.listings) in_order = in_order && l.answered + band_ < at;
    st.fills.push_back(Placed{fill, at, kNaN, ++seq_});
    st.oldest = std::min(st.oldest, at);
    if (in_order) {
      // On top of the line as the book holds it: as any fill.
      position_math::apply_to_line(fill, netted(line), cur,
                                   [&] { return book.shorts(line.exchange, line.market_id); });
    } else {
      st.fills.back().made_at = made_at();
      rebuild(line, st, cur, book, false);
      how.placed = true;
      how.counted = counted(cut_of(cur), at);
    }
    st.written = cur;
  });
  if (!keeps(line, st, book, now)) lines_.erase(line);
  return how;
}

std::vector<std::pair<Timeline::Line, Timeline::Reading>> Timeline::take(
    PositionTracker& book, const std::string& exchange, bool nets, const std::vector<Position>& listed,
    const std::vector<Position>& held, double asked, double answered, double now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (now - swept_at_ > window_) sweep(book, now);
  // Every line the listing names (with what it lists there), the book holds or this
  // timeline follows on the venue.
  std::vector<Line> lines;
  std::unordered_map<Line, std::vector<Position>, LineHash> listed_on;
  auto add = [&](const Line& line) -> std::vector<Position>& {
    auto [it, fresh] = listed_on.try_emplace(line);
    if (fresh) lines.push_back(line);
    return it->second;
  };
  for (const Position& p : listed) {
    Position q = p;
    q.exchange = exchange;
    add(line_of(exchange, q.market_id, q.side, nets)).push_back(std::move(q));
  }
  for (const Position& p : held)
    if (p.exchange == exchange) add(line_of(exchange, p.market_id, p.side, nets));
  for (const auto& [line, _] : lines_)
    if (line.exchange == exchange) add(line);

  std::vector<std::pair<Line, Reading>> out;
  for (const Line& line : lines) {
    Listed listing{asked, answered, std::move(listed_on[line])};
    State& st = lines_[line];
    std::vector<Reading> readings;
    book.rewrite(line.exchange, line.market_id, sides_of(line), [&](std::vector<Position>& cur) {
      meet(line, st, cur, now);
      st.oldest = std::min(st.oldest, listing.answered + band_);
      st.listings.push_back(std::move(listing));
      readings = rebuild(line, st, cur, book, true);
      st.written = cur;
    });
    // This listing is the last one asked for on the line.
    auto mine = std::max_element(readings.begin(), readings.end(),
                                 [](const Reading& a, const Reading& b) { return a.asked < b.asked; });
    if (mine != readings.end() && (!same_size(mine->listed, mine->explained) || mine->cut != mine->asked))
      out.emplace_back(line, *mine);
    if (!keeps(line, st, book, now)) lines_.erase(line);
  }
  venue_listings_[exchange].push_back(VenueListing{asked, answered});
  return out;
}

bool Timeline::fold(const Line& line, State& st, PositionTracker& book, double now) {
  const double edge = now - window_;
  const bool over = st.fills.size() > kTimelineFills || st.listings.size() > kTimelineListings;
  if (!over && (st.oldest >= edge - kFoldSlack || now < st.fold_after)) return !st.fills.empty() || !st.listings.empty();
  // What folds must leave the book as it is: a prefix of the fills in the order they were
  // booked, and the listings that prefix puts wholly before (or after) their cuts. So the
  // fills older than the edge, the listings read before it, and where the line keeps too
  // many fills or listings, the oldest half of them; never a fill of the band of a listing
  // kept, nor a listing a fill kept is counted by.
  auto cut_of_listing = [](const Listed& l) { return std::isfinite(l.cut) ? l.cut : l.asked; };
  double upto = edge;
  if (st.listings.size() > kTimelineListings) {
    std::vector<double> asked;
    for (const Listed& l : st.listings) asked.push_back(l.asked);
    std::sort(asked.begin(), asked.end());
    upto = std::max(upto, asked[asked.size() - kTimelineListings / 2]);
  }
  size_t most = st.fills.size();  // the fills that may fold, by count
  if (st.fills.size() > kTimelineFills) {
    most = st.fills.size() - kTimelineFills / 2;
    for (size_t i = 0; i < most; ++i) upto = std::max(upto, st.fills[i].at + kBeforeFill);
  }
  std::vector<char> kept_listing(st.listings.size(), 0);
  for (size_t j = 0; j < st.listings.size(); ++j) kept_listing[j] = cut_of_listing(st.listings[j]) >= upto;
  size_t m = 0;
  for (;;) {
    double bound = upto;
    for (size_t j = 0; j < st.listings.size(); ++j)
      if (kept_listing[j]) bound = std::min(bound, st.listings[j].asked - band_);
    m = 0;
    while (m < most && st.fills[m].at < bound) ++m;
    // A listing some fill kept is counted by goes on being read with it.
    bool changed = false;
    for (size_t j = 0; j < st.listings.size(); ++j) {
      if (kept_listing[j]) continue;
      const Listed& l = st.listings[j];
      for (size_t i = m; i < st.fills.size() && !kept_listing[j]; ++i) {
        const Placed& p = st.fills[i];
        const bool after_it = made_after(p, l) || p.at > cut_of_listing(l);
        if (!after_it) kept_listing[j] = 1;
      }
      changed = changed || kept_listing[j];
    }
    if (!changed) break;
  }
  std::vector<const Placed*> early;
  for (size_t i = 0; i < m; ++i) early.push_back(&st.fills[i]);
  std::vector<Listed> folded, still;
  for (size_t j = 0; j < st.listings.size(); ++j) {
    Listed& l = st.listings[j];
    if (kept_listing[j]) {
      still.push_back(std::move(l));
      continue;
    }
    l.cut = cut_of_listing(l);
    l.fixed = true;
    folded.push_back(std::move(l));
  }
  if (early.empty() && folded.empty()) {
    st.fold_after = now + kFoldSlack;  // nothing could go: not before a while
    st.listings = std::move(still);
    return !st.fills.empty() || !st.listings.empty();
  }
  std::vector<Reading> readings;
  Start next;
  next.positions = replay(line, st.start, early, folded, band_,
                          [&] { return book.shorts(line.exchange, line.market_id); }, &readings);
  next.at = std::max(st.start.at, upto);
  next.counted_to = st.start.counted_to;
  for (const Reading& r : readings) next.counted_to = std::max(next.counted_to, r.cut);
  st.start = std::move(next);
  st.fills.erase(st.fills.begin(), st.fills.begin() + long(m));
  st.listings = std::move(still);
  st.oldest = kInf;
  for (const Placed& p : st.fills) st.oldest = std::min(st.oldest, p.at);
  for (const Listed& l : st.listings) st.oldest = std::min(st.oldest, l.answered + band_);
  return !st.fills.empty() || !st.listings.empty();
}

bool Timeline::keeps(const Line& line, State& st, PositionTracker& book, double now) {
  if (fold(line, st, book, now)) return true;
  // Nothing left in order: a side a listing left flat with nothing realized is kept no
  // longer than the window (a fill listed later than that moves the position).
  book.rewrite(line.exchange, line.market_id, sides_of(line), [&](std::vector<Position>& cur) {
    cur.erase(std::remove_if(cur.begin(), cur.end(),
                             [&](const Position& p) {
                               return p.size == 0.0 && !(std::fabs(p.realized_pnl) > kEpsilon) && p.counted_to > 0.0 &&
                                      p.counted_to < now - window_;
                             }),
              cur.end());
  });
  return false;
}

void Timeline::sweep(PositionTracker& book, double now) {
  swept_at_ = now;
  for (auto it = lines_.begin(); it != lines_.end();)
    it = keeps(it->first, it->second, book, now) ? std::next(it) : lines_.erase(it);
  for (auto it = venue_listings_.begin(); it != venue_listings_.end();) {
    std::deque<VenueListing>& kept = it->second;
    while (!kept.empty() && kept.front().answered + band_ < now - window_) kept.pop_front();
    it = kept.empty() ? venue_listings_.erase(it) : std::next(it);
  }
}

void Timeline::set_band(double secs) {
  std::lock_guard<std::mutex> lk(mu_);
  band_ = std::max(secs, 0.0);
}

void Timeline::set_window(double secs) {
  std::lock_guard<std::mutex> lk(mu_);
  window_ = std::max(secs, 0.0);
}

}  // namespace vt
