// The engine against a model venue of the test's own, over thousands of random
// interleavings: the model holds the truth (each market's position and entry, every fill
// with the venue's stamp, the resting orders) and answers as venues document theirs:
// - fills listed 0-10 s after they were made, stamped by a venue clock up to 2 s off, in
//   whole seconds, milliseconds or microseconds;
// - a position listing computed at a venue moment inside its answer's flight, so that it
//   may count fills its fill listing shows only later, or leave out ones listed already;
//   one venue stamps its whole listing with that moment (as Hyperliquid's `time`), one each
//   position with the last time it changed it (as Kalshi's `last_updated_ts`), one stamps
//   nothing (as Alpaca);
// - every answer carries the venue's time in whole seconds (a `Date` header), from which
//   the venue's connector bounds its clock (ListingClock): the venue's time of the answer
//   in [date, date + 1), the engine's in [sent, received];
// - holdings from before the engine, another client trading the account, corrections and
//   settlements (positions moved without a fill);
// - a stock line that can be short, a spot pair that cannot, a perpetual, and event
//   contracts whose venue nets Yes and No into one line;
// - the engine crashing (dropped without its release; the next engine recovers from the
//   store as it stood) or released, and recovered, at random points.
// Time is the test's: a virtual wall clock (clock::set_source) that the model moves, so
// minutes of venue time cost nothing.
//
// What must hold, for every interleaving, on every line:
// - an exit sized from positions() never sells past the venue: the engine holds no more
//   in the closing direction than what the venue's answers so far say it holds (the latest
//   listing taken, moved by the fills the engine received that the venue made after that
//   listing's moment), and never the other side of zero;
// - after a listing no fill races (a quiet sync: every fill listed, none near the
//   listing) the book equals the venue;
// - a recovered engine holds what the engine it replaces held, and has realized as much.
// On stamped lines, besides: the book equals what the venue's answers say right after every
// listing, and realized P&L equals the P&L the venue's fills realize in the venue's order
// (the model's own average-cost arithmetic) at every quiet sync. On unstamped lines that
// holds where no change without a fill (a correction, a settlement) fell within a few
// seconds of a fill of the line: the listings cannot tell which came first.
//
// The seed of each failing interleaving is printed; VANTREL_MODEL_SEED=<n> runs that one
// alone. VANTREL_MODEL_SEEDS=<n> sets how many run (default 1000), VANTREL_SOAK_SECS=<s>
// runs fresh seeds for that long instead (a soak against the model's realized P&L), and
// VANTREL_MODEL_BUSY=1 makes the engine sync and poll many times a second while the venue
// trades between (most listings read with fills in their windows).
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/positions.h"
#include "util/clock.h"
#include "util/clock_source.h"

using namespace vt;

namespace {

constexpr double kEps = 1e-9;
// How near a fill a change without one leaves the unstamped listings unable to tell their
// order: a listing's window (its flight, up to 2 s, and the clock's allowance either way)
// and a fill listed up to 10 s late.
constexpr double kChangeNearFill = 15.0;
// Where each interleaving's virtual time begins (2027-01-15).
constexpr double kStart = 1.8e9;

// ---------------------------------------------------------------------------
// Virtual time

std::atomic<double> g_now{0.0};
double virtual_now() { return g_now.load(std::memory_order_acquire); }

struct VirtualClock {
  explicit VirtualClock(double start) {
    g_now.store(start);
    clock::set_source(&virtual_now);
  }
  ~VirtualClock() { clock::set_source(nullptr); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
};

double now() { return virtual_now(); }

// VANTREL_MODEL_TRACE=1: every event of an interleaving on standard error (to read one seed).
bool busy() {
  static const bool on = [] {
    const char* v = std::getenv("VANTREL_MODEL_BUSY");
    return v && *v && *v != '0';
  }();
  return on;
}
bool tracing() {
  static const bool on = [] {
    const char* v = std::getenv("VANTREL_MODEL_TRACE");
    return v && *v && *v != '0';
  }();
  return on;
}
template <class... A>
void trace(const A&... parts) {
  if (!tracing()) return;
  std::ostringstream o;
  o.precision(12);
  o << "[" << std::fixed << now() << "] ";
  o.unsetf(std::ios::fixed);
  (o << ... << parts);
  std::fprintf(stderr, "%s\n", o.str().c_str());
}
void set_now(double t) {
  if (t > g_now.load()) g_now.store(t);
}

struct Rng {
  std::mt19937_64 g;
  explicit Rng(uint64_t seed) : g(seed) {}
  double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(g); }
  bool chance(double p) { return uni(0.0, 1.0) < p; }
};

// ---------------------------------------------------------------------------
// The model venue: the truth

enum class Kind { Shortable, Spot, Netted };
// What a venue stamps its position listing with: nothing, the whole listing's moment, or
// each position's last change.
enum class Stamps { None, Listing, PerPosition };

// One line of the account at the venue: a signed size (Netted: Yes up, No down) and the
// entry price of what is held (of the outcome held, on a netted line).
struct Holding {
  double size = 0.0;
  double entry = 0.0;
};

struct VenueFill {
  Fill fill;
  double made = 0.0;     // the (virtual) wall-clock moment it was made
  double list_at = 0.0;  // from when the fill listing shows it
  uint64_t seq = 0;      // the venue's order of its fills
};

// The venue's own arithmetic of a fill (average cost): what it realizes, and the holding
// after it. `up`: the fill moves the line up (a buy; on a netted line a Yes buy or a No
// sale); `up_price`: what one unit up costs (a netted line: the Yes price).
double book_fill(Holding& h, Kind kind, bool up, double amount, double up_price) {
  const double dir = up ? 1.0 : -1.0;
  // What one unit of the side a move opens costs, and what one unit of the side held
  // fetches: a stock's price either way; on a netted line the Yes price for Yes and one
  // less it for No.
  auto price_of_side = [&](bool yes) { return kind == Kind::Netted && !yes ? 1.0 - up_price : up_price; };
  double realized = 0.0;
  if (std::fabs(h.size) < kEps || h.size * dir > 0.0) {
    const double held = std::fabs(h.size);
    const double p = price_of_side(up);
    h.entry = (held * h.entry + amount * p) / (held + amount);
    h.size = dir * (held + amount);
    return 0.0;
  }
  const double held = std::fabs(h.size);
  const double closed = std::min(held, amount);
  const double p = price_of_side(h.size > 0.0);
  if (kind == Kind::Netted) realized = (p - h.entry) * closed;  // the outcome held, sold back
  else realized = (h.size > 0.0 ? p - h.entry : h.entry - p) * closed;
  const double rest = amount - closed;
  if (rest > kEps) {
    h.size = dir * rest;
    h.entry = price_of_side(up);
  } else {
    h.size = held - closed > kEps ? (h.size > 0.0 ? held - closed : closed - held) : 0.0;
    if (h.size == 0.0) h.entry = 0.0;
  }
  return realized;
}

struct Market {
  std::string id;
  Kind kind;
  double price;  // where it trades now
};

class Venue {
 public:
  Venue(std::string name, bool nets, double skew, double step, Stamps stamps = Stamps::None)
      : name_(std::move(name)), nets_(nets), skew_(skew), step_(step), stamps_(stamps) {}

  const std::string& name() const { return name_; }
  bool nets() const { return nets_; }
  Stamps stamps() const { return stamps_; }
  // The venue's clock at `t` to the second (its answers' Date header).
  double date(double t) const { return std::floor(t + skew_); }
  // A change without a fill was made to `market` within `secs` of one of its fills.
  bool change_near_fill(const std::string& market, double secs) const {
    auto c = changes_.find(market);
    if (c == changes_.end()) return false;
    for (double at : c->second)
      for (const VenueFill& f : fills_)
        if (f.fill.market_id == market && std::fabs(f.made - at) <= secs) return true;
    return false;
  }
  std::vector<Market>& markets() { return markets_; }
  const std::vector<VenueFill>& fills() const { return fills_; }
  const Holding& holding(const std::string& market) { return held_[market]; }
  double realized() const { return realized_; }
  double realized(const std::string& market) const {
    auto it = realized_by_.find(market);
    return it == realized_by_.end() ? 0.0 : it->second;
  }
  Kind kind_of(const std::string& market) const {
    for (const Market& m : markets_)
      if (m.id == market) return m.kind;
    return Kind::Spot;
  }

  // The venue's clock at `t`, written as its fill stamps are (whole seconds, milliseconds,
  // microseconds).
  double stamp(double t) const { return std::floor((t + skew_) / step_) * step_; }

  // A fill made now of `market` (side and order side as the venue writes them), listed
  // `lag` seconds later.
  void execute(const std::string& market, Side side, OrderSide os, double size, double price, double fee,
               const std::string& order_id, double lag) {
    const Kind kind = kind_of(market);
    const bool up = kind == Kind::Netted ? (side == Side::Yes) == (os == OrderSide::Buy) : os == OrderSide::Buy;
    const double up_price = kind == Kind::Netted && side == Side::No ? 1.0 - price : price;
    const double r = book_fill(held_[market], kind, up, size, up_price) - fee;
    realized_ += r;
    realized_by_[market] += r;
    VenueFill v;
    Fill& f = v.fill;
    f.fill_id = name_ + "-t" + std::to_string(fills_.size() + 1);
    f.order_id = order_id;
    f.market_id = market;
    f.side = side;
    f.order_side = os;
    f.price = price;
    f.size = size;
    f.fee = fee;
    f.exchange = name_;
    f.timestamp = stamp(now());
    f.whole_second = step_ == 1.0;
    v.made = now();
    v.list_at = now() + lag;
    // Fills of one stamp are listed in the order made: a venue's listing that shows a fill
    // late shows the later fills of its stamp no sooner (else no one could tell their order).
    for (auto it = fills_.rbegin(); it != fills_.rend() && it->fill.timestamp == f.timestamp; ++it)
      v.list_at = std::max(v.list_at, it->list_at);
    v.seq = fills_.size();
    changed_[market] = f.timestamp;
    trace(name_, " fill ", f.fill_id, " ", market, " ", vt::name(side), " ", vt::name(os), " ", size, " @ ", price, " fee ", fee,
          " order ", order_id, " stamp ", f.timestamp, " listed from ", v.list_at, " -> held ", held_[market].size,
          " entry ", held_[market].entry, " realized ", realized_);
    fills_.push_back(v);
  }
  // A position moved without a fill (a correction, a holding from before, an assignment):
  // by `delta` (up), what it adds entered at `price`.
  void adjust(const std::string& market, double delta, double price) {
    trace(name_, " adjust ", market, " by ", delta, " at ", price);
    Holding& h = held_[market];
    if (std::fabs(delta) < kEps) return;
    changed_[market] = stamp(now());
    changes_[market].push_back(now());
    const double dir = delta > 0 ? 1.0 : -1.0;
    const double amount = std::fabs(delta);
    if (std::fabs(h.size) < kEps || h.size * dir > 0.0) {
      const double held = std::fabs(h.size);
      h.entry = (held * h.entry + amount * price) / (held + amount);
      h.size = dir * (held + amount);
    } else if (amount <= std::fabs(h.size) + kEps) {
      h.size += delta;
      if (std::fabs(h.size) < kEps) h = Holding{};
    } else {
      h.size = dir * (amount - std::fabs(h.size));
      h.entry = price;
    }
  }
  // The market settled: the position is gone (its payout is no fill's P&L).
  void settle(const std::string& market) {
    trace(name_, " settle ", market);
    held_[market] = Holding{};
    changed_[market] = stamp(now());
    changes_[market].push_back(now());
  }

  // The account's positions as the venue lists them now (a venue that stamps each position
  // lists every one it has changed, flat ones too, as Kalshi lists a market traded).
  PositionListing listing() {
    PositionListing out;
    if (stamps_ == Stamps::Listing) out.stamp = stamp(now());
    out.stamp_to_second = step_ == 1.0;
    for (const Market& m : markets_) {
      const Holding& h = held_[m.id];
      const bool touched = stamps_ == Stamps::PerPosition && changed_.count(m.id);
      if (std::fabs(h.size) < kEps && !touched) continue;
      Position p;
      if (stamps_ == Stamps::PerPosition) p.listed_at = changed_[m.id];
      p.listed_to_second = step_ == 1.0;
      p.market_id = m.id;
      p.exchange = name_;
      p.avg_entry_price = h.entry;
      if (m.kind == Kind::Netted) {
        p.side = h.size > 0 ? Side::Yes : Side::No;
        p.size = std::fabs(h.size);
      } else {
        p.side = Side::Long;
        p.size = h.size;
      }
      if (std::fabs(h.size) < kEps) p.size = 0.0;
      p.unrealized_pnl = 0.0;
      p.mark_listed = false;
      out.positions.push_back(p);
    }
    return out;
  }

  struct Resting {
    std::string id;
    std::string market;
    Side side;
    OrderSide os;
    double left;
    double price;
  };
  std::vector<Resting>& resting() { return resting_; }
  std::string place(const OrderRequest& r) {
    const std::string id = name_ + "-o" + std::to_string(++orders_);
    resting_.push_back(Resting{id, r.market_id, r.side, r.order_side, r.size, r.price});
    return id;
  }
  size_t cancel(const std::function<bool(const Resting&)>& which) {
    const size_t before = resting_.size();
    resting_.erase(std::remove_if(resting_.begin(), resting_.end(), which), resting_.end());
    return before - resting_.size();
  }

 private:
  std::string name_;
  bool nets_;
  double skew_;
  double step_;
  Stamps stamps_;
  std::map<std::string, double> changed_;               // each market's last change, by the venue's stamp
  std::map<std::string, std::vector<double>> changes_;  // when each change without a fill was made
  std::vector<Market> markets_;
  std::map<std::string, Holding> held_;
  std::vector<VenueFill> fills_;
  std::vector<Resting> resting_;
  double realized_ = 0.0;
  std::map<std::string, double> realized_by_;
  uint64_t orders_ = 0;
};

// ---------------------------------------------------------------------------
// A connector session: what one engine's connector reads of the venue.

// A position listing as the venue computed it: when, and the numbers.
struct ListingRead {
  double moment = 0.0;
  std::map<std::string, double> values;  // market -> signed size
};

class Session : public Exchange {
 public:
  // `flight`: runs the answer's flight of a position listing (the venue's events meanwhile)
  // and returns the moment the listing is computed at.
  Session(Venue& venue, std::function<void(Session&)> flight, std::vector<char>* received)
      : venue_(venue), flight_(std::move(flight)), received_(received) {}

  bool dead = false;  // the engine's process is gone: nothing it sends reaches the venue
  std::vector<ListingRead> reads;

  // What the answers' Date headers say of the venue's clock: each, the venue's time of the
  // answer in [date, date + 1) and the engine's in [sent, received]; the tightest bounds
  // over the latest answers (as an HTTP client measures skew).
  ListingClock listing_clock() const override {
    if (dates_.empty()) return {};
    ListingClock c{-1e9, 1e9, 0.0};
    for (const Dated& d : dates_) {
      c.offset_lo = std::max(c.offset_lo, d.date - d.received);
      c.offset_hi = std::min(c.offset_hi, d.date + 1.0 - d.sent);
    }
    return c;
  }
  void dated(double sent, double received, double venue_moment) {
    dates_.push_back(Dated{sent, received, venue_.date(venue_moment)});
    if (dates_.size() > 16) dates_.pop_front();
  }

  std::string submit_order(const OrderRequest& r) override {
    if (dead) throw EngineError::exchange("connection lost");
    return venue_.place(r);
  }
  void cancel_order(const std::string& id) override {
    if (dead) throw EngineError::exchange("connection lost");
    venue_.cancel([&](const Venue::Resting& o) { return o.id == id; });
  }
  uint64_t cancel_all() override {
    if (dead) return 0;
    return venue_.cancel([](const Venue::Resting&) { return true; });
  }
  uint64_t cancel_for_market(const std::string& market) override {
    if (dead) return 0;
    return venue_.cancel([&](const Venue::Resting& o) { return o.market == market; });
  }
  const char* name() const override { return venue_.name().c_str(); }
  bool lists_positions() const override { return true; }
  bool shorts_allowed(const std::string& market) const override {
    return venue_.kind_of(market) == Kind::Shortable;
  }
  bool nets_outcomes() const override { return venue_.nets(); }

  // The fills listed by now that this session has not handed over, from its history mark
  // on; a poll's fills oldest first by the venue's stamp, ties in the venue's order.
  std::vector<Fill> poll_fills() override {
    if (dead) return {};
    dated(now(), now(), now());
    std::vector<const VenueFill*> due;
    const auto& all = venue_.fills();
    listed_.resize(all.size(), 0);
    for (size_t i = 0; i < all.size(); ++i) {
      if (listed_[i] || all[i].list_at > now() || all[i].fill.timestamp < mark_) continue;
      listed_[i] = 1;
      due.push_back(&all[i]);
    }
    std::stable_sort(due.begin(), due.end(), [](const VenueFill* a, const VenueFill* b) {
      return a->fill.timestamp < b->fill.timestamp || (a->fill.timestamp == b->fill.timestamp && a->seq < b->seq);
    });
    std::vector<Fill> out;
    for (const VenueFill* v : due) {
      out.push_back(v->fill);
      if (received_) {
        received_->resize(all.size(), 0);
        (*received_)[v->seq] = 1;
      }
    }
    if (!out.empty()) {
      std::string ids;
      for (const Fill& f : out) ids += " " + f.fill_id;
      trace(venue_.name(), " poll lists", ids);
    }
    return out;
  }
  PositionListing fetch_position_listing() override {
    if (dead) throw EngineError::exchange("connection lost");
    const double sent = now();
    flight_(*this);
    dated(sent, now(), reads.back().moment);
    return last_;
  }
  std::vector<Position> fetch_positions() override { return fetch_position_listing().positions; }
  // Set by the flight at its moment.
  void answer(double moment, PositionListing listed) {
    ListingRead r;
    r.moment = moment;
    std::string text;
    for (const Position& p : listed.positions) {
      r.values[p.market_id] = p.side == Side::No ? -p.size : p.size;
      text += " " + p.market_id + "=" + std::to_string(r.values[p.market_id]) + "@" + std::to_string(p.avg_entry_price);
    }
    trace(venue_.name(), " positions listed as of now:", text);
    reads.push_back(std::move(r));
    last_ = std::move(listed);
  }

  // Where the history resumes: a sweep reads again the minute before the mark (the
  // journal drops what it holds); a start's mark is not gone behind.
  void resume_fill_history(double mark) override { mark_ = mark - 60.0; }
  void start_fill_history(double mark) override { mark_ = mark; }

 private:
  Venue& venue_;
  std::function<void(Session&)> flight_;
  std::vector<char>* received_;
  std::vector<char> listed_;
  PositionListing last_;
  double mark_ = -std::numeric_limits<double>::infinity();
  struct Dated {
    double sent, received, date;
  };
  std::deque<Dated> dates_;
};

// ---------------------------------------------------------------------------
// One interleaving

EngineConfig config(const std::string& db) {
  RiskConfig r;
  r.price_min = 1e-6;
  r.price_max = 1e7;
  r.max_position_per_market = 1e9;
  r.max_portfolio_notional = 1e15;
  r.max_order_size = 1e9;
  r.max_daily_drawdown_pct = 1e9;
  r.rate_limit_sustained = 1000000;
  r.rate_limit_burst = 1000000;
  r.dedup_window_ms = 0;
  EngineConfig c;
  c.risk_config = r;
  c.db_path = db;
  return c;
}

// The stores' folder: in memory where the machine has one (/dev/shm), so that thousands of
// interleavings do not wait on the disk's syncs; removed afterwards.
struct StoreDir {
  std::filesystem::path path;
  StoreDir() {
    std::error_code ec;
    const std::filesystem::path shm("/dev/shm");
    const std::filesystem::path base = std::filesystem::is_directory(shm, ec) && access(shm.c_str(), W_OK) == 0
                                           ? shm
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "vt_model_XXXXXX").string();
    path = mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path(tmpl);
  }
  ~StoreDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// The store at `from` as a crash leaves it, copied to `to`: what was committed, nothing more.
void copy_committed(const std::string& from, const std::string& to) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_open(to.c_str(), &dst);
  if (sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main")) {
    sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
  }
  sqlite3_close(dst);
  sqlite3_close(src);
}

struct Failure {
  uint64_t seed;
  std::string what;
};

class Interleaving {
 public:
  explicit Interleaving(uint64_t seed) : seed_(seed), rng_(seed) {
    // Every interleaving from the same moment: a seed run alone is the seed run among others
    // (whole-second stamps fall alike).
    g_now.store(kStart);
    // The stamped venues stamp to the microsecond: a listing's stamp and a fill of the same
    // stamp are in it (a venue stamping coarser leaves such ties to the window).
    const double steps[] = {1.0, 0.001, 1e-6};
    venues_.push_back(std::make_unique<Venue>("alpaca", false, rng_.uni(-2.0, 2.0), steps[rng_.pick(3)]));
    venues_.push_back(std::make_unique<Venue>("kalshi", true, rng_.uni(-2.0, 2.0), 1e-6, Stamps::PerPosition));
    venues_.push_back(std::make_unique<Venue>("hyperliquid", false, rng_.uni(-2.0, 2.0), 1e-6, Stamps::Listing));
    venues_[0]->markets() = {{"AAPL", Kind::Shortable, 190.0}, {"BTCUSD", Kind::Spot, 60000.0}};
    venues_[1]->markets() = {{"KXA", Kind::Netted, 0.55}, {"KXB", Kind::Netted, 0.30}};
    venues_[2]->markets() = {{"ETH", Kind::Shortable, 3000.0}};
  }

  // Runs the interleaving; the first broken promise, if any.
  std::optional<std::string> run(int steps) {
    // Holdings from before the engine.
    for (auto& v : venues_)
      for (Market& m : v->markets())
        if (rng_.chance(0.6)) {
          double d = lot(m) * double(1 + rng_.pick(6));
          if (m.kind != Kind::Spot && rng_.chance(0.4)) d = -d;
          v->adjust(m.id, d, m.kind == Kind::Netted && d < 0 ? 1.0 - m.price : m.price);
        }
    set_now(now() + 30.0);
    db_ = dir_.file("engine.db");
    start_engine(false);
    if (auto bad = quiet_sync("the first sync")) return bad;
    for (step_ = 0; step_ < steps; ++step_) {
      const double r = rng_.uni(0.0, 1.0);
      std::optional<std::string> bad;
      if (tracing()) {
        std::string held;
        for (const auto& [line, size] : engine_lines()) held += " " + line.second + "=" + num(size);
        trace("-- step ", step_, " (engine:", held, ", realized ", engine_->positions().total_realized_pnl(), ")");
      }
      if (busy()) {  // syncs and polls many times a second, the venue trading between
        if (r < 0.35) venue_events(rng_.uni(0.0, 0.5));
        else if (r < 0.55) bad = poll();
        else if (r < 0.85) bad = sync();
        else if (r < 0.95) place();
        else if (r < 0.97) bad = quiet_sync("a quiet sync", false);
        else bad = poll();
      } else if (r < 0.30) venue_events(rng_.uni(0.0, 3.0));
      else if (r < 0.50) bad = poll();
      else if (r < 0.64) bad = sync();
      else if (r < 0.76) place();
      else if (r < 0.80) snapshot();
      else if (r < 0.84) bad = restart(rng_.chance(0.6));
      else if (r < 0.90) bad = quiet_sync("a quiet sync", true);
      else bad = poll();
      if (!bad) bad = check_exits();
      if (bad) return "step " + std::to_string(step_) + ": " + *bad;
    }
    if (auto bad = quiet_sync("the last sync", true)) return "the end: " + *bad;
    engine_.reset();
    return std::nullopt;
  }

 private:
  static double lot(const Market& m) { return m.kind == Kind::Netted ? 1.0 : 0.5; }

  double price_move(Market& m) {
    if (m.kind == Kind::Netted) {
      m.price = std::clamp(std::round((m.price + rng_.uni(-0.03, 0.03)) * 100.0) / 100.0, 0.02, 0.98);
    } else {
      m.price = std::round(m.price * (1.0 + rng_.uni(-0.003, 0.003)) * 100.0) / 100.0;
    }
    return m.price;
  }

  double lag() {
    const double r = rng_.uni(0.0, 1.0);
    if (r < 0.4) return 0.0;
    if (r < 0.75) return rng_.uni(0.0, 1.5);
    return rng_.uni(0.0, 10.0);
  }

  double fee(const Market& m) {
    if (!rng_.chance(0.5)) return 0.0;
    return m.kind == Kind::Netted ? 0.01 * double(rng_.pick(3)) : std::round(rng_.uni(0.0, 0.05) * 100.0) / 100.0;
  }

  // One event of the venue now: another client's trade, or a resting order of the
  // engine's executing (in part or whole).
  void one_event() {
    Venue& v = *venues_[rng_.pick(venues_.size())];
    if (!v.resting().empty() && rng_.chance(0.55)) {
      const size_t i = rng_.pick(v.resting().size());
      Venue::Resting o = v.resting()[i];
      Market* m = market(v, o.market);
      double size = o.left;
      if (rng_.chance(0.35) && size > lot(*m)) size = lot(*m) * double(1 + rng_.pick(size_t(size / lot(*m))));
      size = std::min(size, o.left);
      if (m->kind == Kind::Spot && o.os == OrderSide::Sell) size = std::min(size, v.holding(o.market).size);
      if (size < kEps) {
        v.resting().erase(v.resting().begin() + long(i));
        return;
      }
      v.execute(o.market, o.side, o.os, size, o.price, fee(*m), o.id, lag());
      v.resting()[i].left -= size;
      if (v.resting()[i].left < kEps) v.resting().erase(v.resting().begin() + long(i));
      return;
    }
    Market& m = v.markets()[rng_.pick(v.markets().size())];
    const double p = price_move(m);
    double size = lot(m) * double(1 + rng_.pick(4));
    if (m.kind == Kind::Netted) {
      const Side side = rng_.chance(0.5) ? Side::Yes : Side::No;
      const OrderSide os = rng_.chance(0.6) ? OrderSide::Buy : OrderSide::Sell;
      v.execute(m.id, side, os, size, side == Side::Yes ? p : std::round((1.0 - p) * 100.0) / 100.0, fee(m),
                "elsewhere", lag());
      return;
    }
    OrderSide os = rng_.chance(0.5) ? OrderSide::Buy : OrderSide::Sell;
    if (m.kind == Kind::Spot && os == OrderSide::Sell) {
      size = std::min(size, v.holding(m.id).size);
      if (size < kEps) os = OrderSide::Buy, size = lot(m);
    }
    v.execute(m.id, Side::Long, os, size, p, fee(m), "elsewhere", lag());
  }

  static Market* market(Venue& v, const std::string& id) {
    for (Market& m : v.markets())
      if (m.id == id) return &m;
    return nullptr;
  }

  // The venue's events over the next `secs` seconds.
  void venue_events(double secs) {
    const double end = now() + secs;
    std::vector<double> at;
    const size_t n = rng_.pick(4);
    for (size_t i = 0; i < n; ++i) at.push_back(rng_.uni(now(), end));
    std::sort(at.begin(), at.end());
    for (double t : at) {
      set_now(t);
      one_event();
    }
    set_now(end);
  }

  // A position listing's flight: up to 2 s, some events of the venue on the way, the
  // listing computed at a moment inside it.
  void flight(Venue& v, Session& s, bool quiet) {
    const double asked = now();
    const double d = quiet ? rng_.uni(0.0, 0.3) : rng_.uni(0.0, 2.0);
    const double moment = asked + rng_.uni(0.0, 1.0) * d;
    std::vector<double> at;
    if (!quiet) {
      const size_t n = rng_.chance(0.5) ? 1 + rng_.pick(2) : 0;
      for (size_t i = 0; i < n; ++i) at.push_back(rng_.uni(asked, asked + d));
    }
    std::sort(at.begin(), at.end());
    bool answered = false;
    for (double t : at) {
      if (!answered && t > moment) {
        set_now(moment);
        s.answer(moment, v.listing());
        answered = true;
      }
      set_now(t);
      one_event();
    }
    if (!answered) {
      set_now(moment);
      s.answer(moment, v.listing());
    }
    set_now(asked + d);
  }

  // An engine on the store `db_` (recovering from it, or new).
  void start_engine(bool recovering) {
    ++incarnation_;
    engine_ = std::make_unique<Engine>(config(db_));
    sessions_.clear();
    const ExchangeBackend::Kind kinds[] = {ExchangeBackend::Kind::Alpaca, ExchangeBackend::Kind::Kalshi,
                                           ExchangeBackend::Kind::Hyperliquid};
    for (size_t i = 0; i < venues_.size(); ++i) {
      Venue& v = *venues_[i];
      auto s = std::make_unique<Session>(v, [this, &v](Session& self) { flight(v, self, quiet_); }, &received_[i]);
      sessions_.push_back(s.get());
      engine_->attach_connector(kinds[i], std::move(s));
    }
    if (recovering) engine_->recover_state();
  }

  // What the engine holds of each line: signed (a netted line: Yes less No).
  std::map<std::pair<std::string, std::string>, double> engine_lines() const {
    std::map<std::pair<std::string, std::string>, double> out;
    for (const Position& p : engine_->positions_list())
      out[{p.exchange, p.market_id}] += p.side == Side::No ? -p.size : p.size;
    return out;
  }

  std::optional<std::string> poll() {
    trace("engine: poll_fills");
    try {
      engine_->poll_fills();
    } catch (const std::exception& e) {
      return std::string("poll_fills threw: ") + e.what();
    }
    return std::nullopt;
  }

  // A sync of one venue; what it took is the engine's knowledge from then on.
  std::optional<std::string> sync_venue(size_t i) {
    Session& s = *sessions_[i];
    s.reads.clear();
    trace("engine: sync_positions ", venues_[i]->name());
    try {
      engine_->sync_positions(venues_[i]->name());
    } catch (const EngineError& e) {
      trace("engine: sync failed: ", e.what());
      return std::nullopt;  // fills kept arriving: nothing taken
    }
    if (s.reads.empty()) return std::string("sync took no listing");
    const ListingRead& r = s.reads.back();
    for (const Market& m : venues_[i]->markets()) {
      Known& k = known_[{venues_[i]->name(), m.id}];
      k.has_listing = true;
      k.moment = r.moment;
      auto it = r.values.find(m.id);
      k.value = it == r.values.end() ? 0.0 : it->second;
    }
    ++listings_;
    // A stamped listing leaves no doubt: the book is what the venue's answers say.
    if (venues_[i]->stamps() != Stamps::None) return check_exits(venues_[i].get());
    return std::nullopt;
  }

  std::optional<std::string> sync() {
    quiet_ = false;
    return sync_venue(rng_.pick(venues_.size()));
  }

  void place() {
    Venue& v = *venues_[rng_.pick(venues_.size())];
    Market& m = v.markets()[rng_.pick(v.markets().size())];
    const double p = price_move(m);
    OrderRequest r;
    r.market_id = m.id;
    r.order_type = OrderType::Limit;
    if (m.kind == Kind::Netted) {
      r.side = rng_.chance(0.5) ? Side::Yes : Side::No;
      r.order_side = OrderSide::Buy;
      r.price = r.side == Side::Yes ? p : std::round((1.0 - p) * 100.0) / 100.0;
      r.size = double(1 + rng_.pick(5));
    } else {
      r.side = Side::Long;
      r.price = p;
      r.order_side = rng_.chance(0.5) ? OrderSide::Buy : OrderSide::Sell;
      r.size = lot(m) * double(1 + rng_.pick(6));
      if (m.kind == Kind::Spot && r.order_side == OrderSide::Sell) {
        // An exit: what positions() says is held.
        double held = 0.0;
        for (const Position& pos : engine_->positions_list())
          if (pos.exchange == v.name() && pos.market_id == m.id) held += pos.size;
        if (held < kEps) return;
        r.size = held;
      }
    }
    trace("engine: submit ", r.market_id, " ", name(r.side), " ", name(r.order_side), " ", r.size, " @ ", r.price);
    try {
      engine_->submit_order(r, v.name());
    } catch (const std::exception&) {
      // The engine refused it (its own checks): nothing reached the venue.
    }
  }

  void snapshot() {
    trace("engine: snapshot_positions");
    engine_->snapshot_positions();
  }

  // The engine crashes (or is released) here; the next one recovers from the store.
  std::optional<std::string> restart(bool crash) {
    trace(crash ? "engine: crash, recover" : "engine: release, recover");
    const auto held = engine_lines();
    const double realized = engine_->positions().total_realized_pnl();
    if (crash) {
      const std::string left = dir_.file("crash" + std::to_string(incarnation_) + ".db");
      copy_committed(db_, left);
      for (Session* s : sessions_) s->dead = true;
      engine_.reset();  // its release reaches neither the venue nor the store the next engine opens
      db_ = left;
    } else {
      engine_.reset();
    }
    start_engine(true);
    const auto now_held = engine_lines();
    const char* how = crash ? "after a crash" : "after a release";
    for (const auto& [line, size] : held) {
      auto it = now_held.find(line);
      const double got = it == now_held.end() ? 0.0 : it->second;
      if (std::fabs(got - size) > 1e-9)
        return std::string("recovered ") + how + ": " + line.first + " " + line.second + " holds " + num(got) +
               " where the engine it replaces held " + num(size);
    }
    for (const auto& [line, size] : now_held)
      if (!held.count(line) && std::fabs(size) > 1e-9)
        return std::string("recovered ") + how + ": " + line.first + " " + line.second + " holds " + num(size) +
               " where the engine it replaces held nothing";
    const double now_realized = engine_->positions().total_realized_pnl();
    if (std::fabs(now_realized - realized) > 1e-6 * std::max(1.0, std::fabs(realized)))
      return std::string("recovered ") + how + ": realized P&L " + num(now_realized) + " where the engine it replaces had " +
             num(realized);
    return std::nullopt;
  }

  // Corrections and settlements now and then; then every fill listed and none near the
  // listing: the book is the venue's, and so is the realized P&L.
  std::optional<std::string> quiet_sync(const char* what, bool changes = false) {
    if (changes && rng_.chance(0.3)) {
      Venue& v = *venues_[rng_.pick(venues_.size())];
      Market& m = v.markets()[rng_.pick(v.markets().size())];
      if (rng_.chance(0.3)) {
        v.settle(m.id);
      } else {
        double d = lot(m) * double(1 + rng_.pick(3)) * (rng_.chance(0.5) ? 1.0 : -1.0);
        if (m.kind == Kind::Spot) d = std::max(d, -v.holding(m.id).size);
        v.adjust(m.id, d, m.kind == Kind::Netted && d < 0 ? 1.0 - m.price : m.price);
      }
    }
    set_now(now() + 25.0);
    if (auto bad = poll()) return bad;
    quiet_ = true;
    for (size_t i = 0; i < venues_.size(); ++i) {
        if (auto bad = sync_venue(i)) return bad;
    }
    quiet_ = false;
    const auto held = engine_lines();
    for (auto& v : venues_)
      for (const Market& m : v->markets()) {
        auto it = held.find({v->name(), m.id});
        const double got = it == held.end() ? 0.0 : it->second;
        const double venue = v->holding(m.id).size;
        if (std::fabs(got - venue) > 1e-9)
          return std::string(what) + ": " + v->name() + " " + m.id + " booked " + num(got) + ", the venue holds " +
                 num(venue);
      }
    // Realized P&L, line by line: the venue's fills' own, where the listings can tell where
    // each change without a fill fell against the fills.
    std::map<std::pair<std::string, std::string>, double> booked;
    for (const Position& p : engine_->positions().snapshot_positions()) booked[{p.exchange, p.market_id}] += p.realized_pnl;
    for (auto& v : venues_)
      for (const Market& m : v->markets()) {
        if (v->stamps() == Stamps::None && v->change_near_fill(m.id, kChangeNearFill)) continue;
        const double ours = booked[{v->name(), m.id}], theirs = v->realized(m.id);
        if (std::fabs(ours - theirs) > 1e-6 * std::max(1.0, std::fabs(theirs)))
          return std::string(what) + ": " + v->name() + " " + m.id + " realized P&L " + num(ours) +
                 ", the venue's fills realized " + num(theirs);
      }
    return std::nullopt;
  }

  // On each line, what the venue's answers so far say it holds: the latest listing taken,
  // moved by the fills the engine received that the venue made after its moment, in the
  // venue's order. An exit sized from positions() must not sell past it; on `exact`'s
  // lines (a venue that stamps its listings, just synced) the book is that.
  std::optional<std::string> check_exits(const Venue* exact = nullptr) {
    const auto held = engine_lines();
    for (auto& v : venues_)
      for (const Market& m : v->markets()) {
        const Known& k = known_[{v->name(), m.id}];
        Holding h;
        h.size = k.has_listing ? k.value : 0.0;
        for (const VenueFill& f : v->fills()) {
          const std::vector<char>& got = received_[size_t(&v - &venues_[0])];
          if (f.fill.market_id != m.id || f.seq >= got.size() || !got[f.seq]) continue;
          if (k.has_listing && f.made <= k.moment) continue;
          const bool up = m.kind == Kind::Netted ? (f.fill.side == Side::Yes) == (f.fill.order_side == OrderSide::Buy)
                                                 : f.fill.order_side == OrderSide::Buy;
          const double d = up ? f.fill.size : -f.fill.size;
          h.size += d;
          if (m.kind == Kind::Spot && h.size < 0.0) h.size = 0.0;
        }
        auto it = held.find({v->name(), m.id});
        const double e = it == held.end() ? 0.0 : it->second;
        const double said = h.size;
        const bool past = said >= 0.0 ? (e > said + kEps || e < -kEps) : (e < said - kEps || e > kEps);
        if (past)
          return v->name() + " " + m.id + ": positions() holds " + num(e) + " where the venue's answers say " +
                 num(said) + " (the venue holds " + num(v->holding(m.id).size) + ")";
        if (exact == v.get() && std::fabs(e - said) > kEps)
          return v->name() + " " + m.id + ": a stamped listing taken, positions() holds " + num(e) +
                 " where the venue's answers say " + num(said) + " (the venue holds " + num(v->holding(m.id).size) + ")";
      }
    return std::nullopt;
  }

  static std::string num(double x) {
    std::ostringstream o;
    o.precision(12);
    o << x;
    return o.str();
  }

  struct Known {
    bool has_listing = false;
    double moment = 0.0;
    double value = 0.0;
  };

  uint64_t seed_;
  Rng rng_;
  int step_ = 0;
  std::vector<std::unique_ptr<Venue>> venues_;
  std::vector<Session*> sessions_;
  std::vector<char> received_[3];  // per venue: the fills any engine received
  std::map<std::pair<std::string, std::string>, Known> known_;
  StoreDir dir_;
  std::string db_;
  int incarnation_ = 0;
  bool quiet_ = false;
  std::unique_ptr<Engine> engine_;

 public:
  uint64_t listings_ = 0;  // listings taken
};

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

}  // namespace

TEST(ModelVenue, BookFollowsTheVenueOverRandomInterleavings) {
  VirtualClock time(kStart);
  const uint64_t one = env_u64("VANTREL_MODEL_SEED", 0);
  const uint64_t soak = env_u64("VANTREL_SOAK_SECS", 0);
  const uint64_t count = one ? 1 : env_u64("VANTREL_MODEL_SEEDS", 1000);
  const int steps = int(env_u64("VANTREL_MODEL_STEPS", 60));
  const auto began = std::chrono::steady_clock::now();
  std::vector<Failure> failures;
  uint64_t ran = 0, listings = 0;
  for (uint64_t i = 0;; ++i) {
    if (soak) {
      if (std::chrono::steady_clock::now() - began > std::chrono::seconds(soak)) break;
    } else if (i >= count) {
      break;
    }
    const uint64_t seed = one ? one : (soak ? uint64_t(std::random_device{}()) << 20 | i : i + 1);
    ++ran;
    Interleaving run(seed);
    if (auto bad = run.run(steps)) failures.push_back({seed, *bad});
    listings += run.listings_;
  }
  std::printf("[ model    ] %llu interleavings, %llu listings taken\n", static_cast<unsigned long long>(ran),
              static_cast<unsigned long long>(listings));
  // The kinds of broken promise (the message without its numbers and names of lines), each
  // with how often and its first seed.
  std::map<std::string, std::pair<size_t, uint64_t>> kinds;
  for (const Failure& f : failures) {
    std::string kind;
    const std::string what = f.what.substr(f.what.find(": ") + 2);
    const std::string head = what.substr(0, what.find(';'));
    for (size_t i = 0; i < head.size(); ++i) {
      const char c = head[i];
      const bool exponent = (c == 'e' || c == '+') && i > 0 && std::isdigit(static_cast<unsigned char>(head[i - 1]));
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || exponent)) kind += c;
    }
    auto& k = kinds.try_emplace(kind, 0, f.seed).first->second;
    ++k.first;
  }
  std::ostringstream out;
  for (const auto& [kind, k] : kinds) out << "\n  " << k.first << " x (first: seed " << k.second << ") " << kind;
  out << "\nfirst failures:";
  for (size_t i = 0; i < failures.size() && i < 20; ++i)
    out << "\n  seed " << failures[i].seed << " (VANTREL_MODEL_SEED=" << failures[i].seed << "): " << failures[i].what;
  out << "\nevery failing seed:";
  for (const Failure& f : failures) out << " " << f.seed;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << ran << " interleavings broke a promise:" << out.str();
}

// For the fixed cases: a session of `v` on `e` whose position listing is computed `first` s
// after it was asked for and answered `then` s later, the venue doing nothing meanwhile.
void attach_session(Engine& e, Venue& v, double first, double then) {
  e.attach_connector(ExchangeBackend::Kind::Alpaca, std::make_unique<Session>(v, [&v, first, then](Session& self) {
                       set_now(now() + first);
                       self.answer(now(), v.listing());
                       set_now(now() + then);
                     }, nullptr));
}

// Found by the interleavings (seed 3 on the timeline's first version): a flat listing, then a
// buy of 2 made after its answer but stamped before it was asked for (the venue's clock 1.2 s
// behind). Read alone, the listing allows two readings: it counted the buy (and something no
// fill shows took 2 away: 0 now), or it did not (2 now); the book takes the one nearer zero.
// A later sale then must not carry that reading past zero or past the venue: whichever
// reading, the line's value now is what decides which one cannot make an exit sell past the
// venue, and the sale is booked on it, in one poll with the buy or in a poll of its own.
TEST(ModelVenue, LaterFillsDoNotCarryACautiousReadingPastTheVenue) {
  struct Case {
    double sale;
    bool one_poll;
    int restart;  // the engine released (1) or crashed (2) and recovered between the sync and the polls
    bool held_before = false;
  };
  for (const Case c : {Case{1.0, true, 0}, Case{1.0, false, 0}, Case{2.5, true, 0}, Case{2.5, false, 0},
                       Case{1.0, true, 1}, Case{2.5, true, 1}, Case{1.0, true, 2}, Case{2.5, true, 2},
                       Case{2.5, true, 0, true}, Case{2.5, true, 2, true}, Case{1.0, true, 2, true}}) {
    SCOPED_TRACE("a sale of " + std::to_string(c.sale) + (c.one_poll ? ", one poll" : ", two polls") +
                 (c.restart == 1 ? ", released and recovered" : c.restart == 2 ? ", crashed and recovered" : "") +
                 (c.held_before ? ", 1.5 held before and taken away" : ""));
    VirtualClock time(kStart);
    StoreDir dir;
    Venue v("alpaca", false, -1.2, 0.001);
    v.markets() = {{"AAPL", Kind::Shortable, 190.0}};
    auto e = std::make_unique<Engine>(config(dir.file("e.db")));
    attach_session(*e, v, 0.05, 0.05);
    if (c.held_before) {  // 1.5 held, listed, then taken away by something no fill shows
      v.adjust("AAPL", 1.5, 190.0);
      e->sync_positions(std::string("alpaca"));
      set_now(now() + 25.0);
      v.adjust("AAPL", -1.5, 190.0);
    }
    e->sync_positions(std::string("alpaca"));  // flat
    std::string db = dir.file("e.db");
    if (c.restart == 2) {
      db = dir.file("crashed.db");
      copy_committed(dir.file("e.db"), db);
    }
    if (c.restart) {
      e.reset();
      e = std::make_unique<Engine>(config(db));
      attach_session(*e, v, 0.05, 0.05);
      e->recover_state();
    }
    set_now(now() + 0.5);
    v.execute("AAPL", Side::Long, OrderSide::Buy, 2.0, 190.0, 0.0, "elsewhere", 0.0);
    if (!c.one_poll) e->poll_fills();
    set_now(now() + 2.0);
    v.execute("AAPL", Side::Long, OrderSide::Sell, c.sale, 191.0, 0.0, "elsewhere", 0.0);
    e->poll_fills();
    double held = 0.0;
    for (const Position& p : e->positions_list()) held += p.size;
    const double venue = v.holding("AAPL").size;  // 2 - sale
    if (venue >= 0.0) {
      EXPECT_GE(held, -kEps) << "the book is short where the venue holds " << venue;
      EXPECT_LE(held, venue + kEps);
    } else {
      EXPECT_LE(held, kEps);
      EXPECT_GE(held, venue - kEps) << "the book is shorter than the venue (" << venue << ")";
    }
  }
}

// Found by the interleavings (seed 42 on the timeline's first version): 2 held and listed; a
// sale of 0.5, a buy of 2 and a sale of 1, all booked; a sale of 1 the fill listing shows only
// 10 s later; then a listing of 1.5, asked for after the engine booked the others. The venue
// holds 1.5. The numbers also read as "the listing counted neither the buy nor the last sale"
// (nothing unexplained, 2.5 now), which would have an exit sell 2.5 of 1.5; every reading
// that cannot sell past the venue holds 1.5 or less.
TEST(ModelVenue, AListingExplainedByLeavingFillsOutDoesNotHoldMoreThanTheVenue) {
  for (const bool spot : {true, false}) {
    SCOPED_TRACE(spot ? "a spot pair" : "a line that can be short");
    VirtualClock time(kStart);
    StoreDir dir;
    Venue v("alpaca", false, 0.56, 0.01);
    v.markets() = {{"BTCUSD", spot ? Kind::Spot : Kind::Shortable, 60000.0}};
    Engine e(config(dir.file("e.db")));
    attach_session(e, v, 0.4, 0.4);
    v.adjust("BTCUSD", 2.0, 60000.0);
    e.sync_positions(std::string("alpaca"));
    set_now(now() + 0.3);
    v.execute("BTCUSD", Side::Long, OrderSide::Sell, 0.5, 60109.56, 0.0, "elsewhere", 0.6);
    set_now(now() + 1.6);
    v.execute("BTCUSD", Side::Long, OrderSide::Buy, 2.0, 60105.54, 0.0, "elsewhere", 0.0);
    set_now(now() + 1.2);
    v.execute("BTCUSD", Side::Long, OrderSide::Sell, 1.0, 60143.32, 0.02, "elsewhere", 10.0);
    set_now(now() + 2.8);
    v.execute("BTCUSD", Side::Long, OrderSide::Sell, 1.0, 60138.22, 0.0, "elsewhere", 0.1);
    set_now(now() + 1.0);
    e.poll_fills();
    e.sync_positions(std::string("alpaca"));
    double held = 0.0;
    for (const Position& p : e.positions_list()) held += p.size;
    EXPECT_GE(held, -kEps);
    EXPECT_LE(held, v.holding("BTCUSD").size + kEps) << "the venue holds " << v.holding("BTCUSD").size;
  }
}

// Found by the interleavings (seed 6 on the timeline's first version): 0.5 BTC held at 60,000
// and listed; just after the listing, a buy of 0.5 at 60,050.90 and a sale of 1 at 60,100.43,
// booked in one poll. Read alone, the listing leaves 0 either way (it counted the buy, or it
// counted nothing); the fills explain it only if it counted nothing, and then the sale closes
// 1 at the average 60,025.45: 74.98 realized, as the venue's fills realize it. Booking the
// sale against the 0.5 listed alone realizes 50.215. The next listing (flat, a quiet sync)
// settles it, if the first did not.
TEST(ModelVenue, FillsJustAfterAListingRealizeInTheVenuesOrder) {
  VirtualClock time(kStart);
  StoreDir dir;
  Venue v("alpaca", false, 0.24, 0.01);
  v.markets() = {{"BTCUSD", Kind::Spot, 60000.0}};
  Engine e(config(dir.file("e.db")));
  attach_session(e, v, 0.05, 0.02);
  v.adjust("BTCUSD", 0.5, 60000.0);
  e.sync_positions(std::string("alpaca"));
  set_now(now() + 0.58);
  v.execute("BTCUSD", Side::Long, OrderSide::Buy, 0.5, 60050.9, 0.0, "elsewhere", 2.6);
  set_now(now() + 0.02);
  v.execute("BTCUSD", Side::Long, OrderSide::Sell, 1.0, 60100.43, 0.0, "elsewhere", 0.0);
  set_now(now() + 25.0);
  e.poll_fills();
  const double venue = v.realized();  // (60100.43 - 60025.45) x 1
  EXPECT_NEAR(venue, 74.98, 1e-9);
  EXPECT_TRUE(e.positions_list().empty());
  EXPECT_NEAR(e.positions().total_realized_pnl(), venue, 1e-6) << "after the poll";
  e.sync_positions(std::string("alpaca"));
  EXPECT_TRUE(e.positions_list().empty());
  EXPECT_NEAR(e.positions().total_realized_pnl(), venue, 1e-6) << "after the next listing";
}

// Found by the interleavings (seed 9 on the timeline's second version): 0.5 AAPL held and
// listed (a line that can be short); 1 s after the listing's answer a sale of 2, stamped then.
// Read alone, the listing counted the sale (then something no fill shows added 2: 0.5 now) or
// did not (-1.5 now, as at the venue). The readings straddle zero: the book holds the line
// flat until a later listing tells, never a long where the venue is short.
TEST(ModelVenue, ASaleJustAfterAListingDoesNotLeaveALongWhereTheVenueIsShort) {
  for (const double skew : {0.0, -1.5}) {
    SCOPED_TRACE("the venue's clock " + std::to_string(skew) + " s off");
    VirtualClock time(kStart);
    StoreDir dir;
    Venue v("alpaca", false, skew, 0.01);
    v.markets() = {{"AAPL", Kind::Shortable, 190.0}};
    Engine e(config(dir.file("e.db")));
    attach_session(e, v, 0.05, 0.01);
    v.adjust("AAPL", 0.5, 190.0);
    e.sync_positions(std::string("alpaca"));
    set_now(now() + 1.0);
    v.execute("AAPL", Side::Long, OrderSide::Sell, 2.0, 189.58, 0.01, "elsewhere", 0.0);
    set_now(now() + 1.0);
    e.poll_fills();
    double held = 0.0;
    for (const Position& p : e.positions_list()) held += p.size;
    EXPECT_LE(held, kEps) << "a long where the venue holds " << v.holding("AAPL").size;
    EXPECT_GE(held, v.holding("AAPL").size - kEps);
    // The next listing tells: the venue's short.
    set_now(now() + 15.0);
    e.sync_positions(std::string("alpaca"));
    held = 0.0;
    for (const Position& p : e.positions_list()) held += p.size;
    EXPECT_NEAR(held, -1.5, kEps);
  }
}

// Found by the interleavings (seed 26 on the timeline's second version): Kalshi nets Yes and
// No, its clock 1.65 s behind. 1 Yes held and listed (asked 0.9 s before the listing was
// computed); just after, a No buy of 4 (closing the Yes, opening 3 No) and a Yes buy of 2,
// both stamped before or about the moment the listing was asked for. The venue holds 1 No;
// no reading of the numbers may leave Yes held where the venue holds No.
TEST(ModelVenue, AVenueClockBehindDoesNotTurnNoIntoYes) {
  VirtualClock time(kStart);
  StoreDir dir;
  Venue v("kalshi", true, -1.65, 1.0);
  v.markets() = {{"KXA", Kind::Netted, 0.55}};
  Engine e(config(dir.file("e.db")));
  e.attach_connector(ExchangeBackend::Kind::Kalshi, std::make_unique<Session>(v, [&v](Session& self) {
                       set_now(now() + 0.9);
                       self.answer(now(), v.listing());
                       set_now(now() + 0.1);
                     }, nullptr));
  v.adjust("KXA", 1.0, 0.56);
  e.sync_positions(std::string("kalshi"));
  set_now(now() + 25.0);
  e.sync_positions(std::string("kalshi"));
  set_now(now() + 0.2);
  v.execute("KXA", Side::No, OrderSide::Buy, 4.0, 0.44, 0.0, "elsewhere", 1.4);
  set_now(now() + 0.7);
  v.execute("KXA", Side::Yes, OrderSide::Buy, 2.0, 0.55, 0.01, "elsewhere", 1.0);
  set_now(now() + 1.7);
  e.poll_fills();
  double held = 0.0;  // Yes up, No down
  for (const Position& p : e.positions_list()) held += p.side == Side::No ? -p.size : p.size;
  EXPECT_NEAR(v.holding("KXA").size, -1.0, 1e-12);
  EXPECT_LE(held, kEps) << "Yes held where the venue holds 1 No";
  EXPECT_GE(held, -1.0 - kEps);
}
