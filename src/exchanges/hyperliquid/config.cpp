/*
 * Turns the connector's raw arguments into checked settings. load_settings runs the steps in
 * order: the key is parsed first, the wallet address comes from it, then the network picks the URL
 * and the vault text is decoded. A bad key or vault throws before the log line is written.
 */
#include "exchanges/hyperliquid/config.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "net/http.h"
#include "trading/engine_error.h"
#include "util/hex.h"
#include "util/log.h"

namespace vt::hyperliquid {

std::string base_url(const std::optional<std::string>& api_url, bool mainnet) {
  // The caller's text wins over `mainnet`, which then has no say in the URL.
  if (api_url) return *api_url;
  return std::string(mainnet ? kMainnetApi : kTestnetApi);
}

std::optional<Address> parse_vault_address(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view hex = *text;
  if (hex.size() >= 2 && hex.substr(0, 2) == "0x") hex.remove_prefix(2);
  std::vector<uint8_t> bytes;
  if (auto fault = hex_decode(hex, bytes, HexFaultChar::Escaped))
    throw EngineError::exchange("hyperliquid: invalid vault address hex: " + *fault);
  // Two digits make a byte, so 40 digits give the 20 bytes; 38 would give 19 and throw. The copy
  // below relies on this length.
  if (bytes.size() != 20)
    throw EngineError::exchange(fmt::format("hyperliquid: vault address must be 20 bytes, got {}", bytes.size()));
  Address out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Settings load_settings(std::string_view private_key, bool testnet, const std::optional<std::string>& api_url,
                       const std::optional<std::string>& vault) {
  Settings s{TypedDataSigner::parse_private_key(private_key)};
  s.wallet = s.key.address();
  s.mainnet = !testnet;
  s.base_url = base_url(api_url, s.mainnet);
  s.vault = parse_vault_address(vault);
  // A base URL may carry a user name and password (sent as Basic authentication).
  VT_INFO(kLogTarget, "hyperliquid: loaded signing key", log::kv("address", address_text(s.wallet)),
          log::kv("mainnet", s.mainnet), log::kv("url", net::url_origin(s.base_url)));
  return s;
}

}  // namespace vt::hyperliquid
