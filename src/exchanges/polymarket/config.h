#pragma once
// Polymarket connector configuration: the venue's constants and the wallet a connector
// signs with (signing key, funder, signature type, the two exchange domain separators),
// built and checked from the constructor's arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchanges/live/eip712.h"
#include "util/numparse.h"

namespace vt {

inline constexpr const char* kPolymarketTarget = "_vantrel::exchanges::polymarket";
inline constexpr const char* kPolymarketName = "polymarket";

// The venue's public CLOB API (overridable by `clob_url`) and its data API (fixed).
inline constexpr const char* kPolymarketClobUrl = "https://clob.polymarket.com";
inline constexpr const char* kPolymarketDataApiUrl = "https://data-api.polymarket.com";
// How the venue's numbers sent as text are read: decimal text, or inf / infinity / nan in
// any letter case ("-nan" keeps its sign); a magnitude past the largest double is infinity.
inline constexpr num::FloatText kPolymarketNumberText{.signed_nan = true};

// The web site named in the possible-phantom-order texts.
inline constexpr const char* kPolymarketSite = "polymarket.com";

// The exchange contracts on chain 137, hexadecimal without prefix: those of the first
// order version (domain version "1") and those of the V2 exchange (domain version "2").
inline constexpr std::string_view kCtfExchange = "4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E";
inline constexpr std::string_view kNegRiskCtfExchange = "C5d563A36AE78145C45a50134d48A1215220f80a";
inline constexpr std::string_view kCtfExchangeV2 = "E111180000d2663C0091e4f400237545B87B996B";
inline constexpr std::string_view kNegRiskCtfExchangeV2 = "e2222d279d744050d28e00520010520000310F59";
inline constexpr std::string_view kPolymarketDomainName = "Polymarket CTF Exchange";
inline constexpr uint64_t kPolymarketChainId = 137;

struct PolymarketWallet {
  std::optional<SigningKey> signing_key;
  Address signer_address{};  // zero without a key
  std::optional<Address> funder;
  uint8_t signature_type = 0;  // 0 EOA, 1 POLY_PROXY, 2 POLY_GNOSIS_SAFE
  Bytes32 ctf_domain_separator{};
  Bytes32 neg_risk_domain_separator{};
  Bytes32 ctf_v2_domain_separator{};
  Bytes32 neg_risk_v2_domain_separator{};
  // The checksummed texts of signer_address and account(), as the venue's clients send them.
  std::string signer_text;
  std::string account_text;

  // The wallet that holds the funds: the funder when there is one, else the key's account.
  const Address& account() const { return funder ? *funder : signer_address; }

  // Checks the signature type, loads the key, reads the funder and computes the domain
  // separators, in that order; logs what it loaded. Throws EngineError::Exchange with
  // the connector's texts ("polymarket: invalid signature_type 3. Must be ...", ...).
  static PolymarketWallet create(const std::optional<std::string>& private_key,
                                 const std::optional<std::string>& funder, uint8_t signature_type);
};

}  // namespace vt
