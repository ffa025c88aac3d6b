#include "exchanges/hyperliquid/directory.h"

#include <nlohmann/json.hpp>

#include "net/venue_json.h"
#include "trading/engine_error.h"

namespace vt::hyperliquid {

using nlohmann::ordered_json;

namespace {

const ordered_json* universe(const ordered_json& answer) {
  const ordered_json* list = net::member(answer, "universe");
  return list && list->is_array() ? list : nullptr;
}

std::optional<std::string> name_of(const ordered_json& element) { return net::string_of(net::member(element, "name")); }

}  // namespace

std::optional<size_t> AssetDirectory::add_perps(const ordered_json& meta) {
  const ordered_json* list = universe(meta);
  if (!list) return std::nullopt;
  std::lock_guard lock(ids_mu_);
  uint32_t position = 0;
  for (const auto& element : *list) {
    if (auto name = name_of(element)) ids_[*name] = position;
    ++position;
  }
  return list->size();
}

std::optional<size_t> AssetDirectory::add_spot(const ordered_json& spot_meta) {
  const ordered_json* list = universe(spot_meta);
  if (!list) return std::nullopt;
  std::lock_guard lock(ids_mu_);
  for (const auto& element : *list) {
    const auto name = name_of(element);
    const ordered_json* index = net::member(element, "index");
    if (!name || !index || !index->is_number_unsigned()) continue;
    ids_[*name] = static_cast<uint32_t>(10000u + static_cast<uint32_t>(index->get<uint64_t>()));
  }
  return list->size();
}

uint32_t AssetDirectory::asset_index(std::string_view coin) const {
  std::lock_guard lock(ids_mu_);
  auto it = ids_.find(std::string(coin));
  if (it == ids_.end())
    throw EngineError::exchange("hyperliquid: unknown coin '" + std::string(coin) +
                                "'. Call load_metadata or check symbol.");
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
