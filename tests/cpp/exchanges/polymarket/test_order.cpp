/*
 * Checks two layouts of a Polymarket order, PolymarketOrder and PolymarketOrderV2, against values
 * recorded from the venue's Python clients, and tests the amount, decimal and salt helpers used
 * with them. A table row is turned into an order by a build helper, then followed through struct
 * hash, domain separator, digest and signature, with each stage compared on its own so that a
 * mismatch shows where the chain first broke. Further tests change one field at a time to show
 * that the digest depends on it. The tests share only constant tables and keys, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "exchanges/live/eip712.h"
#include "exchanges/polymarket/order.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"

using vt::Address;
using vt::Bytes32;
using vt::EngineError;
using vt::OrderSide;
using vt::PolymarketOrder;
using vt::PolymarketOrderV2;
using vt::TypedDataSigner;

namespace {

Address addr(std::string_view h) { return vt::test_support::unhex_array<20>(h); }
// Comparisons go through this lowercase form, so expected strings in the tables must be lowercase
// hex too.
std::string hex(std::span<const uint8_t> b) { return vt::hex_lower(b); }
// Turns a decimal string into a 32-byte big-endian word. Amounts use the token id reader as well,
// because both are uint256 values that may exceed 64 bits.
Bytes32 word(std::string_view decimal) { return TypedDataSigner::token_id_to_u256(decimal); }

const char* kKey1 = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const char* kKey2 = "0000000000000000000000000000000000000000000000000000000000000001";
const char* kCtf = "4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E";
const char* kNegRisk = "C5d563A36AE78145C45a50134d48A1215220f80a";
// Keep this in lowercase: the encoding test compares the text itself with lowercase output, not
// just the bytes parsed from it.
const char* kFunder = "1234567890abcdef1234567890abcdef12345678";
// A 77-digit value above 2^255, so it sets the top bit of the word and would expose any narrowing
// or signed handling.
const char* kBigToken = "71321045679252212594626385532706912750332728571942532289631379312455583992563";

// Uses the overload without a version argument, which gives the version-1 domain. The V2 tests
// must pass "2" explicitly instead of calling this helper.
Bytes32 domain(const char* contract) {
  return TypedDataSigner::domain_separator("Polymarket CTF Exchange", 137, addr(contract));
}

// One row holds the inputs of an order followed by the expected result of each signing stage. Rows
// are filled by position, so a new field has to be added at the same place in every row.
struct Vector {
  const char* name;
  const char* key;
  const char* contract;
  uint64_t salt;
  const char* token_id;
  const char* maker_amount;
  const char* taker_amount;
  uint8_t side;
  const char* maker;  // null: the signer
  uint8_t signature_type;
  const char* taker;  // null: zero address
  uint64_t expiration, nonce, fee_rate_bps;
  // Oracle: py-clob-client's order builder (py-order-utils 0.3.2 over eth-account 0.14)
  // building and signing the same order; tests/oracles/clob_orders.py prints these.
  const char* domain_separator;
  const char* struct_hash;
  const char* digest;
  // 65 bytes as 130 hex digits: r, s, and a final recovery byte of 1b or 1c.
  const char* signature;
  const char* signer;
};

// Other tests pick rows by index: row 0 is the mutation base and must keep side, signature type,
// expiration, nonce and fee at zero, and row 3 feeds the encoding test. Row 2 uses salt 2^63 - 1,
// the largest value order_salt may return, with a maker that differs from the signer. Row 3 gives
// every field a nonzero value, so a field that is dropped from the hash cannot go unnoticed.
const Vector kVectors[] = {
    {"buy_ctf", kKey1, kCtf, 123456789, kBigToken, "5000000", "10000000", 0, nullptr, 0, nullptr, 0, 0, 0,
     "1a573e3617c78403b5b4b892827992f027b03d4eaf570048b8ee8cdd84d151be",
     "300bf84a38ac8cfaa6f71c28d3821da454bc922b9cdc3960f1d7d65de5bebcb9",
     "531577786243a54a7d956ab3b627aaec658dbf9b1becd472b324079355d2de14",
     "9aeea893541320005966eebec7616d77f385bb1e7078349238a6e3179a17ddc772a2fa3839bfa2660942aee02658eca06a6e7f6d7c"
     "02c8531165aaae77d449371b",
     "2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
    {"sell_negrisk", kKey1, kNegRisk, 123456789, kBigToken, "10000000", "5000000", 1, nullptr, 0, nullptr, 0, 0,
     0, "82cb6aa85babb812f4b521a12b10f0cbc68d2b44be7bc02c047004f544adb49f",
     "dbb82171c734bf51922e41fea3c9eed1fbc5b0b398ce4fd2b09129e70f4418ed",
     "3710103b03c09019d4827413c36f707380d35d9f904f086b16ff661646eca00d",
     "1da3567bf8c06f87e35a57b7ab128ff862f59284532a3a4f3f3417aadec881e97f62b091267ab81ca5f1c6a54ad67f38bf990b44c2"
     "7a6fca8f38ebdfd62586731b",
     "2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
    {"funder_safe", kKey2, kCtf, 9223372036854775807ull, "42", "999000", "3000000", 0, kFunder, 2, nullptr, 0, 0,
     0, "1a573e3617c78403b5b4b892827992f027b03d4eaf570048b8ee8cdd84d151be",
     "6f7fa61dd1ed338a77672bcdb59787cfab1bdc5f2a47834666b3e3f086f48943",
     "78ebca6554623cea92ac92e4cbbc7286e41c2c3de01aaa0b30727577266c802d",
     "91cd32d0b28d044c62c2b851a63be227e1a59802971f1f3b45895cb5ca4887143c8102bb659bd6024977cea45c73aca8e9402f0bdc"
     "cb218dfb78554fcbeecfee1c",
     "7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
    {"all_fields", kKey2, kNegRisk, 1, "340282366920938463463374607431768211463",
     "340282366920938463463374607431768211455", "3", 1, kFunder, 1, kFunder, 1700000000, 9, 100,
     "82cb6aa85babb812f4b521a12b10f0cbc68d2b44be7bc02c047004f544adb49f",
     "30ea6db7166a8d3743828a95832567e3cef3c69487c74302e3641c83d0b64726",
     "4a9c4016cc960c7953cee18538ee0ac61faf06c42a113f36e4bc09846afc3135",
     "72fd8739cbc5418732429e5669488e6059c9524ae30fcc5803d2b3f403600edd1347d8e93c0e4d9518a81782375d8ba6ec44ed0aeb"
     "91e369360ea4cd83b750e71c",
     "7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
};

// Copies a row into an order. The signer comes from the key and not from the row, which is why the
// expected signer address is checked separately.
PolymarketOrder build(const Vector& v, const vt::SigningKey& key) {
  PolymarketOrder o;
  o.salt = v.salt;
  o.signer = key.address();
  // Needs the signer to be set already, since a null maker falls back to it.
  o.maker = v.maker ? addr(v.maker) : o.signer;
  o.taker = v.taker ? addr(v.taker) : Address{};
  o.token_id = word(v.token_id);
  o.maker_amount = word(v.maker_amount);
  o.taker_amount = word(v.taker_amount);
  o.expiration = v.expiration;
  o.nonce = v.nonce;
  o.fee_rate_bps = v.fee_rate_bps;
  o.side = v.side;
  o.signature_type = v.signature_type;
  return o;
}

}  // namespace

TEST(PolymarketOrder, TypeHashIsKeccakOfTheTypeString) {
  // The type hash covers the string byte for byte, so one extra space or a renamed field would
  // change every struct hash. The length check makes such a slip easier to recognise than a hash
  // mismatch alone.
  EXPECT_EQ(PolymarketOrder::kTypeString.size(), 201u);
  // Oracle: py-order-utils Order.type_hash().
  EXPECT_EQ(hex(PolymarketOrder::type_hash()), "a852566c4e14d00869b6db0220888a9090a13eccdaea03713ff0a3d27bf9767c");
}

TEST(PolymarketOrder, HashesAndSignaturesMatchTheVenueClient) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto key = TypedDataSigner::parse_private_key(v.key);
    EXPECT_EQ(hex(key.address()), v.signer);
    // Depends on the contract but not on the order, so rows for the same contract expect the same
    // separator.
    Bytes32 sep = domain(v.contract);
    EXPECT_EQ(hex(sep), v.domain_separator);
    PolymarketOrder o = build(v, key);
    EXPECT_EQ(hex(o.struct_hash()), v.struct_hash);
    Bytes32 d = o.digest(sep);
    EXPECT_EQ(hex(d), v.digest);
    // Comparing exact signature bytes works only because signing is deterministic: with a random
    // nonce, the same key and digest would give a different signature on each run.
    EXPECT_EQ(hex(TypedDataSigner::sign_digest(key, d)), v.signature);
  }
}

// Pins the position and padding of individual words, which a hash mismatch could not locate. Word
// 0 is the type hash and the twelve fields follow as words 1 to 12, so the buffer must hold at
// least 13 * 32 = 416 bytes.
TEST(PolymarketOrder, EncodingIsTwelveWordsInTypeOrder) {
  auto key = TypedDataSigner::parse_private_key(kKey2);
  PolymarketOrder o = build(kVectors[3], key);
  auto enc = o.encode();
  // Word i starts at byte 32 * i; word 5, for example, covers bytes 160 to 191.
  auto w = [&](int i) { return hex(std::span<const uint8_t>(enc.data() + 32 * i, 32)); };
  EXPECT_EQ(w(0), hex(PolymarketOrder::type_hash()));
  EXPECT_EQ(w(1), std::string(63, '0') + "1");                                   // salt
  // A 20-byte address is right-aligned in its word: 24 zero digits (12 bytes) and then 40 address
  // digits.
  EXPECT_EQ(w(2), std::string(24, '0') + kFunder);                               // maker
  EXPECT_EQ(w(3), std::string(24, '0') + "7e5f4552091a69125d5dfcb7b8c2659029395bdf");  // signer
  // The set bit just above the low 128 bits shows that the upper half of the token id survives
  // encoding.
  EXPECT_EQ(w(5), std::string(30, '0') + "01" + std::string(30, '0') + "07");     // tokenId 2^128 + 7
  EXPECT_EQ(w(6), std::string(32, '0') + std::string(32, 'f'));                 // 2^128 - 1
  EXPECT_EQ(w(8), std::string(56, '0') + "6553f100");                            // 1700000000
  EXPECT_EQ(w(11), std::string(62, '0') + "01");                                 // side
  EXPECT_EQ(w(12), std::string(62, '0') + "01");                                 // signatureType
}

TEST(PolymarketOrder, EveryFieldAndTheDomainChangeTheDigest) {
  auto key = TypedDataSigner::parse_private_key(kKey1);
  const PolymarketOrder base = build(kVectors[0], key);
  const Bytes32 ctf = domain(kCtf), neg = domain(kNegRisk);
  const Bytes32 d0 = base.digest(ctf);
  EXPECT_NE(d0, base.digest(neg));
  // One copy per field, each altered in exactly one place below. A field added to the order needs
  // another copy and another change here.
  std::vector<PolymarketOrder> changed(12, base);
  changed[0].salt ^= 1;
  // Byte 19 is the last byte of the address; the signer and taker changes hit other positions, so
  // between them the start, middle and end of an address are covered.
  changed[1].maker[19] ^= 1;
  changed[2].signer[0] ^= 1;
  changed[3].taker[5] ^= 1;
  changed[4].token_id[31] ^= 1;
  changed[5].maker_amount[31] ^= 1;
  // Index 0 is the most significant byte of the big-endian word, while the two changes above touch
  // the least significant one. An encoder that kept only the low bytes would fail here.
  changed[6].taker_amount[0] ^= 1;
  // Assigning 1 counts as a change only because the base row has 0 in this field; the same holds
  // for the assignments that follow.
  changed[7].expiration = 1;
  changed[8].nonce = 1;
  changed[9].fee_rate_bps = 1;
  changed[10].side = 1;
  changed[11].signature_type = 2;
  std::set<Bytes32> seen{d0};
  for (size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(i);
    // insert reports true only for a new value, so each digest must differ from the base and also
    // from those of all earlier changes. Two fields swapped or merged in the encoding would not
    // pass as easily as with a comparison to the base alone.
    EXPECT_TRUE(seen.insert(changed[i].digest(ctf)).second);
  }
}

namespace {

const char* kCtfV2 = "E111180000d2663C0091e4f400237545B87B996B";
const char* kNegRiskV2 = "e2222d279d744050d28e00520010520000310F59";

// Differs from Vector in its inputs: taker, expiration, nonce and fee rate are gone, and a
// millisecond timestamp, metadata and builder take their place.
struct VectorV2 {
  const char* name;
  const char* key;
  const char* contract;
  uint64_t salt;
  const char* token_id;
  const char* maker_amount;
  const char* taker_amount;
  uint8_t side;
  const char* maker;  // null: the signer
  uint8_t signature_type;
  uint64_t timestamp_ms;
  const char* metadata;  // null: zero
  const char* builder;   // null: zero
  // Oracle: py-clob-client-v2 1.2.1 building and signing the same order through
  // eth-account's typed-data encoding; tests/oracles/clob_orders.py prints these.
  const char* domain_separator;
  const char* struct_hash;
  const char* digest;
  const char* signature;
};

// Row 0 is the base of the mutation test and relies on zero metadata and builder. Row 2 has salt
// 2^53 - 1, the top of the range that order_salt_below_2_53 may return. In row 3 the builder's
// last byte differs from the others, so reversing its bytes would change the hash.
const VectorV2 kVectorsV2[] = {
    {"buy_v2", kKey1, kCtfV2, 123456789, kBigToken, "5000000", "10000000", 0, nullptr, 0, 1777000000123ull, nullptr,
     nullptr, "3264e159346253e26a64e00b69032db0e7d32f94628de3e6eecb50304d7af3d2",
     "bf35ad688c8dc0882334091eba40c29d71ece3e01c39431ff87692f726380846",
     "8b9782b7a18c0c239595a2998ce02d5076f908c6d21369c9cde3bfa5662b7dfc",
     "08674944b04b5910a5e023498947fc110307e97308d00f03a361308f019a7189027ca42e33b28f301c3735b32475652ae6f0d42a0007"
     "c2c64073206718073c5f1b"},
    {"sell_negrisk_v2", kKey1, kNegRiskV2, 123456789, kBigToken, "10000000", "5000000", 1, nullptr, 0,
     1777000000123ull, nullptr, nullptr, "9b858f53327b0bd13af8ec14cfb35234fb9eb7b0504d1a4e61f433840d30e81a",
     "207daae16b86101e399254597dd62b37e8e9747f205e4c3bec18c3cf2ab87a3e",
     "e1762a52183f3c7527ea51fea5871906107822d0754d1090dba4c51db5e816b3",
     "c8669450f44962b307236ac30f3a53f26a24a491c322838ec56e486f326756f26e1338ecc206661c149d9261c683885f940f592cd754"
     "f167489828449e3210ad1c"},
    {"funder_safe_v2", kKey2, kCtfV2, (1ull << 53) - 1, "42", "999000", "3000000", 0, kFunder, 2, 1, nullptr,
     nullptr, "3264e159346253e26a64e00b69032db0e7d32f94628de3e6eecb50304d7af3d2",
     "f0b14004bb3fd0b3dea7fc648b5a743aeb9b034d38b30ab2bf26995681f629da",
     "be868f0158eca63409bf4930f93b5ac50f8a63740c446f38c79de7dff99657d3",
     "933d2527659038455feb2b4c59bc8b2cd59afbe51df82c68284c221fb8d2cdc157a7e0afd123d4fc162416e8658915530ab916fc8daf"
     "6b3fafd2c7b371af2a5c1c"},
    {"all_fields_v2", kKey2, kNegRiskV2, 1, "340282366920938463463374607431768211463",
     "340282366920938463463374607431768211455", "3", 1, kFunder, 1, 1700000000000ull,
     "0101010101010101010101010101010101010101010101010101010101010101",
     "abababababababababababababababababababababababababababababababcd",
     "9b858f53327b0bd13af8ec14cfb35234fb9eb7b0504d1a4e61f433840d30e81a",
     "66f8116dc99d78d0c25501f2e8bac0198a677ce0d14fc9be7629919a501a99c3",
     "c71fe69bd491e461e52d4d028f21e8437e0deee7933573d41dc7e70bd6a4bb7c",
     "7b727380f3293959dea3ef7089a9588217ba700d521ea4581f0eaabb338e96c3576ac051a36bc25510c0a1cfcddf6fbafb956d9373f3"
     "8e434c34d975606772361b"},
};

// Follows the same order as build: the signer must be assigned before the maker can default to it.
PolymarketOrderV2 build_v2(const VectorV2& v, const vt::SigningKey& key) {
  PolymarketOrderV2 o;
  o.salt = v.salt;
  o.signer = key.address();
  o.maker = v.maker ? addr(v.maker) : o.signer;
  o.token_id = word(v.token_id);
  o.maker_amount = word(v.maker_amount);
  o.taker_amount = word(v.taker_amount);
  o.side = v.side;
  o.signature_type = v.signature_type;
  o.timestamp_ms = v.timestamp_ms;
  // A null leaves the order's own default in place, and the expected hashes hold only if that
  // default is all zero bytes.
  if (v.metadata) o.metadata = vt::test_support::unhex_array<32>(v.metadata);
  if (v.builder) o.builder = vt::test_support::unhex_array<32>(v.builder);
  return o;
}

}  // namespace

TEST(PolymarketOrderV2, HashesAndSignaturesMatchTheVenueClient) {
  // Oracle: keccak of the type string as the client's builder spells it.
  EXPECT_EQ(hex(PolymarketOrderV2::type_hash()), hex(TypedDataSigner::keccak256(
      "Order(uint256 salt,address maker,address signer,uint256 tokenId,uint256 makerAmount,uint256 takerAmount,"
      "uint8 side,uint8 signatureType,uint256 timestamp,bytes32 metadata,bytes32 builder)")));
  for (const auto& v : kVectorsV2) {
    SCOPED_TRACE(v.name);
    auto key = TypedDataSigner::parse_private_key(v.key);
    // The version string is part of the separator, so the "2" is as essential to a matching digest
    // as the contract address.
    Bytes32 sep = TypedDataSigner::domain_separator("Polymarket CTF Exchange", "2", 137, addr(v.contract));
    EXPECT_EQ(hex(sep), v.domain_separator);
    PolymarketOrderV2 o = build_v2(v, key);
    EXPECT_EQ(hex(o.struct_hash()), v.struct_hash);
    Bytes32 d = o.digest(sep);
    EXPECT_EQ(hex(d), v.digest);
    EXPECT_EQ(hex(TypedDataSigner::sign_digest(key, d)), v.signature);
  }
}

TEST(PolymarketOrderV2, EveryFieldChangesTheDigest) {
  auto key = TypedDataSigner::parse_private_key(kKey1);
  const PolymarketOrderV2 base = build_v2(kVectorsV2[0], key);
  const Bytes32 sep = TypedDataSigner::domain_separator("Polymarket CTF Exchange", "2", 137, addr(kCtfV2));
  // Eleven copies for the eleven fields in the V2 type string.
  std::vector<PolymarketOrderV2> changed(11, base);
  changed[0].salt ^= 1;
  changed[1].maker[19] ^= 1;
  changed[2].signer[0] ^= 1;
  changed[3].token_id[31] ^= 1;
  changed[4].maker_amount[31] ^= 1;
  changed[5].taker_amount[0] ^= 1;
  changed[6].side = 1;
  changed[7].signature_type = 2;
  changed[8].timestamp_ms += 1;
  // Metadata is changed in its first byte and builder in its last, so together they show that
  // neither end of a bytes32 field is cut off.
  changed[9].metadata[0] = 1;
  changed[10].builder[31] = 1;
  std::set<Bytes32> seen{base.digest(sep)};
  for (size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen.insert(changed[i].digest(sep)).second);
  }
  // The version-1 domain of the same contract is another domain.
  EXPECT_NE(base.digest(sep), base.digest(TypedDataSigner::domain_separator("Polymarket CTF Exchange", 137,
                                                                            addr(kCtfV2))));
}

TEST(OrderAmounts, OverflowBoundsComeInTheirOrder) {
  // Reduces each outcome to a string, so accepted and rejected inputs are compared the same way.
  // An exception of another type is not caught here and fails the test.
  auto err = [](double price, double size) -> std::string {
    try {
      vt::check_amount_overflow(price, size);
      return "";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.engine_kind(), EngineError::Kind::Validation);
      return e.what();
    }
  };
  // A power of two is exact in a double, so the limit itself carries no rounding error.
  const double two128 = std::ldexp(1.0, 128);
  // The product is infinite in double arithmetic and still has to be reported as an ordinary
  // validation error.
  EXPECT_EQ(err(1e300, 1e300), "validation error: Order price*size amount overflow");
  // Price times size overflows first even when the size alone would too.
  EXPECT_EQ(err(1.0, 1e40), "validation error: Order price*size amount overflow");
  // The collateral fits (price tiny) but the share amount does not.
  EXPECT_EQ(err(1e-30, 1e36), "validation error: Order size amount overflow");
  // A product of exactly 2^128 passes (2^128 / 1e6 as a double, times 1e6, is 2^128 again).
  const double size = two128 / 1000000.0;
  // Stops the test if the division and multiplication do not round back to 2^128, because the next
  // two checks would then no longer sit on the boundary.
  ASSERT_EQ(size * 1000000.0, two128);
  EXPECT_EQ(err(1.0, size), "");
  // The next representable size is already too large, which places the limit between two adjacent
  // doubles.
  EXPECT_EQ(err(1.0, std::nextafter(size, 1e300)), "validation error: Order price*size amount overflow");
}

TEST(U256Decimal, RoundTripsThroughTheTokenIdReader) {
  // Zero must print as one digit and not as nothing, 18446744073709551616 is 2^64 and so the first
  // value needing a second 64-bit limb, and the last entry is 2^256 - 1, the largest word.
  for (const char* d : {"0", "7", "18446744073709551616", kBigToken,
                        "115792089237316195423570985008687907853269984665640564039457584007913129639935"}) {
    EXPECT_EQ(vt::u256_decimal(word(d)), d);
  }
}

// Nineteen is the largest number of decimal digits that always fits in 64 bits, since 10^19 < 2^64
// < 10^20. The cases sit around multiples of that length, where carries and zero padding matter.
TEST(U256Decimal, WordsAcrossNineteenDigitChunks) {
  // Oracle: Python's int (format(v, "064x")) for each decimal.
  struct C { const char* decimal; const char* hex; };
  // The first two rows are 10^19 - 1 and 10^19, on either side of the first chunk boundary. The
  // fifth is 2^64 * 10^19 + 5: its lowest chunk is just 5 and must print as eighteen zeros and a
  // 5, or the number would come out shorter. The last is 2^255 + 10^19, which also sets the top
  // bit.
  const C cases[] = {
      {"9999999999999999999", "0000000000000000000000000000000000000000000000008ac7230489e7ffff"},
      {"10000000000000000000", "0000000000000000000000000000000000000000000000008ac7230489e80000"},
      {"100000000000000000000000000000000000000",
       "000000000000000000000000000000004b3b4ca85a86c47a098a224000000000"},
      {"1000000000000000000000000000000000000000000000000000000001",
       "000000000000000028c87cb5c89a2571ebfdcb54864ada834a00000000000001"},
      {"184467440737095516160000000000000000005",
       "000000000000000000000000000000008ac7230489e800000000000000000005"},
      {"57896044618658097711785492504343953926634992332820282019738792003956564819968",
       "8000000000000000000000000000000000000000000000008ac7230489e80000"},
  };
  for (const auto& c : cases) {
    // Each direction is checked against the recorded hex, because a round trip alone would pass if
    // reader and printer made matching mistakes.
    EXPECT_EQ(vt::hex_lower(word(c.decimal)), c.hex) << c.decimal;
    EXPECT_EQ(vt::u256_decimal(vt::test_support::unhex_array<32>(c.hex)), c.decimal) << c.hex;
  }
}

TEST(OrderSalt, BelowTwoToThe63AndFresh) {
  std::set<uint64_t> seen;
  // Collects every bit that was set in at least one draw, so the upper end of the range can be
  // tested after the loop.
  uint64_t ors = 0;
  for (int i = 0; i < 2000; ++i) {
    uint64_t s = vt::order_salt();
    EXPECT_LT(s, 1ull << 63);
    // The UUID's version nibble (the high half of its seventh byte) is in bits 12-15.
    EXPECT_EQ((s >> 12) & 0xF, 4u);
    seen.insert(s);
    ors |= s;
  }
  // Repeats are not impossible but negligible: with the version nibble fixed, up to 59 bits can
  // vary, and 2000 draws form only about two million pairs.
  EXPECT_EQ(seen.size(), 2000u);
  // Bit 62 is set in some draw: the top bits come from the UUID, not a truncated value.
  EXPECT_NE(ors & (1ull << 62), 0u);
}

TEST(OrderSalt, BelowTwoToThe53ForVenuesThatReadDoubles) {
  uint64_t ors = 0;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t s = vt::order_salt_below_2_53();
    EXPECT_LT(s, 1ull << 53);
    // A double represents every integer below 2^53 exactly, so a reader that parses the salt as a
    // double gets the signed value back. From 2^53 on, neighbours merge: 2^53 + 1 would become
    // 2^53.
    EXPECT_EQ(static_cast<uint64_t>(static_cast<double>(s)), s);
    ors |= s;
  }
  EXPECT_NE(ors & (1ull << 52), 0u);  // the whole range is drawn
}
