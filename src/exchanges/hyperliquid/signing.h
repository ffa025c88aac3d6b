#pragma once
// Hyperliquid signed actions: the MessagePack bytes of an action, the connection id
// that binds them to a nonce and an optional vault, the EIP-712 "Agent" digest, the
// signature object and the request body of the exchange endpoint. Member order of
// every JSON object is part of the signed bytes.
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exchanges/live/eip712.h"

namespace vt::hyperliquid {

// The MessagePack encoding of a JSON value, each value in its shortest form and object
// members in insertion order. Throws EngineError::Exchange
// "hyperliquid: msgpack serialize failed: {}" for a value that has no encoding.
std::vector<uint8_t> msgpack_encode(const nlohmann::ordered_json& value);

// The action's MessagePack bytes, the nonce (8 bytes, big-endian), 0x01 and the vault's
// 20 bytes with a vault, else 0x00.
std::vector<uint8_t> connection_bytes(const nlohmann::ordered_json& action, uint64_t nonce,
                                      const std::optional<Address>& vault);
// Keccak-256 of the connection bytes.
Bytes32 connection_id(const nlohmann::ordered_json& action, uint64_t nonce, const std::optional<Address>& vault);

// The EIP-712 digest of Agent(string source,bytes32 connectionId) with source "a" on
// mainnet and "b" on testnet, under the domain "Exchange", version "1", chain id 1337
// and the zero verifying contract.
Bytes32 agent_digest(const Bytes32& connection_id, bool mainnet);

// {"r": "0x" + 64 hex digits, "s": "0x" + 64 hex digits, "v": 27 or 28}.
nlohmann::ordered_json signature_object(const Signature65& signature);

// {"action", "nonce", "signature"[, "vaultAddress"]}, in that order; the vault member
// only when there is a vault.
nlohmann::ordered_json request_body(const nlohmann::ordered_json& action, uint64_t nonce,
                                    const Signature65& signature, const std::optional<Address>& vault);

// Hashes and signs an action and returns the exchange endpoint's request body.
// Throws the encoder's or the signer's EngineError.
nlohmann::ordered_json sign_action(const SigningKey& key, const nlohmann::ordered_json& action, uint64_t nonce,
                                   const std::optional<Address>& vault, bool mainnet);

// Action nonces: the current time in milliseconds, but never equal to or below a nonce
// already handed out, so two actions built within one millisecond (on any thread) still
// carry distinct, increasing nonces.
class NonceSource {
 public:
  // The next nonce for the clock reading `now_ms` (milliseconds since the Unix epoch).
  uint64_t next(uint64_t now_ms);
  // The next nonce for the current time.
  uint64_t next();

 private:
  std::atomic<uint64_t> last_{0};
};

// The clock in whole milliseconds since the Unix epoch; 0 before the epoch.
uint64_t now_millis();

}  // namespace vt::hyperliquid
