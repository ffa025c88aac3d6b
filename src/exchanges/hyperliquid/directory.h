#pragma once
// The Hyperliquid asset directory: coin names to the numeric asset ids that orders and
// cancels carry, with the size decimals that bound an asset's prices. A perpetual's id
// is its position in the "meta" universe; a spot market's is 10000 plus its "index" in
// the "spotMeta" universe.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/answer_json_fwd.h"
#include "util/siphash.h"

namespace vt::hyperliquid {

struct Asset {
  uint32_t id = 0;
  // The decimals of the asset's sizes ("szDecimals": a perpetual's own, a spot pair's
  // base token's); 0 when the venue's metadata does not give them.
  int sz_decimals = 0;
  // Spot assets start at 10000.
  bool spot() const { return id >= 10000; }
};

// What the error of an unknown coin says after the coin's name: where the names come
// from and how to write one.
inline constexpr const char* kUnknownCoinAdvice =
    "': not in the venue's asset list (which the connector loads from the venue); check the symbol: a perpetual by "
    "its coin name (\"BTC\"), a spot pair by the venue's name for it (\"PURR/USDC\", \"@107\")";

class AssetDirectory {
 public:
  // Maps every universe element that has a string "name" to its position; returns
  // the universe's length, or nothing when the answer has no "universe" array.
  std::optional<size_t> add_perps(const net::AnswerJson& meta);
  // Maps each element with a string "name" and a non-negative integer "index" to
  // 10000 + index, its size decimals those of the first of its "tokens" in the
  // answer's "tokens" list; returns the universe's length, or nothing without the array.
  std::optional<size_t> add_spot(const net::AnswerJson& spot_meta);

  // The asset of a coin (exact, case-sensitive). Throws EngineError::Exchange
  // "hyperliquid: unknown coin '{}" followed by kUnknownCoinAdvice.
  Asset asset(std::string_view coin) const;
  uint32_t asset_index(std::string_view coin) const { return asset(coin).id; }
  size_t size() const;

  bool loaded() const;
  void mark_loaded();

 private:
  mutable std::mutex ids_mu_;
  std::unordered_map<std::string, Asset, PeerTextHash, std::equal_to<>> ids_;  // names from the venue
  mutable std::mutex loaded_mu_;
  bool loaded_ = false;
};

}  // namespace vt::hyperliquid
