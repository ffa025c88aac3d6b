#include "exchanges/hyperliquid/config.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::hyperliquid {

std::string base_url(const std::optional<std::string>& api_url, bool mainnet) {
  if (api_url) return *api_url;
  return std::string(mainnet ? kMainnetApi : kTestnetApi);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Address> parse_vault_address(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view hex = *text;
  if (hex.size() >= 2 && hex.substr(0, 2) == "0x") hex.remove_prefix(2);
  if (hex.size() % 2 != 0) throw EngineError::exchange("hyperliquid: invalid vault address hex: Odd number of digits");
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const size_t at = hi < 0 ? i : i + 1;
      const auto c = static_cast<unsigned char>(hex[at]);
      const std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
      throw EngineError::exchange(
          fmt::format("hyperliquid: invalid vault address hex: Invalid character '{}' at position {}", shown, at));
    }
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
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
  VT_INFO(kLogTarget, "hyperliquid: loaded signing key", log::kv("address", address_text(s.wallet)),
          log::kv("mainnet", s.mainnet), log::kv("url", s.base_url));
  return s;
}

}  // namespace vt::hyperliquid
