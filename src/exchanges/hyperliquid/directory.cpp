/*
 * Keeps the lookup tables built from the venue's perpetual and spot metadata and answers questions
 * about coins, tokens and pairs from them. add_perps and add_spot fill the tables; the lookups
 * return copies, so nothing refers into a table once its lock is released. One mutex guards the
 * tables and the spot flag, another the general loaded flag, which the add calls do not set: that
 * is left to mark_loaded.
 */
#include "exchanges/hyperliquid/directory.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/decimal.h"

namespace vt::hyperliquid {

using net::AnswerJson;

namespace {

const AnswerJson* universe(const AnswerJson& answer) {
  const AnswerJson* list = net::member(answer, "universe");
  return list && list->is_array() ? list : nullptr;
}

std::optional<std::string> name_of(const AnswerJson& element) { return net::string_of(net::member(element, "name")); }

// A non-negative integer member that fits in an int.
std::optional<int> small_count(const AnswerJson& element, const char* name) {
  const AnswerJson* v = net::member(element, name);
  // A negative number, a fraction, a number sent as text or a value above 1000 counts as absent,
  // and the bound is checked before the cast to int.
  if (!v || !v->is_number_unsigned() || v->get<uint64_t>() > 1000) return std::nullopt;
  return static_cast<int>(v->get<uint64_t>());
}

}  // namespace

// Nothing is changed when the answer has no "universe" array. The returned count includes elements
// without a name.
std::optional<size_t> AssetDirectory::add_perps(const AnswerJson& meta) {
  const AnswerJson* list = universe(meta);
  if (!list) return std::nullopt;
  std::lock_guard lock(ids_mu_);
  uint32_t position = 0;
  for (const auto& element : *list) {
    if (auto name = name_of(element)) {
      const std::optional<int> decimals = small_count(element, "szDecimals");
      // Without readable decimals, orders use 0 while the held decimals become -1, which size_step
      // reports as no step.
      ids_[*name] = Asset{position, decimals.value_or(0), decimals.value_or(-1)};
    }
    // The asset id is the place in the list, so a nameless element still uses one up: in BTC,
    // nameless, ETH, the last gets 2.
    ++position;
  }
  return list->size();
}

// The token tables are built in locals first, so the lock is held only while the results are
// merged.
std::optional<size_t> AssetDirectory::add_spot(const AnswerJson& spot_meta) {
  const AnswerJson* list = universe(spot_meta);
  if (!list) return std::nullopt;
  // Size decimals and names by token index.
  std::unordered_map<uint64_t, int> token_decimals, token_units;
  std::unordered_map<uint64_t, std::string> names;
  if (const AnswerJson* tokens = net::member(spot_meta, "tokens"); tokens && tokens->is_array())
    for (const auto& token : *tokens) {
      const AnswerJson* index = net::member(token, "index");
      if (!index || !index->is_number_unsigned()) continue;
      if (const auto decimals = small_count(token, "szDecimals")) token_decimals[index->get<uint64_t>()] = *decimals;
      if (const auto units = small_count(token, "weiDecimals")) token_units[index->get<uint64_t>()] = *units;
      if (auto name = name_of(token)) names[index->get<uint64_t>()] = std::move(*name);
    }
  std::lock_guard lock(ids_mu_);
  for (const auto& element : *list) {
    const auto name = name_of(element);
    const AnswerJson* index = net::member(element, "index");
    if (!name || !index || !index->is_number_unsigned()) continue;
    // Spot ids start at 10000: a pair of index 107 becomes asset 10107.
    Asset asset{static_cast<uint32_t>(10000u + static_cast<uint32_t>(index->get<uint64_t>()))};
    const AnswerJson* pair = net::member(element, "tokens");
    // The first token of a pair is its base, and the size and held decimals are both taken from
    // it.
    if (pair && pair->is_array() && !pair->empty() && pair->front().is_number_unsigned()) {
      if (auto it = token_decimals.find(pair->front().get<uint64_t>()); it != token_decimals.end())
        asset.sz_decimals = it->second;
      if (auto it = token_units.find(pair->front().get<uint64_t>()); it != token_units.end())
        asset.held_decimals = it->second;
    }
    ids_[*name] = asset;
    if (pair && pair->is_array() && pair->size() == 2 && (*pair)[0].is_number_unsigned() &&
        (*pair)[1].is_number_unsigned()) {
      // `second` is true only for a new name, so loading the list again updates the pair without
      // repeating it in spot_order_.
      if (spot_pairs_.insert_or_assign(*name, Pair{(*pair)[0].get<uint64_t>(), (*pair)[1].get<uint64_t>()}).second)
        spot_order_.push_back(*name);
    }
  }
  for (auto& [index, name] : names) {
    // The name is copied here before the next line moves it away; the two lines cannot be swapped.
    token_ids_.insert_or_assign(name, index);
    token_names_.insert_or_assign(index, std::move(name));
  }
  spot_loaded_ = true;
  return list->size();
}

bool AssetDirectory::spot_loaded() const {
  std::lock_guard lock(ids_mu_);
  return spot_loaded_;
}

std::optional<MarketTokens> AssetDirectory::market_tokens(std::string_view coin) const {
  std::lock_guard lock(ids_mu_);
  // Listed pairs come first, then known perpetuals, and only then is the coin's own text used.
  if (auto it = spot_pairs_.find(coin); it != spot_pairs_.end()) {
    auto base = token_names_.find(it->second.base), quote = token_names_.find(it->second.quote);
    // A pair whose token has no known name gives nothing, rather than falling through to a guess
    // from its text.
    if (base == token_names_.end() || quote == token_names_.end()) return std::nullopt;
    return MarketTokens{base->second, quote->second};
  }
  if (auto it = ids_.find(coin); it != ids_.end() && !it->second.spot())
    return MarketTokens{std::string(coin), std::string(kUsdcName)};
  // "PURR/USDC" splits into base PURR and quote USDC, even when the pair is not listed.
  if (const size_t slash = coin.find('/'); slash != std::string_view::npos)
    return MarketTokens{std::string(coin.substr(0, slash)), std::string(coin.substr(slash + 1))};
  // An "@" name carries no token names, so an unlisted one cannot be resolved; other plain names
  // are taken as quoted in USDC.
  if (!coin.empty() && coin.front() == '@') return std::nullopt;
  return MarketTokens{std::string(coin), std::string(kUsdcName)};
}

std::optional<uint64_t> AssetDirectory::token_index(std::string_view name) const {
  std::lock_guard lock(ids_mu_);
  auto it = token_ids_.find(name);
  if (it == token_ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> AssetDirectory::spot_base(std::string_view coin) const {
  std::lock_guard lock(ids_mu_);
  auto it = spot_pairs_.find(coin);
  if (it == spot_pairs_.end()) return std::nullopt;
  return it->second.base;
}

std::optional<std::string> AssetDirectory::spot_pair_of(uint64_t token) const {
  if (token == kUsdcToken) return std::nullopt;
  std::lock_guard lock(ids_mu_);
  const std::string* first = nullptr;
  for (const std::string& name : spot_order_) {
    // The find cannot miss: a name enters spot_order_ only when its pair is inserted, under the
    // same lock.
    const Pair& pair = spot_pairs_.find(name)->second;
    if (pair.base != token) continue;
    // A USDC pair wins wherever it stands in the list; failing that, the earliest listed pair of
    // the base is used.
    if (pair.quote == kUsdcToken) return name;
    if (!first) first = &name;
  }
  if (first) return *first;
  return std::nullopt;
}

Asset AssetDirectory::asset(std::string_view coin) const {
  std::lock_guard lock(ids_mu_);
  auto it = ids_.find(std::string(coin));
  if (it == ids_.end())
    throw EngineError::exchange("hyperliquid: unknown coin '" + net::body_excerpt(coin) + kUnknownCoinAdvice);
  return it->second;
}

std::optional<double> AssetDirectory::size_step(std::string_view coin) const {
  std::lock_guard lock(ids_mu_);
  auto it = ids_.find(std::string(coin));
  // An unknown coin gives no step here, whereas asset() throws for one.
  if (it == ids_.end() || it->second.held_decimals < 0) return std::nullopt;
  // 1 / 10^d: the double nearest to the decimal increment (10^d is a double exactly to
  // d = 22); finer than 10^-38, as the venue's metadata never gives, reads as 10^-38.
  const int d = std::min(it->second.held_decimals, 38);
  // Held decimals of 5 give 1 / 100000, a step of 0.00001.
  return 1.0 / static_cast<double>(num::pow10(d));
}

size_t AssetDirectory::size() const {
  std::lock_guard lock(ids_mu_);
  return ids_.size();
}

bool AssetDirectory::loaded() const {
  std::lock_guard lock(loaded_mu_);
  return loaded_;
}

void AssetDirectory::mark_loaded() {
  std::lock_guard lock(loaded_mu_);
  loaded_ = true;
}

}  // namespace vt::hyperliquid
