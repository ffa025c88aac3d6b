/*
 * Maps a market slug to its contract address, and that address to its EIP-712 domain separator.
 * Registration parses the address text, caches the separator if the address is new, then records
 * the slug; a reader goes from address_for to separator_for. Each map is touched only under its
 * own mutex, and the lookups return copies, so a result stays valid after the lock is released.
 */
#include "exchanges/limitless/registry.h"

#include <cstring>
#include <vector>

#include "trading/engine_error.h"
#include "util/hex.h"
#include "util/log.h"

namespace vt::limitless {

namespace {
constexpr const char* kTarget = "_vantrel::exchanges::limitless";
}

Address parse_exchange_address(std::string_view address_hex) {
  std::string_view digits = address_hex;
  if (digits.size() >= 2 && digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
  std::vector<uint8_t> bytes;
  if (auto fault = hex_decode(digits, bytes))
    throw EngineError::exchange("limitless: invalid exchange address hex '" + std::string(address_hex) + "': " + *fault);
  // The copy below reads exactly 20 bytes, so the length is settled first: 38 digits decode to 19
  // bytes and are refused.
  if (bytes.size() != 20)
    throw EngineError::exchange("limitless: exchange address must be 20 bytes, got " + std::to_string(bytes.size()));
  Address a;
  std::memcpy(a.data(), bytes.data(), 20);
  return a;
}

void ExchangeRegistry::register_address(const std::string& slug, std::string_view address_hex) {
  // Parsing comes before either lock, so a throw leaves both maps as they were.
  Address address = parse_exchange_address(address_hex);
  std::string text = address_text(address);
  {
    std::lock_guard<std::mutex> lk(separators_mu_);
    // Slugs on one contract share one separator; a slug moved to another contract leaves the old
    // address's separator cached.
    if (!domain_separators_.count(address)) {
      domain_separators_.emplace(address, TypedDataSigner::domain_separator(kDomainName, kChainId, address));
      VT_DEBUG(kTarget, "limitless: cached domain separator for exchange address", log::kv("address", text));
    }
  }
  {
    // Stored after the separator, so whoever finds the slug's address also finds a separator for
    // it.
    std::lock_guard<std::mutex> lk(addresses_mu_);
    exchange_addresses_[slug] = address;
  }
  VT_INFO(kTarget, "limitless: registered exchange address", log::kv("slug", slug), log::kv("address", text));
}

std::optional<Address> ExchangeRegistry::address_for(const std::string& slug) const {
  std::lock_guard<std::mutex> lk(addresses_mu_);
  auto it = exchange_addresses_.find(slug);
  if (it == exchange_addresses_.end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes32> ExchangeRegistry::separator_for(const Address& address) const {
  std::lock_guard<std::mutex> lk(separators_mu_);
  auto it = domain_separators_.find(address);
  if (it == domain_separators_.end()) return std::nullopt;
  return it->second;
}

size_t ExchangeRegistry::separator_count() const {
  std::lock_guard<std::mutex> lk(separators_mu_);
  return domain_separators_.size();
}

}  // namespace vt::limitless
