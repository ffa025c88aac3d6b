/*
 * Keeps the fittest genome found so far for each cell of a four-dimensional behaviour grid. Adding
 * a genome works out its cell and replaces the occupant only if the newcomer is fitter; queries
 * scan or look up cells and hand back clones, so callers never hold a reference into the map.
 * Access to the map goes through one locking helper, which also shuts the archive after a failure.
 * Restoring rebuilds the whole map from text keys and numeric fields, and makes each rebuilt
 * genome agree with the cell named by its key.
 */
#include "hive/map_elites.h"

#include <cmath>

#include "hive/sort_desc.h"
#include "util/error.h"

namespace vt::hive {

MAPElitesArchive::MAPElitesArchive() : s_(std::make_unique<State>()) {}

// Runs f on the state under the mutex; an exception escaping f leaves the map
// possibly half-changed, so the archive refuses every later call.
template <class F>
auto MAPElitesArchive::locked(F&& f) const {
  // The mutex is not recursive, so f must not call back into the archive. The plain auto return
  // type passes results back by value.
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->poisoned) throw vt::Panic("MAPElitesArchive is unusable after an earlier failure");
  try {
    return f(*s_);
  } catch (...) {
    s_->poisoned = true;
    throw;
  }
}

// The genome reports the same cell the archive files it under.
BehaviorCell MAPElitesArchive::cell_of(const StrategyGenome& genome) { return genome.behavior_cell(); }

bool MAPElitesArchive::add(const StrategyGenome& genome) {
  // Done before locking, so a failure here does not make the archive unusable.
  BehaviorCell cell = cell_of(genome);
  return locked([&](State& s) {
    auto it = s.cells.find(cell);
    if (it != s.cells.end()) {
      // The occupant keeps its cell on equal fitness: against 1.2, a newcomer at 1.2 is refused
      // and one at 1.3 gets in.
      if (it->second.fitness >= genome.fitness) return false;
      it->second = genome.clone();
      return true;
    }
    s.cells.emplace(cell, genome.clone());
    return true;
  });
}

std::optional<StrategyGenome> MAPElitesArchive::get(uint8_t hp, uint8_t db, uint8_t vp, uint8_t af) const {
  BehaviorCell cell{hp, db, vp, af};
  return locked([&](State& s) -> std::optional<StrategyGenome> {
    auto it = s.cells.find(cell);
    if (it == s.cells.end()) return std::nullopt;
    return it->second.clone();
  });
}

// Running choice over the qualifying cells: a later match replaces the current
// choice unless the current one is strictly fitter.
std::optional<StrategyGenome> MAPElitesArchive::best_where(
    const std::function<bool(const BehaviorCell&)>& pred) const {
  return locked([&](State& s) -> std::optional<StrategyGenome> {
    const StrategyGenome* best = nullptr;
    for (const auto& [cell, g] : s.cells) {
      if (!pred(cell)) continue;
      if (best && best->fitness > g.fitness) continue;
      best = &g;
    }
    if (!best) return std::nullopt;
    // The pointer leads into the map and is valid only under the lock, so the clone is made here.
    return best->clone();
  });
}

// Directional bins 3 and 4 count as trending and 0 and 1 as mean reverting; bin 2 belongs to
// neither, just as volatility bin 1 is neither volatile nor quiet. Names must match exactly, and
// an unknown one gives no result.
std::optional<StrategyGenome> MAPElitesArchive::get_best_for_regime(const std::string& regime) const {
  if (regime == "trending") return best_where([](const BehaviorCell& c) { return c.db > 2; });
  if (regime == "mean_reverting") return best_where([](const BehaviorCell& c) { return c.db < 2; });
  if (regime == "volatile") return best_where([](const BehaviorCell& c) { return c.vp == 2; });
  if (regime == "quiet") return best_where([](const BehaviorCell& c) { return c.vp == 0; });
  return std::nullopt;
}

std::optional<StrategyGenome> MAPElitesArchive::get_best_for_asset(const std::string& asset_class) const {
  uint8_t bin;
  // These numbers must agree with the order of kAssetNames, which restored_entry uses to turn a
  // bin back into a name.
  if (asset_class == "pm") bin = 0;
  else if (asset_class == "crypto") bin = 1;
  else if (asset_class == "equity") bin = 2;
  else if (asset_class == "cross") bin = 3;
  else return std::nullopt;
  return best_where([bin](const BehaviorCell& c) { return c.af == bin; });
}

std::vector<StrategyGenome> MAPElitesArchive::get_all() const {
  return locked([&](State& s) {
    std::vector<StrategyGenome> out;
    out.reserve(s.cells.size());
    for (const auto& [cell, g] : s.cells) out.push_back(g.clone());
    return out;
  });
}

// Clones and sorts every elite before cutting the list, so the cost depends on the filled cells
// and not on n. Asking for more than there are returns them all.
std::vector<StrategyGenome> MAPElitesArchive::best_n(uint64_t n) const {
  return locked([&](State& s) {
    std::vector<StrategyGenome> out;
    out.reserve(s.cells.size());
    for (const auto& [cell, g] : s.cells) out.push_back(g.clone());
    stable_sort_desc(out, [](const StrategyGenome& g) { return g.fitness; });
    if (n < out.size()) out.resize(size_t(n));
    return out;
  });
}

uint64_t MAPElitesArchive::cells_filled() const {
  return locked([&](State& s) { return uint64_t(s.cells.size()); });
}

double MAPElitesArchive::coverage() const {
  // The grid has 5 x 5 x 3 x 4 = 300 cells, the ranges checked in restored_entry; 75 filled cells
  // give 0.25. The constant must change with the bins.
  return locked([&](State& s) { return double(s.cells.size()) / 300.0; });
}

void MAPElitesArchive::clear() {
  locked([&](State& s) { s.cells.clear(); });
}

// The callback runs under the lock: it must not call the archive, and an exception it throws makes
// the archive refuse later calls. The references it receives should not be kept after it returns.
void MAPElitesArchive::for_each_elite(
    const std::function<void(const BehaviorCell&, const StrategyGenome&)>& f) const {
  locked([&](State& s) {
    for (const auto& [cell, g] : s.cells) f(cell, g);
  });
}

namespace {

// An unsigned 8-bit decimal: digits with an optional leading '+', leading zeros
// allowed, at most 255.
std::optional<uint8_t> parse_u8(const std::string& piece) {
  size_t i = 0;
  if (i < piece.size() && piece[i] == '+') ++i;
  if (i == piece.size()) return std::nullopt;
  unsigned v = 0;
  for (; i < piece.size(); ++i) {
    char c = piece[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    // Checking after each digit keeps v small, so a long run of digits cannot overflow: "256"
    // fails at its third digit, while "007" and "+7" both give 7.
    if (v > 255) return std::nullopt;
  }
  return uint8_t(v);
}

// A count field: limited to [0, 4294967295] and truncated toward zero; NaN gives 0.
uint32_t count_field(const RestoreFields& f, const char* name) {
  auto it = f.find(name);
  if (it == f.end()) return 0;
  double v = it->second;
  // Written as a negated comparison so that NaN is caught together with zero and negative values.
  // Both limits are tested before the cast, because converting an out-of-range double to an
  // integer is undefined.
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return uint32_t(v);
}

double float_field(const RestoreFields& f, const char* name, double absent) {
  auto it = f.find(name);
  return it == f.end() ? absent : it->second;
}

const char* const kAssetNames[4] = {"pm", "crypto", "equity", "cross"};

}  // namespace

// Turns a key such as "4_1_2_0" (holding, direction, volatility and asset bins) and its fields
// into a genome. A malformed key gives no entry, whereas missing fields only fall back to
// defaults.
std::optional<std::pair<BehaviorCell, StrategyGenome>> MAPElitesArchive::restored_entry(
    const std::string& key, const RestoreFields& fields) {
  uint8_t parts[4];
  size_t count = 0, start = 0;
  while (true) {
    size_t end = key.find('_', start);
    std::string piece = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Tested before the piece is stored, so a fifth piece cannot write past the array. A trailing
    // underscore also ends here or, after fewer pieces, fails as an empty number.
    if (count == 4) return std::nullopt;
    auto v = parse_u8(piece);
    if (!v) return std::nullopt;
    parts[count++] = *v;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (count != 4) return std::nullopt;
  BehaviorCell cell{parts[0], parts[1], parts[2], parts[3]};
  if (cell.hp > 4 || cell.db > 4 || cell.vp > 2 || cell.af > 3) return std::nullopt;

  StrategyGenome g;
  // The fields carry only numbers, so the id is built from the cell, and source and archetype get
  // fixed values.
  g.genome_id = "restored_" + cell.text();
  g.source = SpawnSource::Template;
  g.archetype = std::nullopt;
  g.asset_focus = kAssetNames[cell.af];
  const double hp = cell.hp, db = cell.db, vp = cell.vp;
  // The three defaults are the lower edges of the bins: holding bin 2 gives 241,920 seconds of a
  // seven-day range, direction bin 3 gives 0.2 and volatility bin 1 gives a third.
  g.holding_period = float_field(fields, "holding_period", hp / 5.0 * 7.0 * 24.0 * 3600.0);
  g.directional_bias = float_field(fields, "directional_bias", db / 5.0 * 2.0 - 1.0);
  g.volatility_pref = float_field(fields, "volatility_pref", vp / 3.0);
  g.fitness = float_field(fields, "fitness", 0.0);
  g.sharpe = float_field(fields, "sharpe", 0.0);
  g.max_drawdown = float_field(fields, "max_drawdown", 0.0);
  g.generation = count_field(fields, "generation");
  g.num_trades = count_field(fields, "num_trades");
  g.complexity = count_field(fields, "complexity");

  // The key decides the cell. If the values fall in another one, through supplied fields or
  // rounding at a bin edge, all three are replaced by bin midpoints, even those supplied: bins 2,
  // 3 and 1 give 302,400 seconds, 0.4 and 0.5.
  if (cell_of(g) != cell) {
    g.holding_period = (hp + 0.5) / 5.0 * 7.0 * 24.0 * 3600.0;
    g.directional_bias = (db + 0.5) / 5.0 * 2.0 - 1.0;
    g.volatility_pref = (vp + 0.5) / 3.0;
  }
  return std::make_pair(cell, std::move(g));
}

// Clearing and refilling happen under one lock, so no reader sees a partly restored map. Entries
// that cannot be read are skipped, and empty data leaves the archive empty.
void MAPElitesArchive::restore(const RestoreData& data) {
  locked([&](State& s) {
    s.cells.clear();
    for (const auto& [key, fields] : data) {
      auto entry = restored_entry(key, fields);
      if (!entry) continue;
      // Keys such as "1_2_0_3" and "01_2_0_3" name the same cell; the one visited later wins,
      // whatever its fitness.
      s.cells.insert_or_assign(entry->first, std::move(entry->second));
    }
  });
}

}  // namespace vt::hive
