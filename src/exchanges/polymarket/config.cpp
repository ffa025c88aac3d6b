/*
 * Turns the connector's credential arguments into the wallet its orders are signed with, throwing
 * before any wallet is returned when one of them is unusable. The key and funder texts become a
 * parsed key and 20-byte addresses. The domain separators depend only on built-in constants, so
 * they are filled in even without a key. The two address texts come last because they are derived
 * from what the key and funder steps stored.
 */
#include "exchanges/polymarket/config.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "trading/engine_error.h"
#include "util/hex.h"
#include "util/log.h"

namespace vt {

namespace {

Address contract_address(std::string_view hex) {
  std::vector<uint8_t> bytes;
  // hex_decode yields an error when it fails, so a true result means bad text; the size check
  // keeps the 20-byte copy below within bounds.
  if (hex_decode(hex, bytes) || bytes.size() != 20)
    throw EngineError::internal("polymarket: bad built-in exchange address");
  Address a;
  std::memcpy(a.data(), bytes.data(), 20);
  return a;
}

}  // namespace

PolymarketWallet PolymarketWallet::create(const std::optional<std::string>& private_key,
                                          const std::optional<std::string>& funder, uint8_t signature_type) {
  PolymarketWallet w;
  if (signature_type > 2)
    throw EngineError::exchange(fmt::format(
        "polymarket: invalid signature_type {}. Must be 0 (EOA), 1 (POLY_PROXY), or 2 (POLY_GNOSIS_SAFE)",
        static_cast<unsigned>(signature_type)));
  w.signature_type = signature_type;

  // An empty key counts as absent: signer_address then stays zero and signing_key stays empty.
  if (private_key && !private_key->empty()) {
    try {
      w.signing_key.emplace(TypedDataSigner::parse_private_key(*private_key));
    } catch (const EngineError& e) {
      // Rethrown as an exchange error so that a bad key reads like the other refusals here.
      throw EngineError::exchange(fmt::format("polymarket: invalid private key: {}", e.what()));
    }
    w.signer_address = w.signing_key->address();
    VT_INFO(kPolymarketTarget, "polymarket: loaded signing key", log::kv("address", address_text(w.signer_address)));
  } else {
    VT_DEBUG(kPolymarketTarget, "polymarket: no private key provided, order signing disabled");
  }

  if (funder && !funder->empty()) {
    std::string_view text = *funder;
    // Only a lower-case "0x" is dropped, so 42 characters become the 40 digits that decode to 20
    // bytes.
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
    std::vector<uint8_t> bytes;
    if (auto error = hex_decode(text, bytes))
      throw EngineError::exchange(fmt::format("polymarket: invalid funder address hex: {}", *error));
    if (bytes.size() != 20)
      throw EngineError::exchange(fmt::format("polymarket: funder address must be 20 bytes, got {}", bytes.size()));
    Address a;
    std::memcpy(a.data(), bytes.data(), 20);
    w.funder = a;
    VT_INFO(kPolymarketTarget, "polymarket: using contract wallet (funder) as maker",
            log::kv("funder", address_text(a)), log::kv("signature_type", static_cast<unsigned>(signature_type)));
  } else if (signature_type != 0) {
    // Types 1 and 2 need a funder, while type 0 works with or without one.
    throw EngineError::exchange(fmt::format(
        "polymarket: signature_type={} requires a funder address (the contract wallet that holds funds)",
        static_cast<unsigned>(signature_type)));
  }

  w.ctf_domain_separator =
      TypedDataSigner::domain_separator(kPolymarketDomainName, kPolymarketChainId, contract_address(kCtfExchange));
  w.neg_risk_domain_separator = TypedDataSigner::domain_separator(kPolymarketDomainName, kPolymarketChainId,
                                                                  contract_address(kNegRiskCtfExchange));
  w.ctf_v2_domain_separator = TypedDataSigner::domain_separator(kPolymarketDomainName, "2", kPolymarketChainId,
                                                                contract_address(kCtfExchangeV2));
  w.neg_risk_v2_domain_separator = TypedDataSigner::domain_separator(kPolymarketDomainName, "2", kPolymarketChainId,
                                                                     contract_address(kNegRiskCtfExchangeV2));
  w.signer_text = checksum_address_text(w.signer_address);
  // account() prefers the funder, so this must follow the funder step; without one it equals
  // signer_text.
  w.account_text = checksum_address_text(w.account());
  return w;
}

}  // namespace vt
