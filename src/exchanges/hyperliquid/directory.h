#pragma once
// The Hyperliquid asset directory: coin names to the numeric asset ids that orders and
// cancels carry. A perpetual's id is its position in the "meta" universe; a spot
// market's is 10000 plus its "index" in the "spotMeta" universe.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace vt::hyperliquid {

class AssetDirectory {
 public:
  // Maps every universe element that has a string "name" to its position; returns
  // the universe's length, or nothing when the answer has no "universe" array.
  std::optional<size_t> add_perps(const nlohmann::ordered_json& meta);
  // Maps each element with a string "name" and a non-negative integer "index" to
  // 10000 + index; returns the universe's length, or nothing without the array.
  std::optional<size_t> add_spot(const nlohmann::ordered_json& spot_meta);

  // The asset id of a coin (exact, case-sensitive). Throws EngineError::Exchange
  // "hyperliquid: unknown coin '{}'. Call load_metadata or check symbol."
  uint32_t asset_index(std::string_view coin) const;
  size_t size() const;

  bool loaded() const;
  void mark_loaded();

 private:
  mutable std::mutex ids_mu_;
  std::unordered_map<std::string, uint32_t> ids_;
  mutable std::mutex loaded_mu_;
  bool loaded_ = false;
};

}  // namespace vt::hyperliquid
