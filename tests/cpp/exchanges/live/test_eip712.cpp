/*
 * Pins the signing primitives to published or independently computed values: Keccak-256, private
 * key parsing, address derivation, EIP-712 hashing, secp256k1 signatures and decimal token ids.
 * The typed-data test builds each stage from the one before, from domain and struct hash through
 * digest to r, s and v, so the first mismatch shows which stage broke. Refusals are compared by
 * their full text and error kind. Signing is expected to be deterministic, which is what lets
 * fixed signatures, repeated calls and several threads be checked for equality.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trading/engine_error.h"
#include "exchanges/live/eip712.h"
#include "exchanges/venue_test_support.h"

using vt::Address;
using vt::Bytes32;
using vt::EngineError;
using vt::TypedDataSigner;
using vt::test_support::unhex_array;

namespace {

// Lower-case digits without a prefix, the form in which the expected hashes are written.
std::string hex(std::span<const uint8_t> b) { return vt::hex_lower(b); }

// The full refusal text of parse_private_key, or "" when the key loads.
std::string key_error(std::string_view text) {
  try {
    TypedDataSigner::parse_private_key(text);
    return "";
  } catch (const EngineError& e) {
    // A non-fatal check, so a wrong kind is reported and the message is still returned for
    // comparison. Another exception type is not caught here and fails the test by itself.
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Exchange);
    return e.what();
  }
}
// The counterpart of key_error for token ids, whose refusals carry the Validation kind where bad
// keys carry Exchange.
std::string token_error(std::string_view text) {
  try {
    TypedDataSigner::token_id_to_u256(text);
    return "";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Validation);
    return e.what();
  }
}

const char* kKey1 = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// The smallest valid scalar. With kKeyNMinus1 it covers both ends of the accepted range.
const char* kKeyOne = "0000000000000000000000000000000000000000000000000000000000000001";
const char* kKeyNMinus1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
// The order n of the secp256k1 group, the first value too large to be a key.
const char* kOrderN = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// n is odd, so this is (n - 1) / 2, the largest s that still counts as low.
const char* kHalfN = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";

}  // namespace

TEST(Keccak256, PublishedVectorsNotSha3) {
  // Published Keccak-256 test vectors (the pre-standard padding Ethereum uses).
  EXPECT_EQ(hex(TypedDataSigner::keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hex(TypedDataSigner::keccak256("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // SHA3-256("") (FIPS 202) differs.
  EXPECT_NE(hex(TypedDataSigner::keccak256("")), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The text and the byte-span overloads must hash the same bytes, without a terminating zero
  // slipping in from the text.
  EXPECT_EQ(TypedDataSigner::keccak256(std::span<const uint8_t>(abc)), TypedDataSigner::keccak256("abc"));
}

TEST(SigningKey, AddressesMatchEthAccount) {
  // Oracle: eth_account.Account.from_key(key).address (eth-account 0.14): the EIP-55
  // checksummed form, and lower-cased.
  struct C { const char* key; const char* address; const char* checksummed; };
  const C cases[] = {
      {kKey1, "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23", "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23"},
      {kKeyOne, "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf", "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
      {kKeyNMinus1, "0x80c0dbf239224071c59dd8970ab9d542e3414ab2", "0x80C0dbf239224071c59dD8970ab9d542E3414aB2"},
  };
  for (const auto& c : cases) {
    auto key = TypedDataSigner::parse_private_key(c.key);
    // Both text forms show the same 20 bytes. The checksummed one carries its check in the case of
    // the letters, so the comparison has to be case-sensitive.
    EXPECT_EQ(vt::address_text(key.address()), c.address) << c.key;
    EXPECT_EQ(vt::checksum_address_text(key.address()), c.checksummed) << c.key;
    EXPECT_EQ(TypedDataSigner::address(key), key.address());
    // The address is the tail of the Keccak-256 of X || Y.
    Bytes32 h = TypedDataSigner::keccak256(std::span<const uint8_t>(key.public_key()));
    // A hash has 32 bytes and an address 20, so the tail starts at offset 12.
    EXPECT_EQ(0, std::memcmp(h.data() + 12, key.address().data(), 20));
  }
}

TEST(SigningKey, ParsingPrefixesAndRefusals) {
  const std::string digits = kKey1;
  std::string upper = digits;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto a = TypedDataSigner::parse_private_key("0x" + digits);
  auto b = TypedDataSigner::parse_private_key(digits);
  auto c = TypedDataSigner::parse_private_key(upper);
  // Prefix and letter case do not alter the key. Comparing public keys is enough, since two
  // different valid scalars give two different points.
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.public_key(), c.public_key());

  struct C { std::string text; std::string expected; };
  // The table also fixes which error wins: odd length first, then a bad character, then the byte
  // count. The text framed by spaces has 66 characters, or 33 bytes' worth, yet it is refused for
  // position 0 and not for its length. Zero, n and all f digits decode to 32 bytes and fail as
  // scalars outside 1 to n - 1.
  const C cases[] = {
      {"0X" + digits, "exchange error: invalid private key hex: Invalid character at position 1"},
      {digits.substr(1), "exchange error: invalid private key hex: Odd number of digits"},
      // The odd length is reported before the bad character.
      {"zz" + digits.substr(1), "exchange error: invalid private key hex: Odd number of digits"},
      // Positions count after the removed prefix; white space is not trimmed.
      {"0x" + digits.substr(0, 10) + "g" + digits.substr(11),
       "exchange error: invalid private key hex: Invalid character at position 10"},
      {" " + digits + " ", "exchange error: invalid private key hex: Invalid character at position 0"},
      {std::string(64, '0'), "exchange error: invalid private key: signature error"},
      {kOrderN, "exchange error: invalid private key: signature error"},
      {std::string(64, 'f'), "exchange error: invalid private key: signature error"},
      // Not 32 bytes: never a key.
      {digits + "00", "exchange error: invalid private key: expected 32 bytes, got 33"},
      {digits.substr(2), "exchange error: invalid private key: expected 32 bytes, got 31"},
      {"", "exchange error: invalid private key: expected 32 bytes, got 0"},
      {"0x", "exchange error: invalid private key: expected 32 bytes, got 0"},
  };
  for (const auto& cs : cases) EXPECT_EQ(key_error(cs.text), cs.expected) << cs.text;
  // The largest valid scalar (n - 1) loads.
  EXPECT_EQ(key_error(kKeyNMinus1), "");
}

TEST(SigningKey, MovedFromKeyIsWiped) {
  auto a = TypedDataSigner::parse_private_key(kKey1);
  Bytes32 digest = TypedDataSigner::keccak256("x");
  // Taken before the move, so the key that receives the scalar can be shown to sign exactly as the
  // old one did.
  auto before = TypedDataSigner::sign_digest(a, digest);
  auto b = std::move(a);
  EXPECT_EQ(TypedDataSigner::sign_digest(b, digest), before);
  // The moved-from key holds a zero scalar, which the signer refuses.
  try {
    TypedDataSigner::sign_digest(a, digest);
    FAIL() << "signing with a wiped key succeeded";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "exchange error: ECDSA sign failed: signature error");
  }
}

TEST(TypedData, DomainSeparatorStructHashDigestAndSignatureMatchEthAccount) {
  // Oracle: eth_account.messages.encode_typed_data(full_message=m) and
  // eth_account.Account.sign_message(..., key) (eth-account 0.14), where m has the domain
  // {name, version "1", chainId, verifyingContract} and the primary type
  // Ping(uint256 tokenId,address maker). header = domain separator, body = struct hash,
  // message_hash = keccak256(0x19 0x01 || header || body); r, s, v from the signature.
  struct C {
    // Inputs come first, then the expected values in the order the test computes them.
    const char* key;
    const char* name;
    uint64_t chain;
    const char* contract;
    const char* token_id;
    const char* maker;
    const char* domain;
    const char* struct_hash;
    const char* digest;
    const char* r;
    const char* s;
    uint8_t v;
  };
  const C cases[] = {
      {kKey1, "Polymarket CTF Exchange", 137, "0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e",
       "71321045679252212594626385532706912750332728571942532289631379312455583992563",
       "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23",
       "1a573e3617c78403b5b4b892827992f027b03d4eaf570048b8ee8cdd84d151be",
       "71cc8de190a4a6c8a8aab222384952514e626e31d642da16b9467278da27bc2d",
       "6a8669b856cea9ec4a055acffa7e977724c785076abe08b2c13ee83f1b04ade9",
       "7b34b8f549dc00b2484050cf090e2370086cb5b451c733c202aabed74d2d09dc",
       "2cbe18ce5ee607e66f4a416324421a892ee9d59a1c44fdf30635bb4b0262e5fb", 28},
      {kKeyOne, "Limitless CTF Exchange", 8453, "0xa4409d988ca2218d956beefd3874100f444f0dc3", "12345",
       "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf",
       "457ff7ad3a1658fd3fa258f2c4106b6f08210902d96cf6c7573cdd77d960797c",
       "286087eb2c0b6cbc8e0f11b48f8acfe31f6d65dfd1486098d7317b5072925e51",
       "161a239cc6740cb8f198405b3fe208824862c3cafc8cbbda213d342379042e71",
       "3b268d64f1fbfb43a98ed39c714c2f10b1070bea054026da35285ce8d28883f5",
       "0321874d92278f3268d1b7a3e35de5607c4c502ac94ddf56b172e6383643973f", 27},
      // tokenId = 2^256 - 1 (78 digits, slow path).
      {kKeyNMinus1, "Polymarket CTF Exchange", 80002, "0xc5d563a36ae78145c45a50134d48a1215220f80a",
       "115792089237316195423570985008687907853269984665640564039457584007913129639935",
       "0x0000000000000000000000000000000000000001",
       "9fa10822e4b86fd1eed68ea1c2628e0ee9a6c523cb2570592768432cfdb09bf1",
       "2f1a07ddcb722079eb124caddc417e05506ffa1fe08505eb7d47b07bb71631fc",
       "ea9f70b47457238242ce7ae3bfc79b3c5b6cceaf4fb8d59bdddc78aa979c3d35",
       "8198702697cb8735423da6b0970d4e6312502d0daa0703b960af03178c6e9ec1",
       "7d900e079c296fd460a64b7072e9e14f231712e9d84233b28f214e84d140158e", 27},
  };
  // The type string is hashed byte for byte, so a space after the comma or a renamed field would
  // give another type hash and change every struct hash below.
  const Bytes32 type_hash = TypedDataSigner::keccak256("Ping(uint256 tokenId,address maker)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes32 domain = TypedDataSigner::domain_separator(c.name, c.chain, unhex_array<20>(c.contract));
    EXPECT_EQ(hex(domain), c.domain);

    // Three 32-byte words: type hash, token id, maker. The zero fill matters, because the padding
    // before the address is never written.
    std::array<uint8_t, 96> enc{};
    std::memcpy(enc.data(), type_hash.data(), 32);
    Bytes32 token = TypedDataSigner::token_id_to_u256(c.token_id);
    std::memcpy(enc.data() + 32, token.data(), 32);
    Address maker = unhex_array<20>(c.maker);
    // An address is right-aligned in its word: the word starts at 64, 12 zero bytes follow, and
    // the 20 address bytes fill 76 to 95.
    std::memcpy(enc.data() + 76, maker.data(), 20);
    Bytes32 struct_hash = TypedDataSigner::keccak256(std::span<const uint8_t>(enc));
    EXPECT_EQ(hex(struct_hash), c.struct_hash);

    // Two prefix bytes plus two hashes give 66 bytes, with the domain at 2 and the struct hash at
    // 34. Swapping the two hashes would still produce a digest, but a different one.
    std::array<uint8_t, 66> pre{0x19, 0x01};
    std::memcpy(pre.data() + 2, domain.data(), 32);
    std::memcpy(pre.data() + 34, struct_hash.data(), 32);
    Bytes32 digest = TypedDataSigner::keccak256(std::span<const uint8_t>(pre));
    EXPECT_EQ(hex(digest), c.digest);

    auto key = TypedDataSigner::parse_private_key(c.key);
    auto sig = TypedDataSigner::sign_digest(key, digest);
    EXPECT_EQ(hex(std::span<const uint8_t>(sig).subspan(0, 32)), c.r);
    EXPECT_EQ(hex(std::span<const uint8_t>(sig).subspan(32, 32)), c.s);
    // The last byte is the recovery id plus 27, which tells a verifier which of the two candidate
    // public keys made the signature.
    EXPECT_EQ(sig[64], c.v);
  }
}

TEST(TypedData, SignsTheDigestItself) {
  // Oracle: eth_account.Account.unsafe_sign_hash(keccak(b"vantrel raw digest"), key)
  // (eth-account 0.14): the 32 bytes are signed as given, not hashed again.
  struct C { const char* key; const char* r; const char* s; uint8_t v; };
  const C cases[] = {
      {kKey1, "eb36ea42c9204005763a481302fdc7a76b2d861aad8b009e848744fb1a95884f",
       "32733f26da0f056944fad5d4a6baeca75821ffaf959b2eb4a31580f79ef4e492", 28},
      {kKeyOne, "b10cc3ac5d5ae9c79372fa36cd160135c4fea53eb2c73227ceb7ae55bc65777d",
       "480949926d0545fc9fee0a71aa44b2ed20ec4a9feaab8452634896b332b267e6", 27},
      {kKeyNMinus1, "d135436323db24f04751c0523747193a8cb7109e179b7f8a39fb2056f221fe63",
       "6c94fc944b4f69fd8181c746ba88bfac7245c378640f5177cef7efbab6dc6d37", 27},
  };
  Bytes32 digest = TypedDataSigner::keccak256("vantrel raw digest");
  // Checks the input first, so a hashing error is not mistaken for a signing error in the loop.
  EXPECT_EQ(hex(digest), "5994b81c0855862c06c0db36fc1b8c9e66f47932d422ac1f0c04144b1dbef19a");
  for (const auto& c : cases) {
    auto key = TypedDataSigner::parse_private_key(c.key);
    auto sig = TypedDataSigner::sign_digest(key, digest);
    // Compares all 65 bytes as one string: r, s, then 27 as 1b or 28 as 1c.
    EXPECT_EQ(hex(sig), std::string(c.r) + c.s + (c.v == 27 ? "1b" : "1c")) << c.key;
  }
}

TEST(TypedData, SignaturesAreDeterministicAndLowS) {
  auto key = TypedDataSigner::parse_private_key(kKey1);
  const Bytes32 half_n = unhex_array<32>(kHalfN);
  bool saw27 = false, saw28 = false;
  // Key and texts are fixed, so each run makes the same 200 signatures. That many are used to meet
  // both recovery values, which the flags record.
  for (int i = 0; i < 200; ++i) {
    Bytes32 digest = TypedDataSigner::keccak256("digest " + std::to_string(i));
    auto sig = TypedDataSigner::sign_digest(key, digest);
    // A signer that drew a random nonce would give a different signature for the same digest here.
    ASSERT_EQ(TypedDataSigner::sign_digest(key, digest), sig);
    Bytes32 s;
    std::memcpy(s.data(), sig.data() + 32, 32);
    // For any valid s, n - s is valid too. Keeping the lower one leaves a single accepted form per
    // signature, and Ethereum rejects transactions that carry the higher one.
    ASSERT_LE(s, half_n) << i;  // big-endian bytes compare as the integers
    ASSERT_TRUE(sig[64] == 27 || sig[64] == 28);
    (sig[64] == 27 ? saw27 : saw28) = true;
  }
  EXPECT_TRUE(saw27 && saw28);
}

TEST(TypedData, DomainSeparatorDependsOnChainAndAlwaysVersionOne) {
  Address contract = unhex_array<20>("0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e");
  // a and b differ in nothing but the chain id, 137 against 138, so a separator that ignored the
  // chain would make them equal.
  Bytes32 a = TypedDataSigner::domain_separator("Polymarket CTF Exchange", 137, contract);
  Bytes32 b = TypedDataSigner::domain_separator("Polymarket CTF Exchange", 138, contract);
  EXPECT_NE(a, b);
  // The 160 encoded bytes written out by hand: type hash, name hash, hash of "1",
  // chain id word, address word.
  std::array<uint8_t, 160> enc{};
  auto put = [&](size_t at, const Bytes32& h) { std::memcpy(enc.data() + at, h.data(), 32); };
  put(0, TypedDataSigner::keccak256("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)"));
  put(32, TypedDataSigner::keccak256("Polymarket CTF Exchange"));
  put(64, TypedDataSigner::keccak256("1"));
  // The chain id word covers bytes 96 to 127 in big-endian order, so a value below 256 such as 137
  // lands in its last byte.
  enc[127] = 137;
  // The address word starts at 128, and 12 bytes of padding put the address at 140.
  std::memcpy(enc.data() + 140, contract.data(), 20);
  EXPECT_EQ(a, TypedDataSigner::keccak256(std::span<const uint8_t>(enc)));
  // A chain id using all 8 bytes.
  Bytes32 c = TypedDataSigner::domain_separator("Polymarket CTF Exchange", 0x0102030405060708ULL, contract);
  // Fills bytes 120 to 127 with 1 to 8, the big-endian form of the id above. This also overwrites
  // the 137 left in byte 127, so the buffer can be reused with no reset.
  for (int i = 0; i < 8; ++i) enc[120 + i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(c, TypedDataSigner::keccak256(std::span<const uint8_t>(enc)));
}

TEST(TokenId, DecimalToWord) {
  // Shows the 32-byte big-endian word as 64 digits, so small values appear at the right-hand end.
  auto word = [](std::string_view t) { return hex(TypedDataSigner::token_id_to_u256(t)); };
  const std::string zero(64, '0');
  EXPECT_EQ(word(""), zero);
  EXPECT_EQ(word("0"), zero);
  // One leading plus sign is skipped, so this is plain 7.
  EXPECT_EQ(word("+7"), zero.substr(0, 63) + "7");
  // Leading zeros add nothing to the value: 000255 is 255, or ff.
  EXPECT_EQ(word("000255"), zero.substr(0, 62) + "ff");
  // 2^128 - 1: the largest fast-path value.
  EXPECT_EQ(word("340282366920938463463374607431768211455"), zero.substr(0, 32) + std::string(32, 'f'));
  // 2^128 (39 digits) takes the slow path: byte 15 is 1, every other byte 0.
  Bytes32 w = TypedDataSigner::token_id_to_u256("340282366920938463463374607431768211456");
  Bytes32 expected{};
  // Byte i of the word weighs 256^(31 - i). For byte 15 that is 256^16, which equals 2^128.
  expected[15] = 1;
  EXPECT_EQ(w, expected);
  // 2^256 - 1.
  EXPECT_EQ(word("115792089237316195423570985008687907853269984665640564039457584007913129639935"),
            std::string(64, 'f'));
}

TEST(TokenId, Refusals) {
  struct C { std::string text; std::string expected; };
  // The message names the first offending character as it is, so the case with a leading space
  // ends in two spaces. A plus sign needs a digit after it: on its own it is refused as a
  // character.
  const C cases[] = {
      {"12a", "validation error: Token ID contains non-digit character: a"},
      {"-5", "validation error: Token ID contains non-digit character: -"},
      {"+", "validation error: Token ID contains non-digit character: +"},
      {" 1", "validation error: Token ID contains non-digit character:  "},
      // The sign is only accepted below 2^128.
      {"+340282366920938463463374607431768211456", "validation error: Token ID contains non-digit character: +"},
      // A byte of 0x80 or above is shown as the character with that code point.
      {"1\xe9", "validation error: Token ID contains non-digit character: \xc3\xa9"},
      // 2^256 would otherwise wrap to 0 and name another token.
      {"115792089237316195423570985008687907853269984665640564039457584007913129639936",
       "validation error: Token ID exceeds 256 bits: "
       "115792089237316195423570985008687907853269984665640564039457584007913129639936"},
      // A non-digit is reported even after digits that already exceed 256 bits.
      {std::string(90, '9') + "x", "validation error: Token ID contains non-digit character: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_error(c.text), c.expected) << c.text;
}

TEST(TypedData, SigningFromSeveralThreadsAtOnce) {
  // Same oracle value as SignsTheDigestItself (key 1 of that table).
  const std::string expected =
      "eb36ea42c9204005763a481302fdc7a76b2d861aad8b009e848744fb1a95884f"
      "32733f26da0f056944fad5d4a6baeca75821ffaf959b2eb4a31580f79ef4e492"
      "1c";
  // One key serves all the threads and is only read by them, so the test covers concurrent signing
  // with shared state.
  auto key = TypedDataSigner::parse_private_key(kKey1);
  Bytes32 digest = TypedDataSigner::keccak256("vantrel raw digest");
  // Sized before any thread starts, so the vector does not reallocate and each thread writes to
  // its own element without a lock.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  // The index is captured by value, because t moves on, and later goes out of scope, while the
  // threads are still running. Everything else is captured by reference and outlives them.
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      std::string last;
      for (int i = 0; i < 50; ++i) last = hex(TypedDataSigner::sign_digest(key, digest));
      results[t] = last;
    });
  // Joining comes before the comparison: it makes the writes to results visible here, and
  // destroying a thread that is still joinable would terminate the program.
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}
