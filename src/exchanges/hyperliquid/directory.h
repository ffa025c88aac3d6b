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
#include <vector>

#include "net/answer_json_fwd.h"
#include "util/siphash.h"

namespace vt::hyperliquid {

struct Asset {
  uint32_t id = 0;
  // The decimals of the asset's sizes ("szDecimals": a perpetual's own, a spot pair's
  // base token's); 0 when the venue's metadata does not give them.
  int sz_decimals = 0;
  // The decimals of what the account holds of it, where the venue's metadata gives them
  // (-1: not given): a perpetual's position moves by its sizes (szDecimals), a spot
  // balance by the base token's smallest unit ("weiDecimals": a fee taken in the token
  // leaves a balance off the size decimals).
  int held_decimals = -1;
  // Spot assets start at 10000.
  bool spot() const { return id >= 10000; }
};

// What the error of an unknown coin says after the coin's name: where the names come
// from and how to write one.
inline constexpr const char* kUnknownCoinAdvice =
    "': not in the venue's asset list (which the connector loads from the venue); check the symbol: a perpetual by "
    "its coin name (\"BTC\"), a spot pair by the venue's name for it (\"PURR/USDC\", \"@107\")";

// The venue's USDC, token 0 of its spot list: the collateral and quote of perpetuals and
// the quote of most spot pairs.
inline constexpr uint64_t kUsdcToken = 0;
inline constexpr std::string_view kUsdcName = "USDC";

// The tokens a market trades: its sizes are in the base, its prices (and most fees) in the quote.
struct MarketTokens {
  std::string base;
  std::string quote;
};

class AssetDirectory {
 public:
  // Maps every universe element that has a string "name" to its position; returns
  // the universe's length, or nothing when the answer has no "universe" array.
  std::optional<size_t> add_perps(const net::AnswerJson& meta);
  // Maps each element with a string "name" and a non-negative integer "index" to
  // 10000 + index, its size decimals those of the first of its "tokens" in the
  // answer's "tokens" list; keeps the names of the tokens and each pair's base and quote
  // token ("tokens": [base, quote]); returns the universe's length, or nothing without
  // the array (then the spot list counts as not loaded).
  std::optional<size_t> add_spot(const net::AnswerJson& spot_meta);
  bool spot_loaded() const;

  // The base and quote tokens of a market: a spot pair's from the spot list; a
  // perpetual's its coin and USDC (a coin of the perpetuals' list, or any name that is
  // neither a spot pair's nor "@<index>"). Nothing for a spot pair the directory does
  // not hold ("@107" before the spot list is loaded); a "BASE/QUOTE" name not held is
  // read as it is written.
  std::optional<MarketTokens> market_tokens(std::string_view coin) const;
  // The index of the token of that name in the spot list.
  std::optional<uint64_t> token_index(std::string_view name) const;
  // The base token of a spot pair.
  std::optional<uint64_t> spot_base(std::string_view coin) const;
  // The spot pair a balance of `token` is held in: its pair quoted in USDC, else the
  // first pair of the spot list that trades it as its base; nothing for USDC itself and
  // for a token no pair trades.
  std::optional<std::string> spot_pair_of(uint64_t token) const;

  // The asset of a coin (exact, case-sensitive). Throws EngineError::Exchange
  // "hyperliquid: unknown coin '{}" followed by kUnknownCoinAdvice.
  Asset asset(std::string_view coin) const;
  uint32_t asset_index(std::string_view coin) const { return asset(coin).id; }
  // The increment of what the account holds of a coin (10^-held_decimals) where the
  // directory holds the coin and the venue's metadata gives its decimals; nothing otherwise.
  std::optional<double> size_step(std::string_view coin) const;
  size_t size() const;

  bool loaded() const;
  void mark_loaded();

 private:
  mutable std::mutex ids_mu_;
  std::unordered_map<std::string, Asset, PeerTextHash, std::equal_to<>> ids_;  // names from the venue
  struct Pair {
    uint64_t base = 0, quote = 0;
  };
  std::unordered_map<std::string, Pair, PeerTextHash, std::equal_to<>> spot_pairs_;  // by pair name
  std::vector<std::string> spot_order_;                                             // pair names as listed
  std::unordered_map<uint64_t, std::string> token_names_;                            // by token index
  std::unordered_map<std::string, uint64_t, PeerTextHash, std::equal_to<>> token_ids_;
  bool spot_loaded_ = false;
  mutable std::mutex loaded_mu_;
  bool loaded_ = false;
};

}  // namespace vt::hyperliquid
