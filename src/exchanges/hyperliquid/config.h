#pragma once
// Hyperliquid connector configuration: the API bases and the vault argument.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "exchanges/live/eip712.h"
#include "util/numparse.h"

namespace vt::hyperliquid {

inline constexpr std::string_view kMainnetApi = "https://api.hyperliquid.xyz";
inline constexpr std::string_view kTestnetApi = "https://api.hyperliquid-testnet.xyz";
inline constexpr const char* kLogTarget = "_vantrel::exchanges::hyperliquid";
// The most fills one userFillsByTime answer holds.
inline constexpr size_t kFillsPerAnswer = 2000;
// How the venue's numbers, sent as text, are read ("-nan" keeps its sign).
inline constexpr num::FloatText kNumberText{.signed_nan = true};

// The base URL: the caller's text unchanged when given, else the network's default.
std::string base_url(const std::optional<std::string>& api_url, bool mainnet);

// The vault argument: none for an absent or empty text; else an optional "0x" and 40
// hexadecimal digits. Throws EngineError::Exchange "hyperliquid: invalid vault address
// hex: {}" or "hyperliquid: vault address must be 20 bytes, got {}".
std::optional<Address> parse_vault_address(const std::optional<std::string>& text);

// What the connector is built from, checked and derived in the constructor's order:
// the key (the signer's errors unchanged), the wallet address, the network, the base
// URL and the vault. Logs "hyperliquid: loaded signing key" with the address, the
// network and the URL (its user-info and query values redacted).
struct Settings {
  SigningKey key;
  Address wallet{};
  bool mainnet = true;
  std::string base_url;
  std::optional<Address> vault;
};
Settings load_settings(std::string_view private_key, bool testnet, const std::optional<std::string>& api_url,
                       const std::optional<std::string>& vault);

}  // namespace vt::hyperliquid
