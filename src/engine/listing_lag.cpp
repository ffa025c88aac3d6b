#include "engine/listing_lag.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>

#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
// The newest moves kept per line (a line that trades faster keeps its newest window only).
constexpr size_t kMovesKept = 64;

// Whether two numbers of a line are the same size, up to the rounding of summed sizes.
bool same_size(double a, double b) {
  const double scale = std::max(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) <= std::max(kPositionEpsilon, 1e-9 * scale);
}

bool netted(const ListingLag::Line& line) { return line.nets && line.lane != Side::Long; }

// A position's share of its line's number (No counts down where the outcomes net).
double signed_size(const ListingLag::Line& line, const Position& p) {
  return netted(line) && p.side == Side::No ? -p.size : p.size;
}

// A market's name without its punctuation, in capitals: two lines whose names give the same
// are one market the venue names two ways (Alpaca's fills "BTCUSD", its positions "BTC/USD").
std::string plain_name(const std::string& market_id) {
  std::string out;
  for (char c : market_id)
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(char(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

bool on_line(const ListingLag::Line& line, const Position& p) {
  if (p.market_id != line.market_id || p.exchange != line.exchange) return false;
  return netted(line) ? p.side != Side::Long : p.side == line.lane;
}

}  // namespace

size_t ListingLag::LineHash::operator()(const Line& l) const {
  return std::hash<std::string>{}(l.market_id) * 31u + std::hash<std::string>{}(l.exchange) * 7u +
         static_cast<size_t>(l.lane);
}

ListingLag::Line ListingLag::line_of(const std::string& exchange, const std::string& market_id, Side side,
                                     bool nets) {
  return Line{exchange, market_id, nets && side != Side::Long ? Side::Yes : side, nets};
}

std::vector<Side> ListingLag::sides_of(const Line& line) {
  if (netted(line)) return {Side::Yes, Side::No};
  return {line.lane};
}

double ListingLag::value_of(const Line& line, const std::vector<Position>& positions) {
  double v = 0.0;
  for (const Position& p : positions)
    if (on_line(line, p)) v += signed_size(line, p);
  return v;
}

double ListingLag::move_of(const Fill& f, bool nets) {
  if (nets && f.side != Side::Long) {
    const bool up = (f.side == Side::Yes) == (f.order_side == OrderSide::Buy);
    return up ? f.size : -f.size;
  }
  if (f.order_side == OrderSide::Sell) return -f.size;
  // A buy grows by its size less what the venue kept of it as its fee (as the book books it).
  if (std::isfinite(f.base_fee) && f.base_fee > 0.0) return f.base_fee < f.size ? f.size - f.base_fee : 0.0;
  return f.size;
}

void ListingLag::set_window(std::chrono::milliseconds window) {
  std::lock_guard<std::mutex> lk(mu_);
  window_ = window;
  if (window.count() <= 0) {
    moves_.clear();
    ahead_.clear();
    behind_since_.clear();
  }
}

void ListingLag::prune(Clock::time_point now) {
  for (auto it = moves_.begin(); it != moves_.end();) {
    std::deque<Move>& moves = it->second;
    while (!moves.empty() && now - moves.front().at > window_) moves.pop_front();
    it = moves.empty() ? moves_.erase(it) : std::next(it);
  }
  for (auto it = ahead_.begin(); it != ahead_.end();) {
    if (now - it->second.taken <= window_) {
      ++it;
      continue;
    }
    VT_INFO(kTarget, "fills a position listing counted were not listed in time: the listing stands",
            log::kv("exchange", it->first.exchange), log::kv("market", it->first.market_id),
            log::disp("side", name(it->first.lane)), log::kv("counted", it->second.counted));
    it = ahead_.erase(it);
  }
}

ListingLag::Taken ListingLag::take(const std::string& exchange, bool nets, const std::vector<Position>& book,
                                   const std::vector<Position>& listed, double asked_at, Clock::time_point now) {
  // The lines in the listing's order, then those only the book holds; each with its
  // positions on either side.
  std::vector<Line> lines;
  std::unordered_map<Line, std::pair<std::vector<Position>, std::vector<Position>>, LineHash> parts;
  auto add = [&](const Position& p, bool from_listing) {
    Position q = p;
    q.exchange = exchange;
    const Line line = line_of(exchange, q.market_id, q.side, nets);
    auto [it, fresh] = parts.try_emplace(line);
    if (fresh) lines.push_back(line);
    (from_listing ? it->second.second : it->second.first).push_back(std::move(q));
  };
  for (const Position& p : listed) add(p, true);
  for (const Position& p : book)
    if (p.exchange == exchange) add(p, false);

  // The lines of one market named two ways are in step when together they are: the
  // listing's name is taken, and nothing is behind or ahead.
  std::vector<char> in_step(lines.size(), 0);
  std::unordered_map<std::string, std::vector<size_t>> named;
  for (size_t i = 0; i < lines.size(); ++i)
    named[plain_name(lines[i].market_id) + '\n' + name(lines[i].lane)].push_back(i);
  for (const auto& [_, same] : named) {
    if (same.size() < 2) continue;
    double booked = 0.0, listed_size = 0.0;
    for (size_t i : same) {
      booked += value_of(lines[i], parts[lines[i]].first);
      listed_size += value_of(lines[i], parts[lines[i]].second);
    }
    if (same_size(listed_size, booked))
      for (size_t i : same) in_step[i] = 1;
  }

  Taken out;
  std::lock_guard<std::mutex> lk(mu_);
  prune(now);
  const bool allowed = window_.count() > 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    auto& [mine, theirs] = parts[line];
    const double booked = value_of(line, mine), listed_size = value_of(line, theirs);
    auto moves = moves_.find(line);
    auto behind_since = behind_since_.find(line);
    if (in_step[i] || same_size(listed_size, booked)) {
      out.positions.insert(out.positions.end(), theirs.begin(), theirs.end());
      if (moves != moves_.end()) moves_.erase(moves);  // the listing counts them all
      if (behind_since != behind_since_.end()) behind_since_.erase(behind_since);
      continue;
    }
    // Behind: the listing is the book less what its newest fills moved; no longer than the
    // window, however the fills that explain it change from one listing to the next.
    bool counts_ahead = allowed;
    if (behind_since != behind_since_.end() && now - behind_since->second > window_) {
      counts_ahead = false;
      behind_since_.erase(behind_since);
      behind_since = behind_since_.end();
    } else if (moves != moves_.end()) {
      std::deque<Move>& recent = moves->second;
      double newest = 0.0;
      size_t from = recent.size();
      for (size_t k = recent.size(); k-- > 0;) {
        newest += recent[k].move;
        if (same_size(listed_size, booked - newest)) {
          from = k;
          break;
        }
      }
      if (from < recent.size()) {
        out.positions.insert(out.positions.end(), mine.begin(), mine.end());
        out.behind.push_back({line, listed_size, booked});
        // The older ones the listing counts.
        recent.erase(recent.begin(), recent.begin() + long(from));
        behind_since_.try_emplace(line, now);
        continue;
      }
    }
    if (moves != moves_.end()) moves_.erase(moves);
    if (behind_since != behind_since_.end()) behind_since_.erase(behind_since);
    out.positions.insert(out.positions.end(), theirs.begin(), theirs.end());
    out.ahead.push_back({line, listed_size, booked});
    if (!counts_ahead) continue;
    auto [ahead, fresh] = ahead_.try_emplace(line);
    if (fresh) {
      for (const Position& p : mine)
        if (p.size != 0.0 && std::isfinite(p.size)) ahead->second.before = p;
    }
    ahead->second.counted += listed_size - booked;
    ahead->second.taken = now;
    ahead->second.asked_at = asked_at;
    if (same_size(ahead->second.counted, 0.0)) ahead_.erase(ahead);
  }
  return out;
}

void ListingLag::booked(const Line& line, double move, Clock::time_point now) {
  if (same_size(move, 0.0)) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (window_.count() <= 0) return;
  std::deque<Move>& moves = moves_[line];
  moves.push_back({now, move});
  while (moves.size() > kMovesKept || now - moves.front().at > window_) moves.pop_front();
}

bool ListingLag::counts_ahead(const Line& line, Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (ahead_.empty()) return false;
  auto it = ahead_.find(line);
  if (it == ahead_.end()) return false;
  if (now - it->second.taken > window_) {
    prune(now);
    return false;
  }
  return true;
}

std::optional<double> ListingLag::claim(const Line& line, std::optional<double> created_at,
                                        Clock::time_point now, std::optional<Position>& before) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = ahead_.find(line);
  if (it == ahead_.end() || now - it->second.taken > window_) return std::nullopt;
  Ahead& a = it->second;
  // Only a fill of an order made before the listing was asked for (the listing cannot count
  // the fill of one made after it).
  if (created_at && *created_at > a.asked_at) return std::nullopt;
  // The fills the listing counted are the first of the line listed after those booked, in
  // the order the venue made them, and may go either way (a buy, then a sale past it). The
  // first takes back all it counted, whichever way it goes: the line is back where the book
  // held it, and each fill moves it and realizes its P&L as it did at the venue. Taken back
  // fill by fill, a buy would close the short a later sale opened, or a sale past 0 open its
  // short on nothing held, realizing what the venue never did.
  const double counted = a.counted;
  before = a.before;
  ahead_.erase(it);
  return counted;
}

std::optional<ListingLag::Counted> ListingLag::counted_ahead(const Line& line, Clock::time_point now) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = ahead_.find(line);
  if (it == ahead_.end() || now - it->second.taken > window_) return std::nullopt;
  return Counted{it->second.counted, it->second.asked_at};
}

std::vector<Position> ListingLag::uncounted(std::vector<Position> positions, Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  prune(now);
  for (const auto& [line, a] : ahead_) {
    std::vector<Position> mine;
    auto rest = std::stable_partition(positions.begin(), positions.end(),
                                      [&](const Position& p) { return !on_line(line, p); });
    mine.assign(std::make_move_iterator(rest), std::make_move_iterator(positions.end()));
    positions.erase(rest, positions.end());
    take_back(line, mine, a.counted, a.before);
    positions.insert(positions.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
  }
  positions.erase(std::remove_if(positions.begin(), positions.end(),
                                 [](const Position& p) {
                                   return !(p.size > 0.0 || p.size < 0.0) && !(std::fabs(p.realized_pnl) > kEpsilon);
                                 }),
                  positions.end());
  return positions;
}

void take_back(const ListingLag::Line& line, std::vector<Position>& positions, double amount,
               const std::optional<Position>& before) {
  if (!(std::fabs(amount) > kPositionEpsilon)) return;
  // The position of the line that holds it on the `up` side of 0 (made when there is none).
  auto slot = [&](bool up) -> Position& {
    const Side side = netted(line) ? (up ? Side::Yes : Side::No) : line.lane;
    for (Position& p : positions)
      if (p.side == side) return p;
    Position p;
    p.exchange = line.exchange;
    p.market_id = line.market_id;
    p.side = side;
    if (before && before->side == side) p.token_id = before->token_id;
    if (before) p.multiplier = before->multiplier;
    positions.push_back(std::move(p));
    return positions.back();
  };
  double move = -amount;
  const double v = ListingLag::value_of(line, positions);
  if ((v > 0.0 || v < 0.0) && move * v < 0.0) {
    // Towards 0: off the position held, at its entry.
    Position& held = slot(v > 0.0);
    const double mag = std::fabs(held.size);
    const double off = std::min(mag, std::fabs(move));
    const double left = mag - off > kPositionEpsilon ? mag - off : 0.0;
    held.unrealized_pnl = mag > 0.0 ? held.unrealized_pnl * left / mag : 0.0;
    held.size = held.size < 0.0 ? -left : left;
    move += move > 0.0 ? -off : off;
  }
  if (!(std::fabs(move) > kPositionEpsilon)) return;
  // Away from 0: added at the entry the book held that way before the listing.
  Position& added = slot(move > 0.0);
  const double mag = std::fabs(added.size), more = std::fabs(move);
  const bool before_same_way = before && before->side == added.side && signed_size(line, *before) * move > 0.0;
  const double entry = before_same_way ? before->avg_entry_price : mag > 0.0 ? added.avg_entry_price
                                                                   : before ? before->avg_entry_price
                                                                            : added.avg_entry_price;
  added.avg_entry_price = (mag * added.avg_entry_price + more * entry) / (mag + more);
  const double size = mag + more;
  added.size = netted(line) || move > 0.0 ? size : -size;
}

}  // namespace vt
