#pragma once
// The Limitless exchange-contract registry: each market slug has the address of the
// contract its orders are signed for, and each address its cached EIP-712 domain
// separator ("Limitless CTF Exchange", chain 8453).
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "exchanges/live/eip712.h"

namespace vt::limitless {

inline constexpr std::string_view kDomainName = "Limitless CTF Exchange";
inline constexpr uint64_t kChainId = 8453;

// "0x" (lower-case x) optional, then 40 hexadecimal digits. Throws EngineError::Exchange
// "limitless: invalid exchange address hex '{}': {}" or
// "limitless: exchange address must be 20 bytes, got {}".
Address parse_exchange_address(std::string_view address_hex);

class ExchangeRegistry {
 public:
  // Adds or replaces the slug's contract; computes the address's separator once.
  // Throws the errors of parse_exchange_address; nothing is stored then.
  void register_address(const std::string& slug, std::string_view address_hex);
  std::optional<Address> address_for(const std::string& slug) const;
  std::optional<Bytes32> separator_for(const Address& address) const;
  // Test and diagnostics: number of cached separators.
  size_t separator_count() const;

 private:
  // Each map has a lock of its own; they are never held together.
  mutable std::mutex separators_mu_;
  std::map<Address, Bytes32> domain_separators_;
  mutable std::mutex addresses_mu_;
  std::map<std::string, Address> exchange_addresses_;
};

}  // namespace vt::limitless
