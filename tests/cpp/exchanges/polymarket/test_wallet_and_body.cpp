/*
 * Covers the path of a Polymarket order from wallet to request: PolymarketWallet::create checks
 * key and funder, the order terms are derived from the request and the tick size, the terms are
 * signed, and the body is written from the request together with the signed order. A fixed key and
 * fixed salts keep the inputs the same on each run. Error texts are compared in full, which also
 * pins the order in which faults are reported. The last test covers the paths and queries of the
 * other requests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/live/eip712.h"
#include "exchanges/polymarket/config.h"
#include "exchanges/polymarket/requests.h"
#include "trading/engine_error.h"

using vt::EngineError;
using vt::OrderRequest;
using vt::PolymarketWallet;

namespace {

const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// The address that belongs to kKey, in lower case as address_text writes it.
const char* kSigner = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
// Written without 0x and in mixed case, so the tests can add the prefix or leave it out and see
// the case normalised.
const char* kFunder = "1234567890abcdef1234567890ABCDEF12345678";

// Returns an empty text when the wallet is created, so a case that expects a refusal fails on the
// comparison. It also checks that each refusal is of the Exchange kind.
std::string wallet_error(std::optional<std::string> key, std::optional<std::string> funder, uint8_t type) {
  try {
    PolymarketWallet::create(key, funder, type);
    return "";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Exchange);
    return e.what();
  }
}

// Leaves token_id unset, in which case the market id serves as the token id.
OrderRequest request(vt::OrderSide side, double price, double size) {
  OrderRequest r;
  r.market_id = "12345";
  r.order_side = side;
  r.price = price;
  r.size = size;
  return r;
}

// Signed at a market of tick size 0.01.
vt::PolymarketSignedOrder sign(const OrderRequest& r, const PolymarketWallet& w, uint64_t salt) {
  // Two steps with separate duties: the terms turn the request into amounts for the given tick
  // size, then the signature is made over them with the salt. The salt is a parameter so that a
  // test can repeat an order exactly.
  return vt::polymarket_sign_order(vt::polymarket_order_terms(r, w, *vt::polymarket_tick(0.01)), w, salt);
}

// Catches a refusal from either step of sign. The salt has no bearing on the refusals, so it is
// fixed at 1.
std::string sign_error(const OrderRequest& r, const PolymarketWallet& w) {
  try {
    sign(r, w, 1);
    return "";
  } catch (const EngineError& e) {
    return e.what();
  }
}

}  // namespace

TEST(PolymarketWallet, ConstructionRefusalsInOrder) {
  struct C {
    std::optional<std::string> key, funder;
    uint8_t type;
    const char* error;
  };
  // Each row passes the checks before the one it aims at. 63 digits fail as hex, while 64 zeros
  // are good hex but zero is no valid private key. Only a lower-case 0x is stripped from the
  // funder: "0xzz" reports position 0 after the prefix, but "0X" stays and reports its X at
  // position 1. 38 digits make 19 bytes and 42 make 21. In the last row an empty funder counts as
  // none, and a wallet without a key still needs one for type 2.
  const C cases[] = {
      // The signature type is checked before the (also malformed) key.
      {"zz", std::nullopt, 3,
       "exchange error: polymarket: invalid signature_type 3. Must be 0 (EOA), 1 (POLY_PROXY), or 2 (POLY_GNOSIS_SAFE)"},
      {std::string(63, 'a'), std::nullopt, 0,
       "exchange error: polymarket: invalid private key: exchange error: invalid private key hex: Odd number of digits"},
      {std::string(64, '0'), std::nullopt, 0,
       "exchange error: polymarket: invalid private key: exchange error: invalid private key: signature error"},
      {kKey, "0x12345", 0, "exchange error: polymarket: invalid funder address hex: Odd number of digits"},
      {kKey, "0xzz", 0, "exchange error: polymarket: invalid funder address hex: Invalid character 'z' at position 0"},
      {kKey, "0X" + std::string(40, '1'), 0,
       "exchange error: polymarket: invalid funder address hex: Invalid character 'X' at position 1"},
      {kKey, std::string(38, 'a'), 0, "exchange error: polymarket: funder address must be 20 bytes, got 19"},
      {kKey, "0x" + std::string(42, 'a'), 0, "exchange error: polymarket: funder address must be 20 bytes, got 21"},
      {kKey, std::nullopt, 1,
       "exchange error: polymarket: signature_type=1 requires a funder address (the contract wallet that holds funds)"},
      {std::nullopt, "", 2,
       "exchange error: polymarket: signature_type=2 requires a funder address (the contract wallet that holds funds)"},
  };
  for (const auto& c : cases) EXPECT_EQ(wallet_error(c.key, c.funder, c.type), c.error);
}

TEST(PolymarketWallet, KeyFunderAndSeparators) {
  // An empty key text means no key rather than a malformed one. The wallet is still created, with
  // the zero address as signer and account.
  PolymarketWallet none = PolymarketWallet::create(std::string(""), std::nullopt, 0);
  EXPECT_FALSE(none.signing_key);
  EXPECT_EQ(none.signer_address, vt::Address{});
  EXPECT_EQ(none.account(), vt::Address{});

  // The two wallets swap which of key and funder carries the 0x prefix and must still agree on
  // both addresses.
  PolymarketWallet a = PolymarketWallet::create(std::string(kKey), "0x" + std::string(kFunder), 0);
  PolymarketWallet b = PolymarketWallet::create("0x" + std::string(kKey), std::string(kFunder), 2);
  EXPECT_EQ(vt::address_text(a.signer_address), kSigner);
  EXPECT_EQ(a.signer_address, b.signer_address);
  ASSERT_TRUE(a.funder && b.funder);
  EXPECT_EQ(*a.funder, *b.funder);
  // The account is the funder when there is one, even for signature type 0.
  EXPECT_EQ(vt::address_text(a.account()), "0x1234567890abcdef1234567890abcdef12345678");
  // Oracle: py-order-utils' domain separators of the two contracts (tests/oracles/clob_orders.py).
  EXPECT_EQ(vt::hex_lower(a.ctf_domain_separator), "1a573e3617c78403b5b4b892827992f027b03d4eaf570048b8ee8cdd84d151be");
  // A domain separator ties a signature to one contract and one domain version. The four values
  // therefore all differ, and signing with the wrong one gives a signature the intended contract
  // does not accept.
  EXPECT_EQ(vt::hex_lower(a.neg_risk_domain_separator),
            "82cb6aa85babb812f4b521a12b10f0cbc68d2b44be7bc02c047004f544adb49f");
  // Oracle: py-clob-client-v2's domains of the two V2 contracts (domain version "2").
  EXPECT_EQ(vt::hex_lower(a.ctf_v2_domain_separator),
            "3264e159346253e26a64e00b69032db0e7d32f94628de3e6eecb50304d7af3d2");
  EXPECT_EQ(vt::hex_lower(a.neg_risk_v2_domain_separator),
            "9b858f53327b0bd13af8ec14cfb35234fb9eb7b0504d1a4e61f433840d30e81a");
  // The texts the V2 body and POLY_ADDRESS carry: checksummed as eth-account writes them.
  EXPECT_EQ(a.signer_text, "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23");
  EXPECT_EQ(a.account_text, "0x1234567890AbcdEF1234567890aBcdef12345678");
  // The zero address has no letters, so its checksummed form is all zeros.
  EXPECT_EQ(none.signer_text, "0x0000000000000000000000000000000000000000");
}

TEST(PolymarketOrderBuild, RefusalsComeInTheirOrder) {
  PolymarketWallet keyless = PolymarketWallet::create(std::nullopt, std::nullopt, 0);
  PolymarketWallet w = PolymarketWallet::create(std::string(kKey), std::nullopt, 0);
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // Price and size are bad here too, yet the missing key is what gets reported, so it is checked
  // first.
  EXPECT_EQ(sign_error(request(vt::OrderSide::Buy, nan, -1), keyless),
            "exchange error: polymarket: cannot submit signed orders without a private key");
  struct C {
    double price, size;
    const char* error;
  };
  // Finiteness comes before sign: a NaN price with a size of 0 reports the first. Negative zero is
  // not positive and is refused like 0. In the last row each value is finite and positive, but the
  // product, 1e600, is beyond a double's range of about 1.8e308.
  const C cases[] = {
      {nan, 0.0, "exchange error: polymarket: price and size must be finite"},
      {0.5, inf, "exchange error: polymarket: price and size must be finite"},
      {0.0, 1.0, "order error: polymarket: price and size must be positive"},
      {-0.0, 1.0, "order error: polymarket: price and size must be positive"},
      {0.5, -2.0, "order error: polymarket: price and size must be positive"},
      {1e300, 1e300, "validation error: Order price*size amount overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_error(request(vt::OrderSide::Buy, c.price, c.size), w), c.error);
  OrderRequest bad_token = request(vt::OrderSide::Buy, 0.5, 1);
  // The token id must be decimal digits, and the message names the first character that is not.
  bad_token.token_id = "12a";
  EXPECT_EQ(sign_error(bad_token, w), "validation error: Token ID contains non-digit character: a");
}

TEST(PolymarketOrderBody, KeyOrderTextsAndSwappedAmounts) {
  PolymarketWallet w = PolymarketWallet::create(std::string(kKey), std::string(kFunder), 1);
  OrderRequest r = request(vt::OrderSide::Sell, 0.5, 10);
  r.token_id = "+007";  // sent as given, signed as 7
  r.post_only = false;
  r.time_in_force = vt::TimeInForce::Day;
  // The salt is 2^63 - 1, the largest signed 64-bit integer, to show that it passes through
  // unrounded.
  auto s = sign(r, w, 9223372036854775807ull);
  std::string body = vt::polymarket_order_body(r, s, "owner-key");
  // ordered_json keeps the members as they stand in the text. The default json type sorts them by
  // name, which would make the key order checks below meaningless.
  auto j = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys, order_keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  for (auto it = j["order"].begin(); it != j["order"].end(); ++it) order_keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"order", "owner", "orderType", "postOnly"}));
  EXPECT_EQ(order_keys, (std::vector<std::string>{"salt", "maker", "signer", "taker", "tokenId", "makerAmount",
                                                  "takerAmount", "expiration", "nonce", "feeRateBps", "side",
                                                  "signatureType", "signature"}));
  EXPECT_EQ(body.find(' '), std::string::npos);
  // Searched in the raw text, because the salt has to be written as a bare number with all its
  // digits, while the amounts are quoted.
  EXPECT_NE(body.find(R"("salt":9223372036854775807,)"), std::string::npos);
  // With a funder, maker and signer differ: the funder's account holds the funds and the key's
  // address signs.
  EXPECT_EQ(j["order"]["maker"], "0x1234567890abcdef1234567890abcdef12345678");
  EXPECT_EQ(j["order"]["signer"], kSigner);
  EXPECT_EQ(j["order"]["taker"], "0x0000000000000000000000000000000000000000");
  EXPECT_EQ(j["order"]["tokenId"], "+007");
  // Amounts are in millionths: 10 shares become 10000000, and 0.5 * 10 = 5 becomes 5000000. For a
  // sell the shares are the maker's side.
  EXPECT_EQ(j["order"]["makerAmount"], "10000000");  // a sell gives shares
  EXPECT_EQ(j["order"]["takerAmount"], "5000000");
  EXPECT_EQ(j["order"]["expiration"], "0");
  EXPECT_EQ(j["order"]["nonce"], "0");
  EXPECT_EQ(j["order"]["feeRateBps"], "0");
  EXPECT_EQ(j["order"]["side"], "SELL");
  EXPECT_EQ(j["order"]["signatureType"], 1);
  EXPECT_EQ(j["order"]["signature"], "0x" + vt::hex_lower(s.signature));
  EXPECT_EQ(j["owner"], "owner-key");
  // The request asked for Day, which is sent as GTC.
  EXPECT_EQ(j["orderType"], "GTC");
  EXPECT_EQ(j["postOnly"], false);
  // The signed id is the number 7, although the body carries the text as it was given.
  EXPECT_EQ(s.order.token_id, vt::TypedDataSigner::token_id_to_u256("7"));
}

// Builds the expected body with the JSON library and compares it byte for byte, so the order of
// members, the quoting and the escapes must all agree. A member added to the body has to be added
// here in the same place.
TEST(PolymarketOrderBody, SameBytesAsTheSerialiserWrites) {
  // The body as nlohmann's ordered_json writes the same members.
  auto serialised = [](const OrderRequest& r, const vt::PolymarketSignedOrder& s, const std::string& owner) {
    const vt::PolymarketOrder& o = s.order;
    nlohmann::ordered_json order;
    order["salt"] = o.salt;
    order["maker"] = vt::address_text(o.maker);
    order["signer"] = vt::address_text(o.signer);
    order["taker"] = vt::address_text(o.taker);
    order["tokenId"] = r.token_id ? *r.token_id : r.market_id;
    order["makerAmount"] = vt::u256_decimal(o.maker_amount);
    order["takerAmount"] = vt::u256_decimal(o.taker_amount);
    order["expiration"] = std::to_string(o.expiration);
    order["nonce"] = std::to_string(o.nonce);
    order["feeRateBps"] = std::to_string(o.fee_rate_bps);
    order["side"] = o.side == 0 ? "BUY" : "SELL";
    order["signatureType"] = o.signature_type;
    order["signature"] = "0x" + vt::hex_lower(s.signature);
    nlohmann::ordered_json body;
    body["order"] = order;
    body["owner"] = owner;
    body["orderType"] = vt::polymarket_order_type(r.order_type, r.time_in_force);
    body["postOnly"] = r.post_only;
    return body.dump();
  };
  PolymarketWallet w = PolymarketWallet::create(std::string(kKey), std::string(kFunder), 2);
  struct C {
    vt::OrderSide side;
    double price, size;
    std::optional<std::string> token;
    uint64_t salt;
    bool post_only;
    std::string owner;
  };
  // The rows aim at the places where hand-written JSON goes wrong: a quote and a backslash in the
  // owner, a tab and a control character that need escapes, and a two-byte character that stays as
  // it is. The token ids exceed 64 bits, one with leading zeros that must survive, and the salts
  // include 0 and the largest signed value.
  const C cases[] = {
      {vt::OrderSide::Buy, 0.37, 125.5, std::nullopt, 0, true, "owner-key"},
      {vt::OrderSide::Sell, 0.99, 3.25, "0071321045679252212594626385532706912750332728571942532289631379312455583992563",
       9223372036854775807ull, false, "quote\" back\\slash"},
      {vt::OrderSide::Buy, 0.01, 1e12, "340282366920938463463374607431768211456", 1, true, "caf\xc3\xa9\ttab\x01"},
  };
  for (const auto& c : cases) {
    OrderRequest r = request(c.side, c.price, c.size);
    r.token_id = c.token;
    r.post_only = c.post_only;
    auto s = sign(r, w, c.salt);
    EXPECT_EQ(vt::polymarket_order_body(r, s, c.owner), serialised(r, s, c.owner)) << c.owner;
  }
  // An owner that is not UTF-8 cannot be written.
  OrderRequest r = request(vt::OrderSide::Buy, 0.5, 1);
  auto s = sign(r, w, 1);
  // The order is signed before this point, so the error can only come from writing the body. Index
  // 2 in the message is the byte after "ab".
  try {
    vt::polymarket_order_body(r, s, "ab\xff");
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Exchange);
    EXPECT_STREQ(e.what(),
                 "exchange error: polymarket: order body serialization failed: [json.exception.type_error.316] "
                 "invalid UTF-8 byte at index 2: 0xFF");
  }
}

// A market order goes out as FOK whatever time in force it carries in these rows. A limit order
// keeps its own, except Day, which becomes GTC.
TEST(PolymarketOrderBody, OrderTypeTable) {
  using vt::OrderType;
  using vt::TimeInForce;
  struct C {
    OrderType type;
    TimeInForce tif;
    const char* text;
  };
  const C cases[] = {
      {OrderType::Market, TimeInForce::GTC, "FOK"}, {OrderType::Market, TimeInForce::Day, "FOK"},
      {OrderType::Market, TimeInForce::FAK, "FOK"}, {OrderType::Limit, TimeInForce::GTC, "GTC"},
      {OrderType::Limit, TimeInForce::GTD, "GTD"},  {OrderType::Limit, TimeInForce::FOK, "FOK"},
      {OrderType::Limit, TimeInForce::FAK, "FAK"},  {OrderType::Limit, TimeInForce::Day, "GTC"},
  };
  for (const auto& c : cases) EXPECT_STREQ(vt::polymarket_order_type(c.type, c.tif), c.text);
}

TEST(PolymarketOrderBody, NegRiskChoosesTheDomainOnly) {
  PolymarketWallet w = PolymarketWallet::create(std::string(kKey), std::nullopt, 0);
  OrderRequest r = request(vt::OrderSide::Buy, 0.5, 10);
  // Both orders use salt 5. A different salt would change the struct hash and hide what the test
  // is about.
  auto plain = sign(r, w, 5);
  r.neg_risk = true;
  auto neg = sign(r, w, 5);
  // The signed digest combines the domain separator with the struct hash, so equal hashes with
  // different signatures show that only the domain changed.
  EXPECT_EQ(plain.order.struct_hash(), neg.order.struct_hash());
  EXPECT_NE(plain.signature, neg.signature);
  // The body does not mention the choice, so it shows in the signature alone.
  EXPECT_EQ(vt::polymarket_order_body(r, neg, "o").find("neg"), std::string::npos);
  EXPECT_EQ(vt::polymarket_cancel_body("0xabc"), R"({"orderID":"0xabc"})");
}

// Values are encoded before they are put in, so the characters in a cursor or an id cannot end one
// parameter and begin another.
TEST(PolymarketQueries, FormEncodedPathsAndQueries) {
  // Form encoding (net::form_encode): "=" and "/" are %XX, a space "+".
  EXPECT_EQ(vt::polymarket_trades_path("a b*~", std::nullopt), "/data/trades?next_cursor=a+b*%7E");
  EXPECT_EQ(vt::polymarket_trades_path("MA==", std::nullopt), "/data/trades?next_cursor=MA%3D%3D");
  EXPECT_EQ(vt::polymarket_trades_path("NTA=", 99), "/data/trades?next_cursor=NTA%3D&after=99");
  // An after of 0 is still written; only an absent value leaves the parameter out.
  EXPECT_EQ(vt::polymarket_trades_path("a+b/c", 0), "/data/trades?next_cursor=a%2Bb%2Fc&after=0");
  // The trades of one token, in the order the venue's client writes the query.
  EXPECT_EQ(vt::polymarket_token_trades_path("7132", 1700000000, "MA=="),
            "/data/trades?asset_id=7132&after=1700000000&next_cursor=MA%3D%3D");
  // The & and = inside the id are escaped, which keeps the whole text in order_id.
  EXPECT_EQ(vt::polymarket_scoring_path("0xab&c=d"), "/order-scoring?order_id=0xab%26c%3Dd");
  // Without a token the query asks for collateral; with one it asks for that conditional token and
  // appends its id.
  EXPECT_EQ(vt::polymarket_balance_path(std::nullopt, 2), "/balance-allowance?asset_type=COLLATERAL&signature_type=2");
  EXPECT_EQ(vt::polymarket_balance_path(std::string("123 4"), 0),
            "/balance-allowance?asset_type=CONDITIONAL&signature_type=0&token_id=123+4");
  vt::Address a{};
  // Only the last byte is set, so the address shows its leading zeros kept and its digits in lower
  // case.
  a[19] = 0xAB;
  // The last argument is an offset in entries, not a page number: with 500 to a page, 1000 begins
  // the third.
  EXPECT_EQ(vt::polymarket_positions_url("https://data.example", a, 1000),
            "https://data.example/positions?user=0x00000000000000000000000000000000000000ab&sizeThreshold=0"
            "&limit=500&offset=1000");
}
