#pragma once
// Ethereum-style typed-data signing shared by the connectors that sign orders:
// Keccak-256, secp256k1 private keys loaded from hexadecimal text, the EIP-712 domain
// separator, decimal token ids as 256-bit words, and recoverable signatures.
// Every operation is a pure function; failures are thrown as EngineError.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/secret.h"
#include "util/hex.h"

namespace vt {

using Bytes32 = std::array<uint8_t, 32>;
using Address = std::array<uint8_t, 20>;
// r (32 bytes, big-endian), s (32 bytes, big-endian, low-s form), v = 27 + recovery id.
using Signature65 = std::array<uint8_t, 65>;

// A secp256k1 private key with its public point. Move-only; the secret scalar is
// overwritten with zeros when the key is dropped (or moved from).
class SigningKey {
 public:
  // The uncompressed public key without its 0x04 tag: X then Y, 32 bytes each, big-endian.
  const std::array<uint8_t, 64>& public_key() const { return public_key_; }
  // The account address: the last 20 bytes of the Keccak-256 of public_key().
  Address address() const;

 private:
  friend struct TypedDataSigner;
  SigningKey() = default;

  net::SecretBytes<32> secret_;
  std::array<uint8_t, 64> public_key_{};
};

struct TypedDataSigner {
  TypedDataSigner() = delete;

  // Keccak-256 as Ethereum uses it (padding byte 0x01), not SHA3-256.
  static Bytes32 keccak256(std::span<const uint8_t> data);
  static Bytes32 keccak256(std::string_view data);

  // "0x" + 64 hexadecimal digits, or the 64 digits alone. Throws EngineError::Exchange
  // "invalid private key hex: ..." or "invalid private key: ...".
  static SigningKey parse_private_key(std::string_view text);

  // EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)
  // with version "1", or with the version given.
  static Bytes32 domain_separator(std::string_view name, uint64_t chain_id, const Address& verifying_contract);
  static Bytes32 domain_separator(std::string_view name, std::string_view version, uint64_t chain_id,
                                  const Address& verifying_contract);

  // Decimal text (a leading "+" allowed below 2^128) to a big-endian uint256 word; the
  // empty text is 0. Throws EngineError::Validation for a non-digit or a value of 2^256
  // or more.
  static Bytes32 token_id_to_u256(std::string_view text);

  // Deterministic (RFC 6979) recoverable ECDSA of the digest itself, low-s form.
  // Throws EngineError::Exchange "ECDSA sign failed: ...".
  static Signature65 sign_digest(const SigningKey& key, const Bytes32& digest);

  // The account address of a key (same as key.address()).
  static Address address(const SigningKey& key) { return key.address(); }
};

// "0x" followed by the 40 lower-case hexadecimal digits of the address.
std::string address_text(const Address& address);
// The same with the mixed-case checksum of EIP-55 (the form wallets show).
std::string checksum_address_text(const Address& address);

}  // namespace vt
