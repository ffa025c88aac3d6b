// Golden values: tests/oracles/hyperliquid_actions.py (hyperliquid-python-sdk and
// eth-account), and the venue's published vector for the dummy action.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchanges/hyperliquid/orders.h"
#include "exchanges/hyperliquid/signing.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"

using namespace vt;
using namespace vt::hyperliquid;
using nlohmann::ordered_json;

namespace {

std::string hex(std::span<const uint8_t> b) { return hex_lower(b); }

// The template argument fixes the result at 20 bytes, the length of an Address.
Address addr(std::string_view h) { return vt::test_support::unhex_array<20>(h); }

const char* kKeyA = "0x0123456789012345678901234567890123456789012345678901234567890123";
const char* kKeyB = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const char* kVault = "0x1719884eb866cb12b2287399b15f7db5e7d775ea";
const char* kCloid = "0x1234567890abcdef1234567890abcdef";

// Each row holds the intermediate values as well as the signature, so a mismatch shows which stage
// went wrong: the connection id, the digest built from it, or the signing.
struct Vector {
  const char* name;
  const char* key;
  ordered_json action;
  uint64_t nonce;
  bool vault;
  bool mainnet;
  // This and the next three fields are lower-case hex without "0x", as hex() writes it.
  const char* connection_id;
  const char* digest;
  const char* r;
  const char* s;
  int v;
};

std::vector<Vector> vectors() {
  const ordered_json dummy = ordered_json::parse(R"({"type":"dummy","num":100000000000})");
  // The two dummy rows share key, action and nonce and differ only in the mainnet flag. Their
  // connection ids are equal and their digests are not, because the flag first enters at
  // agent_digest.
  return {
      {"dummy_mainnet", kKeyA, dummy, 0, false, true,
       "f528daee6a0bd11407b483cfcd9a48c56884180b70ee86f124053e5fc1bf4d57",
       "e0aabfac88a47d3e7028b6ba6a94b30c8afcfffac26cbce788cf362b1312eafa",
       "053749d5b30552aeb2fca34b530185976545bb22d0b3ce6f62e31be961a59298",
       "755c40ba9bf05223521753995abb2f73ab3229be8ec921f350cb447e384d8ed8", 27},
      {"dummy_testnet", kKeyA, dummy, 0, false, false,
       "f528daee6a0bd11407b483cfcd9a48c56884180b70ee86f124053e5fc1bf4d57",
       "c05ce2df9d9d18fab3570746cc27e1136a4020a28561171a24f60c2258989224",
       "542af61ef1f429707e3c76c5293c80d01f74ef853e34b76efffcb57e574f9510",
       "17b8b32f086e8cdede991f1e2c529f5dd5297cbe8128500e00cbaf766204a613", 28},
      {"cancel_worked", kKeyB, cancel_action(3, Oid{123456}), 1700000000000, false, true,
       "4dbcb327fc31cf33df29c35528721bca25e4a725f1fb1944a896a5765c07bec9",
       "758dcbe2298e72d1cdbdb03a9a0e565f4e1e1ea1cec9b21e9206e2d1a5168a14",
       "d05a2a7b162afd737124f99f74f3fa960363bf3efab306753befb5705d58543b",
       "083e802de93c70ecdb69b17cc6647825783d62d3f631ec1a3b1505e1118b5451", 28},
      {"order_vault", kKeyB, order_action(10005, false, "65000.5", "0.01", "Gtc", kCloid), 1712345678901, true, true,
       "2c144d1db0ed6a8ab94c2ebc36c7f5bfe706fada0488ee708f4d79a46a906850",
       "5b3313160e49a3ba769d7a0e437fa1c07d44d34f86a0873d0d0b8ac5dfb2534d",
       "0390e99d1202b38c3843b1a5d63378485d8174366bdc792e6c4358e71c90b4d8",
       "02f5749ee12f46298ad1fd36a4577b2542a716f50ae57287aab0dd9ded59c7bf", 27},
      {"cancel_cloid_testnet", kKeyB, cancel_action(200, Cloid{kCloid}), 1712345678902, false, false,
       "663622f7e7ef7e0ab2b40c4f8adb3d8ff90f46ec179d9e1824c921ba1f8999be",
       "f7804eb144ca638db10bfea8d5c0f051a86ca613631eed9363c30a15333996ff",
       "4dadb86a77dcc8044c37ed6d5a6bbb9128a46d50a1dfcdef934e983be6e5d152",
       "4e1c1226b3aa902ed910da77ed0013404191e62532cd5aca6ebccc564a6c1023", 28},
  };
}

}  // namespace

// Follows each row through the stages in order: connection id, digest, then the whole signed body.
// The first failing check is the stage to look at, since the later values depend on it.
TEST(HyperliquidSigning, MatchesTheVenueClient) {
  for (const auto& c : vectors()) {
    SCOPED_TRACE(c.name);
    const auto key = TypedDataSigner::parse_private_key(c.key);
    const std::optional<Address> vault = c.vault ? std::optional<Address>(addr(kVault)) : std::nullopt;
    const Bytes32 conn = connection_id(c.action, c.nonce, vault);
    EXPECT_EQ(hex(conn), c.connection_id);
    EXPECT_EQ(hex(agent_digest(conn, c.mainnet)), c.digest);
    const ordered_json body = sign_action(key, c.action, c.nonce, vault, c.mainnet);
    // The body writes r and s with a "0x" prefix that the golden values lack, so it is added here.
    EXPECT_EQ(body["signature"]["r"], std::string("0x") + c.r);
    EXPECT_EQ(body["signature"]["s"], std::string("0x") + c.s);
    EXPECT_EQ(body["signature"]["v"], c.v);
  }
}

TEST(HyperliquidSigning, WorkedCancelConnectionBytes) {
  // {"type":"cancel","cancels":[{"a":3,"o":123456}]}, nonce 1700000000000, no vault:
  // 82 | a4 "type" a6 "cancel" | a7 "cancels" 91 | 82 a1 "a" 03 a1 "o" ce 0001e240 | nonce | 00
  const std::string expected =
      "82" "a474797065" "a663616e63656c" "a763616e63656c7391" "82" "a16103" "a16fce0001e240"
      "0000018bcfe56800" "00";
  // 123456 is 0x1e240, too big for 16 bits, hence "ce" and four bytes. The nonce is not msgpack:
  // it is eight raw big-endian bytes, followed by the vault marker. That makes 33 bytes of action,
  // 8 of nonce and 1 of marker, 42 in all.
  const auto bytes = connection_bytes(cancel_action(3, Oid{123456}), 1700000000000, std::nullopt);
  EXPECT_EQ(bytes.size(), 42u);
  EXPECT_EQ(hex(bytes), expected);
}

TEST(HyperliquidSigning, VaultMarkerAndBody) {
  const ordered_json action = cancel_action(3, Oid{1});
  const auto plain = connection_bytes(action, 5, std::nullopt);
  const auto vaulted = connection_bytes(action, 5, addr(kVault));
  EXPECT_EQ(plain.back(), 0x00);
  // Both forms end the nonce with a one-byte marker, so a vault adds only its 20 address bytes.
  // The marker therefore sits at the same index in both, plain.size() - 1.
  ASSERT_EQ(vaulted.size(), plain.size() + 20);
  EXPECT_EQ(vaulted[plain.size() - 1], 0x01);
  EXPECT_EQ(hex(std::span<const uint8_t>(vaulted).last(20)), std::string(kVault).substr(2));

  const auto key = TypedDataSigner::parse_private_key(kKeyB);
  const ordered_json with = sign_action(key, action, 5, addr(kVault), true);
  const ordered_json without = sign_action(key, action, 5, std::nullopt, true);
  // Members in order; "vaultAddress" only with a vault, never null.
  EXPECT_EQ(with.dump().substr(0, 10), R"({"action":)");
  // Iterating an ordered_json follows insertion order, so comparing this list checks the order of
  // the members as well as their presence.
  std::vector<std::string> keys;
  for (auto it = with.begin(); it != with.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "nonce", "signature", "vaultAddress"}));
  EXPECT_EQ(with["vaultAddress"], kVault);
  EXPECT_FALSE(without.contains("vaultAddress"));
  EXPECT_TRUE(with["nonce"].is_number_unsigned());
  // The signature object: r, s, v in order, 64 hex digits each.
  const auto& sig = without["signature"];
  EXPECT_EQ(sig.dump().substr(0, 6), R"({"r":")");
  // "0x" and 64 digits make 66 characters. Leading zeros must be kept: the order_vault row's r
  // starts with "03" and would come out shorter without padding.
  EXPECT_EQ(sig["r"].get<std::string>().size(), 66u);
  EXPECT_EQ(sig["s"].get<std::string>().size(), 66u);
  // Key, action, nonce and network are the same in both calls, so the difference shows that the
  // vault is part of what is signed.
  EXPECT_NE(with["signature"], without["signature"]);
}

// Both actions hold the same members and values, in a different order. The plain nlohmann::json
// type sorts its keys and would make them equal, so actions have to stay ordered_json up to the
// encoder.
TEST(HyperliquidSigning, MemberOrderIsSigned) {
  const ordered_json ao = ordered_json::parse(R"({"type":"cancel","cancels":[{"a":3,"o":7}]})");
  const ordered_json oa = ordered_json::parse(R"({"type":"cancel","cancels":[{"o":7,"a":3}]})");
  EXPECT_NE(connection_bytes(ao, 1, std::nullopt), connection_bytes(oa, 1, std::nullopt));
  // The JSON text keeps the hashed order.
  EXPECT_EQ(oa.dump(), R"({"type":"cancel","cancels":[{"o":7,"a":3}]})");
}

TEST(HyperliquidMsgpack, ShortestForms) {
  struct Case { const char* json; const char* hex; };
  // Values sit on either side of the format limits: 127 is the last one-byte positive integer,
  // while 200 takes "cc" and 10005 (0x2715) takes "cd". Negative numbers fit one byte down to -32,
  // so -33 needs "d0".
  for (auto c : {Case{"200", "ccc8"}, Case{"10005", "cd2715"}, Case{"127", "7f"}, Case{"65536", "ce00010000"},
                 Case{"4294967296", "cf0000000100000000"}, Case{"-1", "ff"}, Case{"-33", "d0df"},
                 Case{"-200", "d1ff38"}, Case{"true", "c3"}, Case{"false", "c2"}, Case{"null", "c0"},
                 Case{"1.5", "cb3ff8000000000000"}, Case{"\"ab\"", "a26162"}, Case{"[]", "90"}, Case{"{}", "80"}}) {
    EXPECT_EQ(hex(msgpack_encode(ordered_json::parse(c.json))), c.hex) << c.json;
  }
  // A client order id (34 bytes) is a str 8, not a fixstr.
  const auto cloid = msgpack_encode(ordered_json(kCloid));
  // "d9" is followed by the length, 0x22 = 34. A fixstr holds at most 31 bytes.
  EXPECT_EQ(hex(std::span<const uint8_t>(cloid).first(2)), "d922");
  // Sixteen members need a map 16, sixteen elements an array 16.
  ordered_json big = ordered_json::object();
  // The keys run from "a" to "p", all distinct, which gives sixteen members; fifteen would still
  // fit a fixmap.
  for (int i = 0; i < 16; ++i) big[std::string(1, char('a' + i))] = i;
  // The span views a temporary that lives only until the end of this full expression. Keeping the
  // span in a variable would leave it dangling.
  EXPECT_EQ(hex(std::span<const uint8_t>(msgpack_encode(big)).first(3)), "de0010");
  EXPECT_EQ(hex(std::span<const uint8_t>(msgpack_encode(ordered_json(std::vector<int>(16, 0)))).first(3)), "dc0010");
  // A 256-byte string is a str 16.
  EXPECT_EQ(hex(std::span<const uint8_t>(msgpack_encode(ordered_json(std::string(256, 'x')))).first(3)), "da0100");
}

// The four calls share one source, so each result depends on the ones before: the clock's value is
// used when it is ahead of the last nonce, otherwise the last nonce plus one.
TEST(HyperliquidNonce, StrictlyIncreasing) {
  NonceSource source;
  EXPECT_EQ(source.next(1000), 1000u);
  EXPECT_EQ(source.next(1000), 1001u);  // same millisecond
  EXPECT_EQ(source.next(999), 1002u);   // clock stepped back
  EXPECT_EQ(source.next(5000), 5000u);  // clock ahead again
}

TEST(HyperliquidNonce, DistinctAcrossThreads) {
  NonceSource source;
  constexpr int kThreads = 8, kEach = 2000;
  // Sized before any thread starts, so the outer vector never reallocates while threads append to
  // their own element.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Every call passes the same time, 42, so the clock cannot tell the nonces apart; only the
      // shared source can. The index t is captured by value because the loop goes on changing it.
      for (int i = 0; i < kEach; ++i) got[t].push_back(source.next(42));
    });
  // The joins must come before got is read, and before the threads are destroyed, as destroying a
  // joinable std::thread ends the program.
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& g : got) {
    // is_sorted also accepts equal neighbours; a repeat, within a thread or between two, shows up
    // in the size of the set below.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(g.begin(), g.end());
  }
  // 8 threads of 2000 calls give 16000 nonces, and a single duplicate would make the set smaller.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}
