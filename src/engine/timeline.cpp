#include "engine/timeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/fill_bounds.h"
#include "engine/position_math.h"
#include "util/line_budget.h"
#include "util/log.h"
#include "util/numtext.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::positions";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kNone = std::numeric_limits<size_t>::max();
// A cut just before a fill: what the venue counted up to, leaving that fill out.
constexpr double kBeforeFill = 1e-6;
// How far past the window a line's events may be before they fold.
constexpr double kFoldSlack = 5.0;
// How far what a listed position cost (its entry times its size) may be from what the fills
// left and still be theirs: a venue may round it (Kalshi to a hundredth of a cent).
constexpr double kCostRounding = 1e-4;
// The most pairs of readings of two listings weighed by the settling's rule (b); past it the
// rule keeps every reading.
constexpr size_t kPairs = 4096;
// The same for rule (c), which replays the positions (not their numbers only) of each pair:
// enough for listings each raced by a few hundred fills (past it the earliest reading may
// realize otherwise than the venue's fills did).
constexpr size_t kPricedPairs = 1 << 16;
// The version of the text dump() writes (1: the build before listings were stamped).
constexpr int kDumpVersion = 2;
// How far a stamp may be past its listing's answer (on the venue's clock) and still be read.
constexpr double kStampSlack = 1.0;

}  // namespace

// What the settling's rules (b) and (c) made of a listing (chain and entries below), with
// what they weighed: the shorting allowed, the listing before, the cuts of both from the
// listing before's first (`a`, `b` its own, `before_b` the other's last), the first and last
// of the fills from there to its last cut (a line's fills are in the venue's order and leave
// it only from the front, so the same two that far apart are the same fills between), and the
// listing before's own results under rule (b) and (c).
struct Timeline::Weighed {
  bool shorts = false;
  uint64_t before = 0;
  size_t a = 0, b = 0, before_b = 0;
  uint64_t first = 0, last = 0;
  bool chained = false;
  std::vector<char> before_chain, before_entries, chain;
  bool priced = false;
  std::vector<char> entries;
};

uint64_t Timeline::next_serial() {
  static std::atomic<uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

using Kept = Timeline::Kept;
static_assert(sizeof(Kept) == 64, "the docs state the memory a kept fill takes");
using Listed = Timeline::Listed;
using Key = Timeline::Key;
using Line = Timeline::Line;
using Branch = Timeline::Branch;

// Whether two numbers of a line are the same size, up to the rounding of summed sizes.
bool same_size(double a, double b) {
  const double scale = std::max(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) <= std::max(kPositionEpsilon, 1e-9 * scale);
}

bool netted(const Line& line) { return line.nets && line.lane != Side::Long; }

const Position* on_side(const std::vector<Position>& line, Side side) {
  for (const Position& p : line)
    if (p.side == side) return &p;
  return nullptr;
}

// Whether a side of a line holds anything a book keeps (a snapshot leaves the others out).
bool kept(const Position& p) {
  return position_math::held(p.size) || std::fabs(p.realized_pnl) > kEpsilon || p.counted_to > 0.0;
}

// Whether the book's line `cur` is what `written` left: the same sides, sizes, entries
// and realized P&L (its valuation moves with marks).
bool same_book(const std::vector<Position>& cur, const std::vector<Position>& written) {
  auto covers = [](const std::vector<Position>& a, const std::vector<Position>& b) {
    for (const Position& x : a) {
      if (!kept(x)) continue;
      const Position* y = on_side(b, x.side);
      if (!y || x.size != y->size || x.avg_entry_price != y->avg_entry_price || x.realized_pnl != y->realized_pnl)
        return false;
    }
    return true;
  };
  return covers(cur, written) && covers(written, cur);
}

double cut_of(const std::vector<Position>& line) {
  double cut = 0.0;
  for (const Position& p : line) cut = std::max(cut, p.counted_to);
  return cut;
}

// ---- one fill's move of a line's number

// What a fill does to its line's number: x -> max(floor, x + step) (a sale past what is
// held opens nothing where the account cannot be short).
struct Move {
  double floor = -kInf;
  double step = 0.0;
  double operator()(double x) const { return std::max(floor, x + step); }
  // This move, then `next`.
  Move then(const Move& next) const { return Move{std::max(next.floor, floor + next.step), step + next.step}; }
};

Move move_of(const Kept& k, bool nets, bool shorts) {
  if (nets) {
    const bool up = (k.side == Side::Yes) == (k.order_side == OrderSide::Buy);
    return Move{-kInf, up ? k.amount : -k.amount};
  }
  if (k.order_side == OrderSide::Buy) return Move{-kInf, k.amount};
  return Move{shorts ? -kInf : 0.0, -k.amount};
}

// The fill `proto` carries the line's market, venue and token; the kept fill its numbers.
void load_fill(Fill& into, const Kept& k) {
  into.side = k.side;
  into.order_side = k.order_side;
  into.size = k.amount;
  into.base_fee = 0.0;
  into.price = k.price;
  into.fee = k.fee;
  into.multiplier = k.multiplier;
  into.timestamp = k.at;
}

// ---- what a listing counts

enum class Counts { Yes, Maybe, No };

// How listing `l` reads its line's fills: by its stamp where the line has one it can read
// every fill against, else by its window.
struct Reader {
  const Listed& l;
  double lo, hi;  // the window, on the venue's clock
  bool stamped;

  // As the last replay read it (Listed::by_stamp).
  explicit Reader(const Listed& listed)
      : l(listed),
        lo(listed.asked + listed.clock.offset_lo - listed.clock.lag),
        hi(listed.answered + listed.clock.offset_hi),
        stamped(listed.by_stamp) {}
  // Read afresh over fills [from, n): by its stamp, unless a fill without a venue time near
  // the stamp cannot be told from it (the line is then read by the window).
  Reader(const Listed& listed, const std::vector<Kept>& fills, size_t from) : Reader(listed) {
    stamped = std::isfinite(listed.stamp);
    for (size_t i = from; stamped && i < fills.size(); ++i)
      if (fills[i].stamp == Timeline::Stamp::Untimed && by_window(fills[i]) == Counts::Maybe) stamped = false;
  }
  Counts by_window(const Kept& k) const {
    if (std::isfinite(k.made_at) && k.made_at >= l.answered) return Counts::No;
    // No later than its receipt plus what the venue's clock is known, as of this listing, to
    // be ahead (a stamp further ahead than that is read as that latest moment).
    const bool capped = double(k.lead) > l.clock.offset_hi;  // (NaN: its receipt unknown)
    const double at = capped ? k.at - (double(k.lead) - l.clock.offset_hi) : k.at;
    if ((capped ? at : k.latest()) < lo) return Counts::Yes;
    if (at > hi) return Counts::No;
    return Counts::Maybe;
  }
  Counts of(const Kept& k) const {
    if (!stamped || k.stamp == Timeline::Stamp::Untimed) return by_window(k);
    // The stamp and the fill's time, each to its resolution (a whole second names the
    // second it began): counted where the fill surely came first, not where it surely came
    // after; a tie within a second the window tells, if it can.
    // A stamp of the position's own last change is that of its last fill (the fill at it is
    // in it); the listing's own moment may share its stamp with a fill made just after it.
    const double s = l.stamp;
    const bool whole = l.stamp_to_second;
    const bool before = k.stamp == Timeline::Stamp::Second ? k.at + 1.0 <= s
                                                           : (whole || l.stamp_is_change ? k.at <= s : k.at < s);
    if (before) return Counts::Yes;
    if (whole ? k.at >= s + 1.0 : k.at > s) return Counts::No;
    return by_window(k);
  }
  // The venue moment of a cut between fills `before` and `after` (null: none), what a fill
  // the engine receives once the listing is folded, a settlement, or an exit's stated fill
  // is weighed against: its stamp (a position's last change: no earlier than the window's
  // start, as no fill of the line came between), else the moment it was asked for (a
  // settlement made before a sync whose listing shows the market flat is in that listing).
  double moment(const Kept* before, const Kept* after) const {
    if (stamped) return l.stamp_is_change ? std::max(l.stamp, lo) : l.stamp;
    double c = l.asked;
    if (after) c = std::min(c, after->at - kBeforeFill);
    if (before) c = std::max(c, before->at);
    return c;
  }
};

// The cuts a listing allows over fills [from, n): every fill before `a` counted, none from
// `b` on (a listing counts a prefix of the venue's order).
struct Range {
  size_t a = 0, b = 0;
  bool exact() const { return a == b; }
};

// How a listing's fills were read: [from, end), or every one from `from` on where `open` (a
// later fill may still be counted); one past the last it counted (`a`), and the first it
// did not (`no`, kNone: none).
struct Scan {
  size_t end = 0;
  bool open = true;
  size_t a = 0, no = kNone;
};

// The cuts listing `r` allows over fills [from, n); where `scan` holds how the fills before
// `from` were read (none of those changed since), the reading goes on from there.
Range range_of(const Reader& r, const std::vector<Kept>& fills, size_t from, Scan& scan, bool go_on = false) {
  const size_t n = fills.size();
  size_t a = from, no = kNone;
  if (go_on) a = scan.a, no = scan.no < from ? scan.no : kNone;
  bool after_all = false;
  size_t i = from;
  for (; i < n && !after_all; ++i) {
    const Counts c = r.of(fills[i]);
    if (c == Counts::Yes) a = i + 1;
    if (c == Counts::No && no == kNone) no = i;
    // Past the window and the stamp no later fill is counted.
    after_all = fills[i].at > std::max(r.hi, r.stamped ? r.l.stamp : -kInf) && no != kNone;
  }
  scan = Scan{i, !after_all, a, no};
  return Range{a, std::max(a, no == kNone ? n : no)};
}

Range range_of(const Reader& r, const std::vector<Kept>& fills, size_t from) {
  Scan scan;
  return range_of(r, fills, from, scan);
}

// ---- the line at a listing

// The line set to a listing's positions `listed` at its cut (listed_over each; a side it
// leaves out flat, kept with the cut so that a snapshot holds what the listing counted).
std::vector<Position> set_to_listing(const Line& line, const std::vector<Position>& state,
                                     const std::vector<Position>& listed, double cut) {
  std::vector<Position> out;
  for (size_t i = 0; i < listed.size(); ++i) {
    const Position& p = listed[i];
    bool later = false;  // a later entry of the listing under the same side stands
    for (size_t j = i + 1; j < listed.size(); ++j) later = later || listed[j].side == p.side;
    if (later) continue;
    const bool other_held = netted(line) && on_side(state, p.side == Side::Yes ? Side::No : Side::Yes) != nullptr;
    Position q = listed_over(p, on_side(state, p.side), other_held);
    q.counted_to = cut;
    q.listed_at = kNaN;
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

// Whether the line `at` leaves another entry than `listed` lists where it lists one (what a
// position cost, up to the venue's rounding of it), or holds none there.
bool priced_apart(const std::vector<Position>& at, const std::vector<Position>& listed) {
  for (const Position& p : listed) {
    if (!p.cost_listed || !position_math::held(p.size)) continue;
    const Position* mine = on_side(at, p.side);
    if (!mine || !position_math::held(mine->size) ||
        std::fabs(mine->avg_entry_price - p.avg_entry_price) * std::fabs(p.size) >
            std::max(kCostRounding, 1e-6 * std::fabs(p.avg_entry_price * p.size)))
      return true;
  }
  return false;
}

bool lists_cost(const std::vector<Position>& listed) {
  return std::any_of(listed.begin(), listed.end(),
                     [](const Position& p) { return p.cost_listed && position_math::held(p.size); });
}

// The line held back to `most` (toward 0; flat where `most` is on the other side): the entry
// stands; nothing is realized.
void hold_back(const Line& line, std::vector<Position>& state, double most) {
  const double v = Timeline::value_of(line, state);
  if (most * v < 0.0) most = 0.0;
  if (same_size(v, most) || std::fabs(most) > std::fabs(v)) return;
  for (Position& p : state) {
    if (!Timeline::on_line(line, p) || !position_math::held(p.size)) continue;
    const bool down = netted(line) && p.side == Side::No;
    const double mine = down ? -p.size : p.size;
    if (mine * v <= 0.0) {
      p.size = 0.0;
      continue;
    }
    p.size = down ? -most : most;
    if (!position_math::held(p.size)) p.size = 0.0;
  }
}

// Of the sizes readings leave now, what an exit may act on under every one: the smallest in
// the closing direction where all are on one side of 0, else none.
double hold_of(const std::vector<double>& values) {
  double lo = kInf, hi = -kInf;
  for (double v : values) lo = std::min(lo, v), hi = std::max(hi, v);
  if (lo > 0.0 && !same_size(lo, 0.0)) return lo;
  if (hi < 0.0 && !same_size(hi, 0.0)) return hi;
  return 0.0;
}

// The reading a held-back line shows (whose entry and realized P&L it keeps): of those giving
// the held size (where none does, those nearest it), the ones the venue could have listed
// and the settling's rules (b) and (c) keep (`possible`, `explained`, `priced`: each
// reading's), then the earliest.
size_t shown_of(const std::vector<double>& values, double hold, const std::vector<char>& possible,
                const std::vector<char>& explained, const std::vector<char>& priced) {
  double near = kInf;
  for (double v : values) near = std::min(near, std::fabs(v - hold));
  std::vector<size_t> c;
  for (size_t t = 0; t < values.size(); ++t)
    if (same_size(std::fabs(values[t] - hold), near)) c.push_back(t);
  for (const std::vector<char>* flags : {&possible, &explained, &priced}) {
    std::vector<size_t> kept;
    for (size_t t : c)
      if (t < flags->size() && (*flags)[t]) kept.push_back(t);
    if (!kept.empty()) c = std::move(kept);
  }
  return c.front();
}

// ---- the replay

// What a replay may take up of the replays before it (Timeline::State): the numbering of
// the line's fills (0: none; nothing is taken up), the first fill changed since the last
// replay from the start (none of those before it changed, nor the start, else the numbering
// is another), and the replay before (`prev`) and this one (`id`).
struct Since {
  uint64_t epoch = 0;
  size_t dirty = 0;
  uint64_t prev = 0, id = 0;
};

// One replay of a line from its start (or the checkpoint after listing `from`), taking up
// what the replays before kept on each listing where nothing it was worked out from changed.
class Replay {
 public:
  Replay(const Line& line, const Timeline::Start& start, const std::vector<Kept>& fills, std::vector<Listed>& listings,
         bool shorts, const Fill& proto, size_t from, const std::vector<Position>* marks = nullptr, Since since = {})
      : line_(line), fills_(fills), listings_(listings), shorts_(shorts), nets_(netted(line)), scratch_(proto),
        marks_(marks), epoch_(since.epoch), dirty_(std::min(since.dirty, fills.size())), prev_(since.prev),
        id_(since.id), values_(listings.size(), kNaN) {
    if (from != kNone) {
      const Listed& l = listings[from];
      c0_ = size_t(std::partition_point(fills.begin(), fills.end(), [&](const Kept& k) { return !(l.cut < k.key()); }) -
                   fills.begin());
      j0_ = from + 1;
      base_.push_back(Branch{l.after, l.cut_at});
      floor_cut_ = l.cut_at;
      edge_ = l.cut;
    } else {
      base_ = start.branches;
      if (base_.empty()) base_.emplace_back();
      for (const Branch& b : base_) floor_cut_ = std::max(floor_cut_, b.counted_to);
      edge_ = start.edge;
    }
    known_base_ = from != kNone || base_.size() > 1 || !base_.front().positions.empty() ||
                  base_.front().counted_to > 0.0;
    moves_.resize(fills.size());
    moved_ = fills.size();
    read_ranges();
  }

  // `force_latest`: the latest listing read as that reading (by its index); `upto`: the
  // fills applied (all by default), what `unheld` is after.
  Timeline::Replayed run(std::optional<size_t> force_latest = std::nullopt, size_t upto = kNone) {
    Timeline::Replayed out;
    std::vector<size_t> cut(listings_.size(), 0);
    size_t branch = 0;
    anchor_latest(out, cut, branch, force_latest);
    settle_back(cut, branch);
    forward(out, cut, branch, std::min(upto, fills_.size()));
    return out;
  }
  // The end of the latest listing's readings (the fills from it on act alike under each).
  size_t readings_end() const { return listings_.empty() ? c0_ : ranges_.back().b; }
  // Per reading of the latest listing, the size the fills up to `upto` (not before the end
  // of its readings) leave under it.
  std::vector<double> reading_sizes(size_t upto) const {
    const Range& r = ranges_.back();
    const double x = listed(listings_.size() - 1);
    Move after;
    for (size_t i = upto; i > r.b; --i) after = move(i - 1).then(after);
    std::vector<double> sizes(r.b + 1 - r.a);
    for (size_t k = r.b + 1; k-- > r.a;) {
      if (k < r.b) after = move(k).then(after);
      sizes[k - r.a] = after(x);
    }
    return sizes;
  }

  // Per reading of the latest listing (held back), whether the settling's rules (b) and (c)
  // keep it: what a fold into the start remembers of it.
  Branch rules_of_latest(size_t k) {
    const size_t j = listings_.size() - 1;
    const std::vector<size_t> one{k};
    Branch b;
    b.possible = !possible(j, one, fills_.size(), true).empty();
    b.explained = !explained(j, one, true).empty();
    b.priced = !priced(j, one, true).empty();
    return b;
  }

 private:
  const Line& line_;
  const std::vector<Kept>& fills_;
  std::vector<Listed>& listings_;
  bool shorts_, nets_;
  mutable Fill scratch_;
  const std::vector<Position>* marks_;
  size_t c0_ = 0, j0_ = 0;
  std::vector<Branch> base_;
  double floor_cut_ = 0.0;
  bool known_base_ = true;
  Key edge_;
  // Each fill's move, worked out from `moved_` on (the others as first asked for).
  mutable std::vector<Move> moves_;
  mutable size_t moved_ = 0;
  std::vector<Range> ranges_;
  std::vector<std::vector<char>> chained_;                  // chain(j), once worked out
  std::vector<std::pair<bool, std::vector<char>>> priced_;  // entries(j), once worked out
  std::vector<Reader> readers_;
  std::vector<char> checked_;  // the listings whose kept work this replay has checked
  uint64_t epoch_;
  size_t dirty_;
  uint64_t prev_, id_;
  mutable std::vector<double> values_;  // each listing's number, once worked out
  // The listings whose cuts, and every earlier one's, hang on nothing that changed since the
  // replay before; the listing the settling stopped at (its cut and the line after it stand).
  std::vector<char> trusted_;
  size_t resume_ = kNone;

  double listed(size_t j) const {
    if (std::isnan(values_[j])) values_[j] = Timeline::value_of(line_, listings_[j].positions);
    return values_[j];
  }
  double base_value(size_t b) const { return Timeline::value_of(line_, base_[b].positions); }
  // The fills [from, to) composed.
  Move moves(size_t from, size_t to) const {
    Move m;
    for (size_t i = from; i < to; ++i) m = m.then(move(i));
    return m;
  }
  const Move& move(size_t i) const {
    for (; moved_ > i; --moved_) moves_[moved_ - 1] = move_of(fills_[moved_ - 1], nets_, shorts_);
    return moves_[i];
  }
  void apply(std::vector<Position>& state, size_t i) const {
    load_fill(scratch_, fills_[i]);
    const bool shorts = shorts_;
    position_math::apply_to_line(scratch_, nets_, state, [shorts] { return shorts; });
  }

  // Each listing's cuts, a later one never counting less than an earlier one surely did,
  // nor an earlier one more than a later one surely left out.
  void read_ranges() {
    const size_t m = listings_.size(), n = fills_.size();
    ranges_.resize(m);
    readers_.reserve(m);
    // (Those before the checkpoint as last read: none of their readings is weighed again.)
    for (size_t j = 0; j < m; ++j) j < j0_ ? readers_.emplace_back(listings_[j]) : readers_.emplace_back(listings_[j], fills_, c0_);
    // Each as read before where the fills it read are the same, else afresh.
    std::vector<char> same(m, 0);
    for (size_t j = j0_; j < m; ++j) {
      Listed::Memo& w = listings_[j].memo;
      const bool ours = epoch_ != 0 && w.epoch == epoch_ && w.c0 == c0_ && w.j0 == j0_ && w.stamped == readers_[j].stamped;
      same[j] = ours && (w.open ? dirty_ == n && w.end == n : w.end <= dirty_);
      if (same[j]) {
        ranges_[j] = Range{w.raw_a, w.raw_b};
        continue;
      }
      // Read on from the first fill changed, where it counted none after it.
      Scan scan{w.end, w.open, w.scan_a, w.no};
      const bool go_on = ours && w.scan_a <= dirty_ && dirty_ > c0_;
      ranges_[j] = range_of(readers_[j], fills_, go_on ? dirty_ : c0_, scan, go_on);
      w.epoch = epoch_;
      w.c0 = c0_;
      w.j0 = j0_;
      w.stamped = readers_[j].stamped;
      w.raw_a = ranges_[j].a;
      w.raw_b = ranges_[j].b;
      w.end = scan.end;
      w.open = scan.open;
      w.scan_a = scan.a;
      w.no = scan.no;
    }
    size_t low = c0_;
    for (size_t j = j0_; j < m; ++j) low = ranges_[j].a = std::max(ranges_[j].a, low);
    size_t high = n;
    for (size_t j = m; j-- > j0_;) high = ranges_[j].b = std::min(ranges_[j].b, high);
    for (size_t j = j0_; j < m; ++j) ranges_[j].b = std::max(ranges_[j].b, ranges_[j].a);
    // Trusted: read as before, narrowed alike, after the same listing, as is every earlier one.
    trusted_.assign(m, 0);
    for (size_t j = j0_; j < m; ++j) {
      Listed::Memo& w = listings_[j].memo;
      const uint64_t before = j > j0_ ? listings_[j - 1].serial : 0;
      trusted_[j] = same[j] && w.a == ranges_[j].a && w.b == ranges_[j].b && w.before == before &&
                    w.shorts == shorts_ && (j == j0_ || trusted_[j - 1]);
      // What rule (b) made of it in the replay before stands while nothing it hangs on changed.
      if (trusted_[j] && prev_ != 0 && w.chain_at == prev_) w.chain_at = id_;
      w.a = ranges_[j].a;
      w.b = ranges_[j].b;
      w.before = before;
      w.shorts = shorts_;
    }
  }

  // Whether the settling may stop before listing j (the next one's cut `next_cut`): j and
  // every earlier listing are trusted, the next one takes the cut it took in the replay
  // before, and no fill j's reading or the line through it hung on changed, so that every
  // cut from j back, and the line after j, are what that replay left.
  bool settled_before(size_t j, size_t next_cut) const {
    if (epoch_ == 0 || !trusted_[j]) return false;
    const Listed::Memo& w = listings_[j].memo;
    const Listed::Memo& next = listings_[j + 1].memo;
    auto left = [&](const Listed::Memo& x) { return x.cut_epoch == epoch_ && x.cut_c0 == c0_ && x.cut_j0 == j0_; };
    const size_t n = fills_.size();
    return left(w) && left(next) && next.cut == next_cut && std::max(next_cut, ranges_[j].b) <= dirty_ &&
           (w.k < dirty_ || dirty_ == n);
  }

  // The latest listing's cut: its one reading; held back, the reading giving the held size.
  // Where no listing follows the start and it holds several readings, they are the start's.
  void anchor_latest(Timeline::Replayed& out, std::vector<size_t>& cut, size_t& branch,
                     std::optional<size_t> force) {
    const size_t m = listings_.size();
    std::vector<double> values;
    if (m > j0_) {
      const Range& r = ranges_[m - 1];
      const double x = listed(m - 1);
      Move after;  // the fills from the cut on
      for (size_t i = fills_.size(); i > r.b; --i) after = move(i - 1).then(after);
      std::vector<double> rev;
      for (size_t k = r.b + 1; k-- > r.a;) {
        if (k < r.b) after = move(k).then(after);
        rev.push_back(after(x));
      }
      values.assign(rev.rbegin(), rev.rend());
      for (size_t k = r.a; k <= r.b; ++k) out.reading_cuts.push_back(k);
      out.choices = values.size();
      // Per reading, whether the settling's rules (b) and (c) keep it.
      std::vector<size_t> all(values.size());
      for (size_t t = 0; t < all.size(); ++t) all[t] = r.a + t;
      out.reading_possible.assign(values.size(), 0);
      out.reading_explained.assign(values.size(), 0);
      out.reading_priced.assign(values.size(), 0);
      if (values.size() > 1) {
        for (size_t k : possible(m - 1, all, fills_.size(), true)) out.reading_possible[k - r.a] = 1;
        for (size_t k : explained(m - 1, all, true)) out.reading_explained[k - r.a] = 1;
        for (size_t k : priced(m - 1, all, true)) out.reading_priced[k - r.a] = 1;
        out.held = true;
        out.hold = hold_of(values);
        out.shown = shown_of(values, out.hold, out.reading_possible, out.reading_explained, out.reading_priced);
      }
      if (force) out.shown = *force;
      cut[m - 1] = r.a + out.shown;
    } else if (base_.size() > 1) {
      const Move all = moves(c0_, fills_.size());
      for (size_t b = 0; b < base_.size(); ++b) {
        values.push_back(all(base_value(b)));
        out.reading_cuts.push_back(b);
      }
      for (const Branch& b : base_) {
        out.reading_possible.push_back(b.possible);
        out.reading_explained.push_back(b.explained);
        out.reading_priced.push_back(b.priced);
      }
      out.held = true;
      out.hold = hold_of(values);
      out.shown = force ? *force
                        : shown_of(values, out.hold, out.reading_possible, out.reading_explained, out.reading_priced);
      branch = out.shown;
    }
    out.reading_values = std::move(values);
  }

  // The earlier listings' readings, backwards from the latest's: each exact listing its
  // one; the others by the rules (a) to (d); then the start's branch.
  void settle_back(std::vector<size_t>& cut, size_t& branch) {
    const size_t m = listings_.size();
    if (m <= j0_) return;
    size_t next_cut = cut[m - 1];
    double next_value = listed(m - 1);
    for (size_t j = m - 1; j-- > j0_;) {
      if (settled_before(j, next_cut)) {
        resume_ = j;
        return;
      }
      const Range& r = ranges_[j];
      if (r.exact()) {
        cut[j] = r.a;
      } else {
        std::vector<size_t> c;
        for (size_t k = r.a; k <= std::max(r.a, std::min(r.b, next_cut)); ++k) c.push_back(k);
        c = possible(j, c, next_cut);
        c = leading_to(j, c, next_cut, next_value);
        if (c.size() > 1) c = explained(j, c);
        if (c.size() > 1) c = priced(j, c);
        cut[j] = c.front();
      }
      next_cut = cut[j];
      next_value = listed(j);
    }
    if (base_.size() > 1) branch = branch_of(cut[j0_], listed(j0_));
  }

  // First, of `c`, those the venue could have listed: where the account cannot be short the
  // line, none under which a later fill (up to `upto`) sells more than it leaves held (the
  // venue would have refused that sale); all where none.
  std::vector<size_t> possible(size_t j, const std::vector<size_t>& c, size_t upto, bool strict = false) const {
    if (nets_ || shorts_) return c;
    std::vector<size_t> kept;
    for (size_t k : c) {
      double x = listed(j);
      bool over = false;
      for (size_t i = k; i < upto && !over; ++i) {
        x += move(i).step;
        over = x < -std::max(kPositionEpsilon, 1e-9 * std::fabs(x));
      }
      if (!over) kept.push_back(k);
    }
    return kept.empty() && !strict ? c : kept;
  }

  // Rule (a): of `c`, those under which the fills up to `next_cut` take listing j's size to
  // `next_value` (all where none does).
  std::vector<size_t> leading_to(size_t j, const std::vector<size_t>& c, size_t next_cut, double next_value) const {
    const double x = listed(j);
    std::vector<size_t> kept;
    // suffix[k - front]: the fills [k, at) composed.
    const size_t at = std::max(next_cut, c.back());
    std::vector<Move> suffix(at - c.front() + 1);
    for (size_t k = at; k-- > c.front();) suffix[k - c.front()] = move(k).then(suffix[k + 1 - c.front()]);
    for (size_t k : c)
      if (same_size(suffix[k - c.front()](x), next_value)) kept.push_back(k);
    return kept.empty() ? c : kept;
  }

  // Rule (b): of `c`, those the fills from the state before listing j explain: its size is
  // what they leave from the start, or from the listing before at one of its readings that
  // is itself explained so and leaves the entry it lists where one does (a chain back to the
  // start, or to the last change no fill explains); all where none is.
  std::vector<size_t> explained(size_t j, const std::vector<size_t>& c, bool strict = false) {
    return kept_by(j, c, chain(j), strict);
  }

  // Of listing j's readings `c`, those `ok` marks (by offset from its first cut; empty:
  // none weighed); all where none is, unless `strict`.
  std::vector<size_t> kept_by(size_t j, const std::vector<size_t>& c, const std::vector<char>& ok, bool strict) const {
    if (ok.empty()) return c;
    std::vector<size_t> kept;
    for (size_t k : c)
      if (k >= ranges_[j].a && k - ranges_[j].a < ok.size() && ok[k - ranges_[j].a]) kept.push_back(k);
    return kept.empty() && !strict ? c : kept;
  }

  // Listing j's readings the fills explain from the state before it (rule (b)), by offset
  // from its first cut: worked out once a replay, each from the one before; every reading
  // where none is explained (a change no fill explains came there), or where that is too
  // much to weigh.
  const std::vector<char>& chain(size_t j) {
    if (chained_.size() < listings_.size()) chained_.resize(listings_.size());
    std::vector<char>& ok = chained_[j];
    if (!ok.empty()) return ok;
    const Range& r = ranges_[j];
    const double x = listed(j);
    ok.assign(r.b - r.a + 1, 0);
    // Two walks at one fill with the same size go alike from there: a walk stops where an
    // earlier one stood as it does (up to four sizes met at each fill are kept).
    const size_t lo = j == j0_ ? c0_ : ranges_[j - 1].a;
    struct Met {
      std::array<double, 4> sizes;
      uint8_t n = 0;
    };
    std::vector<Met> met(r.b + 1 - std::min(lo, r.b + 1));
    auto from_value = [&](size_t from, double v) {
      for (size_t i = from; i <= r.b; ++i) {
        if (i >= lo) {
          Met& m = met[i - lo];
          if (std::find(m.sizes.begin(), m.sizes.begin() + m.n, v) != m.sizes.begin() + m.n) break;
          m.sizes[m.n % m.sizes.size()] = v;
          m.n = uint8_t(std::min<size_t>(m.n + 1, m.sizes.size()));
        }
        if (i >= r.a && same_size(v, x)) ok[i - r.a] = 1;
        if (i < r.b) v = move(i)(v);
      }
    };
    if (j == j0_ && !known_base_) {
      // A start the engine knew nothing of (no listing, nothing held): a size the fills leave
      // from it may be a holding from before of that size; they explain it only where they
      // leave the entry it lists too, where it lists one.
      std::vector<Position> state = base_.front().positions;
      for (size_t i = c0_; i <= r.b; ++i) {
        if (i >= r.a && same_size(Timeline::value_of(line_, state), x) && !priced_apart(state, listings_[j].positions))
          ok[i - r.a] = 1;
        if (i < r.b) apply(state, i);
      }
    } else if (j == j0_) {
      for (size_t b = 0; b < base_.size(); ++b) from_value(c0_, base_value(b));
    } else {
      const Range& p = ranges_[j - 1];
      Listed::Memo& kept = listings_[j].memo;
      Timeline::Weighed& w = weighed(j);
      if (w.chained && id_ != 0 && kept.chain_at == id_) return ok = w.chain;
      kept.chain_at = id_;
      // The listing before links only at readings that also leave the entry it lists, where
      // some do: one whose fills leave another entry is not what the venue listed, and a
      // later reading chained from it would set that entry where it never stood.
      const std::vector<char>& chained = chain(j - 1);
      const std::vector<char>& costs = entries(j - 1);
      if (w.chained && w.before_chain == chained && w.before_entries == costs) return ok = w.chain;
      w.before_chain = chained;
      w.before_entries = costs;
      std::vector<char> before(chained.size(), 0);
      for (size_t t = 0; t < before.size() && t < costs.size(); ++t) before[t] = chained[t] && costs[t];
      if (std::none_of(before.begin(), before.end(), [](char v) { return v != 0; })) before = chained;
      size_t pairs = 0;
      for (size_t t = 0; t < before.size(); ++t) pairs += before[t] ? r.b + 1 - (p.a + t) : 0;
      if (pairs > kPairs) std::fill(ok.begin(), ok.end(), 1);
      for (size_t t = 0; t < before.size() && pairs <= kPairs; ++t)
        if (before[t]) from_value(p.a + t, listed(j - 1));
      if (std::none_of(ok.begin(), ok.end(), [](char v) { return v != 0; })) std::fill(ok.begin(), ok.end(), 1);
      w.chained = true;
      w.chain = ok;
      return ok;
    }
    if (std::none_of(ok.begin(), ok.end(), [](char v) { return v != 0; })) std::fill(ok.begin(), ok.end(), 1);
    return ok;
  }

  // What the replays before weighed of listing j (after the first weighed), emptied where
  // anything it was worked out from changed since: the fills from the listing before's
  // first cut to its last, both listings' cuts among them, the listing before, the shorting.
  Timeline::Weighed& weighed(size_t j) {
    if (checked_.size() < listings_.size()) checked_.resize(listings_.size(), 0);
    std::shared_ptr<Timeline::Weighed>& kept = listings_[j].weighed;
    if (!kept) kept = std::make_shared<Timeline::Weighed>();
    Timeline::Weighed& w = *kept;
    if (checked_[j]) return w;
    checked_[j] = 1;
    const Range& r = ranges_[j];
    const Range& p = ranges_[j - 1];
    const size_t lo = p.a;
    const uint64_t first = r.b > lo ? fills_[lo].seq : 0, last = r.b > lo ? fills_[r.b - 1].seq : 0;
    if (!(w.shorts == shorts_ && w.before == listings_[j - 1].serial && w.a == r.a - lo && w.b == r.b - lo &&
          w.before_b == p.b - lo && w.first == first && w.last == last)) {
      w = Timeline::Weighed{};
      w.shorts = shorts_;
      w.before = listings_[j - 1].serial;
      w.a = r.a - lo;
      w.b = r.b - lo;
      w.before_b = p.b - lo;
      w.first = first;
      w.last = last;
    }
    return w;
  }

  // Rule (c): of `c`, those whose fills before the cut leave the entry listing j lists,
  // where it lists one and the entry before it is known (all where none does): from the
  // start, or from the listing before at a reading of it whose fills leave this one's size.
  std::vector<size_t> priced(size_t j, const std::vector<size_t>& c, bool strict = false) {
    return kept_by(j, c, entries(j), strict);
  }

  // Listing j's readings rule (c) keeps, by offset from its first cut (empty: the rule says
  // nothing of it), worked out once a replay.
  const std::vector<char>& entries(size_t j) {
    if (priced_.size() < listings_.size()) priced_.resize(listings_.size());
    auto& [done, ok] = priced_[j];
    if (done) return ok;
    done = true;
    if (!lists_cost(listings_[j].positions)) return ok;
    const Range& r = ranges_[j];
    const double x = listed(j);
    std::vector<char> found(r.b - r.a + 1, 0);
    // A walk goes no further than the last reading not found yet (what it finds past that is
    // found already), nor past a fill before which an earlier walk was flat too: from a flat
    // line every walk goes alike (an entry opens at its fill's price).
    size_t last = r.b + 1;  // one past it; r.a: every reading found
    const size_t first = j == j0_ ? c0_ : ranges_[j - 1].a;
    std::vector<char> flat_met(last - std::min(first, last), 0);
    auto walk = [&](std::vector<Position> state, size_t from, bool sized) {
      for (size_t i = from; i < last; ++i) {
        if (i >= first && std::none_of(state.begin(), state.end(),
                                        [](const Position& q) { return position_math::held(q.size); })) {
          if (flat_met[i - first]) break;
          flat_met[i - first] = 1;
        }
        if (i >= r.a && !found[i - r.a] && (!sized || same_size(Timeline::value_of(line_, state), x)) &&
            !priced_apart(state, listings_[j].positions))
          found[i - r.a] = 1;
        if (i + 1 < last) apply(state, i);
      }
      while (last > r.a && found[last - 1 - r.a]) --last;
    };
    if (j == j0_) {
      if (base_.size() != 1) return ok;
      walk(base_.front().positions, c0_, false);
    } else {
      const Listed& p = listings_[j - 1];
      for (const Position& q : p.positions)
        if (!q.cost_listed) return ok;
      const Range& pr = ranges_[j - 1];
      const size_t hi = std::min(pr.b, r.b);
      if ((hi + 1 - pr.a) * (r.b + 1 - pr.a) > kPricedPairs) return ok;
      Timeline::Weighed& w = weighed(j);
      if (w.priced) return ok = w.entries;
      for (size_t k = pr.a; k <= hi && last > std::max(k, r.a); ++k) walk(p.positions, k, true);
      w.priced = true;
      w.entries = found;
    }
    ok = std::move(found);
    return ok;
  }

  // The start's branch the first listing's reading leads from: rule (a), then (b), (c) as
  // each branch's reading met them, then the earliest.
  size_t branch_of(size_t first_cut, double first_value) const {
    std::vector<size_t> c(base_.size());
    for (size_t b = 0; b < base_.size(); ++b) c[b] = b;
    auto keep = [&](auto&& by) {
      std::vector<size_t> kept;
      for (size_t b : c)
        if (by(b)) kept.push_back(b);
      if (!kept.empty()) c = std::move(kept);
    };
    // As a listing's readings are settled: those the venue could have listed, then rule (a),
    // then (b) and (c) as each branch's reading met them, then the earliest.
    keep([&](size_t b) { return base_[b].possible; });
    const Move m = moves(c0_, first_cut);
    keep([&](size_t b) { return same_size(m(base_value(b)), first_value); });
    keep([&](size_t b) { return base_[b].explained; });
    keep([&](size_t b) { return base_[b].priced; });
    return c.front();
  }

  void forward(Timeline::Replayed& out, const std::vector<size_t>& cut, size_t branch, size_t upto) {
    const size_t m = listings_.size();
    std::vector<Position> state;
    size_t idx = c0_, first = j0_;
    double floor = floor_cut_;
    if (resume_ != kNone) {
      // From where the replay before left the line after the listing the settling stopped at.
      const Listed& l = listings_[resume_];
      state = l.after;
      idx = l.memo.k;
      floor = l.cut_at;
      first = resume_ + 1;
    } else {
      state = base_[branch].positions;
    }
    for (size_t j = first; j < m; ++j) {
      Listed& l = listings_[j];
      const size_t k = std::max(cut[j], idx);
      Listed::Memo& w = l.memo;
      w.cut_epoch = epoch_;
      w.cut_c0 = c0_;
      w.cut_j0 = j0_;
      w.cut = cut[j];
      w.k = k;
      while (idx < k) apply(state, idx++);
      const double explained = Timeline::value_of(line_, state);
      const double moment = std::max(
          floor, readers_[j].moment(k > 0 ? &fills_[k - 1] : nullptr, k < fills_.size() ? &fills_[k] : nullptr));
      // The line after each listing is kept as the listings and fills leave it: a mark the
      // book holds now goes only into the line after the latest (a listing that values no
      // position keeps the latest mark), so that what is kept does not hang on when a
      // replay worked it out.
      std::vector<Position> marked;
      if (marks_ && j + 1 == m) {
        marked = state;
        for (Position& p : marked)
          if (const Position* mk = on_side(*marks_, p.side); mk && std::isfinite(mk->mark_price))
            p.mark_price = mk->mark_price;
        marked = set_to_listing(line_, marked, l.positions, moment);
      }
      state = set_to_listing(line_, state, l.positions, moment);
      l.by_stamp = readers_[j].stamped;
      l.exact = ranges_[j].exact();
      l.cut = k > 0 ? fills_[k - 1].key() : edge_;
      l.cut_at = moment;
      l.after = state;
      floor = moment;
      if (j + 1 == m) {
        out.listed = Timeline::value_of(line_, l.positions);
        out.explained = explained;
        if (marks_) state = std::move(marked);
      }
    }
    while (idx < upto) apply(state, idx++);
    out.unheld = state;
    if (out.held) hold_back(line_, state, out.hold);
    out.positions = std::move(state);
  }
};

// ---- the dump's text

nlohmann::json jnum(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// A number the text must hold: finite (or null, read as `none`, where `none` is given).
double num_of(const nlohmann::json& j, std::optional<double> none = std::nullopt) {
  if (j.is_number()) {
    const double v = j.get<double>();
    if (std::isfinite(v)) return v;
  }
  if (j.is_null() && none) return *none;
  throw std::invalid_argument("not a finite number");
}

template <class E>
E enum_of(const nlohmann::json& j, int count) {
  const int v = j.get<int>();
  if (v < 0 || v >= count) throw std::invalid_argument("not a known value");
  return E(v);
}

nlohmann::json position_json(const Position& p) {
  return nlohmann::json{{"market", p.market_id},
                        {"exchange", p.exchange},
                        {"side", int(p.side)},
                        {"size", jnum(p.size)},
                        {"entry", jnum(p.avg_entry_price)},
                        {"realized", jnum(p.realized_pnl)},
                        {"unrealized", jnum(p.unrealized_pnl)},
                        {"token", p.token_id ? nlohmann::json(*p.token_id) : nlohmann::json(nullptr)},
                        {"multiplier", jnum(p.multiplier)},
                        {"cost_listed", p.cost_listed},
                        {"mark_listed", p.mark_listed},
                        {"mark", jnum(p.mark_price)},
                        {"counted_to", jnum(p.counted_to)},
                        {"listed_at", jnum(p.listed_at)},
                        {"listed_to_second", p.listed_to_second}};
}

// Whether a stamp was written to the whole second: as `j` says under `key`, else (text an
// earlier build wrote) as those builds read it, a stamp that falls on a whole second.
bool whole_number(double stamp) { return stamp == std::floor(stamp); }
bool to_second_of(const nlohmann::json& j, const char* key, double stamp) {
  return j.contains(key) ? j.at(key).get<bool>() : whole_number(stamp);
}

// A position as a live answer could hold it: finite numbers within the bounds a fill gets.
void check_position(const Position& p) {
  const bool sane = std::isfinite(p.size) && std::fabs(p.size) < kMaxSize && std::isfinite(p.avg_entry_price) &&
                    std::isfinite(p.multiplier) && p.multiplier > 0.0 &&
                    std::fabs(p.size * p.avg_entry_price * p.multiplier) < kMaxFillNotional &&
                    std::fabs(p.realized_pnl) < kMaxFillNotional && std::fabs(p.unrealized_pnl) < kMaxFillNotional &&
                    p.counted_to >= 0.0;
  if (!sane) throw std::invalid_argument("a position beyond the bounds of a live answer");
}

Position position_of(const nlohmann::json& j) {
  Position p;
  p.market_id = j.at("market").get<std::string>();
  p.exchange = j.at("exchange").get<std::string>();
  p.side = enum_of<Side>(j.at("side"), 3);
  p.size = num_of(j.at("size"));
  p.avg_entry_price = num_of(j.at("entry"), 0.0);
  p.realized_pnl = num_of(j.at("realized"), 0.0);
  p.unrealized_pnl = num_of(j.at("unrealized"), 0.0);
  if (j.at("token").is_string()) p.token_id = j.at("token").get<std::string>();
  p.multiplier = num_of(j.at("multiplier"), 1.0);
  p.cost_listed = j.at("cost_listed").get<bool>();
  p.mark_listed = j.at("mark_listed").get<bool>();
  p.mark_price = num_of(j.at("mark"), kNaN);
  p.counted_to = num_of(j.at("counted_to"), 0.0);
  if (j.contains("listed_at")) p.listed_at = num_of(j.at("listed_at"), kNaN);
  p.listed_to_second = to_second_of(j, "listed_to_second", p.listed_at);
  check_position(p);
  return p;
}

nlohmann::json positions_json(const std::vector<Position>& ps) {
  nlohmann::json out = nlohmann::json::array();
  for (const Position& p : ps) out.push_back(position_json(p));
  return out;
}

std::vector<Position> positions_of(const nlohmann::json& j) {
  std::vector<Position> out;
  for (const auto& p : j.get_ref<const nlohmann::json::array_t&>()) out.push_back(position_of(p));
  return out;
}

nlohmann::json clock_json(const ListingClock& c) { return nlohmann::json::array({c.offset_lo, c.offset_hi, c.lag}); }

ListingClock clock_of(const nlohmann::json& j) {
  ListingClock c{num_of(j.at(0)), num_of(j.at(1)), num_of(j.at(2))};
  // A clock's bounds are seconds, not hours: a state claiming more is not one a venue gave.
  if (!(c.offset_lo <= c.offset_hi + 3600.0) || std::fabs(c.offset_lo) > 3600.0 || std::fabs(c.offset_hi) > 3600.0 ||
      c.lag < 0.0 || c.lag > 3600.0)
    throw std::invalid_argument("not a venue clock");
  return c;
}

nlohmann::json key_json(const Key& k) { return nlohmann::json::array({jnum(k.at), k.seq}); }
Key key_of(const nlohmann::json& j) { return Key{num_of(j.at(0), -kInf), j.at(1).get<uint64_t>()}; }

Kept kept_of(const nlohmann::json& f) {
  Kept k;
  k.at = num_of(f.at(0));
  k.made_at = num_of(f.at(1), kNaN);
  k.amount = num_of(f.at(2));
  k.price = num_of(f.at(3));
  k.fee = num_of(f.at(4));
  k.multiplier = num_of(f.at(5));
  k.seq = f.at(6).get<uint64_t>();
  k.side = enum_of<Side>(f.at(7), 3);
  k.order_side = enum_of<OrderSide>(f.at(8), 2);
  k.stamp = enum_of<Timeline::Stamp>(f.at(9), 3);
  // (A row of the build before leads were kept has none: its receipt unknown, as a fill
  // handed in without one.)
  k.lead = f.size() > 10 ? float(num_of(f.at(10), kNaN)) : float(kNaN);
  const double notional = std::fabs(k.amount * k.price * k.multiplier);
  if (!(k.amount >= 0.0) || !(k.amount < kMaxSize) || !(k.price > 0.0) || !(k.multiplier > 0.0) ||
      !(notional < kMaxFillNotional) || std::fabs(k.fee) > notional + 1.0 || !(k.at > 0.0) || std::fabs(k.lead) > 86400.0f)
    throw std::invalid_argument("a fill beyond the bounds of a live answer");
  return k;
}

nlohmann::json kept_json(const Kept& k) {
  return nlohmann::json::array({jnum(k.at), jnum(k.made_at), jnum(k.amount), jnum(k.price), jnum(k.fee), jnum(k.multiplier),
                                k.seq, int(k.side), int(k.order_side), int(k.stamp), jnum(double(k.lead))});
}

// The stamp a listing gives `line`: its positions' own (their last change), else the whole
// listing's (NaN: none); and whether it was written to the whole second.
struct LineStamp {
  double stamp = kNaN;
  bool of_change = false;
  bool to_second = false;
};
LineStamp line_stamp(const std::vector<Position>& listed, double listing_stamp, bool listing_to_second) {
  LineStamp out;
  for (const Position& p : listed)
    if (std::isfinite(p.listed_at) && !(p.listed_at <= out.stamp)) out = LineStamp{p.listed_at, true, p.listed_to_second};
  if (!out.of_change) out = LineStamp{listing_stamp, false, listing_to_second};
  return out;
}
}  // namespace

// ---------------------------------------------------------------------------

Timeline::Stamp Timeline::stamp_of(bool readable, bool whole_second) {
  if (!readable) return Stamp::Untimed;
  return whole_second ? Stamp::Second : Stamp::Exact;
}

Timeline::Kept Timeline::Kept::of(const Fill& f, double at, Stamp stamp, uint64_t seq) {
  Kept k;
  k.at = at;
  k.made_at = f.order_made_at;
  k.amount = position_math::amount_of(f);
  k.price = f.price;
  k.fee = f.fee;
  k.multiplier = f.multiplier;
  k.seq = seq;
  k.lead = f.received_at > 0.0 ? float(at - f.received_at) : std::numeric_limits<float>::quiet_NaN();
  k.side = f.side;
  k.order_side = f.order_side;
  k.stamp = stamp;
  return k;
}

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

Timeline::Replayed Timeline::replay(const Line& line, const Start& start, const std::vector<Kept>& fills,
                                    std::vector<Listed>& listings, bool shorts, const Fill& proto,
                                    const std::vector<Position>* marks) {
  return Replay(line, start, fills, listings, shorts, proto, kNone, marks).run();
}

ListingClock Timeline::clock_for(const ListingClock& venue) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (!override_secs_) return venue;
  const double s = *override_secs_;
  return ListingClock{-std::min(s, kUnmeasuredClockSecs), std::min(s, kUnmeasuredClockSecs),
                      std::max(0.0, s - kUnmeasuredClockSecs)};
}

Timeline::Listed Timeline::listed_for(double asked, double answered, double stamp, const ListingClock& clock) const {
  Listed l;
  l.asked = asked;
  l.answered = answered;
  l.stamp = stamp;
  l.clock = clock;
  if (override_secs_) {
    const double s = *override_secs_;
    // 0: as of the moment it was asked for (the window shut to that moment).
    l.clock = s > 0.0 ? ListingClock{-std::min(s, kUnmeasuredClockSecs), std::min(s, kUnmeasuredClockSecs),
                                     std::max(0.0, s - kUnmeasuredClockSecs)}
                      : ListingClock{0.0, asked - answered, 0.0};
  }
  return l;
}

void Timeline::meet(const Line& line, State& st, const std::vector<Position>& cur, double now) {
  if (!st.fresh && same_book(cur, st.written)) return;
  // First met, or changed by another path (a recovery): the line starts over from the book.
  double counted_to = std::max(cut_of(cur), cut_of(st.written));
  for (const Branch& b : st.start.branches) counted_to = std::max(counted_to, b.counted_to);
  st.start = Start{};
  st.renumber();
  st.start.branches.front().positions = cur;
  st.start.branches.front().counted_to = counted_to;
  st.start.at = std::max(now - window_, counted_to);
  st.fills.clear();
  st.listings.clear();
  static_cast<Readings&>(st) = Readings{};
  if (st.fresh && cur.empty()) {
    // The venue's listings since the start did not name the line: flat then.
    auto venue = venue_listings_.find(line.exchange);
    if (venue != venue_listings_.end())
      for (const VenueListing& v : venue->second)
        if (v.asked >= st.start.at) {
          Listed l = listed_for(v.asked, v.answered, v.stamp, v.clock);
          l.stamp_to_second = v.to_second;
          st.listings.insert(std::upper_bound(st.listings.begin(), st.listings.end(), l.asked,
                                              [](double a, const Listed& x) { return a < x.asked; }),
                             std::move(l));
          st.stale = true;  // read at the line's first event
        }
  }
  st.fresh = false;
  st.written = cur;
  st.newest = std::max(st.newest, now);
}

void Timeline::keep_readings(State& st, const Replayed& r) { static_cast<Readings&>(st) = r; }

void Timeline::settle_state(const Line& line, State& st, const Replayed& r, std::vector<Position>& cur, bool taken) {
  (void)line;
  keep_readings(st, r);
  write_line(st, r.positions, cur, taken);
}

void Timeline::write_line(const State& st, std::vector<Position> out, std::vector<Position>& cur, bool taken) {
  // The cut the book's positions count fills up to: the earliest the latest listing may
  // have (what an exit's stated fills are weighed against).
  double cut = 0.0;
  for (const Branch& b : st.start.branches) cut = std::max(cut, b.counted_to);
  for (const Listed& l : st.listings) cut = std::max(cut, l.cut_at);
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
    else if (!position_math::held(p.size)) p.unrealized_pnl = 0.0;
  }
  cur = std::move(out);
}

Timeline::Replayed Timeline::rebuild(const Line& line, State& st, std::vector<Position>& cur, PositionTracker& book,
                                     bool taken, std::optional<Key> dirty, size_t from_listing) {
  // The latest listing with one reading before the change whose state still stands: the
  // changed fills all come after its cut, and the first fill after its cut is still one it
  // surely left out.
  size_t from = kNone;
  const size_t m = std::min(from_listing, st.listings.size());
  for (size_t j = m; j-- > 0 && from == kNone;) {
    const Listed& l = st.listings[j];
    if (!l.exact || (dirty && !(l.cut < *dirty))) continue;
    const auto next = std::partition_point(st.fills.begin(), st.fills.end(),
                                           [&](const Kept& k) { return !(l.cut < k.key()); });
    if (next != st.fills.end() && Reader(l).of(*next) != Counts::No) continue;
    from = j;
  }
  if (st.stale) from = kNone;
  st.stale = false;
  const size_t added = st.added ? size_t(std::partition_point(st.fills.begin(), st.fills.end(),
                                                              [&](const Kept& k) { return k.key() < *st.added; }) -
                                         st.fills.begin())
                                : st.fills.size();
  const Since since{st.epoch, added, st.replayed, next_serial()};
  st.replayed = since.id;
  Replayed r = Replay(line, st.start, st.fills, st.listings, book.shorts(line.exchange, line.market_id), st.proto, from,
                      &cur, since)
                   .run();
  // (A replay from a checkpoint reads only the listings after it: what the others kept is
  // weighed against every fill added since the last replay from the start.)
  if (from == kNone) st.added.reset();
  settle_state(line, st, r, cur, taken);
  return r;
}

void Timeline::move_held(const Line& line, State& st, const Kept& k, const Fill& f, std::vector<Position>& cur,
                         PositionTracker& book) {
  const bool shorts = book.shorts(line.exchange, line.market_id);
  const Move mv = move_of(k, netted(line), shorts);
  for (size_t t = 0; t < st.reading_values.size(); ++t) {
    // A reading under which this sale sells past what it leaves is one the venue could not
    // have listed.
    if (mv.floor > -kInf && st.reading_values[t] + mv.step < -kPositionEpsilon) st.reading_possible[t] = 0;
    st.reading_values[t] = mv(st.reading_values[t]);
  }
  const double hold = hold_of(st.reading_values);
  if (shown_of(st.reading_values, hold, st.reading_possible, st.reading_explained, st.reading_priced) != st.shown) {
    // Another reading gives the held size now: the line is replayed under it.
    rebuild(line, st, cur, book, false, std::nullopt, kNone);
    return;
  }
  position_math::apply_to_line(f, netted(line), st.unheld, [shorts] { return shorts; });
  st.held = true;
  std::vector<Position> positions = st.unheld;
  hold_back(line, positions, hold);
  write_line(st, std::move(positions), cur, false);
}

void Timeline::note(State& st, const Line& line, bool was_held) {
  if (st.held == was_held || quiet_) return;
  Note n;
  n.line = line;
  n.held = st.held;
  n.size = value_of(line, st.written);
  if (st.held) n.readings = st.reading_values;
  notes_.push_back(std::move(n));
}

void Timeline::log_notes(std::vector<Note>& notes) {
  log::LineBudget lines(log::kItemLinesPerBatch);
  size_t held = 0;
  for (const Note& n : notes) {
    if (!lines.take()) {
      held += n.held ? 1 : 0;
      continue;
    }
    if (n.held) {
      std::string readings;
      for (double v : n.readings) readings += (readings.empty() ? "" : " ") + num::display(v);
      VT_WARN(kTarget, "position held back until the venue's next listing settles it", log::kv("exchange", n.line.exchange),
              log::kv("market", n.line.market_id), log::disp("side", name(n.line.lane)), log::kv("held", n.size),
              log::disp("readings", readings));
    } else {
      VT_INFO(kTarget, "held-back position settled by the venue's listing", log::kv("exchange", n.line.exchange),
              log::kv("market", n.line.market_id), log::disp("side", name(n.line.lane)), log::kv("size", n.size));
    }
  }
  if (lines.held())
    VT_WARN(kTarget, "more positions held back or settled", log::kv("count", uint64_t(lines.held())),
            log::kv("held_back", uint64_t(held)));
  notes.clear();
}

std::vector<Timeline::Booked> Timeline::book(PositionTracker& book, const Line& line, const std::vector<Booking>& fills,
                                             double now) {
  std::vector<Booked> how(fills.size());
  if (fills.empty()) return how;
  std::vector<Note> notes;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (now - swept_at_ > window_) sweep(book, now);
    State& st = lines_[line];
    const bool was_held = st.held;
    const bool nets = netted(line);
    auto shorts = [&] { return book.shorts(line.exchange, line.market_id); };
    book.rewrite(line.exchange, line.market_id, sides_of(line), [&](std::vector<Position>& cur) {
      meet(line, st, cur, now);
      if (st.proto.market_id.empty()) {
        const Fill& f = *fills.front().fill;
        st.proto.market_id = f.market_id;
        st.proto.exchange = f.exchange;
        st.proto.token_id = f.token_id;
      }
      std::vector<Kept> placed;
      bool start_moved = false, replay = false;
      double start_cut = st.start.edge.at;
      for (const Branch& b : st.start.branches) start_cut = std::max(start_cut, b.counted_to);
      for (size_t i = 0; i < fills.size(); ++i) {
        const Fill& f = *fills[i].fill;
        Kept k = Kept::of(f, fills[i].at, fills[i].stamp, ++seq_);
        st.newest = std::max(st.newest, f.received_at > 0.0 ? f.received_at : now);
        if (k.at <= start_cut) {
          // Within what the start folded: counted there by a listing whose cut it is at or
          // before (its P&L only), else moving the position there.
          for (Branch& b : st.start.branches) {
            if (counted(b.counted_to, k.at)) position_math::apply_counted_to_line(f, nets, b.positions, shorts);
            else position_math::apply_to_line(f, nets, b.positions, shorts);
          }
          how[i] = Booked{true, counted(st.start.branches.front().counted_to, k.at)};
          start_moved = true;
          continue;
        }
        const bool in_order = !st.stale && !start_moved && placed.empty() && !replay &&
                              (st.fills.empty() || st.fills.back().before(k)) &&
                              std::all_of(st.listings.begin(), st.listings.end(),
                                          [&](const Listed& l) { return Reader(l).of(k) == Counts::No; });
        if (in_order && !st.held) {
          // After the line's last fill and every listing's window: on top of the line.
          st.add(k.key());
          st.fills.push_back(k);
          position_math::apply_to_line(f, nets, cur, shorts);
          continue;
        }
        if (in_order) {
          // The same on a held-back line: each reading moves.
          st.add(k.key());
          st.fills.push_back(k);
          move_held(line, st, k, f, cur, book);
          continue;
        }
        placed.push_back(k);
        how[i].placed = true;
      }
      if (!placed.empty() || start_moved || st.stale) {
        std::sort(placed.begin(), placed.end(), [](const Kept& a, const Kept& b) { return a.before(b); });
        const Key first = placed.empty() ? Key{} : placed.front().key();
        if (start_moved) st.renumber();
        if (!placed.empty()) st.add(first);
        const auto mid = long(st.fills.size());
        st.fills.insert(st.fills.end(), placed.begin(), placed.end());
        std::inplace_merge(st.fills.begin(), st.fills.begin() + mid, st.fills.end(),
                           [](const Kept& a, const Kept& b) { return a.before(b); });
        rebuild(line, st, cur, book, false, start_moved ? Key{} : first, kNone);
        const double cut = cut_of(cur);
        for (size_t i = 0; i < fills.size(); ++i)
          if (how[i].placed && !how[i].counted) how[i].counted = counted(cut, fills[i].at);
      }
      st.written = cur;
    });
    note(st, line, was_held);
    if (!keeps(line, st, book, now)) lines_.erase(line);
    notes.swap(notes_);
  }
  log_notes(notes);
  return how;
}

std::vector<Timeline::Unexplained> Timeline::take(PositionTracker& book, const std::string& exchange, bool nets,
                                                  const PositionListing& listing, const ListingClock& clock,
                                                  const std::vector<Position>& held, double asked, double answered,
                                                  double now) {
  std::vector<Unexplained> out;
  std::vector<Note> notes;
  bool warned = false;
  {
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
    for (const Position& p : listing.positions) {
      Position q = p;
      q.exchange = exchange;
      add(line_of(exchange, q.market_id, q.side, nets)).push_back(std::move(q));
    }
    for (const Position& p : held)
      if (p.exchange == exchange) add(line_of(exchange, p.market_id, p.side, nets));
    for (const auto& [line, _] : lines_)
      if (line.exchange == exchange) add(line);

    // The listing's own stamp, where it can be read: not past its answer on the venue's clock.
    auto readable = [&](double s) { return std::isfinite(s) && s > 0.0 && s <= answered + clock.offset_hi + kStampSlack; };
    const double whole = readable(listing.stamp) ? listing.stamp : kNaN;
    warned = std::isfinite(listing.stamp) && !readable(listing.stamp);
    for (const Line& line : lines) {
      auto [stamp, of_change, to_second] = line_stamp(listed_on[line], whole, listing.stamp_to_second);
      if (std::isfinite(stamp) && !readable(stamp)) {
        warned = true;
        stamp = kNaN;
      }
      Listed l = listed_for(asked, answered, stamp, clock);
      l.stamp_is_change = of_change;
      l.stamp_to_second = to_second;
      l.positions = std::move(listed_on[line]);
      State& st = lines_[line];
      const bool was_held = st.held;
      Replayed r;
      size_t at = 0;
      book.rewrite(line.exchange, line.market_id, sides_of(line), [&](std::vector<Position>& cur) {
        meet(line, st, cur, now);
        if (st.proto.market_id.empty()) {
          st.proto.market_id = line.market_id;
          st.proto.exchange = line.exchange;
          for (const Position& p : l.positions)
            if (p.token_id) st.proto.token_id = p.token_id;
        }
        st.newest = std::max(st.newest, now);
        auto pos = std::upper_bound(st.listings.begin(), st.listings.end(), asked,
                                    [](double a, const Listed& x) { return a < x.asked; });
        at = size_t(pos - st.listings.begin());
        st.listings.insert(pos, std::move(l));
        r = rebuild(line, st, cur, book, true, std::nullopt, at);
        st.written = cur;
      });
      if (at + 1 == st.listings.size() && !r.held && !same_size(r.listed, r.explained))
        out.push_back(Unexplained{line, r.listed, r.explained});
      note(st, line, was_held);
      if (!keeps(line, st, book, now)) lines_.erase(line);
    }
    venue_listings_[exchange].push_back(VenueListing{asked, answered, whole, clock, listing.stamp_to_second});
    notes.swap(notes_);
    // Said once per venue: a venue that stamps its listings and sent one unreadable.
    warned = warned && !std::exchange(stamp_warned_[exchange], true);
  }
  if (warned && !quiet_)
    VT_WARN(kTarget, "position listing's stamp cannot be read: read by its window", log::kv("exchange", exchange),
            log::kv("stamp", listing.stamp));
  log_notes(notes);
  return out;
}

bool Timeline::fold(const Line& line, State& st, PositionTracker& book, double now) {
  // The fills folded land on the market's increment, as the book's own do.
  const position_math::LineStep line_step(book.size_step(line.exchange, line.market_id));
  const double edge = now - window_ - kFoldSlack;
  const bool shorts = book.shorts(line.exchange, line.market_id);
  const bool nets = netted(line);
  if (st.stale) {
    // What the readings are, worked out before anything folds (the book stands as written).
    keep_readings(st, Replay(line, st.start, st.fills, st.listings, shorts, st.proto, kNone).run());
    st.stale = false;
  }
  // 1. Up to the latest settled listing (exact, or read by a later exact one) that is old
  // or past the cap: its state becomes the start.
  {
    const size_t m = st.listings.size();
    size_t last_exact = kNone;
    for (size_t j = m; j-- > 0;)
      if (st.listings[j].exact) {
        last_exact = j;
        break;
      }
    size_t fold_to = kNone;
    if (last_exact != kNone)
      for (size_t j = 0; j <= last_exact; ++j)
        if (st.listings[j].answered < edge || (m > kTimelineListings && j + kTimelineListings / 2 < m) ||
            st.fills.size() > kTimelineFills)  // past the fills' cap: up to the latest settled listing
          fold_to = j;
    if (fold_to != kNone) {
      const Listed& l = st.listings[fold_to];
      Start next;
      next.branches = {Branch{l.after, l.cut_at}};
      next.edge = std::max(st.start.edge, l.cut, [](const Key& a, const Key& b) { return a < b; });
      next.at = std::max(st.start.at, edge);
      const auto upto = std::partition_point(st.fills.begin(), st.fills.end(),
                                             [&](const Kept& k) { return !(l.cut < k.key()); });
      st.fills.erase(st.fills.begin(), upto);
      st.listings.erase(st.listings.begin(), st.listings.begin() + long(fold_to) + 1);
      st.start = std::move(next);
      st.renumber();
    }
  }
  // 2. Fills every kept listing surely counted (or with no listing kept), older than the
  // window or past the cap: into each branch of the start.
  {
    // (The first kept listing's first cut: no later one counts less.)
    const bool due = !st.fills.empty() && (st.fills.front().at < edge || st.fills.size() > kTimelineFills);
    size_t bound = due ? st.fills.size() : 0;
    if (due && !st.listings.empty())
      bound = range_of(Reader(st.listings.front(), st.fills, 0), st.fills, 0).a;
    size_t p = 0;
    while (p < bound && st.fills[p].at < edge) ++p;
    if (st.fills.size() > kTimelineFills) p = std::max(p, std::min(bound, st.fills.size() - kTimelineFills / 2));
    if (p > 0) {
      Fill f = st.proto;
      for (Branch& b : st.start.branches)
        for (size_t i = 0; i < p; ++i) {
          load_fill(f, st.fills[i]);
          position_math::apply_to_line(f, nets, b.positions, [shorts] { return shorts; });
        }
      st.start.edge = st.fills[p - 1].key();
      st.start.at = std::max(st.start.at, edge);
      st.fills.erase(st.fills.begin(), st.fills.begin() + long(p));
      st.renumber();
    }
  }
  // 3. Listings not settled yet (the line held back) that are old, or past the caps: one
  // state per reading of the latest (nothing comes back by time alone).
  if (!st.listings.empty() && (st.listings.front().answered < edge || st.listings.size() > kTimelineListings ||
                               st.fills.size() > kTimelineFills)) {
    const size_t m = st.listings.size();
    // One replay reads every reading (what does not hang on the latest's reading is worked
    // out once), each up to the end of the latest's readings, and the older fills after it
    // past the cap or the window: the fills from there on stay, alike under each.
    Replay replay(line, st.start, st.fills, st.listings, shorts, st.proto, kNone);
    Replayed first = replay.run();
    size_t upto = replay.readings_end();
    while (upto < st.fills.size() && (st.fills[upto].at < edge || st.fills.size() - upto > kTimelineFills / 2)) ++upto;
    std::vector<Branch> branches;
    const size_t readings = std::max<size_t>(first.reading_cuts.size(), 1);
    // Of readings leaving one size with the same rules met, the settling only ever takes the
    // earliest: one state each.
    std::vector<double> sizes, kept_sizes;
    if (readings > 1) sizes = replay.reading_sizes(upto);
    for (size_t t = 0; t < readings; ++t) {
      Branch b = readings > 1 ? replay.rules_of_latest(first.reading_cuts[t]) : Branch{};
      bool seen = false;
      for (size_t u = 0; u < branches.size() && !seen; ++u)
        seen = same_size(kept_sizes[u], sizes[t]) && branches[u].possible == b.possible &&
               branches[u].explained == b.explained && branches[u].priced == b.priced;
      if (seen) continue;
      const Replayed r = readings > 1 ? replay.run(t, upto) : replay.run(std::nullopt, upto);
      b.positions = r.unheld;
      b.counted_to = st.listings[m - 1].cut_at;
      if (readings > 1) kept_sizes.push_back(sizes[t]);
      branches.push_back(std::move(b));
    }
    st.start.branches = std::move(branches);
    if (upto > 0) st.start.edge = st.fills[upto - 1].key();
    st.start.at = std::max(st.start.at, edge);
    st.fills.erase(st.fills.begin(), st.fills.begin() + long(upto));
    st.listings.clear();
    st.renumber();
    keep_readings(st, Replay(line, st.start, st.fills, st.listings, shorts, st.proto, kNone).run());
  }
  return !st.fills.empty() || !st.listings.empty() || st.start.branches.size() > 1;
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
  // Only lines with nothing new within the window (and its slack) fold here: the others
  // fold as their events come, alike in a recovery.
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (it->second.newest >= now - window_ - kFoldSlack) {
      ++it;
      continue;
    }
    it = keeps(it->first, it->second, book, now) ? std::next(it) : lines_.erase(it);
  }
  for (auto it = venue_listings_.begin(); it != venue_listings_.end();) {
    std::deque<VenueListing>& kept = it->second;
    while (!kept.empty() && kept.front().answered < now - window_) kept.pop_front();
    it = kept.empty() ? venue_listings_.erase(it) : std::next(it);
  }
}

// ---------------------------------------------------------------------------
// The dump

std::string Timeline::dump() const {
  std::lock_guard<std::mutex> lk(mu_);
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& [line, st] : lines_) {
    nlohmann::json fills = nlohmann::json::array();
    for (const Kept& k : st.fills) fills.push_back(kept_json(k));
    nlohmann::json listings = nlohmann::json::array();
    for (const Listed& l : st.listings)
      listings.push_back(nlohmann::json{{"asked", jnum(l.asked)},
                                        {"answered", jnum(l.answered)},
                                        {"stamp", jnum(l.stamp)},
                                        {"of_change", l.stamp_is_change},
                                        {"to_second", l.stamp_to_second},
                                        {"clock", clock_json(l.clock)},
                                        {"positions", positions_json(l.positions)}});
    nlohmann::json branches = nlohmann::json::array();
    for (const Branch& b : st.start.branches)
      branches.push_back(nlohmann::json{{"positions", positions_json(b.positions)},
                                        {"counted_to", jnum(b.counted_to)},
                                        {"possible", b.possible},
                                        {"explained", b.explained},
                                        {"priced", b.priced}});
    lines.push_back(nlohmann::json{
        {"exchange", line.exchange},
        {"market", line.market_id},
        {"lane", int(line.lane)},
        {"nets", line.nets},
        {"token", st.proto.token_id ? nlohmann::json(*st.proto.token_id) : nlohmann::json(nullptr)},
        {"start", nlohmann::json{{"branches", std::move(branches)}, {"edge", key_json(st.start.edge)}, {"at", jnum(st.start.at)}}},
        {"fills", std::move(fills)},
        {"listings", std::move(listings)},
        {"written", positions_json(st.written)},
        {"held", st.held},
        {"newest", jnum(st.newest)}});
  }
  nlohmann::json venues = nlohmann::json::object();
  for (const auto& [venue, kept] : venue_listings_) {
    nlohmann::json v = nlohmann::json::array();
    for (const VenueListing& l : kept)
      v.push_back(nlohmann::json::array({jnum(l.asked), jnum(l.answered), jnum(l.stamp), clock_json(l.clock), l.to_second}));
    venues[venue] = std::move(v);
  }
  return nlohmann::json{{"version", kDumpVersion}, {"seq", seq_}, {"swept_at", jnum(swept_at_)},
                        {"lines", std::move(lines)}, {"venues", std::move(venues)}}
      .dump();
}

bool Timeline::load(const std::string& text) {
  std::unordered_map<Line, State, LineHash> lines;
  std::unordered_map<std::string, std::deque<VenueListing>> venues;
  uint64_t seq = 0;
  double swept_at = 0.0;
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (j.at("version").get<int>() != kDumpVersion) throw std::invalid_argument("another version");
    seq = j.at("seq").get<uint64_t>();
    swept_at = num_of(j.at("swept_at"), 0.0);
    for (const auto& lj : j.at("lines").get_ref<const nlohmann::json::array_t&>()) {
      Line line{lj.at("exchange").get<std::string>(), lj.at("market").get<std::string>(),
                enum_of<Side>(lj.at("lane"), 3), lj.at("nets").get<bool>()};
      State st;
      st.fresh = false;
      st.proto.market_id = line.market_id;
      st.proto.exchange = line.exchange;
      if (lj.at("token").is_string()) st.proto.token_id = lj.at("token").get<std::string>();
      auto of_line = [&](std::vector<Position> ps) {
        for (const Position& p : ps)
          if (!on_line(line, p)) throw std::invalid_argument("a position of another line");
        return ps;
      };
      const auto& sj = lj.at("start");
      st.start.branches.clear();
      for (const auto& b : sj.at("branches").get_ref<const nlohmann::json::array_t&>())
        st.start.branches.push_back(Branch{of_line(positions_of(b.at("positions"))), num_of(b.at("counted_to"), 0.0),
                                           b.at("possible").get<bool>(), b.at("explained").get<bool>(),
                                           b.at("priced").get<bool>()});
      // A start without a state, or with more states than readings a line keeps, is none
      // this timeline wrote.
      if (st.start.branches.empty() || st.start.branches.size() > kTimelineFills + 1)
        throw std::invalid_argument("a start of no state");
      st.start.edge = key_of(sj.at("edge"));
      st.start.at = num_of(sj.at("at"), 0.0);
      for (const auto& f : lj.at("fills").get_ref<const nlohmann::json::array_t&>()) st.fills.push_back(kept_of(f));
      for (size_t i = 1; i < st.fills.size(); ++i)
        if (!st.fills[i - 1].before(st.fills[i])) throw std::invalid_argument("fills out of order");
      for (const auto& l : lj.at("listings").get_ref<const nlohmann::json::array_t&>()) {
        Listed listed;
        listed.asked = num_of(l.at("asked"));
        listed.answered = num_of(l.at("answered"));
        listed.stamp = num_of(l.at("stamp"), kNaN);
        listed.stamp_is_change = l.at("of_change").get<bool>();
        listed.stamp_to_second = to_second_of(l, "to_second", listed.stamp);
        listed.clock = clock_of(l.at("clock"));
        listed.positions = of_line(positions_of(l.at("positions")));
        if (!st.listings.empty() && listed.asked < st.listings.back().asked)
          throw std::invalid_argument("listings out of order");
        st.listings.push_back(std::move(listed));
      }
      if (st.fills.size() > 4 * kTimelineFills || st.listings.size() > 4 * kTimelineListings)
        throw std::invalid_argument("more than a line keeps");
      st.written = of_line(positions_of(lj.at("written")));
      st.newest = num_of(lj.at("newest"), 0.0);
      // What the readings were is worked out again at the line's next event, from its start.
      st.held = lj.at("held").get<bool>();
      st.stale = true;
      if (!lines.emplace(std::move(line), std::move(st)).second) throw std::invalid_argument("a line twice");
    }
    for (const auto& [venue, kept] : j.at("venues").items())
      for (const auto& l : kept)
        venues[venue].push_back(VenueListing{num_of(l.at(0)), num_of(l.at(1)), num_of(l.at(2), kNaN), clock_of(l.at(3)),
                                             l.size() > 4 ? l.at(4).get<bool>() : whole_number(num_of(l.at(2), kNaN))});
  } catch (const std::exception&) {
    clear();
    return false;
  }
  std::lock_guard<std::mutex> lk(mu_);
  lines_ = std::move(lines);
  venue_listings_ = std::move(venues);
  seq_ = std::max(seq_, seq);
  swept_at_ = swept_at;
  return true;
}

std::string Timeline::listing_text(const PositionListing& listing, const ListingClock& clock) {
  return nlohmann::json{{"positions", positions_json(listing.positions)},
                        {"stamp", jnum(listing.stamp)},
                        {"to_second", listing.stamp_to_second},
                        {"clock", clock_json(clock)}}
      .dump();
}

std::optional<Timeline::ListingText> Timeline::listing_from_text(const std::string& text) {
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    ListingText out;
    if (j.is_array()) {
      out.listing.positions = positions_of(j);  // an earlier build's: unstamped, unmeasured
      return out;
    }
    out.listing.positions = positions_of(j.at("positions"));
    out.listing.stamp = num_of(j.at("stamp"), kNaN);
    out.listing.stamp_to_second = to_second_of(j, "to_second", out.listing.stamp);
    out.clock = clock_of(j.at("clock"));
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Timeline::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.clear();
  venue_listings_.clear();
}

void Timeline::set_listing_window(double seconds) {
  std::lock_guard<std::mutex> lk(mu_);
  override_secs_ = std::max(seconds, 0.0);
}

void Timeline::set_window(double secs) {
  std::lock_guard<std::mutex> lk(mu_);
  window_ = std::max(secs, 0.0);
}

}  // namespace vt
