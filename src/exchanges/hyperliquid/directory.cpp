#include "exchanges/hyperliquid/directory.h"

#include <nlohmann/json.hpp>

#include "net/venue_json.h"
#include "trading/engine_error.h"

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
  if (!v || !v->is_number_unsigned() || v->get<uint64_t>() > 1000) return std::nullopt;
  return static_cast<int>(v->get<uint64_t>());
}

}  // namespace

std::optional<size_t> AssetDirectory::add_perps(const AnswerJson& meta) {
  const AnswerJson* list = universe(meta);
  if (!list) return std::nullopt;
  std::lock_guard lock(ids_mu_);
  uint32_t position = 0;
  for (const auto& element : *list) {
    if (auto name = name_of(element)) ids_[*name] = Asset{position, small_count(element, "szDecimals").value_or(0)};
    ++position;
  }
  return list->size();
}

std::optional<size_t> AssetDirectory::add_spot(const AnswerJson& spot_meta) {
  const AnswerJson* list = universe(spot_meta);
  if (!list) return std::nullopt;
  // Size decimals by token index.
  std::unordered_map<uint64_t, int> token_decimals;
  if (const AnswerJson* tokens = net::member(spot_meta, "tokens"); tokens && tokens->is_array())
    for (const auto& token : *tokens) {
      const AnswerJson* index = net::member(token, "index");
      const auto decimals = small_count(token, "szDecimals");
      if (index && index->is_number_unsigned() && decimals) token_decimals[index->get<uint64_t>()] = *decimals;
    }
  std::lock_guard lock(ids_mu_);
  for (const auto& element : *list) {
    const auto name = name_of(element);
    const AnswerJson* index = net::member(element, "index");
    if (!name || !index || !index->is_number_unsigned()) continue;
    Asset asset{static_cast<uint32_t>(10000u + static_cast<uint32_t>(index->get<uint64_t>()))};
    const AnswerJson* pair = net::member(element, "tokens");
    if (pair && pair->is_array() && !pair->empty() && pair->front().is_number_unsigned())
      if (auto it = token_decimals.find(pair->front().get<uint64_t>()); it != token_decimals.end())
        asset.sz_decimals = it->second;
    ids_[*name] = asset;
  }
  return list->size();
}

Asset AssetDirectory::asset(std::string_view coin) const {
  std::lock_guard lock(ids_mu_);
  auto it = ids_.find(std::string(coin));
  if (it == ids_.end())
    throw EngineError::exchange("hyperliquid: unknown coin '" + std::string(coin) + kUnknownCoinAdvice);
  return it->second;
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
