#include "engine/timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/position_math.h"

namespace vt {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A cut just before a fill: what the venue counted up to, leaving that fill out (its
// times are in milliseconds at best).
constexpr double kBeforeFill = 1e-6;
// How far past the window a line's events may be before they fold.
constexpr double kFoldSlack = 5.0;
// How far what a listed position cost (its entry times its size) may be from what the fills
// left and still be theirs: a venue may round it (Kalshi to a hundredth of a cent).
constexpr double kCostRounding = 1e-4;
// The most pairs of readings weighed to settle a listing by the next one (past it, the
// listing is read alone).
constexpr size_t kSettlePairs = 16384;
// How much longer one place of a change no fill explains had to happen in than another for
// it to count as likelier (the log of the factor): twice, and four times for a reading the
// fills do not explain against those they do; the least time a place is given (seconds).
constexpr double kRoomTie = 0.6931471805599453;
constexpr double kWideRoom = 1.3862943611198906;
constexpr double kLeastRoom = 0.01;
// The version of the text dump() writes.
constexpr int kDumpVersion = 1;

static_assert(sizeof(Timeline::Kept) == 80, "the docs state the memory a kept fill takes");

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

// Whether `k` is a fill of an order the engine made after listing `l` was answered, which
// the listing cannot count.
bool made_after(const Timeline::Kept& k, const Timeline::Listed& l) {
  return std::isfinite(k.made_at) && k.made_at >= l.answered;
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

// What a fill does to its line's number: x -> max(floor, x + step) (a sale past what is
// held opens nothing where the account cannot be short).
struct Move {
  double floor = -kInf;
  double step = 0.0;
  double operator()(double x) const { return std::max(floor, x + step); }
  // This move, then `next`.
  Move then(const Move& next) const { return Move{std::max(next.floor, floor + next.step), step + next.step}; }
};

Move move_of(const Timeline::Kept& k, bool nets, bool shorts) {
  if (nets) {
    const bool up = (k.side == Side::Yes) == (k.order_side == OrderSide::Buy);
    return Move{-kInf, up ? k.size : -k.size};
  }
  if (k.order_side == OrderSide::Buy) {
    Fill f;
    f.order_side = OrderSide::Buy;
    f.size = k.size;
    f.base_fee = k.base_fee;
    return Move{-kInf, position_math::amount_of(f)};
  }
  return Move{shorts ? -kInf : 0.0, -k.size};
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

// The line held back to `most` (toward 0; flat where `most` is on the other side): a
// reading of a listing that another reading the numbers allow leaves smaller, or on the
// other side of 0, is not one an exit may act on in full. The entry stands; nothing is
// realized.
void hold_back(const Timeline::Line& line, std::vector<Position>& state, double most) {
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

// The fill `proto` carries the line's market, venue and token; the kept fill its numbers.
void load_fill(Fill& into, const Timeline::Kept& k) {
  into.side = k.side;
  into.order_side = k.order_side;
  into.size = k.size;
  into.price = k.price;
  into.fee = k.fee;
  into.base_fee = k.base_fee;
  into.multiplier = k.multiplier;
  into.timestamp = k.at;
}

// ---- the dump's text

nlohmann::json num(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }
double num_of(const nlohmann::json& j, double none = kNaN) {
  if (j.is_number()) return j.get<double>();
  return none;
}

nlohmann::json position_json(const Position& p) {
  return nlohmann::json{{"market", p.market_id},
                        {"exchange", p.exchange},
                        {"side", int(p.side)},
                        {"size", num(p.size)},
                        {"entry", num(p.avg_entry_price)},
                        {"realized", num(p.realized_pnl)},
                        {"unrealized", num(p.unrealized_pnl)},
                        {"token", p.token_id ? nlohmann::json(*p.token_id) : nlohmann::json(nullptr)},
                        {"multiplier", num(p.multiplier)},
                        {"cost_listed", p.cost_listed},
                        {"mark_listed", p.mark_listed},
                        {"mark", num(p.mark_price)},
                        {"counted_to", num(p.counted_to)}};
}

Position position_of(const nlohmann::json& j) {
  Position p;
  p.market_id = j.at("market").get<std::string>();
  p.exchange = j.at("exchange").get<std::string>();
  p.side = Side(j.at("side").get<int>());
  p.size = num_of(j.at("size"), 0.0);
  p.avg_entry_price = num_of(j.at("entry"), 0.0);
  p.realized_pnl = num_of(j.at("realized"), 0.0);
  p.unrealized_pnl = num_of(j.at("unrealized"), 0.0);
  if (j.at("token").is_string()) p.token_id = j.at("token").get<std::string>();
  p.multiplier = num_of(j.at("multiplier"), 1.0);
  p.cost_listed = j.at("cost_listed").get<bool>();
  p.mark_listed = j.at("mark_listed").get<bool>();
  p.mark_price = num_of(j.at("mark"));
  p.counted_to = num_of(j.at("counted_to"), 0.0);
  return p;
}

nlohmann::json positions_json(const std::vector<Position>& ps) {
  nlohmann::json out = nlohmann::json::array();
  for (const Position& p : ps) out.push_back(position_json(p));
  return out;
}

std::vector<Position> positions_of(const nlohmann::json& j) {
  std::vector<Position> out;
  for (const auto& p : j) out.push_back(position_of(p));
  return out;
}
}  // namespace

Timeline::Kept Timeline::Kept::of(const Fill& f, double at, uint64_t seq) {
  Kept k;
  k.at = at;
  k.made_at = f.order_made_at;
  k.booked_at = f.received_at;
  k.seq = seq;
  k.size = f.size;
  k.price = f.price;
  k.fee = f.fee;
  k.base_fee = f.base_fee;
  k.multiplier = f.multiplier;
  k.side = f.side;
  k.order_side = f.order_side;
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

std::vector<Position> Timeline::replay(const Line& line, const Start& start, const std::vector<Kept>& fills,
                                       std::vector<Listed>& listings, double band, bool shorts, const Fill& proto,
                                       std::vector<Reading>* readings, const std::vector<Position>* marks) {
  const bool nets = netted(line);
  const size_t n = fills.size();
  Fill scratch = proto;
  std::vector<Position> state = start.positions;
  auto apply = [&](size_t i) {
    load_fill(scratch, fills[i]);
    position_math::apply_to_line(scratch, nets, state, [shorts] { return shorts; });
  };
  std::vector<Move> moves(n);
  for (size_t i = 0; i < n; ++i) moves[i] = move_of(fills[i], nets, shorts);
  auto move = [&](size_t i) { return moves[i]; };
  auto first_from = [&](double t) {  // the first fill stamped at or after t
    return size_t(std::partition_point(fills.begin(), fills.end(), [&](const Kept& k) { return k.at < t; }) -
                  fills.begin());
  };
  auto first_after = [&](double t) {
    return size_t(std::partition_point(fills.begin(), fills.end(), [&](const Kept& k) { return k.at <= t; }) -
                  fills.begin());
  };
  // The cuts a listing allows from fill `from` on, [a, b], and the end of its band's fills.
  struct Range {
    size_t a = 0, b = 0, end = 0;
  };
  auto range_of = [&](const Listed& l, size_t from) {
    Range r;
    if (l.fixed) {
      Kept key;
      key.at = l.cut_at;
      key.seq = l.cut_seq;
      const size_t upto = size_t(std::partition_point(fills.begin(), fills.end(),
                                                      [&](const Kept& k) { return !key.before(k); }) -
                                 fills.begin());
      r.a = r.b = r.end = std::max({from, upto, first_from(l.asked - band)});
      return r;
    }
    if (band <= 0.0) {
      r.a = r.b = r.end = std::max(from, first_after(l.asked));
      return r;
    }
    r.a = std::max(from, first_from(l.asked - band));
    r.end = std::max(r.a, first_after(l.answered + std::min(band, kVenueClockSecs)));
    r.b = r.a;
    while (r.b < r.end && !made_after(fills[r.b], l)) ++r.b;
    r.end = std::max(r.end, r.b);
    return r;
  };

  // The cut after the last fill from `from` on that the engine had received by `asked`.
  auto seen_by = [&](double asked, size_t from) {
    size_t seen = from;
    for (size_t i = from; i < n; ++i)
      if (fills[i].booked_at <= asked) seen = i + 1;
    return seen;
  };
  // Of readings `of`, those least by `by`.
  auto least_of = [](const std::vector<size_t>& of, auto&& by) {
    double least = kInf;
    for (size_t t : of) least = std::min(least, by(t));
    std::vector<size_t> tied;
    for (size_t t : of)
      if (same_size(by(t), least)) tied.push_back(t);
    return tied;
  };
  // The changes from listing j, read at cut k, to each later listing that the fills leave
  // unexplained, under the readings of the later listings that leave the fewest (a pair of
  // listings alone can be explained by misreading the one after them); of those, the fewest
  // later listings read as running behind a fill the engine had received when it asked for
  // them; then the likeliest places for the changes (`room`). Nothing for the latest listing,
  // past a pair that allows too many readings to weigh, and for a cut outside the listing's
  // band. Worked out where a settling needs it, each (j, k) once.
  //
  // Where a change no fill explains falls against the fills moves what they realize. Once
  // every fill made before it is surely listed (its listing answered a band before the
  // newest thing the line knows), such a change is the venue's own (a correction, a
  // settlement, another account's trade), which comes at any moment: one that must have
  // fallen in the second between a fill and a listing is the less likely than one with half
  // a minute between two listings (`room`: the log of those times, summed). Before that, it
  // is most likely a fill not listed yet, which falls last: the room says nothing (`open`).
  struct Unexplained {
    double count = 0.0;
    double behind = 0.0;
    double room = 0.0;
    bool open = false;
    Unexplained plus(const Unexplained& o) const {
      return {count + o.count, behind + o.behind, room + o.room, open || o.open};
    }
    // Whether this leaves fewer changes unexplained than `o`, or as few, likelier.
    bool likelier(const Unexplained& o) const {
      if (count != o.count) return count < o.count;  // whole numbers, or none weighed
      if (behind != o.behind) return behind < o.behind;
      return !open && !o.open && room > o.room + kRoomTie;
    }
  };
  double newest = start.at;
  for (const Kept& f : fills) newest = std::max(newest, f.booked_at);
  for (const Listed& l : listings) newest = std::max(newest, l.answered);
  // The venue time listing j read at cut k was taken as of.
  auto cut_time = [&](size_t j, size_t k) {
    double c = listings[j].asked;
    if (k < n) c = std::min(c, fills[k].at - kBeforeFill);
    if (k > 0) c = std::max(c, fills[k - 1].at);
    return c;
  };
  // A change no fill explains at listing j read at cut k, after the moment `since` the
  // listing before it was read as of.
  auto change_at = [&](size_t j, size_t k, double since) {
    if (listings[j].answered + band > newest) return Unexplained{1.0, 0.0, 0.0, true};
    const double from = std::max(since, k > 0 ? fills[k - 1].at : -kInf);
    return Unexplained{1.0, 0.0, std::log(std::max(kLeastRoom, cut_time(j, k) - from)), false};
  };
  const size_t L = listings.size();
  std::vector<Range> ranges(L);
  std::vector<char> ranged(L, 0);
  std::vector<size_t> seen_at(L, std::numeric_limits<size_t>::max());
  std::vector<std::vector<std::optional<Unexplained>>> chain(L);
  auto range_at = [&](size_t j) -> const Range& {
    if (!ranged[j]) ranges[j] = range_of(listings[j], 0), ranged[j] = 1;
    return ranges[j];
  };
  // The cut counting every fill the engine had received when it asked for listing j.
  auto seen_of = [&](size_t j) {
    if (seen_at[j] == std::numeric_limits<size_t>::max()) seen_at[j] = seen_by(listings[j].asked, 0);
    return seen_at[j];
  };
  // With listing j read at cut k: the changes to the next listing (its cuts in r2) and on
  // (`chain`: chain_at).
  auto fewest_after = [&](auto&& chain, size_t j, size_t k, const Range& r2) {
    const double listed = value_of(line, listings[j].positions), listed2 = value_of(line, listings[j + 1].positions);
    const size_t a2 = std::max(k, r2.a), b2 = std::max(a2, r2.b);
    const double since = cut_time(j, k);
    double x = listed;
    Unexplained fewest{kInf, 0.0, 0.0, false};
    for (size_t i = k;; ++i) {
      if (i >= a2) {
        Unexplained u = chain(chain, j + 1, i);
        const bool changed = !same_size(listed2, x);
        if (i < seen_of(j + 1)) u.behind += 1.0;
        // The room of the change is worked out only where it may decide.
        const double count = u.count + (changed ? 1.0 : 0.0);
        if (count < fewest.count || (count == fewest.count && u.behind <= fewest.behind)) {
          if (changed) u = u.plus(change_at(j + 1, i, since));
          if (u.likelier(fewest)) fewest = u;
        }
      }
      if (i >= b2) break;
      x = move(i)(x);
    }
    return fewest;
  };
  auto chain_at = [&](auto&& self, size_t j, size_t k) -> Unexplained {
    if (j + 1 >= L) return {};
    const Range& r = range_at(j);
    const Range& r2 = range_at(j + 1);
    if (k < r.a || k > r.b || (r.b - r.a + 1) * (std::max(r2.b + 1, r.a) - r.a) > kSettlePairs) return {};
    std::vector<std::optional<Unexplained>>& memo = chain[j];
    if (memo.empty()) memo.resize(r.b - r.a + 1);
    if (!memo[k - r.a]) memo[k - r.a] = fewest_after(self, j, k, r2);
    return *memo[k - r.a];
  };
  size_t idx = 0;
  double floor_cut = start.counted_to;
  // Where the latest listing allows several readings, the most the line may hold: what an
  // exit may sell (or buy back) under every one of them.
  double hold = kNaN;
  size_t lowest = 0;
  for (size_t j = 0; j < listings.size(); ++j) {
    Listed& l = listings[j];
    const double listed = value_of(line, l.positions);
    const Range r = range_of(l, idx);
    while (idx < r.a) apply(idx++);  // surely counted
    const size_t m = r.b - r.a + 1;
    // Each cut k = a + t: what the fills before it leave (explained), what the band's fills
    // after it leave over what the listing lists (left), how far it is from the listing.
    std::vector<double> ex(m), left(m), apart(m);
    ex[0] = value_of(line, state);
    for (size_t t = 0; t + 1 < m; ++t) ex[t + 1] = move(r.a + t)(ex[t]);
    // Where the listing gives what its positions cost, whether the fills before a cut leave
    // another entry than it lists: a reading the sizes alone cannot tell from another (a
    // sale and a buy of one size between) is told by the price.
    std::vector<char> priced_off(m, 0);
    if (m > 1 && std::any_of(l.positions.begin(), l.positions.end(), [](const Position& p) { return p.cost_listed; })) {
      std::vector<Position> at = state;
      for (size_t t = 0; t < m; ++t) {
        if (t > 0) {
          load_fill(scratch, fills[r.a + t - 1]);
          position_math::apply_to_line(scratch, nets, at, [shorts] { return shorts; });
        }
        priced_off[t] = priced_apart(at, l.positions);
      }
    }
    Move from_a;  // every fill from the first cut on
    {
      // Every fill after the cut, to the line's last: what an exit would sell now.
      std::vector<Move> from(n - r.a + 1);
      for (size_t i = n; i-- > r.a;) from[i - r.a] = move(i).then(from[i + 1 - r.a]);
      for (size_t t = 0; t < m; ++t) left[t] = from[t](listed);
      from_a = from[0];
    }
    // Where the account cannot be short the line, a reading under which a later fill sells
    // more than it leaves held is one the venue would have refused: the least plausible.
    std::vector<char> oversold(m, 0);
    if (!nets && !shorts) {
      std::vector<double> sum(n - r.a + 1, 0.0), least(n - r.a + 1, 0.0);
      for (size_t i = r.a; i < n; ++i) sum[i + 1 - r.a] = sum[i - r.a] + move(i).step;
      least[n - r.a] = sum[n - r.a];
      for (size_t i = n - r.a; i-- > 0;) least[i] = std::min(sum[i], least[i + 1]);
      for (size_t t = 0; t < m; ++t)
        oversold[t] = listed + least[t] - sum[t] < -std::max(kPositionEpsilon, 1e-9 * std::fabs(listed));
    }
    for (size_t t = 0; t < m; ++t) {
      const size_t k = r.a + t;
      const double before = k > 0 ? fills[k - 1].at : -kInf, after = k < n ? fills[k].at : kInf;
      apart[t] = std::max({0.0, before - l.answered, l.asked - after});
    }
    // Whether a reading leaves out a fill the engine had received before it asked for the
    // listing: the venue's fill listing showed it, so its position listing most likely
    // counts it.
    std::vector<char> unseen(m, 0);
    {
      double first_seen = kInf;  // the earliest receipt among the fills after the cut
      for (size_t i = n; i-- > r.a;) {
        first_seen = std::min(first_seen, fills[i].booked_at);
        if (i <= r.b) unseen[i - r.a] = first_seen <= l.asked;
      }
    }
    auto unexplained = [&](size_t t) { return std::fabs(listed - ex[t]); };
    // The reading as of the moment it was asked for: every fill stamped up to then.
    const size_t asked_at = std::min(std::max(first_after(l.asked), r.a), r.b) - r.a;
    // Where nothing tells what the line held before its first listing (no listing before,
    // nothing held when the engine met it), a size the fills explain may be a holding from
    // before of the same size: where the listing gives its entry, a reading whose fills
    // leave another entry is not explained by them.
    const bool unknown_start = j == 0 && start.positions.empty() && !(start.counted_to > 0.0);
    auto told = [&](size_t t) { return same_size(unexplained(t), 0.0) && !(unknown_start && priced_off[t]); };
    // Of `cands`, the likeliest reading (what an exit may act on is held back apart, below).
    auto likeliest = [&](std::vector<size_t> cands) {
      // Where some reading's fills explain what it lists, those and the one as asked; of
      // those explained, the ones whose entry is the listing's too, where any is.
      if (std::any_of(cands.begin(), cands.end(), told)) {
        std::vector<size_t> kept, priced;
        for (size_t t : cands) {
          if (told(t) || t == asked_at) kept.push_back(t);
          if (told(t) && !priced_off[t]) priced.push_back(t);
        }
        cands = priced.empty() ? std::move(kept) : std::move(priced);
      }
      // One the venue would not have refused (a sale past what is held where the account
      // cannot be short); explained (how much no fill explains says nothing of when the
      // listing was taken: a holding from before is unexplained under every reading); at
      // the listing's price; counting every fill the engine had received before it asked;
      // the nearest to the listing; leaving the line smallest; the earliest.
      size_t best = cands.front();
      for (size_t t : cands) {
        if (oversold[t] != oversold[best]) {
          if (!oversold[t]) best = t;
          continue;
        }
        if (told(t) != told(best)) {
          if (told(t)) best = t;
          continue;
        }
        if (priced_off[t] != priced_off[best]) {
          if (!priced_off[t]) best = t;
          continue;
        }
        if (unseen[t] != unseen[best]) {
          if (!unseen[t]) best = t;
          continue;
        }
        if (std::fabs(apart[t] - apart[best]) > kBeforeFill) {
          if (apart[t] < apart[best]) best = t;
          continue;
        }
        if (std::fabs(left[t]) < std::fabs(left[best]) && !same_size(left[t], left[best])) best = t;
      }
      return best;
    };
    // The earliest cut the listing may have, whatever the earlier listings still open were
    // read as (their readings are the engine's best guess, not the venue's word).
    lowest = l.fixed ? std::max(lowest, r.a) : std::max(lowest, first_from(l.asked - band));
    std::vector<size_t> may_be;  // the latest listing's readings that may be the venue's
    if (j + 1 == listings.size() && !l.fixed && (m > 1 || std::min(lowest, r.a) < r.a)) {
      // What an exit may act on under every reading that may be the venue's: those the
      // fills explain (where they explain it under none, every reading its band allows)
      // and the one counting every fill the engine had received when it asked, whatever
      // the earlier listings were read as (a reading may be explained by chance: the
      // listing may count a fill not listed yet, of the size of one listed after it).
      const size_t low = std::min(lowest, r.a);
      const size_t seen = std::min(seen_by(l.asked, low), r.b);
      bool explained = false;
      for (size_t t = 0; t < m; ++t) explained = explained || told(t);
      double lo = kInf, hi = -kInf;
      auto weigh = [&](double x) { lo = std::min(lo, x), hi = std::max(hi, x); };
      auto may = [&](size_t k) { return k == seen || (k >= r.a && (!explained || told(k - r.a))); };
      for (size_t t = 0; t < m; ++t)
        if (may(r.a + t)) weigh(left[t]), may_be.push_back(t);
      Move after = from_a;
      for (size_t i = r.a; i-- > low;) {
        after = move(i).then(after);
        if (may(i)) weigh(after(listed));
      }
      hold = lo > 0.0 ? lo : (hi < 0.0 ? hi : 0.0);
    }
    size_t pick = 0;
    if (m > 1) {
      std::vector<size_t> all(m);
      for (size_t t = 0; t < m; ++t) all[t] = t;
      bool settled = false;
      if (j + 1 < listings.size()) {
        // Settled by the next listing.
        const Listed& next = listings[j + 1];
        const double listed2 = value_of(line, next.positions);
        const Range r2 = range_of(next, r.a);
        if (m * (r2.b + 1 - r.a) <= kSettlePairs) {
          settled = true;
          // The next listing counted every fill the engine had received when it asked for
          // it, unless its positions ran behind its fills: a pair of readings that needs
          // that is the less likely.
          const size_t seen2 = seen_by(next.asked, r.a);
          std::vector<double> gap(m), score(m), behind(m);
          for (size_t t = 0; t < m; ++t) {
            const size_t k = r.a + t;
            const size_t a2 = std::max(k, r2.a), b2 = std::max(a2, r2.b);
            double x = listed, best = kInf, best_in_step = kInf;
            for (size_t i = k;; ++i) {
              if (i >= a2) {
                const double off = std::fabs(listed2 - x);
                best = std::min(best, off);
                if (i >= seen2) best_in_step = std::min(best_in_step, off);
              }
              if (i >= b2) break;
              x = move(i)(x);
            }
            gap[t] = best;
            score[t] = same_size(best, 0.0) ? 0.0 : 1.0;
            behind[t] = same_size(best, best_in_step) ? 0.0 : 1.0;
          }
          // Whether the fills between explain the change from it to the next listing first
          // (a holding from before the engine leaves the first listing unexplained under
          // every reading; how far a reading leaves them from explaining it is weighed
          // later: a correction or settlement between makes that far, whatever the
          // reading), then, where they explain it under some reading, what they explain of
          // it. A listing the fills explain under some readings keeps to those and the one
          // as asked: a later listing nothing explains moves it no further.
          const bool explained = std::any_of(all.begin(), all.end(), told);
          // The changes from it on under reading t, its own from the listing before included.
          std::vector<std::optional<Unexplained>> chained(m);
          auto chained_of = [&](size_t t) -> const Unexplained& {
            if (!chained[t]) {
              Unexplained u = fewest_after(chain_at, j, r.a + t, r2);
              if (!unknown_start && !told(t)) u = u.plus(change_at(j, r.a + t, floor_cut));
              chained[t] = u;
            }
            return *chained[t];
          };
          auto narrow = [&](const std::vector<size_t>& cands) {
            std::vector<size_t> tied = least_of(cands, [&](size_t t) { return score[t]; });
            // Where some of them explain the listing, the changes from it on the fills leave
            // unexplained come before whether the next listing ran behind a fill received
            // before it was asked for: a venue whose positions lag its fills lists two in a
            // row behind a fill, which a reading of the first as counting it only explains
            // by a holding from before that no later listing bears out.
            if (tied.size() > 1 && std::any_of(tied.begin(), tied.end(), told))
              tied = least_of(tied, [&](size_t t) { return chained_of(t).count + (unknown_start && !told(t) ? 1.0 : 0.0); });
            tied = least_of(tied, [&](size_t t) { return behind[t]; });
            // Where the next listing gives what its positions cost, whether the fills from a
            // reading leave that entry at a cut of it that explains it best: what the fills
            // before the cut realized moves the entry after it.
            if (tied.size() > 1 && std::any_of(next.positions.begin(), next.positions.end(),
                                               [](const Position& p) { return p.cost_listed; })) {
              std::vector<char> next_off(m, 1);
              std::vector<Position> at = state;
              for (size_t t = 0, u = 0; u < tied.size(); ++t) {
                const size_t k = r.a + t;
                if (t > 0) {
                  load_fill(scratch, fills[k - 1]);
                  position_math::apply_to_line(scratch, nets, at, [shorts] { return shorts; });
                }
                if (tied[u] != t) continue;
                ++u;
                std::vector<Position> x = set_to_listing(line, at, l.positions, l.asked);
                const size_t a2 = std::max(k, r2.a), b2 = std::max(a2, r2.b);
                for (size_t i = k;; ++i) {
                  if (i >= a2 && same_size(std::fabs(listed2 - value_of(line, x)), gap[t]) &&
                      !priced_apart(x, next.positions)) {
                    next_off[t] = 0;
                    break;
                  }
                  if (i >= b2) break;
                  load_fill(scratch, fills[i]);
                  position_math::apply_to_line(scratch, nets, x, [shorts] { return shorts; });
                }
              }
              tied = least_of(tied, [&](size_t t) { return next_off[t] ? 1.0 : 0.0; });
            }
            // Then the changes from it on the fills leave unexplained (its own from the listing
            // before, and those to each later listing), read together: a reading that explains
            // the next listing only by misreading the one after it is the less likely.
            if (tied.size() > 1) {
              std::vector<size_t> best;
              for (size_t t : tied) {
                if (!best.empty() && chained_of(best.front()).likelier(chained_of(t))) continue;
                if (!best.empty() && chained_of(t).likelier(chained_of(best.front()))) best.clear();
                best.push_back(t);
              }
              tied = std::move(best);
            }
            return tied;
          };
          // A listing the fills explain under some readings keeps to those and the one as
          // asked (a later listing nothing explains moves it no further), unless a reading
          // they do not explain leaves the changes from it on likelier: as few, no more
          // listings running behind, and each change where it had far longer to happen.
          std::vector<size_t> tied = all;
          if (explained) {
            std::vector<size_t> cands;
            for (size_t t : all)
              if (told(t) || t == asked_at) cands.push_back(t);
            tied = narrow(cands);
            // Only where the changes from it on leave one to move (its own would be the other).
            const size_t c = tied.front();
            const bool rival = std::any_of(all.begin(), all.end(), [&](size_t t) {
              return !told(t) && t != asked_at && score[t] == score[c] && behind[t] == behind[c];
            });
            if (rival && chained_of(c).count >= 1.0 && !chained_of(c).open) {
              const std::vector<size_t> wide = narrow(all);
              const size_t w = wide.front();
              const Unexplained &uw = chained_of(w), &uc = chained_of(c);
              if (std::find(tied.begin(), tied.end(), w) == tied.end() && score[w] == score[c] &&
                  behind[w] == behind[c] && uw.count == uc.count && uw.behind <= uc.behind && !uw.open &&
                  uw.room > uc.room + kWideRoom)
                tied = wide;
            }
          } else {
            tied = narrow(all);
          }
          // Then how little of the change to the next listing they leave unexplained.
          tied = least_of(tied, [&](size_t t) { return gap[t]; });
          tied = least_of(tied, [&](size_t t) { return oversold[t] ? 1.0 : 0.0; });
          if (explained) tied = least_of(tied, unexplained);
          tied = least_of(tied, [&](size_t t) { return priced_off[t] ? 1.0 : 0.0; });
          pick = likeliest(std::move(tied));
        }
      }
      if (!settled && !may_be.empty()) {
        // The latest listing: of the readings that may be the venue's, one leaving the line
        // smallest (its size and entry one reading's; held back further below where the
        // readings leave the line on both sides of 0, or smaller past the first cut).
        // Where they leave it on both sides of 0 (held flat), one on the listing's side.
        bool up = false, down = false;
        for (size_t t : may_be) up = up || left[t] > 0.0, down = down || left[t] < 0.0;
        std::vector<size_t> pool;
        if (up && down)
          for (size_t t : may_be)
            if (listed * left[t] >= 0.0) pool.push_back(t);
        if (pool.empty()) pool = may_be;
        pick = likeliest(least_of(pool, [&](size_t t) { return std::fabs(left[t]); }));
      } else if (!settled) {
        pick = likeliest(std::move(all));
      }
    }
    const size_t k = r.a + pick;
    while (idx < k) apply(idx++);
    double cut = std::max(cut_time(j, k), floor_cut);
    if (l.fixed && std::isfinite(l.cut)) cut = std::max(l.cut, floor_cut);
    l.cut = cut;
    l.counted = k;
    if (!l.fixed) {
      l.cut_at = k > 0 ? fills[k - 1].at : -kInf;
      l.cut_seq = k > 0 ? fills[k - 1].seq : 0;
    }
    if (readings) readings->push_back(Reading{listed, ex[pick], cut, l.asked, j, k, m + (r.a - std::min(lowest, r.a))});
    if (marks)
      for (Position& p : state)
        if (const Position* mk = on_side(*marks, p.side); mk && std::isfinite(mk->mark_price))
          p.mark_price = mk->mark_price;
    state = set_to_listing(line, state, l.positions, cut);
    floor_cut = cut;
  }
  while (idx < n) apply(idx++);
  if (!std::isnan(hold)) hold_back(line, state, hold);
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
  if (st.fresh && cur.empty()) {
    // The venue's listings since the start did not name the line: flat then.
    auto venue = venue_listings_.find(line.exchange);
    if (venue != venue_listings_.end())
      for (const VenueListing& v : venue->second)
        if (v.asked >= st.start.at) {
          Listed l;
          l.asked = v.asked;
          l.answered = v.answered;
          st.listings.push_back(std::move(l));
        }
    std::stable_sort(st.listings.begin(), st.listings.end(),
                     [](const Listed& a, const Listed& b) { return a.asked < b.asked; });
  }
  st.fresh = false;
  st.written = cur;
  st.newest = std::max(st.newest, now);
}

double Timeline::band_end(const Listed& l) const {
  return band_ <= 0.0 ? l.asked : l.answered + std::min(band_, kVenueClockSecs);
}

std::vector<Timeline::Reading> Timeline::rebuild(const Line& line, State& st, std::vector<Position>& cur,
                                                PositionTracker& book, bool taken) {
  std::vector<Reading> readings;
  // The latest marks are the book's: a listing that values no position keeps them.
  std::vector<Position> out = replay(line, st.start, st.fills, st.listings, band_,
                                     book.shorts(line.exchange, line.market_id), st.proto, &readings, &cur);
  // The latest listing read among several readings: the next fill may change which.
  st.open = !readings.empty() && readings.back().choices > 1;
  // A position a listing did not just set keeps its valuation where its size and entry
  // stand, and is revalued at its last mark where they moved.
  const double cut = std::max(cut_of(out), st.start.counted_to);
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

std::vector<Timeline::Booked> Timeline::book(PositionTracker& book, const Line& line, const std::vector<Booking>& fills,
                                             double now) {
  std::vector<Booked> how(fills.size());
  if (fills.empty()) return how;
  std::lock_guard<std::mutex> lk(mu_);
  if (now - swept_at_ > window_) sweep(book, now);
  State& st = lines_[line];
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
    // After the line's last fill and every listing's band (and not counted by the start's
    // listing): on top of the line as any fill. Else placed, and the line replayed once.
    double top = st.start.counted_to;
    for (const Listed& l : st.listings) top = std::max(top, band_end(l));
    std::vector<Kept> placed;
    bool start_moved = false;
    for (size_t i = 0; i < fills.size(); ++i) {
      const Fill& f = *fills[i].fill;
      Kept k = Kept::of(f, fills[i].at, ++seq_);
      if (!(k.booked_at > 0.0)) k.booked_at = now;
      st.newest = std::max(st.newest, k.booked_at);
      if (counted(st.start.counted_to, k.at)) {
        // In the size of a listing folded into the start: its P&L only, there.
        position_math::apply_counted_to_line(f, nets, st.start.positions, shorts);
        how[i] = Booked{true, true};
        start_moved = true;
        continue;
      }
      if (!st.open && !start_moved && placed.empty() && k.at > top &&
          (st.fills.empty() || st.fills.back().before(k))) {
        st.fills.push_back(k);
        position_math::apply_to_line(f, nets, cur, shorts);
        continue;
      }
      placed.push_back(k);
      how[i].placed = true;
    }
    if (!placed.empty() || start_moved) {
      std::sort(placed.begin(), placed.end(), [](const Kept& a, const Kept& b) { return a.before(b); });
      const auto mid = long(st.fills.size());
      st.fills.insert(st.fills.end(), placed.begin(), placed.end());
      std::inplace_merge(st.fills.begin(), st.fills.begin() + mid, st.fills.end(),
                         [](const Kept& a, const Kept& b) { return a.before(b); });
      rebuild(line, st, cur, book, false);
      const double cut = cut_of(cur);
      for (size_t i = 0; i < fills.size(); ++i)
        if (how[i].placed && !how[i].counted) how[i].counted = counted(cut, fills[i].at);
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
    Listed listing;
    listing.asked = asked;
    listing.answered = answered;
    listing.positions = std::move(listed_on[line]);
    State& st = lines_[line];
    std::vector<Reading> readings;
    size_t at = 0;
    book.rewrite(line.exchange, line.market_id, sides_of(line), [&](std::vector<Position>& cur) {
      meet(line, st, cur, now);
      if (st.proto.market_id.empty()) {
        st.proto.market_id = line.market_id;
        st.proto.exchange = line.exchange;
        for (const Position& p : listing.positions)
          if (p.token_id) st.proto.token_id = p.token_id;
      }
      st.newest = std::max(st.newest, now);
      auto pos = std::upper_bound(st.listings.begin(), st.listings.end(), asked,
                                  [](double a, const Listed& l) { return a < l.asked; });
      at = size_t(pos - st.listings.begin());
      st.listings.insert(pos, std::move(listing));
      readings = rebuild(line, st, cur, book, true);
      st.written = cur;
    });
    for (const Reading& r : readings)
      if (r.index == at && (!same_size(r.listed, r.explained) || r.cut != r.asked)) out.emplace_back(line, r);
    if (!keeps(line, st, book, now)) lines_.erase(line);
  }
  venue_listings_[exchange].push_back(VenueListing{asked, answered});
  return out;
}

bool Timeline::fold(const Line& line, State& st, PositionTracker& book, double now) {
  const size_t n = st.fills.size(), nl = st.listings.size();
  if (n == 0 && nl == 0) return false;
  const double edge = now - window_ - kFoldSlack;
  // The listings that fold (their readings fixed): those whose band ended before the edge,
  // and past the cap the oldest; with them the fills they counted, those received before
  // the edge and stamped before every kept listing's band, and past the cap the oldest.
  size_t fl = 0;
  while (fl < nl && st.listings[fl].answered + band_ < edge) ++fl;
  if (nl > kTimelineListings) fl = std::max(fl, nl - kTimelineListings / 2);
  size_t m = fl > 0 ? st.listings[fl - 1].counted : 0;
  size_t limit = n;
  for (size_t j = fl; j < nl; ++j) {
    const double lo = st.listings[j].asked - band_;
    limit = std::min(limit, size_t(std::partition_point(st.fills.begin(), st.fills.end(),
                                                        [&](const Kept& k) { return k.at < lo; }) -
                                   st.fills.begin()));
  }
  size_t by_time = 0;
  while (by_time < n && st.fills[by_time].booked_at < edge) ++by_time;
  m = std::max(m, std::min(by_time, limit));
  if (n > kTimelineFills) {
    m = std::max(m, n - kTimelineFills / 2);
    while (fl < nl && st.listings[fl].counted <= m) ++fl;
  }
  m = std::min(m, n);
  if (m == 0 && fl == 0) return true;
  std::vector<Kept> early(st.fills.begin(), st.fills.begin() + long(m));
  std::vector<Listed> folded;
  for (size_t j = 0; j < fl; ++j) {
    Listed& l = st.listings[j];
    l.fixed = true;
    folded.push_back(std::move(l));
  }
  std::vector<Reading> readings;
  Start next;
  next.positions = replay(line, st.start, early, folded, band_, book.shorts(line.exchange, line.market_id), st.proto,
                          &readings);
  next.counted_to = st.start.counted_to;
  for (const Reading& r : readings) next.counted_to = std::max(next.counted_to, r.cut);
  next.at = std::max(st.start.at, edge);
  st.start = std::move(next);
  st.fills.erase(st.fills.begin(), st.fills.begin() + long(m));
  st.listings.erase(st.listings.begin(), st.listings.begin() + long(fl));
  // The indexes the kept listings counted up to move with the fills.
  for (Listed& l : st.listings) l.counted = l.counted >= m ? l.counted - m : 0;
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
    while (!kept.empty() && kept.front().answered + band_ < now - window_) kept.pop_front();
    it = kept.empty() ? venue_listings_.erase(it) : std::next(it);
  }
}

std::string Timeline::dump() const {
  std::lock_guard<std::mutex> lk(mu_);
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& [line, st] : lines_) {
    nlohmann::json fills = nlohmann::json::array();
    for (const Kept& k : st.fills)
      fills.push_back(nlohmann::json::array({num(k.at), num(k.made_at), num(k.booked_at), k.seq, num(k.size),
                                             num(k.price), num(k.fee), num(k.base_fee), num(k.multiplier),
                                             int(k.side), int(k.order_side)}));
    nlohmann::json listings = nlohmann::json::array();
    for (const Listed& l : st.listings)
      listings.push_back(nlohmann::json{{"asked", num(l.asked)},
                                        {"answered", num(l.answered)},
                                        {"positions", positions_json(l.positions)},
                                        {"fixed", l.fixed},
                                        {"cut_at", num(l.cut_at)},
                                        {"cut_seq", l.cut_seq},
                                        {"cut", num(l.cut)},
                                        {"counted", l.counted}});
    lines.push_back(nlohmann::json{
        {"exchange", line.exchange},
        {"market", line.market_id},
        {"lane", int(line.lane)},
        {"nets", line.nets},
        {"token", st.proto.token_id ? nlohmann::json(*st.proto.token_id) : nlohmann::json(nullptr)},
        {"start", nlohmann::json{{"positions", positions_json(st.start.positions)},
                                 {"at", num(st.start.at)},
                                 {"counted_to", num(st.start.counted_to)}}},
        {"fills", std::move(fills)},
        {"listings", std::move(listings)},
        {"written", positions_json(st.written)},
        {"newest", num(st.newest)},
        {"open", st.open}});
  }
  nlohmann::json venues = nlohmann::json::object();
  for (const auto& [venue, kept] : venue_listings_) {
    nlohmann::json v = nlohmann::json::array();
    for (const VenueListing& l : kept) v.push_back(nlohmann::json::array({num(l.asked), num(l.answered)}));
    venues[venue] = std::move(v);
  }
  return nlohmann::json{{"version", kDumpVersion}, {"seq", seq_}, {"swept_at", num(swept_at_)},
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
    if (j.at("version").get<int>() != kDumpVersion) return false;
    seq = j.at("seq").get<uint64_t>();
    swept_at = num_of(j.at("swept_at"), 0.0);
    for (const auto& lj : j.at("lines")) {
      Line line{lj.at("exchange").get<std::string>(), lj.at("market").get<std::string>(),
                Side(lj.at("lane").get<int>()), lj.at("nets").get<bool>()};
      State st;
      st.fresh = false;
      st.proto.market_id = line.market_id;
      st.proto.exchange = line.exchange;
      if (lj.at("token").is_string()) st.proto.token_id = lj.at("token").get<std::string>();
      st.start.positions = positions_of(lj.at("start").at("positions"));
      st.start.at = num_of(lj.at("start").at("at"), 0.0);
      st.start.counted_to = num_of(lj.at("start").at("counted_to"), 0.0);
      for (const auto& f : lj.at("fills")) {
        Kept k;
        k.at = num_of(f.at(0), 0.0);
        k.made_at = num_of(f.at(1));
        k.booked_at = num_of(f.at(2), 0.0);
        k.seq = f.at(3).get<uint64_t>();
        k.size = num_of(f.at(4), 0.0);
        k.price = num_of(f.at(5), 0.0);
        k.fee = num_of(f.at(6), 0.0);
        k.base_fee = num_of(f.at(7), 0.0);
        k.multiplier = num_of(f.at(8), 1.0);
        k.side = Side(f.at(9).get<int>());
        k.order_side = OrderSide(f.at(10).get<int>());
        st.fills.push_back(k);
      }
      for (const auto& l : lj.at("listings")) {
        Listed listed;
        listed.asked = num_of(l.at("asked"), 0.0);
        listed.answered = num_of(l.at("answered"), 0.0);
        listed.positions = positions_of(l.at("positions"));
        listed.fixed = l.at("fixed").get<bool>();
        listed.cut_at = num_of(l.at("cut_at"), -kInf);
        listed.cut_seq = l.at("cut_seq").get<uint64_t>();
        listed.cut = num_of(l.at("cut"));
        listed.counted = l.at("counted").get<size_t>();
        st.listings.push_back(std::move(listed));
      }
      st.written = positions_of(lj.at("written"));
      st.newest = num_of(lj.at("newest"), 0.0);
      st.open = lj.at("open").get<bool>();
      lines.emplace(std::move(line), std::move(st));
    }
    for (const auto& [venue, kept] : j.at("venues").items())
      for (const auto& l : kept) venues[venue].push_back(VenueListing{num_of(l.at(0), 0.0), num_of(l.at(1), 0.0)});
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

std::string Timeline::positions_text(const std::vector<Position>& positions) { return positions_json(positions).dump(); }

std::optional<std::vector<Position>> Timeline::positions_from_text(const std::string& text) {
  try {
    return positions_of(nlohmann::json::parse(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Timeline::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.clear();
  venue_listings_.clear();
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
