#pragma once
// The MAP-Elites archive: a 5 x 5 x 3 x 4 grid of behavioural niches, each
// holding at most one genome, the fittest offered to it so far.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive/genome.h"

namespace vt::hive {

// Numeric fields of one cell as `restore` reads them (name -> value).
using RestoreFields = std::unordered_map<std::string, double>;
// Cell text ("hp_db_vp_af") -> fields.
using RestoreData = std::unordered_map<std::string, RestoreFields>;

class MAPElitesArchive {
 public:
  static constexpr size_t kCells = 300;

  MAPElitesArchive();
  MAPElitesArchive(MAPElitesArchive&&) noexcept = default;
  MAPElitesArchive& operator=(MAPElitesArchive&&) noexcept = default;

  static BehaviorCell cell_of(const StrategyGenome& genome);

  // Files a copy of the genome in its cell when the cell is empty or the genome
  // is strictly fitter than the occupant (a NaN on either side lets it in).
  bool add(const StrategyGenome& genome);
  std::optional<StrategyGenome> get(uint8_t hp, uint8_t db, uint8_t vp, uint8_t af) const;
  std::optional<StrategyGenome> get_best_for_regime(const std::string& regime) const;
  std::optional<StrategyGenome> get_best_for_asset(const std::string& asset_class) const;
  std::vector<StrategyGenome> get_all() const;
  std::vector<StrategyGenome> best_n(uint64_t n) const;
  double coverage() const;
  uint64_t cells_filled() const;
  void restore(const RestoreData& data);
  void clear();

  // Calls f for every elite under the lock (the snapshot). f must not call
  // back into the archive.
  void for_each_elite(const std::function<void(const BehaviorCell&, const StrategyGenome&)>& f) const;

  // The genome `restore` rebuilds for one entry, or nothing for a malformed key.
  static std::optional<std::pair<BehaviorCell, StrategyGenome>> restored_entry(const std::string& key,
                                                                              const RestoreFields& fields);

 private:
  using Cells = std::unordered_map<BehaviorCell, StrategyGenome, BehaviorCellHash>;
  struct State {
    std::mutex mu;
    bool poisoned = false;
    Cells cells;
  };
  template <class F>
  auto locked(F&& f) const;
  std::optional<StrategyGenome> best_where(const std::function<bool(const BehaviorCell&)>& pred) const;

  std::unique_ptr<State> s_;
};

}  // namespace vt::hive
