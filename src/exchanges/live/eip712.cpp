#include "exchanges/live/eip712.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cryptopp/keccak.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "trading/engine_error.h"
#include "util/hex.h"

namespace vt {

namespace {

// One signing context for the process; secp256k1 contexts are safe to share for
// signing and key derivation once built. Blinding is seeded from the system CSPRNG
// when it is available (it does not change any result, only hardens the computation).
const secp256k1_context* context() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1 && !secp256k1_context_randomize(c, seed)) {
      // Blinding is optional: an unblinded context gives the same results.
    }
    OPENSSL_cleanse(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

// The signing facility's own error text.
constexpr const char* kSignatureError = "signature error";

}  // namespace

Address SigningKey::address() const {
  Bytes32 h = TypedDataSigner::keccak256(std::span<const uint8_t>(public_key_));
  Address a;
  std::memcpy(a.data(), h.data() + 12, 20);
  return a;
}

Bytes32 TypedDataSigner::keccak256(std::span<const uint8_t> data) {
  CryptoPP::Keccak_256 k;
  k.Update(data.data(), data.size());
  Bytes32 out;
  k.Final(out.data());
  return out;
}

Bytes32 TypedDataSigner::keccak256(std::string_view data) {
  return keccak256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

SigningKey TypedDataSigner::parse_private_key(std::string_view text) {
  if (text.size() > 1 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  std::vector<uint8_t> bytes;
  // The fault names a position only: a character of the key would be a piece of it.
  if (auto fault = hex_decode(text, bytes, HexFaultChar::Hidden))
    throw EngineError::exchange("invalid private key hex: " + *fault);
  if (bytes.size() != 32) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    throw EngineError::exchange(fmt::format("invalid private key: expected 32 bytes, got {}", bytes.size()));
  }

  SigningKey key;
  std::memcpy(key.secret_.data(), bytes.data(), 32);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // Refuses zero and anything at or above the group order.
  if (!secp256k1_ec_seckey_verify(context(), key.secret_.data()))
    throw EngineError::exchange(fmt::format("invalid private key: {}", kSignatureError));

  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(context(), &pub, key.secret_.data()))
    throw EngineError::exchange(fmt::format("invalid private key: {}", kSignatureError));
  unsigned char serialized[65];
  size_t len = sizeof serialized;
  secp256k1_ec_pubkey_serialize(context(), serialized, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  std::memcpy(key.public_key_.data(), serialized + 1, 64);
  return key;
}

Bytes32 TypedDataSigner::domain_separator(std::string_view name, uint64_t chain_id, const Address& verifying_contract) {
  return domain_separator(name, "1", chain_id, verifying_contract);
}

Bytes32 TypedDataSigner::domain_separator(std::string_view name, std::string_view version, uint64_t chain_id,
                                          const Address& verifying_contract) {
  static const Bytes32 type_hash =
      keccak256("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)");
  const Bytes32 version_hash = keccak256(version);
  std::array<uint8_t, 160> buf{};
  std::memcpy(buf.data(), type_hash.data(), 32);
  Bytes32 name_hash = keccak256(name);
  std::memcpy(buf.data() + 32, name_hash.data(), 32);
  std::memcpy(buf.data() + 64, version_hash.data(), 32);
  for (int i = 0; i < 8; ++i) buf[127 - i] = static_cast<uint8_t>(chain_id >> (8 * i));
  std::memcpy(buf.data() + 140, verifying_contract.data(), 20);
  return keccak256(std::span<const uint8_t>(buf));
}

Bytes32 TypedDataSigner::token_id_to_u256(std::string_view text) {
  Bytes32 word{};
  // Fast path: an optional "+" and a non-empty run of digits below 2^128.
  {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    unsigned __int128 v = 0;
    constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
    for (char ch : digits) {
      if (ch < '0' || ch > '9') { ok = false; break; }
      unsigned d = static_cast<unsigned>(ch - '0');
      if (v > (kMax - d) / 10) { ok = false; break; }
      v = v * 10 + d;
    }
    if (ok) {
      for (int i = 0; i < 16; ++i) word[31 - i] = static_cast<uint8_t>(v >> (8 * i));
      return word;
    }
  }
  // Slow path: digits only, from the first character; accumulated on four 64-bit limbs
  // (least significant first), up to 19 digits at a time.
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < '0' || c > '9')
      throw EngineError::validation(fmt::format("Token ID contains non-digit character: {}", byte_as_char(c)));
  }
  uint64_t limb[4] = {0, 0, 0, 0};
  for (size_t at = 0; at < text.size(); at += 19) {
    const std::string_view part = text.substr(at, 19);
    uint64_t scale = 1, chunk = 0;
    for (char ch : part) {
      scale *= 10;
      chunk = chunk * 10 + static_cast<unsigned>(ch - '0');
    }
    unsigned __int128 carry = chunk;
    for (uint64_t& l : limb) {
      carry += static_cast<unsigned __int128>(l) * scale;
      l = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    // The value only grows digit by digit: past 2^256 once, past it at the end. Such a
    // value would silently stand for a different token.
    if (carry != 0) throw EngineError::validation(fmt::format("Token ID exceeds 256 bits: {}", text));
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) word[size_t(31 - 8 * i - j)] = static_cast<uint8_t>(limb[i] >> (8 * j));
  return word;
}

Signature65 TypedDataSigner::sign_digest(const SigningKey& key, const Bytes32& digest) {
  // The default nonce function is RFC 6979 with HMAC-SHA256; no extra entropy. The
  // library always returns s in the lower half of the order and adjusts the recovery id.
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_sign_recoverable(context(), &sig, digest.data(), key.secret_.data(),
                                        secp256k1_nonce_function_rfc6979, nullptr))
    throw EngineError::exchange(fmt::format("ECDSA sign failed: {}", kSignatureError));
  Signature65 out{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), out.data(), &recid, &sig);
  out[64] = static_cast<uint8_t>(27 + recid);
  return out;
}


std::string address_text(const Address& address) { return "0x" + hex_lower(std::span<const uint8_t>(address)); }

std::string checksum_address_text(const Address& address) {
  std::string out = address_text(address);
  const Bytes32 hash = TypedDataSigner::keccak256(std::string_view(out).substr(2));
  for (size_t i = 0; i < 40; ++i) {
    char& c = out[i + 2];
    const uint8_t nibble = (hash[i / 2] >> (i % 2 ? 0 : 4)) & 0xF;
    if (c >= 'a' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace vt
