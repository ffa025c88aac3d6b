/*
 * Turns an exchange action into a signed request body. sign_action drives the chain: the action is
 * packed to MessagePack, the nonce and vault marker are appended, the Keccak-256 of those bytes
 * enters an EIP-712 struct hash, and the digest built from that is signed. The same action, nonce
 * and vault then go into the body, because the signature covers exactly these values. Between
 * calls only the cached type hashes and the last nonce in NonceSource are kept.
 */
#include "exchanges/hyperliquid/signing.h"

#include <chrono>
#include <cstring>
#include <string>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "trading/engine_error.h"

namespace vt::hyperliquid {

using nlohmann::ordered_json;

namespace {

// Recurses depth-first and writes each container's element count ahead of its contents, since
// MessagePack has no end marker. Members are taken in ordered_json's insertion order, so
// reordering them changes the bytes and with them the hash.
void pack_value(msgpack::packer<msgpack::sbuffer>& pk, const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::object:
      pk.pack_map(static_cast<uint32_t>(v.size()));
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        pk.pack_str(static_cast<uint32_t>(key.size()));
        pk.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
        pack_value(pk, it.value());
      }
      break;
    case ordered_json::value_t::array:
      pk.pack_array(static_cast<uint32_t>(v.size()));
      for (const auto& e : v) pack_value(pk, e);
      break;
    case ordered_json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      pk.pack_str(static_cast<uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      break;
    }
    // Both integer packers choose the width by value: 5 takes one byte (05) and 1337 three (cd 05
    // 39), whether the JSON holds it as signed or unsigned.
    case ordered_json::value_t::number_unsigned: pk.pack_uint64(v.get<uint64_t>()); break;
    case ordered_json::value_t::number_integer: pk.pack_int64(v.get<int64_t>()); break;
    case ordered_json::value_t::number_float: pk.pack_double(v.get<double>()); break;
    case ordered_json::value_t::boolean:
      if (v.get<bool>()) pk.pack_true(); else pk.pack_false();
      break;
    case ordered_json::value_t::null: pk.pack_nil(); break;
    case ordered_json::value_t::binary:
    case ordered_json::value_t::discarded:
      throw std::runtime_error(std::string("no MessagePack form for a JSON ") + v.type_name() + " value");
  }
}

std::string hex0x(const uint8_t* p, size_t n) { return "0x" + hex_lower(std::span<const uint8_t>(p, n)); }

struct AgentHashes {
  Bytes32 agent_type;
  Bytes32 source_a;
  Bytes32 source_b;
  Bytes32 domain;
};

// These hashes depend on constants alone, so the first call computes them and later calls reuse
// them; initialization of a function-local static is thread-safe.
const AgentHashes& agent_hashes() {
  static const AgentHashes h = [] {
    AgentHashes out;
    out.agent_type = TypedDataSigner::keccak256(std::string_view("Agent(string source,bytes32 connectionId)"));
    out.source_a = TypedDataSigner::keccak256(std::string_view("a"));
    out.source_b = TypedDataSigner::keccak256(std::string_view("b"));
    out.domain = TypedDataSigner::domain_separator("Exchange", 1337, Address{});
    return out;
  }();
  return h;
}

}  // namespace

std::vector<uint8_t> msgpack_encode(const ordered_json& value) {
  msgpack::sbuffer buf;
  try {
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pack_value(pk, value);
  } catch (const std::exception& e) {
    throw EngineError::exchange(std::string("hyperliquid: msgpack serialize failed: ") + e.what());
  }
  // buf releases its memory on return, so the bytes are copied out.
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  return std::vector<uint8_t>(p, p + buf.size());
}

std::vector<uint8_t> connection_bytes(const ordered_json& action, uint64_t nonce, const std::optional<Address>& vault) {
  std::vector<uint8_t> bytes = msgpack_encode(action);
  // The cast keeps the low byte of each shift, highest first: nonce 0x0102 appends six zero bytes,
  // then 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(nonce >> shift));
  if (vault) {
    bytes.push_back(0x01);
    bytes.insert(bytes.end(), vault->begin(), vault->end());
  } else {
    bytes.push_back(0x00);
  }
  return bytes;
}

Bytes32 connection_id(const ordered_json& action, uint64_t nonce, const std::optional<Address>& vault) {
  const auto bytes = connection_bytes(action, nonce, vault);
  return TypedDataSigner::keccak256(std::span<const uint8_t>(bytes));
}

Bytes32 agent_digest(const Bytes32& connection_id, bool mainnet) {
  const AgentHashes& h = agent_hashes();
  uint8_t data[96];
  std::memcpy(data, h.agent_type.data(), 32);
  // EIP-712 encodes a string member as its hash, so the struct is three 32-byte words. The network
  // choice changes the digest here.
  std::memcpy(data + 32, (mainnet ? h.source_a : h.source_b).data(), 32);
  std::memcpy(data + 64, connection_id.data(), 32);
  const Bytes32 struct_hash = TypedDataSigner::keccak256(std::span<const uint8_t>(data, 96));
  // 2 prefix bytes + 32 domain + 32 struct hash = 66.
  uint8_t pre[66];
  pre[0] = 0x19;
  pre[1] = 0x01;
  std::memcpy(pre + 2, h.domain.data(), 32);
  std::memcpy(pre + 34, struct_hash.data(), 32);
  return TypedDataSigner::keccak256(std::span<const uint8_t>(pre, 66));
}

// The signature is laid out as r in bytes 0 to 31, s in 32 to 63 and v in byte 64.
ordered_json signature_object(const Signature65& signature) {
  ordered_json sig = ordered_json::object();
  sig["r"] = hex0x(signature.data(), 32);
  sig["s"] = hex0x(signature.data() + 32, 32);
  sig["v"] = static_cast<uint64_t>(signature[64]);
  return sig;
}

ordered_json request_body(const ordered_json& action, uint64_t nonce, const Signature65& signature,
                          const std::optional<Address>& vault) {
  ordered_json body = ordered_json::object();
  body["action"] = action;
  body["nonce"] = nonce;
  body["signature"] = signature_object(signature);
  if (vault) body["vaultAddress"] = address_text(*vault);
  return body;
}

ordered_json sign_action(const SigningKey& key, const ordered_json& action, uint64_t nonce,
                         const std::optional<Address>& vault, bool mainnet) {
  const Bytes32 digest = agent_digest(connection_id(action, nonce, vault), mainnet);
  const Signature65 signature = TypedDataSigner::sign_digest(key, digest);
  return request_body(action, nonce, signature, vault);
}

uint64_t NonceSource::next(uint64_t now_ms) {
  uint64_t last = last_.load(std::memory_order_relaxed);
  for (;;) {
    // With last at 1000, a clock of 1005 gives 1005, while 1000 or 990 gives 1001. A failed
    // exchange reloads last, so the candidate is worked out again from the other thread's nonce.
    const uint64_t candidate = now_ms > last ? now_ms : last + 1;
    if (last_.compare_exchange_weak(last, candidate, std::memory_order_relaxed)) return candidate;
  }
}

uint64_t NonceSource::next() { return next(now_millis()); }

uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would become a huge nonce, and next() would then stay above
  // it.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace vt::hyperliquid
